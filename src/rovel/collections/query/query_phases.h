// Per-query timings and scan counters. Both records are owned by the caller of
// a read and filled by the engine while it works. Every QueryPhases operation
// takes the record by pointer and does nothing (reading no clock) when it is
// null, so a caller that wants no timings pays nothing for them.
//
// Phases nest on one task: an outer Record subtracts whatever was accounted
// to any phase after its mark, so the durations never sum past the elapsed
// time. Neither record is safe for concurrent use: parallel workers count into
// private ScanStats that the owning task merges once they have finished.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

enum class Phase : std::uint8_t {
  Parse = 0,
  Plan = 1,
  IndexCatchup = 2,
  Snapshot = 3,
  ZonePrune = 4,
  IndexProbe = 5,
  Records = 6,
  Columnar = 7,
  Declined = 8,
  Aggregate = 9,
  WorkerWait = 10,
  Emit = 11,
  Encode = 12,
  Write = 13,
};
inline constexpr std::size_t kPhaseCount = 14;

// "unknown" for a value outside the table.
std::string_view PhaseName(Phase p);
// Phases that run on the owning task one after another, never overlapping.
bool PhaseSequential(Phase p);

enum class Step : std::uint8_t {
  TopkCutoff = 0,
  TopkZoneWalk = 1,
  TopkProject = 2,
  Encode = 3,
};
std::string_view StepName(Step s);

enum class StepOutcome : std::uint8_t {
  None = 0,
  Narrowed = 1,
  Few = 2,
  Declined = 3,
};
std::string_view StepOutcomeName(StepOutcome o);

using PhaseClock = std::chrono::steady_clock;
using PhaseTime = PhaseClock::time_point;
using PhaseDur = std::chrono::nanoseconds;

struct StepSpan {
  collections::Step Step = collections::Step::TopkCutoff;
  collections::StepOutcome Outcome = collections::StepOutcome::None;
  PhaseDur First{0};  // offsets from the query's Start
  PhaseDur End{0};
  std::int32_t Rows = 0;
  std::int32_t SegmentsScanned = 0;
  std::int32_t SegmentsSkipped = 0;
  PhaseDur Duration() const { return End - First; }
};

struct PhaseMark {
  PhaseTime t{};
  PhaseDur claimed{0};
};

inline constexpr std::size_t kMaxSteps = 8;

struct QueryPhases {
  PhaseTime Start{};  // zero until the first Mark or Add
  std::array<PhaseDur, kPhaseCount> Dur{};
  std::array<PhaseDur, kPhaseCount> First{};
  std::array<PhaseDur, kPhaseCount> End{};
  std::int64_t Workers = 0;
  PhaseDur WorkerBusy{0};
  std::array<StepSpan, kMaxSteps> Steps{};
  std::int64_t NSteps = 0;
  std::int64_t StepsDropped = 0;
  PhaseDur claimed{0};  // time accounted to phases so far, by any means

  static PhaseMark Mark(QueryPhases* q);
  // Ends the phase begun at m: its share is the time since m less whatever
  // was accounted meanwhile, floored at 0.
  static void Record(QueryPhases* q, Phase p, PhaseMark m);
  // An interval the caller measured itself; counted in full.
  static void Add(QueryPhases* q, Phase p, PhaseTime from, PhaseTime to);
  // Pieces of a phase spread over [from, to] that took share in all.
  static void Add(QueryPhases* q, Phase p, PhaseTime from, PhaseTime to, PhaseDur share);
  static PhaseDur Accounted(const QueryPhases* q);
  // Whether the phase ran as one stretch rather than in scattered pieces.
  static bool Contiguous(const QueryPhases* q, Phase p);
  // The span's First/End are set from m and now; a ninth span is only counted.
  static void AddStep(QueryPhases* q, PhaseMark m, StepSpan span);
  static std::vector<StepSpan> RecordedSteps(const QueryPhases* q);
  static void addWorker(QueryPhases* q, PhaseDur busy);

 private:
  void addSpan(Phase p, PhaseTime from, PhaseTime to, PhaseDur share);
};

// How a query was answered.
enum class AggTier : std::int64_t {
  Unreported = 0,
  MatchNone = 1,
  Index = 2,
  Columnar = 3,
  Scan = 4,
  Vector = 5,
};
// The tier's name; "AggTier(N)" for a value outside the table.
std::string AggTierString(AggTier t);

// Counters a scan fills when asked to.
struct ScanStats {
  std::int64_t SegmentsTotal = 0;
  std::int64_t SegmentsPruned = 0;
  std::int64_t SegmentsScanned = 0;
  std::int64_t SegmentsOrderSkipped = 0;
  std::int64_t RecordsVisited = 0;
  // Decided, rejected, matched or rebuilt from a segment's columns.
  std::int64_t RecordsColumnDecided = 0;
  std::int64_t RecordsConjunctRejected = 0;
  std::int64_t RecordsNarrowMatched = 0;
  std::int64_t RecordsReassembled = 0;
  std::int64_t RecordsClosureReassembled = 0;
  std::int64_t RowsMatched = 0;
  // Handed on as projections built from columns, not rebuilt whole. Kept
  // in process only: the counters' serialised form does not carry it.
  std::int64_t RecordsProjected = 0;
  std::int64_t SegmentsIndexed = 0;
  std::int64_t SegmentsIndexSkipped = 0;
  std::int64_t SegmentsUnindexed = 0;
  std::int64_t IndexCandidates = 0;
  AggTier Tier = AggTier::Unreported;
  std::int64_t ExprBlocksVector = 0;
  std::int64_t ExprBlocksRecord = 0;
  std::int64_t ExprRecordExceptions = 0;
  std::int64_t ExprRowRecords = 0;
  // Not owned; never part of the counters' serialised form.
  QueryPhases* Phases = nullptr;

  // Every counter of o; Tier and Phases stay as they are.
  void Add(const ScanStats& o);
  // Only the record counters (RecordsVisited .. RecordsProjected): what a
  // parallel worker counts, since segments are counted once by the caller.
  void addRecordCounters(const ScanStats& o);

  static QueryPhases* phases(const ScanStats* s) { return s ? s->Phases : nullptr; }
  static void SetTier(ScanStats* s, AggTier t) {
    if (s) s->Tier = t;
  }
};

}  // namespace rovel::collections
