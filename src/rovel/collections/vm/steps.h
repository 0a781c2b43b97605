// The run-time steps that compiled code calls for function calls, binary operators,
// strcat chains and list construction, each returning its value and the extra work
// (steps proportional to the data handled) that the interpreter charges on top of
// the instruction. A value over the script value cap is never produced: the step
// gives the error value with unlimited work, which exhausts any budget.
//
// Threads: pure functions of their arguments; the evaluator passed in belongs to the
// calling thread.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "rovel/collections/vm/program.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {

inline constexpr int64_t kScriptValueCap = int64_t{16} << 20;  // 16 MiB
inline constexpr int64_t kUnlimitedWork = std::numeric_limits<int64_t>::max();

// Adds a step's reported work to `steps`; false, leaving `steps` as it was, when the
// work is more than what is left of `budget`. Shared by both interpreters.
inline bool chargeWork(int64_t& steps, int64_t budget, int64_t work) {
  if (work <= 0) return true;
  if (work > budget - steps) return false;
  steps += work;
  return true;
}

// A script built-in's table entry (lower-case name, argument range, body).
struct scriptBuiltin {
  std::string_view name;
  int min = 0;
  int max = 0;
  scriptFn fn = nullptr;
};
// The entry for a lower-cased name, or null.
const scriptBuiltin* lookupScriptBuiltin(std::string_view name);

int64_t inputWork(const Value& v);
int64_t inputsWork(std::span<const Value> vs);
int64_t capWork(const Value& v);

// The capture step: a list made self-contained, with its work.
StepResult captured(Evaluator& ev, const Value& v);
// The call step.
StepResult applyFunc(Evaluator& ev, const funcInfo& f, std::span<const Value> args);
// The operator step ("+=" handled here, every other operator by the evaluator).
StepResult applyBinop(Evaluator& ev, const opKind& op, std::string_view text, const Value& left,
                      const Value& right);
// Concatenation of two lists (`concat`, list "+="): error before undefined, then
// both must be lists; the result is captured, its work the element count plus the
// capture's.
StepResult concatValues(Evaluator& ev, const Value& l, const Value& r);
// The strcat step.
StepResult strcatStep(Evaluator& ev, const Value& acc, const Value& arg);

}  // namespace rovel::vm
