// Where a server keeps its database: the one rule the server and the shell's
// offline checker share, so a check looks where the server writes.
#pragma once

#include <string>

#include "velmarkit/config/config.h"

namespace dbdir {

// VELMARDB_DIR trimmed of white space when not empty, else SPOOL trimmed and
// joined with "velmardb", else empty (also for no configuration).
[[nodiscard]] std::string Resolve(const velmarkit::config::ConfigGetter* cfg);

}  // namespace dbdir
