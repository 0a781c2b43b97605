// Periodic care of the archive tables: every rotation period each archive has
// its retention applied, its segment indexes brought up to date and its
// columnar refusals of required attributes reported (logged only when they
// change), and every retraining period its compression dictionary retrained.
//
// The maintainer reaches the archives, the clock and the log only through what
// it is given, so tests drive it with stand-in archives and a clock that moves
// when told. Passes never overlap; stop ends a running pass at its next
// archive and waits for it, and no pass starts after it, so the catalogue can
// close without an archive operation still running.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/db/table_reports.h"

namespace rovel::db {
class Catalog;
}
namespace velmarkit::logging {
class Logger;
}

namespace server {

// One archive table as maintenance sees it.
class MaintainedArchive {
 public:
  virtual ~MaintainedArchive() = default;
  // Applies the retention policy at now (Unix seconds); the segments dropped.
  [[nodiscard]] virtual base::Result<std::int64_t> Rotate(double now) = 0;
  // Builds the segment indexes that are missing or stale.
  virtual void Reindex() = 0;
  // The required attributes the columnar form refused, in the store's order.
  [[nodiscard]] virtual std::vector<rovel::db::SchemaRequireSkip> RequireSkipped() = 0;
  // Trains and installs a new dictionary (limit 0: the store's default
  // sample); its size in bytes, or why training was declined.
  [[nodiscard]] virtual base::Result<std::int64_t> RetrainDict(std::int64_t limit) = 0;
};

// The archives to maintain: their names, sorted, read anew for every pass, and
// the archive of a name (null once it is gone).
struct ArchiveSource {
  std::function<std::vector<std::string>()> names;
  std::function<std::shared_ptr<MaintainedArchive>(const std::string&)> find;
};

// The archive tables of cat, which must outlive every pass.
[[nodiscard]] ArchiveSource catalogArchives(rovel::db::Catalog& cat);

// The clocks and the wait of the task: the wall clock for retention and
// retraining, the steady clock for the schedule.
struct MaintenanceClock {
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<std::chrono::steady_clock::time_point()> steady;
  // Waits d or until ctx ends; true when ctx ended.
  std::function<bool(const base::ContextPtr&, std::chrono::nanoseconds)> sleep;
};
[[nodiscard]] MaintenanceClock realMaintenanceClock();

// Each entry's name, ": " and reason, joined by "; "; empty when none.
[[nodiscard]] std::string refusedAttributesText(const std::vector<rovel::db::SchemaRequireSkip>& skipped);

class ArchiveMaintainer {
 public:
  // log null: the process's default logger. clock with empty members: the
  // real clocks.
  ArchiveMaintainer(ArchiveSource archives, std::shared_ptr<velmarkit::logging::Logger> log,
                    MaintenanceClock clock = {});
  ArchiveMaintainer(const ArchiveMaintainer&) = delete;
  ArchiveMaintainer& operator=(const ArchiveMaintainer&) = delete;

  // Runs a pass every interval from now (none at once) until ctx ends or
  // stop is called, retraining every retrain period (never when 0 or less).
  // Ticks missed during a long pass collapse into one. An interval of 0 or
  // less returns at once and leaves the retraining settings as they were.
  void RunPeriodicArchiveMaintenanceEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds interval,
                                          std::chrono::nanoseconds retrain);
  // One pass over every archive at now (whole Unix seconds).
  void maintainArchivesOnce(double now);
  // Logs the refused-attribute text of archive when it differs from the last
  // one seen.
  void reportRequireSkips(const std::string& archive, const std::vector<rovel::db::SchemaRequireSkip>& skipped);
  // Retrains archive's dictionary when a retraining period has passed since
  // its last attempt (or since the task started).
  void maybeRetrainArchive(const std::string& archive);

  // Ends a running pass before its next archive and waits for it; later
  // passes and tasks do nothing.
  void stop();

 private:
  void pass(double now, const base::ContextPtr& ctx);
  bool stopped(const base::ContextPtr& ctx) const;

  ArchiveSource archives_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
  MaintenanceClock clock_;

  std::mutex retrainMu_;  // guards the three retraining fields and the decision
  std::map<std::string, std::chrono::system_clock::time_point> lastArchiveRetrain_;
  std::chrono::nanoseconds archiveRetrainEvery_{0};
  std::chrono::system_clock::time_point archiveRetrainSeed_{};

  std::mutex skipMu_;  // guards lastRequireSkips_
  std::map<std::string, std::string> lastRequireSkips_;

  std::mutex passMu_;  // guards running_ and serializes passes; passCv_ signals the end of one
  std::condition_variable passCv_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};  // set under passMu_, read without it between archives
};

}  // namespace server
