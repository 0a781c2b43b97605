// The history import jobs of the configuration. VELMARDB_HISTORY_IMPORT
// names the jobs; each job's own keys begin VELMARDB_HISTORY_IMPORT_<NAME>_
// (the name in upper case). The importer program picks its job from this
// list by name, and the server's importer supervision starts one child per
// job from the same list, so both read the keys through this one function.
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

namespace historyimport {

inline constexpr std::string_view kSourceHistory = "history";
inline constexpr std::string_view kSourceEpoch = "epoch";

// One import job.
struct Job {
  std::string Name;  // as written in VELMARDB_HISTORY_IMPORT
  std::string Pool;  // the collector address list
  std::string JobqdConstraint;
  std::string Source;  // kSourceHistory or kSourceEpoch
  std::string Table;
  std::string Constraint;
  std::int64_t Interval = 300;   // seconds between the starts of two cycles
  std::int64_t MaxPerCycle = 0;  // most records asked of one jobqd per cycle; 0: no limit
  bool operator==(const Job&) const = default;
};

// A configuration lookup: the value of a key, nullopt when it is not defined.
using ConfigLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The jobs of the configuration in the order named; none, and no error, when
// VELMARDB_HISTORY_IMPORT is unset or blank. Fails on a name given twice
// (ignoring case), a job without its pool, or a source other than history or
// epoch. Malformed intervals and limits leave their defaults.
[[nodiscard]] base::Result<std::vector<Job>> JobsFromConfig(const ConfigLookup& lookup);

}  // namespace historyimport
