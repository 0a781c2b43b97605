/*
 * Checks the conjunct ordering from its parts up to its meaning: tree costs, flattening, purity
 * and boolean probes first, then whole orders and the rewritten expressions they produce.
 * Expressions are parsed from text, and rewritten trees are compared by their printed form. The
 * tables that conjunctOrder sees hold no records, so no probability is known and cost alone
 * decides the order. The last test sends generated conjunctions through conjunctOrder and
 * orderedConjunction, then evaluates the written and the reordered form over the same records.
 */
#include "rovel/collections/match/conjunct_order.h"

#include <gtest/gtest.h>

#include <random>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/job_scope.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

// A parse failure marks the test failed and yields null, because EXPECT_TRUE does not end the
// function. The streamed message, and with it error(), is evaluated only on failure.
ast::ExprPtr E(std::string_view text) {
  auto e = ParseExpr(text);
  EXPECT_TRUE(e) << text << ": " << e.error().message();
  return e ? e->AST() : nullptr;
}

std::unique_ptr<Collection> Table() {
  auto c = Collection::New(Options{});
  EXPECT_TRUE(c);
  return std::move(*c);
}

std::vector<std::string> Texts(const std::vector<ast::ExprPtr>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e->String());
  return out;
}

// The expected numbers pin relations that the ordering relies on: parentheses add nothing, so (A)
// costs 1, and a function name counts in any case, so STRCAT with two arguments costs the same 22
// as regexp with two.
TEST(ConjunctOrderTest, CostsFollowTheTreeShape) {
  struct Case {
    std::string expr;
    double cost;
  };
  const Case cases[] = {
      {"TARGET.Arch == \"X86_64\"", 3},
      {"regexp(\"gpu\", TARGET.Name)", 22},
      {"toLower(A)", 9},
      {"(A)", 1},
      {"A ? 1 : 2", 4},
      {"r.a", 3},
      {"[a = 1; b = f(x)]", 5},
      {"L[0]", 6},
      {"{1, 2}", 3},
      {"-A", 2},
      {"A ?: 1", 3},
      {"STRCAT(a, b)", 22},
  };
  for (const auto& tc : cases) EXPECT_EQ(exprEvalCost(E(tc.expr).get()), tc.cost) << tc.expr;
  EXPECT_EQ(exprEvalCost(nullptr), 0);
}

// The comparison costs 3 and the regexp 22. Written cheap first, nothing moves and the result is
// none rather than {0, 1}; written the other way, position 1 has to run first, which gives {1, 0}.
TEST(ConjunctOrderTest, CheapComparisonStaysFirst) {
  auto c = Table();
  EXPECT_FALSE(conjunctOrder(*c, E("TARGET.Arch == \"X86_64\" && regexp(\"gpu\", TARGET.Name)"),
                             nullptr));
  auto swapped = E("regexp(\"gpu\", TARGET.Name) && TARGET.Arch == \"X86_64\"");
  auto order = conjunctOrder(*c, swapped, nullptr);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(orderedConjunction(swapped, order)->String(),
            E("TARGET.Arch == \"X86_64\" && regexp(\"gpu\", TARGET.Name)")->String());
}

// In the two impure cases the regexp stands before a cheaper comparison, so a swap would pay. One
// random call blocks it for the whole conjunction, even when nested inside a parenthesised ||.
TEST(ConjunctOrderTest, WhatIsNeverReordered) {
  auto c = Table();
  const char* cases[] = {
      "A > 1 && B > 1",                         // equal ranks keep their order
      "regexp(\"x\", S) && A > 1 && random() < 2",  // impure
      "regexp(\"x\", S) && (A > 1 || random(3) > 1)",
      "regexp(\"x\", S)",                       // one conjunct
      "regexp(\"x\", S) || A > 1",              // not a conjunction
  };
  for (const char* t : cases) EXPECT_FALSE(conjunctOrder(*c, E(t), nullptr)) << t;
}

// In ((A && B)) && C the inner node sits under two parentheses, so it stays one conjunct and the
// count is 2. The order {2, 0, 1} lists written positions, so C runs first, then A, then B.
TEST(ConjunctOrderTest, FlatteningLooksThroughOneParenthesisPerStep) {
  EXPECT_EQ(Texts(*topConjuncts(E("(A && B) && C"))), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(topConjuncts(E("((A && B)) && C"))->size(), 2u);
  EXPECT_EQ(topConjuncts(E("(A && B)"))->size(), 2u);
  EXPECT_FALSE(topConjuncts(E("A || B")));
  EXPECT_EQ(flattenChain(E("A || (B || C) || D"), "||").size(), 4u);
  // An order that does not fit gives nothing.
  EXPECT_EQ(orderedConjunction(E("A && B"), std::vector<std::size_t>{0}), nullptr);
  EXPECT_EQ(orderedConjunction(E("A && B"), std::nullopt), nullptr);
  EXPECT_EQ(orderedConjunction(E("A && B && C"), std::vector<std::size_t>{2, 0, 1})->String(),
            E("(C && A) && B")->String());
}

// Parentheses are looked through both around the name and under the negation, and MY. counts as
// the resource's own attribute. TARGET.GPU names the other side and GPU == 1 is not a bare
// attribute, so neither gives a probe.
TEST(ConjunctOrderTest, BareBooleanProbes) {
  auto p = synthBoolProbe(E("((GPU))"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Attr, "GPU");
  EXPECT_EQ(p->Op, "==");
  ASSERT_EQ(p->Vals.size(), 1u);
  EXPECT_EQ(p->Vals[0].String(), "true");
  p = synthBoolProbe(E("!(MY.GPU)"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Vals[0].String(), "false");
  EXPECT_FALSE(synthBoolProbe(E("TARGET.GPU")));
  EXPECT_FALSE(synthBoolProbe(E("GPU == 1")));
}

TEST(ConjunctOrderTest, PurityAndCalls) {
  EXPECT_TRUE(isPureExpr(E("f(A) && {random()}").get()));  // list literals are not entered
  EXPECT_FALSE(isPureExpr(E("A ? 1 : Time()").get()));
  EXPECT_FALSE(isPureExpr(E("x[unparse(A)]").get()));
  EXPECT_TRUE(containsFunctionCall(E("-(f(1))").get()));
  EXPECT_FALSE(containsFunctionCall(E("A + {f(1)}").get()));
}

// Storing a record is not enough to make the probability known: with default options A == 1 still
// has no estimate.
TEST(ConjunctOrderTest, EmptyTableGivesNoEstimate) {
  auto c = Table();
  EXPECT_FALSE(operandTrueProb(*c, E("A == 1"), nullptr).first);
  ASSERT_TRUE(c->Put("k", parser::ParseRovel("[A = 1]").value()));
  EXPECT_FALSE(operandTrueProb(*c, E("A == 1"), nullptr).first);
}

// Undefined, error and the integer 1 all count as not true. Reordering may change which of the
// non-true results a conjunction gives, so the test compares truth and not the values themselves.
bool IsTrue(const Value& v) { return v.IsBool() && v.intVal != 0; }

// Over generated conjunctions and records, the reordered conjunction is true
// exactly where the written one is, and its conjuncts come in ascending cost.
TEST(ConjunctOrderTest, ReorderKeepsTheMeaning) {
  // The pool mixes cheap and costly conjuncts, and the value lists below add wrong types,
  // undefined and error, so that many conjuncts give something other than true or false.
  const char* pool[] = {
      "A > 3",
      "B == \"x\"",
      "regexp(\"a\", S)",
      "strcat(S, \"z\") == \"az\"",
      "C",
      "!C",
      "size(S) < 2",
      "member(A, {1, 2, 3})",
      "L[0] == 1",
      "isUndefined(D)",
      "((A + 1) * 2 > 5 ? true : false)",
      "A =?= undefined",
      "substr(S, 0, 1) == \"a\"",
      "(A > 1 && B == \"y\")",
      "B isnt undefined",
      "TARGET.A > 1",
  };
  const char* as[] = {"undefined", "0", "2", "4", "6", "\"s\"", "error"};
  const char* bs[] = {"\"x\"", "\"y\"", "undefined", "5"};
  const char* ss[] = {"\"a\"", "\"ab\"", "\"b\"", "undefined", "3"};
  const char* cs[] = {"true", "false", "undefined", "1"};
  const char* ls[] = {"{1, 2}", "{0}", "undefined"};
  // A fixed seed lets a failing round be repeated with the same binary.
  std::mt19937 rng(5);
  auto pick = [&](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
  std::vector<std::shared_ptr<Rovel>> recs;
  for (int i = 0; i < 60; i++) {
    auto tree = parser::ParseRovel("[A = " + pick(as) + "; B = " + pick(bs) + "; S = " + pick(ss) +
                                   "; C = " + pick(cs) + "; L = " + pick(ls) + "]");
    ASSERT_TRUE(tree);
    recs.push_back(Rovel::FromAST(*tree));
  }
  auto target = Rovel::FromAST(parser::ParseRovel("[A = 3]").value());
  auto c = Table();
  int reordered = 0;
  for (int round = 0; round < 300; round++) {
    // Two to five conjuncts, drawn with repetition, so equal ones may meet in one expression.
    const std::size_t n = 2 + rng() % 4;
    std::string text;
    for (std::size_t k = 0; k < n; k++) {
      if (k > 0) text += " && ";
      text += pool[rng() % std::size(pool)];
    }
    auto expr = E(text);
    auto order = conjunctOrder(*c, expr, nullptr);
    if (!order) continue;
    reordered++;
    auto out = orderedConjunction(expr, order);
    ASSERT_NE(out, nullptr);
    auto conj = *topConjuncts(expr);
    // Order entries index the conjuncts as written, so conj is looked up through them. Ascending
    // cost is the right check only because the empty table offers no probabilities.
    for (std::size_t k = 1; k < order->size(); k++)
      EXPECT_LE(exprEvalCost(conj[(*order)[k - 1]].get()), exprEvalCost(conj[(*order)[k]].get()))
          << text;
    for (const auto& r : recs) {
      const Value a = Expr(expr).EvalWithContext(r.get(), target.get());
      const Value b = Expr(out).EvalWithContext(r.get(), target.get());
      ASSERT_EQ(IsTrue(a), IsTrue(b)) << text << " over " << r->String();
    }
  }
  // Rounds without a reordering are skipped above, so this keeps the test from passing with hardly
  // anything compared.
  EXPECT_GT(reordered, 100);
}

}  // namespace
}  // namespace rovel::collections
