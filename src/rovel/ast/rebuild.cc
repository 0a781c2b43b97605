/*
 * Makes the copy step of a bottom-up tree rewrite: given a node and its new children, it returns
 * the node itself if nothing changed and otherwise a new node of the same kind. Change is judged
 * by pointer identity, so untouched subtrees stay shared between the old tree and the new one. The
 * children must come in the order and number that ForEachExprChild yields, because they are
 * matched by position alone.
 */
#include "rovel/ast/rebuild.h"

#include <algorithm>
#include <initializer_list>

namespace rovel::ast {

namespace {

// Reads one entry of kids per entry of old without checking the size, so kids must be at least
// that long. An equal-looking but separately built child counts as changed.
bool same(std::span<const ExprPtr> kids, std::initializer_list<const ExprPtr*> old) {
  size_t i = 0;
  for (const ExprPtr* o : old) {
    if (kids[i++] != *o) return false;
  }
  return true;
}

// The four-iterator form of std::equal also compares lengths, so a shorter or longer list is a
// change and not an overrun.
bool sameList(std::span<const ExprPtr> kids, const std::vector<ExprPtr>& old) {
  return std::equal(kids.begin(), kids.end(), old.begin(), old.end());
}

}  // namespace

ExprPtr WithChildren(const ExprPtr& n, std::span<const ExprPtr> kids) {
  switch (n->kind()) {
    case NodeKind::Rovel: {
      const auto& r = As<Rovel>(*n);
      bool changed = false;
      std::vector<AssignmentPtr> attrs;
      attrs.reserve(r.Attributes.size());
      for (size_t i = 0; i < r.Attributes.size(); i++) {
        const AssignmentPtr& a = r.Attributes[i];
        // An absent assignment still takes up a slot in kids, which keeps index i in step with the
        // attributes. It is carried over as null whatever its slot holds.
        if (!a || kids[i] == a->Value) {
          attrs.push_back(a);
          continue;
        }
        // Only the assignment whose value changed is made anew; its siblings are shared with the
        // old record.
        attrs.push_back(std::make_shared<AttributeAssignment>(a->Name, kids[i]));
        changed = true;
      }
      return changed ? std::make_shared<Rovel>(std::move(attrs)) : n;
    }
    case NodeKind::RecordLiteral: {
      const auto& r = As<RecordLiteral>(*n);
      if (kids[0] == r.Record) return n;
      RovelPtr rec;
      // The cast is unchecked, hence the kind test before it. A child of another kind leaves rec
      // null.
      if (kids[0] && kids[0]->kind() == NodeKind::Rovel) rec = std::static_pointer_cast<const Rovel>(kids[0]);
      return std::make_shared<RecordLiteral>(std::move(rec));
    }
    case NodeKind::BinaryOp: {
      const auto& b = As<BinaryOp>(*n);
      if (same(kids, {&b.Left, &b.Right})) return n;
      // The old node is passed along so that the operator survives, including one given as text
      // such as "+=".
      return std::make_shared<BinaryOp>(b, kids[0], kids[1]);
    }
    case NodeKind::UnaryOp: {
      const auto& u = As<UnaryOp>(*n);
      if (same(kids, {&u.Operand})) return n;
      return std::make_shared<UnaryOp>(u, kids[0]);
    }
    case NodeKind::ListLiteral: {
      const auto& l = As<ListLiteral>(*n);
      if (sameList(kids, l.Elements)) return n;
      // The pointers are copied out because kids may view Rebuild's result stack, which is cut
      // back as soon as post returns.
      return std::make_shared<ListLiteral>(std::vector<ExprPtr>(kids.begin(), kids.end()));
    }
    case NodeKind::FunctionCall: {
      const auto& f = As<FunctionCall>(*n);
      if (sameList(kids, f.Args)) return n;
      return std::make_shared<FunctionCall>(f.Name, std::vector<ExprPtr>(kids.begin(), kids.end()));
    }
    case NodeKind::ConditionalExpr: {
      const auto& c = As<ConditionalExpr>(*n);
      if (same(kids, {&c.Condition, &c.TrueExpr, &c.FalseExpr})) return n;
      return std::make_shared<ConditionalExpr>(kids[0], kids[1], kids[2]);
    }
    case NodeKind::ElvisExpr: {
      const auto& e = As<ElvisExpr>(*n);
      if (same(kids, {&e.Left, &e.Right})) return n;
      return std::make_shared<ElvisExpr>(kids[0], kids[1]);
    }
    case NodeKind::SelectExpr: {
      const auto& s = As<SelectExpr>(*n);
      if (same(kids, {&s.Record})) return n;
      return std::make_shared<SelectExpr>(kids[0], s.Attr);
    }
    case NodeKind::SubscriptExpr: {
      const auto& s = As<SubscriptExpr>(*n);
      if (same(kids, {&s.Container, &s.Index})) return n;
      return std::make_shared<SubscriptExpr>(kids[0], kids[1]);
    }
    case NodeKind::ParenExpr: {
      const auto& p = As<ParenExpr>(*n);
      if (same(kids, {&p.Inner})) return n;
      return std::make_shared<ParenExpr>(kids[0]);
    }
    default:  // literals and references have no children
      return n;
  }
}

}  // namespace rovel::ast
