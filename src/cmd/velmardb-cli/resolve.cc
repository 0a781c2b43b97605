#include "cmd/velmardb-cli/resolve.h"

namespace cli {

base::Result<std::string> resolveAddress(const base::ContextPtr&, const velmarkit::config::Config& cfg,
                                         const Flags& f) {
  if (!f.addr.empty()) return f.addr;
  return locateDaemon(cfg);
}

base::Result<std::string> locateDaemon(const velmarkit::config::Config&) {
  return std::unexpected(base::Error::New("cannot locate the velmardb daemon: not built yet"));
}

}  // namespace cli
