// The backup and schedule collectors of the metrics endpoint: the snapshots
// the server has written since it started, and the scheduled statements with
// their runs, failures, coverage and lag, and why stored schedules do not run.
//
// Each reads its statistics function once per scrape and keeps no state, so
// Collect is safe from any number of threads at once. Their series come and
// go with the schedules, so Describe yields nothing: register them unchecked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/metrics/metrics.h"

namespace metrics {

// A point in time as the collectors read it; Time::min() means unset.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The snapshot recorder's figures since the daemon started.
struct BackupStats {
  std::uint64_t Total = 0;     // attempts, successful or not
  std::uint64_t Failures = 0;  // attempts that returned an error
  Time LastSuccess = Time::min();
  Time LastFailure = Time::min();
  std::int64_t LastBytes = 0;                // of the last successful snapshot
  std::chrono::nanoseconds LastDuration{0};  // of the last successful snapshot
};

// One stored schedule.
struct Schedule {
  std::string Name;
  std::string Target;
  bool Running = false;
  std::int64_t Runs = 0;
  std::int64_t Failures = 0;
  std::int64_t Skips = 0;
  std::chrono::nanoseconds LastDuration{0};  // of the latest finished run
  Time CoveredThrough = Time::min();         // start of the latest successful run
  Time CreatedAt = Time::min();
  bool RetentionExceeded = false;
  bool operator==(const Schedule&) const = default;
};

// The schedules' state at one collection. The class maps are present only
// while the node runs schedules.
struct ScheduleStats {
  bool Active = false;
  std::vector<Schedule> Schedules{};
  std::optional<std::map<std::string, std::int64_t>> Unusable{};    // class -> schedules
  std::optional<std::map<std::string, std::int64_t>> NotAdopted{};  // class -> 0 or 1
};

// The six velmardb_backup_ families; an empty stats yields nothing.
std::shared_ptr<Collector> newBackupCollector(std::function<BackupStats()> stats);

// The velmardb_schedule_ families; an empty stats yields nothing. now is
// read once per scrape for the lag (an empty now reads the system clock). A series whose schedule name or target
// is not valid UTF-8 is dropped.
std::shared_ptr<Collector> newScheduleCollector(std::function<ScheduleStats()> stats,
                                                std::function<std::chrono::system_clock::time_point()> now);

}  // namespace metrics
