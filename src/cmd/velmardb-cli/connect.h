// One database session (command 74000) to a located daemon: the shared
// connect library, without resuming an inherited session (the shell is
// started by a person, not by the server).
#pragma once

#include <chrono>
#include <string>

#include "dbconnect/connect.h"

namespace cli {

using DbSession = dbconnect::Session;

[[nodiscard]] inline tolvan::security::SecurityConfig dbSessionSecurity(const velmarkit::config::Config& cfg) {
  return dbconnect::SessionSecurity(cfg);
}

// connectLimit bounds connecting and the handshake; 0: the library's 30 s.
[[nodiscard]] inline base::Result<DbSession> connectDB(const base::ContextPtr& ctx,
                                                       const velmarkit::config::Config& cfg,
                                                       const std::string& address,
                                                       std::chrono::milliseconds connectLimit = {}) {
  return dbconnect::Connect(ctx, cfg, address, {.connectLimit = connectLimit});
}

}  // namespace cli
