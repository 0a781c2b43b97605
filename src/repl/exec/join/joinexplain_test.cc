/*
 * Pins the exact wording of a join's EXPLAIN output, so a changed message in the code must be
 * changed here as well. The first tests fill statistics structs by hand and call the formatting
 * functions directly. The later ones parse SQL, plan it on an executor connected to a scripted
 * server, and compare what describeJoinPlan returns. In that fixture row counts fail and no
 * statistics source is set, which fixes the placement and distinct-value lines that the tests
 * expect.
 */
#include "repl/exec/join/joinexplain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/scripted_agg.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"

namespace repl {
namespace {

using Lines = std::vector<std::string>;

// Walks the early returns in the order the code tests them, changing one flag at a time on the
// same trace.
TEST(JoinStatsLines, NotAskedUnsupportedCutShort) {
  explainTrace t;
  EXPECT_TRUE(joinStatsLines(t).empty());
  t.joinStatsAsked = true;
  t.joinStats.Unsupported = true;
  EXPECT_EQ(joinStatsLines(t), Lines{"store join statistics: this store does not report them, so none were asked "
                                     "for and none came back -- which says nothing about how the join ran"});
  // Reported was never set, so clearing Unsupported lands in the cut-short branch.
  t.joinStats.Unsupported = false;
  EXPECT_EQ(joinStatsLines(t),
            Lines{"store join statistics: asked for, and the join was cut short before they arrived (the row stream "
                  "ended early, or reading it stopped), so nothing is known about how the store ran it"});
}

// One report drives nearly every optional line at once, which also pins their order.
TEST(JoinStatsLines, FullReport) {
  explainTrace t;
  t.joinStatsAsked = true;
  JoinStatsReport& r = t.joinStats;
  // Complete stays unset, and that is what brings in the PARTIAL line.
  r.Reported = true;
  r.Err = "the pair limit";
  r.Stats.HashRows = 10;
  r.Stats.ScanRows = 200;
  r.Stats.Pairs = 300;
  r.Stats.Rows = 40;
  r.Stats.Groups = 3;
  // The initializers are positional, so reordering the struct's fields would shift these values.
  // The three steps cover a narrowed scan with a composite tuple, a refusal with reasons for both
  // scan and tuple, and a step with neither alias nor reason whose tuple is looked up by
  // component.
  r.Stats.ProbeSteps = {
      {"b", "k", 12, 90, "", "(k, v)", true, ""},
      {"c", "", 0, 0, "no index on c.k", "", false, "the index is per attribute"},
      {"", "", 0, 5, "", "(x, y)", false, ""},
  };
  // Only one of the two build-side costs is set, so the clause still appears, with 0 for the
  // other. The chain has a reason but no alias and no costs, so it reads "left the chain as
  // written" and has no price.
  r.Stats.BuildSideSwapped = true;
  r.Stats.BuildSideWhy = "b is smaller";
  r.Stats.BuildSideCost = 120;
  r.Stats.ChainOrderWhy = "no cheaper start";
  const Lines want = {
      "store join statistics:",
      "  PARTIAL: the join did not run to its end, so the access path below is what the store used but the counts "
      "stopped where the join did -- they are a floor, not a finished join's totals",
      "  the join stopped on: the pair limit",
      "  work: hashed=10 row(s)  streamed=200 row(s)  pairs examined=300  rows produced=40",
      "  groups returned: 3 (the store reduced the rows before sending them)",
      "  access path, one step per side folded in:",
      "    step 1 (b): scan narrowed on k to 12 key(s); the decision priced this side's scan at 90 record(s)",
      "      narrowed on the tuple (k, v) as a whole: a composite index answers it in one lookup",
      "    step 2 (c): scan NOT narrowed -- no index on c.k",
      "      NOT narrowed on the key tuple as a whole -- the index is per attribute; the per-attribute narrowing "
      "admits the cross product of the values, not the tuples the rows hold",
      "    step 3: scan NOT narrowed, and the store gave no reason -- this reads the same as a side with no index to "
      "narrow on, and the two want different fixes; the decision priced this side's scan at 5 record(s)",
      "      narrowed on the tuple (x, y) as a whole, but one lookup per component, whose postings are then "
      "intersected",
      "  build side: the planner exchanged the sides, so the side written SECOND was streamed and the rows come out "
      "in its order -- b is smaller (priced at 120 record(s) as run against 0 swapped)",
      "  chain order: the planner left the chain as written -- no cheaper start",
  };
  EXPECT_EQ(joinStatsLines(t), want);
  // Completing the report, clearing the error and zeroing the groups removes the three optional
  // lines around the work line, which moves up to index 1.
  r.Complete = true;
  r.Err.clear();
  r.Stats.Groups = 0;
  const Lines lines = joinStatsLines(t);
  // Stops the test before the index below could run past the end of a short result.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  work: hashed=10 row(s)  streamed=200 row(s)  pairs examined=300  rows produced=40");
}

TEST(JoinProbeLines, NoneOrSingleProbe) {
  JoinStats st;
  EXPECT_EQ(joinProbeLines(st), Lines{"  access path: the store reported none -- it did not say whether any side's "
                                      "scan was narrowed, or why not"});
  // ProbeSteps stays empty here, so the line comes from the single-probe fields.
  st.ProbeAttr = "Owner";
  st.ProbeKeys = 4;
  EXPECT_EQ(joinProbeLines(st),
            (Lines{"  access path, one step per side folded in:", "    step 1: scan narrowed on Owner to 4 key(s)"}));
  // Keys without an attribute name still count as narrowed, and the text falls back to "the join
  // key".
  st.ProbeAttr.clear();
  EXPECT_EQ(joinProbeLines(st)[1], "    step 1: scan narrowed on the join key to 4 key(s)");
}

// Covers the cost clause alone, then the halves the full report leaves out: a build side that was
// not swapped and has only a reason, and a chain that was re-planned and has only costs.
TEST(JoinOrientationLines, CostClause) {
  EXPECT_EQ(joinCostClause(0, 0, "as run", "swapped"), "");
  EXPECT_EQ(joinCostClause(0, 7, "as run", "swapped"), " (priced at 0 record(s) as run against 7 swapped)");
  JoinStats st;
  EXPECT_TRUE(joinOrientationLines(st).empty());
  st.BuildSideWhy = "as cheap";
  st.ChainFromAlias = "c";
  st.ChainOrderCost = 50;
  st.ChainOrderAsWrittenCost = 500;
  EXPECT_EQ(joinOrientationLines(st),
            (Lines{"  build side: the planner left the sides as written -- as cheap",
                   "  chain order: the planner re-planned the chain to read FROM c, which is where every step's probe "
                   "takes its keys (priced at 50 record(s) as run against 500 as written)"}));
}

// ---- EXPLAIN lines of a planned join ----

struct DescribeTest : ::testing::Test {
  // Members are destroyed in reverse order, so the server, declared first, outlives the client,
  // the executor and the scripted aggregates that use it.
  testing::ScriptedServer srv;
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::unique_ptr<Executor> e;
  std::shared_ptr<testing::ScriptedAgg> agg;

  // Every feature, the join ones included.
  void SetUp() override { connect(&rovel::dbrpc::ServerFeatures()); }
  // Can be called again within a test to change the advertised features. It builds a new executor
  // each time, so settings such as placement must be made after it.
  void connect(const std::vector<rovel::dbrpc::Feature>* features) {
    client = srv.Connect(features);
    e = NewExecutor(client);
    agg = std::make_shared<testing::ScriptedAgg>(srv, client);
    agg->Fail("", ErrAggBadRequest);  // no row counts
    e->aggOps = agg;
  }
  // A statement that fails to parse is recorded as a failure and gives an empty result, which is
  // why tests that index into the lines check the size first.
  Lines describe(std::string_view sql) {
    auto s = Parse(sql);
    EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
    if (!s) return {};
    return e->describeJoinPlan(**s);
  }
};

// The closing line for a two-table equality join under default placement: the fixture makes the
// count queries fail, and placeJoin then keeps the pairing on the client.
const char* const kNoCounts =
    "  executed client-side: the sides' row counts could not be had cheaply, so how much the join expands is "
    "unknown, and an unknown expansion takes the arm that never ships more";
// The limits are spelled out as literals, so this text must be edited when the batching constants
// change.
const char* const kBatchLine =
    "  key batching: b.k can be narrowed to the keys of the rows so far (at most 1024), when skipping the rest of b "
    "saves more than the constraint costs (about 20 row(s) of scan per key up to 512 keys, more past it)";
// The fixture gives the executor no statistics source, so readKeyNDV returns before asking
// anything.
const char* const kNotAsked =
    "    distinct b.k values: not asked -- this session has no statistics source, so the rule weighs the key count "
    "against the row count alone";

// The bare x cannot be tied to a table, so planning fails and the error text replaces the whole
// description.
TEST_F(DescribeTest, PlanningErrorIsTheOnlyLine) {
  EXPECT_EQ(describe("SELECT x FROM ta a JOIN tb b ON a.k = b.k"),
            Lines{"plan: SELECT: \"x\" is not qualified -- in a join every attribute must say which table it comes "
                  "from, as a.x or b.x"});
}

// Conditions on a single table move into that side's constraint: a.t > 5 goes to a and b.s = 1 to
// b. Only the equality is left to check per pair, hence 1 condition term and 0 post-filter terms.
// The attributes used by the conditions are still fetched along with the selected ones.
TEST_F(DescribeTest, EqualityJoinWithPushedConjuncts) {
  const Lines got = describe("SELECT a.x, b.y FROM ta a JOIN tb b ON a.k = b.k AND b.s = 1 WHERE a.t > 5");
  const Lines want = {
      "join of 2 tables, left to right: a -> b",
      "  a (ta): constraint (t > 5); attrs x, t, k",
      "JOIN tb b: hash join on 1 equality term(s), build side b",
      "  b (tb): constraint (s == 1); attrs y, k, s",
      "  checked per pair: 1 condition term(s)",
      kBatchLine,
      kNotAsked,
      "after the last join: 0 post-filter term(s)",
      kNoCounts,
  };
  EXPECT_EQ(got, want);
}

// Covers the two methods other than a plain hash join. Without an equality there is no key to
// batch on, so the batching line and the distinct-value line under it are both missing.
TEST_F(DescribeTest, CrossJoinAndWindows) {
  const Lines cross = describe("SELECT * FROM ta a CROSS JOIN tb b");
  const Lines want = {
      "join of 2 tables, left to right: a -> b",
      "  a (ta): constraint (none); attrs whole ads",
      "CROSS JOIN tb b: nested loop (no equality to hash on)",
      "  b (tb): constraint (none); attrs whole ads",
      "  checked per pair: 0 condition term(s)",
      "after the last join: 0 post-filter term(s)",
      kNoCounts,
  };
  EXPECT_EQ(cross, want);

  // With an equality present the step stays a hash join and the window gets its own line. Index 5
  // follows the heading, side a, the step, side b and the per-pair count.
  const Lines band = describe("SELECT a.x FROM ta a JOIN tb b ON a.k = b.k AND b.t BETWEEN a.lo AND a.hi");
  ASSERT_GE(band.size(), 6u);
  EXPECT_EQ(band[2], "JOIN tb b: hash join on 1 equality term(s), build side b");
  EXPECT_EQ(band[5], "  window: b.t BETWEEN a.lo AND a.hi, over numbers; a bound or an attribute that is not one "
                     "places the row outside it");
  // With the equality gone, the same BETWEEN decides the method.
  const Lines windowOnly = describe("SELECT a.x FROM ta a JOIN tb b ON b.t BETWEEN a.lo AND a.hi");
  ASSERT_GE(windowOnly.size(), 3u);
  EXPECT_EQ(windowOnly[2], "JOIN tb b: windowed on b, searched rather than scanned");
  for (const auto& l : windowOnly) EXPECT_EQ(l.find("key batching"), std::string::npos) << l;
  // The store would search the window, without row counts.
  EXPECT_EQ(windowOnly.back(),
            "  executed in the store: the join windows a range, which the store answers by searching a sorted side "
            "rather than by pairing every row; only the joined rows cross the wire, and one side is held rather than "
            "both; reply is wire-form rows, batched many per frame");
}

// Forcing the store skips the row counts, so the failing count queries do not matter here. What
// varies is the end of the line, which depends on whether the server advertises joinwire.
TEST_F(DescribeTest, StorePlacementAndItsReply) {
  e->placement = PlaceStore;
  EXPECT_EQ(describe("SELECT a.x FROM ta a JOIN tb b ON a.k = b.k").back(),
            "  executed in the store: the session forces the pairing into the store; only the joined rows cross the "
            "wire, and one side is held rather than both; reply is wire-form rows, batched many per frame");
  std::vector<rovel::dbrpc::Feature> noWire;
  for (const auto& f : rovel::dbrpc::ServerFeatures())
    if (f != "joinwire") noWire.push_back(f);
  // The new connection also brings a new executor, so the forced placement has to be set again.
  connect(&noWire);
  e->placement = PlaceStore;
  EXPECT_EQ(describe("SELECT a.x FROM ta a JOIN tb b ON a.k = b.k").back(),
            "  executed in the store: the session forces the pairing into the store; only the joined rows cross the "
            "wire, and one side is held rather than both; reply is rendered one row per frame");
}

// The OR reads both a and c, so it cannot become one side's constraint and stays whole as a single
// post-filter term. Three tables are more than the join opcode carries, which settles the
// placement before any count is asked for.
TEST_F(DescribeTest, ThreeTablesAndPostFilters) {
  const Lines got = describe(
      "SELECT a.x FROM ta a JOIN tb b ON a.k = b.k LEFT JOIN tc c ON c.j = b.j WHERE c.z = 1 OR a.x = 2");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "join of 3 tables, left to right: a -> b -> c");
  // Searched for rather than indexed, since the number of lines before it depends on what the
  // earlier step prints.
  EXPECT_NE(std::find(got.begin(), got.end(), "LEFT JOIN tc c: hash join on 1 equality term(s), build side c"),
            got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "after the last join: 1 post-filter term(s)"), got.end());
  EXPECT_EQ(got.back(), "  executed client-side: the join opcode carries two tables and this statement joins 3");
}

// Without a forced placement the grouped join goes to the store, although the same join ungrouped
// stays on the client for want of row counts. The last line must therefore be the grouping's own,
// with no second placement after it.
TEST_F(DescribeTest, GroupingLines) {
  const char* sql = "SELECT a.x, COUNT(*) FROM ta a JOIN tb b ON a.k = b.k GROUP BY a.x";
  const Lines store = describe(sql);
  ASSERT_GE(store.size(), 2u);
  EXPECT_EQ(store[store.size() - 2],
            "  grouping: in the store, one row per group (1 group column(s), 1 aggregate(s)) -- the reduction's reply "
            "is one row per group rather than one per pair, so the extra copies of the left side that place an "
            "unreduced join do not exist");
  EXPECT_EQ(store.back(), "  executed in the store: the join and its reduction are one request; no joined row "
                          "crosses the wire, only the groups");
  // Grouping on the client leaves the pairing to be placed separately, so the last two lines now
  // come from two decisions.
  e->placement = PlaceClient;
  const Lines here = describe(sql);
  ASSERT_GE(here.size(), 2u);
  EXPECT_EQ(here[here.size() - 2], "  grouping: here, over the joined rows (1 group column(s), 1 aggregate(s)) -- "
                                   "the session forces the pairing to happen here");
  EXPECT_EQ(here.back(), "  executed client-side: the session forces the pairing to happen here");
}

}  // namespace
}  // namespace repl
