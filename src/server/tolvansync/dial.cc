/*
 * Builds the callable that runners use to open a database session to another server. dbSessionDial
 * captures everything a connection needs, and each call connects afresh and hands back the client
 * with its release function.
 */
#include "server/tolvansync/dial.h"

#include <memory>
#include <utility>

#include "dbconnect/connect.h"
#include "tolvan/security/security.h"
#include "velmarkit/config/config.h"

namespace server {

void onlyToken(tolvan::security::SecurityConfig& sec, const std::string& tokenFile) {
  if (tokenFile.empty()) return;
  sec.TokenFile = tokenFile;
  sec.TokenDir.clear();
}

tolvansync::Dial dbSessionDial(base::ContextPtr parent, const velmarkit::config::Config& cfg, std::string address,
                               std::string label, std::string tokenFile) {
  // Copies of the returned callable share this one immutable configuration, so the caller's cfg
  // may go away first.
  auto conf = std::make_shared<const velmarkit::config::Config>(cfg);
  return [parent = std::move(parent), conf, address = std::move(address), label = std::move(label),
          tokenFile = std::move(tokenFile)](const base::ContextPtr& ctx) -> base::Result<tolvansync::DialSession> {
    dbconnect::Options opts;
    opts.adjustSecurity = [&](tolvan::security::SecurityConfig& sec) { onlyToken(sec, tokenFile); };
    // The call's ctx may be cancelled once dialling is over; binding the client to parent keeps it
    // usable after that.
    opts.clientCtx = parent;
    auto s = dbconnect::Connect(ctx, *conf, address, opts);
    if (!s) return std::unexpected(base::Error::Wrap(label, s.error()));
    return tolvansync::DialSession{std::move(s->client), std::move(s->close)};
  };
}

}  // namespace server
