// Where the running velmardb server publishes its address. The server writes
// its address file at AddressFilePath and the shell and child programs read
// it from there, so both sides must use this one rule.
#pragma once

#include <string>

#include "velmarkit/config/config.h"

namespace locate {

// The environment variable VELMARDB_ADDRESS_FILE, trimmed, when not empty;
// otherwise the configured VELMARDB_ADDRESS_FILE, else $(LOG)/.velmardb_address,
// else "" (no address file).
[[nodiscard]] std::string AddressFilePath(const velmarkit::config::Config& cfg);

}  // namespace locate
