/*
 * Checks JoinAggregate by computing each answer a second way: the join's rows, or pairs found by a
 * nested loop, become plain value rows that aggregateValues folds, and the two results are
 * compared as text. Where a reference takes its column layout from compileJoinAgg, it leans on the
 * compile tests, which pin that layout by hand. The fixtures fill catalog tables and hand out a
 * join over them, to which a test adds group columns, aggregates and limits. Small tables serve
 * the bounds and errors; tables of thousands of rows serve the folding in parts and the pair
 * budget.
 */
#include "rovel/db/join/join_agg.h"

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/memory_budget.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

using collections::AggCount;
using collections::AggList;
using collections::AggRow;
using collections::AggSpec;
using collections::AggSum;
using collections::GroupCol;


// J.OWNER finds the column j.Owner already in place, since names match whatever their letter case,
// so the group and the sum both use index 0. COUNT(*) reads no column and gets -1. The two filters
// then take fresh columns, at indexes 1 and 2.
TEST(JoinAggCompile, ColumnsAreSharedAndFilterColumnsNamedFree) {
  JoinAggSpec s;
  s.GroupCols = {gc("j.Owner")};
  s.Aggs = {ag(AggSum, "J.OWNER", "j.Cpus > 1"), ag(AggCount, "*", "u.Group == \"g\"")};
  auto p = compileJoinAgg(s);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->attrs, (std::vector<std::string>{"j.Owner", "__joinfilter0_0", "__joinfilter1_0"}));
  EXPECT_EQ(p->groupCol, (std::vector<int64_t>{0}));
  EXPECT_EQ(p->aggCol, (std::vector<int64_t>{0, -1}));
  EXPECT_EQ(p->filterCol, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(p->aggs[0].Filter, "__joinfilter0_0");
  EXPECT_EQ(p->aggs[1].Filter, "__joinfilter1_0");
  // A filter column has a null entry in exprs, because its value comes from the plan's filters
  // instead. Code that walks exprs must test for null unless the spec has no filters.
  EXPECT_TRUE(p->exprs[0] && !p->exprs[1] && !p->exprs[2]);

  // A group column spelled like a filter column pushes the filter to the next name.
  s.GroupCols = {gc("__joinfilter0_0")};
  // The first number in the name is the aggregate's index and the second goes up until the name is
  // free: __joinfilter0_0 is now a group column, so aggregate 0 gets __joinfilter0_1.
  p = compileJoinAgg(s);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->aggs[0].Filter, "__joinfilter0_1");
}

TEST(JoinAggCompile, Refusals) {
  struct tc {
    const char* name;
    JoinAggSpec spec;
    std::string err;
  };
  auto spec = [](std::vector<GroupCol> g, std::vector<AggSpec> a) {
    JoinAggSpec s;
    s.GroupCols = std::move(g);
    s.Aggs = std::move(a);
    return s;
  };
  // This column and the argument below name valid attributes, so it is the filled Expr alone that
  // gets them refused.
  GroupCol withExpr = gc("j.Owner");
  withExpr.Expr = "j.Owner + 1";
  AggSpec argExpr = ag(AggSum, "j.Cpus");
  argExpr.Expr = "j.Cpus * 2";
  const tc cases[] = {
      {"group expr", spec({withExpr}, {}),
       "rovel-db: a join aggregate (put the expression in Attr) cannot group by an expression (j.Owner + 1)"},
      {"agg expr", spec({}, {argExpr}),
       "rovel-db: a join aggregate (put the expression in Arg) cannot take an expression argument (j.Cpus * 2)"},
      {"group parse", spec({gc("j.(")}, {}), "GROUP BY \"j.(\": "},
      {"arg parse", spec({}, {ag(AggSum, "1 +")}), "aggregate argument \"1 +\": "},
      {"filter parse", spec({}, {ag(AggCount, "*", "a ==")}), "aggregate filter \"a ==\": "},
  };
  for (const auto& c : cases) {
    auto p = compileJoinAgg(c.spec);
    ASSERT_FALSE(p) << c.name;
    // Only the start is compared, because in the three parse cases the parser's own text follows
    // the last colon.
    EXPECT_TRUE(p.error().message().starts_with(c.err)) << c.name << ": " << p.error().message();
  }
}

// Each row as "group|...value;...", in the rows' order.
std::vector<std::string> rowTexts(const std::vector<AggRow>& rows) { return aggTexts(rows); }

struct JoinAggTest : JoinCatalog {
  void SetUp() override {
    JoinCatalog::SetUp();
    std::vector<std::string> jobs;
    // The remainders make the expected numbers easy to derive: 60 jobs spread over 7 owners, and
    // Flag is true for 20 of them, the integer 1 for 20 and undefined for 20. The 7 owners fall
    // into 3 groups, g0 with o0, o3 and o6, the others with two owners each. Each owner has one
    // user row, so the join yields 60 rows.
    for (int i = 0; i < 60; ++i) {
      jobs.push_back(fmt::format("[ Owner = \"o{}\"; Cpus = {}; Flag = {} ]", i % 7, i % 5,
                                 i % 3 == 0 ? "true" : (i % 3 == 1 ? "1" : "undefined")));
    }
    table("jobs", jobs);
    std::vector<std::string> users;
    for (int i = 0; i < 7; ++i) users.push_back(fmt::format("[ Owner = \"o{}\"; Group = \"g{}\" ]", i, i % 3));
    table("users", users);
  }
  JoinSpec join() {
    JoinSpec s;
    s.Left = side("jobs", "j");
    s.Right = side("users", "u");
    s.Equi = {{"Owner", "Owner"}};
    return s;
  }
  // Sorting drops the order of the groups from the comparison. Tests that must also check the
  // order compare rowTexts directly.
  static std::vector<std::string> texts(const std::vector<AggRow>& rows) {
    std::vector<std::string> out = rowTexts(rows);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The join aggregate equals the row engine over Join's own rows.
TEST_F(JoinAggTest, EqualsTheRowEngineOverJoinsRows) {
  JoinAggSpec s;
  s.Join = join();
  s.GroupCols = {gc("u.Group")};
  s.Aggs = {ag(AggCount, "*"), ag(AggSum, "j.Cpus"), ag(AggCount, "*", "j.Flag"),
            ag(AggSum, "J.CPUS", "j.Cpus > 2")};
  {
    JoinStats st;
    auto got = JoinAggregate(*cat, {}, &st, nullptr, s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(st.Groups, 3);

    // The reference: Join's composite rows, each expression evaluated on its own.
    auto seq = Join(*cat, s.Join, {}, nullptr);
    ASSERT_TRUE(seq);
    std::vector<std::vector<Value>> rows;
    auto e = [](const char* t) { return *parser::ParseExpr(t); };
    const auto g = e("u.Group"), cpus = e("j.Cpus"), flag = e("j.Flag"), big = e("j.Cpus > 2");
    (*seq)([&](const RovelPtr& r) {
      // The order of these four values fixes the column numbers in the layout below: group 0, Cpus
      // 1, Flag 2 and the comparison 3. Returning true asks the join for the next row.
      rows.push_back({r->EvaluateExpr(g), r->EvaluateExpr(cpus), r->EvaluateExpr(flag), r->EvaluateExpr(big)});
      return true;
    });
    EXPECT_EQ(rows.size(), 60u);
    // The lists after the aggregates give the group column, then each aggregate's argument column,
    // then its filter column, with -1 for none. The last sum reads column 1 and counts a row only
    // when column 3 is true. The column named c is the same for both sums, as j.Cpus and J.CPUS
    // are one attribute.
    collections::aggLayout layout{{ag(AggCount, "*"), ag(AggSum, "c"), ag(AggCount, "*"), ag(AggSum, "c")},
                                  {0},
                                  {-1, 1, -1, 1},
                                  {-1, -1, 2, 3}};
    // The source must stop as soon as the consumer returns false, which is how the engine ends a
    // fold early.
    auto want = collections::aggregateValues(
        [&](const collections::AggRowConsumer& c) {
          for (const auto& r : rows)
            if (!c(r)) return;
        },
        {"g", "c", "f", "b"}, {gc("g")}, nullptr, 1000, layout);
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(texts(*got), texts(*want));
  }
  // Only a boolean true counts under a filter: Flag 1 and undefined do not.
  auto got = JoinAggregate(*cat, {}, nullptr, nullptr, [&] {
    JoinAggSpec one;
    one.Join = join();
    one.Aggs = {ag(AggCount, "*", "j.Flag"), ag(AggCount, "*")};
    return one;
  }());
  ASSERT_TRUE(got) << got.error().message();
  // With no group columns the whole join folds into a single row.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Values, (std::vector<std::string>{"20", "60"}));
}

TEST_F(JoinAggTest, GroupBoundRefusesAtTheFirstGroupBeyondIt) {
  JoinAggSpec s;
  s.Join = join();
  s.GroupCols = {gc("j.Owner")};
  s.Aggs = {ag(AggCount, "*")};
  s.MaxGroups = 3;
  JoinStats st;
  auto got = JoinAggregate(*cat, {}, &st, nullptr, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "the join aggregate produced 4 groups, more than the 3 it may return; group by something coarser, or "
            "raise JoinAggSpec.MaxGroups (up to 1000000)");
  EXPECT_EQ(st.Groups, 4);
  // The run stopped at the fourth owner, long before the 60 joined rows.
  EXPECT_LT(st.Rows, 20);
  // The bound is inclusive: there are 7 owners, so a limit of 7 lets them all through, while 3
  // failed on the fourth.
  s.MaxGroups = 7;
  got = JoinAggregate(*cat, {}, &st, nullptr, s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(st.Groups, 7);
}

TEST_F(JoinAggTest, BoundsLimitsAndCancellation) {
  JoinAggSpec s;
  s.Join = join();
  s.GroupCols = {gc("u.Group")};
  s.Aggs = {ag(AggList, "j.Cpus")};
  // The smallest groups join 17 rows each, so a cap of two listed values must leave some out in
  // every group. Elided has one entry per aggregate, and going over this cap is reported there and
  // is no error.
  s.MaxListValues = 2;
  auto got = JoinAggregate(*cat, {}, nullptr, nullptr, s);
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& r : *got) {
    ASSERT_EQ(r.Elided.size(), 1u);
    EXPECT_GT(r.Elided[0], 0);
  }

  // The join's own row limit fails the whole aggregate.
  JoinLimits few;
  // The join has 60 rows, so it passes this limit midway. No partial groups come back, only the
  // join's error.
  few.MaxRows = 10;
  JoinStats st;
  got = JoinAggregate(*cat, few, &st, nullptr, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the join produced more than 10 rows; narrow it with a constraint");

  // A cancellation before the join finishes.
  int calls = 0;
  // The callback asks to stop from its sixth call on, so this passes only if the run polls it at
  // least six times before it ends.
  got = JoinAggregate(*cat, {}, nullptr, [&] { return ++calls > 5; }, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the join aggregate was abandoned before it finished");

  // The join's own refusals come back as they are.
  JoinAggSpec bad = s;
  bad.Join.Right.Table = "nosuch";
  got = JoinAggregate(*cat, {}, nullptr, nullptr, bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no such table: nosuch");
}


// Many chunks of scan rows, so that the lanes fold parts and merge them: the
// groups, their order and every value equal the row engine over Join's own
// rows, including where parts cannot merge exactly (reals, the group bound)
// and the serial fold answers.
struct JoinAggLanesTest : JoinCatalog {
  void SetUp() override {
    JoinCatalog::SetUp();
    std::vector<std::string> jobs;
    // 503 is prime and does not divide 7919, so M runs through all of 0 to 502 before it repeats.
    // Slots end at 499, so jobs with M 500, 501 or 502, at most 54 of the 9000, meet no machine.
    // Cpus runs from -3 to 13, which puts negative numbers in the sums, and two of the tags differ
    // only in letter case.
    for (int i = 0; i < 9000; ++i) {
      jobs.push_back(fmt::format("[ Key = {}; M = {}; Cpus = {}; Frac = {}; Tag = \"{}\" ]", i, (i * 7919) % 503,
                                 (i * 31) % 17 - 3, (i % 9) / 4.0, i % 3 == 0 ? "A" : (i % 3 == 1 ? "a" : "b")));
    }
    table("jobs", jobs);
    std::vector<std::string> machines;
    // 500 machines cover all 211 sites and 4 racks, so grouping by site gives many groups and
    // grouping by rack few large ones.
    for (int m = 0; m < 500; ++m)
      machines.push_back(fmt::format("[ Slot = {}; Site = \"s{}\"; Rack = {} ]", m, (m * 13) % 211, m % 4));
    table("machines", machines);
  }
  JoinSpec join(JoinKind kind = JoinInner) {
    JoinSpec s;
    s.Kind = kind;
    s.Left = side("jobs", "j");
    s.Right = side("machines", "m");
    s.Equi = {{"M", "Slot"}};
    s.Cond = {"j.M == m.Slot"};
    return s;
  }
  // The reference: the row engine over Join's composite rows.
  base::Result<std::vector<AggRow>> reference(const JoinAggSpec& s) {
    auto plan = compileJoinAgg(s);
    if (!plan) return std::unexpected(plan.error());
    auto seq = Join(*cat, s.Join, kJoinAggLimits, nullptr);
    if (!seq) return std::unexpected(seq.error());
    std::vector<std::vector<Value>> rows;
    (*seq)([&](const RovelPtr& r) {
      std::vector<Value> row;
      // A row gets one value per plan column, in plan order, because the layout addresses columns
      // by index. Filter columns have no expression, so they take undefined here as a placeholder
      // and the next loop overwrites it. Skipping them would shift every later column.
      for (size_t i = 0; i < plan->attrs.size(); ++i)
        row.push_back(plan->exprs[i] ? r->EvaluateExpr(plan->exprs[i]) : NewUndefinedValue());
      for (size_t i = 0; i < plan->filters.size(); ++i)
        if (plan->filters[i]) row[static_cast<size_t>(plan->filterCol[i])] = r->EvaluateExpr(plan->filters[i]);
      rows.push_back(std::move(row));
      return true;
    });
    collections::aggLayout layout{plan->aggs, plan->groupCol, plan->aggCol, plan->filterCol,
                                  joinAggMaxGroups(s.MaxGroups)};
    // The filters already reach the engine as column indexes in filterCol, so the names are
    // cleared, as in the layout written by hand in the smaller test, whose aggregates carry none.
    for (auto& a : layout.aggs) a.Filter.clear();
    return collections::aggregateValues(
        [&](const collections::AggRowConsumer& c) {
          for (const auto& r : rows)
            if (!c(r)) return;
        },
        plan->attrs, s.GroupCols, nullptr, joinAggMaxList(s.MaxListValues), layout);
  }
};

TEST_F(JoinAggLanesTest, PartsMergedInScanOrderEqualTheSerialFold) {
  using namespace collections;
  struct tc {
    const char* name;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    JoinKind kind = JoinInner;
    int64_t maxGroups = 0;
  };
  // Each case aims at one way of folding. The left join keeps the jobs without a machine, so they
  // fall under an undefined Site. The last case groups by Key, which is unique, so each joined row
  // opens a new group and the 101st breaks the bound of 100.
  const tc cases[] = {
      {"site", {gc("m.Site")},
       {ag(AggCount, "*"), ag(AggSum, "j.Cpus"), ag(AggAvg, "j.Cpus"), ag(AggMin, "j.Cpus"), ag(AggMax, "j.Key"),
        ag(AggMedian, "j.Cpus"), ag(AggCountDistinct, "j.Tag"), ag(AggSum, "j.Key", "j.Cpus > 4")}},
      {"two columns", {gc("m.Rack"), gc("j.Tag")}, {ag(AggCount, "*"), ag(AggPercentile, "j.Key")}},
      {"reals", {gc("m.Rack")}, {ag(AggSum, "j.Frac"), ag(AggAvg, "j.Frac"), ag(AggMax, "j.Frac")}},
      {"ungrouped", {}, {ag(AggCount, "*"), ag(AggSum, "j.Cpus")}},
      {"list", {gc("m.Rack")}, {ag(AggList, "j.Tag")}},
      {"left", {gc("m.Site")}, {ag(AggCount, "*"), ag(AggCount, "m.Slot")}, JoinLeft},
      {"group bound", {gc("j.Key")}, {ag(AggCount, "*")}, JoinInner, 100},
  };
  for (const auto& c : cases) {
    JoinAggSpec s;
    s.Join = join(c.kind);
    s.GroupCols = c.groups;
    s.Aggs = c.aggs;
    for (auto& a : s.Aggs)
      if (a.Func == AggPercentile) a.Param = 0.25;
    s.MaxGroups = c.maxGroups;
    JoinStats st;
    auto got = JoinAggregate(*cat, {}, &st, nullptr, s);
    auto want = reference(s);
    // A refused run has no rows to compare, so this case checks only the counters: the group count
    // stops at 101, one past the bound.
    if (c.maxGroups > 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(st.Groups, c.maxGroups + 1) << c.name;
      EXPECT_LT(st.Rows, 1000) << c.name;  // the serial fold stopped at the first group beyond the bound
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_TRUE(want) << c.name << ": " << want.error().message();
    // The texts are compared unsorted, so merging the parts in another order would fail here even
    // with every value right.
    EXPECT_EQ(rowTexts(*got), rowTexts(*want)) << c.name;
    EXPECT_EQ(st.ScanRows, 9000) << c.name;
    EXPECT_EQ(st.Groups, static_cast<int64_t>(got->size())) << c.name;
  }
}

// The groups draw from the server's memory budget in the lanes' parts and
// in the serial fold alike: past one query's share the aggregate is refused
// with the budget's error naming the setting, with room it answers as the
// row engine over Join's rows does, and the budget is whole after both.
TEST_F(JoinAggLanesTest, GroupsDrawFromTheMemoryBudget) {
  using namespace collections;
  base::MemoryBudget& b = base::MemoryBudget::Server();
  // The budget is one object shared by the whole process. A failed ASSERT returns from the test at
  // once, so the share is put back to 0 in a destructor, or later tests would run under the small
  // share.
  struct restore {
    base::MemoryBudget& b;
    ~restore() { b.SetQueryShare(0); }
  } back{b};
  const struct {
    const char* name;
    std::vector<AggSpec> aggs;
  } cases[] = {
      {"folded in lanes", {ag(AggCount, "*"), ag(AggSum, "j.Cpus")}},
      {"serial fold", {ag(AggSum, "j.Frac")}},
      {"count distinct", {ag(AggCountDistinct, "j.Tag")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinAggSpec s;
    s.Join = join();
    s.GroupCols = {gc("j.Key")};
    s.Aggs = c.aggs;
    // 256 << 10 is 262144. Grouping by the unique Key makes nearly 9000 groups, which leaves about
    // 29 for each, too little in all three cases.
    b.SetQueryShare(256 << 10);
    auto refused = JoinAggregate(*cat, {}, nullptr, nullptr, s);
    ASSERT_FALSE(refused);
    const std::string& m = refused.error().message();
    EXPECT_TRUE(base::Is(refused.error(), base::ErrMemoryBudget)) << m;
    EXPECT_TRUE(m.starts_with("aggregate: ")) << m;
    EXPECT_NE(m.find("VELMARDB_QUERY_MEMORY"), std::string::npos) << m;
    // A refused run must give back all it drew, or each refusal would shrink the budget for later
    // queries.
    EXPECT_EQ(b.Used(), 0);
    b.SetQueryShare(0);
    auto got = JoinAggregate(*cat, {}, nullptr, nullptr, s);
    auto want = reference(s);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message();
    // At most 54 jobs find no machine, so at least 8946 groups are left.
    EXPECT_GT(got->size(), 8000u);
    EXPECT_EQ(rowTexts(*got), rowTexts(*want));
    EXPECT_EQ(b.Used(), 0);
  }
}

// COUNT(*) and SUM over generated tables against a nested loop over the
// records, keys compared as the join compares them (keyEqual): strings in
// several letter cases, integers beside equal and unequal reals, keys
// missing, undefined or of other kinds, several held rows to a key, empty
// sides; more scan rows than one chunk, so that lanes fold parts. Each case also runs with
// the pair budget at the join's own pairs, which must answer alike, and one
// below them, which must be refused.
struct JoinAggKeysTest : JoinAggTest {
  // kind 0: strings; 1: integers and reals; 2: anything, or nothing.
  static std::string keyOf(int kind, std::mt19937& rng, int n) {
    // One number gives the same host name in three letter cases, for example node007 and NODE007,
    // so keys drawn apart can differ in case alone.
    static const char* cases[] = {"node{:03}.example.org", "NODE{:03}.EXAMPLE.ORG", "Node{:03}.Example.Org"};
    // Kinds 0 and 1 go straight to their own case, while kind 2 draws one of all eight. Cases 6
    // and 7 cut n to 0, 1 or 2 and write it as an integer and as a string, so that 1 and "1" often
    // meet as keys.
    switch (kind == 2 ? static_cast<int>(rng() % 8) : kind) {
      case 0: return "K = \"" + fmt::format(fmt::runtime(cases[rng() % 3]), n) + "\"; ";
      // One key in four is a real. For n = 5 it is 5.0, which equals the integer 5, or 5.5, which
      // equals no integer.
      case 1: return rng() % 4 == 0 ? fmt::format("K = {}.{}; ", n, rng() % 2 ? "0" : "5") : fmt::format("K = {}; ", n);
      case 2: return "";
      case 3: return "K = undefined; ";
      case 4: return n % 2 ? "K = true; " : "K = false; ";
      case 5: return fmt::format("K = {{ {} }}; ", n);
      case 6: return fmt::format("K = {}; ", n % 3);
      default: return fmt::format("K = \"{}\"; ", n % 3);
    }
  }
};

TEST_F(JoinAggKeysTest, CountAndSumEqualANestedLoop) {
  using namespace collections;
  struct tc {
    const char* name;
    int kind;
    int scanRows, heldRows;
    bool grouped;
  };
  const tc cases[] = {
      {"strings", 0, 3000, 300, true},      {"strings ungrouped", 0, 3000, 300, false},
      {"numbers", 1, 3000, 300, true},      {"anything", 2, 3000, 200, true},
      {"one held row a key", 0, 2500, 100, true}, {"empty scan side", 0, 0, 50, true},
      {"empty scan ungrouped", 1, 0, 50, false},  {"empty held side", 0, 2500, 0, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    // The seed depends only on the case's position, so a failure repeats with the same tables.
    // Adding a case in the middle changes the data of those after it.
    std::mt19937 rng(static_cast<unsigned>(17 + round));
    const std::string scanName = fmt::format("scan{}", round), heldName = fmt::format("held{}", round);
    ++round;
    std::vector<std::string> scan, held;
    // Scan keys are drawn from 0 to 119 but held keys use 0 to 99, so some scan rows find no
    // partner. With 300 held rows each number occurs three times on the held side, with 100 only
    // once.
    for (int i = 0; i < c.scanRows; ++i)
      scan.push_back(fmt::format("[ {}C = {} ]", keyOf(c.kind, rng, static_cast<int>(rng() % 120)), i % 13 - 4));
    for (int m = 0; m < c.heldRows; ++m)
      held.push_back(fmt::format("[ {}G = \"g{}\"; W = {} ]", keyOf(c.kind, rng, m % 100), m % 7, m));
    table(scanName, scan);
    table(heldName, held);

    JoinAggSpec s;
    s.Join.Left = side(scanName, "s");
    s.Join.Right = side(heldName, "h");
    s.Join.Equi = {{"K", "K"}};
    if (c.grouped) s.GroupCols = {gc("h.G")};
    s.Aggs = {ag(AggCount, "*"), ag(AggSum, "s.C")};

    // The reference: every pair of records whose keys are equal, folded by the row engine.
    auto plan = compileJoinAgg(s);
    ASSERT_TRUE(plan) << plan.error().message();
    auto records = [](const std::vector<std::string>& texts) {
      std::vector<RovelPtr> out;
      for (const auto& t : texts) out.push_back(Rovel::FromAST(parseRec(t)));
      return out;
    };
    const std::vector<RovelPtr> scanRecs = records(scan), heldRecs = records(held);
    std::vector<Value> heldKeys;
    for (const auto& b : heldRecs) heldKeys.push_back(b->EvaluateAttr("K"));
    std::vector<std::vector<Value>> rows;
    for (const auto& a : scanRecs) {
      const Value key = a->EvaluateAttr("K");
      // Every held record is tried, with no hashing, so the reference depends on keyEqual alone.
      // Held keys were evaluated once beforehand, in the same order as heldRecs, and are found by
      // the same index.
      for (size_t m = 0; m < heldRecs.size(); ++m) {
        const RovelPtr& b = heldRecs[m];
        if (!keyEqual(key, heldKeys[m])) continue;
        // Both records are nested under the join's aliases so that the plan's expressions, such as
        // s.C and h.G, resolve as they do on a joined row.
        auto pair = Rovel::New();
        pair->InsertAttrRovel("s", a.get());
        pair->InsertAttrRovel("h", b.get());
        std::vector<Value> row;
        // The spec has no filters, so every plan column has an expression and no null test is
        // needed.
        for (const auto& e : plan->exprs) row.push_back(pair->EvaluateExpr(e));
        rows.push_back(std::move(row));
      }
    }
    collections::aggLayout layout{plan->aggs, plan->groupCol, plan->aggCol, plan->filterCol,
                                  joinAggMaxGroups(0)};
    auto want = collections::aggregateValues(
        [&](const collections::AggRowConsumer& f) {
          for (const auto& r : rows)
            if (!f(r)) return;
        },
        plan->attrs, s.GroupCols, nullptr, joinAggMaxList(0), layout);
    ASSERT_TRUE(want) << c.name << ": " << want.error().message();

    JoinStats st;
    auto got = JoinAggregate(*cat, {}, &st, nullptr, s);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(texts(*got), texts(*want)) << c.name;
    EXPECT_EQ(st.Rows, static_cast<int64_t>(rows.size())) << c.name;

    JoinLimits atBudget;
    // The first run had no pair limit set and reported how many pairs it examined. A budget of
    // exactly that many must still pass, and one less must fail, which pins the limit as
    // inclusive.
    atBudget.MaxPairs = st.Pairs;
    auto at = JoinAggregate(*cat, atBudget, nullptr, nullptr, s);
    ASSERT_TRUE(at) << c.name << ": " << at.error().message();
    EXPECT_EQ(texts(*at), texts(*want)) << c.name;
    // With no pairs examined there is no smaller budget to try, as the limit would become -1.
    if (st.Pairs > 0) {
      JoinLimits below;
      below.MaxPairs = st.Pairs - 1;
      auto over = JoinAggregate(*cat, below, nullptr, nullptr, s);
      ASSERT_FALSE(over) << c.name;
      EXPECT_EQ(over.error().message(),
                fmt::format("the join examined more than {} candidate pairs; it needs a more selective condition",
                            st.Pairs - 1))
          << c.name;
    }
    // The tables go when their case is done: each holds its shards' files.
    ASSERT_TRUE(cat->DropTable(scanName));
    ASSERT_TRUE(cat->DropTable(heldName));
  }
}

TEST(JoinAggBounds, DefaultsAndCeilings) {
  struct tc {
    int64_t groups, list, wantGroups, wantList;
  };
  // Zero and negative requests take the defaults, 100000 groups and 1000 list values. Requests
  // above the ceilings are cut to 1000000 and 10000, and anything between is kept.
  const tc cases[] = {{0, 0, 100000, 1000},
                      {-5, -1, 100000, 1000},
                      {2000000, 50000, 1000000, 10000},
                      {12, 34, 12, 34}};
  for (const auto& c : cases) {
    EXPECT_EQ(joinAggMaxGroups(c.groups), c.wantGroups) << c.groups;
    EXPECT_EQ(joinAggMaxList(c.list), c.wantList) << c.list;
  }
}

}  // namespace
}  // namespace rovel::db
