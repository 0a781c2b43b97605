#include "cmd/velmardb-cli/run.h"

namespace cli {

base::Status run(const std::vector<std::string>&) {
  return std::unexpected(base::Error::New("not built yet"));
}

}  // namespace cli
