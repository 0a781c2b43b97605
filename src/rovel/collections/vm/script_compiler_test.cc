/*
 * Builds scripts by calling the statement operations directly on parsed expressions, then checks
 * run results, fault sites and error texts. Statement operations return nothing, so a misuse shows
 * up when compile is called. Bodies are lambdas over the same Script, which is how blocks nest
 * here.
 */
#include "rovel/collections/vm/script_compiler.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/vec_test_source.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

// A parse failure is recorded without stopping the test, and the caller then gets a null
// expression.
ast::ExprPtr parse(const char* text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : nullptr;
}

TEST(ScriptCompiler, StatementsOverARecord) {
  Script s;
  s.Let("n", parse("0"));
  // Over { 1, 2, 4 } n goes 0, 1, 3, 7, so the condition n > 5 below picks "big".
  s.For("x", parse("Sizes"), [&] { s.Let("n", parse("n + x")); });
  s.If(parse("n > 5"), [&] { s.Let("r", parse("\"big\"")); }, [&] { s.Let("r", parse("\"small\"")); });
  s.Result(parse("r"));
  auto sp = s.compile({});
  ASSERT_TRUE(sp.has_value()) << sp.error().message();
  EXPECT_EQ((*sp)->Program().readAttrs, std::vector<std::string>{"Sizes"});
  auto rec = parser::ParseRovel("[ Sizes = { 1, 2, 4 } ]");
  ASSERT_TRUE(rec.has_value());
  auto ad = Rovel::FromAST(*rec);
  EXPECT_EQ((*sp)->Run(ad.get()).String(), "\"big\"");
  EXPECT_EQ((*sp)->String().substr(0, 8), "script: ");
  // A sequence that is not a list stops at the for condition.
  auto bad = parser::ParseRovel("[ Sizes = 3 ]");
  auto badAd = Rovel::FromAST(*bad);
  // The run still finishes, so ok is true and the fault is reported beside it.
  FaultRun f = (*sp)->RunWithFault(badAd.get());
  EXPECT_TRUE(f.ok);
  ASSERT_TRUE(f.fault.has_value());
  EXPECT_EQ(f.fault->Where, "for #1 condition");
}

TEST(ScriptCompiler, Errors) {
  Script none;
  EXPECT_EQ(none.compile({}).error().message(), "vm: script has no result expression");
  Script twice;
  twice.Result(parse("1"));
  twice.Result(parse("2"));
  EXPECT_EQ(twice.compile({}).error().message(), "vm: Result called twice");
  Script brk;
  brk.Break();
  brk.Result(parse("1"));
  EXPECT_EQ(brk.compile({}).error().message(), "vm: script: 'break' outside a loop");
  Script empty;
  empty.Let("", parse("1"));
  EXPECT_EQ(empty.compile({}).error().message(), "vm: empty local name");
}

TEST(ScriptCompiler, NestedIfOrdinals) {
  Script s;
  // The inner if gets number 1 and the outer number 2: with A true the missing B faults at if #1,
  // and with an empty record the missing A faults at if #2.
  s.If(parse("A"), [&] { s.If(parse("B"), [&] { s.Let("x", parse("1")); }, nullptr); }, nullptr);
  s.Result(parse("1"));
  auto sp = s.compile({});
  ASSERT_TRUE(sp.has_value());
  auto rec = parser::ParseRovel("[ A = true ]");
  auto ad = Rovel::FromAST(*rec);
  FaultRun f = (*sp)->RunWithFault(ad.get());
  ASSERT_TRUE(f.fault.has_value());
  EXPECT_EQ(f.fault->Where, "if #1 condition");
  auto none = Rovel::FromAST(*parser::ParseRovel("[ ]"));
  f = (*sp)->RunWithFault(none.get());
  ASSERT_TRUE(f.fault.has_value());
  EXPECT_EQ(f.fault->Where, "if #2 condition");
}

TEST(ScriptCompiler, VecEvalDeclinesDelegatedScripts) {
  Script s;
  s.Result(parse("eval(\"1\")"));
  auto sp = s.compile({});
  ASSERT_TRUE(sp.has_value()) << sp.error().message();
  testing::MemSource src(4);
  // Four rows are on offer, yet eval goes to the tree evaluator, so VecEval declines.
  src.data("a", {NewIntValue(1), NewIntValue(2), NewIntValue(3), NewIntValue(4)});
  EXPECT_FALSE((*sp)->VecEval(&src, 4, nullptr).second);
}

}  // namespace
}  // namespace rovel::vm
