/*
 * Checks the four list built-ins by pairing expressions with the text their values must show as.
 * The first three tests hand such tables to RunTable; the last builds a record, so that list
 * elements are attribute references resolved in it. Here "undefined" and "error" are expected
 * results like "true".
 */
#include "rovel/builtins/builtins_list.h"

#include <gtest/gtest.h>

#include "rovel/builtins/builtins_test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::Record;
using testing::RunTable;
using testing::Show;

// Undefined in either argument wins over error in the other, and a list or record as the sought
// value is an error even where the list holds an equal one.
TEST(BuiltinList, Member) {
  const EvalCase cases[] = {
      {R"(member("A", {"a", "b"}))", "true"},
      {"member(1, {1.0})", "true"},
      {"member(true, {1})", "true"},
      {R"(member(1, {"a", 1}))", "true"},  // "a" == 1 is error: no match, search goes on
      {"member(1, {undefined, 1})", "true"},
      {"member(1, {2, 3})", "false"},
      {"member(1, {})", "false"},
      {"member({1}, {{1}})", "error"},
      {"member([a = 1], {1})", "error"},
      {"member(undefined, {1})", "undefined"},
      {"member(1, undefined)", "undefined"},
      {"member(error, undefined)", "undefined"},
      {"member(undefined, error)", "undefined"},
      {"member(error, {1})", "error"},
      {"member(1, error)", "error"},
      {"member(1, 2)", "error"},
  };
  RunTable(cases);
}

// Case and type both count, so 1 does not match 1.0. Undefined and error can be sought like
// ordinary values, yet an undefined list still gives undefined.
TEST(BuiltinList, IdenticalMember) {
  const EvalCase cases[] = {
      {R"(identicalmember("A", {"a"}))", "false"},
      {R"(identicalmember("a", {"a"}))", "true"},
      {"identicalmember(1, {1.0})", "false"},
      {"identicalmember(undefined, {undefined})", "true"},
      {"identicalmember(error, {1, error})", "true"},
      {"identicalmember(1, {{1}, 1})", "true"},
      {"identicalmember(1, undefined)", "undefined"},
      {"identicalmember(error, undefined)", "undefined"},
      {"identicalmember(1, 2)", "error"},
      {"identicalmember({1}, {1})", "error"},
  };
  RunTable(cases);
}

// An empty list makes allcompare true and anycompare false. A comparison that yields undefined
// counts as not true. Operator names are matched by exact case: "is" works, "IS" is an error.
TEST(BuiltinList, AnyAllCompare) {
  const EvalCase cases[] = {
      {R"(anycompare("<", {1, 5}, 3))", "true"},
      {R"(allcompare("<", {1, 5}, 3))", "false"},
      {R"(allcompare("<", {}, 3))", "true"},
      {R"(anycompare("<", {}, 3))", "false"},
      {R"(allcompare(">=", {3, 4}, 3))", "true"},
      {R"(anycompare("==", {"A"}, "a"))", "true"},
      {R"(anycompare("is", {1.0}, 1))", "false"},
      {R"(anycompare("=?=", {1, undefined}, undefined))", "true"},
      {R"(allcompare("=!=", {1, 2}, undefined))", "true"},
      {R"(anycompare("isnt", {{1}}, 1))", "true"},
      {R"(anycompare("<", {undefined}, 1))", "false"},
      {R"(anycompare("<", {"a", 1}, 2))", "error"},   // error ends the walk
      {R"(anycompare("<", {1, "a"}, 2))", "true"},    // the first true ends it
      {R"(allcompare("<", {5, "a"}, 2))", "false"},   // the first non-true ends it
      {R"(allcompare("<", {1, "a"}, 2))", "error"},
      {R"(anycompare("IS", {1}, 1))", "error"},
      {R"(anycompare("+", {1}, 1))", "error"},
      {"anycompare(1, {1}, 1)", "error"},
      {"anycompare(undefined, error, error)", "undefined"},
      {R"(anycompare("<", undefined, error))", "undefined"},
      {R"(anycompare("<", 1, 1))", "error"},
      {R"(anycompare("<", {1}, error))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinList, LazyElementsEvaluateInTheirRecord) {
  // L refers to a and b by name. b is "X", so == finds "x" while the is rule does not.
  auto r = Record(R"([a = 1; b = "X"; L = {a, b}; m = member("x", L); i = identicalmember("x", L);
                      c = anycompare(">", {a, 0}, 0); self1 = member(1, {self1})])");
  EXPECT_EQ(Show(r->EvaluateAttr("m")), "true");
  EXPECT_EQ(Show(r->EvaluateAttr("i")), "false");
  EXPECT_EQ(Show(r->EvaluateAttr("c")), "true");
  // A cyclic element is that element's error value; the call itself still answers.
  Value cyc = r->EvaluateAttr("self1");
  // Pins the kind of the answer, not which boolean it is.
  EXPECT_TRUE(cyc.IsBool()) << Show(cyc);
}

}  // namespace
}  // namespace rovel
