/*
 * Compiles short script texts, registers their functions and checks the arity passed on, calls
 * from expressions and the limit on nested calls. The first test uses a registry that just records
 * its arguments; the other two use the process-wide one, where names are shared, so each function
 * there has a name of its own.
 */
#include "rovel/collections/scriptudf/register.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/evaluator.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::scriptudf {
namespace {

// Keeps the last accepted registration and drops the function. The bounds start at -2, which no
// parameter count can equal, so an untouched registry shows.
struct fakeRegistry final : Registry {
  std::string name;
  int64_t min = -2, max = -2;
  bool refuse = false;
  base::Status RegisterFunction(std::string_view n, int64_t lo, int64_t hi, Func) override {
    if (refuse) return std::unexpected(base::Error::New("no room"));
    name = std::string(n);
    min = lo;
    max = hi;
    return {};
  }
};

std::shared_ptr<const vm::ScriptModule> module(const char* text) {
  auto m = vm::ParseScriptModule(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

TEST(ScriptUdf, RegistersExactArity) {
  auto m = module("def Pair(a, b):\n  return strcat(a, \"/\", b)\n");
  fakeRegistry reg;
  // The script declares Pair: lookup ignores case, and the registry receives the declared
  // spelling.
  Registered r = Register(*m, reg, "pair");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(reg.name, "Pair");
  EXPECT_EQ(reg.min, 2);
  EXPECT_EQ(reg.max, 2);
  reg.refuse = true;
  Registered bad = Register(*m, reg, "pair");
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error().message(), "scriptudf: registering Pair: no room");
  // Refusal comes after compiling, so the function is present; an unknown name fails earlier and
  // leaves it null.
  EXPECT_TRUE(bad.fn);
  Registered missing = Register(*m, reg, "nope");
  EXPECT_FALSE(missing.fn);
}

TEST(ScriptUdf, CalledFromExpressions) {
  auto m = module(
      "def udfJoinTags(tags):\n"
      "  out = \"\"\n"
      "  for t in tags:\n"
      "    out = strcat(out, toUpper(t), \";\")\n"
      "  return out\n");
  rovelRegistry reg;
  Registered r = Register(*m, reg, "udfjointags");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  auto rec = parser::ParseRovel("[ Tags = { \"a\", \"b\" }; Other = 3 ]");
  ASSERT_TRUE(rec.has_value());
  auto ad = Rovel::FromAST(*rec);
  auto tree = parser::ParseExpr("udfJoinTags(Tags)");
  ASSERT_TRUE(tree.has_value());
  // Tree evaluator.
  Evaluator ev(ad.get());
  // The loop builds "A;" and then "A;B;"; String prints a string value with its quotes.
  EXPECT_EQ(ev.Evaluate(*tree).String(), "\"A;B;\"");
  // Compiled expression.
  auto prog = vm::compileProgramAliases(*tree, nullptr);
  EXPECT_EQ(vm::Run(*prog, ad.get()).String(), "\"A;B;\"");
  // A wrong argument count is refused by the registry's arity.
  auto two = parser::ParseExpr("udfJoinTags(Tags, 1)");
  EXPECT_TRUE(ev.Evaluate(*two).IsError());
}

TEST(ScriptUdf, NestedCallsShareOneBudget) {
  rovelRegistry reg;
  auto inner = module("def udfInnerCount(x):\n  n = 0\n  while n < 1000:\n    n += 1\n  return n + x\n");
  ASSERT_TRUE(Register(*inner, reg, "udfinnercount").status.has_value());
  // Alone each inner call is cheap; a loop of them would be 100,000 full inner runs.
  auto outer = module(
      "def udfOuterSum(k):\n"
      "  s = 0\n"
      "  while k > 0:\n"
      "    s += udfInnerCount(k)\n"
      "    k -= 1\n"
      "  return s\n");
  Registered r = Register(*outer, reg, "udfoutersum");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  std::vector<Value> small{NewIntValue(3)};
  // The inner call returns 1000 + x, so k = 3, 2, 1 adds 1003 + 1002 + 1001 = 3006.
  EXPECT_EQ(r.fn->Call(small).String(), "3006");
  std::vector<Value> big{NewIntValue(100000)};
  // Inner calls draw on the outermost call's budget, so the long loop ends in an error although
  // each single call would pass.
  EXPECT_TRUE(r.fn->Call(big).IsError());
  // The budget is whole again for the next outermost call.
  EXPECT_EQ(r.fn->Call(small).String(), "3006");
}

}  // namespace
}  // namespace rovel::scriptudf
