/*
 * Tests UNION and UNION ALL at three levels: the grammar and its refusals through Parse, the
 * stateless helpers of setop.h on hand-made rows and records, and whole statements run by an
 * Executor connected to a ScriptedServer. The execution tests share a fixture that fills two small
 * tables with overlapping values. They check the result's rows and records, and also the row
 * limits logged by the server, which show whether a branch was cut short, read in full or never
 * run. Row order is compared directly only where ORDER BY fixes it or one value is left.
 */
#include "repl/exec/setop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "repl/exec/values.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::column;
using testing::errOf;
using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// Gives a fixed text when the parse succeeds, so a statement that is wrongly accepted shows up as
// a plain mismatch against the expected message.
std::string parseErr(std::string_view sql) {
  auto s = Parse(sql);
  return s ? std::string("(no error)") : s.error().message();
}

// Branch numbers in the messages count from 1, the first SELECT being branch 1. For a mix of UNION
// and UNION ALL the number is that of the branch standing between the two differing operators: `t
// UNION u UNION ALL v` reports branch 2, which is u.
TEST(SetOpGrammarTest, Refusals) {
  struct Case {
    const char* sql;
    // A std::string rather than a literal because one expectation is computed: a syntax error
    // inside a branch must read exactly as it does when that SELECT is parsed alone, with no
    // branch prefix.
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
            "ORDER BY and LIMIT apply to the whole UNION, so they belong after the last SELECT, not on a branch of it"},
           {"SELECT a FROM t LIMIT 3 UNION ALL SELECT a FROM u",
            "ORDER BY and LIMIT apply to the whole UNION, so they belong after the last SELECT, not on a branch of it"},
           {"SELECT a FROM t UNION SELECT a FROM u LIMIT 2 UNION SELECT a FROM v",
            "ORDER BY and LIMIT apply to the whole UNION, so they belong after the last SELECT, not on a branch of it"},
           {"SELECT a FROM t intersect SELECT a FROM u", "INTERSECT is not supported; only UNION and UNION ALL are"},
           {"SELECT a FROM t UNION SELECT a FROM u Except SELECT a FROM v",
            "EXCEPT is not supported; only UNION and UNION ALL are"},
           {"SELECT a FROM t UNION (SELECT a FROM u)", "UNION must be followed by SELECT"},
           {"SELECT a FROM t UNION ALL", "UNION must be followed by SELECT"},
           {"SELECT a FROM t UNION SELECT FROM u", parseErr("SELECT FROM u")},
           {"SELECT * FROM t UNION SELECT a FROM u",
            "UNION branch 2 mixes SELECT * with named columns; either every branch selects * or none does"},
           {"SELECT a FROM t UNION SELECT a FROM u UNION SELECT * FROM v",
            "UNION branch 3 mixes SELECT * with named columns; either every branch selects * or none does"},
           {"SELECT a, b FROM t UNION SELECT a FROM u",
            "UNION branch 2 selects 1 columns but the first selects 2; every branch must select the same number"},
           {"SELECT a FROM t UNION SELECT a FROM u UNION ALL SELECT a FROM v",
            "UNION and UNION ALL are mixed at branch 2; use one or the other throughout, or run the halves "
            "separately"},
           {"SELECT a FROM t UNION ALL SELECT a FROM u UNION ALL SELECT a FROM v UNION SELECT a FROM w",
            "UNION and UNION ALL are mixed at branch 3; use one or the other throughout, or run the halves "
            "separately"},
           {"INSERT INTO s (a) SELECT a FROM t UNION SELECT a FROM u",
            "UNION combines SELECT statements; it cannot follow this one"},
           {"SELECT a FROM t GROUP BY a HAVING a > 2 INTERSECT SELECT a FROM u",
            "INTERSECT is not supported; only UNION and UNION ALL are"},
       }) {
    EXPECT_EQ(parseErr(c.sql), c.err) << c.sql;
  }
}

// ORDER BY and LIMIT written after the last SELECT are stored on the head statement, while each
// WHERE stays with its own SELECT. The branch must come out with no ordering and a Limit of 0, or
// it would be sorted or cut by itself.
TEST(SetOpGrammarTest, BranchesAndTheWholeQuerysClauses) {
  auto s = Parse("SELECT a FROM t WHERE a > 1 UNION SELECT b FROM u WHERE b < 2 ORDER BY a DESC LIMIT 5");
  ASSERT_TRUE(s) << s.error().message();
  const Statement& head = **s;
  EXPECT_EQ(head.Kind, StmtSelect);
  ASSERT_TRUE(head.IsSetOp());
  // SetBranches holds only the SELECTs after the first; the head statement is itself the first
  // branch, so two SELECTs give one entry.
  ASSERT_EQ(head.SetBranches.size(), 1u);
  EXPECT_EQ(head.Where, "a > 1");
  ASSERT_EQ(head.OrderBy.size(), 1u);
  EXPECT_TRUE(head.OrderBy[0].Desc);
  EXPECT_EQ(head.Limit, 5);
  const SetBranch& b = head.SetBranches[0];
  EXPECT_EQ(b.Kind, SetUnion);
  EXPECT_FALSE(b.All);
  ASSERT_TRUE(b.Stmt);
  EXPECT_EQ(b.Stmt->Table, "u");
  EXPECT_EQ(b.Stmt->Where, "b < 2");
  EXPECT_TRUE(b.Stmt->OrderBy.empty());
  EXPECT_EQ(b.Stmt->Limit, 0);
  EXPECT_FALSE(b.Stmt->IsSetOp());

  // Three UNION ALL branches, in written order; star against star, and t.* is
  // no plain star, so it counts as one item.
  for (const char* sql : {"SELECT a FROM t UNION ALL SELECT a FROM u union all SELECT a FROM v",
                          "SELECT * FROM t UNION SELECT * FROM u", "SELECT t.* FROM t UNION SELECT u.* FROM u",
                          "SELECT a FROM t LIMIT 0 UNION SELECT a FROM u"}) {
    auto ok = Parse(sql);
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a successful parse.
    EXPECT_TRUE(ok) << sql << ": " << ok.error().message();
  }
  auto three = Parse("SELECT a FROM t UNION ALL SELECT a FROM u UNION ALL SELECT a FROM v");
  ASSERT_TRUE(three);
  ASSERT_EQ((*three)->SetBranches.size(), 2u);
  EXPECT_TRUE((*three)->SetBranches[0].All && (*three)->SetBranches[1].All);
  EXPECT_EQ((*three)->SetBranches[1].Stmt->Table, "v");
}

// The window is set on the parsed tree by hand and validateSetOp is called directly. The same tree
// passes just before the change, so the refusal can only come from the window on the second item.
TEST(SetOpGrammarTest, WindowItemsAreRefusedInAnyBranch) {
  auto s = Parse("SELECT a, b FROM t UNION SELECT a, b FROM u");
  ASSERT_TRUE(s);
  EXPECT_TRUE(validateSetOp(**s));
  (*s)->SetBranches[0].Stmt->Items[1].Window = "ROW_NUMBER";
  auto st = validateSetOp(**s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "window functions in a UNION branch are not supported");
}

TEST(SetOpFunctionsTest, SameColumnsIgnoresCaseOnly) {
  EXPECT_TRUE(sameColumns({"a", "Bee"}, {"A", "bEE"}));
  EXPECT_FALSE(sameColumns({"a"}, {"a", "b"}));
  EXPECT_FALSE(sameColumns({"a", "b"}, {"b", "a"}));
  EXPECT_TRUE(sameColumns({}, {}));
}

TEST(SetOpFunctionsTest, DedupeKeepsFirstOccurrences) {
  using Rows = std::vector<std::vector<std::string>>;
  // Row 2 repeats row 0 and row 4 repeats row 1, so both are dropped. Row 3 shares its first cell
  // with row 0 but differs in the second, so it stays, giving 0, 1, 3.
  EXPECT_EQ(dedupeRowIndexes(Rows{{"1", "x"}, {"2", "x"}, {"1", "x"}, {"1", "y"}, {"2", "x"}}),
            (std::vector<size_t>{0, 1, 3}));
  // A cell holding the separator byte does not join two rows into one.
  EXPECT_EQ(dedupeRowIndexes(Rows{{std::string("a\0b", 3), "c"}, {"a", std::string("b\0c", 3)}}),
            (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(dedupeRowIndexes(Rows{}).empty());
  // Many rows, most repeated: the first thousand stay, in order.
  Rows many;
  // The second cell depends only on i % 1000, so rows i and i + 1000 are equal. That leaves
  // exactly 1000 distinct rows, all within the first thousand positions.
  for (int i = 0; i < 10000; i++) many.push_back({std::to_string(i % 1000), i % 1000 < 500 ? "a" : "b"});
  std::vector<size_t> firsts(1000);
  for (size_t i = 0; i < firsts.size(); i++) firsts[i] = i;
  EXPECT_EQ(dedupeRowIndexes(many), firsts);
}

TEST(SetOpFunctionsTest, AlignProjectionRenamesByPosition) {
  Result b;
  b.Columns = {"b", "c"};
  auto rec = rovel::Rovel::New();
  insertValue(*rec, "b", rovel::NewIntValue(7));
  // A quote, braces and && inside the string show that the value survives the renaming unchanged,
  // even with characters that mean something in record syntax.
  insertValue(*rec, "c", rovel::NewStringValue("q\"uote {&&}"));
  b.Projected = std::vector<rovel::RovelPtr>{rec};
  auto same = alignProjection(b, {"B", "C"});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].get(), rec.get());  // names already match: used as it is
  auto renamed = alignProjection(b, {"x", "y"});
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]->EvaluateAttr("x").intVal, 7);
  EXPECT_EQ(renamed[0]->EvaluateAttrString("y").value_or(""), "q\"uote {&&}");
  // The old name must be gone from the rebuilt record, not kept beside the new one.
  EXPECT_TRUE(renamed[0]->EvaluateAttr("b").IsUndefined());
}


// Cells [from, to) of a column in ascending order; the in-memory tables of the
// test peer answer in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> cells, size_t from = 0, size_t to = SIZE_MAX) {
  // Clamping both ends to the number of cells makes the default mean up to the end, and turns a
  // range past the end into an empty one: from 3 on two cells becomes [2, 2). A short result then
  // fails a comparison instead of reading out of bounds.
  to = std::min(to, cells.size());
  std::vector<std::string> part(cells.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                                cells.begin() + static_cast<std::ptrdiff_t>(to));
  std::sort(part.begin(), part.end());
  return part;
}

// The row limits of the wire reads sent to each table, in order.
std::map<std::string, std::vector<int32_t>> wireLimits(ScriptedServer& srv) {
  std::map<std::string, std::vector<int32_t>> out;
  for (const auto& q : srv.Ops().Requests()) {
    // Other operations are skipped, because only these two payloads are read here as a table name
    // followed by a row limit. The two reads below must keep that order.
    if (q.Op != dbrpc::op::QueryRawWire && q.Op != dbrpc::op::QueryRawWireOpts) continue;
    dbrpc::reader rd(q.Payload);
    std::string table = rd.str();
    out[table].push_back(rd.i32());
  }
  return out;
}

// Table t holds a = 1 to 3 and u holds b = 2 to 6, so 2 and 3 occur in both: UNION ALL of the two
// yields 8 rows and UNION 6. The column g is "x" everywhere, which makes all rows equal when it
// alone is selected.
struct SetOpExecTest : ::testing::Test {
  // Declared before the executor, so it is destroyed after it and outlives the connection the
  // executor was built on.
  ScriptedServer srv;
  std::unique_ptr<Executor> e;
  void SetUp() override {
    e = NewExecutor(srv.Connect());
    srv.AddTable("t");
    srv.AddTable("u");
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(srv.Put("t", "t" + std::to_string(i),
                          "[ Key = \"t" + std::to_string(i) + "\"; a = " + std::to_string(i) + "; g = \"x\" ]"));
    for (int i = 2; i <= 6; i++)
      ASSERT_TRUE(srv.Put("u", "u" + std::to_string(i),
                          "[ Key = \"u" + std::to_string(i) + "\"; b = " + std::to_string(i) + "; g = \"x\" ]"));
    // Empties the request log so that wireLimits sees only what the test's own statements send.
    srv.Ops().ClearRequests();
  }
  Result mustRun(std::string_view sql) {
    auto r = run(*e, sql);
    // ASSERT macros need a function returning void, so a failure is recorded here and an empty
    // Result returned; the caller's own size checks then stop the test.
    EXPECT_TRUE(r) << sql << ": " << errOf(r);
    return r ? std::move(*r) : Result{};
  }
};

// The limit acts as a budget spent in branch order. t is asked for 5 rows and has 3, so u is asked
// for the remaining 2.
TEST_F(SetOpExecTest, UnionAllStopsEarlyUnderALimit) {
  Result r = mustRun("SELECT a FROM t UNION ALL SELECT b FROM u LIMIT 5");
  ASSERT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(sorted(column(r), 0, 3), (std::vector<std::string>{"1", "2", "3"}));  // t's rows come first
  for (const auto& cell : sorted(column(r), 3, 5)) EXPECT_GE(std::stoi(cell), 2) << "a row of u";
  auto limits = wireLimits(srv);
  EXPECT_EQ(limits["t"], std::vector<int32_t>{5});
  EXPECT_EQ(limits["u"], std::vector<int32_t>{2});  // the budget left after t

  // The first branch fills the budget: the second is never run.
  srv.Ops().ClearRequests();
  // The table nowhere does not exist and reading it is an error, so success here also shows that
  // the third branch was not started once t had supplied all 3 rows.
  r = mustRun("SELECT a FROM t UNION ALL SELECT b FROM u UNION ALL SELECT b FROM nowhere LIMIT 3");
  EXPECT_EQ(sorted(column(r)), (std::vector<std::string>{"1", "2", "3"}));
  limits = wireLimits(srv);
  // A table that was not read has no entry in the map.
  EXPECT_EQ(limits.count("u"), 0u);
  EXPECT_EQ(limits.count("nowhere"), 0u);
}

TEST_F(SetOpExecTest, WithoutEarlyStopEveryBranchRunsInFull) {
  // A bare UNION: both in full, duplicates gone, then the limit.
  Result r = mustRun("SELECT a FROM t UNION SELECT b FROM u LIMIT 5");
  ASSERT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(sorted(column(r), 0, 3), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sorted(column(r)).size(), 5u);
  auto all = sorted(column(r));
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());  // 2 and 3 of u are gone
  auto limits = wireLimits(srv);
  // A limit of 0 on the wire is an unlimited read.
  EXPECT_EQ(limits["t"], std::vector<int32_t>{0});
  EXPECT_EQ(limits["u"], std::vector<int32_t>{0});
  // With named columns a de-duplicated result carries no full records, while the projected ones
  // stay, one for each row left. The SELECT * test further down keeps its full records.
  EXPECT_FALSE(r.Ads.has_value());  // de-duplication took place
  ASSERT_TRUE(r.Projected.has_value());
  EXPECT_EQ(r.Projected->size(), 5u);

  // UNION ALL with ORDER BY: in full, sorted, then cut.
  srv.Ops().ClearRequests();
  r = mustRun("SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY a DESC LIMIT 4");
  EXPECT_EQ(column(r), (std::vector<std::string>{"6", "5", "4", "3"}));
  limits = wireLimits(srv);
  EXPECT_EQ(limits["u"], std::vector<int32_t>{0});
  ASSERT_TRUE(r.Ads && r.Projected);
  ASSERT_EQ(r.Ads->size(), 4u);
  // The full record comes from u and still has its own attribute b, while the projected records
  // carry the first branch's name a.
  EXPECT_EQ((*r.Ads)[0]->EvaluateAttr("b").intVal, 6);  // records follow the rows
  EXPECT_EQ((*r.Projected)[3]->EvaluateAttr("a").intVal, 3);
}

TEST_F(SetOpExecTest, DuplicatesAcrossBranches) {
  Result r = mustRun("SELECT g FROM t UNION SELECT g FROM u");
  EXPECT_EQ(column(r), std::vector<std::string>{"x"});
  r = mustRun("SELECT g FROM t UNION ALL SELECT g FROM u");
  EXPECT_EQ(r.Rows.size(), 8u);
  ASSERT_TRUE(r.Ads);
  EXPECT_EQ(r.Ads->size(), 8u);
  // Cells equal in their display text count as equal: the integer 2 and the
  // real 2.0 both show as 2.
  ASSERT_TRUE(srv.Put("u", "r", "[ Key = \"r\"; b = 2.0 ]"));
  // Only one row is left although the stored values are of different types, because rows are
  // compared by their displayed cells.
  r = mustRun("SELECT a FROM t WHERE a == 2 UNION SELECT b FROM u WHERE Key == \"r\"");
  EXPECT_EQ(column(r), std::vector<std::string>{"2"});
}

// The alias x of the first SELECT names the column for the whole result, so the projected records
// that came from u must hold x and no b. An alias given in a later branch is not a column of the
// result and cannot be sorted by.
TEST_F(SetOpExecTest, TheFirstBranchNamesTheColumns) {
  Result r = mustRun("SELECT a AS x FROM t UNION SELECT b FROM u ORDER BY x");
  EXPECT_EQ(r.Columns, std::vector<std::string>{"x"});
  EXPECT_EQ(column(r), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  ASSERT_TRUE(r.Projected);
  for (const auto& p : *r.Projected) {
    EXPECT_TRUE(p->EvaluateAttr("x").IsInteger()) << p->String();
    EXPECT_TRUE(p->EvaluateAttr("b").IsUndefined()) << p->String();
  }
  EXPECT_EQ(errOf(run(*e, "SELECT a AS x FROM t UNION SELECT b AS y FROM u ORDER BY y")),
            "ORDER BY y is not a selected column");
}

TEST_F(SetOpExecTest, StarBranchesCombineRecords) {
  ASSERT_TRUE(srv.Put("u", "t1", "[ Key = \"t1\"; a = 1; g = \"x\" ]"));  // the same record as t's t1
  // The two tables now give 3 + 6 rows, and the shared t1 is dropped once, leaving 8. The columns
  // are those found in either table, and a record lacking one shows undefined in that cell.
  Result r = mustRun("SELECT * FROM t UNION SELECT * FROM u ORDER BY Key");
  EXPECT_TRUE(r.Star);
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"Key", "a", "b", "g"}));
  EXPECT_EQ(column(r), (std::vector<std::string>{"t1", "t2", "t3", "u2", "u3", "u4", "u5", "u6"}));
  EXPECT_EQ(r.Rows[0], (std::vector<std::string>{"t1", "1", "undefined", "x"}));
  ASSERT_TRUE(r.Ads);
  EXPECT_EQ(r.Ads->size(), 8u);
  r = mustRun("SELECT * FROM t UNION ALL SELECT * FROM u LIMIT 4");
  ASSERT_EQ(r.Rows.size(), 4u);
  EXPECT_EQ(sorted(column(r), 0, 3), (std::vector<std::string>{"t1", "t2", "t3"}));
  // The log still holds the reads of the earlier UNION, so only the last entry belongs to this
  // statement: 4 minus the 3 rows of t.
  EXPECT_EQ(wireLimits(srv)["u"].back(), 1);
}

TEST_F(SetOpExecTest, BranchErrorsNameTheBranch) {
  const std::string lone = errOf(run(*e, "SELECT b FROM nowhere"));
  // Makes sure that the lone SELECT really failed; otherwise the prefixed comparisons below would
  // be built on a success text.
  ASSERT_NE(lone, "(no error)");
  EXPECT_EQ(errOf(run(*e, "SELECT a FROM t UNION SELECT b FROM nowhere")), "UNION branch 2: " + lone);
  EXPECT_EQ(errOf(run(*e, "SELECT a FROM nowhere UNION ALL SELECT b FROM u")), "UNION branch 1: " + lone);
}

// The star is put in after parsing, because the parser refuses a star mixed with named columns. It
// expands to Key, b and g, hence 3 columns against 1, which can be noticed only once the branch
// has run.
TEST_F(SetOpExecTest, ABranchProducingOtherColumnsIsRefused) {
  // The item counts agree, but the second branch's star expands when it runs.
  auto s = Parse("SELECT a FROM t UNION SELECT b FROM u");
  ASSERT_TRUE(s);
  (*s)->SetBranches[0].Stmt->Items[0] = SelectItem{};
  (*s)->SetBranches[0].Stmt->Items[0].Star = true;
  EXPECT_EQ(errOf(e->Exec(**s)), "UNION branch 2 produced 3 columns, the first produced 1");
}

// Execution must leave the parsed statement as it found it, with limit, ordering and branches in
// place, or a second run would give other rows. The values 1 to 6 are all distinct here, so the
// ordering has no ties and both runs must agree exactly.
TEST_F(SetOpExecTest, AStatementRunsAgainWithTheSameRows) {
  auto s = Parse("SELECT a FROM t UNION ALL SELECT b FROM u WHERE b > 3 ORDER BY a DESC LIMIT 3");
  ASSERT_TRUE(s);
  auto first = e->Exec(**s);
  ASSERT_TRUE(first) << errOf(first);
  EXPECT_EQ(column(*first), (std::vector<std::string>{"6", "5", "4"}));
  EXPECT_EQ((*s)->Limit, 3);
  EXPECT_EQ((*s)->OrderBy.size(), 1u);
  EXPECT_EQ((*s)->SetBranches.size(), 1u);
  auto again = e->Exec(**s);
  ASSERT_TRUE(again) << errOf(again);
  EXPECT_EQ(again->Rows, first->Rows);
}

TEST_F(SetOpExecTest, ExplainLines) {
  auto s = Parse("SELECT a FROM t UNION ALL SELECT b FROM u LIMIT 3");
  ASSERT_TRUE(s);
  std::vector<int64_t> seenLimits;
  // The callback is called once for each branch, the head included, and its lines are indented
  // below the branch heading. The head must be shown to it without its branches or the overall
  // limit, and have both back afterwards.
  auto lines = e->describeSetOpPlan(**s, [&](Statement& b) {
    seenLimits.push_back(b.Limit);
    EXPECT_FALSE(b.IsSetOp());
    return std::vector<std::string>{"SELECT on table \"" + b.Table + "\""};
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "UNION ALL of 2 branches",
                       "  branch 1:",
                       "    SELECT on table \"t\"",
                       "  branch 2:",
                       "    SELECT on table \"u\"",
                       "  limit: 3, pushed into the branches in order (UNION ALL with no ordering concatenates, so "
                       "a branch may stop early)",
                   }));
  EXPECT_EQ(seenLimits, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ((*s)->Limit, 3);
  s = Parse("SELECT a FROM t UNION SELECT b FROM u UNION SELECT b FROM u ORDER BY a LIMIT 2");
  ASSERT_TRUE(s);
  // With no callback the branch headings stand alone, and only the lines about the whole query
  // follow.
  EXPECT_EQ(e->describeSetOpPlan(**s, nullptr),
            (std::vector<std::string>{"UNION of 3 branches", "  branch 1:", "  branch 2:", "  branch 3:",
                                      "  order: applied to the combined rows, after every branch has run",
                                      "  limit: 2, applied to the combined rows",
                                      "  de-duplication: over the combined rows (bare UNION)"}));
}

}  // namespace
}  // namespace repl
