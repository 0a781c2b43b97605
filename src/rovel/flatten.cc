// The flattener: rewrites an expression into a simpler one that means the same in the
// scope of a record. References to attributes the record defines become their
// values, operators and conditionals over constants fold into literals, everything
// else stays an expression. The input tree is never changed; unchanged leaves are
// shared with it.
#include <chrono>
#include <optional>
#include <span>

#include "rovel/ast/rebuild.h"
#include "rovel/evaluator.h"
#include "rovel/internal.h"
#include "rovel/operators.h"
#include "rovel/record.h"

namespace rovel {

namespace {

enum class Clock { kRead, kKeep, kPinned };

// Subtrees deeper than this are kept as they are (the evaluator stops at the same
// depth, and folding is an optimization of what it would compute).
constexpr int kMaxFlattenDepth = static_cast<int>(kEvalDepthLimit);

bool IsOperatorNode(const ast::Expr* e) {
  if (!e) return false;
  switch (e->kind()) {
    case ast::NodeKind::UnaryOp:
    case ast::NodeKind::BinaryOp:
    case ast::NodeKind::ElvisExpr:
    case ast::NodeKind::ConditionalExpr:
      return true;
    default:
      return false;
  }
}

// A literal other than undefined: the operand has a value.
bool HasValue(const ast::Expr* e) { return isLiteralExpr(e) && e->kind() != ast::NodeKind::UndefinedLiteral; }

bool IsLogicalTyped(const ast::Expr* e) {
  while (e && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  if (!e) return false;
  switch (e->kind()) {
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::ErrorLiteral:
    case ast::NodeKind::BooleanLiteral:
      return true;
    case ast::NodeKind::UnaryOp:
      return ast::As<ast::UnaryOp>(*e).Op == ast::UnaryOperator::Not;
    case ast::NodeKind::BinaryOp: {
      ast::BinaryOperator op = ast::As<ast::BinaryOp>(*e).Op;
      return comparisonKind(op) != 0 || op == ast::BinaryOperator::And || op == ast::BinaryOperator::Or;
    }
    default:
      return false;
  }
}

// The logical state of a literal's value; kStateError stands for "neither".
LogicalState LiteralState(const ast::ExprPtr& e) {
  Value v = exprToValue(e);
  if (v.IsUndefined()) return kStateUndefined;
  if (v.IsBool() || v.IsNumber()) return logicalView(v);
  return kStateError;
}

class flattener {
 public:
  flattener(const Rovel* record, Clock clock, int64_t pinnedNow, bool keepLists)
      : record_(record), clock_(clock), pinnedNow_(pinnedNow), keepLists_(keepLists) {}

  // Iterative (ast::Rebuild): a tree of any height is safe to flatten; below
  // kMaxFlattenDepth open nodes a subtree is kept as it is.
  ast::ExprPtr flatten(const ast::ExprPtr& e) {
    return ast::Rebuild(
        e, [this](const ast::ExprPtr& n) { return enter(n); },
        [this](const ast::ExprPtr& n, std::span<const ast::ExprPtr> kids) {
          --depth_;
          return leave(n, kids);
        });
  }

 private:
  // The node's replacement when its children are not flattened; nullopt descends.
  std::optional<ast::ExprPtr> enter(const ast::ExprPtr& e) {
    using ast::NodeKind;
    if (depth_ > kMaxFlattenDepth) return e;
    switch (e->kind()) {
      case NodeKind::AttributeReference:
        return reference(e);
      case NodeKind::ParenExpr:
      case NodeKind::UnaryOp:
      case NodeKind::BinaryOp:
      case NodeKind::ConditionalExpr:
      case NodeKind::ElvisExpr:
      case NodeKind::FunctionCall:
      case NodeKind::SelectExpr:
      case NodeKind::SubscriptExpr:
        break;
      case NodeKind::ListLiteral:
        if (keepLists_) return e;
        break;
      default:  // literals, record literals, a bare tree record
        return e;
    }
    ++depth_;
    return std::nullopt;
  }

  // The node over its flattened children, folded where they allow.
  ast::ExprPtr leave(const ast::ExprPtr& e, std::span<const ast::ExprPtr> kids) {
    using ast::As;
    using ast::NodeKind;
    switch (e->kind()) {
      case NodeKind::ParenExpr: {
        const ast::ExprPtr& inner = kids[0];
        if (!inner) return nullptr;
        if (IsOperatorNode(inner.get())) return ast::Parenthesize(inner);
        return inner;
      }
      case NodeKind::UnaryOp: {
        const auto& u = As<ast::UnaryOp>(*e);
        const ast::ExprPtr& x = kids[0];
        if (HasValue(x.get())) {
          Value r = applyUnaryValue(u.Op, exprToValue(x));
          if (!r.IsUndefined() && !r.IsError()) return valueToExpr(r);
        }
        return std::make_shared<ast::UnaryOp>(u, x);
      }
      case NodeKind::BinaryOp:
        return binary(As<ast::BinaryOp>(*e), kids[0], kids[1]);
      case NodeKind::ConditionalExpr: {
        const ast::ExprPtr& cond = kids[0];
        if (cond && cond->kind() == NodeKind::BooleanLiteral) {
          return As<ast::BooleanLiteral>(*cond).Value ? kids[1] : kids[2];
        }
        return std::make_shared<ast::ConditionalExpr>(cond, kids[1], kids[2]);
      }
      case NodeKind::ElvisExpr: {
        const ast::ExprPtr& l = kids[0];
        if (l && l->kind() == NodeKind::UndefinedLiteral) return kids[1];
        return std::make_shared<ast::ElvisExpr>(l, kids[1]);
      }
      case NodeKind::FunctionCall: {
        const auto& f = As<ast::FunctionCall>(*e);
        if (kids.size() == 3 && foldCompare(f.Name, "ifthenelse") == 0 && kids[0] &&
            kids[0]->kind() == NodeKind::BooleanLiteral) {
          return As<ast::BooleanLiteral>(*kids[0]).Value ? kids[1] : kids[2];
        }
        return std::make_shared<ast::FunctionCall>(f.Name, std::vector<ast::ExprPtr>(kids.begin(), kids.end()));
      }
      case NodeKind::ListLiteral:
        return std::make_shared<ast::ListLiteral>(std::vector<ast::ExprPtr>(kids.begin(), kids.end()));
      case NodeKind::SelectExpr:
        return std::make_shared<ast::SelectExpr>(kids[0], As<ast::SelectExpr>(*e).Attr);
      case NodeKind::SubscriptExpr:
        return std::make_shared<ast::SubscriptExpr>(kids[0], kids[1]);
      default:
        return e;
    }
  }

  ast::ExprPtr reference(const ast::ExprPtr& e) {
    const auto& ref = ast::As<ast::AttributeReference>(*e);
    if (ref.Scope == ast::ScopeNone && record_->Lookup(ref.Name)) {
      return valueToExpr(record_->evaluateAttr(ref.Name, false));
    }
    if (!Evaluator::IsCurrentTimeRef(ref)) return e;
    for (const Rovel* r = record_; r; r = r->GetParent().get()) {
      if (r->lookupNorm("currenttime")) return e;  // defined: kept
      if (r->lexicalParent()) break;
    }
    switch (clock_) {
      case Clock::kRead: {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return std::make_shared<ast::IntegerLiteral>(static_cast<int64_t>(secs.count()));
      }
      case Clock::kPinned:
        return std::make_shared<ast::IntegerLiteral>(pinnedNow_);
      default:
        return e;
    }
  }

  ast::ExprPtr binary(const ast::BinaryOp& b, const ast::ExprPtr& l, const ast::ExprPtr& r) {
    if (b.Op == ast::BinaryOperator::And || b.Op == ast::BinaryOperator::Or) {
      if (ast::ExprPtr folded = foldLogical(b.Op, l, r)) return folded;
      return std::make_shared<ast::BinaryOp>(b, l, r);
    }
    if ((b.Op == ast::BinaryOperator::Is || b.Op == ast::BinaryOperator::Isnt) && isLiteralExpr(l.get()) &&
        isLiteralExpr(r.get())) {
      Value v = applyBinaryValues(b.Op, exprToValue(l), exprToValue(r));
      if (v.IsBool()) return std::make_shared<ast::BooleanLiteral>(v.intVal != 0);
    }
    if (HasValue(l.get()) && HasValue(r.get())) {
      Value v = applyBinaryValues(b.Op, exprToValue(l), exprToValue(r));
      if (!v.IsUndefined() && !v.IsError()) return valueToExpr(v);
    }
    return std::make_shared<ast::BinaryOp>(b, l, r);
  }

  // && and || with constant operands; null when not decided.
  static ast::ExprPtr foldLogical(ast::BinaryOperator op, const ast::ExprPtr& l, const ast::ExprPtr& r) {
    bool isAnd = op == ast::BinaryOperator::And;
    bool litL = isLiteralExpr(l.get()), litR = isLiteralExpr(r.get());
    if (litL && litR) return valueToExpr(applyBinaryValues(op, exprToValue(l), exprToValue(r)));
    if (litL) {
      LogicalState s = LiteralState(l);
      if (s == kStateError) return ast::Error();
      if (isAnd && s == kStateFalse) return std::make_shared<ast::BooleanLiteral>(false);
      if (!isAnd && s == kStateTrue) return std::make_shared<ast::BooleanLiteral>(true);
      if ((isAnd && s == kStateTrue) || (!isAnd && s == kStateFalse)) return IsLogicalTyped(r.get()) ? r : nullptr;
      return nullptr;
    }
    if (litR) {
      LogicalState s = LiteralState(r);
      if ((isAnd && s == kStateTrue) || (!isAnd && s == kStateFalse)) return IsLogicalTyped(l.get()) ? l : nullptr;
    }
    return nullptr;
  }

  const Rovel* record_;
  Clock clock_;
  int64_t pinnedNow_;
  bool keepLists_;
  int depth_ = 0;  // nodes open above the one being entered
};

}  // namespace

ast::ExprPtr Evaluator::FoldConstants(const ast::ExprPtr& expr) {
  if (!expr) return nullptr;
  auto empty = Rovel::New();
  return flattener(empty.get(), Clock::kKeep, 0, true).flatten(expr);
}

ast::ExprPtr Evaluator::FoldConstantsAt(const ast::ExprPtr& expr, int64_t t) {
  if (!expr) return nullptr;
  auto empty = Rovel::New();
  return flattener(empty.get(), Clock::kPinned, t, true).flatten(expr);
}

Expr Expr::FoldConstants() const { return Expr(Evaluator::FoldConstants(expr_)); }

std::optional<Expr> Rovel::Flatten(const Expr* holder) const {
  if (!holder) return std::nullopt;
  return Expr(flattener(this, Clock::kRead, 0, false).flatten(holder->AST()));
}

}  // namespace rovel
