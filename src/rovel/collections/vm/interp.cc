/*
 * Executes stack-form code in a single dispatch loop: operands are pushed, operators replace them
 * with their result, and the value on top at the end is the answer. Steps are counted before an
 * instruction runs, while the extra work an operation reports is charged after it, so a costly
 * result is computed first and then discarded if it breaks the budget. exec prepares the scratch
 * stack and the locals for the loop and absorbs cyclic references; Run supplies a fresh evaluator
 * and stack around exec.
 */
#include "rovel/collections/vm/interp.h"

#include <span>

#include "rovel/collections/vm/alias.h"
#include "rovel/collections/vm/member_set.h"
#include "rovel/collections/vm/steps.h"

namespace rovel::vm {

namespace {

ExecResult execLoop(const Program& p, Evaluator& ev, std::vector<Value>& st,
                    std::vector<Value>& locals, int64_t budget, RefAnswers* answers) {
  const Instr* code = p.code.data();
  const int32_t n = static_cast<int32_t>(p.code.size());
  int64_t steps = 0;
  int32_t pc = 0;
  // The reported count is budget + 1 however far the counter ran past the limit, so callers see
  // one fixed figure: a budget of 2 reports 3.
  auto exhausted = [&]() { return ExecResult{NewErrorValue(), budget + 1, false}; };
  auto charge = [&](int64_t work) { return chargeWork(steps, budget, work); };
  // Compiled expressions only jump forward; a jump that does not is charged one step
  // so that no program can loop without bound.
  auto jump = [&](int32_t at, int32_t target) {
    // A jump to itself counts as backward too, so {OpJump, 0} at index 0 adds a step on each pass
    // until the check at the top of the loop ends the run.
    if (target <= at) ++steps;
    pc = target;
  };
  while (pc >= 0 && pc < n) {
    const Instr in = code[pc];
    if (isChargedOp(in.Op)) {
      if (++steps > budget) return exhausted();
    } else if (steps > budget) {
      return exhausted();
    }
    // pc moves on before dispatch, so a case that does not jump falls through to the next
    // instruction, and a jump simply overwrites pc.
    const int32_t at = pc++;
    // A negative operand turns into a huge index here, which the bounds checks on locals and
    // nodeLocals then reject.
    const auto a = static_cast<size_t>(in.A);
    switch (in.Op) {
      case OpConst:
        st.push_back(p.consts[a]);
        break;
      case OpTrue:
        st.push_back(NewBoolValue(true));
        break;
      case OpFalse:
        st.push_back(NewBoolValue(false));
        break;
      case OpUndefined:
        st.push_back(Value{});
        break;
      case OpError:
        st.push_back(NewErrorValue());
        break;
      case OpRef:
        st.push_back(answers ? answers->ref(in.A) : ev.ResolveRefNodeAt(*p.refs[a].node, p.refs[a].level));
        break;
      case OpBinary: {
        // The right operand was pushed last, so it is popped first; the left one stays in place
        // and its slot receives the result.
        Value r = std::move(st.back());
        st.pop_back();
        Value& l = st.back();
        StepResult s = applyBinop(ev, p.opKinds[a], p.ops[a], l, r);
        int64_t w = s.work;
        // Operand sizes have to be taken before l is overwritten with the result on the next line.
        if (p.script) w = satAdd(w, satAdd(inputWork(l), inputWork(r)));
        l = std::move(s.value);
        if (!charge(w)) return exhausted();
        break;
      }
      case OpUnary: {
        Value& v = st.back();
        const opKind& k = p.opKinds[a];
        v = k.kind == opKind::kUnary ? ev.ApplyUnaryOp(static_cast<ast::UnaryOperator>(k.code), v)
                                     : ev.ApplyUnaryOp(p.ops[a], v);
        break;
      }
      case OpAndTest:
      case OpOrTest: {
        auto [v, decided] = ev.ShortCircuit(
            in.Op == OpAndTest ? ast::BinaryOperator::And : ast::BinaryOperator::Or, st.back());
        // When the left operand settles the answer, the jump skips the right operand, so "false &&
        // x" costs one step. Otherwise the left value stays on the stack for the combining
        // instruction.
        if (decided) {
          st.back() = std::move(v);
          jump(at, in.A);
        }
        break;
      }
      case OpAnd:
      case OpOr: {
        Value r = std::move(st.back());
        st.pop_back();
        Value& l = st.back();
        l = ev.ApplyBinaryOp(in.Op == OpAnd ? ast::BinaryOperator::And : ast::BinaryOperator::Or, l, r);
        break;
      }
      case OpElvis:
        if (st.back().IsUndefined()) {
          st.pop_back();
        } else {
          jump(at, in.A);
        }
        break;
      case OpJump:
        jump(at, in.A);
        break;
      case OpBranch: {
        const condTargets& c = p.conds[a];
        int s = ConditionState(st.back());
        st.pop_back();
        if (s == kCondFalse) {
          jump(at, c.onFalse);
        } else if (s == kCondUndefined) {
          jump(at, c.onUndef);
        } else if (s == kCondError) {
          jump(at, c.onError);
        }
        break;
      }
      case OpCall: {
        const funcInfo& f = p.funcs[a];
        // The arguments are the top argc values in push order. The span points into the stack, so
        // the stack may be resized only after applyFunc has returned.
        const size_t base = st.size() - static_cast<size_t>(f.argc);
        StepResult s = applyFunc(ev, f, std::span<const Value>(st.data() + base, static_cast<size_t>(f.argc)));
        st.resize(base);
        st.push_back(std::move(s.value));
        if (!charge(s.work)) return exhausted();
        break;
      }
      case OpDelegate: {
        Value v = a < p.nodeLocals.size() && !p.nodeLocals[a].empty()
                      ? evalDelegated(ev, p.nodes[a], p.nodeLocals[a], locals)
                      : ev.EvaluateAt(p.nodes[a], nodeLevel(p, a));
        // In a script, an oversized string or list ends the run just as an exhausted budget does.
        if (p.script && (v.IsString() || v.IsList()) && v.Footprint() > kScriptValueCap) {
          return exhausted();
        }
        st.push_back(std::move(v));
        break;
      }
      case OpLoadLocal:
        st.push_back(a < locals.size() ? locals[a] : Value{});
        break;
      case OpStoreLocal:
        // An out-of-range slot drops the value, but the pop still happens so that the stack stays
        // balanced.
        if (a < locals.size()) locals[a] = std::move(st.back());
        st.pop_back();
        break;
      case OpAliasRef: {
        const aliasRef& r = p.aliasRefs[a];
        auto [v, found] = ev.ResolveAlias(r.alias, r.name);
        st.push_back(found ? std::move(v) : ev.EvaluateAt(r.node, r.level));
        break;
      }
      case OpMember: {
        Value& v = st.back();
        v = p.members[a]->eval(v);
        break;
      }
      case OpStrListMember: {
        Value& v = st.back();
        v = p.strLists[a]->eval(v);
        break;
      }
      case OpGuardContainer: {
        const Value& v = st.back();
        if (v.IsUndefined() || v.IsError()) jump(at, in.A);
        break;
      }
      case OpSubscript: {
        Value i = std::move(st.back());
        st.pop_back();
        Value& c = st.back();
        c = ev.ApplySubscript(c, i);
        break;
      }
      case OpTernaryTest: {
        const condTargets& c = p.conds[a];
        // The condition is only read, not popped, because the arms consult it again. True and
        // undefined both fall through into the true arm.
        int s = ConditionState(st.back());
        if (s == kCondFalse) {
          jump(at, c.onFalse);
        } else if (s == kCondError) {
          st.back() = NewErrorValue();
          jump(at, c.end);
        }
        break;
      }
      case OpTernaryTrue: {
        Value v = std::move(st.back());
        st.pop_back();
        // Unless the condition is true, this arm's value is dropped and the false arm runs next
        // with the condition still below it.
        if (ConditionState(st.back()) == kCondTrue) {
          st.back() = std::move(v);
          jump(at, p.conds[a].end);
        }
        break;
      }
      case OpTernaryFalse: {
        Value v = std::move(st.back());
        st.pop_back();
        // An undefined condition makes the result undefined even though both arms have run.
        if (ConditionState(st.back()) == kCondUndefined) {
          st.back() = Value{};
        } else {
          st.back() = std::move(v);
        }
        break;
      }
      case OpMakeList: {
        const size_t base = st.size() - a;
        std::vector<Value> elems(std::make_move_iterator(st.begin() + static_cast<ptrdiff_t>(base)),
                                 std::make_move_iterator(st.end()));
        st.resize(base);
        StepResult s = captured(ev, NewListValue(std::move(elems)));
        int64_t w = s.work;
        if (capWork(s.value) != 0) w = satAdd(w, kUnlimitedWork);
        st.push_back(std::move(s.value));
        if (!charge(w)) return exhausted();
        break;
      }
      case OpSelect: {
        Value& v = st.back();
        v = ev.ApplySelect(v, p.selAttrs[a]);
        break;
      }
      case OpStrcatStep: {
        Value arg = std::move(st.back());
        st.pop_back();
        bool stop = arg.IsUndefined() || arg.IsError();
        StepResult s = strcatStep(ev, st.back(), arg);
        st.back() = std::move(s.value);
        if (!charge(s.work)) return exhausted();
        // The step has already stored its result, so stopping on an undefined or error argument
        // only changes where execution continues.
        if (stop) jump(at, in.A);
        break;
      }
      default:
        // Statements run in the register form.
        st.push_back(NewErrorValue());
        break;
    }
  }
  // A jump to a negative index adds a step and leaves the loop at once, so the budget is checked
  // once more here.
  if (steps > budget) return exhausted();
  return {st.empty() ? Value{} : st.back(), steps, true};
}

}  // namespace

ExecResult exec(const Program& p, Evaluator& ev, std::vector<Value>& stack, int64_t budget,
                RefAnswers* answers) {
  stack.clear();
  std::vector<Value> locals;
  if (!p.locals.empty()) locals.resize(p.locals.size());
  try {
    return execLoop(p, ev, stack, locals, budget, answers);
  } catch (const cyclicEvalError&) {
    return {NewErrorValue(), 0, true};
  }
}

Value Run(const Program& p, const Rovel* record) {
  Evaluator ev(record);
  ev.PinCurrentTime(p.now);
  std::vector<Value> stack;
  stack.reserve(16);
  return exec(p, ev, stack, defaultStepBudget).value;
}

}  // namespace rovel::vm
