/*
 * Reads numbers out of text, converts values to reals, integers and strings, and builds the
 * conversion built-ins and type tests on top. Number text is scanned by hand first:
 * parseLeadingFloat finds where the number ends, records its digit ranges in a Scanned and passes
 * them to Convert, which leaves the rounding to std::from_chars and asks TooLarge to tell overflow
 * from underflow. The int, real and coercion paths share that parser, so they accept the same
 * texts. A helper reports failure as nullopt or false, which the built-ins turn into an error
 * value. Nothing is kept between calls.
 */
#include "rovel/builtins/builtins_convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "rovel/builtins/builtins_case.h"
#include "rovel/text.h"

namespace rovel {

namespace {

constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
// Exponents beyond this decide overflow or underflow alone; clamping keeps the
// magnitude arithmetic below in range for exponent texts of any length.
constexpr int64_t kExpClamp = 1'000'000'000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds only the ASCII letters of s, so word must be given in lower case. Callers keep i <=
// s.size(); beyond it the unsigned subtraction would wrap.
bool HasPrefixFold(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); k++) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != word[k]) return false;
  }
  return true;
}

// The digits of a number as scanned: [intBegin, intEnd) before the point,
// [fracBegin, fracEnd) after it, and the value of the exponent (clamped).
struct Scanned {
  // Offsets into the scanned text; a part that is absent is an empty range.
  size_t intBegin, intEnd, fracBegin, fracEnd;
  int64_t exp;
};

// Scans an optional exponent at `i` introduced by `marker` (e or p, either case):
// a sign and at least one decimal digit. Returns the end of the number.
size_t ScanExponent(std::string_view t, size_t i, char marker, int64_t* exp) {
  *exp = 0;
  // Setting bit 0x20 turns an ASCII capital into its small letter ('E' 0x45 becomes 'e' 0x65), so
  // one test covers both cases.
  if (i >= t.size() || (t[i] | 0x20) != marker) return i;
  size_t j = i + 1;
  bool neg = false;
  if (j < t.size() && (t[j] == '+' || t[j] == '-')) {
    neg = t[j] == '-';
    j++;
  }
  // Without a digit the marker is part of whatever follows the number, so the end stays at i:
  // "1e+" ends after the 1.
  if (j >= t.size() || !IsDigit(t[j])) return i;
  int64_t e = 0;
  for (; j < t.size() && IsDigit(t[j]); j++) {
    // Digits past the clamp are still consumed but no longer added, so e stays below 10^10 and
    // cannot overflow.
    if (e < kExpClamp) e = e * 10 + (t[j] - '0');
  }
  *exp = neg ? -e : e;
  return j;
}

// Whether a number that did not fit a double was too large (rather than too
// small): the position of its first non-zero digit, scaled by the exponent.
bool TooLarge(std::string_view t, const Scanned& s, int64_t digitWeight) {
  // Only the sign of the estimate matters, because a value outside the double range lies far from
  // 1 on either side. For "1e999" the digit 1 has weight 0, and 0 + 999 >= 0 means too large;
  // "0x1p-1080" gives -1080, too small.
  for (size_t p = s.intBegin; p < s.intEnd; p++) {
    if (t[p] != '0') return static_cast<int64_t>(s.intEnd - p - 1) * digitWeight + s.exp >= 0;
  }
  // The first place after the point counts as -1, so 0.001e999 gives -3 + 999, too large.
  for (size_t p = s.fracBegin; p < s.fracEnd; p++) {
    if (t[p] != '0') return -static_cast<int64_t>(p - s.fracBegin + 1) * digitWeight + s.exp >= 0;
  }
  return false;
}

// The range [begin, end) must leave out the sign and any 0x, since from_chars takes neither a plus
// nor that prefix; neg is applied to the result. digitWeight says how many exponent steps one
// digit is worth.
std::optional<double> Convert(std::string_view t, const Scanned& s, size_t begin, size_t end, bool neg,
                              std::chars_format fmt, int64_t digitWeight) {
  double v = 0;
  auto res = std::from_chars(t.data() + begin, t.data() + end, v, fmt);
  // from_chars gives the same code for overflow and underflow, hence the separate test. Underflow
  // continues with 0, which the final negation turns into -0.0 for a text like "-1e-400".
  if (res.ec == std::errc::result_out_of_range) {
    if (TooLarge(t, s, digitWeight)) return std::nullopt;
    v = 0;
  } else if (res.ec != std::errc() || res.ptr != t.data() + end) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

template <typename Pred>
size_t ScanWhile(std::string_view t, size_t i, Pred p) {
  while (i < t.size() && p(t[i])) i++;
  return i;
}

}  // namespace

// Tries the words first, then hexadecimal, then decimal, and ignores what follows the number. With
// " -3.7e1xyz" the blank and the sign are taken first, the digits and exponent give 37, and the
// result is -37.
std::optional<double> parseLeadingFloat(std::string_view t) {
  size_t i = ScanWhile(t, 0, IsSpace);
  bool neg = false, hasSign = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    hasSign = true;
    i++;
  }
  if (HasPrefixFold(t, i, "inf")) {  // "infinity" and "inf" give the same value
    double inf = std::numeric_limits<double>::infinity();
    return neg ? -inf : inf;
  }
  if (HasPrefixFold(t, i, "nan")) {
    if (hasSign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  // A hex digit must follow the x, directly or after a point. Otherwise the text falls through to
  // the decimal branch, where "0xg1" reads as 0 and ends before the x.
  if (t.size() - i >= 3 && t[i] == '0' && (t[i + 1] | 0x20) == 'x' &&
      (IsHex(t[i + 2]) || (t[i + 2] == '.' && t.size() - i >= 4 && IsHex(t[i + 3])))) {
    Scanned s{};
    s.intBegin = i + 2;
    s.intEnd = ScanWhile(t, s.intBegin, IsHex);
    s.fracBegin = s.fracEnd = s.intEnd;
    size_t j = s.intEnd;
    if (j < t.size() && t[j] == '.') {
      s.fracBegin = j + 1;
      s.fracEnd = ScanWhile(t, s.fracBegin, IsHex);
      j = s.fracEnd;
    }
    size_t end = ScanExponent(t, j, 'p', &s.exp);
    // The weight is 4 because a hex digit is four bits while the p exponent counts powers of two.
    return Convert(t, s, s.intBegin, end, neg, std::chars_format::hex, 4);
  }
  Scanned s{};
  s.intBegin = i;
  s.intEnd = ScanWhile(t, i, IsDigit);
  s.fracBegin = s.fracEnd = s.intEnd;
  size_t j = s.intEnd;
  if (j < t.size() && t[j] == '.') {
    s.fracBegin = j + 1;
    s.fracEnd = ScanWhile(t, s.fracBegin, IsDigit);
    j = s.fracEnd;
  }
  // A point or sign alone is no number, but digits on one side of the point are enough: "5." and
  // ".5" both pass.
  if (s.intEnd == s.intBegin && s.fracEnd == s.fracBegin) return std::nullopt;
  size_t end = ScanExponent(t, j, 'e', &s.exp);
  return Convert(t, s, s.intBegin, end, neg, std::chars_format::general, 1);
}

std::optional<double> coerceToReal(const Value& v) {
  switch (v.valueType) {
    case ValueType::Boolean:
      return v.intVal != 0 ? 1.0 : 0.0;
    case ValueType::Integer:
      return static_cast<double>(v.intVal);
    case ValueType::Real:
      return v.AsReal();
    case ValueType::String:
      return parseLeadingFloat(v.StringView());
    default:
      return std::nullopt;
  }
}

int64_t floatToInt64(double x) {
  if (std::isnan(x)) return 0;
  // Casting a double outside the int64_t range is undefined, so both ends are cut off first. The
  // bound is 2^63, which a double holds exactly, while the largest int64_t, 2^63 - 1, is not
  // representable.
  if (x >= 0x1p63) return kMaxI64;
  if (x <= -0x1p63) return kMinI64;
  return static_cast<int64_t>(x);
}

int64_t roundedRealToInt64(double x) {
  // -2^63 itself is in range and converts to kMinI64, the same result as for an out-of-range
  // input, so a caller cannot tell the two apart.
  if (!(x >= -0x1p63 && x < 0x1p63)) return kMinI64;  // NaN fails both tests
  return static_cast<int64_t>(x);
}

bool appendRovelScalarString(std::string& out, const Value& v) {
  switch (v.valueType) {
    case ValueType::Boolean:
      out.append(v.intVal != 0 ? "true" : "false");
      return true;
    case ValueType::Integer: {
      // The longest text, "-9223372036854775808", has 20 characters; to_chars writes no
      // terminator, so the length comes from res.ptr.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.intVal);
      out.append(buf, static_cast<size_t>(res.ptr - buf));
      return true;
    }
    case ValueType::Real:
      appendRovelReal(out, v.AsReal());
      return true;
    case ValueType::String:
      out.append(v.StringView());
      return true;
    default:
      return false;
  }
}

std::optional<std::string> rovelScalarString(const Value& v) {
  std::string out;
  if (!appendRovelScalarString(out, v)) return std::nullopt;
  return out;
}

bool appendRovelString(std::string& out, const Value& v) {
  if (!v.IsList()) return appendRovelScalarString(out, v);
  // The list text is built aside first, so out is unchanged when unparsing fails.
  std::optional<std::string> text = UnparseValue(v);
  if (!text) return false;
  out.append(*text);
  return true;
}

std::optional<std::string> rovelString(const Value& v) {
  if (v.IsList()) return UnparseValue(v);
  return rovelScalarString(v);
}

// ---- Built-ins ----

Value BuiltinInt(Evaluator&, std::span<const Value> args) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  switch (v.valueType) {
    case ValueType::Undefined:
      return NewUndefinedValue();
    case ValueType::Boolean:
      return NewIntValue(v.intVal != 0 ? 1 : 0);
    case ValueType::Integer:
      return v;
    case ValueType::Real:
      return NewIntValue(floatToInt64(v.AsReal()));
    case ValueType::String: {
      // The text passes through a double, so integers above 2^53 may round before the clamp.
      // "1e400" has no number and gives an error, while "inf" is a number and clamps to the
      // largest integer.
      std::optional<double> x = parseLeadingFloat(v.StringView());
      return x ? NewIntValue(floatToInt64(*x)) : NewErrorValue();
    }
    default:
      return NewErrorValue();
  }
}

Value BuiltinReal(Evaluator&, std::span<const Value> args) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  switch (v.valueType) {
    case ValueType::Undefined:
      return NewUndefinedValue();
    case ValueType::Real:
      return v;
    case ValueType::Boolean:
    case ValueType::Integer:
    case ValueType::String: {
      std::optional<double> x = coerceToReal(v);
      return x ? NewRealValue(*x) : NewErrorValue();
    }
    default:
      return NewErrorValue();
  }
}

Value BuiltinString(Evaluator&, std::span<const Value> args) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  // Undefined must be caught here, because appendRovelString refuses it and the result would
  // become an error.
  if (v.IsUndefined()) return NewUndefinedValue();
  if (v.IsString()) return v;
  std::string out;
  if (!appendRovelString(out, v)) return NewErrorValue();
  return NewStringValue(std::move(out));
}

Value BuiltinBool(Evaluator&, std::span<const Value> args) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  switch (v.valueType) {
    case ValueType::Undefined:
      return NewUndefinedValue();
    case ValueType::Boolean:
      return v;
    case ValueType::Integer:
      return NewBoolValue(v.intVal != 0);
    case ValueType::Real:
      // NaN counts as true; 0.0 and -0.0 both count as false.
      return NewBoolValue(v.AsReal() != 0 || std::isnan(v.AsReal()));
    case ValueType::String: {
      std::string_view s = v.StringView();
      // The whole text must match, with no blanks skipped: " true" and "yes" give undefined, not
      // an error.
      if (equalFoldAsciiWord(s, "true")) return NewBoolValue(true);
      if (equalFoldAsciiWord(s, "false")) return NewBoolValue(false);
      return NewUndefinedValue();
    }
    default:
      return NewErrorValue();
  }
}

namespace {

// Undefined and error arguments are tested like the others rather than passed through, so only a
// wrong argument count gives an error.
Value TypeTest(std::span<const Value> args, ValueType t) {
  if (args.size() != 1) return NewErrorValue();
  return NewBoolValue(args[0].valueType == t);
}

}  // namespace

Value BuiltinIsUndefined(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::Undefined); }
Value BuiltinIsError(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::Error); }
Value BuiltinIsString(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::String); }
Value BuiltinIsInteger(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::Integer); }
Value BuiltinIsReal(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::Real); }
Value BuiltinIsBoolean(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::Boolean); }
Value BuiltinIsList(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::List); }
Value BuiltinIsRovel(Evaluator&, std::span<const Value> args) { return TypeTest(args, ValueType::Rovel); }

}  // namespace rovel
