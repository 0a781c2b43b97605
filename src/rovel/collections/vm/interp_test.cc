/*
 * Checks the stack interpreter through its two entry points, both with programs compiled from
 * expression text and with instruction lists written by hand. The compiled cases pin down values,
 * step counts and record lookups; the handwritten ones reach code shapes such as self-jumps and
 * unknown opcodes. Several tests reuse one evaluator and stack across runs, since a run must not
 * be affected by what the previous one left behind.
 */
#include "rovel/collections/vm/interp.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/compiler.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

// A parse failure is recorded as a test failure and a null expression is passed on, so the helper
// itself does not dereference a missing result.
std::shared_ptr<Program> compileText(std::string_view text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return compileProgramAliases(e ? *e : nullptr, nullptr);
}

std::shared_ptr<Rovel> record(std::string_view text) {
  auto t = parser::ParseRovel(text);
  EXPECT_TRUE(t.has_value()) << text;
  return Rovel::FromAST(t ? *t : nullptr);
}

ExecResult execText(std::string_view text, const Rovel* r = nullptr, int64_t budget = defaultStepBudget) {
  auto p = compileText(text);
  Evaluator ev(r);
  std::vector<Value> stack;
  return exec(*p, ev, stack, budget);
}

// "1 + 2" takes three steps, two constants and one operator. A budget of 3 therefore just
// suffices, while a budget of 2 fails and reports 3, one past the limit.
TEST(VmInterp, StepsAndBudget) {
  struct Case {
    std::string text;
    int64_t budget;
    std::string value;
    int64_t steps;
    bool ok;
  } cases[] = {
      {"1 + 2", defaultStepBudget, "3", 3, true},
      {"1 + 2", 3, "3", 3, true},
      {"1 + 2", 2, "error", 3, false},
      {"u ? 1 : 2", defaultStepBudget, "undefined", 3, true},  // both arms run
      {"true ? 1 : 2", defaultStepBudget, "1", 2, true},
      {"false && x", defaultStepBudget, "false", 1, true},
      {"x[1]", defaultStepBudget, "undefined", 1, true},
  };
  for (const Case& c : cases) {
    ExecResult r = execText(c.text, nullptr, c.budget);
    EXPECT_EQ(r.value.String(), c.value) << c.text;
    EXPECT_EQ(r.steps, c.steps) << c.text;
    EXPECT_EQ(r.ok, c.ok) << c.text;
  }
}

TEST(VmInterp, EmptyProgram) {
  Program p;
  Evaluator ev;
  std::vector<Value> stack;
  ExecResult r = exec(p, ev, stack);
  EXPECT_TRUE(r.value.IsUndefined());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.steps, 0);
}

TEST(VmInterp, StaleStackIgnored) {
  auto p = compileText("1 + 2");
  Evaluator ev;
  // Five leftover values would show up in the final size if exec did not clear the stack first.
  std::vector<Value> stack(5, NewStringValue("stale"));
  ExecResult r = exec(*p, ev, stack);
  EXPECT_EQ(r.value.String(), "3");
  EXPECT_EQ(stack.size(), 1u);
}

// A target equal to the code size is a normal way to finish: {OpJump, 3} in a three-instruction
// program skips OpFalse and leaves true on top.
TEST(VmInterp, HandWrittenPrograms) {
  struct Case {
    std::string name;
    std::vector<Instr> code;
    size_t locals;
    std::string value;
    bool ok;
  } cases[] = {
      {"jump to end", {{OpTrue, 0}, {OpJump, 3}, {OpFalse, 0}}, 0, "true", true},
      {"last jumps to end", {{OpFalse, 0}, {OpJump, 2}}, 0, "false", true},
      {"goto pushes error", {{OpTrue, 0}, {OpGoto, 0}}, 0, "error", true},
      {"unknown opcode", {{OpTrue, 0}, {static_cast<Opcode>(40), 0}}, 0, "error", true},
      {"local before store", {{OpLoadLocal, 0}}, 1, "undefined", true},
      {"store then load", {{OpTrue, 0}, {OpStoreLocal, 0}, {OpLoadLocal, 0}}, 1, "true", true},
      {"backward jump is bounded", {{OpJump, 0}}, 0, "error", false},
  };
  for (const Case& c : cases) {
    Program p;
    p.code = c.code;
    // The interpreter uses the number of locals, not their names, so repeating one name is enough.
    p.locals.assign(c.locals, "l");
    Evaluator ev;
    std::vector<Value> stack;
    ExecResult r = exec(p, ev, stack);
    EXPECT_EQ(r.value.String(), c.value) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.steps, defaultStepBudget + 1) << c.name;
    }
  }
}

TEST(VmInterp, FullBudget) {
  Program p;
  p.addOp("!", true);
  p.code.push_back({OpTrue, 0});
  // One OpTrue is already present, so the resize adds defaultStepBudget - 1 negations and the
  // program costs exactly the whole budget.
  p.code.resize(static_cast<size_t>(defaultStepBudget), Instr{OpUnary, 0});
  Evaluator ev;
  std::vector<Value> stack;
  ExecResult r = exec(p, ev, stack);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.steps, defaultStepBudget);
  EXPECT_EQ(r.value.String(), "false");  // an even number of negations
  // A single further instruction tips the same program over the limit.
  p.code.push_back({OpUnary, 0});
  r = exec(p, ev, stack);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.IsError());
  EXPECT_EQ(r.steps, defaultStepBudget + 1);
}

// In this record c refers to itself, so reading it is cyclic, while "x[c]" avoids the cycle
// because x is undefined and the index is skipped.
TEST(VmInterp, RecordsAndCycles) {
  auto r = record("[ a = 2; c = c + 1; s = \"x\"; d = [ e = a ] ]");
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {"a * 3", "6"},
      {"c + 1", "error"},
      {"x[c]", "undefined"},  // the index is never evaluated
      {"ifThenElse(\"yes\", 1, 2)", "error"},
      {"ifThenElse(u, 1, 2)", "undefined"},
      {"ifThenElse(a > 1, s, 2)", "\"x\""},
      {"d.e", "2"},
      {"MY.a + 1", "3"},
  };
  auto pcyc = compileText("c");
  auto pa = compileText("a");
  // The evaluator takes a raw pointer, so r has to stay alive for the whole loop.
  Evaluator ev(r.get());
  std::vector<Value> stack;
  for (const Case& c : cases) {
    EXPECT_EQ(vm::Run(*compileText(c.text), r.get()).String(), c.value) << c.text;
    // The same evaluator stays usable after a cyclic abort.
    EXPECT_EQ(exec(*pcyc, ev, stack).value.String(), "error");
    EXPECT_EQ(exec(*pa, ev, stack).value.String(), "2");
  }
}

TEST(VmInterp, PinnedTime) {
  auto p = compileText("CurrentTime");
  p->now = 1234;
  EXPECT_EQ(vm::Run(*p, nullptr).String(), "1234");
}

// Compiled code calls the regular-expression built-ins with its evaluator, so an
// expression compiling one large pattern after another ends with the error value
// as the tree evaluator's does; ordinary distinct patterns keep their results.
TEST(VmInterp, PatternCompilationIsCharged) {
  std::string classes;
  for (int i = 0; i < 300; i++) classes += "\\\\pL";
  std::string hostile, ordinary;
  for (int i = 0; i < 40; i++) {
    // The number makes each pattern text different. Hostile terms are joined with || so that a
    // false match leads on to the next pattern, ordinary ones with && so that a true match does.
    // For i = 4 the ordinary pattern is ^job4[0-9]*$, matched against job47.
    const std::string n = std::to_string(i);
    if (i > 0) hostile += " || ";
    if (i > 0) ordinary += " && ";
    hostile += "regexp(strcat(\"" + classes + "\", \"#" + n + "\"), \"x\")";
    ordinary += "regexp(strcat(\"^job\", \"" + n + "\", \"[0-9]*$\"), \"job" + n + "7\")";
  }
  // The limit is lowered to 4194304 through a global setter and must be put back at the end of the
  // test. EXPECT, unlike ASSERT, does not return early, so a failed check still reaches the
  // restore.
  SetEvalWorkLimit(int64_t{1} << 22);
  ExecResult r = execText(hostile);
  EXPECT_TRUE(r.value.IsError()) << r.value.String();
  EXPECT_EQ(execText(ordinary).value.String(), "true");
  SetEvalWorkLimit(kDefaultEvalWorkLimit);
}

}  // namespace
}  // namespace rovel::vm
