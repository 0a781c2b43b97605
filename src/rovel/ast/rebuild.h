// Rebuilding a syntax tree bottom-up without recursion. The walkers that return a
// changed copy of a tree (hiding attributes, folding constants, rewriting references
// into another record's frame) share this traversal, so that a tree of any height,
// as a few bytes of request text can build, is rewritten within a fixed stack.
//
// Threads: pure functions of their arguments; the callbacks run on the calling thread.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"

namespace rovel::ast {

// Calls `f(const ExprPtr&)` for each expression child of `n` in written order, absent
// ones as null: a record's children are its attribute values (null for an absent
// assignment), a record literal's child is its record.
template <typename F>
void ForEachExprChild(const Expr& n, F&& f) {
  switch (n.kind()) {
    case NodeKind::Rovel:
      for (const auto& a : As<Rovel>(n).Attributes) f(a ? a->Value : ExprPtr());
      break;
    case NodeKind::RecordLiteral:
      f(ExprPtr(As<RecordLiteral>(n).Record));
      break;
    case NodeKind::BinaryOp:
      f(As<BinaryOp>(n).Left);
      f(As<BinaryOp>(n).Right);
      break;
    case NodeKind::UnaryOp:
      f(As<UnaryOp>(n).Operand);
      break;
    case NodeKind::ListLiteral:
      for (const auto& e : As<ListLiteral>(n).Elements) f(e);
      break;
    case NodeKind::FunctionCall:
      for (const auto& e : As<FunctionCall>(n).Args) f(e);
      break;
    case NodeKind::ConditionalExpr:
      f(As<ConditionalExpr>(n).Condition);
      f(As<ConditionalExpr>(n).TrueExpr);
      f(As<ConditionalExpr>(n).FalseExpr);
      break;
    case NodeKind::ElvisExpr:
      f(As<ElvisExpr>(n).Left);
      f(As<ElvisExpr>(n).Right);
      break;
    case NodeKind::SelectExpr:
      f(As<SelectExpr>(n).Record);
      break;
    case NodeKind::SubscriptExpr:
      f(As<SubscriptExpr>(n).Container);
      f(As<SubscriptExpr>(n).Index);
      break;
    case NodeKind::ParenExpr:
      f(As<ParenExpr>(n).Inner);
      break;
    default:  // literals and references
      break;
  }
}

// A node like `n` (its kind, operator, names and scope) over `kids`, given in
// ForEachExprChild order; `n` itself when every child is the one it already has.
// A record literal's child must be a record or null (anything else reads as null).
ExprPtr WithChildren(const ExprPtr& n, std::span<const ExprPtr> kids);

// Rebuilds `root` bottom-up with a stack of its own. Each node is offered to
// `pre(const ExprPtr&) -> std::optional<ExprPtr>` first: a value replaces the node and
// its children are not visited. On nullopt the children are rebuilt in written order
// and `post(const ExprPtr& node, std::span<const ExprPtr> kids) -> ExprPtr` gives the
// node's replacement. pre and post of one node bracket those of its children, so a
// caller may keep state per open node (scopes, depth) on a stack of its own. Absent
// children stay null without a call. Work and memory are linear in the tree's size.
template <typename Pre, typename Post>
ExprPtr Rebuild(const ExprPtr& root, Pre&& pre, Post&& post) {
  struct Frame {
    ExprPtr node;
    size_t kids = 0;  // where the results of its children start in `done`
    bool open = false;
  };
  std::vector<Frame> stack;
  std::vector<ExprPtr> done;  // results of finished nodes whose parents are still open
  stack.push_back({root});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.node) {
      done.emplace_back();
      stack.pop_back();
      continue;
    }
    if (!f.open) {
      if (std::optional<ExprPtr> r = pre(f.node)) {
        done.push_back(std::move(*r));
        stack.pop_back();
        continue;
      }
      f.open = true;
      f.kids = done.size();
      const ExprPtr node = f.node;  // `f` moves when the stack grows
      const size_t first = stack.size();
      ForEachExprChild(*node, [&](const ExprPtr& c) { stack.push_back({c}); });
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
      continue;
    }
    ExprPtr out = post(f.node, std::span<const ExprPtr>(done.data() + f.kids, done.size() - f.kids));
    done.resize(f.kids);
    done.push_back(std::move(out));
    stack.pop_back();
  }
  return std::move(done.back());
}

}  // namespace rovel::ast
