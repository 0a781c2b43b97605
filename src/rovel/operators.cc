/*
 * Applies unary and binary operators to values that are already evaluated. applyBinaryValues
 * handles the logical operators and is/isnt first, because they can give an ordinary result for an
 * error operand; for the rest an error operand ends the work, and the helpers for arithmetic, bits
 * and comparisons take over. Comparisons pass through compareScalars on operands that borrow their
 * text, so the strings must outlive the call. Nothing is kept between calls.
 */
#include "rovel/operators.h"

#include "rovel/internal.h"

#include <bit>
#include <cmath>
#include <limits>

namespace rovel {

namespace {

using Op = ast::BinaryOperator;
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Numeric view: a boolean is the integer 0 or 1, an integer itself, a real itself.
struct Numeric {
  // False for a kind that is not a number; the other fields then mean nothing. Otherwise isInt
  // tells whether i or f holds the value.
  bool ok = false;
  bool isInt = false;
  int64_t i = 0;
  double f = 0;
  double AsDouble() const { return isInt ? static_cast<double>(i) : f; }
};

Numeric NumericOf(ValueType t, int64_t bits) {
  switch (t) {
    case ValueType::Boolean:
    case ValueType::Integer:
      return {true, true, bits, 0};
    case ValueType::Real:
      // A real is stored as its bit pattern in the integer field, so it is reinterpreted, not
      // converted.
      return {true, false, 0, std::bit_cast<double>(bits)};
    default:
      return {};
  }
}

Value RealResult(double r) {
  // Positive infinity becomes error, so 1.0 / 0.0 is error; a NaN passes through as a real.
  if (r == std::numeric_limits<double>::infinity()) return NewErrorValue();
  return NewRealValue(r);
}

Value Arithmetic(Op op, const Value& l, const Value& r) {
  // Undefined is tested before the kinds, so undefined + "x" is undefined and not error. The
  // caller has already dealt with error operands.
  if (l.IsUndefined() || r.IsUndefined()) return NewUndefinedValue();
  Numeric a = NumericOf(l.valueType, l.intVal), b = NumericOf(r.valueType, r.intVal);
  if (!a.ok || !b.ok) return NewErrorValue();
  if (a.isInt && b.isInt) {
    // Signed overflow is undefined in C++, so sums, differences and products are formed unsigned
    // and wrap: the largest integer plus 1 gives the smallest.
    auto ua = static_cast<uint64_t>(a.i), ub = static_cast<uint64_t>(b.i);
    switch (op) {
      case Op::Add:
        return NewIntValue(static_cast<int64_t>(ua + ub));
      case Op::Sub:
        return NewIntValue(static_cast<int64_t>(ua - ub));
      case Op::Mul:
        return NewIntValue(static_cast<int64_t>(ua * ub));
      default:  // Div
        if (b.i == 0) return NewErrorValue();
        // The true quotient, 2^63, does not fit and the division itself would be undefined, so the
        // result is the largest integer. Other quotients drop their fraction: -7 / 2 is -3.
        if (a.i == kMinI64 && b.i == -1) return NewIntValue(kMaxI64);
        return NewIntValue(a.i / b.i);
    }
  }
  // One real operand is enough to get here; the integer is converted, which loses exactness beyond
  // 2^53.
  double x = a.AsDouble(), y = b.AsDouble();
  switch (op) {
    case Op::Add:
      return RealResult(x + y);
    case Op::Sub:
      return RealResult(x - y);
    case Op::Mul:
      return RealResult(x * y);
    default:
      return RealResult(x / y);
  }
}

Value Modulo(const Value& l, const Value& r) {
  if (l.IsUndefined() || r.IsUndefined()) return NewUndefinedValue();
  Numeric a = NumericOf(l.valueType, l.intVal), b = NumericOf(r.valueType, r.intVal);
  if (!a.ok || !b.ok || !a.isInt || !b.isInt) return NewErrorValue();
  if (b.i == 0) return NewErrorValue();
  // The remainder by -1 is zero for any integer, and computing it for the smallest one would
  // overflow in C++.
  if (b.i == -1) return NewIntValue(0);
  return NewIntValue(a.i % b.i);
}

Value Bitwise(Op op, const Value& l, const Value& r) {
  if (l.IsUndefined() || r.IsUndefined()) return NewUndefinedValue();
  // Booleans are refused here, although arithmetic takes them: true + 1 is 2, but true | 1 is
  // error.
  if (!l.IsInteger() || !r.IsInteger()) return NewErrorValue();
  int64_t x = l.intVal, n = r.intVal;
  auto ux = static_cast<uint64_t>(x);
  // C++ leaves shifts by 64 or more undefined, so the count is cut to six bits: 65 shifts by 1,
  // and -1 by 63.
  unsigned low6 = static_cast<unsigned>(static_cast<uint64_t>(n) & 63);
  switch (op) {
    case Op::BitAnd:
      return NewIntValue(x & n);
    case Op::BitOr:
      return NewIntValue(x | n);
    case Op::BitXor:
      return NewIntValue(x ^ n);
    case Op::Shl:
      return NewIntValue(static_cast<int64_t>(ux << low6));
    case Op::Shr:
      if (x >= 0) return NewIntValue(static_cast<int64_t>(ux >> low6));
      // For a negative value the count is clamped and not cut to six bits: 8 >> 64 is 8, but -8 >>
      // 64 is -1. Counts of zero or less leave the value as it is.
      if (n <= 0) return NewIntValue(x);
      if (n >= 63) return NewIntValue(-1);
      return NewIntValue(x >> n);  // arithmetic shift of a negative value
    default: {  // UShr
      if (x >= 0) return NewIntValue(static_cast<int64_t>(ux >> low6));
      // The shift is split into one step and the rest, which allows a full 64: -1 by 1 gives the
      // largest integer, and by 64 gives 0. A count of 0 also gives 0, since (0 - 1) & 63 is 63.
      unsigned rest = static_cast<unsigned>((static_cast<uint64_t>(n) - 1) & 63);
      return NewIntValue(static_cast<int64_t>((ux >> 1) >> rest));
    }
  }
}

bool IsNumericType(ValueType t) {
  return t == ValueType::Boolean || t == ValueType::Integer || t == ValueType::Real;
}

// Both numeric: -1, 0, +1, or 2 when unordered (a NaN).
int CompareNumbers(const ScalarOperand& l, const ScalarOperand& r) {
  Numeric a = NumericOf(l.type, l.i), b = NumericOf(r.type, r.i);
  // Integers are compared exactly, and without a subtraction that could overflow. A mixed pair
  // goes through double, so integers beyond 2^53 may equal a nearby real.
  if (a.isInt && b.isInt) return (a.i > b.i) - (a.i < b.i);
  double x = a.AsDouble(), y = b.AsDouble();
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  return 2;
}

Value Relational(int kind, const ScalarOperand& l, const ScalarOperand& r) {
  if (l.type == ValueType::Undefined || r.type == ValueType::Undefined) return NewUndefinedValue();
  int c;
  if (IsNumericType(l.type) && IsNumericType(r.type)) {
    c = CompareNumbers(l, r);
    // A NaN makes all four order comparisons false, so NaN < 1 and NaN >= 1 are both false.
    if (c == 2) return NewBoolValue(false);
  } else if (l.type == ValueType::String && r.type == ValueType::String) {
    c = CompareStringsFold(l.s, r.s);
  } else {
    return NewErrorValue();
  }
  switch (kind) {
    case 1:
      return NewBoolValue(c < 0);
    case 2:
      return NewBoolValue(c <= 0);
    case 3:
      return NewBoolValue(c > 0);
    default:
      return NewBoolValue(c >= 0);
  }
}

Value Equality(const ScalarOperand& l, const ScalarOperand& r) {
  if (l.type == ValueType::Undefined || r.type == ValueType::Undefined) return NewUndefinedValue();
  if (l.type == r.type) {
    switch (l.type) {
      case ValueType::Boolean:
      case ValueType::Integer:
        return NewBoolValue(l.i == r.i);
      case ValueType::Real:
        // Compared as doubles and not as bits, so 0.0 equals -0.0 and a NaN does not equal itself.
        return NewBoolValue(std::bit_cast<double>(l.i) == std::bit_cast<double>(r.i));
      case ValueType::String:
        return NewBoolValue(CompareStringsFold(l.s, r.s) == 0);
      default:
        return NewErrorValue();
    }
  }
  if (IsNumericType(l.type) && IsNumericType(r.type)) return NewBoolValue(CompareNumbers(l, r) == 0);
  return NewErrorValue();
}

Value Identity(const ScalarOperand& l, const ScalarOperand& r) {
  // Kinds must agree before values count, so 1 is 1.0 is false although 1 == 1.0 is true. Strings
  // are compared with case, unlike ==.
  if (l.type != r.type) return NewBoolValue(false);
  switch (l.type) {
    case ValueType::Undefined:
    case ValueType::Error:
      return NewBoolValue(true);
    case ValueType::Boolean:
    case ValueType::Integer:
      return NewBoolValue(l.i == r.i);
    case ValueType::Real:
      return NewBoolValue(std::bit_cast<double>(l.i) == std::bit_cast<double>(r.i));
    case ValueType::String:
      return NewBoolValue(l.s == r.s);
    default:  // lists, records and unknown kinds have no identity
      return NewErrorValue();
  }
}

Value Negate(const Value& v) {
  // Flips booleans alone, so undefined != 1 stays undefined.
  if (v.IsBool()) return NewBoolValue(v.intVal == 0);
  return v;  // undefined or error
}

}  // namespace

int CompareStringsFold(std::string_view a, std::string_view b) {
  // Most compared strings are equal as they stand.
  if (a.size() == b.size() && internal::SameBytes(a.data(), b.data(), a.size())) return 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    // Unsigned bytes put non-ASCII text after ASCII. Folding affects order as well as equality:
    // "_" sorts before "Z", because Z is compared as z.
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

Value compareScalars(int kind, const ScalarOperand& l, const ScalarOperand& r) {
  // Identity comes before the error test, since it has an answer for errors: error is error is
  // true.
  if (kind == 7) return Identity(l, r);
  if (kind == 8) return Negate(Identity(l, r));
  // Error outranks undefined from here on, and the helpers below, which look for undefined first,
  // depend on this test having run.
  if (l.type == ValueType::Error || r.type == ValueType::Error) return NewErrorValue();
  if (kind == 5) return Equality(l, r);
  if (kind == 6) return Negate(Equality(l, r));
  return Relational(kind, l, r);
}

Value valuesEqual(const Value& a, const Value& b) { return Equality(scalarOf(a), scalarOf(b)); }

Value mapState(LogicalState s) {
  switch (s) {
    case kStateFalse:
      return NewBoolValue(false);
    case kStateTrue:
      return NewBoolValue(true);
    case kStateUndefined:
      return NewUndefinedValue();
    default:
      return NewErrorValue();
  }
}

int ConditionState(const Value& v) {
  // True and false are numbered the other way round from LogicalState, so a cast would swap the
  // branches.
  switch (logicalView(v)) {
    case kStateTrue:
      return 0;
    case kStateFalse:
      return 1;
    case kStateUndefined:
      return 2;
    default:
      return 3;
  }
}

Value applyBinaryValues(ast::BinaryOperator op, const Value& left, const Value& right) {
  switch (op) {
    case Op::And:
      // Must come ahead of the error test below: false && error is false, and true || error is
      // true.
      return mapState(evaluateAnd(logicalView(left), logicalView(right)));
    case Op::Or:
      return mapState(evaluateOr(logicalView(left), logicalView(right)));
    case Op::Is:
    case Op::Isnt:
      return compareScalars(comparisonKind(op), scalarOf(left), scalarOf(right));
    default:
      break;
  }
  if (left.IsError() || right.IsError()) return NewErrorValue();
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
      return Arithmetic(op, left, right);
    case Op::Mod:
      return Modulo(left, right);
    case Op::BitAnd:
    case Op::BitOr:
    case Op::BitXor:
    case Op::Shl:
    case Op::Shr:
    case Op::UShr:
      return Bitwise(op, left, right);
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
    case Op::Eq:
    case Op::Ne:
      return compareScalars(comparisonKind(op), scalarOf(left), scalarOf(right));
    default:
      return NewErrorValue();
  }
}

Value applyBinaryValues(std::string_view op, const Value& left, const Value& right) {
  ast::BinaryOperator o;
  // An unknown operator text becomes Other, which falls through to error, even for undefined
  // operands.
  if (!ast::BinaryOperatorFromText(op, &o)) o = ast::BinaryOperator::Other;
  return applyBinaryValues(o, left, right);
}

Value applyUnaryValue(ast::UnaryOperator op, const Value& v) {
  if (v.IsError()) return NewErrorValue();
  if (v.IsUndefined()) return NewUndefinedValue();
  switch (op) {
    case ast::UnaryOperator::Neg:
      // Negated as unsigned, so the smallest integer wraps to itself instead of overflowing.
      if (v.IsInteger()) return NewIntValue(static_cast<int64_t>(0 - static_cast<uint64_t>(v.intVal)));
      if (v.IsReal()) return NewRealValue(-v.AsReal());
      return NewErrorValue();
    case ast::UnaryOperator::Plus:
      // Booleans are refused by unary plus, as by minus and bit complement; logical not takes
      // them.
      if (v.IsInteger() || v.IsReal()) return v;
      return NewErrorValue();
    case ast::UnaryOperator::BitNot:
      if (v.IsInteger()) return NewIntValue(~v.intVal);
      return NewErrorValue();
    case ast::UnaryOperator::Not:
      if (v.IsInteger()) return NewBoolValue(v.intVal == 0);
      // A NaN is not equal to 0, so its negation is false, in line with logicalView, which counts
      // it as true.
      if (v.IsReal()) return NewBoolValue(v.AsReal() == 0);
      if (v.IsBool()) return NewBoolValue(v.intVal == 0);
      return NewErrorValue();
    case ast::UnaryOperator::Other:
      return NewErrorValue();
  }
  return NewErrorValue();
}

Value applyUnaryValue(std::string_view op, const Value& v) {
  ast::UnaryOperator o;
  if (!ast::UnaryOperatorFromText(op, &o)) o = ast::UnaryOperator::Other;
  return applyUnaryValue(o, v);
}

}  // namespace rovel
