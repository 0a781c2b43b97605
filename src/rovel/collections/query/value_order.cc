/*
 * Orders two values by the rank of their kind, then by a rule within that kind. Number pairs go to
 * compareNumbers before ranks are used, and it picks a comparison by which sides are integers.
 * Every result is -1, 0 or 1, so swapping the arguments negates it.
 */
#include "rovel/collections/query/value_order.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "rovel/operators.h"

namespace rovel::collections {

namespace {

int sign(int c) { return (c > 0) - (c < 0); }

template <typename T>
int cmp3(T a, T b) {
  return (a > b) - (a < b);
}

// Integers and reals share a rank because they are ordered by value, not by kind.
int rank(ValueType t) {
  switch (t) {
    case ValueType::Integer:
    case ValueType::Real:
      return 0;
    case ValueType::String:
      return 1;
    case ValueType::Boolean:
      return 2;
    case ValueType::Undefined:
      return 3;
    case ValueType::Error:
      return 4;
    default:
      return 5;
  }
}

// An integer against a real, exactly: converting the integer to a real would
// make 2^53 and 2^53+1 both equal to the real 2^53 and break transitivity.
int compareIntReal(std::int64_t i, double d) {
  if (std::isnan(d)) return -1;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact
  // Both range checks must precede the cast below, which is undefined outside the integer range.
  // -2^63 passes, being the smallest integer.
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  double whole = std::trunc(d);  // in [-2^63, 2^63): exact as an integer
  auto w = static_cast<std::int64_t>(whole);
  if (i != w) return cmp3(i, w);
  // Whole parts are equal, so the fraction decides: -3 against -3.5 leaves -0.5 and gives 1.
  double frac = d - whole;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

int compareReals(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na - nb;
  return cmp3(a, b);  // +0 and -0 are equal
}

}  // namespace

int compareNumbers(const Value& a, const Value& b) {
  if (!a.IsNumber() || !b.IsNumber()) return 0;
  if (a.IsInteger() && b.IsInteger()) return cmp3(a.intVal, b.intVal);
  if (a.IsInteger()) return compareIntReal(a.intVal, b.AsReal());
  if (b.IsInteger()) return -compareIntReal(b.intVal, a.AsReal());
  return compareReals(a.AsReal(), b.AsReal());
}

int CompareValues(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return compareNumbers(a, b);
  int ra = rank(a.valueType), rb = rank(b.valueType);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1: {
      std::string_view x = a.StringView(), y = b.StringView();
      // "ABC" and "abc" tie here, and the byte comparison then puts "ABC" first.
      if (int c = sign(CompareStringsFold(x, y)); c != 0) return c;
      return sign(x.compare(y));  // string_view compares bytes unsigned
    }
    case 2:
      return cmp3(a.intVal != 0, b.intVal != 0);
    case 3:
    case 4:
      return 0;
    default:
      return sign(a.String().compare(b.String()));
  }
}

}  // namespace rovel::collections
