// Function calls of the record language: the fixed table of 70 built-in functions
// (lower-case name, argument range, strictness, body), the process-wide registry of
// user-defined functions, and the two hooks of compiled evaluation (StrictFunction,
// ApplyFunction). The evaluator resolves every call here: built-ins first, then the
// registry; names are case-insensitive (Unicode simple lower case).
//
// Adding a built-in body. A body is a plain function of type BuiltinFn, e.g.
//     Value BuiltinSubstr(Evaluator& ev, std::span<const Value> args);
// declared in builtins.h (or a header of its own included by builtin_table.cc) and
// put into the `apply` column of its row in builtin_table.cc. Before a body runs the
// argument count has been checked against its row (for ApplyFunction too) and every
// argument evaluated left to right. List arguments may hold their elements lazily:
// read them through `ev` (ev.ListElements(v), or v.ListLen() and ev.ListElementAt(v, i) to
// walk without allocating). A body returns the error value for every input it refuses and
// never throws (a cyclicEvalError raised by `ev` is the one exception that may pass).
// Rows with no body yet yield the error value. Functions that take their argument
// expressions unevaluated are special forms: they go in the `special` column
// (SpecialFormFn) and leave `apply` empty, except strcat, which has both.
//
// Threads: the table is immutable; the registry is read without locks (one atomic
// load) and grows by whole-map publication, so every call here is safe from any
// number of threads. A Func may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {

class Evaluator;

using BuiltinFn = Value (*)(Evaluator& ev, std::span<const Value> args);
using SpecialFormFn = Value (*)(Evaluator& ev, const ast::FunctionCall& call);

struct funcArity {
  int64_t min = 0;
  int64_t max = -1;  // -1: no upper bound
  constexpr bool accepts(int64_t n) const { return n >= min && (max < 0 || n <= max); }
};

struct BuiltinFunction {
  std::string_view name;  // lower case
  funcArity arity;
  bool strict;            // compiled code may evaluate the arguments itself
  BuiltinFn apply;        // body over evaluated arguments; null: none (yet)
  SpecialFormFn special;  // body over the unevaluated call; null for ordinary functions
};

inline constexpr size_t kBuiltinCount = 70;

// The 70 rows in their fixed order.
std::span<const BuiltinFunction> BuiltinFunctions();
// The row of a lower-case name, or null.
const BuiltinFunction* FindBuiltin(std::string_view lowerName);

// A user-defined function over evaluated arguments. Exceptions it raises become the
// error value of its call (a cyclicEvalError passes on).
using Func = std::function<Value(std::span<const Value> args)>;

inline const base::Error ErrInvalidFunctionRegistration =
    base::Error::Sentinel("rovel: invalid function registration");
inline const base::Error ErrNameIsBuiltin = base::Error::Sentinel("rovel: name is a built-in");
inline const base::Error ErrNameReserved =
    base::Error::Sentinel("rovel: name is reserved for a Rovel Script built-in");
inline const base::Error ErrFunctionAlreadyRegistered =
    base::Error::Sentinel("rovel: function already registered");

// Registers `fn` under `name` (ASCII letters, digits and _, not starting with a
// digit) for min..max arguments (max -1: no bound). Names of built-ins, of the script
// built-ins (append, attrs, concat, sort, sqrt) and names already registered, in any
// case, are refused. Entries are never removed. A registration takes amortised
// constant time; lookups from other threads take no lock meanwhile.
base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, Func fn);
// Versions of the registry's table still alive: the current one and replaced ones
// readers still hold (for tests; racy under concurrent use).
int64_t RegistryVersionsAlive();

// The lower-cased name is a built-in or a registered function.
bool KnownFunctionName(std::string_view name);
// The lower-cased name is a built-in.
bool BuiltinFunctionName(std::string_view name);
// Whether compiled code may evaluate the arguments of a call with `argc` arguments
// itself and call ApplyFunction; false for the non-strict built-ins and unknown names.
bool StrictFunction(std::string_view name, int64_t argc);
// Applies a registered function (no arity test: ask StrictFunction first) or a
// built-in to evaluated arguments. May raise cyclicEvalError (run it inside
// Evaluator::RecoverCyclic).
Value ApplyFunction(Evaluator& ev, std::string_view name, std::span<const Value> args);
// eval and textmatchall read attributes their expression does not name.
bool ReadsWholeAd(std::string_view name);

// A built-in applied to evaluated arguments; special forms and unknown names give the
// error value.
Value applyBuiltin(Evaluator& ev, std::string_view lowerName, std::span<const Value> args);

}  // namespace rovel
