#include "rovel/dbrpc/private_ref.h"

#include <vector>

#include "base/ascii.h"
#include "rovel/collections/query_phases.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {

PrivateRef privateExprRef(const ast::Node* root) {
  PrivateRef out;
  // Parsed eval texts are kept alive here while their trees are walked.
  std::vector<ast::ExprPtr> held;
  std::vector<const ast::Node*> stack{root};
  auto named = [&](std::string_view name) {
    if (out.name.empty() && IsPrivateAttribute(name)) out.name = std::string(name);
  };
  while (!stack.empty() && out.name.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    switch (n->kind()) {
      case ast::NodeKind::AttributeReference:
        named(ast::As<ast::AttributeReference>(*n).Name);
        break;
      case ast::NodeKind::SelectExpr:
        named(ast::As<ast::SelectExpr>(*n).Attr);
        break;
      case ast::NodeKind::FunctionCall: {
        const auto& f = ast::As<ast::FunctionCall>(*n);
        if (base::AsciiEqualFold(f.Name, "eval")) {
          const ast::Expr* a = f.Args.empty() ? nullptr : f.Args[0].get();
          while (a && a->kind() == ast::NodeKind::ParenExpr) a = ast::As<ast::ParenExpr>(*a).Inner.get();
          if (!a || a->kind() != ast::NodeKind::StringLiteral || f.Args.size() != 1) {
            out.dynamic = true;
          } else if (auto e = parser::ParseExpr(ast::As<ast::StringLiteral>(*a).Value)) {
            // Each nested text is shorter than the one holding it.
            held.push_back(*e);
            stack.push_back(held.back().get());
          }
        }
        break;
      }
      default:
        break;
    }
    ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
  }
  return out;
}

PrivateRef PrivateConstraintRef(std::string_view constraint) {
  auto e = parser::ParseExpr(constraint);
  if (!e) return {};
  return privateExprRef(e->get());
}

std::optional<std::string> privateRefError(const PrivateRef& ref) {
  if (!ref.name.empty()) return "cannot reference private attribute " + ref.name + " in a constraint";
  if (ref.dynamic)
    return std::string(
        "cannot use a dynamic attribute reference in a constraint: its target cannot be checked against the "
        "private-attribute rules");
  return std::nullopt;
}

std::optional<std::string> privateConstraintError(std::string_view constraint) {
  return privateRefError(PrivateConstraintRef(constraint));
}

bool refusePrivateConstraintTimed(collections::QueryPhases* phases, uint64_t id, std::string_view constraint,
                                  bool includePrivate, const FrameWriter& w) {
  if (includePrivate) return false;
  const auto mark = collections::QueryPhases::Mark(phases);
  auto err = privateConstraintError(constraint);
  collections::QueryPhases::Record(phases, collections::Phase::Parse, mark);
  if (!err) return false;
  w(respErr(id, *err));
  return true;
}

}  // namespace rovel::dbrpc
