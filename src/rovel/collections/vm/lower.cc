/*
 * Translates a stack-form program into register form by replaying it in order on a virtual stack
 * that holds register numbers instead of values. Each instruction pops its operand registers,
 * emits register code and pushes its destination; where several paths meet, moves bring their
 * values into one shared register. Jump targets stay stack indexes until all code is emitted and
 * are then rewritten through an index map. A separate flow analysis finds the locals that may be
 * read before they are stored, in the form lowerWithInit expects for emitting their initial
 * undefined values. Malformed input gives an error result, not a partial program.
 */
#include "rovel/collections/vm/lower.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace rovel::vm {

// Replaces the contents of out with the indexes that may run after instruction i, which must be a
// valid index. Targets are listed as found, possibly repeated or outside the program; buildCFG
// discards those outside.
void stackSuccs(const Program& p, int32_t i, std::vector<int32_t>& out) {
  out.clear();
  const Instr in = p.code[static_cast<size_t>(i)];
  auto cond = [&]() -> const condTargets* {
    if (in.A < 0 || static_cast<size_t>(in.A) >= p.conds.size()) return nullptr;
    return &p.conds[static_cast<size_t>(in.A)];
  };
  switch (in.Op) {
    case OpAndTest:
    case OpOrTest:
    case OpElvis:
    case OpGuardContainer:
    case OpStrcatStep:
      out = {in.A, i + 1};
      return;
    case OpJump:
    case OpGoto:
      out = {in.A};
      return;
    case OpBranch:
    case OpBranchStmt:
      if (const condTargets* c = cond()) {
        out = {i + 1, c->onFalse, c->onUndef, c->onError};
      } else {
        out = {i + 1};
      }
      return;
    // onUndef is left out because an undefined condition enters the true arm, just like a true
    // one; only false and error leave the straight path.
    case OpTernaryTest:
      if (const condTargets* c = cond()) {
        out = {i + 1, c->onFalse, c->end};
      } else {
        out = {i + 1};
      }
      return;
    case OpTernaryTrue:
      if (const condTargets* c = cond()) {
        out = {i + 1, c->end};
      } else {
        out = {i + 1};
      }
      return;
    // A fault ends its path, so it has no successor.
    case OpFault:
      return;
    default:
      out = {i + 1};
      return;
  }
}

// Computes, for each reachable node, a bit set of the nodes that lie on every path to it from node
// 0. Each node has one row of words. Rows start full and are only narrowed by intersecting the
// predecessors' rows, so the iteration must settle. Rows of unreachable nodes stay zero.
void cfg::computeDominators() {
  const auto w = static_cast<size_t>(words);
  domSet.assign(static_cast<size_t>(n) * w, 0);
  if (n == 0) return;
  // The entry is dominated by itself alone, which is bit 0 of row 0.
  domSet[0] = 1;
  for (int32_t i = 1; i < n; i++) {
    if (!reach[static_cast<size_t>(i)]) continue;
    // The full set is the neutral start for intersection. With an empty start, a loop's back edge
    // would erase real dominators before its source had been computed.
    std::fill_n(domSet.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * w), w, ~uint64_t{0});
  }
  std::vector<uint64_t> tmp(w);
  // A back edge comes from a later node whose row may still change, so one pass is not always
  // enough.
  for (bool changed = true; changed;) {
    changed = false;
    for (int32_t i = 1; i < n; i++) {
      if (!reach[static_cast<size_t>(i)]) continue;
      bool any = false;
      for (int32_t p : preds[static_cast<size_t>(i)]) {
        // An unreachable predecessor has an all-zero row, and intersecting with it would wipe out
        // the result.
        if (!reach[static_cast<size_t>(p)]) continue;
        const uint64_t* ps = &domSet[static_cast<size_t>(p) * w];
        if (!any) {
          std::copy(ps, ps + w, tmp.begin());
          any = true;
        } else {
          for (size_t k = 0; k < w; k++) tmp[k] &= ps[k];
        }
      }
      if (!any) continue;
      // A node dominates itself: node 70 sets bit 6 of word 1.
      tmp[static_cast<size_t>(i >> 6)] |= uint64_t{1} << (i & 63);
      uint64_t* mine = &domSet[static_cast<size_t>(i) * w];
      if (!std::equal(tmp.begin(), tmp.end(), mine)) {
        std::copy(tmp.begin(), tmp.end(), mine);
        changed = true;
      }
    }
  }
}

// Builds the graph for m instructions plus node m, which stands for the end of the program. With m
// = 0 that end node is also the entry, so node 0 exists even for empty code.
cfg buildCFG(int32_t m, const std::function<void(int32_t, std::vector<int32_t>&)>& succ) {
  cfg g;
  g.n = m + 1;
  // Rounds m + 1 nodes up to whole 64-bit words: m = 63 needs one word, m = 64 needs two.
  g.words = (m + 64) / 64;
  g.succs.resize(static_cast<size_t>(g.n));
  g.preds.resize(static_cast<size_t>(g.n));
  g.reach.assign(static_cast<size_t>(g.n), false);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < m; i++) {
    succ(i, out);
    for (int32_t s : out) {
      // A target of m is kept, since jumping to the end is legal.
      if (s < 0 || s > m) continue;
      g.succs[static_cast<size_t>(i)].push_back(s);
      g.preds[static_cast<size_t>(s)].push_back(i);
    }
  }
  std::vector<int32_t> stack{0};
  g.reach[0] = true;
  while (!stack.empty()) {
    int32_t i = stack.back();
    stack.pop_back();
    for (int32_t s : g.succs[static_cast<size_t>(i)]) {
      // Marking a node when it is pushed, not when it is popped, keeps it from being pushed twice.
      if (!g.reach[static_cast<size_t>(s)]) {
        g.reach[static_cast<size_t>(s)] = true;
        stack.push_back(s);
      }
    }
  }
  // Dominators depend on both preds and reach, so this has to come last.
  g.computeDominators();
  return g;
}

// Flags a slot when some reachable load is not dominated by any single reachable store to it. The
// test is cautious: if both arms of a branch store the slot, a load after them is always preceded
// by a store, yet neither store dominates it, so the slot is still flagged. A flagged slot costs
// an extra instruction; an unflagged one is known to be written first.
std::vector<bool> localsNeedingInit(const Program& p) {
  const size_t slots = p.locals.size();
  std::vector<bool> need(slots, false);
  if (slots == 0) return need;
  const auto m = static_cast<int32_t>(p.code.size());
  std::vector<std::vector<int32_t>> stores(slots);
  for (int32_t i = 0; i < m; i++) {
    const Instr in = p.code[static_cast<size_t>(i)];
    if (in.Op == OpStoreLocal && in.A >= 0 && static_cast<size_t>(in.A) < slots) {
      stores[static_cast<size_t>(in.A)].push_back(i);
    }
  }
  cfg g = buildCFG(m, [&p](int32_t i, std::vector<int32_t>& out) { stackSuccs(p, i, out); });
  for (int32_t i = 0; i < m; i++) {
    const Instr in = p.code[static_cast<size_t>(i)];
    if (in.Op != OpLoadLocal || in.A < 0 || static_cast<size_t>(in.A) >= slots) continue;
    auto slot = static_cast<size_t>(in.A);
    if (need[slot] || !g.reach[static_cast<size_t>(i)]) continue;
    bool covered = false;
    for (int32_t s : stores[slot]) {
      if (g.reach[static_cast<size_t>(s)] && g.dominates(s, i)) {
        covered = true;
        break;
      }
    }
    if (!covered) need[slot] = true;
  }
  return need;
}

namespace {

// Also returned for out-of-range operand indexes, not just for an empty virtual stack.
constexpr const char* kUnderflow = "vm: register lowering stack underflow; the stack-form Program is malformed";

// A place where several paths must leave their value in the same register, dst. jumpIdxs holds the
// register instructions that jump there. end is the stack index of the join for a branch
// conditional and stays -1 until its first OpJump is seen.
struct joinPoint {
  int32_t dst = 0;
  std::vector<int32_t> jumpIdxs;
  int32_t end = -1;
  bool isCond = false;
};

// Holds the state of one translation. Since the output, the virtual stack and the fix-up lists
// accumulate as it goes, an instance serves a single run, and the needInit vector must outlive it.
class lowerer {
 public:
  lowerer(std::shared_ptr<const Program> p, const std::vector<bool>& needInit)
      : p_(*p), out_(std::make_shared<RegProgram>()), needInit_(needInit) {
    // Moving the shared pointer does not move the program, so p_ stays valid, and src keeps the
    // program alive together with the output.
    out_->src = std::move(p);
  }

  base::Result<std::shared_ptr<RegProgram>> run();

 private:
  using Status = base::Status;
  static std::unexpected<base::Error> fail(std::string msg) { return std::unexpected(base::Error::New(std::move(msg))); }

  // Register numbers are handed out once and not recycled, so a value cannot be overwritten by an
  // unrelated one.
  int32_t newReg() { return out_->nregs++; }
  int32_t emit(RegInstr in) {
    out_->code.push_back(in);
    return static_cast<int32_t>(out_->code.size() - 1);
  }
  int32_t here() const { return static_cast<int32_t>(out_->code.size()); }
  bool pop(int32_t* r) {
    if (vstack_.empty()) return false;
    *r = vstack_.back();
    vstack_.pop_back();
    return true;
  }
  // Each use gets its own copy because retarget rewrites the entries in place; a shared entry
  // would be mapped twice.
  int32_t copyCond(int32_t a) {
    out_->conds.push_back(p_.conds[static_cast<size_t>(a)]);
    return static_cast<int32_t>(out_->conds.size() - 1);
  }
  bool condIndexOk(int32_t a) const { return a >= 0 && static_cast<size_t>(a) < p_.conds.size(); }
  bool emitJoins(int32_t at);
  Status one(int32_t i);
  Status retarget();
  bool needsEndPad() const;

  const Program& p_;
  std::shared_ptr<RegProgram> out_;
  const std::vector<bool>& needInit_;
  std::vector<int32_t> slotReg_;
  // Registers holding the values that the stack interpreter would have on its stack at this point,
  // top last.
  std::vector<int32_t> vstack_;
  // Result registers of constructs that are still open, innermost last. The opening test pushes a
  // register and the closing instruction pops it, so both write to the same place and nested
  // constructs pair up.
  std::vector<int32_t> shortCircuit_, containers_, ternaries_;
  // Keyed by jump target, so the steps of one concatenation share a single accumulator register.
  std::unordered_map<int32_t, int32_t> strcatAcc_;
  std::vector<joinPoint> joins_;
  std::unordered_map<int32_t, std::vector<size_t>> due_;  // stack index -> joins_ indexes
  std::vector<size_t> openConds_;
  // Stack index to register index, with one extra entry for the end of the program.
  std::vector<int32_t> map_;
  std::vector<int32_t> jumpFix_;  // register instructions whose T is a stack index
  std::vector<int32_t> condFix_;  // register instructions whose conds entry holds stack indexes
};

// Closes the joins that fall due at stack index at. The value on top of the virtual stack belongs
// to the path that falls through; it is moved into dst, which then replaces it on the stack.
bool lowerer::emitJoins(int32_t at) {
  auto it = due_.find(at);
  if (it == due_.end()) return true;
  std::vector<size_t> list = std::move(it->second);
  due_.erase(it);
  // Inner constructs are registered later and must close first. In a ?: (b ?: c) the inner join
  // moves c into its register, and the outer join then moves that register into its own.
  for (auto k = list.rbegin(); k != list.rend(); ++k) {
    joinPoint& j = joins_[*k];
    int32_t v;
    if (!pop(&v)) return false;
    emit({RegMove, j.dst, v, 0, 0, 0, 0});
    vstack_.push_back(j.dst);
    // These jumps arrive with dst already written, so they land just after the move. This T is a
    // final register index and is not put on jumpFix_.
    for (int32_t jump : j.jumpIdxs) out_->code[static_cast<size_t>(jump)].T = here();
    if (j.isCond && !openConds_.empty() && openConds_.back() == *k) openConds_.pop_back();
  }
  return true;
}

// Translates one stack instruction. Operands are popped right before left, and an instruction that
// yields a value pushes its destination register.
base::Status lowerer::one(int32_t i) {
  const Instr in = p_.code[static_cast<size_t>(i)];
  const int32_t a = in.A;
  int32_t v, l, r;
  switch (in.Op) {
    case OpConst:
    case OpRef: {
      int32_t d = newReg();
      emit({in.Op == OpConst ? RegConst : RegRef, d, 0, 0, a, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpTrue:
    case OpFalse:
    case OpUndefined:
    case OpError: {
      static constexpr RegOp kOps[] = {RegTrue, RegFalse, RegUndefined, RegError};
      int32_t d = newReg();
      // Relies on OpTrue, OpFalse, OpUndefined and OpError being consecutive opcodes in the order
      // of kOps.
      emit({kOps[in.Op - OpTrue], d, 0, 0, 0, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpBinary: {
      if (!pop(&r) || !pop(&l)) return fail(kUnderflow);
      int32_t d = newReg();
      emit({RegBinary, d, l, r, a, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpUnary:
    case OpStrListMember:
    case OpMember:
    case OpSelect: {
      if (!pop(&v)) return fail(kUnderflow);
      RegOp op = in.Op == OpUnary ? RegUnary : in.Op == OpStrListMember ? RegStrListMember
                                           : in.Op == OpMember           ? RegMember
                                                                         : RegSelect;
      int32_t d = newReg();
      emit({op, d, v, 0, a, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpAndTest:
    case OpOrTest: {
      if (vstack_.empty()) return fail("vm: register lowering found a short-circuit with no left operand");
      int32_t d = newReg();
      // The left operand is read but stays on the virtual stack for the combine. Register d gets
      // the result from here on a short circuit and from the combine otherwise.
      jumpFix_.push_back(emit({in.Op == OpAndTest ? RegAndTest : RegOrTest, d, vstack_.back(), 0, 0, 0, a}));
      shortCircuit_.push_back(d);
      return {};
    }
    case OpAnd:
    case OpOr: {
      if (!pop(&r) || !pop(&l)) return fail(kUnderflow);
      if (shortCircuit_.empty()) return fail("vm: register lowering found a combine with no matching short-circuit");
      int32_t d = shortCircuit_.back();
      shortCircuit_.pop_back();
      emit({in.Op == OpAnd ? RegAnd : RegOr, d, l, r, 0, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpElvis: {
      if (!pop(&v)) return fail(kUnderflow);
      int32_t d = newReg();
      int32_t at = emit({RegElvis, d, v, 0, 0, 0, 0});
      joins_.push_back({d, {at}, a, false});
      due_[a].push_back(joins_.size() - 1);
      return {};
    }
    case OpJump: {
      if (openConds_.empty()) return fail("vm: register lowering found an unconditional jump outside a conditional");
      size_t w = openConds_.back();
      // The first jump of a conditional decides where its arms meet; later ones reuse that join,
      // so it is registered once.
      if (joins_[w].end < 0) {
        joins_[w].end = a;
        due_[a].push_back(w);
      }
      if (!pop(&v)) return fail(kUnderflow);
      // The arm's value goes into the shared register before the jump, whose target is filled in
      // when the join is emitted.
      emit({RegMove, joins_[w].dst, v, 0, 0, 0, 0});
      joins_[w].jumpIdxs.push_back(emit({RegJump, 0, 0, 0, 0, 0, 0}));
      return {};
    }
    case OpBranch:
    case OpBranchStmt: {
      if (!pop(&v)) return fail(kUnderflow);
      if (!condIndexOk(a)) return fail(kUnderflow);
      int32_t k = copyCond(a);
      int32_t d = newReg();
      condFix_.push_back(emit({RegBranch, d, v, 0, k, 0, 0}));
      // Only the expression form opens a join, because a statement branch leaves no value to
      // merge.
      if (in.Op == OpBranch) {
        joins_.push_back({d, {}, -1, true});
        openConds_.push_back(joins_.size() - 1);
      }
      return {};
    }
    case OpGoto:
      jumpFix_.push_back(emit({RegJump, 0, 0, 0, 0, 0, a}));
      return {};
    case OpFault:
      emit({RegFault, 0, 0, 0, a, 0, 0});
      return {};
    case OpCall:
    case OpMakeList: {
      int64_t argc;
      if (in.Op == OpCall) {
        if (a < 0 || static_cast<size_t>(a) >= p_.funcs.size()) return fail(kUnderflow);
        argc = p_.funcs[static_cast<size_t>(a)].argc;
      } else {
        argc = a;
      }
      if (argc < 0 || static_cast<int64_t>(vstack_.size()) < argc) return fail(kUnderflow);
      // Registers are taken in push order, so the first argument comes first; a count of zero
      // gives an empty list.
      std::vector<int32_t> regs(vstack_.end() - argc, vstack_.end());
      vstack_.resize(vstack_.size() - static_cast<size_t>(argc));
      out_->args.push_back(std::move(regs));
      auto j = static_cast<int32_t>(out_->args.size() - 1);
      int32_t d = newReg();
      if (in.Op == OpCall) {
        emit({RegCall, d, 0, 0, a, j, 0});
      } else {
        emit({RegMakeList, d, 0, 0, 0, j, 0});
      }
      vstack_.push_back(d);
      return {};
    }
    case OpDelegate: {
      int32_t d = newReg();
      emit({RegDelegate, d, 0, 0, a, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpLoadLocal: {
      if (a < 0 || static_cast<size_t>(a) >= slotReg_.size()) return fail(kUnderflow);
      int32_t d = newReg();
      // The load copies into a fresh register. If the slot's own register were pushed, a store to
      // that slot before the value was used would change it.
      emit({RegMove, d, slotReg_[static_cast<size_t>(a)], 0, 0, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpStoreLocal:
      if (a < 0 || static_cast<size_t>(a) >= slotReg_.size() || !pop(&v)) return fail(kUnderflow);
      emit({RegMove, slotReg_[static_cast<size_t>(a)], v, 0, 0, 0, 0});
      return {};
    case OpGuardContainer: {
      if (vstack_.empty()) return fail("vm: register lowering found a subscript with no container");
      int32_t d = newReg();
      jumpFix_.push_back(emit({RegGuardContainer, d, vstack_.back(), 0, 0, 0, a}));
      containers_.push_back(d);
      return {};
    }
    case OpSubscript: {
      if (!pop(&r) || !pop(&v)) return fail(kUnderflow);
      if (containers_.empty()) return fail("vm: register lowering found an element load with no matching container test");
      int32_t d = containers_.back();
      containers_.pop_back();
      emit({RegSubscript, d, v, r, 0, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpTernaryTest: {
      if (vstack_.empty()) return fail("vm: register lowering found a ternary with no condition");
      if (!condIndexOk(a)) return fail(kUnderflow);
      int32_t d = newReg();
      int32_t k = copyCond(a);
      // This instruction goes on both fix lists: the conds copy holds its false target and T holds
      // the end, which an error condition jumps to.
      int32_t at = emit({RegTernaryTest, d, vstack_.back(), 0, k, 0, p_.conds[static_cast<size_t>(a)].end});
      condFix_.push_back(at);
      jumpFix_.push_back(at);
      ternaries_.push_back(d);
      return {};
    }
    case OpTernaryTrue: {
      if (!pop(&v)) return fail(kUnderflow);
      if (vstack_.empty()) return fail("vm: register lowering lost a ternary's condition");
      if (ternaries_.empty()) return fail("vm: register lowering found a ternary true arm with no matching branch");
      if (!condIndexOk(a)) return fail(kUnderflow);
      // The condition stays on the virtual stack, since the false arm still has to read it.
      jumpFix_.push_back(
          emit({RegTernaryTrue, ternaries_.back(), vstack_.back(), v, 0, 0, p_.conds[static_cast<size_t>(a)].end}));
      return {};
    }
    case OpTernaryFalse: {
      if (!pop(&v) || !pop(&l)) return fail(kUnderflow);
      if (ternaries_.empty()) return fail("vm: register lowering found a ternary false arm with no matching branch");
      int32_t d = ternaries_.back();
      ternaries_.pop_back();
      emit({RegTernaryFalse, d, l, v, 0, 0, 0});
      vstack_.push_back(d);
      return {};
    }
    case OpStrcatStep: {
      if (!pop(&r) || !pop(&v)) return fail(kUnderflow);
      auto [it, fresh] = strcatAcc_.try_emplace(a, 0);
      if (fresh) it->second = newReg();
      int32_t d = it->second;
      jumpFix_.push_back(emit({RegStrcatStep, d, v, r, 0, 0, a}));
      vstack_.push_back(d);
      return {};
    }
    default:
      return fail(fmt::format(
          "vm: register lowering has no case for opcode {}; a new opcode must be taught to both forms",
          static_cast<int>(in.Op)));
  }
}

// Reports whether some jump lands one past the last instruction, in which case a no-op is needed
// there. It must run before retarget, because it compares fix-up targets with the stack-form end
// m; jumps filled in by emitJoins already hold register indexes and are compared with here().
bool lowerer::needsEndPad() const {
  const auto m = static_cast<int32_t>(p_.code.size());
  for (int32_t j : jumpFix_) {
    if (out_->code[static_cast<size_t>(j)].T == m) return true;
  }
  for (const RegInstr& in : out_->code) {
    if ((in.Op == RegJump || in.Op == RegElvis) && in.T == here()) return true;
  }
  for (int32_t c : condFix_) {
    const condTargets& t = out_->conds[static_cast<size_t>(out_->code[static_cast<size_t>(c)].Imm)];
    if (t.onFalse == m || t.onUndef == m || t.onError == m) return true;
  }
  return false;
}

// Rewrites stack indexes to register indexes in place, so it may run only once and only after map_
// is complete. Targets from 0 to m are accepted, with m meaning the end; anything else fails the
// lowering.
base::Status lowerer::retarget() {
  const auto m = static_cast<int32_t>(p_.code.size());
  auto mapped = [&](int32_t t, int32_t* out) {
    if (t < 0 || t > m) return false;
    *out = map_[static_cast<size_t>(t)];
    return true;
  };
  static constexpr const char* kOutside = "vm: register lowering found a jump outside the program";
  for (int32_t j : jumpFix_) {
    RegInstr& in = out_->code[static_cast<size_t>(j)];
    if (!mapped(in.T, &in.T)) return fail(kOutside);
  }
  for (int32_t c : condFix_) {
    condTargets& t = out_->conds[static_cast<size_t>(out_->code[static_cast<size_t>(c)].Imm)];
    for (int32_t* f : {&t.onFalse, &t.onUndef, &t.onError, &t.end, &t.trueEnd}) {
      if (!mapped(*f, f)) return fail(kOutside);
    }
  }
  return {};
}

// Drives the translation. Locals get their registers first, then the code is replayed, and jumps
// are resolved last, once the final position of each instruction is known.
base::Result<std::shared_ptr<RegProgram>> lowerer::run() {
  const auto m = static_cast<int32_t>(p_.code.size());
  map_.assign(static_cast<size_t>(m) + 1, 0);
  out_->res = -1;
  const size_t slots = p_.locals.size();
  for (size_t s = 0; s < slots; s++) slotReg_.push_back(newReg());
  for (size_t s = 0; s < slots && s < needInit_.size(); s++) {
    // The stack interpreter reads a local that has not been stored as undefined; this instruction
    // gives the register the same starting value.
    if (needInit_[s]) emit({RegUndefined, slotReg_[s], 0, 0, 0, 0, 0});
  }
  for (int32_t i = 0; i < m; i++) {
    // Recorded before the joins so that jumps to i also execute their moves. In a ?: (b && c) a
    // false b jumps to the end, and its result must still be moved into the outer register.
    map_[static_cast<size_t>(i)] = here();
    if (!emitJoins(i)) return fail(kUnderflow);
    if (auto st = one(i); !st) return std::unexpected(st.error());
  }
  map_[static_cast<size_t>(m)] = here();
  // Constructs that finish the program have their joins at index m, which the loop does not visit.
  if (!emitJoins(m)) return fail(kUnderflow);
  if (vstack_.size() > 1) {
    return fail("vm: lowering ended with more than one value on the stack; a statement is not stack-neutral");
  }
  // With an empty virtual stack res keeps -1, meaning that the program yields no value.
  if (vstack_.size() == 1) out_->res = vstack_.back();
  if (needsEndPad()) emit({RegNop, 0, 0, 0, 0, 0, 0});
  if (auto st = retarget(); !st) return std::unexpected(st.error());
  out_->localRegs = slotReg_;
  out_->nodeLocals.clear();
  for (const auto& binds : p_.nodeLocals) {
    std::vector<localBind> regs;
    for (const localBind& b : binds) {
      // A binding to a slot that does not exist gets register -1 and keeps its name.
      int32_t reg = b.reg >= 0 && static_cast<size_t>(b.reg) < slotReg_.size() ? slotReg_[static_cast<size_t>(b.reg)] : -1;
      regs.push_back({b.name, reg});
    }
    out_->nodeLocals.push_back(std::move(regs));
  }
  return out_;
}

}  // namespace

// A null program is an error. needInit may be shorter than the list of locals; slots beyond its
// end get no initial value.
base::Result<std::shared_ptr<RegProgram>> lowerWithInit(std::shared_ptr<const Program> p,
                                                        const std::vector<bool>& needInit) {
  if (!p) return std::unexpected(base::Error::New("vm: register lowering of a missing program"));
  lowerer l(std::move(p), needInit);
  return l.run();
}

}  // namespace rovel::vm
