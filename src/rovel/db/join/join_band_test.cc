#include "rovel/db/join/join_band.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

TEST(JoinBand, NumericKeys) {
  struct tc {
    Value v;
    bool ok;
    double want;
  } cases[] = {
      {NewBoolValue(true), true, 1},      {NewBoolValue(false), true, 0},
      {NewIntValue(-7), true, -7},        {NewRealValue(2.5), true, 2.5},
      {NewStringValue("3"), false, 0},    {NewUndefinedValue(), false, 0},
      {NewErrorValue(), false, 0},
  };
  for (const auto& c : cases) {
    auto n = numericKey(c.v);
    EXPECT_EQ(n.has_value(), c.ok) << c.v.String();
    if (n && c.ok) {
      EXPECT_EQ(*n, c.want) << c.v.String();
    }
  }
}

struct JoinBands : JoinCatalog {
  // b holds one row per band value text (id = position); a one row with lo
  // and hi. Returns the ids of b in output order.
  std::vector<std::string> window(const std::vector<std::string>& vals, const std::string& aRow,
                                  std::vector<JoinBand> bands, JoinStats* st = nullptr,
                                  std::vector<JoinEqui> equi = {}) {
    std::vector<std::string> recs;
    for (size_t i = 0; i < vals.size(); ++i) {
      recs.push_back(fmt::format("[ id = {}; g = {}{} ]", i, i % 2,
                                 vals[i] == "undefined" ? "" : "; t = " + vals[i]));
    }
    table("b" + std::to_string(n), recs);
    table("a" + std::to_string(n), {aRow});
    JoinSpec spec;
    spec.Left = side("a" + std::to_string(n), "a");
    spec.Right = side("b" + std::to_string(n), "b", "", std::vector<std::string>{"id"});
    ++n;
    spec.Band = std::move(bands);
    spec.Equi = std::move(equi);
    auto r = run(spec, {}, st);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.end.Complete());
    std::vector<std::string> ids;
    for (const auto& row : r.rows) {
      auto p = row.find("b{id=");
      ids.push_back(p == std::string::npos ? "-" : row.substr(p + 5, row.find('}', p) - p - 5));
    }
    return ids;
  }
  int n = 0;
};

TEST_F(JoinBands, Windows) {
  const std::vector<std::string> vals = {"7", "11", "4", "10", "5"};  // ids 0..4
  struct tc {
    const char* name;
    std::string aRow;
    JoinBand band;
    std::vector<std::string> want;  // ids of b in output order
  } cases[] = {
      {"lower bound only, closed", "[ lo = 10 ]", {"t", "a.lo", "", false, false}, {"3", "1"}},
      {"both ends open", "[ lo = 5; hi = 10 ]", {"t", "a.lo", "a.hi", true, true}, {"0"}},
      {"both ends closed", "[ lo = 5; hi = 10 ]", {"t", "a.lo", "a.hi", false, false}, {"4", "0", "3"}},
      {"upper bound only, open", "[ hi = 7 ]", {"t", "", "a.hi", false, true}, {"2", "4"}},
      {"lower above upper", "[ lo = 9; hi = 6 ]", {"t", "a.lo", "a.hi", false, false}, {}},
      {"bare names read side 0", "[ lo = 5; hi = 10 ]", {"t", "lo + 0", "hi", true, false}, {"0", "3"}},
      {"a bound that is no number", "[ lo = \"x\" ]", {"t", "a.lo", "", false, false}, {}},
      {"a real bound between values", "[ lo = 6.5; hi = 10.5 ]", {"t", "a.lo", "a.hi", false, false},
       {"0", "3"}},
      {"a boolean bound counts as 1", "[ hi = true ]", {"t", "", "a.hi", false, false}, {}},
  };
  for (const auto& c : cases) {
    JoinStats st;
    EXPECT_EQ(window(vals, c.aRow, {c.band}, &st), c.want) << c.name;
    EXPECT_EQ(st.BandWindows, 1) << c.name;
    EXPECT_EQ(st.BandCandidates, static_cast<int64_t>(c.want.size())) << c.name;
    EXPECT_EQ(st.Pairs, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

// A bound that is a side attribute plus or minus a number is read straight
// from the row, with the language's arithmetic: the same windows as the tree
// gives the same bound written so that no shortcut applies.
TEST_F(JoinBands, ShiftedBoundsEqualTheTree) {
  const std::vector<std::string> vals = {"-3", "0", "1", "2", "5", "9.5", "-9223372036854775807", "true"};
  struct tc {
    const char* name;
    std::string aRow;
    std::string lo, hi;
    std::vector<std::string> want;
  } cases[] = {
      {"integer minus", "[ x = 3 ]", "a.x - 3", "a.x - 1", {"1", "2", "7", "3"}},
      {"plus a real, number first", "[ x = 3 ]", "0.5 + a.x", "a.x + 6.5", {"4", "5"}},
      {"number minus attribute", "[ x = 4 ]", "", "6 - a.x", {"6", "0", "1", "2", "7", "3"}},
      {"a real attribute", "[ x = 1.5 ]", "a.x - 1.5", "(a.x + 0.5)", {"1", "2", "7", "3"}},
      {"a boolean is 1", "[ x = true ]", "a.x - 1", "a.x + 0", {"1", "2", "7"}},
      {"a string gives no number", "[ x = \"3\" ]", "a.x - 1", "", {}},
      {"undefined gives no number", "[ y = 1 ]", "a.x - 1", "", {}},
      {"an error gives no number", "[ x = error ]", "", "a.x + 1", {}},
      {"integers wrap", "[ x = 9223372036854775807 ]", "", "a.x + 2", {"6"}},
      {"a real overflowing to infinity is an error", "[ x = 1.7976931348623157e308 ]", "", "a.x + 1e308", {}},
      {"bare names read side 0", "[ x = 1 ]", "x - 1", "1 + x", {"1", "2", "7", "3"}},
  };
  for (const auto& c : cases) {
    // Ties (1 and true) come in no fixed order.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    const std::vector<std::string> got = sorted(window(vals, c.aRow, {{"t", c.lo, c.hi, false, false}}));
    EXPECT_EQ(got, sorted(c.want)) << c.name;
    // The same bounds through the general path: multiplying by 1 keeps
    // every value and every failure of the sum.
    auto general = [](const std::string& b) { return b.empty() ? b : "(" + b + ") * 1"; };
    EXPECT_EQ(sorted(window(vals, c.aRow, {{"t", general(c.lo), general(c.hi), false, false}})), got) << c.name;
    JoinSpec spec;
    spec.Left = side("a", "a");
    spec.Right = side("b", "b");
    spec.Band = {{"t", c.lo, c.hi, false, false}};
    auto plan = compileJoin(kDefaultJoinLimits, spec);
    ASSERT_TRUE(plan) << plan.error().message();
    const bandPlan& bp = (*plan)->steps[0].band[0];
    EXPECT_EQ(bp.loSide, c.lo.empty() ? -1 : 0) << c.name;
    EXPECT_EQ(bp.hiSide, c.hi.empty() ? -1 : 0) << c.name;
  }
}

TEST_F(JoinBands, RowsWithoutANumberNeverMatch) {
  // undefined, a string, NaN and a list are no band values; true counts as 1.
  const std::vector<std::string> vals = {"undefined", "\"3\"", "real(\"NaN\")", "{ 2 }", "true", "2"};
  JoinStats st;
  EXPECT_EQ(window(vals, "[ lo = -100 ]", {{"t", "a.lo", "", false, false}}, &st),
            (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(st.BandCandidates, 2);
}

TEST_F(JoinBands, FurtherBandsFilterTheWindow) {
  const std::vector<std::string> vals = {"1", "2", "3", "4", "5", "6"};
  // The second band reads g (0 for even ids, 1 for odd): only g >= 1 passes.
  JoinStats st;
  EXPECT_EQ(window(vals, "[ lo = 2; hi = 5 ]",
                   {{"t", "a.lo", "a.hi", false, false}, {"g", "1", "", false, false}}, &st),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(st.BandCandidates, 4);  // the window held 2, 3, 4, 5
  EXPECT_EQ(st.Pairs, 4);           // every window row is an examined pair
}

TEST_F(JoinBands, ABandBesideAnEqualityFiltersTheBucket) {
  const std::vector<std::string> vals = {"1", "2", "3", "4", "5", "6"};
  JoinStats st;
  // The planner may hold either side here, so the order is the scan's.
  auto got = window(vals, "[ lo = 2; hi = 5; g = 0 ]", {{"t", "a.lo", "a.hi", false, false}}, &st, {{"g", "g"}});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"2", "4"}));  // ids 0, 2, 4 have g = 0; values 1, 3, 5
  EXPECT_EQ(st.BandWindows, 0);  // a hashed stage is never windowed
  EXPECT_EQ(st.Pairs, 3);
}

TEST_F(JoinBands, LeftAndAntiStepsKeepRowsWithAnEmptyWindow) {
  table("b", {"[ t = 1 ]", "[ t = 5 ]"});
  table("a", {"[ id = 0; lo = 0 ]", "[ id = 1; lo = 3 ]", "[ id = 2; lo = 9 ]"});
  auto spec = [](JoinKind kind) {
    JoinSpec s;
    s.Kind = kind;
    s.Left = side("a", "a", "", std::vector<std::string>{"id"});
    s.Right = side("b", "b", "", kind == JoinLeft ? std::optional<std::vector<std::string>>{{"t"}} : std::nullopt);
    s.Band = {{"t", "a.lo", "a.lo + 2", false, false}};
    return s;
  };
  EXPECT_EQ(run(spec(JoinLeft)).rows,
            (std::vector<std::string>{"a{id=0} b{t=1}", "a{id=1} b{t=5}", "a{id=2}"}));
  EXPECT_EQ(run(spec(JoinAnti)).rows, (std::vector<std::string>{"a{id=2}"}));
  EXPECT_EQ(run(spec(JoinSemi)).rows, (std::vector<std::string>{"a{id=0}", "a{id=1}"}));
}

TEST_F(JoinBands, PlannersKeepABandJoinAsWritten) {
  table("small", {"[ lo = 1; hi = 2 ]"});
  std::vector<std::string> big;
  for (int i = 0; i < 50; ++i) big.push_back(fmt::format("[ t = {} ]", i % 5));
  table("big", big);
  JoinSpec s;
  s.Left = side("big", "g");
  s.Right = side("small", "w");
  s.Band = {{"lo", "", "g.t", false, false}};
  JoinStats st;
  auto r = run(s, {}, &st);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rows.size(), 40u);  // t in 1..4 meets lo = 1
  EXPECT_FALSE(st.BuildSideSwapped);
  EXPECT_EQ(st.BuildSideWhy, "w is windowed on lo, which is a window over that side and not a condition between the two");
  EXPECT_EQ(st.BandWindows, 50);
}

TEST_F(JoinBands, CatalogAnswersBands) { EXPECT_TRUE(JoinsBands(*cat)); }

}  // namespace
}  // namespace rovel::db
