// Query explanations: plans, reasons and counts for the cases that decide them.
#include "rovel/collections/match/query_explain.h"

#include <gtest/gtest.h>

#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

// The records the query's planned read visits.
std::int64_t readVisits(const Collection& c, const vm::QueryPtr& q) {
  // The plan keeps a pointer to st, so st has to outlive the run. The callback returns true for
  // every record so that the read is not cut short, and RecordsVisited then covers all of it.
  ScanStats st;
  const queryPlan qp = newQueryPlan(c, q, &st, false);
  EXPECT_TRUE(runQuery(c, [](std::string_view, std::string_view) { return true; }, qp, planReadQuery(c, qp)));
  return st.RecordsVisited;
}

// A table with one fixed record shape. The small segment size and the 200-character Pad spread a
// few dozen records over several segments, and a parallelism of 1 makes scans report themselves as
// serial.
struct rig {
  std::unique_ptr<Collection> c;
  int n = 0;

  explicit rig(bool appendOnly, std::int64_t shards = 1, bool indexes = true) {
    Options o;
    o.Shards = shards;
    o.AppendOnly = appendOnly;
    o.QueryParallelism = 1;
    o.SegmentSize = 4096;
    if (indexes) {
      o.CategoricalAttrs = {"Owner"};
      o.ValueAttrs = {"X"};
      o.CategoricalComponentAttrs = {"Zone"};
      o.CompositeAttrs = {{"Owner", "Zone"}};
    }
    auto made = Collection::New(std::move(o));
    EXPECT_TRUE(made.has_value());
    c = std::move(*made);
    // Has to come before the first explain, because ExplainQuery asks the collection for its
    // planner.
    installIndexPlanner(*c);
  }
  void add(const std::string& owner, int x) {
    auto ad = parser::ParseRovel("[ Owner = \"" + owner + "\"; X = " + std::to_string(x) +
                                 "; Zone = \"z\"; Pad = \"" + std::string(200, 'p') + "\" ]");
    ASSERT_TRUE(ad.has_value());
    // Append-only tables take records without a key. The others get k0, k1 and so on from n, which
    // grows with each add, so no record replaces an earlier one. A failed ASSERT here leaves add
    // but not the calling test.
    if (c->shard(0).config().appendOnly) {
      ASSERT_TRUE(c->put(std::nullopt, *ad, false).has_value());
    } else {
      ASSERT_TRUE(c->Put("k" + std::to_string(n), *ad).has_value());
    }
    n++;
  }
  QueryExplain explain(const std::string& text) { return ExplainQuery(*c, parse(text)); }
  std::int64_t visits(const std::string& text) { return readVisits(*c, parse(text)); }
  static vm::QueryPtr parse(const std::string& text) {
    auto q = vm::Parse(text);
    EXPECT_TRUE(q.has_value()) << text;
    // A filter that does not parse is recorded as a failure and passed on as null, which explains
    // as a query without probes.
    return q ? *q : nullptr;
  }
};

TEST(QueryExplain, ScansWithoutUsableProbes) {
  rig r(false, 2);
  for (int i = 0; i < 10; i++) r.add("a", i);
  QueryExplain e = r.explain("true");
  EXPECT_EQ(e.Plan, "serial-scan");
  EXPECT_EQ(e.Reason, "full scan: the filter has no conjunct an index or zone map can use");
  // With nothing pruned, the estimate for a scan is the whole table, summed over both shards.
  EXPECT_EQ(e.EstVisited, 10);
  EXPECT_EQ(e.Shards, 2);
  // Other gives a probe but has no index, which is a different reason from having no probe at all.
  e = r.explain("Other == 3");
  ASSERT_EQ(e.Probes.size(), 1u);
  EXPECT_FALSE(e.Probes[0].Indexed);
  EXPECT_EQ(e.Probes[0].Kind, "");
  EXPECT_EQ(e.Reason, "full scan: no conjunct of the filter is on an indexed attribute");
}

TEST(QueryExplain, Contradictions) {
  rig r(false);
  for (int i = 0; i < 10; i++) r.add("a", i);
  // The two bounds on X merge into one empty range, so both probes are marked as coalesced and
  // nothing needs to be read.
  QueryExplain e = r.explain("X > 5 && X < 3");
  EXPECT_EQ(e.Plan, "empty");
  EXPECT_EQ(e.Reason, "the filter's indexed conjuncts contradict each other: nothing can match");
  ASSERT_EQ(e.Probes.size(), 2u);
  EXPECT_TRUE(e.Probes[0].Coalesced);
  EXPECT_TRUE(e.Probes[1].Coalesced);
  EXPECT_EQ(e.EstVisited, 0);
  // Here the groups decide: each disjunct contradicts itself, so the union is empty. A single
  // satisfiable disjunct would rule this plan out.
  e = r.explain("(X > 5 && X < 3) || (X > 8 && X < 1)");
  EXPECT_EQ(e.Plan, "empty");
  EXPECT_EQ(e.Reason,
            "the indexed conjuncts of every disjunct of the filter contradict each other: nothing can match");
  EXPECT_EQ(e.Groups.size(), 2u);
  EXPECT_EQ(e.EstVisited, 0);
  EXPECT_FALSE(e.CurrentTimeFolded);
}

TEST(QueryExplain, IndexedPlansCountSegments) {
  rig r(false);
  // Owner is "b" for i = 0, 10, 20, 30, 40 and 50, which gives the 6 candidates expected below.
  // The 12 later records all belong to "a" and leave that number alone.
  for (int i = 0; i < 60; i++) r.add(i % 10 == 0 ? "b" : "a", i);
  // Every segment but the active one gets an index; the active one's tail
  // stays unindexed after more writes.
  r.c->Reindex();
  for (int i = 0; i < 12; i++) r.add("a", 100 + i);
  QueryExplain e = r.explain("Owner == \"b\"");
  EXPECT_EQ(e.Plan, "indexed");
  ASSERT_EQ(e.Probes.size(), 1u);
  EXPECT_TRUE(e.Probes[0].Indexed);
  EXPECT_EQ(e.Probes[0].Kind, "categorical");
  EXPECT_TRUE(e.Probes[0].HasSelectivity);
  EXPECT_EQ(e.Probes[0].EstCandidates, 6);
  const std::int64_t segs = e.IndexSegments + e.IndexSkippedSegments + e.UnindexedSegments;
  EXPECT_GT(e.UnindexedSegments, 0);
  // The exact text also demands that no segment was ruled out by a zone map or by its index, since
  // either would add a sentence of its own.
  EXPECT_EQ(e.Reason, "index probe on Owner: " + std::to_string(e.IndexSegments) + " of " + std::to_string(segs) +
                          " segments answer from postings, ~" + std::to_string(e.EstCandidates) +
                          " candidate records; " + std::to_string(e.UnindexedSegments) +
                          " segments have no index on it and are scanned in full");
  // The unindexed segments are read in full, on top of the candidates.
  const std::int64_t visited = r.visits("Owner == \"b\"");
  EXPECT_GT(e.EstVisited, e.EstCandidates);
  // Together the two checks hold the estimate within a factor of 1.5 either way: for 20 visited
  // records, anything from 14 to 30 passes.
  EXPECT_LE(e.EstVisited, 1.5 * static_cast<double>(visited));
  EXPECT_GE(1.5 * static_cast<double>(e.EstVisited), static_cast<double>(visited));
  // The composite answers an equality on both of its attributes.
  e = r.explain("Owner == \"b\" && Zone == \"z\"");
  EXPECT_EQ(e.Plan, "indexed");
  EXPECT_GT(e.CompositeSegments, 0);
  EXPECT_EQ(e.CompositeIndex, "Owner+Zone");
  // A disjunct with nothing indexable makes the whole filter a scan.
  e = r.explain("Owner == \"b\" || Other == 1");
  EXPECT_EQ(e.Plan, "serial-scan");
  // The groups are still reported when one of them forces a scan.
  EXPECT_EQ(e.Groups.size(), 2u);
  EXPECT_EQ(e.Reason, "full scan: disjunct 2 of 2 has no conjunct an index can use, so it could match any record");
  e = r.explain("Owner == \"b\" || X == 3");
  EXPECT_EQ(e.Plan, "indexed-union");
  // Searching backwards from position 0 tests for a prefix; the segment counts after it are left
  // open.
  EXPECT_EQ(e.Reason.rfind("index union over 2 disjuncts (Owner | X): ", 0), 0u) << e.Reason;
}

TEST(QueryExplain, OverReadGateOnArchives) {
  rig r(true);
  // 97 of 100 records belong to "a", and 97% is over the 95% limit, so the index is refused
  // although it could serve the probe.
  for (int i = 0; i < 100; i++) r.add(i < 97 ? "a" : "b", i);
  r.c->Reindex();
  QueryExplain e = r.explain("Owner == \"a\"");
  EXPECT_EQ(e.Plan, "serial-scan");
  EXPECT_EQ(e.Reason,
            "full scan: the index on Owner would hand the scan about 97% of the records, over the 95% at which an "
            "index walk stops paying");
}

TEST(QueryExplain, CurrentTimeFoldedQueries) {
  rig r(false);
  for (int i = 0; i < 40; i++) r.add("a", i);
  // No segment has been proven free of CurrentTime yet.
  r.c->Reindex();
  QueryExplain e = r.explain("X < CurrentTime");
  EXPECT_TRUE(e.CurrentTimeFolded);
  EXPECT_GT(e.CurrentTimeUnprovenSegments, 0);
  // ExplainQuery appends this sentence after all others, so it is compared with the end of the
  // reason, whatever plan comes before it.
  const std::string tail = "; " + std::to_string(e.CurrentTimeUnprovenSegments) +
                           " segments are not proven free of CurrentTime, so they evaluate it as written and are not "
                           "pruned on it";
  // Without this check a shorter reason would wrap the unsigned subtraction below, and substr
  // would throw.
  ASSERT_GE(e.Reason.size(), tail.size());
  EXPECT_EQ(e.Reason.substr(e.Reason.size() - tail.size()), tail);
}


// The records an index plan expects to visit against those the indexed read
// visits, over several shards and segments: before any index exists (the
// read catches them up first, and so does the estimate), once they cover
// every segment, with fresh tails the read walks in full, and with a third
// of the records rewritten (their old versions still posted).
TEST(QueryExplain, EstimatesTheRecordsTheIndexedReadVisits) {
  Options o;
  o.Shards = 4;
  o.QueryParallelism = 1;
  o.SegmentSize = 128 << 10;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Size", "Cpus"};
  o.CategoricalComponentAttrs = {"Zone"};
  o.CompositeAttrs = {{"Owner", "Zone"}};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made.has_value());
  Collection& c = **made;
  installIndexPlanner(c);
  // With background catch-up stopped, indexes change only through Reindex or through the reads and
  // explanations themselves, so each state below stays as it was set up.
  c.stopCatchUp();
  // A fixed seed gives the same stream of numbers in each run. It must not be zero, because the
  // shifts and xors in next would then stay at zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  const auto next = [&](std::uint64_t n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x % n;
  };
  const auto write = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      // Sizes run from 50000 to 169998. As the sum of two draws they thin out towards both ends,
      // so the filters near 55000 and 165000 select few records.
      const std::uint64_t size = 50000 + next(100000) + next(20000);
      auto ad = parser::ParseRovel("[ Owner = \"user" + std::to_string(next(20)) + "\"; Size = " + std::to_string(size) +
                                   "; Cpus = " + std::to_string(1 + next(8)) + "; Zone = \"z" + std::to_string(next(4)) +
                                   "\"; Pad = \"" + std::string(100, 'p') + "\" ]");
      ASSERT_TRUE(ad.has_value());
      ASSERT_TRUE(c.Put("k" + std::to_string(i), *ad).has_value());
    }
  };
  // Covers single ranges from narrow to wide, an equality, unions and the composite index. With 20
  // owners and 4 zones, the last filter matches about 6000 / 80 = 75 records, still above the
  // minimum of 50 that check asks for.
  const char* const filters[] = {
      "Size < 60000",
      "Size < 100000",
      "Size >= 120000 && Size < 125000",
      "Size > 160000",
      "Cpus == 3",
      "Cpus == 2 || Cpus == 7",
      "Size < 55000 || Size > 165000",
      "Owner == \"user7\"",
      "Owner == \"user7\" && Zone == \"z3\"",
  };
  const auto check = [&](const char* state) {
    for (const char* f : filters) {
      SCOPED_TRACE(std::string(state) + ": " + f);
      auto q = vm::Parse(f);
      ASSERT_TRUE(q.has_value());
      // The explanation runs before the read and extends long uncovered tails itself, so the
      // estimate must already reflect the indexes the read will use.
      const QueryExplain e = ExplainQuery(c, *q);
      // A scan's estimate would say nothing about postings, so any other plan fails the case.
      ASSERT_TRUE(e.Plan == "indexed" || e.Plan == "indexed-union") << e.Plan;
      const std::int64_t visited = readVisits(c, *q);
      // A floor on the count keeps the 1.5 ratio meaningful; with a handful of records, a small
      // miss would already break it.
      ASSERT_GT(visited, 50);
      EXPECT_LE(e.EstVisited, 1.5 * static_cast<double>(visited)) << e.Reason;
      EXPECT_GE(1.5 * static_cast<double>(e.EstVisited), static_cast<double>(visited)) << e.Reason;
    }
  };
  write(0, 6000);
  check("unindexed");
  c.Reindex();
  check("indexed");
  // Short tails, which the read leaves to the background and walks in full.
  write(6000, 6400);
  check("tails");
  // Rewrites keys that already exist, leaving stale versions behind. The Reindex that follows
  // removes the uncovered tails, so this state tests how the estimate discounts old postings.
  write(0, 2000);
  c.Reindex();
  check("rewritten");
}

}  // namespace
}  // namespace rovel::collections
