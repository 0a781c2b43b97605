#include "rovel/collections/match/match_index.h"

#include <algorithm>
#include <unordered_set>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/conjunct_order.h"
#include "rovel/collections/match/job_scope.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/format.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

bool fnNamed(const ast::FunctionCall& f, std::string_view lower) {
  return wire::FoldEqualsLower(f.Name, lower);
}

std::vector<ast::ExprPtr> rewriteAll(const std::vector<ast::ExprPtr>& in, const jobScope* scope,
                                     std::set<std::string>* guards, bool underGuard) {
  std::vector<ast::ExprPtr> out;
  out.reserve(in.size());
  for (const auto& e : in) out.push_back(rewriteForSlot(e, scope, guards, underGuard));
  return out;
}

}  // namespace

ast::ExprPtr opaqueMarker() {
  static const ast::ExprPtr kMarker = ast::NewAttributeReference("_opaque_", ast::ScopeTarget);
  return kMarker;
}

ast::ExprPtr rewriteForSlot(const ast::ExprPtr& expr, const jobScope* scope,
                            std::set<std::string>* guards, bool underGuard) {
  if (!expr) return expr;
  auto again = [&](const ast::ExprPtr& e, bool g) { return rewriteForSlot(e, scope, guards, g); };
  switch (expr->kind()) {
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::ErrorLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::IntegerLiteral:
      return expr;
    case ast::NodeKind::AttributeReference: {
      const auto& r = ast::As<ast::AttributeReference>(*expr);
      if (r.Scope == ast::ScopeTarget) {
        if (wire::FoldEqualsLower(r.Name, "currenttime")) return opaqueMarker();
        return ast::NewAttributeReference(r.Name, ast::ScopeNone);
      }
      auto [e, readsResource] = slotFrameRef(r, scope);
      if (readsResource && underGuard && guards != nullptr) {
        guards->insert(r.Name);
        return ast::Undefined();
      }
      return e;
    }
    case ast::NodeKind::ConditionalExpr: {
      const auto& x = ast::As<ast::ConditionalExpr>(*expr);
      return std::make_shared<ast::ConditionalExpr>(again(x.Condition, true), again(x.TrueExpr, true),
                                                    again(x.FalseExpr, true));
    }
    case ast::NodeKind::ElvisExpr: {
      const auto& x = ast::As<ast::ElvisExpr>(*expr);
      return std::make_shared<ast::ElvisExpr>(again(x.Left, true), again(x.Right, true));
    }
    case ast::NodeKind::FunctionCall: {
      const auto& f = ast::As<ast::FunctionCall>(*expr);
      if (fnNamed(f, "textmatchall")) return opaqueMarker();
      const bool g = fnNamed(f, "ifthenelse") ? true : underGuard;
      return std::make_shared<ast::FunctionCall>(f.Name, rewriteAll(f.Args, scope, guards, g));
    }
    case ast::NodeKind::SelectExpr: {
      const auto& x = ast::As<ast::SelectExpr>(*expr);
      return std::make_shared<ast::SelectExpr>(again(x.Record, underGuard), x.Attr);
    }
    case ast::NodeKind::ParenExpr:
      return std::make_shared<ast::ParenExpr>(
          again(ast::As<ast::ParenExpr>(*expr).Inner, underGuard));
    case ast::NodeKind::SubscriptExpr: {
      const auto& x = ast::As<ast::SubscriptExpr>(*expr);
      return std::make_shared<ast::SubscriptExpr>(again(x.Container, underGuard),
                                                  again(x.Index, underGuard));
    }
    case ast::NodeKind::ListLiteral:
      return std::make_shared<ast::ListLiteral>(
          rewriteAll(ast::As<ast::ListLiteral>(*expr).Elements, scope, guards, underGuard));
    case ast::NodeKind::UnaryOp: {
      const auto& x = ast::As<ast::UnaryOp>(*expr);
      return std::make_shared<ast::UnaryOp>(x, again(x.Operand, underGuard));
    }
    case ast::NodeKind::BinaryOp: {
      const auto& x = ast::As<ast::BinaryOp>(*expr);
      return std::make_shared<ast::BinaryOp>(x, again(x.Left, underGuard),
                                             again(x.Right, underGuard));
    }
    default:
      return opaqueMarker();
  }
}

ast::ExprPtr slotMatchExpr(const Collection& c, const ast::ExprPtr& expr, const jobScope* scope) {
  std::set<std::string> guards;
  ast::ExprPtr out = materializeFinite(c, rewriteForSlot(expr, scope, &guards, false));
  for (const std::string& name : guards) {
    auto defined = std::make_shared<ast::BinaryOp>(
        ast::BinaryOperator::Isnt, ast::NewAttributeReference(name, ast::ScopeNone), ast::Undefined());
    out = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Or, ast::Parenthesize(out),
                                          ast::Parenthesize(defined));
  }
  return out;
}

std::vector<vm::Probe> slotProbes(const Rovel& job, const jobScope* scope) {
  ast::ExprPtr r = jobRequirementsExpr(job);
  if (!r) return {};
  vm::QueryPtr q = vm::compileAt(rewriteForSlot(r, scope, nullptr, false), 0);
  if (!q) return {};
  return q->Probes();
}

ast::ExprPtr materializeFinite(const Collection& c, const ast::ExprPtr& expr) {
  if (!expr) return expr;
  switch (expr->kind()) {
    case ast::NodeKind::BinaryOp: {
      const auto& x = ast::As<ast::BinaryOp>(*expr);
      if (x.Op != ast::BinaryOperator::And && x.Op != ast::BinaryOperator::Or) break;
      return std::make_shared<ast::BinaryOp>(x, materializeFinite(c, x.Left),
                                             materializeFinite(c, x.Right));
    }
    case ast::NodeKind::ParenExpr:
      return std::make_shared<ast::ParenExpr>(
          materializeFinite(c, ast::As<ast::ParenExpr>(*expr).Inner));
    case ast::NodeKind::UnaryOp: {
      const auto& x = ast::As<ast::UnaryOp>(*expr);
      if (x.Op != ast::UnaryOperator::Not) break;
      return std::make_shared<ast::UnaryOp>(x, materializeFinite(c, x.Operand));
    }
    default:
      break;
  }
  return tryMaterializeLeaf(c, expr);
}

std::pair<bool, bool> truthOf(const Value& v) {
  if (v.IsBool() || v.IsInteger()) return {v.intVal != 0, true};
  if (v.IsReal()) return {v.AsReal() != 0, true};
  return {false, false};
}

void insertCatValue(Rovel& record, std::string_view name, std::string_view value) {
  if (value == "true" || value == "false") {
    record.InsertAttrBool(name, value == "true");
  } else {
    record.InsertAttrString(name, std::string(value));
  }
}

ast::ExprPtr membershipExpr(std::string_view name, std::vector<std::string> values) {
  if (values.empty()) return std::make_shared<ast::BooleanLiteral>(false);
  std::sort(values.begin(), values.end());
  ast::ExprPtr out;
  for (std::string& v : values) {
    auto eq = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Eq,
                                              ast::NewAttributeReference(std::string(name), ast::ScopeNone),
                                              std::make_shared<ast::StringLiteral>(std::move(v)));
    out = out ? std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Or, out, eq) : ast::ExprPtr(eq);
  }
  return out;
}

ast::ExprPtr tryMaterializeLeaf(const Collection& c, const ast::ExprPtr& leaf) {
  const IndexPlanner& planner = plannerOf(c);
  if (auto p = vm::ProbeOf(leaf); p && !planner.planIndex({*p}).empty()) return leaf;
  if (!containsFunctionCall(leaf.get()) || !isPureExpr(leaf.get()) || refersToJob(leaf.get())) {
    return leaf;
  }
  std::unordered_set<std::string> seen;
  vm::ReadPlan plan;
  vm::walkPlan(leaf.get(), seen, plan);
  if (plan.Seeds.size() != 1) return leaf;
  const std::string& attr = plan.Seeds[0];
  auto values = planner.distinctCatValues(attr, kDistinctCatLimit);
  if (!values || values->empty()) return leaf;
  std::vector<std::string> kept;
  std::unordered_set<std::string> keptSet;
  for (const std::string& v : *values) {
    auto one = Rovel::New();
    insertCatValue(*one, attr, v);
    auto [truth, definite] = truthOf(one->EvaluateExpr(leaf));
    if (!definite || !truth) continue;
    std::string low = ast::LowerName(v);
    if (keptSet.insert(low).second) kept.push_back(std::move(low));
  }
  ast::ExprPtr m = membershipExpr(attr, std::move(kept));
  auto [truth, definite] = truthOf(Rovel::New()->EvaluateExpr(leaf));
  if (!definite) return m;
  auto ref = ast::NewAttributeReference(attr, ast::ScopeNone);
  if (truth) {
    auto undef = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Is, ref, ast::Undefined());
    return std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Or, ast::Parenthesize(m),
                                           ast::Parenthesize(undef));
  }
  auto def = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Isnt, ref, ast::Undefined());
  return std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, ast::Parenthesize(def),
                                         ast::Parenthesize(m));
}

bool unsatisfiableGroups(const probeGroups& groups) {
  if (groups.empty()) return false;
  return std::all_of(groups.begin(), groups.end(), [](const std::vector<usableProbe>& g) {
    return std::any_of(g.begin(), g.end(), probeNeverMatches);
  });
}

std::optional<probeGroups> slotMatchPlan(const Collection& c, const Rovel& job,
                                         const jobScope* scope) {
  ast::ExprPtr r = jobRequirementsExpr(job);
  if (!r) return std::nullopt;
  vm::QueryPtr q = vm::compileAt(slotMatchExpr(c, r, scope), 0);
  if (!q || q->ReadsCurrentTime()) return std::nullopt;
  auto groups = plannerOf(c).planIndexGroups(q->ProbePlan());
  if (!groups) return std::nullopt;
  fracEstimate f = planFracScoped(c, *groups, nullptr);
  if (f.known && f.frac > 0.95) return std::nullopt;
  return groups;
}

std::vector<rankedMatch> indexedMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                        const probeGroups& groups, const jobPlan& plan,
                                        bool deferMat, bool parallel) {
  // The groups that can still match; none live: no record is a candidate.
  probeGroups live;
  for (const auto& g : groups) {
    if (std::none_of(g.begin(), g.end(), probeNeverMatches)) live.push_back(g);
  }
  if (live.empty()) return {};
  const IndexPlanner& planner = plannerOf(c);
  const bool keyless = plan.redact && c.SealsValues();
  return runMatchTasks(
      c, job, plan, deferMat, c.shardCount(), parallel,
      [&](matchWorker& w, std::size_t shard, std::vector<rankedMatch>& out) {
        std::string converted;
        planner.scanShardCandidatesGroups(
            c, shard, live, keyless, [&](std::string_view body, const SegDictHandle* dict) {
              converted.clear();
              if (auto inl = matchInline(w, dict, body, converted)) matchCandidate(*inl, w, out);
            });
      });
}

void recordMatchReads(const Collection& c, const Rovel& job, const jobPlan& plan) {
  std::vector<std::string> names{"Requirements", "Rank"};
  if (ast::ExprPtr r = jobRequirementsExpr(job)) {
    auto [reads, complete] = plan.vals.slotReads(r);
    (void)complete;
    names.insert(names.end(), reads.begin(), reads.end());
  }
  names.insert(names.end(), plan.rankRefs.begin(), plan.rankRefs.end());
  plannerOf(c).recordReads(names);
}

}  // namespace rovel::collections
