/*
 * Checks the parser mostly from the outside: SQL text goes through Parse, and the tests then look
 * at the resulting statement, its predicates or the exact error message. The quoting helpers and
 * statement names are tested directly. Further tests feed very deep and very wide statements, to
 * show that nesting is refused with an error and that large lists still parse. The last one takes
 * its expected answers from a single-threaded run and compares them with what eight threads get.
 */
#include "repl/parse/sql.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repl/parse/aggregate_registry.h"
#include "repl/testing/sql_cases.h"

namespace repl {
namespace {

// The same Statement is changed step by step, so the order matters: Source stays set after the
// second check, and the later kinds must ignore it.
TEST(StatementKindName, InsertDependsOnSourceAndUnknownKinds) {
  Statement s;
  s.Kind = StmtInsert;
  EXPECT_EQ(StatementKindName(s), "INSERT ... VALUES");
  s.Source = std::make_unique<Statement>();
  EXPECT_EQ(StatementKindName(s), "INSERT ... SELECT");
  s.Kind = static_cast<StmtKind>(20);
  EXPECT_EQ(StatementKindName(s), "an unknown statement");
  s.Kind = StmtAdoptSchedules;
  EXPECT_EQ(StatementKindName(s), "ADOPT SCHEDULES");
  s.Kind = StmtSelect;
  EXPECT_EQ(StatementKindName(s), "a SELECT");
}

// A quotient of two aggregates is not itself an aggregate call, yet it has one value per group; a
// plain SUM is both.
TEST(SelectItem, AggregateAndGroupLevel) {
  auto r = Parse("SELECT SUM(x) / COUNT(*), SUM(y) FROM t");
  ASSERT_TRUE(r) << r.error().message();
  const auto& items = (*r)->Items;
  EXPECT_FALSE(items[0].IsAggregate());
  EXPECT_TRUE(items[0].GroupLevel());
  EXPECT_TRUE(items[1].IsAggregate());
  EXPECT_TRUE(items[1].GroupLevel());
}

// Covers the three refused inputs and the way back: in unquoting, the backslash before b stays
// while the one before the quote goes. A lone quote and unquoted text come back unchanged.
TEST(Quoting, RovelOld) {
  EXPECT_FALSE(quoteRovelOld("a\\").second);
  EXPECT_FALSE(quoteRovelOld("a\rb").second);
  EXPECT_FALSE(quoteRovelOld("a\nb").second);
  EXPECT_EQ(quoteRovelOld("say \"hi\"").first, "\"say \\\"hi\\\"\"");
  EXPECT_EQ(unquoteRovelOld("\"a\\b\\\"c\""), "a\\b\"c");
  EXPECT_EQ(unquoteRovelOld("abc"), "abc");
  EXPECT_EQ(unquoteRovelOld("\""), "\"");
}

// The carriage return stays raw between escaped neighbours. The byte 0xFF shows the difference
// between the two functions: quoteRovel replaces it with U+FFFD, while rovelString keeps it.
TEST(Quoting, RovelBracketed) {
  EXPECT_EQ(quoteRovel("a\tb\n\"\\\r"), "\"a\\tb\\n\\\"\\\\\r\"");
  EXPECT_EQ(quoteRovel("\xff" "x"), "\"\xEF\xBF\xBDx\"");
  EXPECT_EQ(quoteRovel("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(rovelString("\xff"), "\"\xff\"");
}

// A name without a registration is reported as null, not as an error.
TEST(Aggregates, NothingRegistered) { EXPECT_EQ(LookupAggregate("percentile"), nullptr); }

// Grouping by the alias c counts as grouping by an expression, because c stands for Cpus * 2. A
// DISTINCT list acts as the group key, except for the star, which gives an empty one.
TEST(Grouping, Predicates) {
  auto r = Parse("SELECT Cpus * 2 AS c, COUNT(*) FROM x GROUP BY c");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(groupByHasExpr(**r));
  EXPECT_TRUE(computedGroupKey(**r));
  EXPECT_FALSE(groupByHasBucket(**r));
  r = Parse("SELECT DISTINCT a + 1 FROM x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(distinctHasExpr(**r));
  EXPECT_EQ(effectiveGroupBy(**r), std::vector<std::string>{"a + 1"});
  r = Parse("SELECT DISTINCT * FROM x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(effectiveGroupBy(**r).empty());
  // The two calls differ in letter case and in how the width is written, but 1h and 60m are both
  // 3600 seconds, so they reduce to the same key.
  r = Parse("SELECT time_bucket(t, '1h'), COUNT(*) FROM x GROUP BY time_bucket(T, '60m')");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(groupByHasBucket(**r));
  EXPECT_EQ((*r)->GroupBy[0], "time_bucket(t,3600)");
}

// open repeated n times, then inner, then close repeated n times.
std::string nested(std::string_view open, std::string_view inner, std::string_view close, int n) {
  // For example, nested("(", "a", ")", 2) gives ((a)).
  std::string s;
  for (int i = 0; i < n; i++) s += open;
  s += inner;
  for (int i = 0; i < n; i++) s += close;
  return s;
}

// 5000 levels are far above the limit of 200, so each text must end in an error rather than use up
// the stack. The third form alternates COUNT and CASE, so the limit has to hold across different
// constructs. Only the end of the message is compared, which leaves room for a prefix.
TEST(Nesting, DeepCaseAndAggregatesAreRefusedNotOverflowed) {
  const std::string tooDeep =
      "expression nested too deeply (more than 200 levels of CASE, aggregate calls or subqueries)";
  for (const std::string& item : {nested("CASE WHEN a THEN ", "1", " END", 5000),
                                  nested("SUM(1 + ", "x", ")", 5000),
                                  nested("COUNT(CASE WHEN ", "a", " THEN 1 END)", 5000)}) {
    auto r = Parse("SELECT " + item + " FROM t");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::EndsWith(tooDeep));
  }
  // Within the bound, nesting is fine.
  auto ok = Parse("SELECT " + nested("CASE WHEN a THEN ", "1", " END", 50) + " FROM t");
  EXPECT_TRUE(ok) << ok.error().message();
  // Parentheses do not recurse, so they are not bounded by it.
  EXPECT_TRUE(Parse("SELECT * FROM t WHERE " + nested("(", "a", ")", 20000)));
}

// Covers each place a SELECT can nest here: IN, EXISTS, a scalar comparison, a derived table, and
// IN mixed with a derived table. The runs with 60 levels show that moderate nesting still parses.
TEST(Nesting, NestedSelectsAreBounded) {
  const std::string tooDeep =
      "expression nested too deeply (more than 200 levels of CASE, aggregate calls or subqueries)";
  for (const std::string& sql : {
           "SELECT * FROM o WHERE " + nested("k IN (SELECT k FROM t WHERE ", "a = 1", ")", 5000),
           "SELECT * FROM o WHERE " + nested("EXISTS (SELECT 1 FROM t WHERE ", "a = 1", ")", 5000),
           "SELECT * FROM o WHERE " + nested("x > (SELECT MAX(c) FROM t WHERE c < ", "1", ")", 5000),
           "SELECT * FROM " + nested("(SELECT * FROM ", "t", ") d", 5000),
           "SELECT * FROM o WHERE " + nested("k IN (SELECT * FROM (SELECT k FROM t WHERE ", "a = 1", ") d)", 3000),
       }) {
    auto r = Parse(sql);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::EndsWith(tooDeep));
  }
  auto ok = Parse("SELECT * FROM o WHERE " + nested("k IN (SELECT k FROM t WHERE ", "a = 1", ")", 60));
  EXPECT_TRUE(ok) << ok.error().message();
  ok = Parse("SELECT * FROM " + nested("(SELECT * FROM ", "t", ") d", 60));
  EXPECT_TRUE(ok) << ok.error().message();
}

// Wide statements: checks that pair items with terms or aliases with aliases are
// keyed, not pairwise, so these stay quick.
TEST(Parse, WideStatements) {
  // Each item has an alias and the GROUP BY names all 5000 of them, so every term must be resolved
  // to its item: a4999 comes out as c4999 * 2.
  std::string sel = "SELECT ", group = " GROUP BY ";
  for (int i = 0; i < 5000; i++) {
    if (i > 0) {
      sel += ", ";
      group += ", ";
    }
    sel += "c" + std::to_string(i) + " * 2 AS a" + std::to_string(i);
    group += "a" + std::to_string(i);
  }
  auto r = Parse(sel + ", COUNT(*) FROM t" + group);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->GroupBy.size(), 5000u);
  EXPECT_EQ((*r)->GroupBy[4999], "c4999 * 2");

  std::string join = "SELECT * FROM t0";
  for (int i = 1; i < 5000; i++) join += " JOIN t" + std::to_string(i) + " ON k == k";
  // T17 differs from t17 only in case and comes last, so the clash must be found among thousands
  // of names, and the message must keep both spellings.
  join += " JOIN T17 ON k == k";
  r = Parse(join);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "duplicate table alias \"T17\" (for t17 and T17); give each table a distinct alias, e.g. "
            "`FROM t17 a JOIN T17 b ON ...`");
}

// Many threads parse every case at once and each gets the single-threaded answer.
TEST(Parse, ManyThreadsAtOnce) {
  const auto cases = testing::readAllCases(VELMAR_SQL_CASES_DIR);
  std::vector<std::string> want;
  // Errors are recorded as text too, so a case that fails must fail with the same message in every
  // thread.
  for (const auto& c : cases) {
    auto r = Parse(c.sql);
    want.push_back(r ? Dump(**r) : "error: " + r.error().message());
  }
  // One slot per thread: no two threads write the same element, so no lock is needed, and the
  // counts are read only after all threads have been joined.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      // Repeated rounds make each thread parse again with the state that Parse keeps per thread,
      // so leftovers from an earlier call would show up as a mismatch.
      for (int round = 0; round < 5; round++) {
        for (size_t i = 0; i < cases.size(); i++) {
          auto r = Parse(cases[i].sql);
          if ((r ? Dump(**r) : "error: " + r.error().message()) != want[i]) mismatches[t]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace repl
