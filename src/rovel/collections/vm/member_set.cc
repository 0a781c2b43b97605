/*
 * Turns membership tests against constant lists into set probes. At compile time emitMember and
 * emitStrListMember check that a call qualifies, build its set, append it to the program and emit
 * an instruction carrying the set's index; eval later answers for one value. build and eval have
 * to agree on how elements are stored: which container each type goes to, when strings are
 * lowered, and when fewStrs is filled.
 */
#include "rovel/collections/vm/member_set.h"

#include <cmath>
#include <cstring>

#include "rovel/builtins/builtins_strlist.h"
#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/wire/format.h"
#include "rovel/evaluator.h"

namespace rovel::vm {

using ast::As;
using ast::NodeKind;

namespace {

bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

// Bytes outside A to Z stay as they are, so "ÄBC" becomes "Äbc" and does not match "äbc".
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (isUpperAscii(c)) c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Walks parentheses and unary operators iteratively, so a long chain cannot exhaust
// the stack.
bool isConstScalar(const ast::Expr* e) {
  while (e) {
    switch (e->kind()) {
      case NodeKind::BooleanLiteral:
      case NodeKind::StringLiteral:
      case NodeKind::UndefinedLiteral:
      case NodeKind::IntegerLiteral:
      case NodeKind::RealLiteral:
      case NodeKind::ErrorLiteral:
        return true;
      case NodeKind::ParenExpr:
        e = As<ast::ParenExpr>(*e).Inner.get();
        break;
      case NodeKind::UnaryOp:
        e = As<ast::UnaryOp>(*e).Operand.get();
        break;
      default:
        // Binary operators, calls, references and nested lists end here: -1 qualifies as a unary
        // operator over a literal, 1 + 1 does not.
        return false;
    }
  }
  return false;
}

const ast::Expr* throughParens(const ast::Expr* e) {
  while (e && e->kind() == NodeKind::ParenExpr) e = As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

bool isScalar(const Value& v) { return !v.IsList() && !v.IsRovel(); }

// Shared by build and eval: up to this count fewStrs holds every string, above it fewStrs is empty
// and eval has to use the hash set.
constexpr size_t kFewStrings = 8;

}  // namespace

memberSet memberSet::build(bool identical, std::span<const Value> values) {
  memberSet s;
  s.identical = identical;
  for (const Value& v : values) {
    if (v.IsUndefined()) {
      s.hasUndef = true;
    } else if (v.IsError()) {
      s.hasError = true;
    } else if (v.IsBool()) {
      bool b = v.intVal != 0;
      // identicalMember keeps booleans apart from numbers; for member, true is stored as 1 and
      // 1.0, so a probe of 1 finds it.
      if (identical) {
        (b ? s.boolTrue : s.boolFalse) = true;
      } else {
        s.ints.insert(b ? 1 : 0);
        s.intReals.insert(b ? 1.0 : 0.0);
      }
    } else if (v.IsInteger()) {
      s.ints.insert(v.intVal);
      // Kept out of reals so that integers compare exactly. 9007199254740993 rounds to
      // 9007199254740992.0 as a double; in reals, that entry would make the integer probe
      // 9007199254740992 match wrongly.
      if (!identical) s.intReals.insert(static_cast<double>(v.intVal));
    } else if (v.IsReal()) {
      double r = v.AsReal();
      // NaN equals nothing, itself included, so a stored one could never be found.
      if (!std::isnan(r)) s.reals.insert(r);
    } else if (v.IsString()) {
      s.strs.insert(identical ? std::string(v.StringView()) : lowerAscii(v.StringView()));
    }
  }
  if (s.strs.size() <= kFewStrings) s.fewStrs.assign(s.strs.begin(), s.strs.end());
  return s;
}

Value memberSet::eval(const Value& v) const {
  // For member an undefined or error probe decides the result alone, whatever the list holds; the
  // two flags matter only to identicalMember.
  if (v.IsUndefined()) return identical ? NewBoolValue(hasUndef) : Value{};
  if (v.IsError()) return identical ? NewBoolValue(hasError) : NewErrorValue();
  if (v.IsBool()) {
    bool b = v.intVal != 0;
    if (identical) return NewBoolValue(b ? boolTrue : boolFalse);
    return NewBoolValue(ints.contains(b ? 1 : 0) || reals.contains(b ? 1.0 : 0.0));
  }
  if (v.IsInteger()) {
    if (ints.contains(v.intVal)) return NewBoolValue(true);
    return NewBoolValue(!identical && !reals.empty() && reals.contains(static_cast<double>(v.intVal)));
  }
  if (v.IsReal()) {
    double r = v.AsReal();
    if (reals.contains(r)) return NewBoolValue(true);
    // member(2.0, { 2 }) succeeds here: reals is empty, but the integer left 2.0 in intReals.
    return NewBoolValue(!identical && !intReals.empty() && intReals.contains(r));
  }
  if (v.IsString()) {
    std::string_view s = v.StringView();
    if (strs.size() <= kFewStrings) {
      for (const std::string& e : fewStrs) {
        if (identical ? e == s : wire::FoldEqualBytes(s, e)) return NewBoolValue(true);
      }
      return NewBoolValue(false);
    }
    if (identical) return NewBoolValue(strs.contains(s));
    size_t i = 0;
    while (i < s.size() && !isUpperAscii(s[i])) ++i;
    // No capitals means the probe already has the stored form. Otherwise i is the first capital,
    // and lowering can start there.
    if (i == s.size()) return NewBoolValue(strs.contains(s));
    // Short strings are lowered on the stack so a lookup allocates nothing.
    char buf[64];
    if (s.size() <= sizeof buf) {
      std::memcpy(buf, s.data(), s.size());
      for (size_t j = i; j < s.size(); ++j) {
        if (isUpperAscii(buf[j])) buf[j] = static_cast<char>(buf[j] + ('a' - 'A'));
      }
      return NewBoolValue(strs.contains(std::string_view(buf, s.size())));
    }
    return NewBoolValue(strs.contains(lowerAscii(s)));
  }
  return NewErrorValue();  // lists and records
}

strListSet strListSet::build(std::string_view text, std::string_view delims) {
  strListSet s;
  // Copies each item into an owned string, so the set does not depend on the text it was cut from.
  for (std::string_view item : SplitStringList(text, delims)) s.elems.emplace(item);
  return s;
}

Value strListSet::eval(const Value& v) const {
  std::optional<std::string_view> s = StringListArg(v);
  if (!s) return NewErrorValue();
  return NewBoolValue(elems.contains(*s));
}

std::optional<std::vector<Value>> constListOf(const ast::ExprPtr& expr) {
  const ast::Expr* e = throughParens(expr.get());
  if (!e || e->kind() != NodeKind::ListLiteral) return std::nullopt;
  const auto& l = As<ast::ListLiteral>(*e);
  // Every element is checked by its form before any is evaluated. An empty list passes and gives
  // an empty vector, not nullopt.
  for (const auto& el : l.Elements) {
    if (!isConstScalar(el.get())) return std::nullopt;
  }
  std::vector<Value> out;
  out.reserve(l.Elements.size());
  Evaluator ev;
  for (const auto& el : l.Elements) {
    Value v = ev.RecoverCyclic([&] { return ev.Evaluate(el); });
    if (!isScalar(v)) return std::nullopt;
    out.push_back(std::move(v));
  }
  return out;
}

bool compiler::emitMember(const ast::FunctionCall& call) {
  if (call.Args.size() != 2) return false;
  std::string lower = ast::LowerName(call.Name);
  bool identical = lower == "identicalmember";
  if (!identical && lower != "member") return false;
  // All checks come before the first emit, so a false return leaves the program untouched.
  std::optional<std::vector<Value>> values = constListOf(call.Args[1]);
  if (!values) return false;
  emit(call.Args[0]);
  p->members.push_back(std::make_shared<const memberSet>(memberSet::build(identical, *values)));
  // The index is taken after the push because emitting the first argument may add sets of its own,
  // as in member(member(a, { 1 }), { true }).
  put(OpMember, static_cast<int32_t>(p->members.size() - 1));
  return true;
}

bool compiler::emitStrListMember(const ast::FunctionCall& call) {
  if (call.Args.size() != 2 && call.Args.size() != 3) return false;
  if (ast::LowerName(call.Name) != "stringlistmember") return false;
  auto literal = [](const ast::ExprPtr& a) -> const ast::StringLiteral* {
    const ast::Expr* e = throughParens(a.get());
    return e && e->kind() == NodeKind::StringLiteral ? &As<ast::StringLiteral>(*e) : nullptr;
  };
  const ast::StringLiteral* list = literal(call.Args[1]);
  if (!list) return false;
  std::string_view delims;
  if (call.Args.size() == 3) {
    const ast::StringLiteral* d = literal(call.Args[2]);
    // A third argument that is present but not a literal rules the call out, since the items could
    // not be cut at compile time.
    if (!d) return false;
    delims = d->Value;
  }
  emit(call.Args[0]);
  p->strLists.push_back(std::make_shared<const strListSet>(strListSet::build(list->Value, delims)));
  put(OpStrListMember, static_cast<int32_t>(p->strLists.size() - 1));
  return true;
}

}  // namespace rovel::vm
