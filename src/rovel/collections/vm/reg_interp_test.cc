/*
 * Tests the register interpreter in two ways: hand-written register code goes straight to execReg
 * or a runner, and small stack programs pass through lowered first. They cover the budget, the
 * fault report, a missing result and an unknown opcode.
 */
#include "rovel/collections/vm/reg_interp.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/lower.h"

namespace rovel::vm {
namespace {

std::shared_ptr<RegProgram> lowered(std::shared_ptr<Program> p) {
  p->script = true;
  p->hasStatements = true;
  auto r = lowerWithInit(p, localsNeedingInit(*p));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // Null when lowering failed, so callers assert on the pointer before running it.
  return r ? *r : nullptr;
}

TEST(RegInterp, NoResultIsUndefined) {
  RegProgram rp;
  rp.src = std::make_shared<Program>();
  rp.res = -1;
  auto [v, ok] = RunRegistersLimited(rp, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v.IsUndefined());
}

TEST(RegInterp, ChargedEndlessLoopExhaustsBudget) {
  // while true: pass
  auto p = std::make_shared<Program>();
  // Index 0 pushes true, 1 branches, 2 goes back to 0 and 3 is the fault; a false condition would
  // leave at 4, one past the end.
  p->code = {{OpTrue, 0}, {OpBranchStmt, 0}, {OpGoto, 0}, {OpFault, 0}};
  p->conds = {{4, 3, 3, 4, true, 0, 0}};
  p->faultSites = {{FaultClass::Condition, "while", 1}};
  auto rp = lowered(p);
  ASSERT_TRUE(rp);
  FaultRun r = RunRegistersFault(*rp, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.IsError());
  EXPECT_FALSE(r.fault.has_value());
  // A smaller budget stops sooner, by the same rule.
  auto [v, ok] = RunRegistersLimited(*rp, nullptr, 10);
  EXPECT_FALSE(ok);
}

TEST(RegInterp, UnchargedLoopStillEnds) {
  RegProgram rp;
  rp.src = std::make_shared<Program>();
  rp.code = {{RegMove, 0, 0, 0, 0, 0, 0}, {RegJump, 0, 0, 0, 0, 0, 0}};
  rp.nregs = 1;
  FaultReport rep;
  Evaluator ev;
  std::vector<Value> regs(1);
  RegResult r = execReg(rp, ev, regs, 1000, rep);
  EXPECT_FALSE(r.ok);
  // The jump from 1 to 0 costs one step a round, and exhaustion reports budget + 1, here 1000 + 1.
  EXPECT_EQ(r.steps, 1001);
}

// if <condition>: pass, for each kind of condition without truthiness: the
// fault names the if site and the cause.
TEST(RegInterp, IfConditionWithoutTruthFaultsWithItsCause) {
  struct Case {
    const char* name;
    Instr cond;
    FaultCause cause;
  };
  const Case cases[] = {
      {"undefined", {OpUndefined, 0}, FaultCause::Undefined},
      {"an error", {OpError, 0}, FaultCause::ErrorValue},
      {"the string \"x\"", {OpConst, 0}, FaultCause::NoTruth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<Program>();
    p->code = {c.cond, {OpBranchStmt, 0}, {OpGoto, 5}, {OpGoto, 5}, {OpFault, 0}};
    p->consts = {NewStringValue("x")};
    // False goes to the else jump at 3, undefined or error to the fault at 4, and the end is 5.
    p->conds = {{3, 4, 4, 5, false, 0, 0}};
    p->faultSites = {{FaultClass::Condition, "if", 1}};
    auto rp = lowered(p);
    ASSERT_TRUE(rp);
    FaultRun r = RunRegistersFault(*rp, nullptr);
    // The budget held, so ok is true although the script was stopped.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.IsError());
    ASSERT_TRUE(r.fault.has_value());
    EXPECT_EQ(r.fault->Class, FaultClass::Condition);
    EXPECT_EQ(r.fault->Cause, c.cause);
    EXPECT_EQ(r.fault->Where, "if #1 condition");
  }
}

TEST(RegInterp, UnknownOpcodeSetsError) {
  RegProgram rp;
  rp.src = std::make_shared<Program>();
  rp.code = {{static_cast<RegOp>(31), 0, 0, 0, 0, 0, 0}};
  rp.nregs = 1;
  rp.res = 0;
  auto [v, ok] = RunRegistersLimited(rp, nullptr);
  // execReg writes an error into Dst and carries on, so the run itself succeeds.
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v.IsError());
}

}  // namespace
}  // namespace rovel::vm
