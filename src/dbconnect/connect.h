// One database session (command 74000) to a server whose address is known:
// the client security record, the handshake, and the RPC client over the
// authenticated stream, which learns the server's protocol version and
// features from the negotiated session. velmardb-cli, the exporter plug-ins
// and the tools all connect through here.
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/security/security.h"

namespace rovel::dbrpc {
class Client;
}
namespace tolvan::security {
class SessionCache;
}
namespace velmarkit::config {
class Config;
}

namespace dbconnect {

struct Session {
  std::shared_ptr<rovel::dbrpc::Client> client;
  // Closes the RPC client's transport, then the Tolvan connection; safe to
  // call more than once.
  std::function<void()> close;
};

// The client security record of the database session: context "CLIENT",
// command 74000, a configured "OPTIONAL" authentication raised to
// "PREFERRED", and the protocol version and feature list asked for.
[[nodiscard]] tolvan::security::SecurityConfig SessionSecurity(const velmarkit::config::Config& cfg);

// Names in sec the first inherited session of cache for address (one minted
// for no address or for this one), so that the handshake resumes it instead
// of authenticating afresh; leaves sec alone when there is none.
void ResumeInherited(tolvan::security::SecurityConfig& sec,
                     const std::shared_ptr<tolvan::security::SessionCache>& cache, const std::string& address);

struct Options {
  // Resume the session the parent minted for this process, when there is
  // one (the plug-ins and tools the server starts).
  bool resumeInherited = false;
  // Changes the session's security record before the handshake (the
  // server's own sessions to its peers narrow the token method with it).
  std::function<void(tolvan::security::SecurityConfig&)> adjustSecurity = nullptr;
  // The context the RPC client is bound to; none: ctx. A session that must
  // outlive the call that opened it binds to a longer-lived context.
  base::ContextPtr clientCtx = nullptr;
  // How long connecting and the handshake may take; 0: 30 s. A member that
  // accepts connections but does not answer (stopped, overloaded) costs no
  // more than this.
  std::chrono::milliseconds connectLimit{0};
};

// Connects and authenticates to address (opts.connectLimit for connecting and
// the handshake, within ctx; the session itself lives as long as ctx, or
// opts.clientCtx when given) and makes the RPC client bound to it. Errors "connecting to <address>: <cause>".
[[nodiscard]] base::Result<Session> Connect(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                            const std::string& address, const Options& opts = {});

}  // namespace dbconnect
