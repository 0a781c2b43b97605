#include "cmd/velmardb-cli/load.h"

namespace cli {

base::Status runLoad(const base::ContextPtr&, const velmarkit::config::Config&, const std::string&, const Flags&) {
  return std::unexpected(base::Error::New("load: not built yet"));
}

}  // namespace cli
