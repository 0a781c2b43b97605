// Conversions shared by the built-in functions and the text writers: the number at
// the front of a text, a value as a real, a real as an integer, and the text of a
// value as the string functions see it; and the built-ins int, real, string, bool
// and the eight type tests. The two text forms of a real (rovelReal for the
// bracketed syntax, rovelRealOld for the old one) are in text.h.
//
// Pure functions over immutable values, safe from any number of threads; a body
// uses its evaluator only on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rovel/value.h"

namespace rovel {

class Evaluator;

// The number at the front of `text`: leading blanks skipped, then an optional sign
// and a decimal number (digits, optional point and digits, optional exponent), a
// hexadecimal one (0x digits, optional point and digits, optional p exponent), or
// infinity, inf or nan in any case (no sign before nan). Whatever follows is
// ignored. Nullopt when no number is there or it overflows the double range;
// values too small for a double become zero of their sign.
std::optional<double> parseLeadingFloat(std::string_view text);

// boolean 1 or 0, integer converted, real itself, string through
// parseLeadingFloat; nullopt for every other kind.
std::optional<double> coerceToReal(const Value& v);

// Truncation toward zero that clamps: NaN gives 0, x >= 2^63 the largest integer,
// x <= -2^63 the smallest.
int64_t floatToInt64(double x);

// Truncation of an already rounded real where out of range means "no integer":
// NaN and values outside the signed 64-bit range give the smallest integer (the
// rule of floor, ceiling, round and pow).
int64_t roundedRealToInt64(double x);

// The text of a scalar: true/false, the integer in decimal, the real as rovelReal,
// a string's own bytes. False (nothing appended) for undefined, error, lists,
// records and unknown kinds.
bool appendRovelScalarString(std::string& out, const Value& v);
std::optional<std::string> rovelScalarString(const Value& v);
// As appendRovelScalarString, and a list as its text nested in an expression: the
// element expressions of a lazy list, else the nested text of the element values.
bool appendRovelString(std::string& out, const Value& v);
std::optional<std::string> rovelString(const Value& v);

// Bodies of the built-ins (see functions.h).
Value BuiltinInt(Evaluator& ev, std::span<const Value> args);
Value BuiltinReal(Evaluator& ev, std::span<const Value> args);
Value BuiltinString(Evaluator& ev, std::span<const Value> args);
Value BuiltinBool(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsUndefined(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsError(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsString(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsInteger(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsReal(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsBoolean(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsList(Evaluator& ev, std::span<const Value> args);
Value BuiltinIsRovel(Evaluator& ev, std::span<const Value> args);

}  // namespace rovel
