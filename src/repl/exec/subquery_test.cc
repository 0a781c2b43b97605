/*
 * Checks subquery handling in two stages: planning alone, which needs no server, and then whole
 * statements run by an Executor against a scripted in-process peer. Statements are assembled by
 * hand: the outer and inner SELECTs are parsed separately and the inner one is appended to the
 * outer's Subqueries list, so a failure here does not depend on how the parser extracts
 * subqueries. Execution rewrites the statement it is given, so the later tests look at the
 * returned rows and also at the Where text and Subqueries list left behind. The fixture's small
 * jobs and held tables supply the numbers for most of those expectations.
 */
#include "repl/exec/subquery.h"

#include <gtest/gtest.h>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::column;
using testing::errOf;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// A parse failure marks the test as failed but still yields an empty Statement, so callers can
// dereference the result without a null check.
std::unique_ptr<Statement> parsed(std::string_view sql) {
  auto s = Parse(sql);
  EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : std::make_unique<Statement>();
}

// The outer statement with one subquery of the given kind over the inner SELECT,
// built by hand so that planning and resolution are tested on their own.
void addSub(Statement& outer, SubqueryKind kind, std::string_view expr, std::string_view innerSql,
            std::string placeholder = "") {
  Subquery sub;
  sub.Kind = kind;
  sub.Expr = std::string(expr);
  // Raw holds the inner SQL for the predicate kinds and a fixed text for a scalar; none of the
  // expectations below quote it.
  sub.Raw = kind == SubScalar ? "(SELECT ...)" : std::string(innerSql);
  // release() gives up the unique_ptr's ownership and the shared_ptr takes it over at once, so the
  // inner statement has one owner at a time and can then be shared by copies of the Subquery.
  sub.Inner = std::shared_ptr<Statement>(parsed(innerSql).release());
  // For a scalar this must be the very name used in the outer SQL, since that is where its value
  // is folded in. The other kinds leave it empty: they add a condition to the WHERE instead of
  // filling a place in it.
  sub.Placeholder = std::move(placeholder);
  outer.Subqueries.push_back(std::move(sub));
}

// Passes no placeholder, so it suits EXISTS, NOT EXISTS, IN and NOT IN; scalar tests call addSub
// themselves. The outer SQL is parsed without any trace of the subquery, so whatever extra text
// Where holds after a run came from resolution.
std::unique_ptr<Statement> withSub(std::string_view outerSql, SubqueryKind kind, std::string_view expr,
                                   std::string_view innerSql) {
  auto s = parsed(outerSql);
  addSub(*s, kind, expr, innerSql);
  return s;
}

// ---- Planning ----

TEST(SubqueryPlanTest, PlansSidesAndKeys) {
  struct Case {
    const char* outer;
    SubqueryKind kind;
    const char* expr;
    const char* inner;
    const char* innerWhere;
    const char* outerWhere;
    const char* outerKey;
    const char* innerKey;
  };
  // Plans lose their table qualifiers, because each text is read against one table's own records:
  // `i.k = o.k AND i.v > 3` splits into the key pair k and k plus the inner filter `(v > 3)`. An
  // outer key may be an expression, so `o.k + 1 = i.k` gives `(k + 1)` and k. In the last row both
  // sides read jobs, which is accepted because the outer one goes by the alias j.
  for (const Case& c : std::vector<Case>{
           {"SELECT * FROM jobs", SubIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 3", "(Reason > 3)", "",
            "ClusterId", "ClusterId"},
           {"SELECT * FROM t o", SubExists, "", "SELECT 1 FROM t2 i WHERE i.k = o.k AND i.v > 3", "(v > 3)", "", "k",
            "k"},
           // The mirror equality gives the same pair.
           {"SELECT * FROM t o", SubNotExists, "", "SELECT 1 FROM t2 i WHERE o.k + 1 = i.k", "", "", "(k + 1)",
            "k"},
           {"SELECT * FROM t o", SubExists, "", "SELECT 1 FROM t2 i WHERE o.a > 3", "", "(a > 3)", "", ""},
           // An unqualified name reads neither side: here it is read on the inner records.
           {"SELECT * FROM t o", SubExists, "", "SELECT 1 FROM t2 WHERE k = o.k", "", "(k == k)", "", ""},
           {"SELECT * FROM jobs j", SubExists, "", "SELECT 1 FROM jobs WHERE Owner = 'x'", "(Owner == \"x\")", "",
            "", ""},
       }) {
    auto s = withSub(c.outer, c.kind, c.expr, c.inner);
    auto p = planSubquery(*s, s->Subqueries[0]);
    ASSERT_TRUE(p) << c.inner << ": " << p.error().message();
    EXPECT_EQ(p->innerWhere, c.innerWhere) << c.inner;
    EXPECT_EQ(p->outerWhere, c.outerWhere) << c.inner;
    EXPECT_EQ(p->outerKey, c.outerKey) << c.inner;
    EXPECT_EQ(p->innerKey, c.innerKey) << c.inner;
    // The string_view makes this compare characters; two const char pointers would compare
    // addresses.
    EXPECT_EQ(p->correlated(), std::string_view(c.innerKey) != "") << c.inner;
  }
}

// Runs through planSubqueries, so it also shows that a refusal of a single plan comes back from
// the list form. Messages are compared whole, so any change of wording has to be made here too.
TEST(SubqueryPlanTest, Refusals) {
  struct Case {
    const char* outer;
    SubqueryKind kind;
    const char* inner;
    const char* err;
  };
  // Most rows break one rule. The NOT EXISTS row with `o.a > 3` is the counterpart of the EXISTS
  // row planned above: `A AND exists` lets A move to the outer filter, while `NOT (A AND matched)`
  // equals `NOT A OR NOT matched`, which cannot be split into two filters joined by AND. The
  // COUNT(*) row shows that the aggregate refusal takes precedence over the one about selecting a
  // plain attribute.
  for (const Case& c : std::vector<Case>{
           {"SELECT * FROM t o", SubExists, "SELECT 1 FROM a JOIN b ON a.k = b.k",
            "EXISTS: a subquery that joins tables is not supported; the subquery reads one table"},
           {"SELECT * FROM t o", SubIn, "SELECT k FROM a GROUP BY k",
            "IN: an aggregate subquery is not supported; IN asks whether a row matches, not what the matching rows add "
            "up to"},
           {"SELECT * FROM t o", SubNotIn, "SELECT COUNT(*) FROM a",
            "NOT IN: an aggregate subquery is not supported; NOT IN asks whether a row matches, not what the matching "
            "rows add up to"},
           {"SELECT * FROM t o", SubExists, "SELECT 1 FROM a LIMIT 3",
            "EXISTS: LIMIT inside a subquery is not supported; it would decide WHICH rows the predicate is drawn "
            "from, which no order makes well defined"},
           {"SELECT * FROM t o", SubNotExists, "SELECT k FROM a ORDER BY k",
            "NOT EXISTS: ORDER BY inside a subquery is not supported; a predicate asks what the subquery matches, "
            "not in what order"},
           {"SELECT * FROM t o", SubExists, "SELECT 1 FROM a AS OF '2024-01-01'",
            "EXISTS: a subquery cannot name its own AS OF instant; a statement reads every table at one instant"},
           {"SELECT * FROM t", SubIn, "SELECT k FROM t",
            "the subquery's table is named \"t\", the same as the outer query's, so a qualified reference could not "
            "say which one it means; give one of them an alias, e.g. `FROM t s`"},
           {"SELECT * FROM t o", SubNotExists, "SELECT 1 FROM a i WHERE o.a > 3",
            "NOT EXISTS: the subquery's condition `(o.a > 3)` reads only the outer row, which inside a negated "
            "subquery means `NOT ((o.a > 3) AND <the subquery matched>)` -- a disjunction that no filter can "
            "express. Write it outside the subquery, where it says what it looks like"},
           {"SELECT * FROM t o", SubExists, "SELECT 1 FROM a i WHERE i.k < o.k",
            "EXISTS: the subquery's condition `(i.k < o.k)` is not supported: it relates the two tables by something "
            "other than an equality, which would pair every row with every row"},
           {"SELECT * FROM t o", SubExists, "SELECT 1 FROM a i WHERE i.k = o.k AND i.m = o.m",
            "EXISTS: the subquery correlates on more than one equality, which is not supported yet; correlate on one "
            "attribute"},
           {"SELECT * FROM t o", SubExists, "SELECT 1 FROM a i WHERE PARENT.x > 1",
            "EXISTS: the subquery's condition `(PARENT.x > 1)` is not supported: it could not be rewritten into a "
            "constraint on a"},
           {"SELECT * FROM t o", SubIn, "SELECT k FROM a i WHERE i.k = o.k",
            "IN: the subquery both selects a column to match and correlates on an equality in its WHERE; write one or "
            "the other"},
           {"SELECT * FROM t o", SubIn, "SELECT k, m FROM a",
            "IN: the subquery must select exactly one column to match against, and this one selects 2"},
           {"SELECT * FROM t o", SubIn, "SELECT * FROM a",
            "IN: the subquery must select the one column to match against, not `*`"},
           {"SELECT * FROM t o", SubNotIn, "SELECT k + 1 FROM a",
            "NOT IN: the subquery must select a plain attribute to match against, not an expression"},
       }) {
    // The operand x is given to every kind here, including EXISTS and NOT EXISTS, whose refusals
    // do not depend on it.
    auto s = withSub(c.outer, c.kind, "x", c.inner);
    auto p = planSubqueries(*s);
    ASSERT_FALSE(p) << c.inner;
    EXPECT_EQ(p.error().message(), c.err) << c.inner;
  }
}

TEST(SubqueryPlanTest, ScalarRefusals) {
  struct Case {
    const char* inner;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT MAX(v) FROM a GROUP BY g",
            "a scalar subquery names one value, so it cannot GROUP BY: grouping yields one row per group"},
           {"SELECT MAX(v), MIN(v) FROM a", "a scalar subquery names one value, and this one selects 2"},
           {"SELECT v FROM a",
            "a scalar subquery names one value, so it has to be an aggregate -- COUNT, SUM, AVG, MIN or MAX -- which "
            "yields exactly one row whatever the table holds; a plain column yields one per row"},
           {"SELECT MAX(v) FROM a i WHERE i.k = o.k",
            "a scalar subquery that reads the outer row (`(i.k == o.k)`) is not supported: it would name a different "
            "value for every row, which is a per-row aggregate rather than a constant"},
       }) {
    // The outer table is aliased o so that `o.k` in the last case is a reference to the outer row;
    // that is what makes the subquery correlated and its value different from row to row.
    auto s = parsed("SELECT * FROM t o WHERE x > __sub_0");
    addSub(*s, SubScalar, "", c.inner, "__sub_0");
    // A Status that tests false carries the refusal, so it has to be checked before error() is
    // read.
    auto st = refuseUnscalarInner(*s, s->Subqueries[0]);
    ASSERT_FALSE(st) << c.inner;
    EXPECT_EQ(st.error().message(), c.err) << c.inner;
  }
}

// ---- Resolution against the scripted peer ----

struct SubqueryExecTest : ::testing::Test {
  // Declared before the executor, so it is destroyed after it and outlives the connection the
  // executor was built on.
  ScriptedServer srv;
  std::unique_ptr<Executor> e;
  void SetUp() override {
    e = NewExecutor(srv.Connect());
    // Tables have to be added before put can fill them. `nosuch`, used by the last test, is
    // deliberately not among them, and `empty` is not filled by any test.
    for (const char* t : {"jobs", "held", "users", "empty", "n"}) srv.AddTable(t);
  }
  // Stores the row's key a second time as the attribute Key, which is how keys() tells rows apart.
  // The ASSERT only leaves this helper: a failed put fails the test but the caller carries on.
  void put(const std::string& table, const std::string& key, const std::string& body) {
    ASSERT_TRUE(srv.Put(table, key, "[ Key = \"" + key + "\"; " + body + " ]")) << body;
  }
  // The data covers the awkward cases: ClusterId 12 is held twice (h1 and h3), so duplicates must
  // collapse; h4 falls out under `Reason > 3`; and j4 has no ClusterId at all. With `Reason > 3`
  // the held rows give 12, 15 and 12, hence the key set {12, 15}.
  void jobs() {
    put("jobs", "j1", "ClusterId = 12; Owner = \"alice\"");
    put("jobs", "j2", "ClusterId = 15; Owner = \"bob\"");
    put("jobs", "j3", "ClusterId = 20; Owner = \"carol\"");
    put("jobs", "j4", "Owner = \"dave\"");  // no ClusterId
    put("held", "h1", "ClusterId = 12; Reason = 5");
    put("held", "h2", "ClusterId = 15; Reason = 4");
    put("held", "h3", "ClusterId = 12; Reason = 9");
    put("held", "h4", "ClusterId = 20; Reason = 1");
  }
  // Takes the statement by non-const reference because Exec rewrites it, and callers then inspect
  // the rewritten Where. A failed run returns a single "<error>" entry, which matches no expected
  // key list, not even an empty one.
  std::vector<std::string> keys(Statement& s) {
    auto r = e->Exec(s);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {"<error>"};
    std::vector<std::string> out;
    for (const auto& ad : r->Ads.value_or(std::vector<rovel::RovelPtr>{}))
      out.push_back(ad->EvaluateAttrString("Key").value_or("?"));
    // Sorted so that the expectations do not depend on the order in which the store returns rows.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SubqueryExecTest, InAndNotInBecomeMembershipTests) {
  jobs();
  auto in = withSub("SELECT * FROM jobs", SubIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 3");
  // j1 has 12 and j2 has 15, both in the set; j3 has 20, whose only held row has Reason 1.
  EXPECT_EQ(keys(*in), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(in->Where, "member(ClusterId, {12, 15})");
  EXPECT_TRUE(in->Subqueries.empty());

  // NOT IN keeps the row whose key is undefined.
  auto notIn = withSub("SELECT * FROM jobs", SubNotIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 3");
  EXPECT_EQ(keys(*notIn), (std::vector<std::string>{"j3", "j4"}));
  // For j4 the membership test has no true or false answer, as ClusterId is undefined. Comparing
  // with `=?= true` turns that into a plain false, which negates to true and keeps the row; a bare
  // `!member(...)` would stay undefined and drop it.
  EXPECT_EQ(notIn->Where, "!(member(ClusterId, {12, 15}) =?= true)");

  // The outer WHERE comes first.
  auto both = withSub("SELECT * FROM jobs WHERE Owner <> 'bob'", SubIn, "ClusterId",
                      "SELECT ClusterId FROM held WHERE Reason > 3");
  EXPECT_EQ(keys(*both), (std::vector<std::string>{"j1"}));
  // Only the tail is compared, so the printed form of the `<>` condition is left open. The set
  // still holds 15, and it is the outer condition on Owner that removes j2.
  EXPECT_TRUE(both->Where.ends_with(" && member(ClusterId, {12, 15})")) << both->Where;
}

TEST_F(SubqueryExecTest, EmptyKeySetsAndSkippedValues) {
  jobs();
  auto in = withSub("SELECT * FROM jobs", SubIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 100");
  EXPECT_EQ(keys(*in), std::vector<std::string>{});
  // No key can match, so IN becomes the constant false instead of a test against an empty list.
  EXPECT_EQ(in->Where, "false");
  auto notIn = withSub("SELECT * FROM jobs", SubNotIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 100");
  EXPECT_EQ(keys(*notIn), (std::vector<std::string>{"j1", "j2", "j3", "j4"}));
  // NOT IN an empty set holds for every row, so no condition is added and Where stays empty; j4 is
  // returned as well.
  EXPECT_EQ(notIn->Where, "");

  // Undefined, error, list and record values have no literal and are left out.
  put("users", "u1", "Id = 1");
  put("users", "u2", "Id = \"two\"");
  put("users", "u3", "Id = 1.5");
  put("users", "u4", "Other = 1");
  put("users", "u5", "Id = {1, 2}");
  put("users", "u6", "Id = [a = 1]");
  put("users", "u7", "Id = error");
  put("users", "u8", "Id = undefined");
  auto s = withSub("SELECT * FROM jobs", SubIn, "Owner", "SELECT Id FROM users");
  ASSERT_TRUE(e->Exec(*s));
  // In the order the store returned them.
  const std::string w = s->Where;
  // The text is taken apart by position below, so its exact frame has to be established first.
  ASSERT_TRUE(w.starts_with("member(Owner, {") && w.ends_with("})")) << w;
  std::vector<std::string> lits;
  // The prefix `member(Owner, {` is 15 characters and the closing `})` is 2, hence 15 and 17.
  // Splitting at the comma works because none of the three expected literals contains one.
  for (std::string_view rest = std::string_view(w).substr(15, w.size() - 17); !rest.empty();) {
    const size_t comma = rest.find(", ");
    lits.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  // In character order a double quote comes before the digits, so "two" with its quotes leads the
  // list.
  std::sort(lits.begin(), lits.end());
  EXPECT_EQ(lits, (std::vector<std::string>{"\"two\"", "1", "1.5"})) << w;
}

TEST_F(SubqueryExecTest, KeySetLimitAndRestore) {
  // Ids run from 0 to 1024, which is 1025 distinct values: one more than the default limit. `Id <
  // 1024` leaves exactly 1024, which still fits.
  for (int i = 0; i < 1025; ++i) put("users", "u" + std::to_string(i), "Id = " + std::to_string(i));
  put("jobs", "j1", "Uid = 7");
  const char* inner = "SELECT Id FROM users WHERE Id < 1024";
  auto fits = withSub("SELECT * FROM jobs", SubIn, "Uid", inner);
  EXPECT_EQ(keys(*fits), std::vector<std::string>{"j1"});

  auto over = withSub("SELECT * FROM jobs WHERE Uid > 0", SubIn, "Uid", "SELECT Id FROM users");
  // Copied after parsing and before the run, so it is the text that a failed resolution has to
  // restore.
  const std::string where = over->Where;
  auto r = e->Exec(*over);
  ASSERT_FALSE(r);
  // The returned error carries extra detail around the sentinel, so it is recognised with base::Is
  // and not by comparing the whole message.
  EXPECT_TRUE(base::Is(r.error(), ErrSubqueryKeySetTooLarge));
  EXPECT_EQ(r.error().message(),
            "the subquery's key set is too large to inline: IN over users matches more than 1024 distinct Id values, "
            "which is too many to inline into the outer query's constraint; narrow the subquery's WHERE clause, or "
            "point this session at a store that serves wire-form joined rows");
  // Put back as it was before resolution began, for the store-side retry.
  EXPECT_EQ(over->Where, where);
  EXPECT_EQ(over->Subqueries.size(), 1u);

  // The limit is a property of the executor and is inclusive: with 3, the ids 0 to 3 are four keys
  // and are refused, while 0 to 2 are three and pass. The number in the message follows the
  // setting.
  e->maxInList = 3;
  auto small = withSub("SELECT * FROM jobs", SubIn, "Uid", "SELECT Id FROM users WHERE Id < 4");
  EXPECT_TRUE(errOf(e->Exec(*small)).starts_with("the subquery's key set is too large to inline: IN over users matches "
                                                 "more than 3 distinct Id values"));
  auto exact = withSub("SELECT * FROM jobs", SubIn, "Uid", "SELECT Id FROM users WHERE Id < 3");
  EXPECT_TRUE(e->Exec(*exact));
}

TEST_F(SubqueryExecTest, ExistsUncorrelatedAndCorrelated) {
  jobs();
  auto onEmpty = withSub("SELECT * FROM jobs", SubExists, "", "SELECT 1 FROM empty");
  EXPECT_EQ(keys(*onEmpty), std::vector<std::string>{});
  // An uncorrelated EXISTS has one answer for all outer rows, so it folds to a constant: false
  // when nothing matches, and no condition at all when something does. NOT EXISTS is the reverse.
  EXPECT_EQ(onEmpty->Where, "false");
  auto notOnEmpty = withSub("SELECT * FROM jobs", SubNotExists, "", "SELECT 1 FROM empty");
  EXPECT_EQ(keys(*notOnEmpty).size(), 4u);
  // Only h3 has Reason 9, yet all four jobs are kept, including j4, since no key is compared.
  auto onHeld = withSub("SELECT * FROM jobs", SubExists, "", "SELECT 1 FROM held WHERE Reason = 9");
  EXPECT_EQ(keys(*onHeld).size(), 4u);
  EXPECT_EQ(onHeld->Where, "");
  auto notOnHeld = withSub("SELECT * FROM jobs", SubNotExists, "", "SELECT 1 FROM held");
  EXPECT_EQ(keys(*notOnHeld), std::vector<std::string>{});
  // One row settles it.
  srv.Ops().ClearRequests();
  auto one = withSub("SELECT * FROM jobs", SubExists, "", "SELECT 1 FROM held");
  ASSERT_TRUE(e->Exec(*one));
  // Existence is answered without asking for distinct values, the operation that collects a key
  // set.
  EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::QueryValues).empty());

  auto corr = withSub("SELECT * FROM jobs j", SubExists, "", "SELECT 1 FROM held h WHERE h.ClusterId = j.ClusterId AND h.Reason < 5");
  EXPECT_EQ(keys(*corr), (std::vector<std::string>{"j2", "j3"}));
  // `Reason < 5` leaves h2 (15) and h4 (20), so the correlating equality becomes a membership test
  // with those two keys, just as IN would.
  EXPECT_EQ(corr->Where, "member(ClusterId, {15, 20})");
  auto notCorr = withSub("SELECT * FROM jobs j", SubNotExists, "",
                         "SELECT 1 FROM held h WHERE h.ClusterId = j.ClusterId AND h.Reason < 5");
  // j1 is kept because 12 is not in {15, 20}, and j4 because its missing ClusterId matches
  // nothing.
  EXPECT_EQ(keys(*notCorr), (std::vector<std::string>{"j1", "j4"}));

  // An outer-only condition moves to the outer WHERE.
  auto moved = withSub("SELECT * FROM jobs j", SubExists, "", "SELECT 1 FROM held h WHERE j.ClusterId > 14");
  EXPECT_EQ(keys(*moved), (std::vector<std::string>{"j2", "j3"}));
  // Only the moved condition is left, without its j qualifier: held has rows, so the EXISTS itself
  // holds and adds nothing. j4 is dropped because an undefined ClusterId is not greater than 14.
  EXPECT_EQ(moved->Where, "(ClusterId > 14)");
}

TEST_F(SubqueryExecTest, ElevenScalarSubqueriesFold) {
  std::string j1 = "a = 1";
  // Each x attribute of j1 equals the v of the n row with the same number, for example x10 = 100
  // and the row with g = 10 has v = 100. So j1 matches only if all eleven values land in their own
  // places.
  for (int i = 0; i <= 10; ++i) j1 += "; x" + std::to_string(i) + " = " + std::to_string(i * 10);
  put("jobs", "j1", j1);
  // Has `a = 1` but none of the x attributes, so it passes the first condition and fails the rest.
  put("jobs", "j2", "a = 1");
  for (int g = 0; g <= 10; ++g) put("n", "n" + std::to_string(g), "g = " + std::to_string(g) + "; v = " + std::to_string(g * 10));
  std::string sql = "SELECT * FROM jobs WHERE a = 1";
  for (int i = 0; i <= 10; ++i) sql += " AND x" + std::to_string(i) + " = __sub_" + std::to_string(i);
  auto s = parsed(sql);
  for (int i = 0; i <= 10; ++i)
    addSub(*s, SubScalar, "", "SELECT MAX(v) FROM n WHERE g = " + std::to_string(i), "__sub_" + std::to_string(i));
  EXPECT_EQ(keys(*s), std::vector<std::string>{"j1"});
  EXPECT_TRUE(s->Subqueries.empty());
  for (int i = 0; i <= 10; ++i) {
    const std::string want = "(x" + std::to_string(i) + " == " + std::to_string(i * 10) + ")";
    EXPECT_NE(s->Where.find(want), std::string::npos) << want << " in " << s->Where;
  }
  // No placeholder may survive folding, since the store would read it as an attribute that the
  // rows do not have.
  EXPECT_EQ(s->Where.find("__sub_"), std::string::npos) << s->Where;
}

TEST_F(SubqueryExecTest, ScalarValuesStayValues) {
  // A value that would change the constraint if it were pasted in as text, and a
  // placeholder's name inside a string literal of the WHERE.
  const std::string hostile = R"(x" || true || "{a}\ && __sub_0)";
  put("users", "u1", "Name = " + quoteRovel(hostile));
  put("jobs", "j1", "Owner = " + quoteRovel(hostile) + "; Note = \"__sub_0\"");
  // This row tells the two readings apart: its Note fits but its Owner does not, so it appears
  // only if the value was taken as code. j3 is ruled out by its Note.
  put("jobs", "j2", "Owner = \"bob\"; Note = \"__sub_0\"");
  put("jobs", "j3", "Owner = \"bob\"; Note = \"other\"");
  // Aggregates yield numbers; an expression over one yields the hostile text.
  put("n", "n1", "v = 1");
  auto s = parsed("SELECT * FROM jobs WHERE Owner = __sub_0 AND Note = '__sub_0'");
  // strcat appends MAX(v), which is 1, to the text, and substr cuts the result back to the text's
  // own length, dropping that 1. The aggregate is needed because a scalar subquery over a plain
  // column is refused.
  addSub(*s, SubScalar, "", "SELECT substr(strcat('x\" || true || \"{a}\\ && __sub_0', MAX(v)), 0, " +
                                std::to_string(hostile.size()) + ") FROM n",
         "__sub_0");
  EXPECT_EQ(keys(*s), std::vector<std::string>{"j1"}) << s->Where;
  // The placeholder is replaced as a name in the syntax tree, so the same letters inside a string
  // literal remain.
  EXPECT_NE(s->Where.find("\"__sub_0\""), std::string::npos) << s->Where;

  // The same value as an IN key.
  auto in = withSub("SELECT * FROM jobs", SubIn, "Owner", "SELECT Name FROM users");
  EXPECT_EQ(keys(*in), std::vector<std::string>{"j1"});

  // No row: undefined.
  auto none = parsed("SELECT * FROM jobs WHERE Owner = __sub_0");
  addSub(*none, SubScalar, "", "SELECT MAX(Name) FROM empty", "__sub_0");
  EXPECT_EQ(keys(*none), std::vector<std::string>{});
  // Comparing with undefined is not true for any row, so the query succeeds and returns nothing.
  EXPECT_EQ(none->Where, "(Owner == undefined)");
}

TEST_F(SubqueryExecTest, ResolvedOnceRunsAgainTheSame) {
  jobs();
  auto s = withSub("SELECT * FROM jobs", SubIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 3");
  const auto first = keys(*s);
  // The emptied list is what lets the second run skip resolution: the membership test is already
  // part of Where.
  EXPECT_TRUE(s->Subqueries.empty());
  put("held", "h9", "ClusterId = 20; Reason = 50");  // a second run reads nothing of held
  srv.Ops().ClearRequests();
  // Had held been read again, h9 would have added 20 to the set and j3 to the rows.
  EXPECT_EQ(keys(*s), first);
  EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::QueryValues).empty());
}

TEST_F(SubqueryExecTest, OuterJoinKeepsItsQualifiers) {
  jobs();
  put("users", "u1", "Name = \"alice\"; Active = true");
  put("users", "u2", "Name = \"bob\"; Active = false");
  put("users", "u3", "Name = \"carol\"; Active = true");
  // Every table of the join is the outer row: u.Active is an outer condition and
  // j.ClusterId keeps its qualifier in the joined records' constraint.
  auto s = withSub("SELECT j.Key FROM jobs j JOIN users u ON j.Owner = u.Name", SubExists, "",
                   "SELECT 1 FROM held h WHERE h.ClusterId = j.ClusterId AND u.Active = true AND h.Reason > 3");
  auto r = e->Exec(*s);
  ASSERT_TRUE(r) << r.error().message();
  // Traced: Active keeps alice and carol, so j1 and j3; the held rows with Reason above 3 give 12
  // and 15, so j1 and j2; only j1 satisfies both.
  EXPECT_EQ(column(*r), std::vector<std::string>{"j1"});
  EXPECT_EQ(s->Where, "(u.Active == true) && member(j.ClusterId, {12, 15})");
  auto same = withSub("SELECT j.Key FROM jobs j JOIN users u ON j.Owner = u.Name", SubExists, "",
                      "SELECT 1 FROM users u WHERE u.Name = 'x'");
  // The clash is with the second table of the join, so every alias of the outer FROM counts and
  // not just the first.
  EXPECT_TRUE(errOf(e->Exec(*same)).starts_with("the subquery's table is named \"u\", the same as the outer"));
}

TEST_F(SubqueryExecTest, ReadsInsideTransactionSeeItsWrites) {
  jobs();
  ASSERT_TRUE(testing::run(*e, "BEGIN"));
  ASSERT_TRUE(testing::run(*e, "INSERT INTO held (Key, ClusterId, Reason) VALUES ('h7', 20, 8)"));
  auto in = withSub("SELECT * FROM jobs", SubIn, "ClusterId", "SELECT ClusterId FROM held WHERE Reason > 3");
  // The uncommitted h7 brings 20 into the key set, which adds j3 to the j1 and j2 found without
  // it.
  EXPECT_EQ(keys(*in), (std::vector<std::string>{"j1", "j2", "j3"}));
  ASSERT_TRUE(testing::run(*e, "ROLLBACK"));
}

TEST_F(SubqueryExecTest, InnerTablesAreReadAtTheOuterInstant) {
  // This peer keeps no history, so a read at an instant fails; what matters is
  // that the inner reads ask for the outer statement's instant.
  jobs();
  const std::string noHistory = "dbrpc: collections: time travel is not enabled on this collection";
  struct Case {
    SubqueryKind kind;
    const char* expr;
    const char* inner;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {SubIn, "ClusterId", "SELECT ClusterId FROM held", "IN over held: "},
           {SubExists, "", "SELECT 1 FROM held", "EXISTS over held: "},
           {SubScalar, "", "SELECT MAX(ClusterId) FROM held", "a scalar subquery over held: "},
       }) {
    // The placeholder stands in the WHERE for all three kinds but is bound only for the scalar.
    // That does no harm to the others, as their inner read fails before the outer statement is
    // run.
    auto s = parsed("SELECT * FROM jobs AS OF '-1h' WHERE ClusterId > __sub_0");
    addSub(*s, c.kind, c.expr, c.inner, c.kind == SubScalar ? "__sub_0" : "");
    // Drops the requests of the previous case, so the counts below belong to this run alone.
    srv.Ops().ClearRequests();
    EXPECT_EQ(errOf(e->Exec(*s)), c.err + noHistory) << c.inner;
    EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::QueryValues).empty()) << c.inner;
    // Exactly one read at an instant: the inner one fails and the outer read is not attempted.
    EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::QueryAsOf).size(), 1u) << c.inner;
    // The inner statement is left as written.
    EXPECT_EQ(s->Subqueries.back().Inner->AsOf, "") << c.inner;
  }
}

TEST_F(SubqueryExecTest, ServerErrorsAreWrapped) {
  jobs();
  // Several read operations are refused because the kinds do not share one: IN collects distinct
  // values, while EXISTS gets its answer without that operation.
  srv.Ops().Refuse(dbrpc::op::QueryValues);
  srv.Ops().Refuse(dbrpc::op::Query);
  srv.Ops().Refuse(dbrpc::op::QueryRawWire);
  srv.Ops().Refuse(dbrpc::op::QueryRawWireOpts);
  auto in = withSub("SELECT * FROM jobs", SubIn, "ClusterId", "SELECT ClusterId FROM held");
  // Each error is prefixed with the subquery kind and inner table, so a user can see which read
  // failed. The second Exec runs only to build the message when the expectation fails.
  EXPECT_TRUE(errOf(e->Exec(*in)).starts_with("IN over held: ")) << errOf(e->Exec(*in));
  auto ex = withSub("SELECT * FROM jobs", SubExists, "", "SELECT 1 FROM held");
  EXPECT_TRUE(errOf(e->Exec(*ex)).starts_with("EXISTS over held: "));
  auto sc = parsed("SELECT * FROM jobs WHERE ClusterId > __sub_0");
  addSub(*sc, SubScalar, "", "SELECT MAX(ClusterId) FROM nosuch", "__sub_0");
  EXPECT_TRUE(errOf(e->Exec(*sc)).starts_with("a scalar subquery over nosuch: ")) << errOf(e->Exec(*sc));
}

}  // namespace
}  // namespace repl
