// The string built-ins: strcat, substr, size, tolower, toupper, join, split,
// splitusername, splitslotname, strcmp and stricmp. Strings are byte strings and
// lengths and offsets count bytes; a value that is not a string takes part through
// its text (rovelString, builtins_convert.h). Results that are a slice of an
// argument (substr, split, the two name splits) share the argument's bytes instead
// of copying them.
//
// Safe from any number of threads; a body uses its evaluator only on the calling
// thread (to evaluate lazily held list elements).
#pragma once

#include <span>

#include "rovel/value.h"

namespace rovel {

class Evaluator;

// Bodies of the built-ins (see functions.h).
Value BuiltinStrcat(Evaluator& ev, std::span<const Value> args);
Value BuiltinSubstr(Evaluator& ev, std::span<const Value> args);
Value BuiltinSize(Evaluator& ev, std::span<const Value> args);
Value BuiltinToLower(Evaluator& ev, std::span<const Value> args);
Value BuiltinToUpper(Evaluator& ev, std::span<const Value> args);
Value BuiltinJoin(Evaluator& ev, std::span<const Value> args);
Value BuiltinSplit(Evaluator& ev, std::span<const Value> args);
Value BuiltinSplitUserName(Evaluator& ev, std::span<const Value> args);
Value BuiltinSplitSlotName(Evaluator& ev, std::span<const Value> args);
Value BuiltinStrcmp(Evaluator& ev, std::span<const Value> args);
Value BuiltinStricmp(Evaluator& ev, std::span<const Value> args);

}  // namespace rovel
