// Evaluation entry points: each makes a fresh evaluator and is a recovery point for
// the cyclic-reference abort.
#include "rovel/evaluator.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel {

// ---- Expr ----

std::string Expr::String() const { return expr_ ? expr_->String() : "undefined"; }

std::string Expr::Unparse() const { return expr_ ? unparseExprString(expr_.get()) : "undefined"; }

std::string Expr::UnparseOld() const { return expr_ ? unparseExprStringOld(expr_.get()) : "undefined"; }

// Compares the trees by exprEqual, without evaluating either side.
bool Expr::Equal(const Expr& other) const { return exprEqual(expr_.get(), other.expr_.get()); }

bool Equal(const Expr* a, const Expr* b) {
  // Two null pointers are equal; a null and a non-null one are not.
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

Value Expr::Eval(const Rovel* scope) const {
  // An empty Expr stands for undefined, as it does in the printing methods above.
  if (!expr_) return NewUndefinedValue();
  Evaluator ev(scope);
  try {
    return ev.Evaluate(expr_);
  } catch (const cyclicEvalError&) {
    return NewErrorValue();
  }
}

Value Expr::EvalWithContext(const Rovel* scope, const Rovel* target) const {
  if (!expr_) return NewUndefinedValue();
  Evaluator ev(scope);
  // The binding is one-way: scope sees target, but from target's side TARGET means whatever target
  // itself is linked to. If either is null, nothing is bound and scope's own target applies.
  if (scope && target) ev.SetTargetBinding({scope, target, false});
  try {
    return ev.Evaluate(expr_);
  } catch (const cyclicEvalError&) {
    return NewErrorValue();
  }
}

base::Result<Expr> ParseExpr(std::string_view text) {
  auto e = parser::ParseExpr(text);
  if (!e) return std::unexpected(std::move(e).error());
  return Expr(std::move(*e));
}

// ---- Rovel ----

Value Rovel::EvaluateAttr(std::string_view name) const { return evaluateAttr(name, false, 0); }

// depth lets a caller already inside an evaluation pass on its level. The new evaluator knows none
// of that caller's active attributes, so the depth limit is what ends a cycle running through such
// calls.
Value Rovel::evaluateAttr(std::string_view name, bool noClock, int64_t depth) const {
  ast::ExprPtr expr = lookupInternal(name);
  // An attribute found under that name wins; the clock rule applies only when the lookup finds
  // none.
  bool currentTime = !expr && Evaluator::IsCurrentTimeName(name);
  if (!expr && !currentTime) return NewUndefinedValue();
  Evaluator ev(this);
  ev.setNoClock(noClock);
  ev.setDepth(depth);
  try {
    if (expr) return ev.Evaluate(expr);
    // This looks for a CurrentTime attribute in the parents before using the clock, and noClock
    // turns the clock's answer into undefined.
    return ev.ResolveRef(name, ast::ScopeNone);  // the CurrentTime rule
  } catch (const cyclicEvalError&) {
    return NewErrorValue();
  }
}

std::optional<int64_t> Rovel::EvaluateAttrInt(std::string_view name) const {
  Value v = EvaluateAttr(name);
  // No conversion takes place: 3.0 gives nullopt here and 3.0 from EvaluateAttrNumber.
  if (!v.IsInteger()) return std::nullopt;
  return v.intVal;
}

std::optional<double> Rovel::EvaluateAttrReal(std::string_view name) const {
  Value v = EvaluateAttr(name);
  // An integer result gives nullopt too; EvaluateAttrNumber is the one that widens it.
  if (!v.IsReal()) return std::nullopt;
  return v.AsReal();
}

std::optional<double> Rovel::EvaluateAttrNumber(std::string_view name) const {
  Value v = EvaluateAttr(name);
  if (v.IsInteger()) return static_cast<double>(v.intVal);
  if (v.IsReal()) return v.AsReal();
  return std::nullopt;
}

std::optional<std::string> Rovel::EvaluateAttrString(std::string_view name) const {
  Value v = EvaluateAttr(name);
  if (!v.IsString()) return std::nullopt;
  // Copied out, because the view belongs to v, which ends with this call.
  return std::string(v.StringView());
}

std::optional<bool> Rovel::EvaluateAttrBool(std::string_view name) const {
  Value v = EvaluateAttr(name);
  if (!v.IsBool()) return std::nullopt;
  return v.intVal != 0;
}

Value Rovel::EvaluateExpr(const ast::ExprPtr& expr) const {
  Evaluator ev(this);
  try {
    return ev.Evaluate(expr);
  } catch (const cyclicEvalError&) {
    return NewErrorValue();
  }
}

base::Result<Value> Rovel::EvaluateExprString(std::string_view text) const {
  auto parsed = parser::Parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const ast::NodePtr& node = *parsed;
  if (node && node->kind() == ast::NodeKind::Rovel) {
    const auto& tree = ast::As<ast::Rovel>(*node);
    // The text "[ x = 1 + 2 ]" parses as a record, and its single value is evaluated, giving 3.
    if (tree.Attributes.size() == 1) return EvaluateExpr(tree.Attributes[0]->Value);
    // A record with no attribute or several is an expression the evaluator refuses.
    return EvaluateExpr(std::static_pointer_cast<const ast::Rovel>(node));
  }
  // A null node and a bare assignment both fall through to the error below.
  if (node && node->kind() != ast::NodeKind::AttributeAssignment) {
    return EvaluateExpr(std::static_pointer_cast<const ast::Expr>(node));
  }
  return std::unexpected(base::Error::New("unable to extract expression from parsed result"));
}

Value Rovel::EvaluateExprWithTarget(const Expr* holder, const Rovel* target) const {
  if (!holder) return NewUndefinedValue();
  return holder->EvalWithContext(this, target);
}

Value Rovel::EvaluateExprAgainst(const ast::ExprPtr& expr, const Rovel* target) const {
  Evaluator ev(this);
  // Bound both ways, so TARGET inside the target leads back to this record. A null target is bound
  // as well and makes TARGET references undefined, even if this record has a target of its own.
  ev.SetTargetBinding({this, target, true});
  try {
    return ev.Evaluate(expr);
  } catch (const cyclicEvalError&) {
    return NewErrorValue();
  }
}

}  // namespace rovel
