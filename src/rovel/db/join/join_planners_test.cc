#include "rovel/db/join/join_planners.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

struct JoinPlanners : JoinCatalog {
  void rows(const std::string& name, int n) {
    std::vector<std::string> recs;
    recs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) recs.push_back(fmt::format("[k = {}; Owner = \"o{}\"]", i, i % 50));
    table(name, recs);
  }
  JoinSpec two(JoinKind kind, const std::string& l, const std::string& r) {
    JoinSpec s;
    s.Kind = kind;
    s.Left = side(l, "L");
    s.Right = side(r, "R");
    s.Equi = {{"L.k", "k"}};
    s.Cond = {"L.k == R.k"};
    return s;
  }
  JoinLimits lim{500000, 1 << 28, 20000000, 1000000};
};

TEST_F(JoinPlanners, BuildSideKeeps) {
  rows("a900", 900);
  rows("a1000", 1000);
  struct {
    const char* name;
    JoinKind kind;
    bool band;
    std::string why;
  } cases[] = {
      {"semi", JoinSemi, false, "a join of kind 3 does not have a second orientation to compare"},
      {"anti", JoinAnti, false, "a join of kind 4 does not have a second orientation to compare"},
      {"band", JoinInner, true,
       "R is windowed on T, which is a window over that side and not a condition between the two"},
      {"small", JoinInner, false, "both sides are under 1024 rows, which is small enough to hold either way"},
      {"small cross", JoinCross, false, "both sides are under 1024 rows, which is small enough to hold either way"},
  };
  for (const auto& c : cases) {
    JoinSpec s = two(c.kind, "a900", "a1000");
    if (c.band) s.Band = {JoinBand{"T", "L.t", "L.t + 5"}};
    JoinStats st;
    JoinSpec out = planBuildSide(*cat, s, lim, false, st);
    EXPECT_EQ(st.BuildSideWhy, c.why) << c.name;
    EXPECT_FALSE(st.BuildSideSwapped) << c.name;
    EXPECT_EQ(out.Left.Alias, "L") << c.name;
    EXPECT_EQ(st.BuildSideCost, 0) << c.name;
  }
  JoinStats st;
  planBuildSide(*cat, two(JoinInner, "a900", "nosuch"), lim, false, st);
  EXPECT_EQ(st.BuildSideWhy, "one of the two orientations could not be priced");
}

TEST_F(JoinPlanners, BuildSideBoundaryIsPriced) {
  rows("a1023", 1023);
  rows("a1024", 1024);
  JoinStats st;
  JoinSpec out = planBuildSide(*cat, two(JoinInner, "a1023", "a1024"), lim, false, st);
  // Equal costs; the right side is not 1.2 times the left, so it stays hashed.
  EXPECT_EQ(st.BuildSideWhy,
            "R is already the side hashed, and neither orientation reads less (~2047 records either way)");
  EXPECT_EQ(st.BuildSideCost, 2047);
  EXPECT_EQ(st.BuildSideSwapCost, 2047);
  EXPECT_FALSE(st.BuildSideSwapped);
  EXPECT_EQ(out.Right.Table, "a1024");
}

TEST_F(JoinPlanners, BuildSideHashesTheSmaller) {
  rows("small", 1500);
  rows("big", 4000);
  JoinStats st;
  JoinSpec out = planBuildSide(*cat, two(JoinInner, "small", "big"), lim, false, st);
  EXPECT_EQ(st.BuildSideWhy,
            "neither side reads less, so the smaller is hashed: L holds ~1500 rows against R's ~4000");
  EXPECT_TRUE(st.BuildSideSwapped);
  EXPECT_EQ(out.Left.Alias, "R");
  EXPECT_EQ(out.Right.Alias, "L");
  EXPECT_EQ(out.Kind, JoinInner);
  ASSERT_EQ(out.Equi.size(), 1u);
  EXPECT_EQ(out.Equi[0].Left, "k");
  // The table half reads one record without aliases.
  EXPECT_EQ(out.Equi[0].Right, "k");

  // A computed row half has no form over the left side's record alone.
  JoinSpec computed = two(JoinInner, "small", "big");
  computed.Equi = {{"L.k + 1", "k"}};
  JoinStats st2;
  JoinSpec kept = planBuildSide(*cat, computed, lim, false, st2);
  EXPECT_FALSE(st2.BuildSideSwapped);
  EXPECT_EQ(kept.Left.Alias, "L");
  EXPECT_EQ(st2.BuildSideWhy,
            "neither side reads less, so the smaller is hashed: L holds ~1500 rows against R's ~4000, but an "
            "equality's half over L is not a plain attribute of it, so the sides are kept as written");
}

TEST_F(JoinPlanners, BuildSideFitsDecide) {
  rows("l1200", 1200);
  rows("r2000", 2000);
  JoinLimits small = lim;
  small.MaxHashRows = 1500;
  JoinStats st;
  JoinSpec out = planBuildSide(*cat, two(JoinLeft, "l1200", "r2000"), small, false, st);
  EXPECT_EQ(st.BuildSideWhy, "hashing R would exceed what one join may hold, and hashing L does not");
  EXPECT_TRUE(st.BuildSideSwapped);
  EXPECT_EQ(out.Kind, JoinRight);
  EXPECT_EQ(st.BuildSideCost, 3200);      // as written
  EXPECT_EQ(st.BuildSideSwapCost, 3200);  // exchanged
  EXPECT_EQ(out.Equi[0].Left, "k");
  EXPECT_EQ(out.Equi[0].Right, "k");

  JoinStats st2;
  planBuildSide(*cat, two(JoinInner, "r2000", "l1200"), small, false, st2);
  EXPECT_EQ(st2.BuildSideWhy, "hashing L would exceed what one join may hold");
  EXPECT_FALSE(st2.BuildSideSwapped);
}

TEST_F(JoinPlanners, BuildSideCostsWithAnIndex) {
  rows("jobs", 5000);
  rows("owners", 2000);
  cat->Table("jobs").first->AddIndex({"k"}, {});
  const int64_t segs = joinSideStats(*cat, "jobs", "k").segments;
  const int64_t t = 2000 + std::min<int64_t>(5000, segs * 1024);
  JoinStats st;
  JoinSpec out = planBuildSide(*cat, two(JoinInner, "jobs", "owners"), lim, false, st);
  if (7000 > 1.2 * static_cast<double>(t)) {
    EXPECT_EQ(st.BuildSideWhy,
              fmt::format("reading R and hashing L touches ~{} records against ~7000 as written", t));
    EXPECT_TRUE(st.BuildSideSwapped);
  }
  // A left join does not count probes into its preserved side.
  JoinStats left;
  planBuildSide(*cat, two(JoinLeft, "jobs", "owners"), lim, false, left);
  EXPECT_EQ(left.BuildSideSwapCost, 7000);
  EXPECT_EQ(left.BuildSideWhy, "R is already the side hashed, and neither orientation reads less (~7000 records either way)");
}

TEST_F(JoinPlanners, BuildSideFixedOrderArchive) {
  auto a = cat->CreateArchiveTable("hist", ArchiveConfig{});
  ASSERT_TRUE(a);
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE((*a)->Append(parseRec(fmt::format("[k = {}]", i))));
  rows("big", 4000);
  JoinStats st;
  JoinSpec out = planBuildSide(*cat, two(JoinLeft, "hist", "big"), lim, false, st);
  EXPECT_EQ(st.BuildSideWhy,
            "L is read in a fixed order, which is the order the join's rows come out in; set the archive's "
            "Unordered to let the planner choose");
  EXPECT_FALSE(st.BuildSideSwapped);
  JoinStats agg;
  planBuildSide(*cat, two(JoinLeft, "hist", "big"), lim, true, agg);
  EXPECT_TRUE(agg.BuildSideSwapped) << agg.BuildSideWhy;
}

}  // namespace
}  // namespace rovel::db
