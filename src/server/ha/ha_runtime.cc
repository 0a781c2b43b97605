#include "server/ha/ha_runtime.h"

#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/record.h"
#include "server/control_record.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/config/config.h"
#include "velmarkit/security_config.h"

namespace server {

using velmarkit::config::Config;

namespace {

std::string trimmed(const Config& cfg, std::string_view key) {
  return std::string(base::TrimSpace(cfg.Get(key).value_or("")));
}

constexpr std::chrono::seconds kDialLimit{10};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

struct haRuntime::Tasks {};

haRuntime::haRuntime() = default;
haRuntime::~haRuntime() { close(); }
haRuntime::haRuntime(haRuntime&&) noexcept = default;
haRuntime& haRuntime::operator=(haRuntime&&) noexcept = default;

base::Result<std::vector<RaftPeer>> parsePeers(std::string_view value) {
  std::vector<RaftPeer> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isSpace(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && !isSpace(value[i])) ++i;
    if (start == i) break;
    std::string_view entry = value.substr(start, i - start);
    auto at = entry.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == entry.size()) {
      return std::unexpected(
          base::Errorf("invalid VELMARDB_RAFT_PEERS entry {} (want id@address)", base::Quote(entry)));
    }
    out.push_back({std::string(entry.substr(0, at)), std::string(entry.substr(at + 1))});
  }
  return out;
}

std::string followerCursorFile(const Config& cfg) {
  for (const char* key : {"VELMARDB_CURSOR_DIR", "VELMARDB_CURSOR_FILE"}) {
    if (std::string v = trimmed(cfg, key); !v.empty()) return v;
  }
  if (std::string spool = trimmed(cfg, "SPOOL"); !spool.empty()) return spool + "/velmardb/replica_cursors";
  return "";
}

std::string raftDataDir(const std::string& databaseDir) {
  if (databaseDir.empty()) return "raft";
  return databaseDir + "/raft";
}

base::Result<haRuntime> detectHA(const Config& cfg) {
  haRuntime rt;
  const std::string modeText = trimmed(cfg, "VELMARDB_HA_MODE");
  std::string mode = modeText.empty() ? std::string(kHAStandalone) : base::AsciiLower(modeText);
  if (mode == kHAStandalone || mode == kHAConsistent) {
    rt.mode = mode;
    return rt;
  }
  if (mode != kHALeaderFollower) {
    return std::unexpected(base::Errorf(
        "invalid VELMARDB_HA_MODE {} (want standalone, leader-follower, or consistent)", base::Quote(modeText)));
  }
  rt.mode = mode;
  const std::string roleText = trimmed(cfg, "VELMARDB_ROLE");
  std::string role = roleText.empty() ? std::string("leader") : base::AsciiLower(roleText);
  if (role == "leader") {
    rt.role = role;
    return rt;
  }
  if (role != "follower") {
    return std::unexpected(base::Errorf("invalid VELMARDB_ROLE {} (want leader or follower)", base::Quote(roleText)));
  }
  rt.leaderAddr = trimmed(cfg, "VELMARDB_LEADER");
  if (rt.leaderAddr.empty()) {
    return std::unexpected(base::Error::New("VELMARDB_ROLE=follower requires VELMARDB_LEADER (the leader's address)"));
  }
  rt.role = role;
  rt.forceReadOnly = true;
  return rt;
}

bool haRuntime::runsSchedules() const {
  if (mode == kHAStandalone) return true;
  return mode == kHALeaderFollower && role == "leader";
}

base::Status haRuntime::observeReplicated(std::string_view table, std::string_view key,
                                          const rovel::Rovel& record) const {
  if (!scheduleTrust) return {};
  return scheduleTrust->ObserveReplicated(table, key, record);
}

base::Status haRuntime::start(const base::ContextPtr& ctx, velmarkit::daemon::Daemon&, const Config& cfg,
                              Service& service, tolvan::server::Server& commands, const std::string& advertised,
                              const std::string& nodeIdentity) {
  if (mode == kHALeaderFollower && role == "follower") return startFollower(ctx, cfg, service);
  if (mode == kHAConsistent) return startConsistent(ctx, cfg, service, commands, advertised, nodeIdentity);
  return {};
}

base::Status haRuntime::startFollower(const base::ContextPtr&, const Config&, Service&) {
  return std::unexpected(base::Error::New("leader-follower replication is not built yet"));
}

base::Status haRuntime::startConsistent(const base::ContextPtr&, const Config&, Service&, tolvan::server::Server&,
                                        const std::string&, const std::string&) {
  return std::unexpected(base::Error::New("consistent mode is not built yet"));
}

void haRuntime::close() {}

base::Result<std::shared_ptr<tolvan::stream::Stream>> dialRaftTransport(const base::ContextPtr& ctx,
                                                                        const Config& cfg,
                                                                        const std::string& address) {
  auto sec = velmarkit::GetSecurityConfig(&cfg, kRaftTransportCommand, "CLIENT");
  sec.Command = kRaftTransportCommand;
  auto nc = tolvan::stream::Dial(ctx, address, kDialLimit);
  if (!nc) return std::unexpected(nc.error());
  auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc)));
  tolvan::security::Authenticator a(sec, st.get());
  if (auto neg = a.ClientHandshake(ctx); !neg) {
    (void)st->Close();
    return std::unexpected(neg.error());
  }
  return st;
}

base::Result<std::shared_ptr<rovel::Rovel>> exchangeControl(const base::ContextPtr& ctx, const Config& cfg,
                                                            const std::string& address, const rovel::Rovel& request) {
  auto sec = velmarkit::GetSecurityConfig(&cfg, kRaftControlCommand, "CLIENT");
  return askControl(ctx, address, kRaftControlCommand, sec, request, kDialLimit);
}

}  // namespace server
