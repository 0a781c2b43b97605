// One database session (command 74000) to a located daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/security/security.h"

namespace rovel::dbrpc {
class Client;
}
namespace velmarkit::config {
class Config;
}

namespace cli {

struct DbSession {
  std::shared_ptr<rovel::dbrpc::Client> client;
  // Closes the RPC client's transport, then the Tolvan connection; safe to call
  // more than once.
  std::function<void()> close;
};

// The client security record of the database session: context "CLIENT",
// command 74000, a configured "OPTIONAL" authentication raised to
// "PREFERRED", and the protocol version and feature list asked for.
[[nodiscard]] tolvan::security::SecurityConfig dbSessionSecurity(const velmarkit::config::Config& cfg);

// Connects and authenticates to address (30 s for connecting and the handshake)
// and makes the RPC client bound to ctx.
[[nodiscard]] base::Result<DbSession> connectDB(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                                const std::string& address);

}  // namespace cli
