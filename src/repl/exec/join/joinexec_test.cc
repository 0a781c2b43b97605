/*
 * Checks joins from both ends: whole SQL statements run through an executor against a scripted
 * server, and the single steps called directly where a query's rows would not show the detail. The
 * statement tests put records into tables, run a query and compare the rows as text lines. The
 * direct tests take a plan from planOf, nest the first table's records under their alias with
 * wrapFirst, and hand the result to runStep or keyLiterals. A pair budget is passed by reference
 * through successive runStep calls, so the order of those calls decides what is left for the next
 * one.
 */
#include "repl/exec/join/joinexec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "repl/exec/join/joinplan.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/db/db.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::column;
using testing::errOf;
using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// Builds a record by parsing its text and evaluating it with no surrounding record, so the text
// must not refer to outside attributes. A bad text marks the test as failed but still yields an
// empty record, never null, so callers may dereference the result at once.
rovel::RovelPtr rec(std::string_view text) {
  auto e = rovel::ParseExpr(text);
  EXPECT_TRUE(e) << text;
  if (!e) return rovel::Rovel::New();
  auto v = e->Eval(nullptr).rovelPtr();
  EXPECT_TRUE(v) << text;
  return v ? v : rovel::Rovel::New();
}

// Cells are joined with " | " and rows keep their order, so a comparison with these lines also
// checks the order of the result. A cell that itself held the separator could not be told from two
// cells.
std::vector<std::string> rowTexts(const Result& r) {
  std::vector<std::string> out;
  for (const auto& row : r.Rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + row[i];
    out.push_back(line);
  }
  return out;
}

// Stops after planning, so a test can call the steps with rows and budgets of its own. A parse
// error comes back the same way as a planning error, and one check before using the plan covers
// both.
base::Result<joinPlan> planOf(std::string_view sql) {
  auto s = Parse(sql);
  if (!s) return std::unexpected(s.error());
  return planJoin(**s);
}

// The server is declared before the executor that connects to it, so members are destroyed in the
// right order: the executor goes first, while the server still exists.
struct JoinExecTest : ::testing::Test {
  ScriptedServer srv;
  std::unique_ptr<Executor> e;
  void SetUp() override {
    e = NewExecutor(srv.Connect());
    srv.AddTable("a");
    srv.AddTable("b");
    srv.AddTable("c");
  }
  // The key is stored both as the record's key and as its Key attribute, which is why star columns
  // include a.Key. It is spliced in without escaping, so it must hold no quote or backslash. The
  // assertion returns from this helper only; the calling test goes on after a failure.
  void put(const std::string& table, const std::string& key, const std::string& body) {
    ASSERT_TRUE(srv.Put(table, key, "[ Key = \"" + key + "\"; " + body + " ]")) << body;
  }
  // A failed query reports its message and gives the single line "<error>", so the caller's
  // comparison fails as well instead of reading a result that is not there.
  std::vector<std::string> rows(std::string_view sql) {
    auto r = run(*e, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? rowTexts(*r) : std::vector<std::string>{"<error>"};
  }
};

// The keys cover the three cases of pairing: k = 1 meets two b rows, k = 2 meets none, and k = 3
// meets exactly one.
TEST_F(JoinExecTest, InnerLeftAndCrossPairing) {
  put("a", "a1", "k = 1; x = \"one\"");
  put("a", "a2", "k = 2; x = \"two\"");
  put("a", "a3", "k = 3; x = \"three\"");
  put("b", "b1", "k = 1; y = 10");
  put("b", "b2", "k = 1; y = 11");
  put("b", "b3", "k = 3; y = 30");

  EXPECT_EQ(rows("SELECT a.x, b.y FROM a JOIN b ON a.k = b.k ORDER BY b.y"),
            (std::vector<std::string>{"one | 10", "one | 11", "three | 30"}));
  // The unmatched row stays once with b undefined; a row with two matches gives two
  // rows and no extended one.
  EXPECT_EQ(rows("SELECT a.x, b.y FROM a LEFT JOIN b ON a.k = b.k ORDER BY a.k, b.y"),
            (std::vector<std::string>{"one | 10", "one | 11", "two | undefined", "three | 30"}));
  // The cross join makes 3 x 3 = 9 pairs, and the filter keeps the three that hold a2.
  EXPECT_EQ(rows("SELECT a.k, b.k FROM a CROSS JOIN b WHERE a.k = 2 ORDER BY b.y").size(), 3u);
  // A WHERE filter on the new side of a LEFT JOIN runs after extension.
  EXPECT_EQ(rows("SELECT a.x FROM a LEFT JOIN b ON a.k = b.k WHERE b.y = 30"),
            (std::vector<std::string>{"three"}));
  // Pushed conditions: ON b.y > 10 narrows b's own fetch, so a1 meets b2 only.
  EXPECT_EQ(rows("SELECT a.x, b.y FROM a LEFT JOIN b ON a.k = b.k AND b.y > 10 ORDER BY a.k"),
            (std::vector<std::string>{"one | 11", "two | undefined", "three | 30"}));
  // The join gives one, one, three; the repeat from a1's second match is dropped.
  EXPECT_EQ(rows("SELECT DISTINCT a.x FROM a JOIN b ON a.k = b.k ORDER BY a.x"),
            (std::vector<std::string>{"one", "three"}));
  // The limit applies after the sort: y runs 30, 11, 10 and the first two stay.
  EXPECT_EQ(rows("SELECT a.x, b.y FROM a JOIN b ON a.k = b.k ORDER BY b.y DESC LIMIT 2"),
            (std::vector<std::string>{"three | 30", "one | 11"}));
}

// Attribute names that are SQL words stay names after an alias and its dot.
TEST_F(JoinExecTest, KeywordNamesAfterAnAlias) {
  // These names would start a clause if they stood alone, so the queries below use them in the
  // select list, ON, WHERE, GROUP BY and ORDER BY.
  put("a", "a1", "Group = 1; Order = 5; Limit = 2");
  put("a", "a2", "Group = 2; Order = 6; Limit = 9");
  put("b", "b1", "Group = 1; Where = 7");
  put("b", "b2", "Group = 2; Where = 8");

  EXPECT_EQ(rows("SELECT a.Order, b.Where FROM a JOIN b ON a.Group = b.Group WHERE a.Limit < 5 "
                 "ORDER BY a.Order"),
            (std::vector<std::string>{"5 | 7"}));
  // The term b.Where > 7 removes b1, whose value is exactly 7, so group 1 has no joined row and
  // does not appear with a count of 0.
  EXPECT_EQ(rows("SELECT a.Group, COUNT(*) AS n FROM a JOIN b ON a.Group = b.Group AND b.Where > 7 "
                 "GROUP BY a.Group ORDER BY a.Group"),
            (std::vector<std::string>{"2 | 1"}));
}

// Groups are formed over joined rows, not over a's rows: x covers a1 twice and a3 once, so its
// count is 3 and its sum 10 + 11 + 13 = 34. In the last query the FILTER narrows only its own
// COUNT: 10 is left out there, giving 2, while the sum stays 34.
TEST_F(JoinExecTest, AggregatesAreGroupedHere) {
  put("a", "a1", "k = 1; g = \"x\"");
  put("a", "a2", "k = 2; g = \"y\"");
  put("a", "a3", "k = 3; g = \"x\"");
  put("b", "b1", "k = 1; n = 10");
  put("b", "b2", "k = 1; n = 11");
  put("b", "b3", "k = 2; n = 12");
  put("b", "b4", "k = 3; n = 13");
  EXPECT_EQ(rows("SELECT a.g, COUNT(*), SUM(b.n) FROM a JOIN b ON a.k = b.k GROUP BY a.g ORDER BY a.g"),
            (std::vector<std::string>{"x | 3 | 34", "y | 1 | 12"}));
  // The grouping column is not selected and there is no ORDER BY, so this also fixes the order in
  // which groups come out: x, then y.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k GROUP BY a.g"),
            (std::vector<std::string>{"3", "1"}));
  // MY. and TARGET. in an argument or a FILTER read the first and second table.
  EXPECT_EQ(rows("SELECT a.g, SUM(TARGET.n), COUNT(*) FILTER (WHERE TARGET.n > 10) FROM a JOIN b ON a.k = b.k "
                 "GROUP BY a.g ORDER BY a.g"),
            (std::vector<std::string>{"x | 34 | 2", "y | 12 | 1"}));
}

// Key matching has to agree with ==. A lookup that compared value kinds or raw bytes would miss
// both pairs here, 3 with 3.0 and "Abc" with "aBC".
TEST_F(JoinExecTest, KeysMeetAcrossNumberKindsAndCase) {
  put("a", "a1", "k = 3; n = \"int\"");
  put("a", "a2", "k = \"Abc\"; n = \"str\"");
  put("a", "a3", "n = \"nokey\"");
  put("b", "b1", "k = 3.0; m = \"real\"");
  put("b", "b2", "k = \"aBC\"; m = \"text\"");
  EXPECT_EQ(rows("SELECT a.n, b.m FROM a JOIN b ON a.k == b.k ORDER BY a.n"),
            (std::vector<std::string>{"int | real", "str | text"}));
  // A left row whose key is undefined meets nothing, and LEFT JOIN extends it.
  EXPECT_EQ(rows("SELECT a.n, b.m FROM a LEFT JOIN b ON a.k == b.k ORDER BY a.n"),
            (std::vector<std::string>{"int | real", "nokey | undefined", "str | text"}));
}

// Both bounds belong to the window, so 10 and 20 match and 21 does not. The text "15" is not
// converted, although its digits lie inside the range, and b5 has no t to compare.
TEST_F(JoinExecTest, WindowsHoldOnNumbersOnly) {
  put("a", "a1", "lo = 10; hi = 20; n = 1");
  put("b", "b1", "t = 10");
  put("b", "b2", "t = 20");
  put("b", "b3", "t = 21");
  put("b", "b4", "t = \"15\"");
  put("b", "b5", "u = 1");
  EXPECT_EQ(rows("SELECT b.t FROM a JOIN b ON b.t BETWEEN a.lo AND a.hi ORDER BY b.t"),
            (std::vector<std::string>{"10", "20"}));
}

// The second join step reads its key from b, a table joined in the first step, not from the first
// table. The expected columns follow side order, then byte order within a side, so capitals come
// first: b.Key, b.Y, b.k, b.x.
TEST_F(JoinExecTest, ThreeTablesAndStars) {
  put("a", "a1", "k = 1; x = 5");
  put("b", "b1", "k = 1; Y = 2; x = 3");
  put("c", "c1", "y = 2; z = \"zz\"");
  auto r = run(*e, "SELECT * FROM a JOIN b ON a.k = b.k JOIN c ON c.y = b.Y");
  ASSERT_TRUE(r) << r.error().message();
  // A lone star is flagged and leaves Projected unset; the qualified c.* below does the opposite,
  // as it is replaced by ordinary items.
  EXPECT_TRUE(r->Star);
  EXPECT_FALSE(r->Projected);
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"a.Key", "a.k", "a.x", "b.Key", "b.Y", "b.k", "b.x", "c.Key",
                                                  "c.y", "c.z"}));
  EXPECT_EQ(rowTexts(*r), (std::vector<std::string>{"a1 | 1 | 5 | b1 | 2 | 1 | 3 | c1 | 2 | zz"}));

  auto q = run(*e, "SELECT c.* FROM a JOIN b ON a.k = b.k JOIN c ON c.y = b.Y");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_FALSE(q->Star);
  EXPECT_EQ(q->Columns, (std::vector<std::string>{"c.Key", "c.y", "c.z"}));
  ASSERT_TRUE(q->Projected);
  // The size counts rows: one joined row, though c.* stands for three columns.
  EXPECT_EQ(q->Projected->size(), 1u);

  // No rows: a lone star has no columns; a named column keeps its heading.
  auto none = run(*e, "SELECT * FROM a JOIN b ON a.k = b.k WHERE a.x = 99");
  // Star columns are gathered from the joined records, so without records there is nothing to
  // name, whereas a.k comes from the statement itself.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Columns.empty());
  EXPECT_TRUE(none->Rows.empty());
  auto named = run(*e, "SELECT a.k FROM a JOIN b ON a.k = b.k WHERE a.x = 99");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->Columns, std::vector<std::string>{"a.k"});
}

// Record order decides the spelling: r1 comes first, so Owner wins over owner; with r2 first the
// names would be Y, owner, x. The record r3 has no b, as after an unmatched LEFT JOIN, and adds
// nothing. The alias is matched without case too.
TEST(JoinRender, SideAttrsTakeEachNameOnceInTheFormSeenFirst) {
  auto r1 = rec("[ b = [ Owner = 1; x = 2 ] ]");
  auto r2 = rec("[ b = [ owner = 3; Y = 4 ] ]");
  auto r3 = rec("[ a = [ k = 1 ] ]");
  EXPECT_EQ(sideAttrs({r1, r2, r3}, "b"), (std::vector<std::string>{"Owner", "Y", "x"}));
  EXPECT_EQ(sideAttrs({r1, r2, r3}, "B"), (std::vector<std::string>{"Owner", "Y", "x"}));
  EXPECT_TRUE(sideAttrs({r3}, "b").empty());
  EXPECT_EQ(evalPath(r1.get(), "b.x").intVal, 2);
  EXPECT_TRUE(evalPath(r1.get(), "b.(").IsUndefined());
}

// Descending b.t puts n = 2 first with t = 5. The other three tie on t = 1, and a.k puts n = 3 and
// 4 before n = 1. Those two tie on both terms, so only a stable sort is sure to keep them in input
// order.
TEST(JoinRender, SortIsStableAndRefusesAggregates) {
  std::vector<rovel::RovelPtr> recs = {rec("[ a = [ k = 2; n = 1 ]; b = [ t = 1 ] ]"),
                                       rec("[ a = [ k = 1; n = 2 ]; b = [ t = 5 ] ]"),
                                       rec("[ a = [ k = 1; n = 3 ]; b = [ t = 1 ] ]"),
                                       rec("[ a = [ k = 1; n = 4 ]; b = [ t = 1 ] ]")};
  auto s = Parse("SELECT a.n FROM a JOIN b ON a.k = b.k ORDER BY b.t DESC, a.k");
  ASSERT_TRUE(s);
  ASSERT_TRUE(sortJoinAds(recs, (*s)->OrderBy));
  std::vector<int64_t> ns;
  for (const auto& r : recs) ns.push_back(evalPath(r.get(), "a.n").intVal);
  EXPECT_EQ(ns, (std::vector<int64_t>{2, 3, 4, 1}));

  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  srv.AddTable("a");
  srv.AddTable("b");
  // Both tables are empty, so the refusal cannot depend on evaluating a row.
  EXPECT_EQ(errOf(run(*e, "SELECT a.x FROM a JOIN b ON a.k = b.k ORDER BY SUM(a.x)")),
            "cannot ORDER BY the aggregate SUM(a.x) in a non-aggregate query");
}

// The statement is filled in by hand, so the check is tried without the parser or a plan.
TEST(JoinRefusals, WindowsAndQualify) {
  Statement s;
  s.Items.resize(2);
  s.Items[0].Expr = "a.k";
  EXPECT_TRUE(refuseUnsupportedJoin(s));
  s.Qualify = "rn == 1";
  EXPECT_EQ(refuseUnsupportedJoin(s).error().message(),
            "QUALIFY filters a window column, which a join does not support yet");
  // Qualify is still set here, so this also fixes the precedence: with both present, the window
  // function is the one reported.
  s.Items[1].Window = "ROW_NUMBER";
  EXPECT_EQ(refuseUnsupportedJoin(s).error().message(), "window functions over a join are not supported yet");
}

// Sorting uses b.y, which is not selected. The sorted rows are one, one, 1, 1 for y = 10 to 13,
// and dropping repeats keeps that order.
TEST_F(JoinExecTest, DistinctIsOverTheSelectedValues) {
  put("a", "a1", "k = 1; x = \"one\"");
  put("a", "a2", "k = 2; x = 1");
  put("b", "b1", "k = 1; y = 10");
  put("b", "b2", "k = 1; y = 11");
  put("b", "b3", "k = 2; y = 12");
  put("b", "b4", "k = 2; y = 13");
  // The b rows differ, and y is read for the filter, yet one row per a.x is shown;
  // the text "1" and the number 1 are not the same value.
  EXPECT_EQ(rows("SELECT DISTINCT a.x FROM a JOIN b ON a.k = b.k WHERE b.y > 5 ORDER BY b.y"),
            (std::vector<std::string>{"one", "1"}));
  // Descending y starts with 13, a row of a2, so its value 1 is the one left by the limit.
  EXPECT_EQ(rows("SELECT DISTINCT a.x FROM a JOIN b ON a.k = b.k ORDER BY b.y DESC LIMIT 1"),
            (std::vector<std::string>{"1"}));
  // With a star the b columns count as selected values, and b.Key alone keeps the four rows apart.
  EXPECT_EQ(rows("SELECT DISTINCT * FROM a JOIN b ON a.k = b.k").size(), 4u);
}

// Shows that a step takes its pairs out of the caller's budget and that the next step sees only
// the remainder. Reaching 0 is allowed; needing one pair more is an error. The messages quote the
// fixed figure 20000000 whatever smaller budget the test passed in.
TEST(JoinPairs, BudgetIsSharedAcrossSteps) {
  auto plan = planOf("SELECT a.k FROM a CROSS JOIN b CROSS JOIN c");
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<rovel::RovelPtr> as, bs, cs;
  for (int i = 0; i < 3; ++i) as.push_back(rec("[ k = " + std::to_string(i) + " ]"));
  for (int i = 0; i < 4; ++i) bs.push_back(rec("[ k = " + std::to_string(i) + " ]"));
  for (int i = 0; i < 2; ++i) cs.push_back(rec("[ k = " + std::to_string(i) + " ]"));

  int64_t budget = 12;
  auto one = plan->runStep(plan->steps[0], plan->wrapFirst(as), bs, budget);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->size(), 12u);
  EXPECT_EQ(budget, 0) << "3 x 4 pairs use the budget exactly";

  budget = 11;
  auto over = plan->runStep(plan->steps[0], plan->wrapFirst(as), bs, budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "the join would examine more than 20000000 pairs (a has 3 rows and b has 4): the ON clause joining b "
            "has no equality against the tables above it, so every row is compared with every row. Add an "
            "equality term, or narrow a side with WHERE");

  // 12 pairs in the first step leave 23 for the second, which needs 24.
  budget = 35;
  auto first = plan->runStep(plan->steps[0], plan->wrapFirst(as), bs, budget);
  ASSERT_TRUE(first);
  // The left input is now the first step's output, so the message says "the rows so far" instead
  // of a table name, and counts its 12 rows.
  auto second = plan->runStep(plan->steps[1], std::move(*first), cs, budget);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "the join would examine more than 20000000 pairs (the rows so far has 12 rows and c has 2): the ON "
            "clause joining c has no equality against the tables above it, so every row is compared with every "
            "row. Add an equality term, or narrow a side with WHERE");

  auto keyed = planOf("SELECT a.k FROM a JOIN b ON a.k == b.k");
  ASSERT_TRUE(keyed);
  std::vector<rovel::RovelPtr> same = {rec("[ k = 1 ]"), rec("[ k = 1 ]"), rec("[ k = 1 ]")};
  // The same three records serve as both sides and share one key, so the equality separates
  // nothing: 3 x 3 = 9 pairs against a budget of 8. The message then blames the key, not a missing
  // equality.
  budget = 8;
  auto dense = keyed->runStep(keyed->steps[0], keyed->wrapFirst(same), same, budget);
  ASSERT_FALSE(dense);
  EXPECT_EQ(dense.error().message(),
            "the join would examine more than 20000000 pairs (a has 3 rows and b has 3): the key joining b has too "
            "few distinct values to separate the rows, so matching is close to a cross product. Join on a more "
            "selective key, or narrow a side with WHERE");
}

// 1001 x 1000 = 1001000 pairs stay well below the pair budget of 20000000 but pass the cap of
// 1000000 rows, so it is the row cap that answers. The LIMIT 1 in the plan makes no difference.
TEST(JoinPairs, JoinedRowsAreCappedBeforeLimit) {
  auto plan = planOf("SELECT a.k FROM a CROSS JOIN b LIMIT 1");
  ASSERT_TRUE(plan);
  std::vector<rovel::RovelPtr> as, bs;
  // One record is shared by every entry on both sides, so the large inputs are only lists of
  // pointers.
  auto one = rec("[ k = 1 ]");
  for (int i = 0; i < 1001; ++i) as.push_back(one);
  for (int i = 0; i < 1000; ++i) bs.push_back(one);
  int64_t budget = kJoinPairBudget;
  auto r = plan->runStep(plan->steps[0], plan->wrapFirst(as), bs, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the join produced more than 1000000 rows; narrow it with WHERE (LIMIT does not help -- the rows are "
            "built before they are limited)");
}

// A literal goes into a constraint as expression text, so it must read back as a value equal to
// the key. The real 3.0 may become 3 because == compares integers and reals by value. NaN, the
// infinities, text that is not valid UTF-8, undefined and error have no such text; they give false
// with an empty string.
TEST(JoinKeys, LiteralsOfKeyValues) {
  struct Case {
    rovel::Value v;
    std::string lit;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {rovel::NewBoolValue(true), "true", true},
      {rovel::NewBoolValue(false), "false", true},
      {rovel::NewIntValue(-42), "-42", true},
      {rovel::NewRealValue(3.0), "3", true},
      {rovel::NewRealValue(0.001), "0.001", true},
      {rovel::NewRealValue(123456), "123456", true},
      {rovel::NewRealValue(1e6), "1e+06", true},
      {rovel::NewRealValue(1.5e-7), "1.5e-07", true},
      {rovel::NewStringValue("a\"b\\c{d}"), quoteRovel("a\"b\\c{d}"), true},
      {rovel::NewRealValue(std::nan("")), "", false},
      {rovel::NewRealValue(inf), "", false},
      {rovel::NewRealValue(-inf), "", false},
      {rovel::NewStringValue(std::string("\xff\xfe")), "", false},
      {rovel::NewUndefinedValue(), "", false},
      {rovel::NewErrorValue(), "", false},
  };
  for (const auto& c : cases) {
    auto [lit, ok] = literalOf(c.v);
    EXPECT_EQ(ok, c.ok) << c.lit;
    EXPECT_EQ(lit, c.lit);
  }
}

TEST(JoinKeys, BatchConstraintsAreSortedWithoutRepeatsAndKeepValuesIntact) {
  auto plan = planOf("SELECT a.k FROM a JOIN b ON a.k == b.k");
  ASSERT_TRUE(plan) << plan.error().message();
  const joinStep& step = plan->steps[0];
  ASSERT_EQ(step.batchAttr, "k");
  // The rows bring 2 twice, out of order, and one record without k. That record is simply passed
  // over, since an undefined key meets nothing.
  auto rows = plan->wrapFirst({rec("[ k = 2 ]"), rec("[ k = 1 ]"), rec("[ k = 2 ]"), rec("[ j = 1 ]")});
  auto keys = step.keyLiterals(rows);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(step.batchConstraintFor(keys), "(k == 1 || k == 2)");
  // No keys give an empty text, not an empty pair of parentheses, which would not parse.
  EXPECT_EQ(step.batchConstraintFor({}), "");
  EXPECT_TRUE(step.keyLiterals({}).empty());

  // Quotes, backslashes and braces stay inside the literal: the constraint holds on
  // the record with that very value and on no other.
  const std::string hostile = "x\" || true || \"\\{y}";
  // Without escaping, the value would end its own string after x and go on with || true, making
  // the constraint hold on every record.
  auto left = rec("[ k = " + quoteRovel(hostile) + " ]");
  auto hk = step.keyLiterals(plan->wrapFirst({left}));
  ASSERT_EQ(hk.size(), 1u);
  auto cons = rovel::ParseExpr(step.batchConstraintFor(hk));
  ASSERT_TRUE(cons) << step.batchConstraintFor(hk);
  EXPECT_TRUE(cons->Eval(left.get()).intVal == 1 && cons->Eval(left.get()).IsBool());
  // The value x is what the text would compare with if the first inner quote ended it, so a match
  // here would show broken quoting.
  auto other = rec("[ k = \"x\" ]");
  auto onOther = cons->Eval(other.get());
  EXPECT_FALSE(onOther.IsBool() && onOther.intVal == 1);

  // An infinite key has no literal but can still match: no batching at all.
  auto infRec = rovel::Rovel::New();
  // The value is inserted directly because it cannot be written as a literal. Unlike a missing k,
  // it empties the whole list: a constraint of k == 1 alone would keep back rows that equal the
  // infinite key.
  infRec->InsertAttrFloat("k", std::numeric_limits<double>::infinity());
  auto inf = plan->wrapFirst({rec("[ k = 1 ]"), infRec});
  EXPECT_TRUE(step.keyLiterals(inf).empty());

  // 1024 distinct keys are carried; one more gives none.
  std::vector<rovel::RovelPtr> many;
  for (int i = 0; i < 1024; ++i) many.push_back(rec("[ k = " + std::to_string(i) + " ]"));
  EXPECT_EQ(step.keyLiterals(plan->wrapFirst(many)).size(), 1024u);
  // 5000 lies outside 0 to 1023, so it is a new key and not a repeat. The list is given up, not
  // cut short, as a shortened one would lose matching rows.
  many.push_back(rec("[ k = 5000 ]"));
  EXPECT_TRUE(step.keyLiterals(plan->wrapFirst(many)).empty());

  // The bucket key lowers every code point while == folds ASCII letters
  // only: the constraint names each spelling that lowers to a key (the
  // Kelvin sign for k, the dotted capital I for i), so it holds on every
  // record whose key equals one of the batch's and on no other; a key with
  // more spellings than a batch carries gives no batching at all.
  auto folded = step.keyLiterals(plan->wrapFirst({rec("[ k = \"KB\" ]"), rec("[ k = \"Id\" ]")}));
  // Two keys become four literals, in byte order, so the multi-byte spellings come last. The C++
  // strings are split after the escapes because b and d are hex digits and would otherwise be read
  // as part of them.
  EXPECT_EQ(folded, (std::vector<std::string>{"\"id\"", "\"kb\"", "\"\xc4\xb0" "d\"", "\"\xe2\x84\xaa" "b\""}));
  auto fcons = rovel::ParseExpr(step.batchConstraintFor(folded));
  ASSERT_TRUE(fcons);
  // The first five values lower to kb or id. The last two, a dotless i with d and plain sb, lower
  // to neither and must be turned away.
  for (const char* k : {"kb", "KB", "\xe2\x84\xaa" "b", "ID", "\xc4\xb0" "d", "\xc4\xb1" "d", "sb"}) {
    auto r = rec("[ k = " + quoteRovel(k) + " ]");
    const auto got = fcons->Eval(r.get());
    const bool meets = got.IsBool() && got.intVal == 1;
    const auto key = step.sideKey(r.get());
    // The constraint is compared with the step's own bucket key, not with a fixed list of answers,
    // so the two ways of matching cannot drift apart unnoticed for these values.
    EXPECT_EQ(meets, key == step.sideKey(rec("[ k = \"kb\" ]").get()) || key == step.sideKey(rec("[ k = \"id\" ]").get()))
        << k;
  }
  // Every k and i has two spellings, so seven letters give 2^7 = 128 literals. The thirteen
  // letters of the next key would give 2^13 = 8192, past the 1024 a batch carries.
  EXPECT_EQ(step.keyLiterals(plan->wrapFirst({rec("[ k = \"kikikik\" ]")})).size(), 128u);
  EXPECT_TRUE(step.keyLiterals(plan->wrapFirst({rec("[ k = \"kikikikikikik\" ]")})).empty());

  auto twoEq = planOf("SELECT a.k FROM a JOIN b ON a.k == b.k AND a.j == b.j");
  ASSERT_TRUE(twoEq);
  // Both values have plain literals, yet a step joined on two equalities gives no keys.
  EXPECT_TRUE(twoEq->steps[0].keyLiterals(twoEq->wrapFirst({rec("[ k = 1; j = 2 ]")})).empty());
}

TEST_F(JoinExecTest, SideInTheOpenTransactionIsReadThroughIt) {
  put("a", "a1", "k = 1; x = \"one\"");
  put("b", "b1", "k = 1; y = 10");
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("b", {WriteOp{WriteNew, "b2", "", "Key = \"b2\"\nk = 1\ny = 20\n"}}));
  // The log is cleared after the write, so the TxnQuery found below can only come from the join.
  srv.Ops().ClearRequests();
  EXPECT_EQ(rows("SELECT a.x, b.y FROM a JOIN b ON a.k = b.k ORDER BY b.y"),
            (std::vector<std::string>{"one | 10", "one | 20"}));
  EXPECT_FALSE(srv.Ops().RequestsOf(dbrpc::op::TxnQuery).empty());
  // After the rollback the pending b2 must vanish from the join again, which shows the earlier row
  // came from the transaction and not from the stored table.
  ASSERT_TRUE(run(*e, "ROLLBACK"));
  EXPECT_EQ(rows("SELECT a.x, b.y FROM a JOIN b ON a.k = b.k ORDER BY b.y"),
            (std::vector<std::string>{"one | 10"}));
}

TEST_F(JoinExecTest, FetchErrorsNameTheTable) {
  // Finding the text at position 0 means the message starts with the table name; the wording after
  // it is left open.
  EXPECT_EQ(errOf(run(*e, "SELECT a.k FROM a JOIN nosuch ON a.k = nosuch.k")).rfind("nosuch: ", 0), 0u)
      << errOf(run(*e, "SELECT a.k FROM a JOIN nosuch ON a.k = nosuch.k"));
}

}  // namespace
}  // namespace repl

namespace repl {
namespace {

// A side past the cap is refused after reading one record more than the cap, not
// the whole table: the count in the message is the read's limit.
TEST(JoinCap, SideIsReadOnlyOnePastTheCap) {
  ScriptedServer srv;
  srv.AddTable("small");
  srv.AddTable("big");
  ASSERT_TRUE(srv.Put("small", "s1", "[ Key = \"s1\"; k = 1 ]"));
  // Two rows past the cap are needed. With only one, a full read and a read limited to cap + 1
  // would both report 500001, and the test could not tell them apart.
  for (int64_t i = 0; i < kJoinMaxSideRows + 2; ++i) {
    const std::string key = std::to_string(i);
    ASSERT_TRUE(srv.Put("big", key, "[ k = " + key + " ]"));
  }
  auto e = NewExecutor(srv.Connect());
  e->placement = PlaceClient;
  // The message names the table big, but its hint uses the alias b, the name the statement's WHERE
  // has to use.
  EXPECT_EQ(errOf(run(*e, "SELECT s.k FROM big b JOIN small s ON s.k = b.k")),
            "big: the join would read 500001 rows from big (the cap is 500000); narrow it with WHERE b.<attr> = ...");
}

}  // namespace
}  // namespace repl

namespace repl {
namespace {

// MY. and TARGET. read sides 0 and 1 on the joined record, so the sides deliver
// the attributes they name even when no select item names them.
TEST_F(JoinExecTest, MyAndTargetAttributesAreFetched) {
  put("a", "a1", "Owner = \"ann\"; Cpus = 8; Name = \"big\"");
  put("a", "a2", "Owner = \"bob\"; Cpus = 2; Name = \"small\"");
  put("b", "b1", "Owner = \"ann\"; Site = \"north\"");
  put("b", "b2", "Owner = \"bob\"; Site = \"south\"");
  // Owner and Cpus appear only behind MY. and TARGET. here. If the sides were fetched with the
  // selected Name alone, the key would be undefined and no row would come out.
  EXPECT_EQ(rows("SELECT a.Name FROM a JOIN b ON MY.Owner = TARGET.Owner AND MY.Cpus > 4"),
            (std::vector<std::string>{"big"}));
  // Site is read only by the WHERE clause, through TARGET., so b must deliver it along with the
  // join key.
  EXPECT_EQ(rows("SELECT a.Name FROM a JOIN b ON a.Owner = b.Owner WHERE TARGET.Site = 'south'"),
            (std::vector<std::string>{"small"}));
}

}  // namespace
}  // namespace repl
