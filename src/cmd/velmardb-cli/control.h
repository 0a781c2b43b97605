// The clients of the daemon's control commands that the shell hands to the
// executor: schedules (74008), backup and verify (74007), sync control (74004)
// and, with -consistent, writes through the consensus group (74003). Each call
// opens its own connection, sends one record, reads one and closes it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "repl/exec.h"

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

// The callbacks for the daemon at address; cfg must outlive them.
[[nodiscard]] ControlClients makeControlClients(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                                const std::string& address, bool consistent);

// The report of a successful backup or verify reply: for "verify" the
// server's Detail lines and a counts line; otherwise the file written, its
// size and duration, and the checksum and table lines the reply carries.
[[nodiscard]] std::string renderBackupResponse(std::string_view action, const rovel::Rovel& reply);

}  // namespace cli
