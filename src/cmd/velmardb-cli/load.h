// velmardb-cli load: a stream of old-syntax Rovel records from standard input
// into tables, in batches of 200 per table, each one transaction committed
// under an idempotency token so that a batch retried after a dropped
// connection is applied once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/velmardb-cli/flags.h"

namespace velmarkit::config {
class Config;
}

namespace cli {

[[nodiscard]] base::Status runLoad(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                   const std::string& address, const Flags& f);

}  // namespace cli
