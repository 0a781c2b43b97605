// The numeric built-ins: floor, ceiling/ceil, round, random, pow, quantize, and the
// list aggregates sum, avg, min and max, with Sum, Avg, Min and Max for callers that
// hold the values already (the aggregates of the database). Integer arithmetic
// wraps; reals that do not fit an integer convert by the rules of
// builtins_convert.h; nothing here has undefined behaviour for any input.
//
// Every function is safe from any number of threads. random draws from one
// process-wide lock-free generator.
#pragma once

#include <span>

#include "rovel/value.h"

namespace rovel {

class Evaluator;

// The built-ins sum, avg, min and max applied to a list holding `values` (already
// evaluated; no evaluator is involved).
Value Sum(std::span<const Value> values);
Value Avg(std::span<const Value> values);
Value Min(std::span<const Value> values);
Value Max(std::span<const Value> values);

// A real drawn uniformly from [0, 1) by the process-wide generator.
double randomUnit();

// Bodies of the built-ins (see functions.h). BuiltinCeiling serves ceiling and ceil.
Value BuiltinFloor(Evaluator& ev, std::span<const Value> args);
Value BuiltinCeiling(Evaluator& ev, std::span<const Value> args);
Value BuiltinRound(Evaluator& ev, std::span<const Value> args);
Value BuiltinRandom(Evaluator& ev, std::span<const Value> args);
Value BuiltinPow(Evaluator& ev, std::span<const Value> args);
Value BuiltinQuantize(Evaluator& ev, std::span<const Value> args);
Value BuiltinSum(Evaluator& ev, std::span<const Value> args);
Value BuiltinAvg(Evaluator& ev, std::span<const Value> args);
Value BuiltinMin(Evaluator& ev, std::span<const Value> args);
Value BuiltinMax(Evaluator& ev, std::span<const Value> args);

}  // namespace rovel
