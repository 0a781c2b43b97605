// The status one sync source publishes: what it reads, how far it is, its last
// success and error, and its counters. A published status never changes; the
// source replaces it by publishing a new one, and any thread may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace jobqdsync {

using SysTime = std::chrono::system_clock::time_point;  // the epoch stands for "never"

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

struct SyncStatus {
  std::string Kind;    // "job_queue.log" for the job sync
  std::string Source;  // the file read
  std::int64_t Offset = 0;
  std::int64_t FileSize = 0;
  std::int64_t LagBytes = 0;
  bool CaughtUp = false;
  SysTime LastSync{};
  std::int64_t Resyncs = 0;
  SysTime LastResync{};
  std::string LastError;
  std::int64_t SetAttrAbsentKey = 0;
  std::int64_t Reconciles = 0;
  std::int64_t ReconcileFailures = 0;
  std::int64_t ReconcileLookupMiss = 0;
  std::int64_t Unapplied = 0;
  std::int64_t TooDeep = 0;
  double CommitSeconds = 0;
  double PollSeconds = 0;
  double ReconcileSeconds = 0;
  MetricsStatus Metrics;
};

// The size of path by a fresh stat (0 when it fails) and the lag behind
// offset (never negative).
std::pair<std::int64_t, std::int64_t> lagAndFile(const std::string& path, std::int64_t offset);

}  // namespace jobqdsync
