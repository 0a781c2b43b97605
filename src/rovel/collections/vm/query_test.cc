/*
 * Exercises a query from text to verdict: `at` parses and compiles it with a given time, and the
 * result is evaluated directly or through a reusable Matcher. The tests fix when the time is
 * pinned or folded, how conjunctions are split and joined, and that only boolean true matches.
 * Generated queries are compared with the tree evaluator, which acts as the reference. The last
 * test builds its trees by hand and adds the encoded form of a record as a third path.
 */
#include "rovel/collections/vm/query.h"

#include <gtest/gtest.h>

#include <map>
#include <functional>
#include <random>
#include <thread>
#include <string>

#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

constexpr int64_t kT = 1700000000;

// A `now` of 0 means that no time is given: a query that mentions CurrentTime then takes the
// clock, and one that does not keeps 0.
QueryPtr at(const char* text, int64_t now) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return compileAt(e ? *e : nullptr, now);
}

// A text that fails to parse is reported, and the record is then built from null.
std::shared_ptr<Rovel> rec(const char* text) {
  auto t = parser::ParseRovel(text);
  EXPECT_TRUE(t.has_value()) << text;
  return Rovel::FromAST(t ? *t : nullptr);
}

// The type number separates values that print alike.
std::string show(const Value& v) { return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String(); }

TEST(VmQuery, ParseErrorPassesThrough) {
  auto q = Parse("x +");
  ASSERT_FALSE(q.has_value());
  auto direct = parser::ParseExpr("x +");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(q.error().message(), direct.error().message());
}

// The flags stand for Now() being set, ReadsCurrentTime() and Folded() being non-null. They are
// separate because each can hold without the next: `TARGET.CurrentTime` pins without folding, and
// a time inside a list literal is read but leaves no twin.
struct TimeCase {
  const char* text;
  bool pinned;
  bool foldNow;
  bool folded;
};

TEST(VmQuery, CurrentTimePinning) {
  const TimeCase cases[] = {
      {"x > 5", false, false, false},
      {"CurrentTime > 5", true, true, true},
      {"currentTIME - x", true, true, true},
      {"MY.CurrentTime > 5", true, true, true},
      {"TARGET.CurrentTime > 5", true, false, false},
      {"r.CurrentTime > 5", true, false, false},
      // Constant folding leaves list literals alone, so the reference survives and
      // there is no folded twin.
      {"ifThenElse(a, { [ t = CurrentTime ] }, 1)", true, true, false},
      {"ifThenElse(a, CurrentTime, 1)", true, true, true},
  };
  for (const auto& c : cases) {
    QueryPtr q = at(c.text, kT);
    // A given time is dropped when the expression never mentions it, so `x > 5` compiled at kT
    // still reports 0.
    EXPECT_EQ(q->Now(), c.pinned ? kT : 0) << c.text;
    EXPECT_EQ(q->ReadsCurrentTime(), c.foldNow) << c.text;
    QueryPtr f = q->Folded();
    ASSERT_EQ(f != nullptr, c.folded) << c.text;
    if (f) {
      EXPECT_EQ(f->Now(), kT);
      // In the twin the time has become a constant, yet it keeps its source's pin.
      EXPECT_FALSE(scanCurrentTime(f->Expr().get()).mentions) << c.text;
      EXPECT_EQ(f.get(), q->Folded().get());  // computed once
    }
  }
  // Without a given time the clock is taken.
  QueryPtr clock = at("TARGET.CurrentTime > 5", 0);
  EXPECT_GT(clock->Now(), kT);
  EXPECT_EQ(at("x", 0)->Now(), 0);
}

TEST(VmQuery, ConjunctsAndAnd) {
  QueryPtr q = at("a && (b && c)", 0);
  auto parts = q->Conjuncts();
  // Nested conjunctions are flattened from left to right, through parentheses too. Each part
  // becomes its operand in parentheses joined with `true`.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->Expr()->String(), at("(a) && true", 0)->Expr()->String());
  EXPECT_EQ(parts[1]->Expr()->String(), at("(b) && true", 0)->Expr()->String());
  EXPECT_EQ(parts[2]->Expr()->String(), at("(c) && true", 0)->Expr()->String());
  // An expression that is no conjunction gives an empty list, not a list of itself.
  EXPECT_TRUE(at("a || b", 0)->Conjuncts().empty());
  EXPECT_TRUE(at("a", 0)->Conjuncts().empty());

  auto add = parser::ParseExpr("CurrentTime > 1");
  ASSERT_TRUE(add.has_value());
  // The receiver's pin wins: both operands of the joined query see kT.
  QueryPtr pinned = at("CurrentTime > x", kT)->And(*add);
  EXPECT_EQ(pinned->Now(), kT);
  EXPECT_EQ(pinned->Expr()->String(), at("(CurrentTime > x) && (CurrentTime > 1)", 0)->Expr()->String());
  // The receiver has no pin, so the added mention of the time makes the new query take the clock.
  QueryPtr unpinned = at("x", 0)->And(*add);
  EXPECT_GT(unpinned->Now(), kT);
  EXPECT_TRUE(unpinned->ReadsCurrentTime());
  EXPECT_EQ(at("x", 0)->And(*parser::ParseExpr("y"))->Now(), 0);
  // Conjuncts keep the receiver's pin.
  auto timed = at("CurrentTime > 1 && x", kT)->Conjuncts();
  ASSERT_EQ(timed.size(), 2u);
  EXPECT_EQ(timed[0]->Now(), kT);
  EXPECT_EQ(timed[1]->Now(), 0);  // this operand does not mention the time
}

TEST(VmQuery, MatchesOnlyTrue) {
  // `c = c` refers to itself and evaluates to an error, and `u` is not defined at all. Neither
  // matches, and nor does the integer 1: a match takes the boolean true.
  auto r = rec("[ i = 1; s = \"x\"; t = true; f = false; c = c ]");
  const std::pair<const char*, bool> cases[] = {
      {"i", false}, {"s", false}, {"t", true}, {"f", false}, {"u", false},
      {"c", false}, {"i == 1", true}, {"error", false},
  };
  for (const auto& [text, want] : cases) {
    QueryPtr q = at(text, 0);
    EXPECT_EQ(q->Matches(r.get()), want) << text;
    Matcher m = q->Matcher();
    EXPECT_EQ(m.Matches(r.get()), want) << text;
  }
  EXPECT_TRUE(at("c", 0)->Eval(r.get()).IsError());
}

TEST(VmQuery, NativeAndReadAttrs) {
  EXPECT_TRUE(at("x > 1 && y", 0)->Native());
  EXPECT_EQ(at("x > 1 && y", 0)->ReadAttrs(), (std::vector<std::string>{"x", "y"}));
}

TEST(VmQuery, EvalResolvedThenRecord) {
  QueryPtr q = at("x + y + CurrentTime", kT);
  auto r = rec("[ x = 1; y = 2; CurrentTime = 5 ]");
  Matcher m = q->Matcher();
  std::map<std::string, int64_t> vals{{"x", 10}, {"y", 20}};
  // The resolver has no CurrentTime, so the sum 10 + 20 + kT shows that the pinned time is used
  // for it.
  Value got = m.EvalResolved([&](std::string_view name, ast::AttributeScope) {
    auto it = vals.find(std::string(name));
    return it == vals.end() ? NewUndefinedValue() : NewIntValue(it->second);
  });
  EXPECT_EQ(show(got), show(NewIntValue(30 + kT)));
  // The resolver is gone: the record answers again.
  EXPECT_EQ(show(m.Eval(r.get())), show(NewIntValue(8)));
  EXPECT_EQ(show(q->Eval(r.get())), show(NewIntValue(8)));
}

// Records and expressions generated from a seed: a reused matcher, the one-off
// query path and the tree evaluator agree on every pair.
TEST(VmQuery, MatcherAgreesWithTreeEvaluator) {
  // The fixed seed makes the same build repeat the same cases, so a failure can be reproduced.
  std::mt19937 rng(4242);
  // The distribution includes both ends, hence n - 1; n must be at least 1, or the subtraction
  // wraps around.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* vals[] = {"1", "-2", "2.5", "\"Abc\"", "\"abc\"", "true", "false", "undefined", "error",
                        "{ 1, \"a\" }", "[ k = 3 ]", "x"};
  // CurrentTime only in expressions: there it pins the query, so both sides agree.
  const char* names[] = {"x", "y", "z", "X", "CurrentTime"};
  const char* ops[] = {"==", "!=", "<", ">=", "&&", "||", "+", "is", "isnt", "=?="};
  std::vector<std::shared_ptr<Rovel>> recs;
  for (int i = 0; i < 12; ++i) {
    std::string t = "[ ";
    // Only the first three names, x, y and z, are defined. CurrentTime must stay out, since a
    // record's own value would override the pin. The value `x` makes records that refer to
    // themselves, as in `x = x`.
    for (int k = 0; k < 3; ++k) t += std::string(names[k]) + " = " + vals[pick(std::size(vals))] + "; ";
    recs.push_back(rec((t + "]").c_str()));
  }
  // Builds a text at most `d` levels deep, ending early one time in three. Draws 3 and 4 both
  // reach the default, so binary operators are twice as likely as each other form. The parentheses
  // keep the generated shape whatever the precedence. The std::function lets the lambda call
  // itself.
  std::function<std::string(int)> gen = [&](int d) -> std::string {
    if (d == 0 || pick(3) == 0) return pick(2) ? names[pick(std::size(names))] : vals[pick(std::size(vals))];
    switch (pick(5)) {
      case 0: return "!(" + gen(d - 1) + ")";
      case 1: return "member(" + gen(d - 1) + ", { 1, \"abc\", 2.5 })";
      case 2: return "(" + gen(d - 1) + " ? " + gen(d - 1) + " : " + gen(d - 1) + ")";
      default: return "(" + gen(d - 1) + " " + ops[pick(std::size(ops))] + " " + gen(d - 1) + ")";
    }
  };
  int checked = 0;
  for (int i = 0; i < 600; ++i) {
    std::string text = gen(1 + i % 4);
    QueryPtr q = at(text.c_str(), kT);
    // One matcher serves all twelve records while the tree evaluator is new for each, so state
    // carried over between runs would show as a mismatch.
    Matcher m = q->Matcher();
    for (const auto& r : recs) {
      Evaluator tev(r.get());
      tev.PinCurrentTime(q->Now());
      // Records can be cyclic, so the reference evaluation runs inside RecoverCyclic.
      Value want = tev.RecoverCyclic([&] { return tev.Evaluate(q->Expr()); });
      ASSERT_EQ(show(m.Eval(r.get())), show(want)) << text << " in " << r->String();
      ASSERT_EQ(show(q->Eval(r.get())), show(want)) << text;
      // A boolean keeps its truth in intVal, so the type is tested first: an integer 1 must not
      // match.
      ASSERT_EQ(m.Matches(r.get()), want.IsBool() && want.intVal != 0) << text;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 600 * 12);
}

TEST(VmQuery, ExponentialReferencesEndInError) {
  std::string t = "[a0 = 1";
  // Each attribute adds the previous one to itself, so a_i is 2^i and takes about as many steps
  // when every reference is evaluated anew; a100 could never finish.
  for (int i = 1; i <= 100; i++) t += "; a" + std::to_string(i) + " = a" + std::to_string(i - 1) + " + a" + std::to_string(i - 1);
  auto r = rec((t + "]").c_str());
  // The limit outlives this test and is restored on its last line. The checks after this point are
  // EXPECTs, since a failing ASSERT would return early and leave the low limit to later tests.
  SetEvalWorkLimit(100000);
  for (const char* text : {"a100", "a100 == 1", "member(1, {a100, 1})", "a100 + 1 > 0 && true"}) {
    QueryPtr q = at(text, kT);
    Matcher m = q->Matcher();
    EXPECT_EQ(show(m.Eval(r.get())), show(NewErrorValue())) << text;
    EXPECT_EQ(show(q->Eval(r.get())), show(NewErrorValue())) << text;
    EXPECT_FALSE(m.Matches(r.get())) << text;
  }
  QueryPtr q = at("a10 + 1", kT);
  Matcher m = q->Matcher();
  // a10 is 2^10 = 1024, so the sum is 1025, reached well within the limit.
  EXPECT_EQ(show(m.Eval(r.get())), show(NewIntValue(1025)));
  EXPECT_EQ(show(m.Eval(r.get())), show(NewIntValue(1025)));  // each run has its own account
  SetEvalWorkLimit(kDefaultEvalWorkLimit);
}

TEST(VmQuery, SharedAcrossThreads) {
  QueryPtr q = at("x == 1 && y > 2", 0);
  std::vector<std::thread> ts;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves. The index is captured by value because the loop goes on changing it.
  std::vector<size_t> n(4);
  for (size_t i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] { n[i] = q->Probes().size() + q->ProbePlan().size(); });
  }
  // The joins must come before the counts are read.
  for (auto& t : ts) t.join();
  for (size_t v : n) EXPECT_EQ(v, 3u);
}

}  // namespace
}  // namespace rovel::vm

namespace rovel::vm {
namespace {

// Operators outside the language, read from stored records, evaluate to error (a
// unary one over undefined stays undefined) alike in the tree evaluator, the
// compiled program and the encoded path, and "+=" among them is no compound add.
TEST(VmEncoded, OperatorTextsOutsideTheLanguageAgree) {
  auto undef = ast::Undefined();
  auto one = std::make_shared<const ast::IntegerLiteral>(1);
  auto x = ast::NewAttributeReference("x", ast::ScopeNone);
  struct Case {
    ast::ExprPtr expr;
    bool undefinedResult;
  };
  const Case cases[] = {
      {std::make_shared<const ast::BinaryOp>(std::string_view("=~"), one, one), false},
      {std::make_shared<const ast::BinaryOp>(std::string_view("+="), one, one), false},
      {std::make_shared<const ast::BinaryOp>(std::string_view("=~"), undef, x), false},
      {std::make_shared<const ast::UnaryOp>(std::string_view("?"), one), false},
      {std::make_shared<const ast::UnaryOp>(std::string_view("?"), undef), true},
  };
  // This local shares its name with the namespace, but lookup before `::` ignores variables, so
  // `ast::BinaryOp` below still resolves.
  auto ast = parser::ParseRovel("[ x = 1 ]");
  ASSERT_TRUE(ast.has_value());
  auto rec = Rovel::FromAST(*ast);
  std::string bytes;
  // The encoded path reads these bytes, made from the same tree as `rec`, so all paths see one
  // record.
  ASSERT_TRUE(wire::EncodeInline(bytes, ast->get()));
  for (const Case& c : cases) {
    const std::string text = c.expr->String();
    Value tree = rec->EvaluateExpr(c.expr);
    EXPECT_EQ(tree.IsUndefined(), c.undefinedResult) << text;
    EXPECT_EQ(tree.IsError(), !c.undefinedResult) << text;
    QueryPtr q = Compile(c.expr);
    Matcher m = q->Matcher();
    Value compiled = m.Eval(rec.get());
    EXPECT_EQ(compiled.IsUndefined(), c.undefinedResult) << text;
    EXPECT_EQ(compiled.IsError(), !c.undefinedResult) << text;
    EncodedMatch e = m.MatchEncoded(bytes);
    // After a fallback the encoded path has given no verdict of its own, so `matched` is checked
    // only without one.
    if (!e.fellBack) {
      EXPECT_FALSE(e.matched) << text;
    }
    // Comparing against one keeps the verdict on every path: never true.
    auto cmp = std::make_shared<const ast::BinaryOp>(ast::BinaryOperator::Eq, c.expr, one);
    QueryPtr qc = Compile(cmp);
    EXPECT_FALSE(qc->Matches(rec.get())) << text;
    Matcher mc = qc->Matcher();
    EncodedMatch ec = mc.MatchEncoded(bytes);
    if (!ec.fellBack) {
      EXPECT_FALSE(ec.matched) << text;
    }
  }
}

}  // namespace
}  // namespace rovel::vm
