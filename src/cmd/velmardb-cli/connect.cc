#include "cmd/velmardb-cli/connect.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/client/client.h"
#include "velmarkit/config/config.h"
#include "velmarkit/security_config.h"

namespace cli {
namespace {

constexpr int64_t kDBCommand = 74000;
constexpr std::chrono::seconds kConnectLimit{30};

}  // namespace

tolvan::security::SecurityConfig dbSessionSecurity(const velmarkit::config::Config& cfg) {
  auto sec = velmarkit::GetSecurityConfig(&cfg, kDBCommand, "CLIENT");
  sec.Command = kDBCommand;
  // The database session asks for authentication whenever the daemon offers
  // it, so that a configured OPTIONAL does not leave writes anonymous; the
  // control commands keep the configured requirement.
  if (sec.Authentication == "OPTIONAL") sec.Authentication = "PREFERRED";
  sec.WantSessionAttrs = rovel::dbrpc::ClientSessionAttrNames();
  return sec;
}

base::Result<DbSession> connectDB(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                  const std::string& address) {
  auto sec = dbSessionSecurity(cfg);

  // The limit covers connecting and the handshake only; the session itself
  // lives as long as ctx.
  auto [hctx, cancel] = base::Context::WithTimeout(ctx, kConnectLimit);
  auto conn = tolvan::client::ConnectAndAuthenticate(hctx, address, std::move(sec));
  cancel();
  if (!conn) return std::unexpected(base::Error::Wrap(fmt::format("connecting to {}", address), conn.error()));

  std::shared_ptr<tolvan::client::VelmarClient> tc(std::move(*conn));
  const auto& stream = tc->GetStream();
  if (!stream) {
    (void)tc->Close();
    return std::unexpected(base::Errorf("connecting to {}: no stream after the handshake", address));
  }
  stream->SetAuthenticated(true);

  std::vector<rovel::dbrpc::Client::Option> opts;
  if (auto neg = tc->GetSecurityNegotiation(); neg && !neg->SessionAttrs.empty()) {
    opts.push_back(rovel::dbrpc::Client::WithPeerSessionAttrs(neg->SessionAttrs));
  }
  auto client = rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewTolvanConn(ctx, stream), std::move(opts));

  auto once = std::make_shared<std::once_flag>();
  DbSession s;
  s.client = client;
  s.close = [once, client, tc] {
    std::call_once(*once, [&] {
      (void)client->Close();
      (void)tc->Close();
    });
  };
  return s;
}

}  // namespace cli
