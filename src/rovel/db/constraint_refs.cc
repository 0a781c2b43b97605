#include "rovel/db/constraint_refs.h"

#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "rovel/ast/ast.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"

namespace rovel::db {

namespace {

using ast::NodeKind;

// Levels a hop costs: node to body to field to the node in it (3); a list
// element adds one for the list (4); an attribute assignment reached from a
// record's list is itself a thing referred to (4), and its value another 3.
constexpr int kFieldHop = 3;
constexpr int kListHop = 4;

struct Walker {
  ConstraintRefList out;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<const ast::Node*, int>> stack;

  void report(const std::string& name) {
    if (name.empty() || !seen.insert(name).second) return;
    out.Names.push_back(name);
  }

  void walk(const ast::Node* root) {
    stack.emplace_back(root, 0);
    std::vector<std::pair<const ast::Node*, int>> kids;
    while (!stack.empty()) {
      auto [n, level] = stack.back();
      stack.pop_back();
      if (n == nullptr || level > kRefWalkMaxLevel) continue;
      visit(*n);
      kids.clear();
      const int hop = childHop(n->kind());
      ast::ForEachChild(*n, [&](const ast::Node* c) { kids.emplace_back(c, level + hop); });
      // Depth first in written order.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
  }

  static int childHop(NodeKind k) {
    switch (k) {
      case NodeKind::Rovel:
      case NodeKind::ListLiteral:
      case NodeKind::FunctionCall:
        return kListHop;
      default:
        return kFieldHop;
    }
  }

  void visit(const ast::Node& n) {
    if (n.kind() == NodeKind::AttributeReference) {
      report(ast::As<ast::AttributeReference>(n).Name);
      return;
    }
    if (n.kind() != NodeKind::FunctionCall) return;
    const auto& call = ast::As<ast::FunctionCall>(n);
    if (!base::AsciiEqualFold(call.Name, "eval")) return;
    if (call.Args.size() == 1 && call.Args[0] != nullptr &&
        call.Args[0]->kind() == NodeKind::StringLiteral) {
      report(ast::As<ast::StringLiteral>(*call.Args[0]).Value);
    } else {
      out.Dynamic = true;
    }
  }
};

}  // namespace

ConstraintRefList ConstraintRefs(std::string_view constraint) {
  if (base::TrimSpace(constraint).empty()) return {};
  // The syntax tree alone: compiling it, as the read will, fails only where
  // parsing does, and keeps the tree as parsed.
  auto tree = parser::ParseExpr(constraint);
  if (!tree) return {};
  return ExprRefs(tree->get());
}

ConstraintRefList ExprRefs(const ast::Node* tree) {
  if (tree == nullptr) return {};
  Walker w;
  w.walk(tree);
  return std::move(w.out);
}

namespace {

PrivateRef firstPrivate(ConstraintRefList refs) {
  for (auto& n : refs.Names) {
    if (IsPrivateAttribute(n)) return {std::move(n), refs.Dynamic};
  }
  return {"", refs.Dynamic};
}

}  // namespace

PrivateRef PrivateConstraintRef(std::string_view constraint) { return firstPrivate(ConstraintRefs(constraint)); }

PrivateRef PrivateExprRef(const ast::Node* tree) { return firstPrivate(ExprRefs(tree)); }

}  // namespace rovel::db
