/*
 * Pins the join planners' choices down to the sentences they leave in the stats, over tables sized
 * to fall on either side of the thresholds. The JoinPlanners fixture fills tables and builds
 * two-table specs for planBuildSide, and later drives planChainOrder as well. The ChainStar tests
 * need no catalog: they check chainToStar, which re-centres a chain on one join key, and
 * rewriteOrder, which writes the result back as a chain in a chosen order. The sentences carry row
 * counts and costs, so changing a table size means recomputing them.
 */
#include "rovel/db/join/join_planners.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

struct JoinPlanners : JoinCatalog {
  // k runs from 0 to n - 1 without repeats, so a table has as many keys as rows, and the smaller
  // table's keys all occur in the larger one.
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
  // Roomy enough that the tables in these tests may be held; a test that needs a side refused
  // copies it and lowers MaxHashRows.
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
  // Every case joins the same two tables of under 1024 rows, so the semi, anti and band sentences
  // also show that those checks run before the size check.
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

// The size check is a strict less-than on the larger side: max(1023, 1024) is 1024, which is not
// under 1024, so both orientations are priced, each at 1023 + 1024 = 2047 records.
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
  // Both orientations read 1500 + 4000 = 5500 records, so cost settles nothing and the held rows
  // decide: 4000 is more than 1.2 * 1500 = 1800, and L takes the hashed place.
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
  // The row counts still favour a swap, so the sentence gives that reason first and then what
  // prevented it, and the spec comes back as written.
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
  // A limit between the two table sizes: 2000 rows cannot be held and 1200 can. Fit is decided
  // before cost, so the sentence names the limit although both orientations cost 3200.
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
  // Expected price of the exchanged join: all 2000 owners are read, and probes into jobs are
  // charged 1024 records per segment, capped at the whole table. With 3 segments that is 2000 +
  // 3072 = 5072, and 1.2 * 5072 = 6086.4 is under 7000, so a swap is due; with 4 it is 6096, and
  // 1.2 * 6096 = 7315.2 is not.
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
  // A swap would stream big and give the rows in its order instead of hist's, so with free false
  // the planner stops before pricing.
  JoinSpec out = planBuildSide(*cat, two(JoinLeft, "hist", "big"), lim, false, st);
  EXPECT_EQ(st.BuildSideWhy,
            "L is read in a fixed order, which is the order the join's rows come out in; set the archive's "
            "Unordered to let the planner choose");
  EXPECT_FALSE(st.BuildSideSwapped);
  JoinStats agg;
  // Same join with free set: the order check is skipped, and 4000 held rows against 1500 are
  // enough to swap.
  planBuildSide(*cat, two(JoinLeft, "hist", "big"), lim, true, agg);
  EXPECT_TRUE(agg.BuildSideSwapped) << agg.BuildSideWhy;
}

}  // namespace
}  // namespace rovel::db

#include "rovel/db/join/join_chain.h"

namespace rovel::db {
namespace {

// The left string is the row half, read over the rows joined so far; the right one is the half
// over the step's own table.
JoinStep stepOn(JoinKind k, JoinSide s, std::string left, std::string right, std::vector<std::string> cond = {}) {
  JoinStep st;
  st.Kind = k;
  st.Side = std::move(s);
  st.Equi = {{std::move(left), std::move(right)}};
  st.Cond = std::move(cond);
  return st;
}

TEST(ChainStar, RefusalsName) {
  // A chain that chainToStar accepts, as the end of the test confirms, so a refusal below can only
  // come from the single edit a case makes. b.x in the second step ties c to a's x through the
  // first step's equality.
  auto base = [] {
    JoinSpec s;
    s.Left = side("a", "a");
    s.Steps.push_back(stepOn(JoinInner, side("b", "b"), "x", "x"));
    s.Steps.push_back(stepOn(JoinInner, side("c", "c"), "b.x", "x"));
    return s;
  };
  struct {
    const char* name;
    std::function<void(JoinSpec&)> edit;
    std::string why;
  } cases[] = {
      {"left step", [](JoinSpec& s) { s.Steps[1].Kind = JoinLeft; },
       "the step folding in c is not an inner join, and only an inner join may be re-ordered: an outer join's "
       "preserved side is the one written first"},
      {"two equalities", [](JoinSpec& s) { s.Steps[0].Equi.push_back({"y", "y"}); },
       "the step folding in b has 2 equalities and a chain is re-centred on one join key"},
      {"no equality", [](JoinSpec& s) { s.Steps[0].Equi.clear(); },
       "the step folding in b has 0 equalities and a chain is re-centred on one join key"},
      {"band", [](JoinSpec& s) { s.Steps[0].Band = {JoinBand{"t", "1", "2"}}; },
       "the step folding in b is windowed on t, which is not a join key a chain can be re-centred on"},
      {"computed table half", [](JoinSpec& s) { s.Steps[0].Equi[0].Right = "x + 1"; },
       "b's half of the equality is computed, so there is no attribute to re-attach it by"},
      {"arithmetic row half", [](JoinSpec& s) { s.Steps[1].Equi[0].Left = "b.x + 1"; },
       "the row half \"b.x + 1\" is not a plain reference to a named side, so the chain cannot be re-centred on "
       "it"},
      {"two keys", [](JoinSpec& s) { s.Steps[1].Equi[0] = {"b.Y", "y"}; },
       "the chain joins on more than one key (b.y is not equal to a.x through any of the conditions), so there is "
       "no attribute every table could be re-attached by"},
      {"no alias", [](JoinSpec& s) { s.Steps[0].Side.Alias = ""; }, "a side of the chain has no alias"},
  };
  for (const auto& c : cases) {
    JoinSpec s = base();
    c.edit(s);
    auto [star, why] = chainToStar(s);
    EXPECT_FALSE(star) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  auto [star, why] = chainToStar(base());
  ASSERT_TRUE(star) << why;
  EXPECT_EQ(star->attrs, (std::vector<std::string>{"x", "x", "x"}));
}

TEST(ChainStar, OnTermsMoveToTheirFirstStep) {
  JoinSpec s;
  s.Left = side("a", "a");
  s.Steps.push_back(stepOn(JoinInner, side("b", "b"), "x", "x", {"A.X  ==  b.x", "a.v > 1"}));
  s.Steps.push_back(stepOn(JoinInner, side("c", "c"), "b.x", "x", {"c.w < b.v", "true"}));
  auto [star, why] = chainToStar(s);
  ASSERT_TRUE(star) << why;
  // What is left is a.v > 1, c.w < b.v and true. The dropped term is spelled with other letter
  // cases and spacing than the key, so the match does not go by the raw text.
  ASSERT_EQ(star->extra.size(), 3u);  // the repeated key equality is dropped
  EXPECT_EQ(star->extra[0].src, "a.v > 1");
  EXPECT_EQ(star->extra[1].sides, (std::vector<int>{1, 2}));
  EXPECT_TRUE(star->extra[2].sides.empty());
  // Read FROM c, then a, then b.
  star->facts = {{10, 1, false}, {20, 1, false}, {5, 1, false}};
  JoinSpec out = star->rewriteOrder(2, {0, 1}, s);
  ASSERT_EQ(out.Steps.size(), 2u);
  EXPECT_EQ(out.Left.Alias, "c");
  EXPECT_EQ(out.Steps[0].Side.Alias, "a");
  // A term lands on the first step where all the sides it names have been read: a.v > 1 and the
  // side-free true go with a, while c.w < b.v waits for b. The key equalities are written anew
  // against c, now the table read FROM.
  EXPECT_EQ(out.Steps[0].Cond, (std::vector<std::string>{"c.x == a.x", "a.v > 1", "true"}));
  EXPECT_EQ(out.Steps[1].Cond, (std::vector<std::string>{"c.x == b.x", "c.w < b.v"}));
  ASSERT_EQ(out.Steps[1].Equi.size(), 1u);
  EXPECT_EQ(out.Steps[1].Equi[0].Left, "c.x");
  EXPECT_EQ(out.Steps[1].Equi[0].Right, "x");
}

TEST_F(JoinPlanners, ChainOrderSentences) {
  rows("s300", 300);
  rows("s600", 600);
  rows("big", 3000);
  rows("mid", 1500);
  auto chain3 = [](std::string a, std::string b, std::string c) {
    JoinSpec s;
    s.Left = side(a, "x");
    s.Steps.push_back(stepOn(JoinInner, side(b, "y"), "k", "k"));
    s.Steps.push_back(stepOn(JoinInner, side(c, "z"), "x.k", "k"));
    return s;
  };
  {
    JoinStats st;
    // The check goes by table and not by sum: the three hold 1200 rows together, yet none reaches
    // 1024.
    JoinSpec out = planChainOrder(*cat, chain3("s600", "s300", "s300"), lim, false, st);
    EXPECT_EQ(st.ChainOrderWhy, "every table is under 1024 rows, which is small enough to read in any order");
    EXPECT_EQ(st.ChainOrderCost, 0);
    EXPECT_EQ(out.Steps[0].Side.Alias, "y");
  }
  {
    // No index: every order reads everything; the largest is streamed.
    JoinStats st;
    // From x the chain would hold 3000 + 600 = 3600 rows, from y 1500 + 600 = 2100, from z 1500 +
    // 3000 = 4500. Any order reads 5100 records in all, so the fewest held rows win.
    JoinSpec out = planChainOrder(*cat, chain3("mid", "big", "s600"), lim, false, st);
    EXPECT_EQ(st.ChainOrderWhy,
              "no order reads less -- every table is read once and no index narrows one -- so the chain streams the "
              "largest: reading FROM y holds ~2100 rows against x's ~3600");
    EXPECT_EQ(st.ChainFromAlias, "y");
    EXPECT_EQ(out.Left.Alias, "y");
    EXPECT_EQ(out.Steps[0].Side.Alias, "z");  // smallest first
    EXPECT_EQ(out.Steps[1].Side.Alias, "x");
    EXPECT_EQ(out.Steps[1].Equi[0].Left, "y.k");
    EXPECT_EQ(st.ChainOrderAsWrittenCost, 5100);
    EXPECT_EQ(st.ChainOrderCost, 5100);
  }
  {
    // Already the largest FROM, steps smallest first.
    JoinStats st;
    JoinSpec s = chain3("big", "s600", "mid");
    JoinSpec out = planChainOrder(*cat, s, lim, false, st);
    EXPECT_EQ(st.ChainOrderWhy,
              "x is already the table to read FROM (~5100 records, against ~5100 from z), and its steps are already "
              "in order");
    // Empty because nothing moved; the next block keeps the same FROM but reorders the steps, and
    // there the alias is set.
    EXPECT_EQ(st.ChainFromAlias, "");
    EXPECT_EQ(out.Steps[0].Side.Alias, "y");
  }
  {
    // Same FROM, steps out of order.
    JoinStats st;
    JoinSpec out = planChainOrder(*cat, chain3("big", "mid", "s600"), lim, false, st);
    EXPECT_EQ(st.ChainOrderWhy,
              "x is the table to read FROM, and folding its steps smallest first carries fewer rows between them");
    EXPECT_EQ(st.ChainFromAlias, "x");
    EXPECT_EQ(out.Steps[0].Side.Alias, "z");
  }
  {
    // Only one FROM choice fits.
    JoinLimits small = lim;
    // Only FROM y, with 2100 rows held, stays within 2500: x would need 3600 and z 4500.
    small.MaxHashRows = 2500;
    JoinStats st;
    planChainOrder(*cat, chain3("mid", "big", "s600"), small, false, st);
    EXPECT_EQ(st.ChainOrderWhy,
              "the chain as written would hold ~3600 rows, more than one join may, and reading FROM y holds ~2100");
  }
  {
    // An index on every table's key: the small table's keys narrow the others.
    for (const char* t : {"big", "mid"}) ASSERT_TRUE(cat->Table(t).first->AddIndex({}, {"k"}));
    // big and mid keep their indexes from here on, so this block has to come after those whose
    // sentences rely on no index narrowing a read.
    ASSERT_TRUE(joinSideStats(*cat, "big", "k").probeable);
    rows("tiny", 20);
    JoinStats st;
    planChainOrder(*cat, chain3("big", "mid", "tiny"), lim, false, st);
    EXPECT_EQ(st.ChainFromAlias, "z") << st.ChainOrderWhy;
    EXPECT_TRUE(st.ChainOrderWhy.starts_with("reading FROM z touches ~")) << st.ChainOrderWhy;
    // tiny's k runs from 0 to 19, hence the 20 keys. The estimated counts in the middle of the
    // sentence are left unchecked.
    EXPECT_TRUE(st.ChainOrderWhy.ends_with("because z's 20 keys narrow each other table's read")) << st.ChainOrderWhy;
  }
}

}  // namespace
}  // namespace rovel::db
