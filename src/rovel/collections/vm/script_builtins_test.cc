/*
 * Tests the script built-ins, partly through text that is parsed, compiled in script mode and run
 * by the stack interpreter, and partly by direct calls where the reported work matters. The table
 * of expressions compares printed values, which makes list order and undefined elements visible.
 */
#include "rovel/collections/vm/script_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/collections/vm/steps.h"
#include "rovel/functions.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

// Compiles `text` as script code (list literals built, built-ins known) and runs it.
ExecResult runScript(const std::string& text, const Rovel* rec = nullptr, int64_t budget = defaultStepBudget) {
  auto tree = parser::ParseExpr(text);
  EXPECT_TRUE(tree.has_value()) << text;
  compiler c;
  c.script = true;
  c.noAd = true;
  c.emit(*tree);
  c.p->script = true;
  // The prefix is derived from the code, so it is computed after emit.
  c.p->vops = vopPrefix(c.p->code);
  Evaluator ev(rec);
  std::vector<Value> stack;
  return exec(*c.p, ev, stack, budget);
}

// Keeps only the printed value; whether the budget held is not checked here.
std::string show(const std::string& text, const Rovel* rec = nullptr) { return runScript(text, rec).value.String(); }

TEST(ScriptBuiltins, Results) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In the row with 9007199254740993 the integer is one above the real, a gap doubles cannot hold:
  // compared as doubles the two would tie and keep their input order, and the row would fail. "a ,
  // b" against "a,,b" shows that blanks around one comma add no empty token.
  const Case cases[] = {
      {"sort({ \"b\", \"A\", \"a\" })", "[\"A\" \"a\" \"b\"]"},
      {"sort({ 2, 1.5, true, real(\"NaN\") })", "[NaN true 1.5 2]"},
      {"sort({ \"a\", 1 })", "error"},
      {"sort({ 1, undefined })", "error"},
      {"sort({})", "[]"},
      {"sort(undefined)", "undefined"},
      {"sort(3)", "error"},
      {"sort({ 9007199254740993, 9007199254740992.0, -1, -1.5 })", "[-1.5 -1 9.007199254740992e+15 9007199254740993]"},
      {"append(undefined, 1)", "undefined"},
      {"append({ 1 }, undefined)", "[1 undefined]"},
      {"append(2, 1)", "error"},
      {"concat(error, undefined)", "error"},
      {"concat(undefined, { 1 })", "undefined"},
      {"concat({ 1 }, \"s\")", "error"},
      {"concat({ 1 }, { 2, 3 })", "[1 2 3]"},
      {"sqrt(16)", "4"}, {"sqrt(2.25)", "1.5"},
      {"split(\"a,,b\")", "[\"a\" \"\" \"b\"]"},
      {"split(\",a\")", "[\"a\"]"},
      {"split(\"a , b\")", "[\"a\" \"b\"]"},
      {"split(\"a b c\", \",\")", "[\"a b c\"]"},
      {"split(\"x;;;y\", \";\")", "[\"x\" \"\" \"\" \"y\"]"},
      {"strcat()", "\"\""},
      {"strcat(\"a\", undefined, \"b\")", "undefined"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.text), c.want) << c.text;
}

TEST(ScriptBuiltins, AttrsSortedByFoldedName) {
  auto tree = parser::ParseRovel("[ Zeta = 1; alpha = 2; Beta = 3 ]");
  ASSERT_TRUE(tree.has_value());
  auto rec = Rovel::FromAST(*tree);
  Evaluator ev;
  const Value args[] = {NewRovelValue(rec)};
  StepResult r = builtinAttrs(ev, args);
  EXPECT_EQ(r.value.String(), "[\"alpha\" \"Beta\" \"Zeta\"]");
  // The count times the bits needed to write it: 3 takes two bits.
  EXPECT_EQ(r.work, 3 * 2);
  const Value undef[] = {Value{}};
  EXPECT_TRUE(builtinAttrs(ev, undef).value.IsUndefined());
  const Value num[] = {NewIntValue(1)};
  EXPECT_TRUE(builtinAttrs(ev, num).value.IsError());
}

TEST(ScriptBuiltins, WorkOfSortAndAppend) {
  Evaluator ev;
  const Value list[] = {NewListValue({NewIntValue(3), NewIntValue(1), NewIntValue(2), NewIntValue(0)})};
  // Four elements, and 4 takes three bits.
  EXPECT_EQ(builtinSort(ev, list).work, 4 * 3);
  const Value app[] = {list[0], NewIntValue(9)};
  // Work is counted on the new length, 4 + 1.
  EXPECT_EQ(builtinAppend(ev, app).work, 5);
}

TEST(ScriptBuiltins, CompareIntegerWithReal) {
  EXPECT_EQ(cmpIntReal(1, std::nan("")), 1);
  // As a double the largest int64_t rounds up to 2^63, so a comparison after conversion would call
  // these equal.
  EXPECT_EQ(cmpIntReal(std::numeric_limits<int64_t>::max(), 9223372036854775808.0), -1);
  // This real is -2^63 - 2048, the next double below the smallest int64_t.
  EXPECT_EQ(cmpIntReal(std::numeric_limits<int64_t>::min(), -9223372036854777856.0), 1);
  EXPECT_EQ(cmpIntReal(2, 2.5), -1);
  EXPECT_EQ(cmpIntReal(-2, -2.5), 1);
  EXPECT_EQ(cmpIntReal(3, 3.0), 0);
}

TEST(ScriptBuiltins, OversizedResultsExhaustTheBudget) {
  // Doubling a string past 16 MiB: the strcat step refuses it with unlimited work.
  Evaluator ev;
  // Either string of 9 MiB is under the cap, but their join of 18 MiB is over it.
  std::string big(9 << 20, 'x');
  StepResult s = strcatStep(ev, NewStringValue(big), NewStringValue(big));
  EXPECT_TRUE(s.value.IsError());
  EXPECT_EQ(s.work, kUnlimitedWork);
  // Over six million commas make about as many empty tokens; at 8 bytes apiece the size estimate
  // passes the cap while tokens are still being collected, though the text itself is only 6 MiB.
  const Value args[] = {NewStringValue(std::string(6 << 20, ','))};
  auto r = scriptSplit(args);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->value.IsError());
  EXPECT_EQ(r->work, kUnlimitedWork);
  ExecResult e = runScript("strcat(\"" + std::string(100, 'a') + "\", \"b\")", nullptr, 5);
  EXPECT_FALSE(e.ok);  // 101 / 8 = 12 steps of work over a budget of 5
}

// On two lists += joins them, with work equal to the joined length; a list with a number is an
// error, and two numbers are added as usual.
TEST(ScriptBuiltins, PlusAssignOfLists) {
  Evaluator ev;
  opKind k;
  k.kind = opKind::kPlusAssign;
  StepResult a = applyBinop(ev, k, "+=", NewListValue({NewIntValue(1)}), NewListValue({NewIntValue(2)}));
  EXPECT_EQ(a.value.String(), "[1 2]");
  EXPECT_EQ(a.work, 2);
  EXPECT_TRUE(applyBinop(ev, k, "+=", NewListValue({NewIntValue(1)}), NewIntValue(2)).value.IsError());
  EXPECT_EQ(applyBinop(ev, k, "+=", NewIntValue(1), NewIntValue(2)).value.String(), "3");
}

TEST(ScriptBuiltins, SplitOnlyInScriptMode) {
  Evaluator ev;
  funcInfo f{"split", 1, nullptr, false};
  const Value args[] = {NewStringValue("a, ,b")};
  // Outside script mode the language's own split answers.
  EXPECT_EQ(applyFunc(ev, f, args).value.String(), ApplyFunction(ev, "split", args).String());
  f.script = true;
  // The run between a and b holds two commas, so one empty token stands there.
  EXPECT_EQ(applyFunc(ev, f, args).value.String(), "[\"a\" \"\" \"b\"]");
  // Arguments of another shape go to the language's split in script mode too.
  const Value odd[] = {NewIntValue(3)};
  EXPECT_EQ(applyFunc(ev, f, odd).value.String(), ApplyFunction(ev, "split", odd).String());
}

}  // namespace
}  // namespace rovel::vm
