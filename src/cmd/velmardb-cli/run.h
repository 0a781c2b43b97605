// The whole program: command line, start-up order, subcommand dispatch, the
// database session and the choice between one-shot and interactive use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace repl {
class Executor;
}

namespace cli {

// The checker's damage marker: run ends with status 1 and no further line.
inline const base::Error ErrFsckDamage = base::Error::Sentinel("fsck: damage found");
// The failure was written to standard error already; it still ends with status 1.
inline const base::Error ErrReported = base::Error::Sentinel("reported");

[[nodiscard]] base::Status run(const std::vector<std::string>& words);

// Sets the executor's dialect from a -dialect text; empty text changes nothing.
[[nodiscard]] base::Status applyDialectFlag(repl::Executor& ex, std::string_view text);
// ".velmardb_history" in the user's home directory; empty when there is none.
[[nodiscard]] std::string historyFile();
// Standard input is a character device.
[[nodiscard]] bool isInteractive();

}  // namespace cli
