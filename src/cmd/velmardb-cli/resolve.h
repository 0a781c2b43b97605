// The shell's choice of the daemon to talk to: -addr, or -pool/-name through a
// collector, or the environment and configuration (locate).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/velmardb-cli/flags.h"

namespace velmarkit::config {
class Config;
}

namespace cli {

[[nodiscard]] base::Result<std::string> resolveAddress(const base::ContextPtr& ctx,
                                                       const velmarkit::config::Config& cfg, const Flags& f);
[[nodiscard]] base::Result<std::string> locateDaemon(const velmarkit::config::Config& cfg);

}  // namespace cli
