/*
 * Checks window ranking at two levels: the plain functions over records parsed from text, and
 * whole statements run by an Executor against a scripted server. In the first group a parsed
 * statement goes through windowValues, whose table is read back per item in fetch order or handed
 * to qualifyKeep with the same statement and records. The second group shares a fixture that fills
 * a small jobs table and checks rows, refusals, the explain output and the requests sent. Some
 * tests overwrite part of a parsed statement to reach an error directly. Where the end of a
 * message comes from the expression parser, only its prefix is compared.
 */
#include "repl/exec/window.h"

#include <gtest/gtest.h>

#include "repl/exec/exec.h"
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {
namespace {

using testing::column;
using testing::errOf;
using testing::run;
using Cells = std::vector<std::string>;

// A success gives a fixed text, so a refusal that did not happen shows up as a plain mismatch
// instead of reading the error of a good result.
template <typename T>
std::string errText(const base::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

std::vector<rovel::RovelPtr> records(const std::vector<std::string_view>& texts) {
  std::vector<rovel::RovelPtr> out;
  for (auto t : texts) {
    auto r = rovel::Parse(t);
    EXPECT_TRUE(r) << t << ": " << r.error().message();
    // A text that fails to parse still adds an empty record, so later records keep the positions
    // the expected ranks rely on.
    out.push_back(r ? *r : rovel::Rovel::New());
  }
  return out;
}

std::unique_ptr<Statement> parsed(std::string_view sql) {
  auto s = Parse(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().message();
  // The fallback is an empty statement, not null, because callers dereference the result without
  // checking it.
  return s ? std::move(*s) : std::make_unique<Statement>();
}

// The cells of one item over every record, in fetch order.
Cells ranksOf(const windowTable& w, size_t item) {
  Cells out;
  for (size_t r = 0; r < w.records; ++r) out.push_back(w.cell(r, item));
  return out;
}

// Order keys 10, 20, 20, 30 in one partition, fetched out of order.
const std::vector<std::string_view> kTies = {
    "[ Key = \"a\"; X = 20 ]", "[ Key = \"b\"; X = 10 ]", "[ Key = \"c\"; X = 30 ]", "[ Key = \"d\"; X = 20 ]",
};

// Sorted by X the records run b, a, d, c, while the expected cells are listed in fetch order a, b,
// c, d. RANK gives 1, 2, 2, 4 along the sorted order, hence 2, 1, 4, 2 as written.
TEST(WindowValues, TiesUnderEachFunction) {
  const auto recs = records(kTies);
  struct Case {
    const char* fn;
    Cells want;  // per record in fetch order: a(20) b(10) c(30) d(20)
  } cases[] = {
      {"ROW_NUMBER", {"2", "1", "4", "3"}},  // the tied a and d numbered in fetch order
      {"RANK", {"2", "1", "4", "2"}},
      {"DENSE_RANK", {"2", "1", "3", "2"}},
  };
  for (const auto& c : cases) {
    auto s = parsed(std::string("SELECT Key, ") + c.fn + "() OVER (ORDER BY X) AS r FROM t");
    auto w = windowValues(*s, recs);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(ranksOf(*w, 1), c.want) << c.fn;
    // Item 0 is the plain Key column, which has no rank and reads as empty cells.
    EXPECT_EQ(ranksOf(*w, 0), (Cells{"", "", "", ""})) << c.fn;
  }
  // Descending.
  auto s = parsed("SELECT Key, RANK() OVER (ORDER BY X DESC) FROM t");
  auto w = windowValues(*s, recs);
  ASSERT_TRUE(w);
  // Descending order is c, then a and d tied at 2, then b at 4, since RANK skips the place used up
  // by the tie.
  EXPECT_EQ(ranksOf(*w, 1), (Cells{"2", "4", "1", "2"}));
}

TEST(WindowValues, PartitionsAndSeveralWindowsAreIndependent) {
  const auto recs = records({
      "[ Key = \"a\"; Owner = \"alice\"; Site = \"n\"; Mem = 5 ]",
      "[ Key = \"b\"; Owner = \"bob\"; Site = \"n\"; Mem = 7 ]",
      "[ Key = \"c\"; Owner = \"alice\"; Site = \"s\"; Mem = 9 ]",
      "[ Key = \"d\"; Site = \"s\"; Mem = 1 ]",
      "[ Key = \"e\"; Owner = \"bob\"; Site = \"n\"; Mem = 2 ]",
      "[ Key = \"f\"; Site = \"n\"; Mem = 3 ]",
      "[ Key = \"g\"; Owner = 1; Mem = 3 ]",
      "[ Key = \"h\"; Owner = \"1\"; Mem = 4 ]",
  });
  // Mem * 0 is 0 for every record, so the first term of the second window always ties and Key DESC
  // alone decides. It also covers an ORDER BY term that is an expression and not a column.
  auto s = parsed(
      "SELECT Key, ROW_NUMBER() OVER (PARTITION BY Owner ORDER BY Mem DESC) AS r, "
      "DENSE_RANK() OVER (PARTITION BY Site ORDER BY Mem * 0, Key DESC) AS d FROM t");
  auto w = windowValues(*s, recs);
  ASSERT_TRUE(w) << w.error().message();
  // alice: c 1, a 2; bob: b 1, e 2; undefined (d, f): f 1, d 2; the integer 1 and the
  // string "1" display alike: h 1, g 2.
  EXPECT_EQ(ranksOf(*w, 1), (Cells{"2", "1", "1", "2", "2", "1", "2", "1"}));
  // n: f e b a; s: d c; undefined: h g.
  EXPECT_EQ(ranksOf(*w, 2), (Cells{"4", "3", "2", "1", "2", "1", "2", "1"}));
}

TEST(WindowValues, KeysCompareAsCells) {
  // Numbers first by value, then texts in byte order; undefined is a text.
  const auto recs = records({
      "[ X = \"b\" ]", "[ X = 10 ]", "[ X = 9.5 ]", "[ Y = 1 ]", "[ X = \"10\" ]", "[ X = \"B\" ]",
  });
  auto s = parsed("SELECT RANK() OVER (ORDER BY X) FROM t");
  auto w = windowValues(*s, recs);
  ASSERT_TRUE(w);
  // The integer 10 and the string "10" tie at rank 2 behind 9.5, so the next rank is 4. The texts
  // follow as "B", "b", "undefined", upper case being lower in byte order.
  EXPECT_EQ(ranksOf(*w, 0), (Cells{"5", "2", "1", "6", "2", "4"}));
}

TEST(WindowValues, Refusals) {
  const auto recs = records(kTies);
  auto s = parsed("SELECT RANK() OVER (ORDER BY X) FROM t");
  // Filling in Expr makes orderKeys parse this text instead of reading the column X.
  s->Items[0].WinOrder[0].Item.Expr = "X +";
  EXPECT_EQ(errText(windowValues(*s, recs)).rfind("window ORDER BY \"X +\": ", 0), 0u) << errText(windowValues(*s, recs));

  s = parsed("SELECT RANK() OVER (ORDER BY X) AS r FROM t QUALIFY r = 1");
  // windowValues does not read the QUALIFY text, so ranking still succeeds and the error comes
  // from qualifyKeep.
  s->Qualify = "r ==";
  auto w = windowValues(*s, recs);
  ASSERT_TRUE(w);
  auto k = qualifyKeep(*s, recs, *w);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message().rfind("QUALIFY \"r ==\": ", 0), 0u) << k.error().message();
}

// For records 0 to 3, r is 2, 1, 4, 2 and s is 1, 2, 3, 4. So r == 1 || s == 4 keeps record 1 by
// its first half and record 3 by its second.
TEST(QualifyKeep, KeepsOnlyTrue) {
  const auto recs = records(kTies);
  struct Case {
    const char* qualify;
    std::vector<size_t> want;
  } cases[] = {
      {"", {0, 1, 2, 3}},
      {"r <= 2", {0, 1, 3}},  // the tie at rank 2 keeps both rows
      {"R == 2", {0, 3}},     // names compare without case
      {"r == 1 || s == 4", {1, 3}},
      {"r", {}},              // an integer is not true
      {"undefined_attr", {}},
      {"r > 1 && r < 4", {0, 3}},
  };
  for (const auto& c : cases) {
    auto s = parsed("SELECT Key, RANK() OVER (ORDER BY X) AS r, ROW_NUMBER() OVER (ORDER BY Key) AS s FROM t");
    // Set after parsing, so the condition reaches qualifyKeep as written, in the operators of the
    // expression language.
    s->Qualify = c.qualify;
    auto w = windowValues(*s, recs);
    ASSERT_TRUE(w);
    auto k = qualifyKeep(*s, recs, *w);
    ASSERT_TRUE(k) << c.qualify << ": " << k.error().message();
    EXPECT_EQ(*k, c.want) << c.qualify;
  }
}

// A window inside its own ORDER BY is bounded like every other nested construct.
TEST(WindowGrammar, DeepNestingIsRefusedNotOverflowed) {
  std::string sql = "SELECT ";
  for (int i = 0; i < 5000; ++i) sql += "RANK() OVER (ORDER BY ";
  sql += "x";
  for (int i = 0; i < 5000; ++i) sql += ")";
  sql += " FROM t";
  auto s = Parse(sql);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("expression nested too deeply"), std::string::npos) << s.error().message();
  // One window nested in another still parses, so the limit is on depth and not on nesting itself.
  EXPECT_TRUE(Parse("SELECT RANK() OVER (ORDER BY ROW_NUMBER() OVER (ORDER BY x)) FROM t"));
}

TEST(PartitionKey, DisplayTextsJoinedWithNul) {
  const auto recs = records({"[ A = 1; B = \"x\" ]", "[ A = 1.0; B = \"x\" ]"});
  EXPECT_EQ(partitionKey(recs[0].get(), {}), "");
  // The length is given because a plain C string would end at the first NUL: 1 + 1 + 1 + 1 + 9
  // characters make 13. C is absent from the record and contributes the text "undefined".
  EXPECT_EQ(partitionKey(recs[0].get(), {"A", "B", "C"}), std::string("1\0x\0undefined", 13));
  // 1.0 displays as "1" and the attribute is found under a lower-case name, so both records would
  // fall into one partition by A.
  EXPECT_EQ(partitionKey(recs[1].get(), {"a"}), "1");
}

// The server is declared before the executor that connects to it, so it is destroyed after it. In
// jobs, alice's j1 and j4 tie at Mem 20, which the rank tests depend on.
struct WindowExecTest : ::testing::Test {
  testing::ScriptedServer srv;
  std::unique_ptr<Executor> e;
  void SetUp() override {
    e = NewExecutor(srv.Connect());
    srv.AddTable("jobs");
    srv.AddTable("empty");
    const std::pair<const char*, const char*> rows[] = {
        {"j1", "[ Key = \"j1\"; Owner = \"alice\"; Mem = 20; Status = \"run\" ]"},
        {"j2", "[ Key = \"j2\"; Owner = \"alice\"; Mem = 10; Status = \"run\" ]"},
        {"j3", "[ Key = \"j3\"; Owner = \"bob\"; Mem = 30; Status = \"idle\" ]"},
        {"j4", "[ Key = \"j4\"; Owner = \"alice\"; Mem = 20; Status = \"run\" ]"},
        {"j5", "[ Key = \"j5\"; Owner = \"bob\"; Mem = 5; Status = \"run\" ]"},
        {"j6", "[ Key = \"j6\"; Owner = \"carol\"; Mem = 7; Status = \"idle\" ]"},
    };
    for (const auto& [k, r] : rows) ASSERT_TRUE(srv.Put("jobs", k, r));
  }
};

TEST_F(WindowExecTest, RanksFilteredOrderedAndLimited) {
  // WHERE leaves j1, j2, j4 and j5. Alice's j1 and j4 share rank 1 and j2 gets 3; bob's j5 gets 1
  // only because j3, with more Mem, was filtered out before ranking.
  auto r = run(*e,
               "SELECT Key, Owner, RANK() OVER (PARTITION BY Owner ORDER BY Mem DESC) AS r, "
               "Mem * 2 AS m2 FROM jobs WHERE Status = 'run' QUALIFY r <= 1 ORDER BY Key");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->IsSelect);
  EXPECT_EQ(r->Columns, (Cells{"Key", "Owner", "r", "m2"}));
  EXPECT_EQ(column(*r, 0), (Cells{"j1", "j4", "j5"}));
  EXPECT_EQ(column(*r, 2), (Cells{"1", "1", "1"}));
  EXPECT_EQ(column(*r, 3), (Cells{"40", "40", "10"}));
  ASSERT_TRUE(r->Ads);
  ASSERT_EQ(r->Ads->size(), 3u);
  // The records must line up with the rows: the third row is j5, and so is the third record.
  EXPECT_EQ((*r->Ads)[2]->EvaluateAttr("Key").StringView(), "j5");
  EXPECT_FALSE(r->Projected);

  // ORDER BY the rank column, then the key; LIMIT after QUALIFY, ranks over all rows.
  r = run(*e,
          "SELECT Key, ROW_NUMBER() OVER (ORDER BY Mem DESC, Key) AS n FROM jobs "
          "QUALIFY n > 1 ORDER BY n DESC LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r, 0), (Cells{"j5", "j6"}));
  EXPECT_EQ(column(*r, 1), (Cells{"6", "5"}));
  ASSERT_TRUE(r->Ads);
  EXPECT_EQ(r->Ads->size(), 2u);

  // The header of a window without alias is its canonical text.
  r = run(*e, "SELECT Key, dense_rank() over (order by Owner) FROM jobs ORDER BY Key LIMIT 3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Columns, (Cells{"Key", "DENSE_RANK() OVER (ORDER BY Owner)"}));
  // Alice's rows share rank 1 and bob's get 2; the first three keys are j1 and j2 of alice and j3
  // of bob.
  EXPECT_EQ(column(*r, 1), (Cells{"1", "1", "2"}));
}

TEST_F(WindowExecTest, EmptyTableAndRefusals) {
  auto r = run(*e, "SELECT Key, RANK() OVER (ORDER BY Key) AS r FROM empty");
  ASSERT_TRUE(r) << r.error().message();
  // The headers are filled in even when there are no rows to render.
  EXPECT_EQ(r->Columns, (Cells{"Key", "r"}));
  EXPECT_TRUE(r->Rows.empty());

  // Mem is read for the window but is not a select item, so the statement's own ORDER BY may not
  // name it.
  EXPECT_EQ(errOf(run(*e, "SELECT Key, RANK() OVER (ORDER BY Mem) AS r FROM jobs ORDER BY Mem")),
            "ORDER BY Mem is not a selected column");
  EXPECT_EQ(errOf(run(*e, "SELECT Key, RANK() OVER (ORDER BY Mem) AS r FROM nosuch")),
            errOf(run(*e, "SELECT Key FROM nosuch")));

  auto s = parsed("SELECT Key, Mem + 1, RANK() OVER (ORDER BY Mem) AS r FROM jobs");
  // Broken after parsing, so the failure comes while the select items are prepared for rendering
  // and names the SELECT expression.
  s->Items[1].Expr = "Mem +";
  EXPECT_EQ(errOf(e->Exec(*s)).rfind("SELECT expression \"Mem +\": ", 0), 0u);

  // Refused before they run.
  for (const auto& [sql, want] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT Owner, RANK() OVER (ORDER BY Mem) AS r FROM jobs WHERE r < 3",
            "WHERE cannot reference the window column \"r\": WHERE selects rows before the window is computed. Use "
            "QUALIFY r ... instead"},
           {"SELECT Owner, RANK() OVER (ORDER BY Mem) AS r FROM jobs QUALIFY Owner = 'bob'",
            "QUALIFY: \"Owner\" is not a window column; a condition on the rows themselves belongs in WHERE"},
           {"SELECT Owner FROM jobs QUALIFY 1 = 1",
            "QUALIFY filters window function results, but this SELECT has none (did you mean WHERE?)"},
           {"SELECT COUNT(*), RANK() OVER (ORDER BY Mem) FROM jobs",
            "a window function cannot be combined with aggregates or GROUP BY"},
           {"SELECT *, RANK() OVER (ORDER BY Mem) FROM jobs", "`*` cannot be combined with other columns"},
           {"SELECT RANK() OVER (PARTITION BY Owner) FROM jobs",
            "RANK() OVER (...) requires ORDER BY: without it the numbering would depend on an arbitrary row order"},
       }) {
    EXPECT_EQ(errOf(run(*e, sql)), want) << sql;
  }
  // A QUALIFY that the compiled evaluator does not read.
  EXPECT_EQ(errOf(run(*e, "SELECT Owner, RANK() OVER (ORDER BY Mem) AS r FROM jobs QUALIFY r <=")).rfind(
                "QUALIFY is not a valid expression: ", 0),
            0u);
  // A star beside a window built by hand (the grammar refuses it first).
  s = parsed("SELECT Key, RANK() OVER (ORDER BY Mem) FROM jobs");
  // A fresh item replaces Key so that no column name is left beside the star; validateWindow is
  // then called on its own, without running the statement.
  s->Items[0] = SelectItem{};
  s->Items[0].Star = true;
  EXPECT_EQ(errText(validateWindow(*s)),
            "`*` cannot be used with a window function; project explicit columns");
}

TEST_F(WindowExecTest, ExplainAnalyzeReportsTheFetchAndTheRowsLeft) {
  auto r = run(*e,
               "EXPLAIN ANALYZE SELECT Key, RANK() OVER (PARTITION BY Owner ORDER BY Mem DESC) AS r FROM jobs "
               "WHERE Status = 'run' QUALIFY r = 1");
  ASSERT_TRUE(r) << r.error().message();
  const Cells lines = column(*r);
  // Matches the start of any output line, so tests need not fix the line order or the text that
  // follows, such as the measured time after "fetch=".
  auto has = [&](std::string_view prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("  path: window function (projected row scan; ranking computed client-side); attrs=[Key, Owner, "
                  "Mem]"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("  fetch=")) << ::testing::PrintToString(lines);
  // Four records match WHERE; alice's two tied at 20 and bob's one are kept.
  EXPECT_TRUE(has("rows: fetched=4  returned=3")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(has("  (server-side aggregate")) << ::testing::PrintToString(lines);
  // execSelectWindow writes its figures through this pointer when it is set, so it has to be null
  // again once the statement is done.
  EXPECT_EQ(e->explain, nullptr);
}

TEST_F(WindowExecTest, ReadsOnlyTheAttributesItNeeds) {
  // Cleared so that the loop below sees only the requests this query sends.
  srv.Ops().ClearRequests();
  auto r = run(*e, "SELECT Owner, ROW_NUMBER() OVER (PARTITION BY Status ORDER BY Mem) AS r FROM jobs ORDER BY r");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 6u);
  bool sawKey = false;
  for (const auto& req : srv.Ops().Requests()) {
    // Status is named only in PARTITION BY, so a payload that mentions it shows that the partition
    // attribute was asked for. The same request must also carry the selected Owner and the
    // ordering Mem.
    if (req.Payload.find("Status") == std::string::npos) continue;
    EXPECT_NE(req.Payload.find("Owner"), std::string::npos);
    EXPECT_NE(req.Payload.find("Mem"), std::string::npos);
    sawKey = true;
  }
  // Without this the test would pass even if no request mentioned Status, because the loop would
  // then check nothing.
  EXPECT_TRUE(sawKey);
}

}  // namespace
}  // namespace repl
