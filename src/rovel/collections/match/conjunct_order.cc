/*
 * Finds an order for the operands of an && chain that should reject candidates with less work.
 * conjunctOrder splits the chain, weighs each operand's evaluation cost against its chance of
 * being false, estimated from the indexes, and returns positions rather than an expression.
 * orderedConjunction splits the expression again and rebuilds it from those positions, so both
 * depend on flattenChain listing operands in the same sequence. An empty order or a null
 * expression means that no reordered form is offered.
 */
#include "rovel/collections/match/conjunct_order.h"

#include <algorithm>
#include <array>
#include <string>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/job_scope.h"
#include "rovel/collections/match/match_index.h"
#include "rovel/collections/match/match_walk.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

// Folds A to Z only and ignores the locale; other bytes pass unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Peels every layer of parentheses; a null expression gives null.
const ast::Expr* stripParens(const ast::Expr* e) {
  while (e != nullptr && e->kind() == ast::NodeKind::ParenExpr)
    e = ast::As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

bool isOp(const ast::Expr* e, std::string_view op) {
  return e != nullptr && e->kind() == ast::NodeKind::BinaryOp &&
         ast::As<ast::BinaryOp>(*e).Text() == op;
}

}  // namespace

bool isSlowEvalFunc(std::string_view name) {
  // Entries must be lower case, since the name is folded before the search, and the array size has
  // to match their number: spare slots would be empty strings and match an empty name.
  static constexpr std::array<std::string_view, 18> kSlow = {
      "split",         "splitusername",    "splitslotname",   "stringlistmember",
      "stringlistimember", "stringlistsize", "stringlistsum", "stringlistavg",
      "stringlistmin", "stringlistmax",    "regexp",          "regexps",
      "replace",       "substr",           "strcat",          "member",
      "anycompare",    "allcompare"};
  const std::string low = lowerASCII(name);
  return std::find(kSlow.begin(), kSlow.end(), low) != kSlow.end();
}

// Unitless weights, useful only for comparing operands. Owner == "bob" costs 3: one for the
// operator and one for each side. A null expression costs 0. The explicit stack keeps deep
// expressions off the call stack.
double exprEvalCost(const ast::Expr* expr) {
  // Every node adds its own weight to its children's: a sum over the nodes
  // the walk enters (record literals and unknown nodes are not entered).
  double cost = 0;
  std::vector<const ast::Node*> stack{expr};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    bool descend = true;
    switch (n->kind()) {
      case ast::NodeKind::StringLiteral:
      case ast::NodeKind::ErrorLiteral:
      case ast::NodeKind::BooleanLiteral:
      case ast::NodeKind::RealLiteral:
      case ast::NodeKind::UndefinedLiteral:
      case ast::NodeKind::IntegerLiteral:
      case ast::NodeKind::AttributeReference:
        cost += 1;
        break;
      case ast::NodeKind::ConditionalExpr:
      case ast::NodeKind::UnaryOp:
      case ast::NodeKind::ElvisExpr:
      case ast::NodeKind::BinaryOp:
      case ast::NodeKind::ListLiteral:
        cost += 1;
        break;
      case ast::NodeKind::SelectExpr:
        cost += 2;
        // Only the record side is walked, pushed by hand; descending as well would count it twice.
        stack.push_back(ast::As<ast::SelectExpr>(*n).Record.get());
        descend = false;
        break;
      case ast::NodeKind::ParenExpr:
        // Parentheses weigh nothing, so adding them does not change an operand's rank.
        break;
      case ast::NodeKind::RecordLiteral:
        cost += 5;
        descend = false;
        break;
      case ast::NodeKind::SubscriptExpr:
        cost += 4;
        break;
      case ast::NodeKind::FunctionCall:
        cost += isSlowEvalFunc(ast::As<ast::FunctionCall>(*n).Name) ? 20 : 8;
        break;
      default:
        cost += 3;
        descend = false;
        break;
    }
    if (descend) ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
  }
  return cost;
}

// Turns a bare attribute into an equality probe: Foo becomes Foo == true and !Foo becomes Foo ==
// false. One negation is taken off, so !!Foo gives nothing, as does an attribute with a scope
// other than none or My.
std::optional<vm::Probe> synthBoolProbe(const ast::ExprPtr& expr) {
  const ast::Expr* e = stripParens(expr.get());
  bool negated = false;
  if (e != nullptr && e->kind() == ast::NodeKind::UnaryOp &&
      ast::As<ast::UnaryOp>(*e).Op == ast::UnaryOperator::Not) {
    negated = true;
    e = stripParens(ast::As<ast::UnaryOp>(*e).Operand.get());
  }
  if (e == nullptr || e->kind() != ast::NodeKind::AttributeReference) return std::nullopt;
  const auto& r = ast::As<ast::AttributeReference>(*e);
  if (r.Scope != ast::ScopeNone && r.Scope != ast::ScopeMy) return std::nullopt;
  vm::Probe p;
  p.Attr = r.Name;
  p.Op = "==";
  p.Vals.push_back(NewBoolValue(!negated));
  return p;
}

std::vector<ast::ExprPtr> flattenChain(const ast::ExprPtr& expr, std::string_view op) {
  std::vector<ast::ExprPtr> out;
  std::vector<ast::ExprPtr> stack{expr};
  while (!stack.empty()) {
    ast::ExprPtr e = std::move(stack.back());
    stack.pop_back();
    const ast::Expr* node = e.get();
    // Only a single layer of parentheses around the operator is opened; a chain inside two layers
    // stays one operand. Operands keep their own parentheses.
    if (node != nullptr && node->kind() == ast::NodeKind::ParenExpr &&
        isOp(ast::As<ast::ParenExpr>(*node).Inner.get(), op)) {
      node = ast::As<ast::ParenExpr>(*node).Inner.get();
    }
    if (isOp(node, op)) {
      const auto& b = ast::As<ast::BinaryOp>(*node);
      // Right goes on the stack first so that left comes off first, which keeps the written order:
      // a && (b && c) && d gives a, b, c, d.
      stack.push_back(b.Right);
      stack.push_back(b.Left);
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<ast::ExprPtr>> topConjuncts(const ast::ExprPtr& expr) {
  if (!isOp(stripParens(expr.get()), "&&")) return std::nullopt;
  return flattenChain(expr, "&&");
}

ast::ExprPtr orderedConjunction(const ast::ExprPtr& expr, const ConjunctOrder& order) {
  if (!order) return nullptr;
  auto conj = topConjuncts(expr);
  // An order made for a chain of another length is refused instead of being applied in part.
  if (!conj || conj->size() != order->size()) return nullptr;
  ast::ExprPtr out;
  for (std::size_t pos : *order) {
    if (pos >= conj->size()) return nullptr;
    const ast::ExprPtr& c = (*conj)[pos];
    // Builds a left-leaning chain: the order 2, 0, 1 over a && b && c gives (c && a) && b.
    out = out ? std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, out, c) : c;
  }
  return out;
}

// Pure means free of calls to the five names below, in any letter case. Functions not listed pass,
// so one whose calls must not be moved has to be added here.
bool isPureExpr(const ast::Expr* expr) {
  return !anyMatchNode(expr, false, [](const ast::Node& n) {
    if (n.kind() != ast::NodeKind::FunctionCall) return false;
    const std::string low = lowerASCII(ast::As<ast::FunctionCall>(n).Name);
    return low == "random" || low == "time" || low == "eval" || low == "unparse" ||
           low == "textmatchall";
  });
}

bool containsFunctionCall(const ast::Expr* expr) {
  return anyMatchNode(expr, false,
                      [](const ast::Node& n) { return n.kind() == ast::NodeKind::FunctionCall; });
}

std::pair<bool, double> operandTrueProb(const Collection& c, const ast::ExprPtr& conjunct,
                                        const jobScope* scope) {
  const std::int64_t n = c.Len();
  if (n == 0) return {false, 0};
  const IndexPlanner& planner = plannerOf(c);
  ast::ExprPtr e = materializeFinite(c, rewriteForSlot(conjunct, scope, nullptr, false));
  std::vector<usableProbe> usable;
  if (vm::QueryPtr q = vm::compileAt(e, 0)) usable = planner.planIndex(q->Probes());
  if (usable.empty()) {
    // A lone attribute may yield no usable probe from the compiled query; it gets a second try as
    // a comparison with a boolean.
    if (auto b = synthBoolProbe(e)) usable = planner.planIndex({*b});
  }
  return probesTrueFrac(c, usable);
}

// Multiplies the fractions as if the probes were independent: with 1000 records, estimates of 500
// and 100 give 0.5 * 0.1 = 0.05. Probes without an estimate are left out, and if none has one the
// result is unknown.
std::pair<bool, double> probesTrueFrac(const Collection& c, const std::vector<usableProbe>& usable) {
  const std::int64_t n = c.Len();
  if (usable.empty() || n <= 0) return {false, 0};
  const auto est = plannerOf(c).estimateCandidatesMany(usable, nullptr);
  bool known = false;
  double p = 1;
  for (const auto& e : est) {
    if (!e) continue;
    known = true;
    // The clamps keep each factor between 0 and 1 even when an estimate is negative or exceeds the
    // record count.
    p *= std::min(1.0, static_cast<double>(std::max<std::int64_t>(0, *e)) / static_cast<double>(n));
  }
  if (!known) return {false, 0};
  return {true, p};
}

ConjunctOrder conjunctOrder(const Collection& c, const ast::ExprPtr& expr, const jobScope* scope) {
  auto conj = topConjuncts(expr);
  if (!conj || conj->size() < 2) return std::nullopt;
  // Reordering changes which operands a short-circuit skips, so a single impure one keeps the
  // whole chain as written.
  for (const auto& e : *conj) {
    if (!isPureExpr(e.get())) return std::nullopt;
  }
  struct ranked {
    double rank;
    std::size_t seq;
  };
  std::vector<ranked> rs;
  rs.reserve(conj->size());
  for (std::size_t i = 0; i < conj->size(); i++) {
    auto [known, p] = operandTrueProb(c, (*conj)[i], scope);
    const double cost = exprEvalCost((*conj)[i].get());
    const double reject = known ? 1 - p : 0.5;
    // Cost per unit of rejection, lowest first. Cost 3 with p = 0.9 ranks 3 / 0.1 = 30, while cost
    // 22 with p = 0.1 ranks 22 / 0.9, about 24.4, and goes first. The floor of 0.02 avoids a
    // division by zero when p is 1.
    rs.push_back(ranked{cost / std::max(reject, 0.02), i});
  }
  // Stable, so operands of equal rank keep their written order and do not count as moved.
  std::stable_sort(rs.begin(), rs.end(),
                   [](const ranked& a, const ranked& b) { return a.rank < b.rank; });
  std::vector<std::size_t> order;
  bool moved = false;
  for (std::size_t k = 0; k < rs.size(); k++) {
    order.push_back(rs[k].seq);
    moved = moved || rs[k].seq != k;
  }
  if (!moved) return std::nullopt;
  return order;
}

}  // namespace rovel::collections
