// Per-attribute and attribute-tuple demand, its limits and its decay.
#include "rovel/collections/store/demand.h"

#include <gtest/gtest.h>

#include "rovel/collections/store/demand_testing.h"

namespace rovel::collections {
namespace {

using namespace demand_testing;

TEST(Demand, RecordsProbesAndTuples) {
  struct Case {
    const char* name;
    std::vector<vm::Probe> probes;
    std::vector<std::pair<std::string, Counts>> want;
    std::int64_t tuples;
  };
  const std::vector<Case> cases = {
      {"empty name counts in total only", {P("", "text")}, {}, 0},
      {"equality and range, no tuple", {P("a", "=="), P("b", "<")}, {{"a", {1, 0, 0}}, {"b", {0, 1, 0}}}, 0},
      {"folded, de-duplicated, one-value in joins",
       {P("a", "=="), P("A", "=="), P("b", "in")},
       {{"a", {2, 0, 0}}, {"b", {1, 0, 0}}},
       1},
      {"two-value in does not join", {P("a", "=="), P("b", "in", 2)}, {{"b", {1, 0, 0}}}, 0},
      {"negated ranges are ranges", {P("x", "!<"), P("x", "!>=")}, {{"x", {0, 2, 0}}}, 0},
  };
  for (const Case& c : cases) {
    // Expected names are checked one by one, so a name left out of want, such as a in the
    // two-value case, is not tested at all.
    demandTracker d(1);
    d.record(c.probes);
    EXPECT_EQ(d.total(), static_cast<std::int64_t>(c.probes.size())) << c.name;
    for (const auto& [n, want] : c.want) EXPECT_EQ(Of(d, n), want) << c.name << " " << n;
    EXPECT_EQ(d.tupleCount(), c.tuples) << c.name;
  }
  demandTracker d(1);
  // A probe without a name raises the total but gets no entry, so looking up the empty name gives
  // null rather than zeros.
  EXPECT_EQ(d.countsFor(""), nullptr);
  std::vector<vm::Probe> nine;
  // Nine distinct equality names make no tuple, yet each name still gets its own count, as n8
  // shows.
  for (int i = 0; i < 9; i++) nine.push_back(P("n" + std::to_string(i), "=="));
  d.record(nine);
  EXPECT_EQ(d.tupleCount(), 0);
  EXPECT_EQ(Of(d, "n8"), (Counts{1, 0, 0}));
  // Reads are folded but not de-duplicated: Memory and memory in one call add 2 to the same entry.
  d.recordReads({"Memory", "memory", "Cpus"});
  EXPECT_EQ(Of(d, "memory"), (Counts{0, 0, 2}));
}

TEST(Demand, TupleLimitAndCompositeDemand) {
  demandTracker d(1);
  // The 4100 records bring 4100 distinct pairs, more than the limit, so the tuple count stops at
  // kDemandTupleMax.
  for (int i = 0; i < 4100; i++) d.record({P("a", "=="), P("t" + std::to_string(i), "==")});
  EXPECT_EQ(d.tupleCount(), kDemandTupleMax);
  d.record({P("a", "=="), P("t0", "==")});  // an existing tuple still counts
  EXPECT_EQ(d.compositeDemand({"a", "t0"}), 2);
  // t4099 came last, when the table was full, so its pair was not stored and its demand is 0.
  EXPECT_EQ(d.compositeDemand({"a", "t4099"}), 0);

  demandTracker e(1);
  e.record({P("a", "=="), P("b", "==")});
  e.record({P("a", "=="), P("b", "=="), P("c", "==")});
  e.record({P("a", "=="), P("c", "==")});
  // A tuple also counts for the subsets of its names: {a, b} gets 1 from its own record and 1 from
  // {a, b, c}, while {a, b, c} gets nothing from the shorter ones.
  EXPECT_EQ(e.compositeDemand({"a", "b"}), 2);
  EXPECT_EQ(e.compositeDemand({"a", "c"}), 2);
  EXPECT_EQ(e.compositeDemand({"a", "b", "c"}), 1);
}

TEST(Demand, Decay) {
  demandTracker d(1);
  for (int i = 0; i < 3; i++) d.record({P("a", "==")});
  d.record({P("a", "<")});
  d.record({P("z", "==")});
  for (int i = 0; i < 51; i++) d.record({P("big", "==")});
  // Factors of 1 and above leave the counts as they are, so a still has 3 equalities and 1 range.
  d.decay(1);
  d.decay(1.5);
  EXPECT_EQ(Of(d, "a"), (Counts{3, 1, 0}));
  // Counts are rounded to whole numbers after scaling: 51 * 0.99 = 50.49 becomes 50, while 3 *
  // 0.99 = 2.97 goes back to 3.
  d.decay(0.99);
  EXPECT_EQ(Of(d, "big"), (Counts{50, 0, 0}));
  EXPECT_EQ(Of(d, "a"), (Counts{3, 1, 0}));
  d.decay(0.5);
  EXPECT_EQ(Of(d, "a"), (Counts{2, 1, 0}));  // 1.5 rounds away from zero
  EXPECT_EQ(Of(d, "z"), (Counts{1, 0, 0}));
  // z stood at 1 after two roundings; 0.4 rounds to 0, and an entry whose counts are all 0 is
  // removed.
  d.decay(0.4);
  EXPECT_EQ(d.countsFor("z"), nullptr);
  demandTracker t(1);
  t.record({P("a", "=="), P("b", "==")});
  t.decay(0.4);
  EXPECT_EQ(t.tupleCount(), 0);
  // The factor halves per half-life: 10 of 10 gives 0.5 and 20 of 10 gives 0.25. A negative age or
  // a half-life of 0 gives 1, which means no decay.
  EXPECT_EQ(demandTracker::decayFactor(-5, 10), 1);
  EXPECT_EQ(demandTracker::decayFactor(10, 10), 0.5);
  EXPECT_EQ(demandTracker::decayFactor(20, 10), 0.25);
  EXPECT_EQ(demandTracker::decayFactor(20, 0), 1);
  // The tracker was built with 1, so at 101 it has observed for 100.
  EXPECT_EQ(d.observedFor(101), 100);
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// Recording finds a name's counters through a per-thread cache: a name
// decay removed gets a fresh entry, and two trackers never share counters.
TEST(Demand, CachedCountersFollowDecayAndTrackers) {
  demandTracker d(1), other(1);
  d.record({P("Owner", "==")});
  d.recordReads({"OWNER"});
  EXPECT_EQ(Of(d, "owner"), (Counts{1, 0, 1}));
  d.decay(0.4);  // both counts round to nothing: removed
  EXPECT_EQ(d.countsFor("owner"), nullptr);
  d.record({P("owner", "<")});
  EXPECT_EQ(Of(d, "owner"), (Counts{0, 1, 0}));
  // The same thread has just counted owner for d, so a cache keyed by name alone would add this
  // probe to d's counters.
  other.record({P("Owner", "==")});
  EXPECT_EQ(Of(other, "owner"), (Counts{1, 0, 0}));
  EXPECT_EQ(Of(d, "owner"), (Counts{0, 1, 0}));
  // More names than the cache holds still all count.
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < 20; i++) d.recordReads({"n" + std::to_string(i)});
  for (int i = 0; i < 20; i++) EXPECT_EQ(Of(d, "n" + std::to_string(i)).reads, 3) << i;
}

}  // namespace
}  // namespace rovel::collections
