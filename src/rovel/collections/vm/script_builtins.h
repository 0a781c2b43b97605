// The script built-in functions (`append`, `attrs`, `concat`, `sort`, `sqrt`), known
// only in script mode, and the script form of `split`. Each returns its value and the
// work it reports: steps proportional to the elements or bytes it handled.
//
// Threads: pure functions of their arguments; the evaluator belongs to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rovel/collections/vm/program.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {

StepResult builtinAppend(Evaluator& ev, std::span<const Value> args);
StepResult builtinAttrs(Evaluator& ev, std::span<const Value> args);
StepResult builtinConcat(Evaluator& ev, std::span<const Value> args);
StepResult builtinSort(Evaluator& ev, std::span<const Value> args);
StepResult builtinSqrt(Evaluator& ev, std::span<const Value> args);

// The script split of one or two string arguments; nullopt when the arguments are of
// another shape and the language's own split answers instead.
std::optional<StepResult> scriptSplit(std::span<const Value> args);

// -1, 0 or 1: the integer against the real, exactly; a NaN real is below every integer.
int cmpIntReal(int64_t i, double x);

}  // namespace rovel::vm
