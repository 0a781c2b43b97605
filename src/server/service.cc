#include "server/service.h"

#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/txn_ops.h"
#include "tolvan/server/server.h"
#include "velmarkit/logging/logger.h"

namespace server {

struct Service::catalogHolders {};

std::string_view levelName(int level) {
  switch (level) {
    case kLevelWrite: return "WRITE";
    case kLevelAdministrator: return "ADMINISTRATOR";
    case kLevelDaemon: return "DAEMON";
    default: return "READ";
  }
}

rovel::db::MaintainOptions defaultMaintainOptions() { return {}; }
rovel::db::MaintainOptions resolveMaintainOptions(const ServiceConfig&) { return {}; }

base::Result<std::unique_ptr<Service>> Service::New(ServiceConfig) {
  return std::unexpected(base::Error::New("server: not built yet"));
}

Service::~Service() = default;

base::Status Service::handleSession(const base::ContextPtr&, tolvan::server::Conn&) {
  return std::unexpected(base::Error::New("server: not built yet"));
}

rovel::dbrpc::ServeOptions Service::ServeOptionsFor(int, const Peer&) const { return {}; }

Service::Levels Service::effectiveLevel(const tolvan::server::Conn&) const { return {}; }

int Service::levelWithin(const std::function<bool(const std::string&)>&, const std::string&,
                         const std::string&) const {
  return kLevelRead;
}

base::Status Service::Close() { return {}; }

std::shared_ptr<rovel::dbrpc::Server> Service::rpcServer() const {
  std::lock_guard lock(rpcMu_);
  return rpc_;
}

rovel::dbrpc::TraceHook Service::traceHookFor(const std::string&) const { return {}; }
void Service::timed(std::string_view, const std::function<void()>& step) { step(); }
void Service::drainRPC() {}

}  // namespace server
