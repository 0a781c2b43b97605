/*
 * Keeps the time and counter books of a query. Mark notes the clock and the total claimed so far;
 * Record later charges a phase with the elapsed time minus whatever was claimed in between, so
 * nested phases are not counted twice. Both routes into a phase, Record and Add, end in addSpan,
 * which raises that shared total. The QueryPhases functions that take a pointer accept null, so
 * callers need no checks when nothing is measured.
 */
#include "rovel/collections/query/query_phases.h"

namespace rovel::collections {

namespace {

struct phaseInfo {
  std::string_view name;
  bool sequential;
};

// Indexed by the numeric value of Phase, so the rows must stay in the order of that enum.
constexpr std::array<phaseInfo, kPhaseCount> kPhases = {{
    {"parse", true},
    {"plan", true},
    {"index_catchup", true},
    {"snapshot", false},
    {"zone_prune", false},
    {"index_probe", false},
    {"records", false},
    {"columnar", false},
    {"declined", true},
    {"aggregate", true},
    {"worker_wait", false},
    {"emit", false},
    {"encode", true},
    {"write", false},
}};

constexpr std::array<std::string_view, 4> kSteps = {"topk.cutoff", "topk.zone_walk",
                                                    "topk.project", "encode"};
constexpr std::array<std::string_view, 4> kOutcomes = {"", "narrowed", "few", "declined"};
constexpr std::array<std::string_view, 6> kTiers = {"unreported", "match-none", "index",
                                                    "columnar",   "scan",       "vector"};

bool isZero(PhaseTime t) { return t.time_since_epoch().count() == 0; }

}  // namespace

std::string_view PhaseName(Phase p) {
  auto i = static_cast<std::size_t>(p);
  return i < kPhases.size() ? kPhases[i].name : "unknown";
}

// A value outside the table counts as not sequential.
bool PhaseSequential(Phase p) {
  auto i = static_cast<std::size_t>(p);
  return i < kPhases.size() && kPhases[i].sequential;
}

std::string_view StepName(Step s) {
  auto i = static_cast<std::size_t>(s);
  return i < kSteps.size() ? kSteps[i] : "unknown";
}

std::string_view StepOutcomeName(StepOutcome o) {
  auto i = static_cast<std::size_t>(o);
  return i < kOutcomes.size() ? kOutcomes[i] : "unknown";
}

// Unlike the other name functions, an unknown value keeps its number: 9 gives "AggTier(9)".
std::string AggTierString(AggTier t) {
  auto v = static_cast<std::int64_t>(t);
  if (v >= 0 && v < static_cast<std::int64_t>(kTiers.size())) {
    return std::string(kTiers[static_cast<std::size_t>(v)]);
  }
  return "AggTier(" + std::to_string(v) + ")";
}

PhaseMark QueryPhases::Mark(QueryPhases* q) {
  if (!q) return {};
  PhaseTime now = PhaseClock::now();
  // The first mark fixes the origin from which spans and steps are measured.
  if (isZero(q->Start)) q->Start = now;
  return {now, q->claimed};
}

void QueryPhases::addSpan(Phase p, PhaseTime from, PhaseTime to, PhaseDur share) {
  auto i = static_cast<std::size_t>(p);
  if (i >= kPhaseCount) {
    // No slot to hold it, but enclosing phases still exclude it.
    claimed += share;
    return;
  }
  // An untouched slot has both fields at zero. Later spans of the phase leave First alone, move
  // End and add to Dur, so Dur may be less than End minus First.
  if (End[i].count() == 0 && Dur[i].count() == 0) First[i] = from - Start;
  End[i] = to - Start;
  Dur[i] += share;
  claimed += share;
}

void QueryPhases::Record(QueryPhases* q, Phase p, PhaseMark m) {
  if (!q) return;
  PhaseTime now = PhaseClock::now();
  // If 100 ticks passed since the mark and an inner phase claimed 30 of them, this phase gets 70
  // and the total grows by 100 in all.
  PhaseDur share = (now - m.t) - (q->claimed - m.claimed);
  // Shares given to Add may exceed wall time: 150 claimed within 100 ticks would leave -50, which
  // is cut to zero.
  if (share.count() < 0) share = PhaseDur{0};
  q->addSpan(p, m.t, now, share);
}

void QueryPhases::Add(QueryPhases* q, Phase p, PhaseTime from, PhaseTime to) { Add(q, p, from, to, to - from); }

void QueryPhases::Add(QueryPhases* q, Phase p, PhaseTime from, PhaseTime to, PhaseDur share) {
  if (!q) return;
  if (isZero(q->Start)) q->Start = from;
  q->addSpan(p, from, to, share);
}

PhaseDur QueryPhases::Accounted(const QueryPhases* q) { return q ? q->claimed : PhaseDur{0}; }

// Tells whether a phase ran in one stretch, allowing a gap of 1000 ticks or one percent of its
// duration. With a duration of 200,000 a gap of 2,000 passes and 2,001 does not; a phase with no
// time is never contiguous.
bool QueryPhases::Contiguous(const QueryPhases* q, Phase p) {
  auto i = static_cast<std::size_t>(p);
  if (!q || i >= kPhaseCount || q->Dur[i].count() == 0) return false;
  std::int64_t dur = q->Dur[i].count();
  std::int64_t gap = (q->End[i] - q->First[i] - q->Dur[i]).count();
  if (gap <= 1000) return true;
  return gap <= dur / 100;  // dur >= 100 * gap, without overflow
}

// The mark must come from Mark on the same object, which has set Start. Steps beyond kMaxSteps are
// only counted, and the span's own First and End are overwritten.
void QueryPhases::AddStep(QueryPhases* q, PhaseMark m, StepSpan span) {
  if (!q) return;
  if (q->NSteps >= static_cast<std::int64_t>(kMaxSteps)) {
    q->StepsDropped++;
    return;
  }
  span.First = m.t - q->Start;
  span.End = PhaseClock::now() - q->Start;
  q->Steps[static_cast<std::size_t>(q->NSteps++)] = span;
}

std::vector<StepSpan> QueryPhases::RecordedSteps(const QueryPhases* q) {
  if (!q) return {};
  return {q->Steps.begin(), q->Steps.begin() + q->NSteps};
}

void QueryPhases::addWorker(QueryPhases* q, PhaseDur busy) {
  if (!q) return;
  q->Workers++;
  q->WorkerBusy += busy;
}

// Leaves the segment counters out, so figures from several walks over the same segments can be
// summed without counting those segments again.
void ScanStats::addRecordCounters(const ScanStats& o) {
  RecordsVisited += o.RecordsVisited;
  RecordsColumnDecided += o.RecordsColumnDecided;
  RecordsConjunctRejected += o.RecordsConjunctRejected;
  RecordsNarrowMatched += o.RecordsNarrowMatched;
  RecordsReassembled += o.RecordsReassembled;
  RecordsClosureReassembled += o.RecordsClosureReassembled;
  RowsMatched += o.RowsMatched;
  RecordsProjected += o.RecordsProjected;
}

// Sums every counter listed here, segments included, and leaves the Phases pointer as it is.
void ScanStats::Add(const ScanStats& o) {
  SegmentsTotal += o.SegmentsTotal;
  SegmentsPruned += o.SegmentsPruned;
  SegmentsScanned += o.SegmentsScanned;
  SegmentsOrderSkipped += o.SegmentsOrderSkipped;
  addRecordCounters(o);
  SegmentsIndexed += o.SegmentsIndexed;
  SegmentsIndexSkipped += o.SegmentsIndexSkipped;
  SegmentsUnindexed += o.SegmentsUnindexed;
  IndexCandidates += o.IndexCandidates;
  ExprBlocksVector += o.ExprBlocksVector;
  ExprBlocksRecord += o.ExprBlocksRecord;
  ExprRecordExceptions += o.ExprRecordExceptions;
  ExprRowRecords += o.ExprRowRecords;
}

}  // namespace rovel::collections
