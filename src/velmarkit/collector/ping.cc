// Pings: whether a collector answers, what the handshake negotiated, and
// whether the caller holds one authorization level there.
#include <fmt/core.h>

#include "base/format.h"
#include "base/typed_error.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/collector/collector.h"
#include "velmarkit/collector/internal.h"
#include "velmarkit/security_config.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit::collector {
namespace {

constexpr int64_t kNop = 60011;
constexpr int64_t kNopFirst = 60020;
constexpr int64_t kNopLast = 60029;
constexpr int64_t kSecQuery = 60040;

// The handshake names a session without an identity by a fixed user.
std::string refusedWho(const std::string& user) {
  if (user.empty() || user == tolvan::security::kUnauthenticatedUser) return "the unauthenticated connection";
  return base::Quote(user);
}

std::string joinCommands(const std::vector<int64_t>& commands) {
  std::string out;
  for (size_t i = 0; i < commands.size(); i++) {
    if (i > 0) out += ',';
    out += std::to_string(commands[i]);
  }
  return out;
}

}  // namespace

base::Result<bool> readSecQueryResult(const base::ContextPtr& ctx, tolvan::stream::StreamInterface& st) {
  auto m = tolvan::message::Message::NewMessageFromStream(&st);
  auto r = tolvan::message::GetRovel(m, ctx);
  if (!r) return std::unexpected(base::Error::Wrap("failed to read QV_SEC_QUERY reply", r.error()));
  auto ok = (*r)->EvaluateAttrBool("AuthorizationSucceeded");
  if (!ok) return std::unexpected(base::Error::New("QV_SEC_QUERY reply has no AuthorizationSucceeded attribute"));
  return *ok;
}

std::string permissionName(int64_t command) {
  switch (command) {
    case 60020: return "READ";
    case 60021: return "WRITE";
    case 60022: return "NEGOTIATOR";
    case 60023: return "ADMINISTRATOR";
    case 60024: return "OWNER";
    case 60025: return "CONFIG";
    case 60026: return "DAEMON";
    case 60027: return "ADVERTISE_MACHD";
    case 60028: return "ADVERTISE_JOBQD";
    case 60029: return "ADVERTISE_MASTER";
    default: return fmt::format("UNKNOWN({})", command);
  }
}

base::Result<int64_t> pingCommand(const PingOptions& opts) {
  if (opts.CheckPermission != 0 && opts.Command != 0) {
    return std::unexpected(base::Error::New("ping: CheckPermission and Command are mutually exclusive"));
  }
  if (opts.CheckPermission != 0) return kSecQuery;
  if (opts.Command == 0) return kNop;
  if (opts.Command >= kNopFirst && opts.Command <= kNopLast) return opts.Command;
  return std::unexpected(base::Errorf("ping: command {} is not a QV_NOP_* command", opts.Command));
}

std::optional<PingResult> secQueryRefusal(const PingOptions& opts, const base::Error& err) {
  if (opts.CheckPermission == 0) return std::nullopt;
  const auto* ae = base::As<tolvan::security::AuthorizationError>(err);
  if (!ae) return std::nullopt;
  PingResult r;
  r.AuthMethod = ae->Method;
  r.User = ae->User;
  r.ValidCommands = ae->ValidCommands;
  r.Encryption = ae->Encrypted;
  r.Authentication = ae->TriedAuthentication || (!ae->TriedAuthKnown && !ae->Method.empty());
  r.Permission = permissionName(opts.CheckPermission);
  if (ae->ReturnCode == "DENIED") {
    r.Reason = fmt::format("the daemon does not authorize {} at {}", refusedWho(r.User), r.Permission);
    if (ae->TriedAuthKnown && !ae->TriedAuthentication) r.Reason += "; it did not authenticate the connection";
    return r;
  }
  if (ae->ReturnCode == "CMD_NOT_FOUND") {
    r.CommandNotFound = true;
    r.Reason = fmt::format("the daemon registers no command at {}", r.Permission);
    return r;
  }
  return std::nullopt;
}

base::Result<PingResult> Collector::Ping(const base::ContextPtr& ctx) { return PingWithOptions(ctx, nullptr); }

base::Result<PingResult> Collector::PingWithOptions(const base::ContextPtr& ctx, const PingOptions* options) {
  PingOptions opts = options ? *options : PingOptions{};
  VELMAR_ASSIGN_OR_RETURN(int64_t command, pingCommand(opts));
  auto addrs = Addresses();
  if (addrs.empty()) return std::unexpected(base::Error::New("ping: no collector address configured"));
  const std::string& address = addrs.front();
  auto sec = GetSecurityConfigOrDefault(ctx, state_->cfg.get(), command, "CLIENT", address);
  if (!sec) return std::unexpected(base::Error::Wrap("failed to create security config", sec.error()));
  sec->Authentication = "REQUIRED";
  if (opts.CheckPermission != 0) sec->AuthCommand = opts.CheckPermission;
  tracehook::UseTolvanClientByDefault();
  auto client = tracehook::ConnectAndAuthenticate(ctx, address, std::move(*sec));
  if (!client) {
    if (auto refused = secQueryRefusal(opts, client.error())) return *refused;
    return std::unexpected(base::Error::Wrap("failed to connect and authenticate to collector", client.error()));
  }
  auto run = [&]() -> base::Result<PingResult> {
    auto neg = (*client)->Negotiation();
    if (!neg) return std::unexpected(base::Error::New("no security negotiation performed"));
    PingResult r;
    r.AuthMethod = neg->Method;
    r.User = neg->User;
    r.SessionID = neg->SessionID;
    r.ValidCommands = joinCommands(neg->ValidCommands);
    r.Encryption = neg->Encryption;
    r.Authentication = neg->Authentication;
    if (opts.CheckPermission != 0) {
      r.Permission = permissionName(opts.CheckPermission);
      auto st = (*client)->Stream();
      if (!st) return std::unexpected(base::Error::New("failed to read QV_SEC_QUERY reply: no stream"));
      VELMAR_ASSIGN_OR_RETURN(r.Authorized, readSecQueryResult(ctx, *st));
      if (!r.Authorized) {
        r.Reason = fmt::format("the daemon does not authorize {} at {}", refusedWho(r.User), r.Permission);
      }
    }
    return r;
  };
  auto r = run();
  auto closed = (*client)->Close();
  if (r && !closed) return std::unexpected(base::Error::Wrap("failed to close connection", closed.error()));
  return r;
}

}  // namespace velmarkit::collector
