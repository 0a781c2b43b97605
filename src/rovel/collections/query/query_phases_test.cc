/*
 * Checks the arithmetic of the per-query timing record and the merging of scan counters through
 * their public functions and fields. Exact figures come from made-up time points and durations;
 * where Mark and Record read the real clock, the checks are limited to signs, sums, order and
 * values forced to zero. Each test builds its own records, so no state passes from one to the
 * next.
 */
#include "rovel/collections/query/query_phases.h"

#include <gtest/gtest.h>

namespace rovel::collections {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A time point ns after the clock's epoch. The tests pass values above 0, since a zero Start
// stands for a record not yet begun.
PhaseTime at(std::int64_t ns) { return PhaseTime{} + nanoseconds(ns); }

TEST(QueryPhasesTest, AMissingRecordDoesNothing) {
  QueryPhases* none = nullptr;
  PhaseMark m = QueryPhases::Mark(none);
  // The mark keeps its default time at the epoch, which shows that no clock was read for a null
  // record.
  EXPECT_EQ(m.t.time_since_epoch().count(), 0);
  EXPECT_EQ(m.claimed.count(), 0);
  QueryPhases::Record(none, Phase::Plan, m);
  QueryPhases::Add(none, Phase::Write, at(1), at(2));
  QueryPhases::AddStep(none, m, StepSpan{});
  QueryPhases::addWorker(none, nanoseconds(5));
  EXPECT_EQ(QueryPhases::Accounted(none).count(), 0);
  EXPECT_FALSE(QueryPhases::Contiguous(none, Phase::Plan));
  EXPECT_TRUE(QueryPhases::RecordedSteps(none).empty());
  EXPECT_EQ(ScanStats::phases(nullptr), nullptr);
  // There is no result to compare: the check is that a null ScanStats is not written through.
  ScanStats::SetTier(nullptr, AggTier::Scan);
}

TEST(QueryPhasesTest, NestedPhasesAreSubtractedFromTheOuterOne) {
  QueryPhases q;
  PhaseMark outer = QueryPhases::Mark(&q);
  // The first Mark fixes Start, the zero point from which First and End are measured.
  EXPECT_EQ(q.Start, outer.t);
  PhaseMark inner = QueryPhases::Mark(&q);
  QueryPhases::Record(&q, Phase::IndexCatchup, inner);
  QueryPhases::Record(&q, Phase::Plan, outer);
  auto catchup = q.Dur[static_cast<int>(Phase::IndexCatchup)];
  auto plan = q.Dur[static_cast<int>(Phase::Plan)];
  // Either phase may last 0 ns if the clock does not tick between two calls, so only signs, sum
  // and order can be checked.
  EXPECT_GE(catchup.count(), 0);
  EXPECT_GE(plan.count(), 0);
  // If 10 ns passed in all and 4 went to the catch-up, Plan would get 6 and the total would be 10,
  // not 14.
  EXPECT_EQ(QueryPhases::Accounted(&q), catchup + plan);
  EXPECT_LE(q.End[static_cast<int>(Phase::IndexCatchup)], q.End[static_cast<int>(Phase::Plan)]);
}

TEST(QueryPhasesTest, AnOuterPhaseOverAccountedGetsZeroButMovesItsEnd) {
  QueryPhases q;
  PhaseMark outer = QueryPhases::Mark(&q);
  // An interval far longer than the real elapsed time, measured elsewhere.
  QueryPhases::Add(&q, Phase::Write, outer.t, outer.t + std::chrono::hours(1));
  // Only an instant has passed since outer, yet a whole hour was claimed after it. Elapsed less
  // claimed is far below zero, so the share is floored at 0.
  QueryPhases::Record(&q, Phase::Emit, outer);
  auto e = static_cast<int>(Phase::Emit);
  EXPECT_EQ(q.Dur[e].count(), 0);
  EXPECT_GE(q.End[e].count(), 0);
  // outer was the record's first mark, so Emit begins at Start itself.
  EXPECT_EQ(q.First[e].count(), 0);
  EXPECT_EQ(QueryPhases::Accounted(&q), std::chrono::hours(1));
  // A later contribution of zero still moves the end.
  auto end0 = q.End[e];
  // This mark carries the hour already claimed, so only the second hour counts against the Emit
  // recorded next.
  PhaseMark again = QueryPhases::Mark(&q);
  QueryPhases::Add(&q, Phase::Write, again.t, again.t + std::chrono::hours(1));
  QueryPhases::Record(&q, Phase::Emit, again);
  EXPECT_EQ(q.Dur[e].count(), 0);
  EXPECT_GE(q.End[e], end0);
}

TEST(QueryPhasesTest, APhaseRecordedTwiceKeepsItsFirstStartAndLastEnd) {
  QueryPhases q;
  QueryPhases::Add(&q, Phase::Records, at(1000), at(3000));
  QueryPhases::Add(&q, Phase::Records, at(9000), at(9500));
  QueryPhases::Add(&q, Phase::Records, at(4000), at(5000));
  auto r = static_cast<int>(Phase::Records);
  // Offsets count from the first Add's 1000, so the three intervals end at 2000, 8500 and 4000 and
  // last 2000, 500 and 1000. End follows call order and is not a maximum: 4000 replaces 8500.
  EXPECT_EQ(q.Start, at(1000));
  EXPECT_EQ(q.First[r].count(), 0);
  EXPECT_EQ(q.End[r].count(), 4000);  // the latest recording wins
  EXPECT_EQ(q.Dur[r].count(), 3500);
  EXPECT_EQ(QueryPhases::Accounted(&q).count(), 3500);
}

// The table fits a gap limit of 1% of the duration, but at least 1000 ns: 100,000 ns allows 1000
// and not 1001, while 100,100 ns allows 1001. A phase with no duration is not contiguous even
// without a gap.
TEST(QueryPhasesTest, Contiguous) {
  struct Case {
    nanoseconds dur, gap;
    bool want;
  } cases[] = {
      {microseconds(500), microseconds(2), true},
      {nanoseconds(1), nanoseconds(1000), true},
      {microseconds(50), milliseconds(1), false},
      {nanoseconds(100'000), nanoseconds(1000), true},
      {nanoseconds(100'000), nanoseconds(1001), false},
      {nanoseconds(100'100), nanoseconds(1001), true},
      {nanoseconds(0), nanoseconds(0), false},
  };
  for (const auto& c : cases) {
    QueryPhases q;
    auto p = static_cast<int>(Phase::Snapshot);
    q.First[p] = nanoseconds(10);
    q.Dur[p] = c.dur;
    // Pushing End past First + Dur by gap leaves exactly that much time in the stretch that the
    // phase did not account for.
    q.End[p] = q.First[p] + c.dur + c.gap;
    EXPECT_EQ(QueryPhases::Contiguous(&q, Phase::Snapshot), c.want)
        << c.dur.count() << " " << c.gap.count();
  }
}

TEST(QueryPhasesTest, StepsBeyondEightAreOnlyCounted) {
  QueryPhases q;
  PhaseMark m = QueryPhases::Mark(&q);
  // The first eight spans fill slots 0 to 7. The ninth, with Rows 8, only raises StepsDropped, so
  // the last span kept has Rows 7.
  for (int i = 0; i < 9; i++) {
    StepSpan s;
    s.Step = Step::Encode;
    s.Rows = i;
    QueryPhases::AddStep(&q, m, s);
  }
  EXPECT_EQ(q.NSteps, 8);
  EXPECT_EQ(q.StepsDropped, 1);
  auto steps = QueryPhases::RecordedSteps(&q);
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(steps[7].Rows, 7);
  EXPECT_EQ(steps[0].First.count(), 0);
  EXPECT_GE(steps[0].Duration().count(), 0);
  // Steps claim no time, so they take nothing away from a phase that encloses them.
  EXPECT_EQ(QueryPhases::Accounted(&q).count(), 0);
  QueryPhases::addWorker(&q, nanoseconds(7));
  QueryPhases::addWorker(&q, nanoseconds(8));
  EXPECT_EQ(q.Workers, 2);
  EXPECT_EQ(q.WorkerBusy.count(), 15);
}

// Values cast from just past an enum's last member exercise the fallback names. The casts are well
// defined because these enums have a fixed underlying type.
TEST(QueryPhasesTest, Names) {
  struct Case {
    Phase p;
    std::string_view name;
    bool sequential;
  } phases[] = {
      {Phase::Parse, "parse", true},          {Phase::Plan, "plan", true},
      {Phase::IndexCatchup, "index_catchup", true}, {Phase::Snapshot, "snapshot", false},
      {Phase::ZonePrune, "zone_prune", false}, {Phase::IndexProbe, "index_probe", false},
      {Phase::Records, "records", false},     {Phase::Columnar, "columnar", false},
      {Phase::Declined, "declined", true},    {Phase::Aggregate, "aggregate", true},
      {Phase::WorkerWait, "worker_wait", false}, {Phase::Emit, "emit", false},
      {Phase::Encode, "encode", true},        {Phase::Write, "write", false},
      {static_cast<Phase>(14), "unknown", false},
  };
  for (const auto& c : phases) {
    EXPECT_EQ(PhaseName(c.p), c.name);
    EXPECT_EQ(PhaseSequential(c.p), c.sequential) << c.name;
  }
  EXPECT_EQ(StepName(Step::TopkCutoff), "topk.cutoff");
  EXPECT_EQ(StepName(Step::TopkZoneWalk), "topk.zone_walk");
  EXPECT_EQ(StepName(Step::TopkProject), "topk.project");
  EXPECT_EQ(StepName(Step::Encode), "encode");
  EXPECT_EQ(StepName(static_cast<Step>(4)), "unknown");
  EXPECT_EQ(StepOutcomeName(StepOutcome::None), "");
  EXPECT_EQ(StepOutcomeName(StepOutcome::Narrowed), "narrowed");
  EXPECT_EQ(StepOutcomeName(StepOutcome::Few), "few");
  EXPECT_EQ(StepOutcomeName(StepOutcome::Declined), "declined");
  EXPECT_EQ(StepOutcomeName(static_cast<StepOutcome>(4)), "unknown");
  EXPECT_EQ(AggTierString(AggTier::Unreported), "unreported");
  EXPECT_EQ(AggTierString(AggTier::MatchNone), "match-none");
  EXPECT_EQ(AggTierString(AggTier::Vector), "vector");
  // The fallback keeps the number, sign included, so an unexpected tier can still be identified.
  EXPECT_EQ(AggTierString(static_cast<AggTier>(7)), "AggTier(7)");
  EXPECT_EQ(AggTierString(static_cast<AggTier>(-1)), "AggTier(-1)");
}

TEST(ScanStatsTest, AddAndRecordCounters) {
  ScanStats a, b;
  QueryPhases q;
  a.Tier = AggTier::Index;
  a.Phases = &q;
  // The counters set here all differ, 1 to 19, so a sum landing in the wrong field shows up in the
  // fields checked below.
  b.SegmentsTotal = 1;
  b.SegmentsPruned = 2;
  b.SegmentsScanned = 3;
  b.SegmentsOrderSkipped = 4;
  b.RecordsVisited = 5;
  b.RecordsColumnDecided = 6;
  b.RecordsConjunctRejected = 7;
  b.RecordsNarrowMatched = 8;
  b.RecordsReassembled = 9;
  b.RecordsClosureReassembled = 10;
  b.RowsMatched = 11;
  b.SegmentsIndexed = 12;
  b.SegmentsIndexSkipped = 13;
  b.SegmentsUnindexed = 14;
  b.IndexCandidates = 15;
  b.ExprBlocksVector = 16;
  b.ExprBlocksRecord = 17;
  b.ExprRecordExceptions = 18;
  b.ExprRowRecords = 19;
  b.Tier = AggTier::Scan;
  // Adding twice tells accumulation from plain assignment: RowsMatched must reach 22, where a copy
  // would leave 11.
  a.Add(b);
  a.Add(b);
  EXPECT_EQ(a.Tier, AggTier::Index);
  EXPECT_EQ(a.Phases, &q);
  EXPECT_EQ(ScanStats::phases(&a), &q);
  // Every counter doubled, Tier aside.
  EXPECT_EQ(a.SegmentsTotal, 2);
  EXPECT_EQ(a.SegmentsOrderSkipped, 8);
  EXPECT_EQ(a.RowsMatched, 22);
  EXPECT_EQ(a.IndexCandidates, 30);
  EXPECT_EQ(a.ExprBlocksVector, 32);
  EXPECT_EQ(a.ExprRowRecords, 38);

  ScanStats w;
  // Segment, index and expression counters must stay 0 here; otherwise merging several workers
  // would count the same segments repeatedly.
  w.addRecordCounters(b);
  EXPECT_EQ(w.SegmentsTotal, 0);
  EXPECT_EQ(w.SegmentsOrderSkipped, 0);
  EXPECT_EQ(w.SegmentsIndexed, 0);
  EXPECT_EQ(w.ExprBlocksVector, 0);
  EXPECT_EQ(w.RecordsVisited, 5);
  EXPECT_EQ(w.RecordsClosureReassembled, 10);
  EXPECT_EQ(w.RowsMatched, 11);
  ScanStats::SetTier(&w, AggTier::Columnar);
  EXPECT_EQ(w.Tier, AggTier::Columnar);
}

}  // namespace
}  // namespace rovel::collections
