// The whole program: command line, start-up order, subcommand dispatch, the
// database session and the choice between one-shot and interactive use.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

// The checker's damage marker: run ends with status 1 and no further line.
inline const base::Error ErrFsckDamage = base::Error::Sentinel("fsck: damage found");

[[nodiscard]] base::Status run(const std::vector<std::string>& words);

}  // namespace cli
