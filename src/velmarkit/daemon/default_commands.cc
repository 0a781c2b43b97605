// The commands every daemon answers besides its own: a no-op per
// authorization level (so that a client can test which levels it holds),
// reconfigure, and shut down.
#include "tolvan/server/server.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/logging/logger.h"

namespace velmarkit::daemon {
namespace {

constexpr int kGeneral = logging::General;

struct Nop {
  std::int64_t command;
  const char* level;
};
constexpr Nop kNops[] = {
    {60011, "ALLOW"},         {60020, "READ"},   {60021, "WRITE"},  {60022, "NEGOTIATOR"},
    {60023, "ADMINISTRATOR"}, {60024, "ADMINISTRATOR"}, {60025, "CONFIG"}, {60026, "DAEMON"},
    {60027, "ADVERTISE_MACHD"}, {60028, "ADVERTISE_JOBQD"}, {60029, "ADVERTISE_MASTER"},
};
constexpr std::int64_t kReconfigCommands[] = {60004, 60012};
constexpr std::int64_t kOffCommands[] = {60005, 60015, 60006};

}  // namespace

void Daemon::RegisterDefaultCommands(tolvan::server::Server& server) {
  auto nop = [](const base::ContextPtr&, tolvan::server::Conn&) -> base::Status { return {}; };
  for (const auto& n : kNops) server.Handle(n.command, nop, {n.level});
  for (std::int64_t c : kReconfigCommands) {
    server.Handle(
        c,
        [this](const base::ContextPtr&, tolvan::server::Conn& conn) -> base::Status {
          log_->Info(kGeneral, "QV_RECONFIG received; reloading configuration", "remote", conn.RemoteAddr);
          // The peer is not told whether the reload worked; the log is.
          reconfigure();
          return {};
        },
        {"ADMINISTRATOR"});
  }
  for (std::int64_t c : kOffCommands) {
    server.Handle(
        c,
        [this](const base::ContextPtr&, tolvan::server::Conn& conn) -> base::Status {
          log_->Info(kGeneral, "QV_OFF received; shutting down", "command", conn.Command, "remote", conn.RemoteAddr);
          Shutdown();
          return {};
        },
        {"ADMINISTRATOR"});
  }
}

}  // namespace velmarkit::daemon
