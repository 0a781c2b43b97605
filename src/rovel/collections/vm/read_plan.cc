/*
 * Collects the attribute names an expression reads from its own record, using an explicit stack in
 * place of recursion. walkPlan does the work on a set and a plan owned by the caller, so several
 * expressions can feed one plan. SelfRefsSafe starts it with both empty, and SelfRefs keeps only
 * the names.
 */
#include "rovel/collections/vm/read_plan.h"

#include <string_view>
#include <utility>

#include "rovel/functions.h"

namespace rovel::vm {

namespace {

// A pending step of the walk: a node to visit, or a selected name to add once the
// record part before it has been walked.
struct planStep {
  // A step sets one of the two pointers. Both point into the tree, which must outlive the walk.
  const ast::Expr* node = nullptr;
  const std::string* name = nullptr;
};

// The set decides, not the list: a name already in `seen` is not appended even if the plan lacks
// it. Spelling counts, so `x + X` gives two seeds.
void addSeed(const std::string& name, std::unordered_set<std::string>& seen, ReadPlan& plan) {
  if (seen.insert(name).second) plan.Seeds.push_back(name);
}

}  // namespace

void walkPlan(const ast::Expr* expr, std::unordered_set<std::string>& seen, ReadPlan& plan) {
  using ast::NodeKind;
  std::vector<planStep> stack;
  stack.push_back({expr, nullptr});
  // Children are pushed in reverse so that they pop left to right.
  auto push = [&stack](const ast::ExprPtr& e) {
    if (e) stack.push_back({e.get(), nullptr});
  };
  while (!stack.empty()) {
    planStep s = stack.back();
    stack.pop_back();
    if (s.name) {
      addSeed(*s.name, seen, plan);
      continue;
    }
    const ast::Expr* n = s.node;
    if (!n) continue;
    switch (n->kind()) {
      case NodeKind::SubscriptExpr: {
        const auto& x = ast::As<ast::SubscriptExpr>(*n);
        push(x.Index);
        push(x.Container);
        break;
      }
      case NodeKind::ListLiteral: {
        const auto& x = ast::As<ast::ListLiteral>(*n);
        for (auto it = x.Elements.rbegin(); it != x.Elements.rend(); ++it) push(*it);
        break;
      }
      case NodeKind::ConditionalExpr: {
        const auto& x = ast::As<ast::ConditionalExpr>(*n);
        push(x.FalseExpr);
        push(x.TrueExpr);
        push(x.Condition);
        break;
      }
      case NodeKind::FunctionCall: {
        const auto& x = ast::As<ast::FunctionCall>(*n);
        // The flag is only ever cleared, so one such call anywhere settles it. The arguments are
        // still walked for their names.
        if (ReadsWholeAd(x.Name)) plan.PartialSafe = false;
        for (auto it = x.Args.rbegin(); it != x.Args.rend(); ++it) push(*it);
        break;
      }
      case NodeKind::UnaryOp:
        push(ast::As<ast::UnaryOp>(*n).Operand);
        break;
      case NodeKind::AttributeReference: {
        const auto& x = ast::As<ast::AttributeReference>(*n);
        // References scoped to another record, such as `TARGET.x`, add nothing.
        if (x.Scope == ast::ScopeNone || x.Scope == ast::ScopeMy) addSeed(x.Name, seen, plan);
        break;
      }
      case NodeKind::SelectExpr: {
        const auto& x = ast::As<ast::SelectExpr>(*n);
        // The name goes below the record on the stack, so `a.b` yields a, then b.
        stack.push_back({nullptr, &x.Attr});
        push(x.Record);
        break;
      }
      case NodeKind::ElvisExpr: {
        const auto& x = ast::As<ast::ElvisExpr>(*n);
        push(x.Right);
        push(x.Left);
        break;
      }
      case NodeKind::ParenExpr:
        push(ast::As<ast::ParenExpr>(*n).Inner);
        break;
      case NodeKind::RecordLiteral: {
        const auto& x = ast::As<ast::RecordLiteral>(*n);
        if (!x.Record) break;
        const auto& attrs = x.Record->Attributes;
        for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
          // Only the values are walked; the names a literal defines are not seeds by themselves.
          if (*it) push((*it)->Value);
        }
        break;
      }
      case NodeKind::BinaryOp: {
        const auto& x = ast::As<ast::BinaryOp>(*n);
        push(x.Right);
        push(x.Left);
        break;
      }
      default:
        break;
    }
  }
}

std::vector<std::string> SelfRefs(const ast::ExprPtr& expr) { return SelfRefsSafe(expr).Seeds; }

ReadPlan SelfRefsSafe(const ast::ExprPtr& expr) {
  std::unordered_set<std::string> seen;
  ReadPlan plan;
  walkPlan(expr.get(), seen, plan);
  return plan;
}

}  // namespace rovel::vm
