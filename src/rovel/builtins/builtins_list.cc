/*
 * Searches lists for a value and compares list elements with a value, stopping at the first
 * element that decides the result. Each built-in checks its arguments in a fixed order, since that
 * order settles whether undefined or error wins, and then walks the list through a ListWalker with
 * one scratch value reused for lazy elements. anycompare and allcompare share CompareAll and
 * differ in one flag.
 */
#include "rovel/builtins/builtins_list.h"

#include <string_view>

#include "rovel/builtins/builtins_internal.h"
#include "rovel/operators.h"

namespace rovel {

namespace {

using builtins_internal::ListWalker;

bool IsTrue(const Value& v) { return v.IsBool() && v.intVal != 0; }
bool IsCompound(const Value& v) { return v.IsList() || v.IsRovel(); }

// The operator named by one of the ten texts anycompare and allcompare accept.
bool CompareOperator(std::string_view text, ast::BinaryOperator* op) {
  using Op = ast::BinaryOperator;
  // Matching is exact, including case, and *op is written only on success.
  static constexpr struct {
    std::string_view text;
    Op op;
  } kOps[] = {
      {"<", Op::Lt},   {"<=", Op::Le}, {">", Op::Gt},      {">=", Op::Ge},  {"==", Op::Eq},
      {"!=", Op::Ne},  {"is", Op::Is}, {"isnt", Op::Isnt}, {"=?=", Op::Is}, {"=!=", Op::Isnt},
  };
  for (const auto& o : kOps) {
    if (o.text == text) {
      *op = o.op;
      return true;
    }
  }
  return false;
}

Value CompareAll(Evaluator& ev, std::span<const Value> args, bool all) {
  if (args.size() != 3) return NewErrorValue();
  const Value& op = args[0];
  const Value& list = args[1];
  const Value& x = args[2];
  if (op.IsUndefined()) return NewUndefinedValue();
  ast::BinaryOperator o;
  if (!op.IsString() || !CompareOperator(op.StringView(), &o)) return NewErrorValue();
  if (list.IsUndefined()) return NewUndefinedValue();
  if (!list.IsList() || x.IsError()) return NewErrorValue();
  ListWalker w(&ev, list);
  Value scratch;
  for (int64_t i = 0; i < w.size(); i++) {
    Value r = applyBinaryValues(o, w.at(i, scratch), x);
    if (r.IsError()) return r;
    // For any, the first true result decides; for all, the first result that is not true,
    // undefined included. With "<", {1, 5} and 3, any returns true at 1 and all returns false at
    // 5. An empty list gives false for any and true for all.
    if (IsTrue(r) != all) return NewBoolValue(!all);
  }
  return NewBoolValue(all);
}

}  // namespace

Value BuiltinMember(Evaluator& ev, std::span<const Value> args) {
  if (args.size() != 2) return NewErrorValue();
  const Value& x = args[0];
  const Value& list = args[1];
  // Undefined is tested before error, so an undefined argument wins even when the other is an
  // error.
  if (x.IsUndefined() || list.IsUndefined()) return NewUndefinedValue();
  if (x.IsError() || list.IsError() || !list.IsList() || IsCompound(x)) return NewErrorValue();
  ListWalker w(&ev, list);
  Value scratch;
  for (int64_t i = 0; i < w.size(); i++) {
    // A comparison that yields undefined or error counts as no match, and the search goes on.
    if (IsTrue(valuesEqual(w.at(i, scratch), x))) return NewBoolValue(true);
  }
  return NewBoolValue(false);
}

Value BuiltinIdenticalMember(Evaluator& ev, std::span<const Value> args) {
  if (args.size() != 2) return NewErrorValue();
  const Value& x = args[0];
  const Value& list = args[1];
  if (list.IsUndefined()) return NewUndefinedValue();
  // Unlike in BuiltinMember, x may be undefined or an error here, as it is compared by the Is
  // operator.
  if (!list.IsList() || IsCompound(x)) return NewErrorValue();
  ListWalker w(&ev, list);
  Value scratch;
  for (int64_t i = 0; i < w.size(); i++) {
    if (IsTrue(applyBinaryValues(ast::BinaryOperator::Is, x, w.at(i, scratch)))) return NewBoolValue(true);
  }
  return NewBoolValue(false);
}

Value BuiltinAnyCompare(Evaluator& ev, std::span<const Value> args) { return CompareAll(ev, args, false); }
Value BuiltinAllCompare(Evaluator& ev, std::span<const Value> args) { return CompareAll(ev, args, true); }

}  // namespace rovel
