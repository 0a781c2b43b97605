/*
 * Checks the numeric built-ins mostly through tables of expressions and expected texts, in which a
 * leading "r" marks a real, so "r8" and "8" differ in type as well as in form. Other tests call
 * the exported aggregates and the generator directly, or read list elements that name attributes
 * of a record. Randomness is tested by range and by the absence of repeats, and the final table
 * covers the ends of the number ranges.
 */
#include "rovel/builtins/builtins_number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "rovel/builtins/builtins_test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::Record;
using testing::RunTable;
using testing::Show;
using testing::ShowEval;

// Halves go to the even neighbour, and undefined gives error, not undefined. The smallest integer
// must come back exact, which holds because integers skip the conversion to real.
TEST(BuiltinNumber, Rounding) {
  const EvalCase cases[] = {
      {"floor(undefined)", "error"},
      {"floor(error)", "error"},
      {"round(2.5)", "2"},
      {"round(3.5)", "4"},
      {"round(-2.5)", "-2"},
      {"round(-3.5)", "-4"},
      {"round(0.5)", "0"},
      {"round(2.6)", "3"},
      {"round(-0.4)", "0"},
      {R"(floor("7.9kg"))", "7"},
      {"ceiling(true)", "1"},
      {"ceil(1.2)", "2"},
      {"CEILING(-1.2)", "-1"},
      {"floor(-1.5)", "-2"},
      {"floor(7)", "7"},
      {"round(-9223372036854775807 - 1)", "-9223372036854775808"},
      {R"(floor("x"))", "error"},
      {"floor({1})", "error"},
      {"floor([a = 1])", "error"},
      {"floor(1, 2)", "error"},
  };
  RunTable(cases);
}

// The result is an integer when both operands are integers and the exponent is not negative; a
// string or boolean operand gives a real, as in pow(true, 2).
TEST(BuiltinNumber, Pow) {
  const EvalCase cases[] = {
      {"pow(2, 10)", "1024"},
      {"pow(-2, 3)", "-8"},
      {"pow(2, -1)", "r0.5"},
      {R"(pow("2", 3))", "r8"},
      {"pow(2.0, 3)", "r8"},
      {"pow(true, 2)", "r1"},
      {"pow(4, 0.5)", "r2"},
      {"pow(undefined, 2)", "error"},
      {"pow(2, undefined)", "error"},
      {"pow(2, error)", "error"},
      {R"(pow("x", 2))", "error"},
      {"pow({1}, 2)", "error"},
      // Exact above 2^53, where the real power is off.
      {"pow(3, 39)", "4052555153018976267"},
      {"pow(-3, 39)", "-4052555153018976267"},
      {"pow(7, 22)", "3909821048582988049"},
      {"pow(2, 62)", "4611686018427387904"},
      {"pow(-2, 63)", "-9223372036854775808"},
      {"pow(0, 0)", "1"},
      {"pow(0, 5)", "0"},
  };
  RunTable(cases);
}

// Covers the type of the result as well as its value. A zero or tiny step returns the first
// argument untouched, so "7" stays a string. With a list, the matching element is returned in its
// own type, and past the end the last element's type decides: 16 gives 32, 16.0 gives a real.
TEST(BuiltinNumber, Quantize) {
  const EvalCase cases[] = {
      {"quantize(7, 3)", "9"},
      {"quantize(-3, 3)", "0"},
      {"quantize(7, -3)", "3"},
      {"quantize(7.2, 2)", "r8"},
      {"quantize(true, 2)", "r2"},
      {"quantize(7, 2.5)", "r7.5"},
      {"quantize(7, 1e-9)", "7"},
      {R"(quantize("7", 0.0))", R"("7")"},
      {"quantize(7, 0)", "7"},
      {"quantize(7, {4, 8, 16})", "8"},
      {"quantize(20, {4, 8, 16})", "32"},
      {"quantize(20, {4, 8, 16.0})", "r32"},
      {"quantize(7, {4, 8.5})", "r8.5"},
      {R"(quantize(7, {"8"}))", R"("8")"},
      {R"(quantize(3, {4, "x"}))", "4"},  // stops before the bad element
      {R"(quantize(7, {4, "x"}))", "error"},
      {"quantize(7, {4, undefined})", "error"},
      {"quantize(7, {})", "7"},
      {"quantize(undefined, 1)", "error"},
      {"quantize(1, undefined)", "error"},
      {"quantize(error, 1)", "error"},
      {R"(quantize("x", 1))", "error"},
      {R"(quantize(7, "x"))", "error"},
      {"quantize({1}, 1)", "error"},
  };
  RunTable(cases);
}

// Undefined elements are skipped, while error, strings and nested lists refuse the whole call.
// With nothing counted, sum and avg give 0 but min and max give undefined. A NaN in first place
// stays the candidate, since no comparison with it is true; a later NaN is passed over.
TEST(BuiltinNumber, Aggregates) {
  const EvalCase cases[] = {
      {"sum({})", "0"},
      {"sum({1, 2.5})", "r3.5"},
      {"sum({true})", "true"},
      {"sum({true, undefined})", "true"},
      {"sum({true, true})", "2"},
      {"sum({undefined})", "0"},
      {R"(sum({1, "a"}))", "error"},
      {"sum({1, error})", "error"},
      {"sum({1, {2}})", "error"},
      {"sum(undefined)", "undefined"},
      {"sum(1)", "error"},
      {"sum({1}, {2})", "error"},
      {"avg({1, 2})", "r1.5"},
      {"avg({2})", "r2"},
      {"avg({true, false, undefined})", "r0.5"},
      {"avg({undefined})", "0"},
      {"avg({})", "0"},
      {"avg({1, error})", "error"},
      {"min({3, 1, 2})", "1"},
      {"min({true, false})", "0"},
      {"max({true})", "true"},
      {"max({true, 1})", "1"},
      {"min({2, 1.5})", "r1.5"},
      {"max({1, 1.0})", "r1"},
      {"max({1.0, 1})", "r1"},
      {"min({undefined, 3})", "3"},
      {"min({})", "undefined"},
      {"max({undefined})", "undefined"},
      {R"(min({real("NaN"), 1}))", "rNaN"},
      {R"(min({1, real("NaN"), 0}))", "r0"},
      {R"(max({1, "a"}))", "error"},
      {"max({1, error})", "error"},
      {"min(undefined)", "undefined"},
      {R"(min("a"))", "error"},
  };
  RunTable(cases);
}

// The lists hold names that must be looked up in the record. c is undefined and not counted, so
// the average is 3.5 / 2 = 1.75.
TEST(BuiltinNumber, AggregatesReadLazyElementsInTheirScope) {
  auto r = Record("[a = 1; b = 2.5; c = undefined; L = {a, b, c}; s = sum(L); m = max({a, b}); av = avg(L)]");
  EXPECT_EQ(Show(r->EvaluateAttr("s")), "r3.5");
  EXPECT_EQ(Show(r->EvaluateAttr("m")), "r2.5");
  EXPECT_EQ(Show(r->EvaluateAttr("av")), "r1.75");
}

// Uses the same values as the record test above, so both ways in must agree. Min shows "r1"
// because the 2.5 beside it turns the integer 1 into a real.
TEST(BuiltinNumber, ExportedAggregates) {
  std::vector<Value> v = {NewIntValue(1), NewRealValue(2.5), NewUndefinedValue()};
  EXPECT_EQ(Show(Sum(v)), "r3.5");
  EXPECT_EQ(Show(Avg(v)), "r1.75");
  EXPECT_EQ(Show(Min(v)), "r1");
  EXPECT_EQ(Show(Max(v)), "r2.5");
  EXPECT_EQ(Show(Sum(std::vector<Value>{NewBoolValue(true)})), "true");
  EXPECT_EQ(Show(Min({})), "undefined");
  EXPECT_EQ(Show(Sum(std::vector<Value>{NewStringValue("a")})), "error");
}

TEST(BuiltinNumber, Random) {
  EXPECT_EQ(ShowEval("random(undefined)"), "undefined");
  EXPECT_EQ(ShowEval(R"(random("x"))"), "error");
  EXPECT_EQ(ShowEval("random(true)"), "error");
  EXPECT_EQ(ShowEval("random(error)"), "error");
  // Any draw times 0 is 0, so this result is exact despite the randomness.
  EXPECT_EQ(ShowEval("random(0)"), "r0");
  EXPECT_EQ(ShowEval("random(1, 2)"), "error");
  for (int i = 0; i < 200; i++) {
    Value a = testing::Eval("random()");
    Value b = testing::Eval("random(10)");
    Value c = testing::Eval("random(-2.5)");
    ASSERT_TRUE(a.IsReal() && b.IsReal() && c.IsReal());
    EXPECT_TRUE(a.AsReal() >= 0 && a.AsReal() < 1) << a.AsReal();
    EXPECT_TRUE(b.AsReal() >= 0 && b.AsReal() < 10) << b.AsReal();
    // The bounds swap for a negative argument: a draw of 0 gives 0, which is included, while -2.5
    // itself is not reached.
    EXPECT_TRUE(c.AsReal() > -2.5 && c.AsReal() <= 0) << c.AsReal();
  }
}

// One generator serves every thread: draws stay in range and threads do not
// repeat one another's numbers.
TEST(BuiltinNumber, RandomFromManyThreads) {
  // Makes 16,000 draws. Distinct counter steps may still give equal doubles, as 11 of the 64 bits
  // are dropped, but with 2^53 possible values the chance of a repeat here is only about 1 in 70
  // million.
  constexpr int kThreads = 8, kDraws = 2000;
  std::vector<std::vector<double>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&got, t] {
      // No lock is needed: got has its full size before the threads start, and each thread appends
      // to its own inner vector.
      for (int i = 0; i < kDraws; i++) got[t].push_back(randomUnit());
    });
  }
  // Joining first makes the threads' writes visible to the reads below.
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  for (double x : all) ASSERT_TRUE(x >= 0 && x < 1) << x;
  // Sorting puts equal values side by side, where adjacent_find sees them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Inputs at the ends of the integer and real ranges: each has a defined result
// (the sanitizers check that no undefined behaviour is reached on the way).
TEST(BuiltinNumber, RangeEdges) {
  // The smallest integer is written as -9223372036854775807 - 1, since 9223372036854775808 does
  // not fit a signed 64-bit integer. Rounding sends what does not fit to the smallest integer,
  // while int clamps to the nearer end. Sums wrap, but averages add as reals. pow(-1,
  // 9223372036854775807) goes through all 63 bits of the exponent. For a random factor of infinity
  // just the type is checked, because a draw of 0 would give NaN.
  const EvalCase cases[] = {
      {R"(floor(real("NaN")))", "-9223372036854775808"},
      {R"(floor(real("INF")))", "-9223372036854775808"},
      {R"(ceiling(real("-INF")))", "-9223372036854775808"},
      {"round(1e300)", "-9223372036854775808"},
      {"floor(1e19)", "-9223372036854775808"},
      {"ceiling(9.2233720368547748e18)", "9223372036854774784"},
      {"floor(-9223372036854775808.0)", "-9223372036854775808"},
      {"int(1e300)", "9223372036854775807"},
      {"int(-1e300)", "-9223372036854775808"},
      {"pow(2, 63)", "-9223372036854775808"},
      {"pow(3, 40)", "-9223372036854775808"},
      {"pow(2, 9223372036854775807)", "-9223372036854775808"},
      {"pow(-2, 9223372036854775807)", "-9223372036854775808"},
      {"pow(-1, 9223372036854775807)", "-1"},
      {"pow(1, 9223372036854775807)", "1"},
      {"pow(-9223372036854775807 - 1, 1)", "-9223372036854775808"},
      {"pow(-9223372036854775807 - 1, 2)", "-9223372036854775808"},
      {"pow(-9223372036854775807 - 1, 0)", "1"},
      {"pow(4294967296, 2)", "-9223372036854775808"},
      {"quantize(9223372036854775807, 2)", "-9223372036854775808"},
      {"quantize(-9223372036854775806, -1)", "-9223372036854775808"},  // the quotient that wraps
      {"quantize(-9223372036854775807 - 1, -1)", "9223372036854775806"},
      {"quantize(-9223372036854775807 - 1, 9223372036854775807)", "0"},
      {"quantize(5, -9223372036854775807 - 1)", "0"},
      {"quantize(-9223372036854775807 - 1, -9223372036854775807 - 1)", "0"},
      {"quantize(1, -1)", "-1"},
      {R"(quantize(real("INF"), 2))", "r+Inf"},
      {R"(quantize(1, real("NaN")))", "rNaN"},
      {"sum({9223372036854775807, 1})", "-9223372036854775808"},
      {"sum({-9223372036854775807 - 1, -1})", "9223372036854775807"},
      {"avg({9223372036854775807, 9223372036854775807})", "r9.223372036854776e+18"},
      {"max({-1, -9223372036854775807 - 1})", "-1"},
      {"min({9223372036854775807, 9223372036854775806})", "9223372036854775806"},
      {"random(-9223372036854775807 - 1) <= 0", "true"},
      {R"(isreal(random(real("INF"))))", "true"},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace rovel
