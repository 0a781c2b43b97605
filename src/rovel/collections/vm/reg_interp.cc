/*
 * Runs a lowered register program as one loop over a switch: an instruction reads registers,
 * writes its result to Dst, then falls through or jumps. RunRegistersLimited calls
 * RunRegistersFault, which sets up evaluator and registers, calls execReg and turns a reported
 * site into a Fault. One step counter takes the per-instruction charge, the work that operations
 * report and the backward jumps, and passing the budget ends the run through a single exit. A
 * failed branch leaves its condition value behind for the RegFault it jumps to.
 */
#include "rovel/collections/vm/reg_interp.h"

#include <vector>

#include "rovel/collections/vm/alias.h"
#include "rovel/collections/vm/member_set.h"
#include "rovel/collections/vm/steps.h"

namespace rovel::vm {

RegResult execReg(const RegProgram& rp, Evaluator& ev, std::span<Value> regs, int64_t budget,
                  FaultReport& report) {
  const Program& p = *rp.src;
  const RegInstr* code = rp.code.data();
  const int32_t n = static_cast<int32_t>(rp.code.size());
  Value* r = regs.data();
  int64_t steps = 0;
  int32_t pc = 0;
  Value lastBad;  // the condition of the last branch that took its undefined or error exit
  // However far the work overshot, the reported count is budget + 1, and the report is cleared so
  // that exhaustion does not look like a fault.
  auto exhausted = [&]() {
    report.site = -1;
    report.offending = Value{};
    return RegResult{NewErrorValue(), false, budget + 1};
  };
  auto charge = [&](int64_t work) { return chargeWork(steps, budget, work); };
  // Local loads, stores and statement jumps are not charged, so a loop made of them
  // alone would never end: every backward jump costs one step.
  auto jump = [&](int32_t at, int32_t target) {
    if (target <= at) ++steps;
    pc = target;
  };
  auto args = [&](int32_t k) {
    return std::span<const int32_t>(rp.args[static_cast<size_t>(k)]);
  };
  while (pc >= 0 && pc < n) {
    const RegInstr& in = code[pc];
    // A charged instruction is counted before it runs: with a budget of 10 and no other work, the
    // eleventh is refused. The other arm catches steps added by a backward jump, since jump itself
    // does not test the budget.
    if (isChargedRegOp(in.Op)) {
      if (++steps > budget) return exhausted();
    } else if (steps > budget) {
      return exhausted();
    }
    const int32_t at = pc++;
    const auto imm = static_cast<size_t>(in.Imm);
    switch (in.Op) {
      case RegNop:
        break;
      case RegConst:
        r[in.Dst] = p.consts[imm];
        break;
      case RegTrue:
        r[in.Dst] = NewBoolValue(true);
        break;
      case RegFalse:
        r[in.Dst] = NewBoolValue(false);
        break;
      case RegUndefined:
        r[in.Dst] = Value{};
        break;
      case RegError:
        r[in.Dst] = NewErrorValue();
        break;
      case RegRef:
        r[in.Dst] = ev.ResolveRefNodeAt(*p.refs[imm].node, p.refs[imm].level);
        break;
      case RegBinary: {
        // The input work is read from A and B before the result is stored, because Dst may be one
        // of them.
        StepResult s = applyBinop(ev, p.opKinds[imm], p.ops[imm], r[in.A], r[in.B]);
        int64_t w = s.work;
        if (p.script) w = satAdd(w, satAdd(inputWork(r[in.A]), inputWork(r[in.B])));
        r[in.Dst] = std::move(s.value);
        if (!charge(w)) return exhausted();
        break;
      }
      case RegUnary: {
        const opKind& k = p.opKinds[imm];
        r[in.Dst] = k.kind == opKind::kUnary ? ev.ApplyUnaryOp(static_cast<ast::UnaryOperator>(k.code), r[in.A])
                                             : ev.ApplyUnaryOp(p.ops[imm], r[in.A]);
        break;
      }
      case RegAnd:
        r[in.Dst] = ev.ApplyBinaryOp(ast::BinaryOperator::And, r[in.A], r[in.B]);
        break;
      case RegOr:
        r[in.Dst] = ev.ApplyBinaryOp(ast::BinaryOperator::Or, r[in.A], r[in.B]);
        break;
      case RegCall: {
        const funcInfo& f = p.funcs[imm];
        auto ai = args(in.Args);
        // Argument registers need not be adjacent, so their values are copied into one block; up
        // to four fit in the local array and need no vector.
        Value small[4];
        std::vector<Value> big;
        Value* av = small;
        if (ai.size() > 4) {
          big.resize(ai.size());
          av = big.data();
        }
        for (size_t i = 0; i < ai.size(); i++) av[i] = r[ai[i]];
        StepResult s = applyFunc(ev, f, std::span<const Value>(av, ai.size()));
        r[in.Dst] = std::move(s.value);
        if (!charge(s.work)) return exhausted();
        break;
      }
      case RegMember:
        r[in.Dst] = p.members[imm]->eval(r[in.A]);
        break;
      case RegStrListMember:
        r[in.Dst] = p.strLists[imm]->eval(r[in.A]);
        break;
      // A node with bound locals is evaluated with the registers in view, others by the evaluator
      // alone. In script mode a string or list above the size cap ends the run like an exhausted
      // budget, before it reaches a register.
      case RegDelegate: {
        Value v = imm < rp.nodeLocals.size() && !rp.nodeLocals[imm].empty()
                      ? evalDelegated(ev, p.nodes[imm], rp.nodeLocals[imm], regs)
                      : ev.EvaluateAt(p.nodes[imm], nodeLevel(p, imm));
        if (p.script && (v.IsString() || v.IsList()) && v.Footprint() > kScriptValueCap) return exhausted();
        r[in.Dst] = std::move(v);
        break;
      }
      case RegMove:
        if (in.Dst != in.A) r[in.Dst] = r[in.A];
        break;
      case RegAndTest:
      case RegOrTest: {
        auto [v, decided] =
            ev.ShortCircuit(in.Op == RegAndTest ? ast::BinaryOperator::And : ast::BinaryOperator::Or, r[in.A]);
        if (decided) {
          r[in.Dst] = std::move(v);
          jump(at, in.T);
        }
        break;
      }
      case RegJump:
        jump(at, in.T);
        break;
      // A fault is not exhaustion: ok stays true, and the site tells it apart from a script whose
      // own result is an error.
      case RegFault:
        report.site = in.Imm;
        report.offending = lastBad;
        return {NewErrorValue(), true, steps};
      // A true condition falls through. The value is kept in lastBad before jumping because
      // RegFault carries only a site number.
      case RegBranch: {
        const condTargets& c = rp.conds[imm];
        int s = ConditionState(r[in.A]);
        if (s == kCondFalse) {
          jump(at, c.onFalse);
        } else if (s == kCondUndefined || s == kCondError) {
          lastBad = r[in.A];
          jump(at, s == kCondUndefined ? c.onUndef : c.onError);
        }
        break;
      }
      case RegElvis:
        if (!r[in.A].IsUndefined()) {
          r[in.Dst] = r[in.A];
          jump(at, in.T);
        }
        break;
      case RegGuardContainer:
        if (r[in.A].IsUndefined() || r[in.A].IsError()) {
          r[in.Dst] = r[in.A];
          jump(at, in.T);
        }
        break;
      case RegSubscript:
        r[in.Dst] = ev.ApplySubscript(r[in.A], r[in.B]);
        break;
      // An undefined condition takes neither jump here nor the one in RegTernaryTrue, so it
      // reaches RegTernaryFalse, which answers undefined whatever B holds. The condition register
      // must therefore stay intact through the arms.
      case RegTernaryTest: {
        int s = ConditionState(r[in.A]);
        if (s == kCondFalse) {
          jump(at, rp.conds[imm].onFalse);
        } else if (s == kCondError) {
          r[in.Dst] = NewErrorValue();
          jump(at, in.T);
        }
        break;
      }
      case RegTernaryTrue:
        if (ConditionState(r[in.A]) == kCondTrue) {
          r[in.Dst] = r[in.B];
          jump(at, in.T);
        }
        break;
      case RegTernaryFalse:
        r[in.Dst] = ConditionState(r[in.A]) == kCondUndefined ? Value{} : r[in.B];
        break;
      case RegMakeList: {
        auto ai = args(in.Args);
        std::vector<Value> elems;
        elems.reserve(ai.size());
        for (int32_t k : ai) elems.push_back(r[k]);
        StepResult s = captured(ev, NewListValue(std::move(elems)));
        int64_t w = s.work;
        // A list for which capWork is not zero gets unlimited work added, so that the charge below
        // ends the run.
        if (capWork(s.value) != 0) w = satAdd(w, kUnlimitedWork);
        r[in.Dst] = std::move(s.value);
        if (!charge(w)) return exhausted();
        break;
      }
      case RegSelect:
        r[in.Dst] = ev.ApplySelect(r[in.A], p.selAttrs[imm]);
        break;
      case RegStrcatStep: {
        const Value& b = r[in.B];
        // stop is taken before Dst is written, since b refers to a register that Dst may
        // overwrite. An undefined or error piece then skips ahead to T.
        bool stop = b.IsUndefined() || b.IsError();
        StepResult s = strcatStep(ev, r[in.A], b);
        r[in.Dst] = std::move(s.value);
        if (!charge(s.work)) return exhausted();
        if (stop) jump(at, in.T);
        break;
      }
      default:
        r[in.Dst] = NewErrorValue();
        break;
    }
  }
  // The loop tests the budget only at an instruction, so an empty program with a budget of -1 is
  // caught here.
  if (steps > budget) return exhausted();
  report.site = -1;
  report.offending = Value{};
  if (rp.res < 0) return {Value{}, true, steps};
  return {r[rp.res], true, steps};
}

// The fault is dropped here: a script stopped by one shows up as an error value with true.
std::pair<Value, bool> RunRegistersLimited(const RegProgram& rp, const Rovel* record, int64_t budget) {
  FaultRun f = RunRegistersFault(rp, record, budget);
  return {std::move(f.value), f.ok};
}

FaultRun RunRegistersFault(const RegProgram& rp, const Rovel* record, int64_t budget) {
  Evaluator ev(record);
  std::vector<Value> regs(static_cast<size_t>(rp.nregs));
  FaultReport report;
  try {
    RegResult r = execReg(rp, ev, regs, budget, report);
    FaultRun out{std::move(r.value), r.ok, std::nullopt};
    if (report.site >= 0) out.fault = rp.src->faultAt(report.site, report.offending);
    return out;
  } catch (const cyclicEvalError&) {
    return {NewErrorValue(), false, std::nullopt};
  }
}

}  // namespace rovel::vm
