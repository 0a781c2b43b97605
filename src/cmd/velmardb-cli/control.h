// The clients of the daemon's control commands that the shell hands to the
// executor: schedules (74008), backup and verify (74007), sync control (74004)
// and, with -consistent, writes through the consensus group (74003). Each call
// opens its own connection, sends one record, reads one and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "repl/exec/exec.h"

namespace rovel {
class Rovel;
}
namespace velmarkit::config {
class Config;
}

namespace cli {

struct ControlClients {
  repl::ApplyBatchFn applyBatch;  // empty unless consistent
  repl::ArgReplyFn backup;
  repl::ArgReplyFn verify;
  repl::SyncCtlFn syncCtl;
  repl::SchedCtlFn schedCtl;
};

// How long a control call may take to connect and finish its handshake.
inline constexpr std::chrono::milliseconds kDefaultConnectLimit{5000};

struct ControlOptions {
  std::chrono::milliseconds connectLimit = kDefaultConnectLimit;
  // The group's other members, which the consistent writer asks when the
  // first cannot be reached in time or knows no leader.
  std::vector<std::string> members;
};

// The callbacks for the daemon at address; cfg must outlive them.
[[nodiscard]] ControlClients makeControlClients(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                                const std::string& address, bool consistent,
                                                const ControlOptions& opts = {});

// The members an -addr value names: its words split at commas outside
// angle brackets, blanks trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> splitMembers(std::string_view addr);

// The report of a successful backup or verify reply: for "verify" the
// server's Detail lines and a counts line; otherwise the file written, its
// size and duration, and the checksum and table lines the reply carries.
[[nodiscard]] std::string renderBackupResponse(std::string_view action, const rovel::Rovel& reply);

// One request to command at addr on a connection of its own, under limit for
// the whole exchange: the reply record first, then as many further records,
// one message each, as following gives for the reply (none when it gives 0 or
// less, or is empty). connectLimit bounds connecting and the handshake. The
// connection is closed on every way out; a failure to connect names the
// address, any other failure is returned unchanged.
using FollowingFn = std::function<int64_t(const rovel::Rovel& reply)>;
[[nodiscard]] base::Result<std::vector<std::shared_ptr<rovel::Rovel>>> exchangeRecords(
    const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, const std::string& addr, int64_t command,
    const rovel::Rovel& request, std::chrono::seconds limit, const FollowingFn& following,
    std::chrono::milliseconds connectLimit = kDefaultConnectLimit);

}  // namespace cli
