/*
 * Pins the exact wording that join statistics are turned into for an explain report. The tests
 * fill a trace or a bare statistics struct by hand, call the line builders and compare whole
 * strings, so no store or query is involved. Within a test the same object is changed step by
 * step, and later expectations depend on the fields set earlier. A change of wording in the
 * builders has to be repeated here.
 */
#include "repl/joinexplain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace repl {
namespace {

using Lines = std::vector<std::string>;

// Covers the cases where no statistics arrived. Not asking gives no lines at all, while asking
// gives one line whose text depends on Unsupported. That flag has to be cleared before the last
// check, because the cut-short text appears only without it.
TEST(JoinStatsLines, NotAskedUnsupportedCutShort) {
  explainTrace t;
  EXPECT_TRUE(joinStatsLines(t).empty());
  t.joinStatsAsked = true;
  t.joinStats.Unsupported = true;
  EXPECT_EQ(joinStatsLines(t), Lines{"store join statistics: this store does not report them, so none were asked "
                                     "for and none came back -- which says nothing about how the join ran"});
  t.joinStats.Unsupported = false;
  EXPECT_EQ(joinStatsLines(t),
            Lines{"store join statistics: asked for, and the join was cut short before they arrived (the row stream "
                  "ended early, or reading it stopped), so nothing is known about how the store ran it"});
}

// Complete is left unset at first, which brings in the PARTIAL line, and Err supplies the reason
// on the line after it.
TEST(JoinStatsLines, FullReport) {
  explainTrace t;
  t.joinStatsAsked = true;
  JoinStatsReport& r = t.joinStats;
  r.Reported = true;
  r.Err = "the pair limit";
  r.Stats.HashRows = 10;
  r.Stats.ScanRows = 200;
  r.Stats.Pairs = 300;
  r.Stats.Rows = 40;
  r.Stats.Groups = 3;
  // Each step takes different branches. The first is narrowed on both attribute and tuple; the
  // second on neither, with reasons given, and its zero cost prints no price. The third has no
  // alias, so its heading has no parentheses, and no reason, so the text says that none was given.
  r.Stats.ProbeSteps = {
      {"b", "k", 12, 90, "", "(k, v)", true, ""},
      {"c", "", 0, 0, "no index on c.k", "", false, "the index is per attribute"},
      {"", "", 0, 5, "", "(x, y)", false, ""},
  };
  r.Stats.BuildSideSwapped = true;
  r.Stats.BuildSideWhy = "b is smaller";
  // Only the cost as run is set, yet the clause still prints, with 0 for the other side.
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
  // A complete run without an error loses the PARTIAL and stopped-on lines, so the work line moves
  // from index 3 to index 1.
  r.Complete = true;
  r.Err.clear();
  r.Stats.Groups = 0;
  const Lines lines = joinStatsLines(t);
  // Stops the test before indexing past the end if too few lines come back.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  work: hashed=10 row(s)  streamed=200 row(s)  pairs examined=300  rows produced=40");
}

TEST(JoinProbeLines, NoneOrSingleProbe) {
  JoinStats st;
  EXPECT_EQ(joinProbeLines(st), Lines{"  access path: the store reported none -- it did not say whether any side's "
                                      "scan was narrowed, or why not"});
  // With no ProbeSteps, the single-probe fields are shown as one step without an alias.
  st.ProbeAttr = "Owner";
  st.ProbeKeys = 4;
  EXPECT_EQ(joinProbeLines(st),
            (Lines{"  access path, one step per side folded in:", "    step 1: scan narrowed on Owner to 4 key(s)"}));
  // The key count is still 4, so the step remains narrowed and only the attribute name falls back
  // to general wording.
  st.ProbeAttr.clear();
  EXPECT_EQ(joinProbeLines(st)[1], "    step 1: scan narrowed on the join key to 4 key(s)");
}

TEST(JoinOrientationLines, CostClause) {
  // The clause disappears only when both costs are zero; a single zero is printed as a price.
  EXPECT_EQ(joinCostClause(0, 0, "as run", "swapped"), "");
  EXPECT_EQ(joinCostClause(0, 7, "as run", "swapped"), " (priced at 0 record(s) as run against 7 swapped)");
  JoinStats st;
  EXPECT_TRUE(joinOrientationLines(st).empty());
  // No build-side costs are set, so that line ends at the reason. The chain line has costs but no
  // reason, and ChainFromAlias selects the re-planned wording.
  st.BuildSideWhy = "as cheap";
  st.ChainFromAlias = "c";
  st.ChainOrderCost = 50;
  st.ChainOrderAsWrittenCost = 500;
  EXPECT_EQ(joinOrientationLines(st),
            (Lines{"  build side: the planner left the sides as written -- as cheap",
                   "  chain order: the planner re-planned the chain to read FROM c, which is where every step's probe "
                   "takes its keys (priced at 50 record(s) as run against 500 as written)"}));
}

}  // namespace
}  // namespace repl
