// The walk the request-side match rewrites share: into conditionals,
// selections (their record expression only), parentheses, subscripts,
// function arguments, unary, elvis and binary operators, and list literals
// when asked; never into record literals.
#pragma once

#include <vector>

#include "rovel/ast/ast.h"

namespace rovel::collections {

// Whether hit answers true for any node the walk reaches (expr included).
template <class F>
bool anyMatchNode(const ast::Expr* expr, bool enterLists, F&& hit) {
  std::vector<const ast::Node*> stack{expr};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (hit(*n)) return true;
    switch (n->kind()) {
      case ast::NodeKind::SelectExpr:
        stack.push_back(ast::As<ast::SelectExpr>(*n).Record.get());
        break;
      case ast::NodeKind::ListLiteral:
        if (!enterLists) break;
        [[fallthrough]];
      case ast::NodeKind::FunctionCall:
      case ast::NodeKind::ConditionalExpr:
      case ast::NodeKind::ParenExpr:
      case ast::NodeKind::SubscriptExpr:
      case ast::NodeKind::UnaryOp:
      case ast::NodeKind::ElvisExpr:
      case ast::NodeKind::BinaryOp:
        ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace rovel::collections
