/*
 * Checks join planning end to end on in-memory data: SQL text is parsed to a Statement, planJoin
 * turns that into a joinPlan, and the tests compare the plan's printed texts, or evaluate its
 * compiled expressions on small hand-built records. The helpers at the top carry that path. parse
 * and plan record a failure and go on with an empty result, planError folds success and refusal
 * into one string, and rec and joined build the records. Tables of cases cover conjunct placement,
 * equalities, attribute lists and refusals. Some tests edit the parsed Statement before planning,
 * to reach texts the SQL parser would not produce. The last group calls the tree tools directly,
 * without a plan.
 */
#include "repl/exec/join/joinplan.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "repl/parse/sql.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {
namespace {

using ::testing::ElementsAre;

// The expectation does not stop the test, so a failed parse still hands back an empty Statement
// and callers can dereference the result without a null check.
std::unique_ptr<Statement> parse(std::string_view sql) {
  auto st = Parse(sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  return st ? std::move(*st) : std::make_unique<Statement>();
}

// The Statement dies when this returns, so the plan must own what the tests read from it. A
// refused statement is recorded as a failure and gives a plan with no sides and no steps.
joinPlan plan(std::string_view sql) {
  auto st = parse(sql);
  auto p = planJoin(*st);
  EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().message());
  return p ? std::move(*p) : joinPlan{};
}

// Success gives the word "planned" instead of a message, so one string comparison covers both
// outcomes: a case that should be refused but is accepted shows "planned" in its failure output.
std::string planError(std::string_view sql) {
  auto st = parse(sql);
  auto p = planJoin(*st);
  return p ? "planned" : p.error().message();
}

// Takes one record in bracket form, such as [k = 1; t = 6]. A text that does not parse records a
// failure and gives null.
rovel::RovelPtr rec(std::string_view text) {
  auto r = rovel::Parse(text);
  EXPECT_TRUE(r) << text;
  return r ? rovel::RovelPtr(*r) : nullptr;
}

// A joined record: each side's record under its alias.
std::shared_ptr<rovel::Rovel> joined(const std::vector<std::pair<std::string, std::string>>& sides) {
  auto j = rovel::Rovel::New();
  for (const auto& [alias, text] : sides) {
    auto r = rec(text);
    j->InsertAttrRovel(alias, r.get());
  }
  return j;
}

// Every expression is present and true on the record.
bool allTrue(const std::vector<rovel::Expr>& exprs, const rovel::Rovel* record) {
  // Inside this unnamed namespace the helper hides the function of the same name declared in
  // joinplan.h, so the tests judge the compiled terms with their own rule. No expressions at all
  // counts as true.
  for (const auto& e : exprs) {
    const rovel::Value v = e.Eval(record);
    // The result must be a boolean: an integer 1, an undefined value or an error fails, and so
    // does an empty holder, which has no tree. This keeps a term that failed to compile from
    // passing as a true one.
    if (!e.AST() || !v.IsBool() || v.intVal == 0) return false;
  }
  return true;
}

// at() throws for a side the plan does not have, so a plan with too few sides ends the test
// instead of reading past the vector.
std::string where(const joinPlan& p, size_t side) { return p.sides.at(side).where; }

// A test name from a case's text: its index, then its letters and digits with
// every other run of characters as one underscore, about 60 of them.
std::string caseName(size_t index, const std::string& text) {
  // Test names may hold only letters, digits and underscores and must differ within a suite; the
  // index keeps two cases apart when their texts reduce to the same words. Index 2 with "(a.k ==
  // b.k)" gives Case2_a_k_b_k: the opening parenthesis adds nothing because the prefix already
  // ends in an underscore.
  std::string out = "Case" + std::to_string(index) + "_";
  for (char ch : text) {
    // The limit counts the prefix too. One pass adds at most one character, so the name never
    // grows past 64.
    if (out.size() >= 64) break;
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (word) {
      out += ch;
    } else if (out.back() != '_') {
      out += '_';
    }
  }
  while (out.back() == '_') out.pop_back();
  // The trimming loop stops at the index digit at the latest, so the name cannot become empty even
  // for a text without letters or digits.
  return out;
}

// ---- Where each conjunct goes ----

struct placementCase {
  std::string sql;
  // An empty string means the side has no fetch constraint and is read whole.
  std::vector<std::string> where;  // per side
  std::vector<std::string> cond;   // condSrc of the first step
  // Expected postSrc, the filters run on finished rows after the last step, in plan order.
  std::vector<std::string> post;
};
// A failing case names itself by its statement, not by its bytes.
void PrintTo(const placementCase& c, std::ostream* os) { *os << base::Quote(c.sql); }

class JoinPlacementTest : public ::testing::TestWithParam<placementCase> {};

// Only the first step's conditions are compared, also for the case with three tables. Sides and
// filters are compared for the whole plan.
TEST_P(JoinPlacementTest, ConjunctsLandWhereExpected) {
  const auto& c = GetParam();
  const joinPlan p = plan(c.sql);
  // The sizes must agree before the loop below indexes both lists with the same i.
  ASSERT_EQ(p.sides.size(), c.where.size()) << c.sql;
  for (size_t i = 0; i < c.where.size(); i++) EXPECT_EQ(where(p, i), c.where[i]) << c.sql << " side " << i;
  ASSERT_FALSE(p.steps.empty());
  EXPECT_EQ(p.steps[0].condSrc, c.cond) << c.sql;
  EXPECT_EQ(p.postSrc, c.post) << c.sql;
  // The printed and compiled lists run in parallel, entry i of one being the text of entry i of
  // the other, so a term dropped from just one of them shows up here and in the next check.
  EXPECT_EQ(p.post.size(), p.postSrc.size());
  EXPECT_EQ(p.steps[0].cond.size(), p.steps[0].condSrc.size());
}

// Texts are compared as the tree printer writes them, with parentheses around each binary
// operation. A fetch constraint loses its alias because it runs on the table's own records, while
// conditions and filters keep theirs because they run on the joined record. When two conjuncts
// land on one side, each is wrapped once more before being joined: (x > 1) and (y < 2) become ((x
// > 1)) && ((y < 2)), with the ON term first.
INSTANTIATE_TEST_SUITE_P(
    Plans, JoinPlacementTest,
    ::testing::Values(
        // One-table ON conjuncts of an inner join narrow their table's fetch.
        placementCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND b.s == 1 AND a.t > 5",
                      {"(t > 5)", "(s == 1)"},
                      {"(a.k == b.k)"},
                      {}},
        // A LEFT JOIN's ON conjunct over the table above is tested per pair.
        placementCase{"SELECT a.x FROM a LEFT JOIN b ON a.k == b.k AND b.s == 1 AND a.t > 5",
                      {"", "(s == 1)"},
                      {"(a.k == b.k)", "(a.t > 5)"},
                      {}},
        // WHERE on the new side of a LEFT JOIN runs after null extension.
        placementCase{"SELECT a.x FROM a LEFT JOIN b ON a.k == b.k WHERE b.x == 1", {"", ""}, {"(a.k == b.k)"},
                      {"(b.x == 1)"}},
        placementCase{"SELECT a.x FROM a JOIN b ON a.k == b.k WHERE b.x == 1", {"", "(x == 1)"}, {"(a.k == b.k)"},
                      {}},
        // Two sides, or none, go after the last step.
        placementCase{"SELECT a.x FROM a JOIN b ON a.k == b.k WHERE a.x == b.y AND true", {"", ""},
                      {"(a.k == b.k)"}, {"(a.x == b.y)", "true"}},
        // Two conjuncts on one side are joined.
        placementCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND a.x > 1 WHERE a.y < 2", {"((x > 1)) && ((y < 2))", ""},
                      {"(a.k == b.k)"}, {}},
        // MY. and TARGET. name sides 0 and 1 with two tables.
        placementCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND MY.x > 1 AND TARGET.y < 2",
                      {"(x > 1)", "(y < 2)"},
                      {"(a.k == b.k)"},
                      {}},
        // A conjunct on a later LEFT JOIN's new side pushed by an inner step.
        placementCase{"SELECT a.x FROM a LEFT JOIN b ON a.k == b.k JOIN c ON c.k == a.k AND b.z == 3",
                      {"", "(z == 3)", ""},
                      {"(a.k == b.k)"},
                      {}}),
    [](const ::testing::TestParamInfo<placementCase>& i) { return caseName(i.index, i.param.sql); });

// A pushed string holding quotes, backslashes and braces stays one value.
TEST(JoinPlan, PushedStringsStayValues) {
  // The ON text is set after parsing, so the string reaches the planner exactly as QuoteString
  // writes it. The value contains || true between quotes: if printing the pushed conjunct ended
  // the string early, that part would act as an operator and the constraint could hold for other
  // records. The last check, with s = "x", must therefore give 0.
  auto st = parse("SELECT a.x FROM a JOIN b ON a.k == b.k");
  const std::string hostile = "x\\\" || true || \"{}";
  st->Joins[0].On = "a.k == b.k && b.s == " + rovel::ast::QuoteString(hostile);
  auto p = planJoin(*st);
  ASSERT_TRUE(p) << p.error().message();
  const std::string& w = p->sides[1].where;
  auto e = rovel::ParseExpr(w);
  ASSERT_TRUE(e) << w;
  // The type is checked apart from the number, because intVal alone would not tell a true from an
  // integer 1.
  EXPECT_TRUE(e->Eval(rec("[s = " + rovel::ast::QuoteString(hostile) + "]").get()).IsBool());
  EXPECT_EQ(e->Eval(rec("[s = " + rovel::ast::QuoteString(hostile) + "]").get()).intVal, 1) << w;
  EXPECT_EQ(e->Eval(rec("[s = \"x\"]").get()).intVal, 0) << w;
}

// Four tables give three steps, since side 0 is only fetched and step i folds in side i + 1. The
// second table is written as bb with alias b, so its table name and its alias can be told apart.
TEST(JoinPlan, SidesStepsAndKinds) {
  const joinPlan p = plan("SELECT a.x FROM a JOIN bb b ON a.k == b.k LEFT JOIN c ON c.k == b.k CROSS JOIN d");
  EXPECT_THAT(p.aliases(), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(p.sides[1].ref.Table, "bb");
  ASSERT_EQ(p.steps.size(), 3u);
  EXPECT_EQ(p.steps[0].kind, JoinInner);
  EXPECT_EQ(p.steps[1].kind, JoinLeft);
  EXPECT_EQ(p.steps[2].kind, JoinCross);
  EXPECT_EQ(p.steps[2].side, 3);
  // Side 2 is the one folded in by the LEFT JOIN, so only its record may be missing from a row.
  // Side 1 comes in through an inner step and is not null-extended.
  EXPECT_TRUE(p.nullExtendable(2));
  EXPECT_FALSE(p.nullExtendable(1));
  EXPECT_FALSE(p.twoTable());
  EXPECT_EQ(p.aliasesIn(sideBit(0) | sideBit(2) | sideBit(3)), "a, c, d");
  // A CROSS JOIN has no ON clause, which leaves nothing to hash on and nothing to test per pair.
  EXPECT_TRUE(p.steps[2].equi.empty());
  EXPECT_TRUE(p.steps[2].cond.empty());
}

// ---- Equalities ----

struct equiCase {
  // The ON text, appended to a fixed two-table SELECT in which a is side 0 and b is the side being
  // folded in.
  std::string on;
  std::string acc;
  std::string side;
  // The accumulated operand rewritten for side 0's own records; empty when it reads another side.
  std::string accStripped;
  // Empty when the new side's operand is not a bare attribute written with the table's alias.
  std::string batchAttr;
};
void PrintTo(const equiCase& c, std::ostream* os) { *os << base::Quote(c.on); }

class JoinEquiTest : public ::testing::TestWithParam<equiCase> {};

// The size checks come first because the rest reads entry 0 of both lists.
TEST_P(JoinEquiTest, EqualityTerms) {
  const auto& c = GetParam();
  const joinPlan p = plan("SELECT a.x FROM a JOIN b ON " + c.on);
  ASSERT_EQ(p.steps.size(), 1u);
  const joinStep& st = p.steps[0];
  ASSERT_EQ(st.equiSrc.size(), 1u) << c.on;
  ASSERT_EQ(st.equi.size(), 1u);
  EXPECT_EQ(st.equiSrc[0].acc, c.acc) << c.on;
  EXPECT_EQ(st.equiSrc[0].side, c.side) << c.on;
  EXPECT_EQ(st.equiSrc[0].accStripped, c.accStripped) << c.on;
  EXPECT_EQ(st.batchAttr, c.batchAttr) << c.on;
  // Equalities stay among the conditions.
  EXPECT_EQ(st.condSrc.size(), 1u) << c.on;
}

// The operands are sorted by the side they read, not by their position, so b.k == a.k plans like
// a.k == b.k, and parentheses around the term or an operand change nothing. With a.k == b.k + 1
// the term can still be hashed, but b offers no plain attribute to narrow by, so batchAttr stays
// empty. TARGET.k also gives none, although its stripped text is k.
INSTANTIATE_TEST_SUITE_P(Plans, JoinEquiTest,
                         ::testing::Values(equiCase{"a.k == b.k", "a.k", "k", "k", "k"},
                                           equiCase{"b.k == a.k", "a.k", "k", "k", "k"},
                                           equiCase{"(a.k == b.k)", "a.k", "k", "k", "k"},
                                           equiCase{"a.k + 1 == b.k", "(a.k + 1)", "k", "(k + 1)", "k"},
                                           equiCase{"a.k == b.k + 1", "a.k", "(k + 1)", "k", ""},
                                           equiCase{"a.k == (b.k)", "a.k", "k", "k", "k"},
                                           equiCase{"MY.k == TARGET.k", "MY.k", "k", "k", ""}),
    [](const ::testing::TestParamInfo<equiCase>& i) { return caseName(i.index, i.param.on); });

// Each shape fails for its own reason: the first is no equality, the second reads one side only,
// the third mixes both sides in one operand, and in the last the equalities sit under an || and so
// are not conjuncts of their own.
TEST(JoinPlan, NoEqualityForOtherShapes) {
  for (const char* on : {"a.k < b.k", "a.k == 1", "a.k + b.k == 3", "a.k == b.k || a.j == b.j"}) {
    const joinPlan p = plan(std::string("SELECT a.x FROM a JOIN b ON ") + on);
    EXPECT_TRUE(p.steps[0].equi.empty()) << on;
    EXPECT_TRUE(p.steps[0].batchAttr.empty()) << on;
  }
}

// At the second step both a and b are already joined, so an accumulated operand may read either or
// both. accStripped is empty for both terms: a.k + b.j needs two sides, and b.j reads one side,
// but not side 0. Of the two new-side attributes, k and j, batchAttr takes the first.
TEST(JoinPlan, AccumulatedOperandOverSeveralSides) {
  const joinPlan p = plan("SELECT a.x FROM a JOIN b ON a.k == b.k JOIN c ON a.k + b.j == c.k AND b.j == c.j");
  const joinStep& st = p.steps[1];
  ASSERT_EQ(st.equiSrc.size(), 2u);
  EXPECT_EQ(st.equiSrc[0].acc, "(a.k + b.j)");
  EXPECT_EQ(st.equiSrc[0].accStripped, "");
  EXPECT_EQ(st.equiSrc[1].acc, "b.j");
  EXPECT_EQ(st.equiSrc[1].accStripped, "");
  EXPECT_EQ(st.batchAttr, "k");
}

// The two operands run on different records. The accumulated one finds a.k under its alias in the
// joined record and gives 2 + 1 = 3; the new-side one reads plain k from b's own record and also
// gives 3, so the two would share a hash key.
TEST(JoinPlan, BucketOperandsEvaluate) {
  const joinPlan p = plan("SELECT a.x FROM a JOIN b ON a.k + 1 == b.k");
  const equiPair& e = p.steps[0].equi[0];
  auto j = joined({{"a", "[k = 2]"}});
  EXPECT_EQ(e.acc.Eval(j.get()).intVal, 3);
  auto own = rec("[k = 3]");
  EXPECT_EQ(e.side.Eval(own.get()).intVal, 3);
}

// ---- MY. and TARGET. kept for evaluation read sides 0 and 1 ----

TEST(JoinPlan, ScopedReferencesReadTheJoinedSides) {
  // The LEFT JOIN matters here: with an inner join, the WHERE term on b would be pushed into b's
  // fetch and no filter would remain to look at.
  const joinPlan p = plan("SELECT a.x FROM a LEFT JOIN b ON a.k == b.k AND MY.t > TARGET.t WHERE TARGET.z == 1");
  ASSERT_EQ(p.steps[0].cond.size(), 2u);
  // The text the store is sent reads the scopes as the two tables, as the
  // compiled term does: the store evaluates it against the joined record.
  EXPECT_EQ(p.steps[0].condSrc[1], "(a.t > b.t)");
  ASSERT_EQ(p.postSrc.size(), 1u);
  EXPECT_EQ(p.postSrc[0], "(b.z == 1)");
  // With t = 6 against 5 and z = 1 both terms hold. The second record turns both round: 4 > 5 is
  // false and z is 2. These records have no MY or TARGET scope, so the terms can only work through
  // the aliases.
  auto j = joined({{"a", "[k = 1; t = 6]"}, {"b", "[k = 1; t = 5; z = 1]"}});
  EXPECT_TRUE(allTrue(p.steps[0].cond, j.get()));
  EXPECT_TRUE(allTrue(p.post, j.get()));
  auto k = joined({{"a", "[k = 1; t = 4]"}, {"b", "[k = 1; t = 5; z = 2]"}});
  // Only the second condition is tried, because the equality still holds on this record (1 == 1)
  // and it is the comparison of t that must fail.
  EXPECT_FALSE(allTrue({p.steps[0].cond[1]}, k.get()));
  EXPECT_FALSE(allTrue(p.post, k.get()));
}

TEST(JoinPlan, ScopedEqualityOperandReadsSideZero) {
  // The joined record holds nothing but alias a, so 7 comes out only if the compiled operand reads
  // a.k. The printed acc text of the same term stays MY.k, as the equality cases above expect;
  // text and compiled form differ here on purpose of evaluation.
  const joinPlan p = plan("SELECT a.x FROM a JOIN b ON MY.k == TARGET.k");
  auto j = joined({{"a", "[k = 7]"}});
  EXPECT_EQ(p.steps[0].equi[0].acc.Eval(j.get()).intVal, 7);
}

// ---- Windows ----

TEST(JoinPlan, BandsCompileAndCarryTheirRequestForm) {
  // One window is kept in two forms. The compiled one reads all three parts from the joined
  // record, and the request form carries the attribute without its alias but leaves the aliases in
  // the bounds, which read other tables. Neither end is open, so both limits belong to the window.
  const joinPlan p = plan("SELECT a.x FROM a JOIN b ON a.k == b.k AND b.t BETWEEN a.t - 60 AND a.t + 60");
  const joinStep& st = p.steps[0];
  ASSERT_EQ(st.band.size(), 1u);
  EXPECT_EQ(st.band[0].raw, "b.t BETWEEN a.t - 60 AND a.t + 60");
  ASSERT_EQ(st.bandSrc.size(), 1u);
  EXPECT_EQ(st.bandSrc[0].Attr, "t");
  EXPECT_EQ(st.bandSrc[0].Lo, "a.t - 60");
  EXPECT_EQ(st.bandSrc[0].Hi, "a.t + 60");
  EXPECT_FALSE(st.bandSrc[0].LoOpen);
  EXPECT_FALSE(st.bandSrc[0].HiOpen);
  // With a.t = 100 the window runs from 100 - 60 = 40 to 100 + 60 = 160, and b.t = 40 sits exactly
  // on its lower end.
  auto j = joined({{"a", "[t = 100]"}, {"b", "[t = 40]"}});
  EXPECT_EQ(st.band[0].attr.Eval(j.get()).intVal, 40);
  EXPECT_EQ(st.band[0].lo.Eval(j.get()).intVal, 40);
  EXPECT_EQ(st.band[0].hi.Eval(j.get()).intVal, 160);
}

// Two rules are covered: the windowed attribute must belong to the table being folded in, and
// neither bound may read that table. The third statement shows that a single reference is enough
// to refuse a bound, even when the rest of it reads an earlier table.
TEST(JoinPlan, BandRefusals) {
  EXPECT_EQ(planError("SELECT a.x FROM a JOIN b ON a.t BETWEEN b.lo AND b.hi"),
            "JOIN b ON: `a.t BETWEEN b.lo AND b.hi` windows a.t, but BETWEEN windows one attribute of b -- the table "
            "the JOIN folds in -- so its left side is written `b.<attribute>`");
  EXPECT_EQ(planError("SELECT a.x FROM a LEFT JOIN b ON b.t BETWEEN a.lo AND b.hi"),
            "LEFT JOIN b ON: the upper bound of `b.t BETWEEN a.lo AND b.hi` reads b; a window's ends are fixed "
            "before b is reached, so they may only read the tables above it");
  EXPECT_EQ(planError("SELECT a.x FROM a JOIN b ON a.k == b.k JOIN c ON c.t BETWEEN b.lo + c.x AND a.hi"),
            "JOIN c ON: the lower bound of `c.t BETWEEN b.lo + c.x AND a.hi` reads c; a window's ends are fixed "
            "before c is reached, so they may only read the tables above it");
}

TEST(JoinPlan, BandTextsThatAreNotOneExpression) {
  auto st = parse("SELECT a.x FROM a JOIN b ON b.t BETWEEN a.lo AND a.hi");
  // Lo and Raw are edited together because the message quotes both: the bound that was refused and
  // the whole term it came from. A bound with a top-level && must be refused, not evaluated as one
  // true or false value.
  st->Joins[0].Bands[0].Lo = "a.lo && a.x";
  st->Joins[0].Bands[0].Raw = "b.t BETWEEN a.lo AND a.x AND a.hi";
  auto p = planJoin(*st);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "BETWEEN: lower bound `a.lo && a.x` in `b.t BETWEEN a.lo AND a.x AND a.hi`: is not a single expression");
}

// ---- Attribute lists ----

struct projectionCase {
  std::string sql;
  // One entry per side: a list names the attributes to deliver, and nullopt stands for whole
  // records, as opposed to an empty list.
  std::vector<std::optional<std::vector<std::string>>> project;
};
void PrintTo(const projectionCase& c, std::ostream* os) { *os << base::Quote(c.sql); }

class JoinProjectionTest : public ::testing::TestWithParam<projectionCase> {};

TEST_P(JoinProjectionTest, SidesDeliverWhatTheStatementReads) {
  const auto& c = GetParam();
  const joinPlan p = plan(c.sql);
  ASSERT_EQ(p.sides.size(), c.project.size());
  // Vectors are compared in order, so a case also fixes the order in which the attributes were
  // collected and the spelling kept for each.
  for (size_t i = 0; i < c.project.size(); i++) EXPECT_EQ(p.sides[i].project, c.project[i]) << c.sql << " side " << i;
}

using names = std::vector<std::string>;
// Lists are gathered from the select items, then WHERE, then ON with its windows, then GROUP BY or
// ORDER BY; thus a.X, the ON key and ORDER BY a.w give X, k, w. Names that differ only in case
// count as one and keep the first spelling, so a.x adds nothing after a.X. An attribute used in a
// pushed conjunct is still delivered, as a.x in the first case. A side from which nothing is read,
// such as b under the CROSS JOIN, gets whole records.
INSTANTIATE_TEST_SUITE_P(
    Plans, JoinProjectionTest,
    ::testing::Values(
        projectionCase{"SELECT b.* FROM a JOIN b ON a.k == b.k WHERE a.x > 1", {names{"x", "k"}, std::nullopt}},
        projectionCase{"SELECT SUM(a.x) + 1 FROM a JOIN b ON a.k == b.k", {names{"x", "k"}, names{"k"}}},
        projectionCase{"SELECT * FROM a JOIN b ON a.k == b.k", {std::nullopt, std::nullopt}},
        projectionCase{"SELECT a.x FROM a CROSS JOIN b", {names{"x"}, std::nullopt}},
        projectionCase{"SELECT a.X, a.x, b.y FROM a JOIN b ON a.k == b.k WHERE b.z > 1 ORDER BY a.w",
                       {names{"X", "k", "w"}, names{"y", "z", "k"}}},
        // A lone aggregate item reads its argument and filter.
        projectionCase{"SELECT a.o, SUM(b.c) FROM a JOIN b ON a.k == b.k GROUP BY a.o", {names{"o", "k"}, names{"c", "k"}}},
        projectionCase{"SELECT COUNT(*), MAX(b.c) FILTER (WHERE a.f > 1) FROM a JOIN b ON a.k == b.k",
                       {names{"f", "k"}, names{"c", "k"}}},
        projectionCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND b.t BETWEEN a.lo AND a.hi",
                       {names{"x", "k", "lo", "hi"}, names{"k", "t"}}},
        // Grouping terms are delivered too.
        projectionCase{"SELECT COUNT(*) + 0 FROM a JOIN b ON a.k == b.k GROUP BY a.g", {names{"k", "g"}, names{"k"}}}),
    [](const ::testing::TestParamInfo<projectionCase>& i) { return caseName(i.index, i.param.sql); });

// ---- Planning refusals ----

struct refusalCase {
  std::string sql;
  // The complete message; the comparison is exact, so a change in wording has to be made here as
  // well.
  std::string err;
};
void PrintTo(const refusalCase& c, std::ostream* os) { *os << base::Quote(c.sql); }

class JoinRefusalTest : public ::testing::TestWithParam<refusalCase> {};

TEST_P(JoinRefusalTest, ExactText) {
  const auto& c = GetParam();
  EXPECT_EQ(planError(c.sql), c.err) << c.sql;
}

// An alias known to the statement is still refused in an ON clause when its table is joined
// further down. A prefix that is no alias is treated as the unqualified name itself, so z.y is
// reported as "z". MY. and TARGET. are accepted with two tables and refused with three, where they
// would be ambiguous. eval is recognised in either case. The start of each message names the
// clause, and a FILTER has a context of its own.
INSTANTIATE_TEST_SUITE_P(
    Plans, JoinRefusalTest,
    ::testing::Values(
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == c.k JOIN c ON c.k == b.k",
                    "JOIN b ON reads c, which is joined later; an ON clause may only refer to the tables above it"},
        refusalCase{"SELECT a.x FROM a LEFT JOIN b ON a.k == b.k + d.j JOIN c ON c.k == b.k JOIN d ON d.k == a.k",
                    "LEFT JOIN b ON reads d, which is joined later; an ON clause may only refer to the tables above "
                    "it"},
        refusalCase{"SELECT x FROM a JOIN b ON a.k == b.k",
                    "SELECT: \"x\" is not qualified -- in a join every attribute must say which table it comes from, "
                    "as a.x or b.x"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == k",
                    "JOIN ON: \"k\" is not qualified -- in a join every attribute must say which table it comes from, "
                    "as a.k or b.k"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k WHERE z.y == 1",
                    "WHERE: \"z\" is not qualified -- in a join every attribute must say which table it comes from, "
                    "as a.z or b.z"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k ORDER BY y",
                    "ORDER BY: \"y\" is not qualified -- in a join every attribute must say which table it comes "
                    "from, as a.y or b.y"},
        refusalCase{"SELECT COUNT(*) FROM a JOIN b ON a.k == b.k GROUP BY g",
                    "GROUP BY: \"g\" is not qualified -- in a join every attribute must say which table it comes "
                    "from, as a.g or b.g"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND PARENT.y == 1",
                    "JOIN ON: PARENT.y has no meaning in a join"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k JOIN c ON c.k == MY.k",
                    "JOIN ON: MY.k is ambiguous across 3 tables; qualify it with a table alias instead"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k JOIN c ON c.k == b.k WHERE TARGET.k > 1",
                    "WHERE: TARGET.k is ambiguous across 3 tables; qualify it with a table alias instead"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND eval(\"b.y\") == 1",
                    "JOIN ON: eval() is not supported in a join -- it builds an attribute name at run time, which "
                    "cannot be resolved to a table"},
        refusalCase{"SELECT a.x FROM a JOIN b ON a.k == b.k AND EVAL(\"b.y\") == 1",
                    "JOIN ON: eval() is not supported in a join -- it builds an attribute name at run time, which "
                    "cannot be resolved to a table"},
        refusalCase{"SELECT SUM(b.x) FILTER (WHERE y > 1) FROM a JOIN b ON a.k == b.k",
                    "SELECT FILTER: \"y\" is not qualified -- in a join every attribute must say which table it "
                    "comes from, as a.y or b.y"},
        refusalCase{"SELECT a.x, COUNT(*) FROM a JOIN b ON a.k == b.k GROUP BY a.x HAVING SUM(b.y) > 1 AND z > 2",
                    "HAVING: \"z\" is not qualified -- in a join every attribute must say which table it comes from, "
                    "as a.z or b.z"}),
    [](const ::testing::TestParamInfo<refusalCase>& i) { return caseName(i.index, i.param.sql); });

// Texts the SQL parser never writes, set on a parsed statement.
struct editedCase {
  std::string sql;
  // Runs on the parsed statement just before it is planned.
  std::function<void(Statement&)> edit;
  std::string err;
};

// Aggregate arguments have their own contexts, SELECT SUM() and HAVING SUM(), so the first two
// edits blank out the table name in the argument alone and leave the rest of the statement valid.
// The third puts a record literal into WHERE, which is refused although a.r itself is properly
// qualified.
TEST(JoinPlan, RefusalsOfEditedStatements) {
  const std::vector<editedCase> cases = {
      {"SELECT SUM(b.x) FROM a JOIN b ON a.k == b.k", [](Statement& s) { s.Items[0].Col = "x"; },
       "SELECT SUM(): \"x\" is not qualified -- in a join every attribute must say which table it comes from, as "
       "a.x or b.x"},
      {"SELECT a.x, COUNT(*) FROM a JOIN b ON a.k == b.k GROUP BY a.x HAVING SUM(b.y) > 1",
       [](Statement& s) { s.HavingAggs.at(0).Arg = "y"; },
       "HAVING SUM(): \"y\" is not qualified -- in a join every attribute must say which table it comes from, as "
       "a.y or b.y"},
      {"SELECT a.x FROM a JOIN b ON a.k == b.k", [](Statement& s) { s.Where = "a.r == [q = 1]"; },
       "WHERE: a Rovel literal is not supported in a join condition"},
  };
  for (const auto& c : cases) {
    // A fresh parse for each case keeps one edit from reaching the next.
    auto st = parse(c.sql);
    c.edit(*st);
    auto p = planJoin(*st);
    ASSERT_FALSE(p) << c.sql;
    EXPECT_EQ(p.error().message(), c.err) << c.sql;
  }
}

// Only the start of the message is compared, since the remainder comes from the expression parser
// and its wording is not the planner's.
TEST(JoinPlan, ParseErrorCarriesItsContext) {
  auto st = parse("SELECT a.x FROM a JOIN b ON a.k == b.k");
  st->Where = "a.x ==";
  auto p = planJoin(*st);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("WHERE: parse error")) << p.error().message();
}

// CurrentTime carries no table name and yet passes, in either spelling. The second statement shows
// MY. and TARGET. standing in for aliases when there are exactly two tables.
TEST(JoinPlan, AcceptedUnqualifiedNames) {
  EXPECT_EQ(planError("SELECT a.x FROM a JOIN b ON a.k == b.k WHERE a.t < CurrentTime AND b.t < currenttime"),
            "planned");
  EXPECT_EQ(planError("SELECT a.x FROM a JOIN b ON MY.k == TARGET.k"), "planned");
}

// The loop adds t1 to t7 to t0, which makes 8 tables and 7 steps, the largest join allowed. One
// more JOIN makes 9 and is refused, and the message counts the FROM table too.
TEST(JoinPlan, TableCountLimit) {
  std::string eight = "SELECT t0.x FROM t0";
  for (int i = 1; i < 8; i++) eight += " JOIN t" + std::to_string(i) + " ON t0.k == t" + std::to_string(i) + ".k";
  const joinPlan p = plan(eight);
  EXPECT_EQ(p.sides.size(), 8u);
  EXPECT_EQ(p.steps.size(), 7u);
  EXPECT_EQ(planError(eight + " JOIN t8 ON t0.k == t8.k"), "joining 9 tables is not supported; the limit is 8");
}

// The unqualified x would be refused as well, so this message also shows that the number of tables
// is checked before the names.
TEST(JoinPlan, NoJoinClause) {
  EXPECT_EQ(planError("SELECT x FROM a"), "a join reads at least two tables");
}

// planJoin changes the statement it is given: the ORDER BY term n takes the expression a.x.
// Without that step n would count as an unqualified name. Since a.x is already read by the select
// item, x appears in the attribute list once.
TEST(JoinPlan, OrderByNamesASelectAlias) {
  auto st = parse("SELECT a.x AS n FROM a JOIN b ON a.k == b.k ORDER BY n");
  auto p = planJoin(*st);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(st->OrderBy[0].Item.Expr, "a.x");
  EXPECT_EQ(p->sides[0].project, (names{"x", "k"}));
}

// ---- Tree tools ----

TEST(JoinTools, ConjunctsSplitAndsAndParentheses) {
  // Parentheses around an && are opened, so three conjuncts come out in written order. An || is
  // kept whole, even with an && inside it, because its parts cannot be tested separately. Blank
  // text is a valid constraint with no conjuncts, while a dangling && is an error.
  auto c = conjunctsOf("(a && b) && c");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0]->String(), "a");
  EXPECT_EQ((*c)[1]->String(), "b");
  EXPECT_EQ((*c)[2]->String(), "c");
  auto one = conjunctsOf("a || (b && c)");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto none = conjunctsOf("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(conjunctsOf("a &&"));
}

// One stack frame per level could exhaust the call stack at 20000 nested parentheses, so splitting
// and side detection must cope with such depth. Both sides are still found, a below the nesting
// and b outside it.
TEST(JoinTools, DeepTreesAreWalkedWithoutRecursion) {
  std::string text(20000, '(');
  text += "a.x";
  text += std::string(20000, ')');
  text += " == b.y";
  const aliasIndex idx{{"a", 0}, {"b", 1}};
  auto c = conjunctsOf(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(sidesOf((*c)[0], idx), sideBit(0) | sideBit(1));
  // Too deep to rewrite: not pushed anywhere, but no failure either.
  EXPECT_EQ(stripSide((*c)[0], idx, 0), "");
}

TEST(JoinTools, SidesAndStripping) {
  const aliasIndex idx{{"a", 0}, {"b", 1}};
  // Gives the only conjunct of a text. A text that fails to parse or splits into several records a
  // failure and gives null, so the inputs below avoid a top-level &&.
  const auto tree = [](std::string_view t) {
    auto c = conjunctsOf(t);
    EXPECT_TRUE(c && c->size() == 1) << t << ": " << (c ? "" : c.error().message());
    return c && c->size() == 1 ? (*c)[0] : nullptr;
  };
  EXPECT_EQ(sidesOf(tree("a.x + (b).y"), idx), sideBit(0) | sideBit(1));
  EXPECT_EQ(sidesOf(tree("MY.x + 1"), idx), sideBit(0));
  EXPECT_EQ(sidesOf(tree("TARGET.x"), idx), sideBit(1));
  // An unknown alias, PARENT., a leading-dot name and a constant add no bits, so the mask is 0,
  // the same as for an expression that reads nothing.
  EXPECT_EQ(sidesOf(tree("c.x + PARENT.y + .z + 1"), idx), 0u);
  // The alias is matched without regard to case, and the rewrite reaches into the conditional, the
  // call argument and the list. In the next check only the leading alias goes: a.x.y[0] becomes
  // x.y[0].
  EXPECT_EQ(stripSide(tree("A.x > 1 ? a.y : size({a.z, 2})"), idx, 0), "((x > 1) ? y : size({z, 2}))");
  EXPECT_EQ(stripSide(tree("a.x.y[0] ?: a.w"), idx, 0), "(x.y[0] ?: w)");
  EXPECT_EQ(stripSide(tree("-a.w + 1"), idx, 0), "((-w) + 1)");
  // One reference to another side fails the whole rewrite, because a's own record has no b.y to
  // read. The empty text means "cannot be pushed", not "no constraint".
  EXPECT_EQ(stripSide(tree("a.x == b.y"), idx, 0), "");
  EXPECT_EQ(stripSide(tree("TARGET.x"), idx, 0), "");
  EXPECT_EQ(stripSide(tree("TARGET.x"), idx, 1), "x");
  EXPECT_EQ(stripSide(tree("PARENT.x"), idx, 0), "");
  EXPECT_EQ(stripSide(tree("a.r == [q = 1]"), idx, 0), "");
  // The temporary tree lives until the end of this statement, and q keeps its own string, so it
  // can be read afterwards. The alias B matches b, but the attribute keeps its spelling.
  const qualifiedName q = qualifiedRefOf(tree("(B).Cpus").get(), idx);
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.side, 1);
  EXPECT_EQ(q.attr, "Cpus");
  EXPECT_FALSE(qualifiedRefOf(tree("c.Cpus").get(), idx).ok);
  // The base of the outer selection here is MY.a, a scoped reference, so a is an attribute of side
  // 0 and not the alias a.
  EXPECT_FALSE(qualifiedRefOf(tree("MY.a.Cpus").get(), idx).ok);
}

// The callback answers false for a.x, so its base a is not visited, while the walk goes on to the
// next argument. The parent is seen before its parts, and the parts from left to right.
TEST(JoinTools, WalkIsPreOrderAndSkipsOnFalse) {
  auto c = conjunctsOf("f(a.x, b + 1)");
  ASSERT_TRUE(c);
  std::vector<std::string> seen;
  walkAST((*c)[0].get(), [&](const rovel::ast::Node* n) {
    seen.push_back(n->String());
    return n->kind() != rovel::ast::NodeKind::SelectExpr;
  });
  EXPECT_THAT(seen, ElementsAre("f(a.x, (b + 1))", "a.x", "(b + 1)", "b", "1"));
}

// The tree goes through its printed text and back, so the result must still evaluate: 1 + 1 = 2. A
// null tree, as a failed rewrite returns, gives an empty holder instead of a crash.
TEST(JoinTools, MustCompileRoundTrips) {
  auto c = conjunctsOf("a.x + 1");
  ASSERT_TRUE(c);
  const rovel::Expr e = mustCompile((*c)[0]);
  ASSERT_TRUE(e.AST());
  auto j = joined({{"a", "[x = 1]"}});
  EXPECT_EQ(e.Eval(j.get()).intVal, 2);
  EXPECT_FALSE(mustCompile(nullptr).AST());
}

// The Statement is built by hand with only Table set, so the first entry comes from that field and
// uses the table's name as its alias. The joined table is indexed under its alias o, not under
// owners.
TEST(JoinTools, TableRefsWithoutFrom) {
  Statement s;
  s.Table = "jobs";
  JoinClause j;
  j.Table = "owners";
  j.Alias = "o";
  s.Joins.push_back(j);
  const auto refs = tableRefs(s);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Alias, "jobs");
  EXPECT_EQ(refs[1].Alias, "o");
  const aliasIndex idx = aliasIndexOf(refs);
  EXPECT_EQ(idx.at("jobs"), 0);
  EXPECT_EQ(idx.at("o"), 1);
}

}  // namespace
}  // namespace repl
