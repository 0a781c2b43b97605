// The operators of the record language over Values: the result for every pair of
// kinds, undefined and error propagation, wrapping integer and checked real
// arithmetic, shifts, case-insensitive string order, three-valued && and ||. The tree
// evaluator, the built-ins and the compiled engine all use these, so that every
// evaluation path gives the same results. Every operator has a defined result for
// every input (INT64_MIN / -1, shifts by any count, ...). Pure functions, safe from
// any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {

// The binary operator applied to two evaluated values.
Value applyBinaryValues(ast::BinaryOperator op, const Value& left, const Value& right);
// An operator text outside the 21 gives error.
Value applyBinaryValues(std::string_view op, const Value& left, const Value& right);
Value applyUnaryValue(ast::UnaryOperator op, const Value& v);
Value applyUnaryValue(std::string_view op, const Value& v);

// Logical state: false, true, undefined, error (booleans and integers true when
// non-zero, reals when non-zero or NaN, undefined undefined, anything else error).
enum LogicalState : int { kStateFalse = 0, kStateTrue = 1, kStateUndefined = 2, kStateError = 3 };
inline LogicalState logicalView(const Value& v) {
  switch (v.valueType) {
    case ValueType::Undefined:
      return kStateUndefined;
    case ValueType::Boolean:
    case ValueType::Integer:
      return v.intVal != 0 ? kStateTrue : kStateFalse;
    case ValueType::Real:
      return v.AsReal() != 0 || std::isnan(v.AsReal()) ? kStateTrue : kStateFalse;
    default:
      return kStateError;
  }
}
Value mapState(LogicalState s);
// && and || on two logical states.
inline LogicalState evaluateAnd(LogicalState l, LogicalState r) {
  if (l == kStateFalse) return kStateFalse;
  if (l == kStateError) return kStateError;
  if (r == kStateFalse) return kStateFalse;
  if (r == kStateError) return kStateError;
  if (l == kStateTrue && r == kStateTrue) return kStateTrue;
  return kStateUndefined;
}
inline LogicalState evaluateOr(LogicalState l, LogicalState r) {
  if (l == kStateTrue) return kStateTrue;
  if (l == kStateError) return kStateError;
  if (r == kStateTrue) return kStateTrue;
  if (r == kStateError) return kStateError;
  if (l == kStateFalse && r == kStateFalse) return kStateFalse;
  return kStateUndefined;
}

// The logical state numbered for compiled code: 0 true, 1 false, 2 undefined, 3 error.
int ConditionState(const Value& v);

// -1, 0 or +1: bytes compared with A-Z folded to a-z, a prefix before the longer.
int CompareStringsFold(std::string_view a, std::string_view b);

// The rule of == alone (built-ins): an undefined operand gives undefined even when
// the other is error; otherwise as the operator.
Value valuesEqual(const Value& a, const Value& b);

// Comparison kinds: 1 <, 2 <=, 3 >, 4 >=, 5 ==, 6 !=, 7 is, 8 isnt; 0 otherwise.
inline int comparisonKind(ast::BinaryOperator op) {
  // Indexed by the operator's fixed number.
  static constexpr int8_t kKinds[ast::kBinaryOperatorCount] = {0, 0, 0, 0, 0, 1, 3, 2, 4, 5, 6,
                                                               0, 0, 0, 0, 0, 0, 0, 0, 7, 8};
  auto i = static_cast<size_t>(op);
  return i < ast::kBinaryOperatorCount ? kKinds[i] : 0;
}

// A comparison operand without ownership: what both the general path and the literal
// fast path compare, so that the two agree by construction.
struct ScalarOperand {
  ValueType type = ValueType::Undefined;
  int64_t i = 0;  // boolean 0/1, integer, or real bits
  std::string_view s;
};
inline ScalarOperand scalarOf(const Value& v) { return {v.valueType, v.intVal, v.StringView()}; }
// A comparison (kind 1..8) with the full propagation rules of the operators.
Value compareScalars(int kind, const ScalarOperand& l, const ScalarOperand& r);

// compareScalars as a logical state (a comparison gives a boolean, undefined or
// error), with the two commonest shapes (integer with integer, string with string,
// under the six comparison operators) decided inline.
inline LogicalState compareScalarsState(int kind, const ScalarOperand& l, const ScalarOperand& r) {
  if (kind <= 6 && l.type == r.type) {
    int c;
    if (l.type == ValueType::Integer) {
      c = (l.i > r.i) - (l.i < r.i);
    } else if (l.type == ValueType::String) {
      // Folding is ASCII only: strings of different lengths are never equal.
      if (kind >= 5 && l.s.size() != r.s.size()) return kind == 5 ? kStateFalse : kStateTrue;
      c = CompareStringsFold(l.s, r.s);
    } else {
      return logicalView(compareScalars(kind, l, r));
    }
    bool b = kind == 1 ? c < 0 : kind == 2 ? c <= 0 : kind == 3 ? c > 0 : kind == 4 ? c >= 0 : kind == 5 ? c == 0 : c != 0;
    return b ? kStateTrue : kStateFalse;
  }
  return logicalView(compareScalars(kind, l, r));
}

}  // namespace rovel
