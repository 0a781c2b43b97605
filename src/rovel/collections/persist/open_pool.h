// Shared pieces of opening a store: the pool that runs per-item open work on
// worker threads, throttled progress reports, the open diagnostics record, and
// the two process-wide observers through which the server learns of opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rovel/collections/index/index_spec.h"

namespace rovel::collections {

using OpenPhase = std::string;
inline const OpenPhase kPhaseMapSegments = "map_segments";
inline const OpenPhase kPhaseLoadSidecars = "load_sidecars";
inline const OpenPhase kPhaseRebuildDir = "rebuild_dir";
inline const OpenPhase kPhaseSealMigrate = "seal_migrate";

struct OpenProgress {
  std::string Dir;
  OpenPhase Phase;
  int Done = 0;
  int Total = 0;
  std::chrono::nanoseconds Elapsed{0};
};

struct OpenTiming {
  std::chrono::nanoseconds MapSegments{0}, DirRestore{0};
  bool DirRebuilt = false;
  std::chrono::nanoseconds PublishDict{0}, PublishColumns{0}, LoadSidecars{0}, ZoneRecompute{0};
  int ZoneRecomputed = 0, ZoneUpgraded = 0, ZoneUpgradeFailed = 0;
  int TrailerFlagsUpgraded = 0, TrailerFlagsUpgradeFailed = 0;
  std::int64_t RecordsWalked = 0;
  std::chrono::nanoseconds Reindex{0}, RebuildOrdered{0}, AdoptSchema{0}, LoadDicts{0},
      LoadDemand{0};
};

struct OpenDamageStop {
  std::string Path;
  std::int64_t Offset = 0;
  int Records = 0;
  int Damaged = 0;
  bool Dictionary = false;
  bool ColumnarPayload = false;
  bool Recovered = false;
  int Loaded = 0;
};

inline constexpr std::size_t kOpenDiagListLimit = 32;

struct OpenIndexDiag {
  std::string Dir;
  int SealedSegments = 0, SidecarFiles = 0, KeyIndexAdopted = 0, AttrIndexAdopted = 0;
  std::map<std::string, int> Reasons;
  int StrandedSealedDeltas = 0;
  std::vector<std::string> StrandedSealedKeys;
  std::vector<CompositeRefusal> CompositeRefusals;
  std::vector<std::string> IgnoredFiles;       // at most 32
  std::vector<OpenDamageStop> DamageStops;     // at most 32
  int ChainLinksRepaired = 0, SupersessionsUndone = 0, DeletesReplayed = 0;
  OpenTiming Timing;
  // The bounded lists drop entries past their limit.
  void addIgnoredFile(std::string path);
  void addDamageStop(OpenDamageStop stop);
};

// Process-wide observers; set once at start-up, called from many threads.
using OpenProgressFn = std::function<void(const OpenProgress&)>;
using OpenDiagFn = std::function<void(const OpenIndexDiag&)>;
void SetOnOpenProgress(OpenProgressFn fn);
void SetOnOpenDiag(OpenDiagFn fn);
// Calls the observer that is set, if any.
void ReportOpenProgress(const OpenProgress& p);
void ReportOpenDiag(const OpenIndexDiag& d);

inline constexpr int kOpenPoolParallelAt = 64;
inline constexpr int kOpenPoolMaxWorkers = 16;
inline constexpr std::chrono::seconds kOpenProgressInterval{5};

// Workers for n items: 1 below 64 items, else min(n, 2 x procs, 16), at least 1.
// procs 0 means the machine's processor count.
[[nodiscard]] int openPoolWorkers(int n, int procs = 0);

// Reports one phase's progress at most once per interval. The clock is
// injectable for tests.
class openProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  openProgressReporter(OpenProgressFn observer, std::string dir, OpenPhase phase, int total,
                       Clock clock = nullptr);
  void step(int done);

 private:
  OpenProgressFn observer_;
  std::string dir_;
  OpenPhase phase_;
  int total_;
  Clock clock_;
  std::chrono::steady_clock::time_point began_, last_;
};

// Runs fn(i) for i in [0, n) on `workers` threads. stop (may be empty) returns
// an index: items above it are not started once it does. Returns when every
// started item has finished. fn writes only its own result slot.
void runOpenPool(int n, int workers, openProgressReporter* progress,
                 const std::function<int()>& stop, const std::function<void(int)>& fn);

}  // namespace rovel::collections
