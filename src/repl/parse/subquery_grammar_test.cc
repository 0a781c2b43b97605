// IN lists, EXISTS, IN and scalar subqueries in WHERE, their refusals, the walk over
// nested statements and the nesting bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repl/parse/sql.h"

namespace repl {
namespace {

// One WHERE text with its expected outcome. When error is set, the fields are not looked at.
struct grammarCase {
  std::string where;                // after "SELECT * FROM o WHERE "
  std::vector<std::string> fields;  // lines that Dump must hold
  std::string error;                // or the exact error
};

// Parses sql and compares either the exact error message or selected lines of the dump. The ASSERT
// macros return from this helper only, so a loop that calls it goes on to its next case; the SQL
// is printed with each failure to tell the cases apart.
void check(const std::string& sql, const std::vector<std::string>& fields, const std::string& error) {
  auto r = Parse(sql);
  if (!error.empty()) {
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), error) << sql;
    return;
  }
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
  const std::string d = Dump(**r);
  // The added newline pins the end of the line, so a wanted `Kind 1` cannot match `Kind 10`. The
  // start is not pinned: `Where "a == 1"` also matches a nested statement's `Inner.Where`, so a
  // full path is the stricter check.
  for (const auto& f : fields) EXPECT_THAT(d, ::testing::HasSubstr(f + "\n")) << sql << "\n" << d;
}

// The common tail of the OR refusals; a case puts the keyword in front, giving "EXISTS inside an
// OR ..." or "IN inside an OR ...".
const std::string kOrMsg =
    " inside an OR is not supported: it filters rows, so it has to be a whole conjunct of WHERE. Rewrite the "
    "clause so the subquery is joined to the rest with AND";

// Covers the three ways a WHERE keeps these forms. A list of values stays in Where as a member()
// call, an EXISTS or IN subquery leaves Where and becomes an entry in Subqueries, and a scalar
// subquery leaves a `__sub_N` name in the text besides its entry. The Kind numbers are the
// SubqueryKind values, such as 2 for IN and 4 for scalar.
TEST(SubqueryGrammar, Conjuncts) {
  // AND binds tighter than OR, so in `a = 1 OR b = 2 AND x IN (SELECT ...)` the subquery belongs
  // to the right side of the OR and is refused; with the OR in parentheses the IN is a conjunct of
  // its own and passes. A scalar subquery may stand under OR because it supplies a value and does
  // not filter rows itself.
  const grammarCase cases[] = {
      {"x IN (1, 2, 3)", {"Where \"member(x, {1, 2, 3})\"", "WhereRaw \"x IN (1, 2, 3)\""}, ""},
      {"x NOT IN (1)", {"Where \"!member(x, {1})\""}, ""},
      {"x IN ()", {},
       "IN takes at least one value; `IN ()` matches nothing, which is better written as a predicate that says so"},
      {"x IN (1, )", {}, "IN: empty expression"},
      {"x IN (1, 2", {}, "IN: the value list is missing its closing parenthesis"},
      {"x IN (f(a, b), 3)", {"Where \"member(x, {f(a, b), 3})\""}, ""},
      {"x IN 1", {}, "IN takes a parenthesized list or subquery, e.g. `x IN (1, 2)` or `x IN (SELECT ...)`"},
      {"a = 1 OR x IN (1, 2)", {},
       "IN binds tighter than ==, so `a = 1 OR x` is not its left operand: the operand is the single value just "
       "before IN. Write the comparison and the IN as separate conjuncts joined with AND"},
      {"x + 1 IN (2, 3)", {"Where \"member(x + 1, {2, 3})\""}, ""},
      {"EXISTS (SELECT 1 FROM t WHERE t.k = o.k) OR a = 1", {}, "EXISTS" + kOrMsg},
      {"a = 1 OR b = 2 AND x IN (SELECT k FROM t)", {}, "IN" + kOrMsg},
      {"(a = 1 OR b = 2) AND x IN (SELECT k FROM t)",
       {"Where \"(a == 1 || b == 2)\"", "Subqueries[0].Kind 2", "Subqueries[0].Expr \"x\"",
        "Subqueries[0].Raw \"x IN (SELECT k FROM t)\"", "Subqueries[0].Inner.Table \"t\"",
        "Subqueries[0].Inner.Items[0].Col \"k\""},
       ""},
      {"a = 1 OR b > (SELECT MAX(c) FROM t)",
       {"Where \"a == 1 || b > __sub_0\"", "Subqueries[0].Kind 4", "Subqueries[0].Raw \"(SELECT ...)\"",
        "Subqueries[0].Inner.Items[0].Agg \"MAX\"", "Subqueries[0].Placeholder \"__sub_0\""},
       ""},
      {"a = 1 AND NOT EXISTS (SELECT 1 FROM t)",
       {"Where \"a == 1\"", "WhereRaw \"a = 1\"", "Subqueries[0].Kind 1",
        "Subqueries[0].Raw \"NOT EXISTS (SELECT 1 FROM t)\""},
       ""},
      {"x NOT IN (SELECT k FROM t WHERE a = 1) AND y = 2",
       {"Where \"y == 2\"", "Subqueries[0].Kind 3", "Subqueries[0].Inner.Where \"a == 1\"",
        "Subqueries[0].Inner.WhereRaw \"a = 1\""},
       ""},
      {"b = 2 OR EXISTS (SELECT 1 FROM t)", {},
       "EXISTS filters rows, so it has to be a whole conjunct of WHERE joined to the rest with AND; it cannot "
       "appear inside a larger expression"},
      {"EXISTS SELECT 1 FROM t", {},
       "EXISTS takes a parenthesized subquery, e.g. `EXISTS (SELECT 1 FROM <table> WHERE ...)`"},
      {"NOT EXISTS (1)", {}, "NOT EXISTS takes a SELECT, and this parenthesis does not open one"},
      {"x IN (SELECT FROM t)", {}, "IN: expected FROM, got \"t\""},
      {"x IN (SELECT k FROM t", {}, "IN: the subquery is missing its closing parenthesis"},
      {"x IN (SELECT k FROM t WHERE y IN (SELECT FROM u))", {}, "IN: IN: expected FROM, got \"u\""},
      {"x IN (SELECT k FROM t) OR y = 1", {}, "IN" + kOrMsg},
      {"x IN (SELECT k FROM t UNION SELECT k FROM u)", {},
       "IN: UNION combines SELECT statements; it cannot follow this one"},
      // The scalar subqueries of a conjunct come before its own subquery.
      {"x + (SELECT MAX(c) FROM t) IN (SELECT k FROM u)",
       {"Subqueries[0].Kind 4", "Subqueries[0].Placeholder \"__sub_0\"", "Subqueries[1].Kind 2",
        "Subqueries[1].Expr \"x + __sub_0\""},
       ""},
      // An inner SELECT numbers its own placeholders; the outer numbering goes on after it.
      {"x > (SELECT MAX(c) FROM t WHERE d > (SELECT MIN(e) FROM u)) AND y < (SELECT MIN(f) FROM v)",
       {"Where \"x > __sub_0 && y < __sub_1\"", "Subqueries[0].Inner.Where \"d > __sub_0\"",
        "Subqueries[0].Inner.Subqueries[0].Kind 4", "Subqueries[0].Inner.Subqueries[0].Inner.Table \"u\"",
        "Subqueries[1].Placeholder \"__sub_1\"", "Subqueries[1].Inner.Table \"v\""},
       ""},
      // A subquery's WHERE ends at its closing parenthesis; the outer clause goes on.
      {"k IN (SELECT k FROM t WHERE a = 1 ORDER BY a) AND b = 2",
       {"Where \"b == 2\"", "Subqueries[0].Inner.OrderBy[0].Item.Col \"a\""}, ""},
      {"x = '__sub_0' AND y > (SELECT MAX(c) FROM t)", {"Where \"x == \\\"__sub_0\\\" && y > __sub_0\""}, ""},
  };
  for (const auto& c : cases) check("SELECT * FROM o WHERE " + c.where, c.fields, c.error);
}

// Eleven subqueries take the numbering to two digits, where `__sub_1` is also the beginning of
// `__sub_10`. Mixing up the two would show in the names or in the final condition.
TEST(SubqueryGrammar, ElevenPlaceholders) {
  std::string where;
  for (int i = 0; i < 11; i++) {
    if (i > 0) where += " AND ";
    where += "a" + std::to_string(i) + " = (SELECT MAX(c) FROM t" + std::to_string(i) + ")";
  }
  auto r = Parse("SELECT * FROM o WHERE " + where);
  ASSERT_TRUE(r) << r.error().message();
  // This has to be an ASSERT, since the loop below indexes up to element 10.
  ASSERT_EQ((*r)->Subqueries.size(), 11u);
  for (int i = 0; i < 11; i++) {
    EXPECT_EQ((*r)->Subqueries[i].Placeholder, "__sub_" + std::to_string(i));
    EXPECT_EQ((*r)->Subqueries[i].Inner->Table, "t" + std::to_string(i));
  }
  // Checks the last placeholder inside the condition text as well as in the list, so that the two
  // agree on the number.
  EXPECT_THAT((*r)->Where, ::testing::EndsWith("a10 == __sub_10"));
}

// A subquery is refused in a select list, a value list, HAVING and JOIN ON, and in the WHERE of
// DELETE and UPDATE.
TEST(SubqueryGrammar, OutsideAWhereConjunct) {
  const std::string onlyWhere =
      "a subquery is only supported in a WHERE clause; compute the value with a separate SELECT and write it in";
  // The second statement does have its subquery under WHERE, but as one value of an IN list, which
  // is refused like the other places.
  for (const std::string sql : {
           "SELECT (SELECT MAX(c) FROM t) FROM u",
           "SELECT * FROM u WHERE x IN ((SELECT MAX(c) FROM t), 2)",
           "SELECT COUNT(*) FROM u GROUP BY a HAVING COUNT(*) > (SELECT MAX(c) FROM t)",
           "SELECT * FROM u JOIN v ON u.k = (SELECT MAX(c) FROM t)",
       }) {
    // The message is prefixed with the clause being read, and the prefix is chosen here from the
    // SQL text. The select-list statement contains none of the three words and expects the bare
    // message.
    check(sql, {}, sql.find(" IN (") != std::string::npos ? "IN: " + onlyWhere
                   : sql.find("HAVING") != std::string::npos ? "HAVING: " + onlyWhere
                   : sql.find("JOIN") != std::string::npos   ? "JOIN ON: " + onlyWhere
                                                             : onlyWhere);
  }
  // Here the clause is right but the statement is not, so the wording differs: it names IN for
  // this form and calls the next one a scalar subquery.
  check("DELETE FROM t WHERE k IN (SELECT k FROM u)", {},
        "IN is only supported in a SELECT; this statement's WHERE cannot contain a subquery");
  check("UPDATE t SET a = 1 WHERE a > (SELECT MAX(k) FROM u)", {},
        "a scalar subquery is only supported in a SELECT; this statement's WHERE cannot contain a subquery");
}

// A SELECT inside INSERT or a view definition may hold subqueries, unlike the WHERE of DELETE.
// They are recorded on that inner statement, so the dump paths begin with Source or ViewSelect and
// not with Subqueries.
TEST(SubqueryGrammar, SelectsElsewhereCarryThem) {
  check("INSERT INTO s (a) SELECT a FROM t WHERE a IN (SELECT k FROM u)",
        {"Source.Subqueries[0].Kind 2", "Source.Subqueries[0].Inner.Table \"u\""}, "");
  check("CREATE MATERIALIZED VIEW v AS SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.a)",
        {"ViewSelect.Subqueries[0].Raw \"EXISTS (SELECT 1 FROM u WHERE u.k = t.a)\"", "ViewSelect.Subqueries[0].Inner.Where \"u.k == t.a\""}, "");
}

TEST(WalkStatements, VisitsEveryNestedStatementInOrder) {
  auto r = Parse("SELECT * FROM o WHERE a IN (SELECT k FROM t) AND b IN (SELECT k FROM u WHERE c > (SELECT MAX(c) FROM v))");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> seen;
  auto visit = [&](Statement* s) -> base::Status {
    seen.push_back(s->Table);
    return {};
  };
  ASSERT_TRUE(walkStatements(r->get(), visit));
  // A statement comes before its own subqueries, and siblings come in written order: o, then t and
  // u from its two conjuncts, then v from inside u.
  EXPECT_EQ(seen, (std::vector<std::string>{"o", "t", "u", "v"}));

  // The list is read after the visit: a visit that clears it keeps the walk out.
  seen.clear();
  // This visit alters the parsed tree itself, which is why the next check parses its statement
  // anew.
  ASSERT_TRUE(walkStatements(r->get(), [&](Statement* s) -> base::Status {
    seen.push_back(s->Table);
    if (s->Table == "o") s->Subqueries.clear();
    return {};
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"o"});

  // The first error stops the walk.
  auto again = Parse("SELECT * FROM o WHERE a IN (SELECT k FROM t) AND b IN (SELECT k FROM u)");
  ASSERT_TRUE(again);
  seen.clear();
  auto st = walkStatements(again->get(), [&](Statement* s) -> base::Status {
    seen.push_back(s->Table);
    // t is the first subquery of o, so u must not appear in the list after this error.
    if (s->Table == "t") return std::unexpected(base::Error::New("stop"));
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_EQ(seen, (std::vector<std::string>{"o", "t"}));
  // A null statement counts as an empty walk and succeeds.
  EXPECT_TRUE(walkStatements(nullptr, visit));

  // View SELECT, source and set-operation branches are walked, in that order.
  Statement top;
  // Built by hand because a parsed statement fills only the fields of its own kind, and this check
  // needs all four kinds of nested statement under one parent.
  top.Table = "top";
  top.ViewSelect = std::make_unique<Statement>();
  top.ViewSelect->Table = "view";
  top.Source = std::make_unique<Statement>();
  top.Source->Table = "source";
  // The braces fill members in declaration order: kind, All, statement. Reordering the fields of
  // SetBranch or Subquery would change what these lines mean.
  top.SetBranches.push_back(SetBranch{SetUnion, false, std::make_shared<Statement>()});
  top.SetBranches[0].Stmt->Table = "branch";
  top.Subqueries.push_back(Subquery{SubExists, "", "", std::make_shared<Statement>(), ""});
  top.Subqueries[0].Inner->Table = "sub";
  seen.clear();
  ASSERT_TRUE(walkStatements(&top, visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"top", "view", "source", "branch", "sub"}));
}

}  // namespace
}  // namespace repl
