#include "cmd/velmardb-cli/connect.h"

namespace cli {

base::Result<DbSession> connectDB(const base::ContextPtr&, const velmarkit::config::Config&, const std::string&) {
  return std::unexpected(base::Error::New("connecting: not built yet"));
}

}  // namespace cli
