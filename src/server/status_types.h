// The status reports the server's supervisors and sync sources publish in the
// advertised record: one per sync source, exporter child and import job. Kept
// apart from the supervisors so the record builder needs none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace server {

using TimePoint = std::chrono::system_clock::time_point;

// A point in time counts as set when it differs from the zero time.
inline bool isSet(TimePoint t) { return t != TimePoint{}; }

// The job-metrics sampler's counters inside the job sync's status; they only grow.
struct MetricsStatus {
  std::int64_t Appended = 0;
  std::int64_t Throttled = 0;
  std::int64_t Baseline = 0;
  std::int64_t Resets = 0;
  std::int64_t InheritedCounters = 0;
  std::int64_t Deduped = 0;
  std::int64_t AppendFailures = 0;
  std::int64_t AfterEnd = 0;
  std::int64_t ClockMix = 0;
  std::int64_t Stalled = 0;
  std::int64_t Unchanged = 0;
  std::int64_t UnsampledBytes = 0;
  std::int64_t UnsampledUnknown = 0;
};

// The state of one sync source (a tailed file).
struct SyncStatus {
  std::string Kind;    // "job_queue.log", "history" or "job_epoch"
  std::string Source;  // path of the source file; empty when none
  std::int64_t Offset = 0;
  std::int64_t FileSize = 0;
  std::int64_t LagBytes = 0;
  bool CaughtUp = false;
  TimePoint LastSync{};
  std::int64_t Resyncs = 0;
  TimePoint LastResync{};
  std::string LastError;
  std::int64_t SetAttrAbsentKey = 0;
  std::int64_t Reconciles = 0;
  std::int64_t ReconcileFailures = 0;
  std::int64_t ReconcileLookupMiss = 0;
  std::int64_t Unapplied = 0;
  std::int64_t TooDeep = 0;
  // The job sync's time committing, in passes and in rebuilds.
  double CommitSeconds = 0;
  double PollSeconds = 0;
  double ReconcileSeconds = 0;
  MetricsStatus Metrics;
};

// One sync source; Status is called from several threads at once.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  [[nodiscard]] virtual SyncStatus Status() const = 0;
};
using StatusSourcePtr = std::shared_ptr<const StatusSource>;

// The state of one exporter child.
struct ExporterStatus {
  std::string Name;
  std::string Kind;
  bool Running = false;
  std::int64_t Restarts = 0;
  TimePoint LastBeat{};  // zero when no beat seen
  std::int64_t DocsIndexed = 0;
  std::int64_t DocsSkipped = 0;
  std::int64_t InFlight = 0;
  std::string LastErr;
};

// The state of one history-import job.
struct ImporterStatus {
  std::string Name;
  bool Running = false;
  std::int64_t Restarts = 0;
  TimePoint LastBeat{};
  TimePoint LastCycle{};
  std::int64_t Jobqds = 0;
  std::int64_t Failures = 0;
  std::int64_t ImportedTotal = 0;
  std::int64_t SkippedTooDeepTotal = 0;
  std::int64_t SkippedNotExactTotal = 0;
  std::string LastErr;
};

}  // namespace server
