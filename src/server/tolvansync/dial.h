// How the server opens a database session (command 74000) to another
// velmardb for a pull-replication or federation runner: the shared session
// connect of dbconnect with the server's own client security, a token file
// of the caller's when it names one, and an RPC client that lives until the
// runner releases it.
#pragma once

#include <string>

#include "base/context.h"
#include "server/tolvansync/runner.h"

namespace tolvan::security {
struct SecurityConfig;
}
namespace velmarkit::config {
class Config;
}

namespace server {

// With a non-empty token file, the token method presents exactly that token:
// TokenFile becomes it and TokenDir is cleared. An empty one changes nothing.
void onlyToken(tolvan::security::SecurityConfig& sec, const std::string& tokenFile);

// A Dial to address. Each call connects and authenticates within the call's
// context; the client is bound to parent, and the release closes the client
// and then the connection. Errors "<label>: connecting to <address>: <cause>".
// The configuration is copied.
[[nodiscard]] tolvansync::Dial dbSessionDial(base::ContextPtr parent, const velmarkit::config::Config& cfg,
                                             std::string address, std::string label, std::string tokenFile);

}  // namespace server
