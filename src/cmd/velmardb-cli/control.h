// The clients of the daemon's control commands that the shell hands to the
// executor: schedules (74008), backup and verify (74007), sync control (74004)
// and, with -consistent, writes through the consensus group (74003). Each call
// opens its own connection, sends one record, reads one and closes it.
#pragma once

#include <string>

#include "base/context.h"
#include "repl/exec.h"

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

}  // namespace cli
