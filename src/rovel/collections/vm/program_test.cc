/*
 * Checks the fault texts, condition states, charged-instruction sets and column slots of compiled
 * programs against fixed expected values, mostly at the edges of their ranges. Each test builds
 * its own small input and shares no state with the others.
 */
#include "rovel/collections/vm/program.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rovel::vm {
namespace {

TEST(VmProgram, FaultTexts) {
  Program p;
  // Two sites make 0 and 1 the valid indices, so -1 and 2 below fall just outside on either side,
  // and index 1 shows the stored ordinal 2.
  p.faultSites = {{FaultClass::Condition, "if", 1}, {FaultClass::Condition, "if", 2}};
  struct Case {
    int32_t site;
    Value v;
    std::string want;
  } cases[] = {
      {-1, NewUndefinedValue(), "condition fault at an unrecorded site: the condition was undefined"},
      {2, NewErrorValue(), "condition fault at an unrecorded site: the condition was an error value"},
      {1, NewStringValue("x"),
       "condition fault at if #2 condition: the condition was a string, a list or an ad, which has "
       "no truthiness"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.faultAt(c.site, c.v).Error(), c.want) << c.site;
  // Values outside both enums get past the switches and reach the fallback texts.
  Fault odd{static_cast<FaultClass>(7), static_cast<FaultCause>(9), "w"};
  EXPECT_EQ(odd.Error(), "class(7) fault at w: the condition was neither true nor false");
  EXPECT_EQ(FaultError(nullptr), "");
  EXPECT_EQ(String(FaultClass::None), "none");
}

TEST(VmProgram, ConditionStates) {
  struct Case {
    Value v;
    int want;
  } cases[] = {
      {NewIntValue(5), kCondTrue},          {NewRealValue(std::nan("")), kCondTrue},
      {NewRealValue(0.0), kCondFalse},      {NewRealValue(-0.0), kCondFalse},
      {NewBoolValue(false), kCondFalse},    {NewIntValue(0), kCondFalse},
      {NewUndefinedValue(), kCondUndefined}, {NewStringValue("true"), kCondError},
      {NewErrorValue(), kCondError},        {NewListValue({}), kCondError},
  };
  for (const Case& c : cases) EXPECT_EQ(conditionState(c.v), c.want) << c.v.String();
}

TEST(VmProgram, ChargedSetsAndPrefix) {
  const int charged[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 13, 16, 17, 18, 26, 30, 31, 32};
  int n = 0;
  for (int op = 0; op < 64; ++op) n += isChargedOp(static_cast<uint8_t>(op));
  EXPECT_EQ(n, 18);
  // With the total fixed at 18, finding all 18 listed opcodes charged also proves that no other
  // opcode below 64 is.
  for (int op : charged) EXPECT_TRUE(isChargedOp(static_cast<uint8_t>(op))) << op;
  int rn = 0;
  for (int op = 0; op < 64; ++op) rn += isChargedRegOp(static_cast<uint8_t>(op));
  // The register mask has 14 bits for opcodes 1 to 14 plus four single ones. RegMove, 15, lies
  // just past that run.
  EXPECT_EQ(rn, 18);
  EXPECT_FALSE(isChargedRegOp(RegMove));
  EXPECT_TRUE(isChargedRegOp(RegSubscript));

  std::vector<Instr> code = {{OpConst, 0}, {OpAndTest, 3}, {OpTrue, 0}, {OpAnd, 0}, {OpJump, 5}};
  // OpAndTest and OpJump are not charged, so the count repeats after them. Entry 4 minus entry 1
  // is 2: the charged instructions among indices 1 to 3 are OpTrue and OpAnd.
  EXPECT_EQ(vopPrefix(code), (std::vector<int32_t>{0, 1, 1, 2, 3, 3}));
  EXPECT_EQ(vopPrefix({}), (std::vector<int32_t>{0}));
}

TEST(VmProgram, ColumnSlots) {
  auto ref = [](std::string name, ast::AttributeScope s) {
    refInfo r;
    r.name = name;
    r.scope = s;
    r.curTime = ast::LowerName(name) == "currenttime";
    return r;
  };
  std::vector<refInfo> refs = {ref("b", ast::ScopeNone),          ref("A", ast::ScopeNone),
                               ref("a", ast::ScopeNone),          ref("a", ast::ScopeMy),
                               ref("CurrentTime", ast::ScopeNone), ref("currenttime", ast::ScopeNone),
                               ref("B", ast::ScopeNone)};
  auto [slots, n] = colSlots(refs);
  // b and B share slot 0, A and a share slot 1. The MY reference is alone in its scope, and the
  // two CurrentTime references get -1 although their name repeats.
  EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 1, -1, -1, -1, 0}));
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace rovel::vm
