/*
 * Checks the wording helpers on fixed lists of cases, then ExplainJoin on small generated tables.
 * The fixture fills those tables and builds the two-table JoinSpec, while the chain test writes
 * its own. Two of the tests also give the same JoinSpec to a real join, so that the explanation is
 * held to the decisions and errors of a run and not only to literals.
 */
#include "rovel/db/join/join_explain.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

TEST(JoinExplainText, KindNames) {
  // 9 and -1 lie on either side of the named range and must fall back to the number.
  const std::pair<int, const char*> cases[] = {{0, "inner"}, {1, "left"}, {2, "cross"}, {3, "semi"},
                                               {4, "anti"},  {5, "right"}, {9, "kind(9)"}, {-1, "kind(-1)"}};
  for (const auto& [k, want] : cases) EXPECT_EQ(joinKindName(k), want);
}

TEST(JoinExplainText, HashBoundSentences) {
  struct tc {
    int64_t rows;
    std::vector<std::string> probed, unsized;
    int64_t est;
    std::string why;
  };
  // The limit is 500000 throughout. The fourth case sits exactly on it and is still within; the
  // last is over it, yet the unsized sides win and the estimate is 0.
  const tc cases[] = {
      {550000, {"R"}, {}, 550000,
       "the plan holds up to ~550000 rows, more than the 500000 this join may hold; it will be refused unless an "
       "index probe narrows R far enough"},
      {550000, {"R", "S"}, {}, 550000,
       "the plan holds up to ~550000 rows, more than the 500000 this join may hold; it will be refused unless an "
       "index probe narrows R, S far enough"},
      {550000, {}, {}, 550000,
       "the plan holds ~550000 rows, more than the 500000 this join may hold, and no step can be narrowed by an "
       "index: it will be refused"},
      {500000, {}, {}, 500000, "the plan holds at most ~500000 rows, within the 500000 this join may hold"},
      {550000, {"R"}, {"S", "T"}, 0, "S, T could not be sized, so what this plan holds is not known"},
  };
  for (const auto& c : cases) {
    const hashBound b = explainHashBound(c.rows, 500000, c.probed, c.unsized);
    EXPECT_EQ(b.EstHashRows, c.est) << c.why;
    EXPECT_EQ(b.HashWhy, c.why);
  }
}

struct JoinExplainTest : JoinCatalog {
  // k runs from 0 to n - 1 without repeats, so in a join of two such tables on k a row meets at
  // most one other: 1500 rows against 4000 give 1500.
  void rows(const std::string& name, int n) {
    std::vector<std::string> recs;
    recs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) recs.push_back(fmt::format("[k = {}; Owner = \"o{}\"]", i, i % 50));
    table(name, recs);
  }
  static JoinSpec two(const std::string& l, const std::string& r) {
    JoinSpec s;
    s.Left = side(l, "L");
    s.Right = side(r, "R");
    s.Equi = {{"L.k", "k"}};
    return s;
  }
};

// As written, the 4000 rows of R would be held. The planner exchanges the sides, so R is streamed
// and L becomes the one step, which brings the held estimate to 1500.
TEST_F(JoinExplainTest, AnExchangedBuildSideIsTheOrderARunTakes) {
  rows("small", 1500);
  rows("big", 4000);
  JoinSpec s = two("small", "big");
  auto e = ExplainJoin(*cat, {}, s);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Planner, "build-side");
  ASSERT_EQ(e->Sides.size(), 2u);
  EXPECT_EQ(e->Sides[0].Alias, "R");
  EXPECT_TRUE(e->Sides[0].Streamed);
  EXPECT_FALSE(e->Sides[1].Streamed);
  EXPECT_TRUE(e->Sides[0].Read.has_value());
  EXPECT_EQ(e->AsWritten, (std::vector<std::string>{"L", "R"}));
  EXPECT_TRUE(e->Reordered);
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_EQ(e->Steps[0].Alias, "L");
  EXPECT_EQ(e->Steps[0].Kind, "inner");
  EXPECT_EQ(e->Steps[0].EstRecords, 1500);
  EXPECT_EQ(e->EstHashRows, 1500);
  EXPECT_EQ(e->HashWhy, "the plan holds at most ~1500 rows, within the 500000 this join may hold");
  EXPECT_EQ(e->Limits.MaxRows, 1000000);

  // A run of the same JoinSpec makes the decisions the explanation names.
  JoinStats st;
  auto r = run(s, {}, &st);
  ASSERT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(r.rows.size(), 1500u);
  EXPECT_TRUE(st.BuildSideSwapped);
  EXPECT_EQ(e->OrderWhy, st.BuildSideWhy);
  EXPECT_EQ(e->OrderCost, std::llround(st.BuildSideSwapCost));
  EXPECT_EQ(e->OrderAsWrittenCost, std::llround(st.BuildSideCost));
  EXPECT_GT(e->OrderCost, 0);
  EXPECT_FALSE(e->OuterDriven);
  EXPECT_EQ(e->OuterDrivenBatchKeys, 0);
}

TEST_F(JoinExplainTest, SmallChainsAndUnusableIndexes) {
  rows("a", 10);
  rows("b", 20);
  rows("c", 30);
  JoinSpec s;
  s.Left = side("a", "A", "k > 2");
  s.Steps = {JoinStep{JoinInner, side("b", "B"), {}, {{"A.k", "k"}}, {}},
             JoinStep{JoinLeft, side("c", "C"), {"C.Owner != \"x\""}, {{"B.k", "k"}}, {}}};
  auto e = ExplainJoin(*cat, {}, s);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Planner, "chain");
  EXPECT_FALSE(e->Reordered);
  // Both costs are 0 here while OrderWhy is filled: the chain keeps its written order, and the
  // reason alone tells why.
  EXPECT_EQ(e->OrderCost, 0);
  EXPECT_EQ(e->OrderAsWrittenCost, 0);
  EXPECT_FALSE(e->OrderWhy.empty());
  ASSERT_EQ(e->Sides.size(), 3u);
  EXPECT_EQ(e->Sides[0].Constraint, "k > 2");
  ASSERT_EQ(e->Steps.size(), 2u);
  EXPECT_EQ(e->Steps[1].Kind, "left");
  EXPECT_EQ(e->Steps[1].Cond, (std::vector<std::string>{"C.Owner != \"x\""}));
  ASSERT_EQ(e->Steps[1].Equi.size(), 1u);
  EXPECT_EQ(e->Steps[1].Equi[0].Left, "B.k");
  // No index: no probe attribute, the gate's sentence, the side's read size.
  for (const auto& st : e->Steps) {
    EXPECT_TRUE(st.ProbeAttr.empty()) << st.Alias;
    EXPECT_FALSE(st.ProbeWhy.empty()) << st.Alias;
    EXPECT_FALSE(st.Banded);
  }
  EXPECT_EQ(e->Steps[0].EstRecords, 20);
  EXPECT_EQ(e->Steps[1].EstRecords, 30);
  // 20 + 30 from the two steps; the 10 rows of the streamed side are not counted.
  EXPECT_EQ(e->EstHashRows, 50);
}

TEST_F(JoinExplainTest, AMissingTableIsExplainedNotRefused) {
  rows("a", 10);
  auto e = ExplainJoin(*cat, {}, two("a", "nosuch"));
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->Sides.size(), 2u);
  // Found by table name, so this check holds whichever side the planner streams.
  const auto& missing = e->Sides[0].Table == "nosuch" ? e->Sides[0] : e->Sides[1];
  EXPECT_EQ(missing.ReadWhy, "no table named \"nosuch\"");
  EXPECT_FALSE(missing.Read.has_value());
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_EQ(e->Steps[0].EstRecords, 0);
  EXPECT_EQ(e->EstHashRows, 0);
  // R is the alias that two gives the nosuch table. Only step sides are sized, so its name here
  // also shows that it was not the streamed side.
  EXPECT_EQ(e->HashWhy, "R could not be sized, so what this plan holds is not known");
}

TEST_F(JoinExplainTest, RefusalsAreThoseOfARun) {
  rows("a", 3);
  JoinSpec bad = two("a", "a");
  bad.Right.Alias = "R";
  // Kind 5 has a name in joinKindName, yet this JoinSpec must be refused for it. The message is
  // compared with Join's own, so the two cannot drift apart.
  bad.Kind = static_cast<JoinKind>(5);
  auto e = ExplainJoin(*cat, {}, bad);
  ASSERT_FALSE(e);
  auto seq = Join(*cat, bad, {}, nullptr);
  ASSERT_FALSE(seq);
  EXPECT_EQ(e.error().message(), seq.error().message());

  JoinSpec both = two("a", "a");
  // two has already filled Right and Equi, so adding Steps gives the JoinSpec both spellings at
  // once.
  both.Steps = {JoinStep{JoinInner, side("a", "X"), {}, {{"L.k", "k"}}, {}}};
  e = ExplainJoin(*cat, {}, both);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "a join spec carries both the two-table spelling and a chain of steps; use one or the other");
}

}  // namespace
}  // namespace rovel::db
