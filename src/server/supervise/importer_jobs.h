// The history import jobs of the configuration and the status file an import
// job's child writes: what the server's importer supervision reads of them.
//
// The server uses a job's name and target table; the child reads the rest
// itself.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "historyimport/jobs.h"

namespace server {

// The jobs themselves are read by the importer's own function, so that the
// server and its children agree on them.
using historyimport::ConfigLookup;
using historyimport::Job;
using historyimport::JobsFromConfig;

// What the server reads of a job's status file.
struct importStatus {
  std::int64_t beat = 0;       // Unix seconds of the last beat
  std::int64_t lastCycle = 0;  // Unix seconds of the end of the last cycle
  std::int64_t jobqds = 0;
  std::int64_t failures = 0;
  std::uint64_t importedTotal = 0;
  std::uint64_t skippedTooDeepTotal = 0;
  std::uint64_t skippedNotExactTotal = 0;
  std::string lastError;
};

// The status of a status file's text; nullopt unless it is a JSON object
// whose members have their types and whose "beat" is not 0.
[[nodiscard]] std::optional<importStatus> parseImportStatus(std::string_view text);

// The status file at path, read whole; nullopt when it cannot be read, is
// larger than any status file (1 MiB) or does not parse.
[[nodiscard]] std::optional<importStatus> ReadStatusFile(const std::string& path);

}  // namespace server
