// The history import jobs of the configuration and the status file an import
// job's child writes: what the server's importer supervision reads of them.
//
// VELMARDB_HISTORY_IMPORT names the jobs; each job's own keys begin
// VELMARDB_HISTORY_IMPORT_<NAME>_ (the name in upper case). The server uses
// a job's name and target table; the child reads the rest itself.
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

namespace server {

// One import job.
struct Job {
  std::string Name;  // as written in VELMARDB_HISTORY_IMPORT
  std::string Pool;
  std::string JobqdConstraint;
  std::string Source;  // "history" or "epoch"
  std::string Table;
  std::string Constraint;
  std::int64_t Interval = 300;  // seconds between cycles
  std::int64_t MaxPerCycle = 0;  // 0: no limit
  bool operator==(const Job&) const = default;
};

// A configuration lookup: the value of a key, nullopt when it is not defined.
using ConfigLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The jobs of the configuration in the order named; none, and no error, when
// VELMARDB_HISTORY_IMPORT is unset or blank. Fails on a name given twice
// (ignoring case), a job without its pool, or a source other than history or
// epoch.
[[nodiscard]] base::Result<std::vector<Job>> JobsFromConfig(const ConfigLookup& lookup);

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
