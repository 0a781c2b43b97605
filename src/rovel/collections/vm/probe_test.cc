/*
 * Checks the derived probes as text: expressions are parsed, turned into probes either directly or
 * through a compiled query, and rendered into short strings that tables of expected results can
 * hold. The cases go from single conjuncts to exactness, aliases and whole plans. The last test
 * uses chains long enough that recursion along the chain, or work quadratic in its length, would
 * show.
 */
#include "rovel/collections/vm/probe.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/test_deep.h"

namespace rovel::vm {
namespace {

// Passed as `now` when compiling, so that CurrentTime folds to a number the test knows.
constexpr int64_t kT = 1700000000;

// A parse error is recorded as a test failure, and a null expression is then compiled in its
// place.
QueryPtr at(const std::string& text, int64_t now = 0) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return compileAt(e ? *e : nullptr, now);
}

// "attr op v1 v2 |path" for comparison in tables.
std::string show(const Probe& p) {
  std::string s = p.Attr + " " + p.Op;
  for (const Value& v : p.Vals) s += " " + v.String();
  if (p.Nested()) {
    s += " |";
    for (const auto& n : p.Path) s += " " + n;
  }
  return s;
}

// Folds before probing, so that `x == -3` reaches ProbeOf with a plain number on the right. No
// aliases are in play here.
std::string probeText(const std::string& text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  auto folded = Evaluator::FoldConstants(*e);
  auto p = ProbeOf(folded);
  return p ? show(*p) : "none";
}

TEST(VmProbe, SingleConjunct) {
  // Each row pairs an expression with the rendered probe, or "none". Rows with the literal first
  // check that the operator is mirrored, those starting with ! that it is negated, and the regexp
  // rows where the literal prefix ends. The row with a two-byte character before `?` checks that
  // the whole character is dropped and not just its last byte.
  const std::pair<const char*, const char*> cases[] = {
      {"x == 5", "x == 5"},
      {"5 < x", "x > 5"},
      {"!(5 < x)", "x !> 5"},
      {"!(x <= 2)", "x !<= 2"},
      {"!(x == 2)", "x != 2"},
      {"!(x != 2)", "x == 2"},
      {"x == -3", "x == -3"},
      {"x == y", "none"},
      {"x + 1 == 5", "none"},
      {"TARGET.x == 1", "none"},
      {"PARENT.x == 1", "none"},
      {"MY.x == 1", "x == 1"},
      {"a.b.c == 7", "a.b.c == 7 | a b c"},
      {"x is undefined", "x absent"},
      {"undefined is x", "x absent"},
      {"x isnt undefined", "x present"},
      {"!(x is undefined)", "x present"},
      {"!(x isnt undefined)", "x absent"},
      {"x is 3", "x is 3"},
      {"3 isnt x", "x isnt 3"},
      {"!(x is 3)", "none"},
      {"isUndefined(x)", "x absent"},
      {"!isundefined(x)", "x present"},
      {"x == 1 || x == 2 || X == 3", "x in 1 2 3"},
      {"x == 1 || y == 2", "none"},
      {"x == 1 || x > 2", "none"},
      {"member(x, { 1, undefined, 2 })", "x in 1 2"},
      {"identicalMember(x, { 1, undefined })", "none"},
      {"identicalMember(x, { 1, -2 })", "x in 1 -2"},
      {"member(x, { undefined })", "none"},
      {"member(x, { y })", "none"},
      {"regexp(\"^abc\", x)", "x prefix \"abc\""},
      {"regexp(\"^ab*c\", x)", "x prefix \"a\""},
      {"regexp(\"^abc+d\", x)", "x prefix \"abc\""},
      {"regexp(\"^a|b\", x)", "none"},
      {"regexp(\"abc\", x)", "none"},
      {"regexp(\"^abc\", x, \"m\")", "none"},
      {"regexp(\"^abc\", x, \"i\")", "x prefix \"abc\""},
      {"regexp(\"^\xC3\xA9\xC3\xA8?\", x)", "x prefix \"\xC3\xA9\""},
      {"regexp(\"^*\", x)", "none"},
      {"textMatch({}, \"a\")", "none"},
      {"textMatch(x, \"-a\")", "none"},
      {"x", "x truthy"},
      {"!x", "x untruthy"},
      {"!!x", "none"},
      {"x * 2", "none"},
      {"((x)) == (1)", "x == 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(probeText(text), want) << text;
}

TEST(VmProbe, TextProbe) {
  auto e = parser::ParseExpr("textMatch({ a, B }, \"red blu* -green\")");
  ASSERT_TRUE(e.has_value());
  auto p = ProbeOf(*e);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Op, "text");
  // Text probes leave Attr empty and keep the searched names in Text, spelled as written, hence
  // the capital B below.
  EXPECT_EQ(p->Attr, "");
  ASSERT_TRUE(p->Text.has_value());
  EXPECT_EQ(p->Text->Attrs, (std::vector<std::string>{"a", "B"}));
  EXPECT_FALSE(p->Text->All);
  // The one value is the query string as a whole, not one value per term.
  EXPECT_EQ(p->Vals.size(), 1u);
  auto all = ProbeOf(*parser::ParseExpr("textMatchAll(\"red\")"));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Text->All);
  EXPECT_TRUE(all->Text->Attrs.empty());
  // A nested path cannot be searched as text, so it refuses the probe.
  EXPECT_FALSE(ProbeOf(*parser::ParseExpr("textMatch(a.b, \"red\")")).has_value());
}

TEST(VmProbe, QueryProbesAndExactness) {
  struct C {
    const char* text;
    std::vector<std::string> probes;
    bool exact;
  };
  // The rows separate two ways of not being exact: a conjunct with no probe cuts the list short,
  // while a regexp prefix, a mixed equality chain or identicalMember keeps its probe and only
  // clears the flag.
  const C cases[] = {
      {"x == 5 && y > 2", {"x == 5", "y > 2"}, true},
      {"x == y && z == 1", {}, false},
      {"z == 1 && x == y", {"z == 1"}, false},
      {"regexp(\"^a\", s) && x == 1", {"s prefix \"a\"", "x == 1"}, false},
      {"(x == 1 || x == 2) && y", {"x in 1 2", "y truthy"}, true},
      {"x == 1 || x == \"a\"", {"x in 1 \"a\""}, false},
      {"member(x, { 1, \"a\" })", {"x in 1 \"a\""}, true},
      {"identicalMember(x, { 1 })", {"x in 1"}, false},
      {"x == -(3)", {"x == -3"}, true},
  };
  for (const auto& c : cases) {
    QueryPtr q = at(c.text);
    auto [ps, exact] = q->ExactProbes();
    std::vector<std::string> got;
    for (const auto& p : ps) got.push_back(show(p));
    EXPECT_EQ(got, c.probes) << c.text;
    EXPECT_EQ(exact, c.exact) << c.text;
  }
  // Probes skip conjuncts without one.
  QueryPtr q = at("x == y && z == 1");
  ASSERT_EQ(q->Probes().size(), 1u);
  EXPECT_EQ(show(q->Probes()[0]), "z == 1");
  // Compares addresses: a second call must return the same cached list, not an equal new one.
  EXPECT_EQ(&q->Probes(), &q->Probes());
}

TEST(VmProbe, CurrentTimeFoldedButNotExact) {
  QueryPtr q = at("x < CurrentTime", kT);
  ASSERT_EQ(q->Probes().size(), 1u);
  EXPECT_EQ(show(q->Probes()[0]), "x < " + std::to_string(kT));
  auto [ps, exact] = q->ExactProbes();
  EXPECT_EQ(ps.size(), 1u);
  // exactProbesOf alone would call a comparison with a folded number exact. The query clears the
  // flag because the number came from CurrentTime.
  EXPECT_FALSE(exact);
}

TEST(VmProbe, AliasRootRefused) {
  auto e = parser::ParseExpr("a.b.c == 7 && c.d == 1");
  ASSERT_TRUE(e.has_value());
  // Only `a` is an alias, so `a.b.c` is refused as a target while `c.d`, though c also appears
  // inside the first path, is kept.
  AliasIndex idx{{"a", 0}};
  auto ps = probesOf(*e, &idx);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(show(ps[0]), "c.d == 1 | c d");
}

std::vector<std::vector<std::string>> plan(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  QueryPtr q = at(text);
  for (const auto& g : q->ProbePlan()) {
    // The group is added before its probes are read, so one without probes shows up as an empty
    // list.
    out.emplace_back();
    for (const auto& p : g.Probes) out.back().push_back(show(p));
  }
  return out;
}

TEST(VmProbe, Plan) {
  using G = std::vector<std::vector<std::string>>;
  // The left side varies slowest, so the groups come out in this order.
  EXPECT_EQ(plan("(a || b) && (c || d)"),
            (G{{"a truthy", "c truthy"}, {"a truthy", "d truthy"}, {"b truthy", "c truthy"}, {"b truthy", "d truthy"}}));
  EXPECT_EQ(plan("x == 1 || y == 2"), (G{{"x == 1"}, {"y == 2"}}));
  EXPECT_EQ(plan("(x == 1 || x == 2) && y == 3"), (G{{"x in 1 2", "y == 3"}}));
  EXPECT_EQ(plan("(x == 1 || x == 2) || y == 3"), (G{{"x in 1 2"}, {"y == 3"}}));
  // f(y) has no probe, yet its alternative must remain as an empty group.
  EXPECT_EQ(plan("x == 1 || f(y)"), (G{{"x == 1"}, {}}));
  // 32 groups: falls back to one group of the || conjuncts; only the equality chain
  // among them gives a probe (a chain stays one conjunct, so it does not widen).
  EXPECT_EQ(plan("(a || b) && (c || d) && (e || f) && (g || h) && (i || j)"), (G{{}}));
  EXPECT_EQ(plan("(a || b) && (c || d) && (e || f) && (g || h) && (i || j) && (x == 1 || x == 2)"),
            (G{{"x in 1 2"}}));
  // Four two-way splits make exactly 16 groups, which is still within the limit; the equality
  // chain multiplies that by one.
  EXPECT_EQ(plan("(a || b) && (c || d) && (e || f) && (g || h) && (x == 1 || x == 2)").size(), 16u);
  // A wide || beyond 16 falls back to one group per disjunct.
  std::string wide = "v0 == 0";
  // Builds 20 disjuncts, v0 to v19, each on its own attribute so that no equality chain can form.
  for (int i = 1; i < 20; ++i) wide += " || v" + std::to_string(i) + " == " + std::to_string(i);
  EXPECT_EQ(plan(wide).size(), 20u);
  // Whether a || node heads an equality chain is decided for every node of a chain at
  // once; the chains inside one that is not still give their probes.
  EXPECT_EQ(plan("x == 1 || x == 2 || y == 3"), (G{{"x in 1 2"}, {"y == 3"}}));
  EXPECT_EQ(plan("x == 1 || (x == 2 || x == 3)"), (G{{"x in 1 2 3"}}));
  EXPECT_EQ(plan("x == 1 || (y == 2 || Y == 3)"), (G{{"x == 1"}, {"y in 2 3"}}));
  // x == 1 and x == 2 are not merged here, because the inner || mixes two attributes and so
  // neither || node is a chain.
  EXPECT_EQ(plan("(x == 1 || y == 1) || x == 2"), (G{{"x == 1"}, {"y == 1"}, {"x == 2"}}));
  EXPECT_EQ(plan("x == 1 || x > 2 || x == 3"), (G{{"x == 1"}, {"x > 2"}, {"x == 3"}}));
}

// Plans of || chains far longer than the plan's depth bound: an equality chain is
// one probe of every value, any other chain falls back to one group per disjunct.
// The work is linear in the chain's length.
TEST(VmProbe, PlanOfLongChains) {
  constexpr int kN = 100000;
  std::string eq = "a == 0", mixed = "a == 0";
  for (int i = 1; i < kN; ++i) {
    eq += "||a==" + std::to_string(i);
    // Odd steps add `b==1` and even ones `a==2`, so neighbours differ in target and the second
    // disjunct is the b one checked below.
    mixed += i % 2 ? "||b==1" : "||a==2";
  }
  const QueryPtr eqQuery = at(eq), mixedQuery = at(mixed), orQuery = at("f(x)" + deep::Repeat("||f(x)", kN - 1));
  const auto& one = eqQuery->ProbePlan();
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].Probes.size(), 1u);
  EXPECT_EQ(one[0].Probes[0].Op, "in");
  EXPECT_EQ(one[0].Probes[0].Vals.size(), size_t{kN});
  // The last value shows that the merged list keeps source order to the end of the chain.
  EXPECT_EQ(one[0].Probes[0].Vals.back().String(), std::to_string(kN - 1));

  const auto& each = mixedQuery->ProbePlan();
  // Nesting goes far past kMaxPlanDepth, so this count comes from the fallback, which gives one
  // group per disjunct.
  ASSERT_EQ(each.size(), size_t{kN});
  EXPECT_EQ(show(each[1].Probes.at(0)), "b == 1");

  const auto& none = orQuery->ProbePlan();
  ASSERT_EQ(none.size(), size_t{kN});
  EXPECT_TRUE(none[0].Probes.empty());
}

}  // namespace
}  // namespace rovel::vm
