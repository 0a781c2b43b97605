// Derived tables folded into the statements that read them, and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repl/parse/sql.h"

namespace repl {
namespace {

// Runs SQL text through Parse and checks what comes back: the exact refusal message, or chosen
// lines of the folded statement's Dump. Both table-driven tests hand their rows to run, which
// takes the refusal branch when error is set and the success branch when it is empty. The folding
// code is never called directly, so the messages come from the parser around it as well as from
// the folding itself. The last test builds its statement in a loop, because its point is depth of
// nesting.
struct derivedCase {
  std::string sql;
  // Matched as a substring with a newline added, so an entry must reach the end of a Dump line but
  // may start in the middle of one.
  std::vector<std::string> fields;  // lines that Dump must hold
  // When this is set, fields is not looked at.
  std::string error;                // or the exact error
};

// The argument is the verb phrase that unflattenableWhy returns, so "has a LIMIT" gives "a derived
// table that has a LIMIT is not supported yet; ...". The wording here and in flattenOne must
// change together, since run compares whole messages.
std::string notSupported(std::string_view why) {
  return "a derived table that " + std::string(why) +
         " is not supported yet; run it as its own statement, or define it as a materialized view and select from "
         "that";
}

// The name is expected without its alias: both y and d.y in a query are reported as "y".
std::string notAColumn(std::string_view name, std::string_view alias) {
  return "\"" + std::string(name) + "\" is not a column of the derived table \"" + std::string(alias) +
         "\"; a derived table exposes only the columns it selects";
}

void run(const derivedCase& c) {
  auto r = Parse(c.sql);
  if (!c.error.empty()) {
    // ASSERT rather than EXPECT, because the next line reads an error that exists only if the
    // parse was refused.
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message(), c.error) << c.sql;
    return;
  }
  ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
  const std::string d = Dump(**r);
  // Each Derived pointer is reset once its table is folded, so no dumped path may still lead
  // through one.
  EXPECT_THAT(d, ::testing::Not(::testing::HasSubstr(".Derived."))) << d;
  // flattenOne sets this flag as its last step, after the references and the filter have been
  // dealt with.
  EXPECT_THAT(d, ::testing::HasSubstr("ReadDerived true\n")) << d;
  for (const auto& f : c.fields) EXPECT_THAT(d, ::testing::HasSubstr(f + "\n")) << c.sql << "\n" << d;
}

// In the first row the inner select exposes a as x. The item x now reads a and takes the alias x
// to keep its heading. The outer condition is rebuilt from its tree and prints as (a < 5);
// addFilter then puts parentheses round both sides, giving ((a < 5)) && (b > 1). The inner filter
// was joined on as plain text, hence its single pair.
TEST(DerivedTables, Flattened) {
  // In a statement with joins the inner filter is rebuilt too, so that its bare names carry the
  // alias: b = 1 becomes (d.b == 1) and gets a second pair of parentheses. The filter goes to the
  // join's ON, except for a CROSS JOIN, where it goes to Where.
  const derivedCase cases[] = {
      {"SELECT x FROM (SELECT a AS x FROM t WHERE b > 1) d WHERE x < 5",
       {"Table \"t\"", "From[0].Table \"t\"", "From[0].Alias \"d\"", "Items[0].Col \"a\"", "Items[0].Alias \"x\"",
        "Where \"((a < 5)) && (b > 1)\""}, ""},
      {"SELECT * FROM (SELECT * FROM t WHERE b > 1) d", {"Table \"t\"", "Items[0].Star true", "Where \"b > 1\""}, ""},
      {"SELECT * FROM (SELECT * FROM t WHERE b > 1) d WHERE d.c = 2 AND c = 3",
       {"Where \"(((d.c == 2) && (c == 3))) && (b > 1)\""}, ""},
      {"SELECT d.x FROM (SELECT a AS x FROM t) d", {"Items[0].Expr \"a\"", "Items[0].Col \"d.a\"", "Items[0].Alias \"d.x\""}, ""},
      // A text that is not an expression is left for the run to report.
      {"SELECT * FROM (SELECT a AS x FROM t) d WHERE [b = x].b > 1", {"Where \"[b == x].b > 1\""}, ""},
      {"SELECT CurrentTime FROM (SELECT a AS x FROM t) d", {"Items[0].Col \"CurrentTime\""}, ""},
      // A star over named columns shows those columns under their names.
      {"SELECT * FROM (SELECT a AS x, b FROM t) d",
       {"Items[0].Col \"a\"", "Items[0].Alias \"x\"", "Items[1].Col \"b\""}, ""},
      {"SELECT x, SUM(y) AS s FROM (SELECT a AS x, b AS y FROM t) d GROUP BY x ORDER BY x DESC",
       {"Items[0].Col \"a\"", "Items[1].Agg \"SUM\"", "Items[1].Col \"b\"", "GroupBy[0] \"a\"",
        "OrderBy[0].Item.Col \"x\""}, ""},
      {"SELECT x FROM (SELECT a AS x, b AS y FROM t) d ORDER BY y, x", {"OrderBy[0].Item.Col \"b\"", "OrderBy[1].Item.Col \"a\""}, ""},
      // A grouped result is sorted by its headings, which the items keep.
      {"SELECT d.x, COUNT(*) FROM (SELECT a AS x FROM t) d GROUP BY d.x ORDER BY d.x, COUNT(*)",
       {"Items[0].Expr \"a\"", "Items[0].Alias \"d.x\"", "GroupBy[0] \"a\"", "OrderBy[0].Item.Expr \"d.x\"",
        "OrderBy[1].Item.Agg \"COUNT\""},
       ""},
      {"SELECT x + 1 AS z FROM (SELECT a AS x FROM t) d ORDER BY z",
       {"Items[0].Expr \"(a + 1)\"", "Items[0].Col \"x + 1\"", "OrderBy[0].Item.Col \"z\""}, ""},
      {"SELECT COUNT(*) FROM (SELECT a AS x FROM t) d HAVING COUNT(*) > 1", {"Items[0].Col \"*\""}, ""},
      {"SELECT * FROM (SELECT k AS x FROM t) d WHERE x IN (SELECT k FROM u)", {"Subqueries[0].Expr \"k\""}, ""},
      // A correlated subquery reads the derived table's columns through its alias.
      {"SELECT * FROM (SELECT k AS x FROM t) d WHERE EXISTS (SELECT 1 FROM u WHERE u.k = d.x AND x > 1)",
       {"Subqueries[0].Inner.Where \"((u.k == d.k) && (x > 1))\""}, ""},
      {"SELECT * FROM (SELECT k AS x FROM t) d WHERE EXISTS (SELECT 1 FROM u d WHERE d.x = 1)",
       {"Subqueries[0].Inner.Where \"d.x == 1\""}, ""},
      {"SELECT * FROM (SELECT k AS x FROM t) d WHERE x IN (SELECT v FROM u WHERE u.k = d.y)", {},
       notAColumn("y", "d")},
      // Inside out: the inner derived table is folded before the outer one reads it.
      {"SELECT x FROM (SELECT x FROM (SELECT a AS x FROM t WHERE a > 0) e WHERE x < 9) d",
       {"Table \"t\"", "From[0].Alias \"d\"", "Items[0].Col \"a\"", "Where \"((a < 9)) && (a > 0)\""}, ""},
      {"SELECT * FROM jobs j JOIN (SELECT Owner AS o FROM users WHERE Active) u ON j.Owner = u.o",
       {"Table \"jobs\"", "Joins[0].Table \"users\"", "Joins[0].Alias \"u\"",
        "Joins[0].On \"((j.Owner == u.Owner)) && (u.Active)\""}, ""},
      {"SELECT * FROM jobs j CROSS JOIN (SELECT Owner AS o FROM users WHERE Active) u",
       {"Joins[0].Table \"users\"", "Where \"u.Active\""}, ""},
      // With JOINs an unqualified name cannot be told apart between tables: left alone.
      {"SELECT * FROM (SELECT a AS x FROM t WHERE b = 1) d JOIN u ON d.x = u.k WHERE y = 1 AND d.x > 2",
       {"Table \"t\"", "From[0].Table \"t\"", "From[0].Alias \"d\"", "Joins[0].On \"(d.a == u.k)\"",
        "Where \"(((y == 1) && (d.a > 2))) && ((d.b == 1))\""}, ""},
  };
  // A failed ASSERT returns from run only, so the remaining rows are still checked.
  for (const auto& c : cases) run(c);
}

TEST(DerivedTables, Refused) {
  // Names are compared in lower case but reported as written, which is why x and X clash and the
  // message shows "X". A bare a is refused even though t is read by that name inside, as only x is
  // exposed. Both t.a and t.* are refused as well: the first is held as an expression, and the
  // second is not the lone unqualified star that exposes everything.
  const derivedCase cases[] = {
      {"SELECT y FROM (SELECT a AS x FROM t) d", {}, notAColumn("y", "d")},
      {"SELECT d.y FROM (SELECT a AS x FROM t) d", {}, notAColumn("y", "d")},
      {"SELECT * FROM (SELECT a AS x FROM t) d WHERE a = 1", {}, notAColumn("a", "d")},
      {"SELECT * FROM (SELECT a AS x FROM t) d ORDER BY y", {}, notAColumn("y", "d")},
      {"SELECT x FROM (SELECT a AS x, b AS X FROM t) d", {},
       "a derived table exposes \"X\" twice; give one of them a distinct AS name"},
      {"SELECT x FROM (SELECT a + 1 AS x FROM t) d", {},
       "a derived table selecting an expression is not supported yet; select the attributes it reads and write the "
       "expression in the outer statement"},
      {"SELECT x FROM (SELECT t.a AS x FROM t) d", {},
       "a derived table selecting an expression is not supported yet; select the attributes it reads and write the "
       "expression in the outer statement"},
      {"SELECT x FROM (SELECT t.* FROM t) d", {},
       "a derived table mixing `*` with named columns is not supported; name every column it should expose"},
      {"SELECT x FROM (SELECT COUNT(*) AS x FROM t) d", {}, notSupported("aggregates")},
      {"SELECT x FROM (SELECT a AS x FROM t GROUP BY a) d", {}, notSupported("has a GROUP BY")},
      {"SELECT x FROM (SELECT DISTINCT a AS x FROM t) d", {}, notSupported("is DISTINCT")},
      {"SELECT x FROM (SELECT a AS x FROM t LIMIT 5) d", {}, notSupported("has a LIMIT")},
      {"SELECT x FROM (SELECT a AS x FROM t JOIN u ON t.k = u.k) d", {}, notSupported("is itself a join")},
      {"SELECT x FROM (SELECT a AS x FROM t WHERE a IN (SELECT k FROM u)) d", {},
       notSupported("carries a subquery predicate")},
      {"SELECT x FROM (SELECT a AS x FROM t AS OF '2026-01-01T00:00:00Z') d", {},
       notSupported("reads AS OF an instant")},
      {"SELECT * FROM jobs j JOIN (SELECT * FROM users WHERE a = ) u ON j.k = u.k", {},
       "a derived table's WHERE clause: parse error at line 1, col 4: syntax error\na ==\n   ^"},
      {"SELECT * FROM (SELECT * FROM t)", {},
       "a derived table needs a name: write `FROM (SELECT ...) AS <name>` and refer to its columns through it"},
      {"SELECT * FROM (SELECT * FROM t) JOIN b ON a.k == b.k", {},
       "a derived table needs a name: write `FROM (SELECT ...) AS <name>` and refer to its columns through it"},
      {"SELECT * FROM (SELECT FROM t) d", {}, "a derived table: expected FROM, got \"t\""},
      {"SELECT * FROM (SELECT * FROM t UNION ALL SELECT * FROM u) d", {},
       "a derived table: UNION combines SELECT statements; it cannot follow this one"},
      {"SELECT * FROM (1) d", {}, "a derived table takes a SELECT, and this parenthesis does not open one"},
      {"SELECT * FROM (SELECT * FROM t d", {}, "a derived table: the subquery is missing its closing parenthesis"},
  };
  for (const auto& c : cases) run(c);
}

TEST(DerivedTables, DeepOuterExpressionIsRefusedNotOverflowed) {
  std::string where = "x";
  // Each pass adds one ParenExpr level. The comparison is walked at depth 0 and the k-th
  // parenthesis at depth k, so the 1000th meets kMaxRewriteDepth and the walk goes no deeper.
  for (int i = 0; i < 3000; i++) where = "(" + where + ")";
  // The condition itself has to parse at this depth: rewriteDerivedRefs hands back unparsable text
  // unchanged, and then no depth error would be raised.
  auto r = Parse("SELECT * FROM (SELECT a AS x FROM t) d WHERE " + where + " > 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a derived table's outer expression is nested too deeply");
}

}  // namespace
}  // namespace repl
