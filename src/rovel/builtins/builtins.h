// Bodies of the built-in functions, as referenced by the table in builtin_table.cc.
// See functions.h for the contract a body follows. Bodies of a family may live in a
// header of their own (builtins_string.h, ...) included by builtin_table.cc.
#pragma once

#include <span>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {

class Evaluator;

// Special forms evaluated by the call path itself (functions.cc).
Value evaluateUnparse(Evaluator& ev, const ast::FunctionCall& call);
Value evaluateEval(Evaluator& ev, const ast::FunctionCall& call);
Value evaluateIfThenElse(Evaluator& ev, const ast::FunctionCall& call);
// Evaluates the arguments up to the first undefined or error one, then hands them to
// the strcat body.
Value evaluateStrcat(Evaluator& ev, const ast::FunctionCall& call);
Value evaluateCountMatches(Evaluator& ev, const ast::FunctionCall& call);
Value evaluateEvalInEachContext(Evaluator& ev, const ast::FunctionCall& call);

}  // namespace rovel
