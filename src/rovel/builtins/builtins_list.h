// The list-membership built-ins: member (the == rule), identicalmember (the is
// rule), and anycompare / allcompare (an operator applied between each element and a
// value). Elements are compared exactly as the operators compare them, so these
// agree with the evaluator and the compiled engine.
//
// Safe from any number of threads; a body uses its evaluator only on the calling
// thread (to evaluate lazily held elements).
#pragma once

#include <span>

#include "rovel/value.h"

namespace rovel {

class Evaluator;

// Bodies of the built-ins (see functions.h).
Value BuiltinMember(Evaluator& ev, std::span<const Value> args);
Value BuiltinIdenticalMember(Evaluator& ev, std::span<const Value> args);
Value BuiltinAnyCompare(Evaluator& ev, std::span<const Value> args);
Value BuiltinAllCompare(Evaluator& ev, std::span<const Value> args);

}  // namespace rovel
