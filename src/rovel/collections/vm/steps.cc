/*
 * Runs calls, operators and concatenations on whole values and prices each by the size of its
 * data, so that one instruction over a large value costs more than one over a small value.
 * applyFunc chooses between a table body, the split step and the evaluator, while applyBinop sends
 * a "+=" with a list on the left to concatValues, which finishes in captured. No state is kept
 * between calls. An oversized result is replaced by the error value with kUnlimitedWork.
 */
#include "rovel/collections/vm/steps.h"

#include <vector>

#include "rovel/collections/vm/script_builtins.h"
#include "rovel/builtins/builtins_string.h"
#include "rovel/functions.h"

namespace rovel::vm {

namespace {

// The lookup scans in order and compares names exactly, so the order of entries carries no
// meaning.
constexpr scriptBuiltin kScriptBuiltins[] = {
    {"append", 2, 2, builtinAppend}, {"attrs", 1, 1, builtinAttrs}, {"concat", 2, 2, builtinConcat},
    {"sort", 1, 1, builtinSort},     {"sqrt", 1, 1, builtinSqrt},
};

}  // namespace

StepResult concatValues(Evaluator& ev, const Value& l, const Value& r) {
  if (l.IsError() || r.IsError()) return {NewErrorValue(), 0};
  // Tested before the list check, so undefined with the integer 3 gives undefined, not error.
  if (l.IsUndefined() || r.IsUndefined()) return {NewUndefinedValue(), 0};
  if (!l.IsList() || !r.IsList()) return {NewErrorValue(), 0};
  auto le = ev.ListElements(l);
  auto re = ev.ListElements(r);
  if (!le || !re) return {NewErrorValue(), 0};
  // Counted before the move below, which takes the elements out of le. Lists of 3 and 2 elements
  // count 5.
  int64_t n = static_cast<int64_t>(le->size() + re->size());
  std::vector<Value> all = std::move(*le);
  all.insert(all.end(), re->begin(), re->end());
  StepResult c = captured(ev, NewListValue(std::move(all)));
  // A failed capture already reports the int64 maximum, so a plain addition here would overflow.
  return {std::move(c.value), satAdd(n, c.work)};
}

const scriptBuiltin* lookupScriptBuiltin(std::string_view name) {
  for (const scriptBuiltin& b : kScriptBuiltins) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

int64_t inputWork(const Value& v) {
  // Strings under 64 units of length are free; a length of 640 costs 10.
  if (v.IsString()) return v.intVal / 64;
  // The extra 1 makes even an empty list cost something.
  if (v.IsList()) return satAdd(v.ListLen(), 1);
  return 0;
}

int64_t inputsWork(std::span<const Value> vs) {
  int64_t w = 0;
  for (const Value& v : vs) w = satAdd(w, inputWork(v));
  return w;
}

int64_t capWork(const Value& v) {
  // The comparison is strict, so a footprint equal to the cap still passes.
  if ((v.IsString() || v.IsList()) && v.Footprint() > kScriptValueCap) return kUnlimitedWork;
  return 0;
}

StepResult captured(Evaluator& ev, const Value& v) {
  if (!v.IsList()) return {v, 0};
  CaptureResult c = ev.Capture(v, defaultStepBudget, kScriptValueCap);
  if (!c.ok) return {NewErrorValue(), kUnlimitedWork};
  return {std::move(c.value), c.work};
}

StepResult applyFunc(Evaluator& ev, const funcInfo& f, std::span<const Value> args) {
  if (f.fn) {
    StepResult r = f.fn(ev, args);
    // The body's own work figure is discarded here, so a cheap call cannot deliver an oversized
    // value.
    if (capWork(r.value) != 0) return {NewErrorValue(), kUnlimitedWork};
    return r;
  }
  if (f.script && f.name == "split") {
    // An empty result means that scriptSplit declined these arguments; the call then goes through
    // ApplyFunction below.
    if (auto r = scriptSplit(args)) return std::move(*r);
  }
  Value v = ApplyFunction(ev, f.name, args);
  if (!f.script) return {std::move(v), 0};
  if (capWork(v) != 0) return {NewErrorValue(), kUnlimitedWork};
  // The charge follows the arguments, not the result: a string of length 640 and a list of 9
  // elements cost 10 + 10 = 20.
  return {std::move(v), inputsWork(args)};
}

StepResult applyBinop(Evaluator& ev, const opKind& op, std::string_view text, const Value& left,
                      const Value& right) {
  switch (op.kind) {
    case opKind::kBinary:
      return {ev.ApplyBinaryOp(static_cast<ast::BinaryOperator>(op.code), left, right), 0};
    case opKind::kPlusAssign: {
      // The left operand alone decides: a list plus a non-list ends in concatValues, a non-list
      // plus a list in the evaluator.
      StepResult r = left.IsList() ? concatValues(ev, left, right)
                                   : StepResult{ev.ApplyBinaryOp(ast::BinaryOperator::Add, left, right), 0};
      if (capWork(r.value) != 0) return {NewErrorValue(), kUnlimitedWork};
      return r;
    }
    default:
      return {ev.ApplyBinaryOp(text, left, right), 0};
  }
}

StepResult strcatStep(Evaluator& ev, const Value& acc, const Value& arg) {
  // A chain starts from the empty string: its first string argument is the result
  // as it stands, with no copy.
  if (acc.IsString() && acc.intVal == 0 && arg.IsString()) {
    if (arg.Footprint() > kScriptValueCap) return {NewErrorValue(), kUnlimitedWork};
    return {arg, arg.intVal / 8};
  }
  // A result past the cap exhausts the budget whether strcat builds it or (under the
  // record language's own value-size limit) refuses to.
  if (acc.IsString() && arg.IsString() && acc.intVal + arg.intVal > kScriptValueCap) {
    return {NewErrorValue(), kUnlimitedWork};
  }
  const Value args[2] = {acc, arg};
  // The built-in directly: a user function can never take its name, and a script
  // loop runs this step once per element.
  Value v = BuiltinStrcat(ev, args);
  if (!v.IsString()) return {std::move(v), 0};
  if (v.Footprint() > kScriptValueCap) return {NewErrorValue(), kUnlimitedWork};
  // Read before the return, whose first initialiser moves v away.
  int64_t w = v.intVal / 8;
  return {std::move(v), w};
}

}  // namespace rovel::vm
