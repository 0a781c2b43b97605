/*
 * Checks register lowering on programs compiled from expression text and on instruction lists
 * written by hand where an exact shape is needed. A stack Program from compileText or handMade
 * goes through lowered, which feeds the answer of localsNeedingInit into lowerWithInit. The shape
 * tests pin opcodes, registers and jump targets, so a change in register numbering or padding
 * shows up here even if results stay the same.
 */
#include "rovel/collections/vm/lower.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/compiler.h"
#include "rovel/parser/parser.h"

namespace rovel::vm {
namespace {

// Script mode drives the compiler object directly, since its flags have to be set before emit
// walks the tree.
std::shared_ptr<Program> compileText(const std::string& text, bool script = false) {
  auto tree = parser::ParseExpr(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (!script) return compileProgramAliases(*tree, nullptr);
  compiler c;
  c.script = true;
  c.noAd = true;
  c.emit(*tree);
  c.p->script = true;
  return c.p;
}

// Gives null after recording a failure, so callers assert on the pointer before reading the code.
std::shared_ptr<RegProgram> lowered(std::shared_ptr<const Program> p) {
  auto r = lowerWithInit(p, localsNeedingInit(*p));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

std::shared_ptr<Program> handMade(std::vector<Instr> code, size_t locals = 0) {
  auto p = std::make_shared<Program>();
  p->code = std::move(code);
  for (size_t i = 0; i < locals; i++) p->locals.push_back("v" + std::to_string(i));
  return p;
}

TEST(Lower, NoLocalsNoInit) { EXPECT_TRUE(localsNeedingInit(*compileText("a + 1")).empty()); }

TEST(Lower, LocalsNeedingInit) {
  // Stored on the only path before the read.
  auto straight = handMade({{OpConst, 0}, {OpStoreLocal, 0}, {OpLoadLocal, 0}}, 1);
  straight->consts = {NewIntValue(1)};
  EXPECT_EQ(localsNeedingInit(*straight), std::vector<bool>{false});
  // while v0: v0 = 1 -- read in the condition, stored only in the body.
  auto loop = handMade({{OpLoadLocal, 0}, {OpBranchStmt, 0}, {OpConst, 0}, {OpStoreLocal, 0}, {OpGoto, 0}}, 1);
  loop->consts = {NewIntValue(1)};
  loop->conds = {{5, 5, 5, 5, true, 0, 0}};
  // Node 0 reads the slot on entry, before the store at 3 can run. The jump back from 4 brings a
  // stored value, but one unstored path is enough to mark the slot.
  EXPECT_EQ(localsNeedingInit(*loop), std::vector<bool>{true});
  // A load in unreachable code marks nothing; the other slot is read unstored.
  auto dead = handMade({{OpGoto, 3}, {OpLoadLocal, 0}, {OpStoreLocal, 0}, {OpLoadLocal, 1}, {OpStoreLocal, 1}}, 2);
  // The jump at 0 skips 1 and 2, so the read of slot 0 is never reached, while slot 1 is read at
  // 3, one step before its store.
  EXPECT_EQ(localsNeedingInit(*dead), (std::vector<bool>{false, true}));
  // Stored on both arms of an if before the read: dominated by neither store alone.
  auto diamond = handMade({{OpTrue, 0},
                           {OpBranchStmt, 0},
                           {OpConst, 0},
                           {OpStoreLocal, 0},
                           {OpGoto, 7},
                           {OpConst, 0},
                           {OpStoreLocal, 0},
                           {OpLoadLocal, 0}},
                          1);
  diamond->consts = {NewIntValue(1)};
  diamond->conds = {{5, 5, 5, 7, false, 0, 0}};
  // The read at 7 is reached through the store at 3 or the one at 6, and each is bypassed by the
  // other arm. The slot is marked although both paths store it: the rule is conservative and costs
  // a needless reset.
  EXPECT_EQ(localsNeedingInit(*diamond), std::vector<bool>{true});
  auto rp = lowerWithInit(diamond, {true});
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ((*rp)->code[0].Op, RegUndefined);
  EXPECT_EQ((*rp)->code[0].Dst, 0);
  EXPECT_EQ((*rp)->localRegs, std::vector<int32_t>{0});
}

TEST(Lower, Dominators) {
  // 0 -> 1, 0 -> 2, 1 -> 3, 2 -> 3 (the end).
  cfg g = buildCFG(3, [](int32_t i, std::vector<int32_t>& out) {
    if (i == 0) {
      out = {1, 2};
    } else {
      out = {3};
    }
  });
  // Both routes to 3 start at 0, but 1 is bypassed through 2 and 2 through 1.
  EXPECT_TRUE(g.dominates(0, 3));
  EXPECT_FALSE(g.dominates(1, 3));
  EXPECT_FALSE(g.dominates(2, 3));
  EXPECT_TRUE(g.dominates(3, 3));
  EXPECT_TRUE(g.reach[2]);
}

// If a decides the result, RegElvis leaves it in register 1 and jumps to 4, past the move.
// Otherwise b goes to register 2 and the move copies it to register 1, so both paths end in the
// register res names. The RegNop gives the jump an instruction to land on.
TEST(Lower, ElvisShape) {
  auto rp = lowered(compileText("a ?: b"));
  ASSERT_TRUE(rp);
  ASSERT_EQ(rp->code.size(), 5u);
  EXPECT_EQ(rp->code[0].Op, RegRef);
  EXPECT_EQ(rp->code[0].Dst, 0);
  EXPECT_EQ(rp->code[1].Op, RegElvis);
  EXPECT_EQ(rp->code[1].Dst, 1);
  EXPECT_EQ(rp->code[1].A, 0);
  EXPECT_EQ(rp->code[1].T, 4);
  EXPECT_EQ(rp->code[2].Op, RegRef);
  EXPECT_EQ(rp->code[2].Dst, 2);
  EXPECT_EQ(rp->code[3].Op, RegMove);
  EXPECT_EQ(rp->code[3].Dst, 1);
  EXPECT_EQ(rp->code[3].A, 2);
  EXPECT_EQ(rp->code[4].Op, RegNop);
  EXPECT_EQ(rp->res, 1);
  EXPECT_EQ(rp->nregs, 3);
}

TEST(Lower, AndShape) {
  auto rp = lowered(compileText("a && b"));
  ASSERT_TRUE(rp);
  ASSERT_EQ(rp->code.size(), 5u);  // the short-circuit targets the end: padded
  EXPECT_EQ(rp->code[1].Op, RegAndTest);
  EXPECT_EQ(rp->code[1].T, 4);
  EXPECT_EQ(rp->code[3].Op, RegAnd);
  EXPECT_EQ(rp->code[3].Dst, rp->code[1].Dst);
  EXPECT_EQ(rp->res, rp->code[1].Dst);
}

TEST(Lower, IfThenElseShape) {
  auto rp = lowered(compileText("ifThenElse(c, x, y)"));
  ASSERT_TRUE(rp);
  int branches = 0, pairs = 0;
  int32_t d = -1;
  std::vector<size_t> jumps;
  for (size_t i = 0; i < rp->code.size(); i++) {
    const RegInstr& in = rp->code[i];
    if (in.Op == RegBranch) {
      branches++;
      d = in.Dst;
    }
    if (in.Op == RegMove && i + 1 < rp->code.size() && rp->code[i + 1].Op == RegJump) {
      EXPECT_EQ(in.Dst, d);
      pairs++;
      jumps.push_back(i + 1);
    }
  }
  EXPECT_EQ(branches, 1);
  EXPECT_EQ(pairs, 3);
  // The final move into the branch's register, at the end; every jump lands after it.
  const RegInstr& last = rp->code.back().Op == RegNop ? rp->code[rp->code.size() - 2] : rp->code.back();
  EXPECT_EQ(last.Op, RegMove);
  EXPECT_EQ(last.Dst, d);
  // With 10 instructions ending in RegNop, the move is at 8 and the jumps go to 9; without the
  // RegNop the target is the code size.
  size_t afterMove = rp->code.back().Op == RegNop ? rp->code.size() - 1 : rp->code.size();
  // A jumping arm has already put its value in d; landing on the final move would overwrite it
  // with the last arm's value.
  for (size_t j : jumps) EXPECT_EQ(rp->code[j].T, static_cast<int32_t>(afterMove));
  EXPECT_EQ(rp->res, d);
  // The branch's targets are register indexes: else arm right after the first jump.
  const condTargets& c = rp->conds[static_cast<size_t>(rp->code[1].Imm)];
  EXPECT_EQ(c.onFalse, static_cast<int32_t>(jumps[0] + 1));
  EXPECT_EQ(c.end, static_cast<int32_t>(afterMove) - 1);  // the join move itself
}

TEST(Lower, TernaryShape) {
  auto rp = lowered(compileText("c ? x : y"));
  ASSERT_TRUE(rp);
  int32_t d = -1;
  for (const RegInstr& in : rp->code) {
    if (in.Op == RegTernaryTest) d = in.Dst;
    // Relies on the test preceding both arms in code order, as d is still -1 until then.
    if (in.Op == RegTernaryTrue || in.Op == RegTernaryFalse) {
      EXPECT_EQ(in.Dst, d);
    }
  }
  EXPECT_EQ(rp->res, d);
  // With no RegTernaryTest d would stay -1, which is also the res of an empty program, so the
  // equality alone proves too little.
  EXPECT_GE(d, 0);
}

TEST(Lower, StrcatChainUsesOneRegister) {
  auto rp = lowered(compileText("strcat(a, b, c)", true));
  ASSERT_TRUE(rp);
  int steps = 0;
  int32_t d = -1;
  for (const RegInstr& in : rp->code) {
    if (in.Op != RegStrcatStep) continue;
    // The first step's register becomes the reference that the later steps and the result must
    // share.
    if (d < 0) d = in.Dst;
    EXPECT_EQ(in.Dst, d);
    steps++;
  }
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(rp->res, d);
}

TEST(Lower, CallArgumentsInOrder) {
  auto rp = lowered(compileText("pow(a, b)"));
  ASSERT_TRUE(rp);
  ASSERT_EQ(rp->args.size(), 1u);
  EXPECT_EQ(rp->args[0], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(rp->code.back().Op, RegCall);
}

TEST(Lower, MalformedPrograms) {
  struct Case {
    std::vector<Instr> code;
    const char* msg;
  };
  // Each program breaks one stack rule: two OpTrue leave two values with nothing to consume them,
  // and a lone OpBinary finds no operands. Messages are compared in full, so rewording one, or
  // changing the opcode number quoted in the last, means updating this table.
  const Case cases[] = {
      {{{OpTrue, 0}, {OpTrue, 0}}, "vm: lowering ended with more than one value on the stack; a statement is not stack-neutral"},
      {{{OpBinary, 0}}, "vm: register lowering stack underflow; the stack-form Program is malformed"},
      {{{OpAndTest, 1}}, "vm: register lowering found a short-circuit with no left operand"},
      {{{OpTrue, 0}, {OpTrue, 0}, {OpAnd, 0}}, "vm: register lowering found a combine with no matching short-circuit"},
      {{{OpTrue, 0}, {OpJump, 2}}, "vm: register lowering found an unconditional jump outside a conditional"},
      {{{OpGuardContainer, 1}}, "vm: register lowering found a subscript with no container"},
      {{{OpTrue, 0}, {OpTrue, 0}, {OpSubscript, 0}}, "vm: register lowering found an element load with no matching container test"},
      {{{OpTernaryTest, 0}}, "vm: register lowering found a ternary with no condition"},
      {{{OpTrue, 0}, {OpTrue, 0}, {OpTernaryTrue, 0}}, "vm: register lowering found a ternary true arm with no matching branch"},
      {{{OpTrue, 0}, {OpTernaryTrue, 0}}, "vm: register lowering lost a ternary's condition"},
      {{{OpTrue, 0}, {OpTrue, 0}, {OpTernaryFalse, 0}}, "vm: register lowering found a ternary false arm with no matching branch"},
      {{{OpAliasRef, 0}}, "vm: register lowering has no case for opcode 24; a new opcode must be taught to both forms"},
  };
  for (const Case& c : cases) {
    auto p = handMade(c.code);
    p->conds = {{0, 0, 0, 0, false, 0, 0}};
    auto r = lowerWithInit(p, {});
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(Lower, EmptyProgram) {
  auto rp = lowered(handMade({}));
  ASSERT_TRUE(rp);
  EXPECT_TRUE(rp->code.empty());
  // -1 stands for no result register.
  EXPECT_EQ(rp->res, -1);
}

}  // namespace
}  // namespace rovel::vm
