/*
 * Predicts how a request would be matched against a table, from planner estimates, and renders
 * that prediction as JSON. ExplainMatch orders the request's conjuncts, then takes two forms of
 * them: a readable rewrite for the text fields and a compiled one whose probes are planned and
 * estimated. The caller's constraint is melded in after that, since it appends to the predicate,
 * probes and conjuncts already gathered, and only then are the conjuncts of both sides sorted
 * together. ToJSON works on the finished struct alone.
 */
#include "rovel/collections/match/match_explain.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/ascii.h"
#include "rovel/ast/rebuild.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/conjunct_order.h"
#include "rovel/collections/match/job_scope.h"
#include "rovel/collections/match/match_index.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/vm/query.h"
#include "rovel/evaluator.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::collections {

namespace {

// A null expression gives empty text, so callers need no check of their own.
std::string textOf(const ast::ExprPtr& e) { return e ? unparseExprString(e.get()) : std::string(); }

// ---- JSON ----

void appendString(std::string& out, std::string_view s) {
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw, and one odd attribute string would lose the whole explanation.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

// Shortest round-trip text; JSON has none for NaN or infinities, written 0.
void appendReal(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // The result's error code needs no check: the shortest form of a finite double takes at most 24
  // characters, which fits the buffer.
  out.append(buf, r.ptr);
}

void appendKey(std::string& out, std::string_view key) {
  // The comma is decided by the last byte written: only a just-opened object ends in '{', because
  // a string value ends in its closing quote. The buffer must therefore be non-empty and inside an
  // object. Array elements do not come through here, so their loops write their own commas.
  if (out.back() != '{') out += ',';
  appendString(out, key);
  out += ':';
}

void appendBool(std::string& out, std::string_view key, bool v) {
  appendKey(out, key);
  out += v ? "true" : "false";
}

void appendInt(std::string& out, std::string_view key, std::int64_t v) {
  appendKey(out, key);
  out += std::to_string(v);
}

void appendProbe(std::string& out, const ProbeExplain& p) {
  out += '{';
  appendKey(out, "attr");
  appendString(out, p.Attr);
  appendKey(out, "op");
  appendString(out, p.Op);
  appendBool(out, "indexed", p.Indexed);
  if (!p.Kind.empty()) {
    appendKey(out, "kind");
    appendString(out, p.Kind);
  }
  // Always written, because selectivity and estCandidates are left out when zero: true without
  // them means an estimate of zero (or an empty table), false means there was no estimate.
  appendBool(out, "hasSelectivity", p.HasSelectivity);
  if (p.Selectivity != 0) {
    appendKey(out, "selectivity");
    appendReal(out, p.Selectivity);
  }
  if (p.EstCandidates != 0) appendInt(out, "estCandidates", p.EstCandidates);
  if (p.Coalesced) appendBool(out, "coalesced", true);
  out += '}';
}

void appendConjunct(std::string& out, const ConjunctExplain& c) {
  out += '{';
  appendKey(out, "text");
  appendString(out, c.Text);
  appendBool(out, "probed", c.Probed);
  appendBool(out, "indexed", c.Indexed);
  appendBool(out, "hasSelectivity", c.HasSelectivity);
  // Written even when no fraction is known, so a reader must look at hasSelectivity before
  // trusting a 0 here.
  appendKey(out, "trueFrac");
  appendReal(out, c.TrueFrac);
  if (c.ResourceSide) appendBool(out, "resourceSide", true);
  out += '}';
}

// ---- probes ----

bool mergeableOp(std::string_view op) {
  // Both the map of kept ranges and the look-up in applyMerge go by this test, so the two stay in
  // step about which operators take part.
  return op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "in";
}

bool sameRange(const usableProbe& a, const usableProbe& b) {
  // NaN never equals itself, so two NaN upper bounds are matched explicitly; otherwise identical
  // probes would look different and be reported as coalesced.
  return a.op == b.op && a.hiOp == b.hiOp && a.fvals == b.fvals &&
         (a.hiVal == b.hiVal || (std::isnan(a.hiVal) && std::isnan(b.hiVal)));
}

// The explanation of one probe; merged against kept when given.
ProbeExplain explainProbe(const Collection& c, const vm::Probe& p,
                          const std::unordered_map<std::string, usableProbe>* kept,
                          std::int64_t total) {
  const IndexPlanner& planner = plannerOf(c);
  ProbeExplain e;
  e.Attr = p.Attr;
  e.Op = p.Op;
  IndexPlanner::probeKind k = planner.probeIndexKind(p);
  e.Indexed = k.indexed;
  e.Kind = k.kind;
  // A probe no index serves keeps its attribute, operator and kind, and carries no estimate.
  if (!e.Indexed) return e;
  // The estimate is made for the merged range when there is one, while Attr and Op still show the
  // probe as it was written.
  usableProbe form = kept != nullptr ? applyMerge(*kept, e, k.usable) : k.usable;
  auto est = planner.estimateCandidatesMany({form}, nullptr);
  if (!est.empty() && est[0]) {
    const double n = static_cast<double>(std::max<std::int64_t>(0, *est[0]));
    e.HasSelectivity = true;
    // Both figures are capped by the table size, as an estimate may exceed it: 3 of 200 gives
    // 0.015 and 3, 250 of 200 gives 1 and 200. An empty table skips the division and leaves the
    // selectivity at 0.
    if (total > 0) e.Selectivity = std::min(1.0, n / static_cast<double>(total));
    auto rounded = static_cast<std::int64_t>(n + 0.5);
    if (total > 0) rounded = std::min(rounded, total);
    e.EstCandidates = rounded;
  }
  return e;
}

bool anyUsable(const Collection& c, const ast::ExprPtr& e) {
  // An expression that does not compile counts as having no usable probe.
  vm::QueryPtr q = vm::compileAt(e, 0);
  return q && !plannerOf(c).planIndex(q->Probes()).empty();
}

}  // namespace

std::string ToJSON(const MatchExplain& e) {
  std::string out = "{";
  appendBool(out, "hasRequirements", e.HasRequirements);
  appendKey(out, "slotPredicate");
  appendString(out, e.SlotPredicate);
  appendKey(out, "probes");
  if (e.Probes.empty()) {
    // An empty probe list is written as null, not as [], whereas an empty evalOrder drops its key
    // altogether.
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < e.Probes.size(); i++) {
      if (i > 0) out += ',';
      appendProbe(out, e.Probes[i]);
    }
    out += ']';
  }
  appendInt(out, "indexUsable", e.IndexUsable);
  appendKey(out, "plan");
  appendString(out, e.Plan);
  appendInt(out, "parallelism", e.Parallelism);
  appendInt(out, "shards", e.Shards);
  appendInt(out, "totalResources", e.TotalResources);
  if (!e.EvalOrder.empty()) {
    appendKey(out, "evalOrder");
    out += '[';
    for (std::size_t i = 0; i < e.EvalOrder.size(); i++) {
      if (i > 0) out += ',';
      appendConjunct(out, e.EvalOrder[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

usableProbe applyMerge(const std::unordered_map<std::string, usableProbe>& kept,
                       ProbeExplain& explain, const usableProbe& probe) {
  // Categorical probes and operators outside the mergeable set are estimated as they stand.
  if (probe.cat || !mergeableOp(probe.op)) return probe;
  auto it = kept.find(ast::LowerName(probe.attr));
  // Coalesced is set only when the kept range really differs. A probe "> 5" whose attribute was
  // kept as "> 5" with an upper bound "<= 10" differs in hiOp, so it takes the kept range and is
  // marked; one kept unchanged is returned unmarked.
  if (it == kept.end() || sameRange(it->second, probe)) return probe;
  explain.Coalesced = true;
  return it->second;
}

ast::ExprPtr displayRewrite(const ast::ExprPtr& expr, const jobScope* scope) {
  if (!expr) return expr;
  auto pre = [&](const ast::ExprPtr& e) -> std::optional<ast::ExprPtr> {
    switch (e->kind()) {
      case ast::NodeKind::AttributeReference: {
        const auto& r = ast::As<ast::AttributeReference>(*e);
        // A TARGET. reference names an attribute of the resource, so for display it becomes a
        // plain name; other references are resolved against the request by slotFrameRef.
        if (r.Scope == ast::ScopeTarget) return ast::NewAttributeReference(r.Name, ast::ScopeNone);
        return slotFrameRef(r, scope).first;
      }
      case ast::NodeKind::ParenExpr:
      case ast::NodeKind::ElvisExpr:
      case ast::NodeKind::BinaryOp:
      case ast::NodeKind::UnaryOp:
      case ast::NodeKind::SelectExpr:
      case ast::NodeKind::FunctionCall:
      case ast::NodeKind::SubscriptExpr:
      case ast::NodeKind::ConditionalExpr:
        // No replacement here, so Rebuild goes down into the children. Kinds that reach the
        // default are returned as they are, and references inside them keep their written form.
        return std::nullopt;
      default:
        return e;
    }
  };
  return ast::Rebuild(expr, pre, [](const ast::ExprPtr& e, std::span<const ast::ExprPtr> kids) {
    return ast::WithChildren(e, kids);
  });
}

std::vector<ast::ExprPtr> dedupConjuncts(const ast::ExprPtr& expr) {
  std::vector<ast::ExprPtr> pieces;
  std::vector<ast::ExprPtr> stack{expr};
  while (!stack.empty()) {
    ast::ExprPtr e = std::move(stack.back());
    stack.pop_back();
    // Parentheses are looked through only to find an && beneath them; a piece that is not an && is
    // kept with its own. So (a && b) && (c) yields a, b and (c). The pointer refers into nodes
    // owned by e, which must stay alive until both operands are pushed.
    const ast::ExprPtr* inner = &e;
    while (*inner && (*inner)->kind() == ast::NodeKind::ParenExpr &&
           ast::As<ast::ParenExpr>(**inner).Inner) {
      inner = &ast::As<ast::ParenExpr>(**inner).Inner;
    }
    if (*inner && (*inner)->kind() == ast::NodeKind::BinaryOp &&
        ast::As<ast::BinaryOp>(**inner).Op == ast::BinaryOperator::And) {
      const auto& b = ast::As<ast::BinaryOp>(**inner);
      // Right goes on the stack before left so that left is popped first and the pieces come out
      // in source order.
      stack.push_back(b.Right);
      stack.push_back(b.Left);
      continue;
    }
    pieces.push_back(e);
  }
  std::vector<ast::ExprPtr> out;
  std::unordered_set<std::string> seen;
  for (auto& p : pieces) {
    // Pieces are compared by their text, and the first of equals keeps its place.
    if (seen.insert(textOf(p)).second) out.push_back(std::move(p));
  }
  return out;
}

std::string slotDisplayExpr(const ast::ExprPtr& expr, const jobScope* scope) {
  std::string out;
  // Splitting comes after the rewrite and the folding, so conjuncts that only become equal through
  // them are shown once.
  for (const auto& p : dedupConjuncts(Evaluator::FoldConstants(displayRewrite(expr, scope)))) {
    if (!out.empty()) out += " && ";
    out += textOf(p);
  }
  return out;
}

std::vector<ConjunctExplain> conjunctExplains(const Collection& c, const ast::ExprPtr& expr,
                                              const jobScope* scope) {
  std::vector<ConjunctExplain> out;
  std::unordered_set<std::string> seen;
  for (const ast::ExprPtr& conj : flattenChain(expr, "&&")) {
    ConjunctExplain e;
    e.Text = textOf(Evaluator::FoldConstants(displayRewrite(conj, scope)));
    // Duplicates are judged by the displayed text; the first in evaluation order stands for the
    // rest.
    if (!seen.insert(e.Text).second) continue;
    // Index use is judged on the form rewritten for the resource, not on the displayed text, which
    // exists only to be read.
    e.Probed = anyUsable(c, materializeFinite(c, rewriteForSlot(conj, scope, nullptr, false)));
    auto [known, p] = operandTrueProb(c, conj, scope);
    if (known) {
      e.Indexed = e.HasSelectivity = true;
      e.TrueFrac = p;
    }
    out.push_back(std::move(e));
  }
  return out;
}

void meldTargetConstraint(const Collection& c, MatchExplain& explain, std::string_view constraint) {
  // A blank constraint, or one that does not parse, leaves the explanation untouched and reports
  // nothing.
  if (base::TrimSpace(constraint).empty()) return;
  auto q = vm::Parse(constraint);
  if (!q || !*q) return;
  ast::ExprPtr folded = Evaluator::FoldConstants((*q)->Expr());
  const std::string text = textOf(folded);
  explain.SlotPredicate = explain.SlotPredicate.empty() ? text : explain.SlotPredicate + " && " + text;
  explain.HasRequirements = true;
  for (const vm::Probe& p : (*q)->Probes()) {
    // Without a map of kept ranges, each constraint probe is estimated on its own and is never
    // marked coalesced.
    ProbeExplain pe = explainProbe(c, p, nullptr, explain.TotalResources);
    if (pe.Indexed) explain.IndexUsable++;
    explain.Probes.push_back(std::move(pe));
  }
  std::unordered_set<std::string> listed;
  // Seeding with the request's conjuncts keeps a shared one from being listed twice or turned into
  // a resource-side entry. Its text and probes have still been added to the predicate and the
  // probe list above.
  for (const auto& e : explain.EvalOrder) listed.insert(e.Text);
  for (const ast::ExprPtr& conj : flattenChain(folded, "&&")) {
    ConjunctExplain e;
    e.Text = textOf(conj);
    if (!listed.insert(e.Text).second) continue;
    e.ResourceSide = true;
    std::vector<usableProbe> usable;
    if (vm::QueryPtr cq = vm::compileAt(conj, 0)) usable = plannerOf(c).planIndex(cq->Probes());
    e.Probed = !usable.empty();
    auto [known, frac] = probesTrueFrac(c, usable);
    if (known) {
      e.Indexed = e.HasSelectivity = true;
      e.TrueFrac = frac;
    }
    explain.EvalOrder.push_back(std::move(e));
  }
}

MatchExplain ExplainMatch(const Collection& c, const std::shared_ptr<Rovel>& job,
                          std::string_view constraint) {
  MatchExplain ex;
  ex.TotalResources = c.Len();
  ex.Parallelism = c.queryPar();
  ex.Shards = static_cast<std::int64_t>(c.shardCount());
  const std::string scanPlan = c.queryPar() < 2 ? "serial-scan" : "parallel-scan";
  ex.Plan = scanPlan;
  // Without a job or Requirements the plan stays the scan chosen above, and only the constraint
  // contributes predicate, probes and conjuncts.
  ast::ExprPtr r = job ? jobRequirementsExpr(*job) : nullptr;
  if (r) {
    const IndexPlanner& planner = plannerOf(c);
    ex.HasRequirements = true;
    jobScope scope = jobValues(*job);
    ast::ExprPtr ordered = orderedConjunction(r, conjunctOrder(c, r, &scope));
    if (!ordered) ordered = r;
    ex.SlotPredicate = slotDisplayExpr(ordered, &scope);
    ex.EvalOrder = conjunctExplains(c, ordered, &scope);

    vm::QueryPtr q = vm::compileAt(slotMatchExpr(c, ordered, &scope), 0);
    std::vector<vm::ProbeGroup> plan = q ? q->ProbePlan() : std::vector<vm::ProbeGroup>{};
    auto groups = planner.planIndexGroups(plan);
    bool ok = groups.has_value();
    if (ok) {
      fracEstimate f = planFracScoped(c, *groups, nullptr);
      // An index estimated to leave nearly everything is passed over for the scan: 0.96 scans,
      // exactly 0.95 stays indexed, and an unknown fraction does not rule the index out.
      if (f.known && f.frac > 0.95) ok = false;
    }
    if (q && q->ReadsCurrentTime()) ok = false;

    for (const vm::ProbeGroup& g : plan) {
      // Built afresh for each group, so a range merged in one group is never applied to a probe of
      // another.
      std::unordered_map<std::string, usableProbe> kept;
      for (const usableProbe& u : planner.planIndex(g.Probes)) {
        if (!u.cat && mergeableOp(u.op)) kept.emplace(ast::LowerName(u.attr), u);
      }
      for (const vm::Probe& p : g.Probes) {
        ProbeExplain pe = explainProbe(c, p, &kept, ex.TotalResources);
        if (pe.Indexed) ex.IndexUsable++;
        ex.Probes.push_back(std::move(pe));
      }
    }
    // Tested before ok, so groups that cannot be satisfied report "empty" even where the fraction
    // or a clock read has ruled the index out.
    if (groups && unsatisfiableGroups(*groups)) {
      ex.Plan = "empty";
    } else if (ok) {
      ex.Plan = "indexed";
    }
  }
  meldTargetConstraint(c, ex, constraint);
  // Probed conjuncts with a known fraction come first, lowest fraction leading, then probed ones
  // without, then the unprobed. Stability keeps ties in evaluation order, the request's ahead of
  // the constraint's.
  std::stable_sort(ex.EvalOrder.begin(), ex.EvalOrder.end(),
                   [](const ConjunctExplain& a, const ConjunctExplain& b) {
                     auto key = [](const ConjunctExplain& e) {
                       return e.Probed ? (e.HasSelectivity ? 0 : 1) : 2;
                     };
                     const int ka = key(a), kb = key(b);
                     if (ka != kb) return ka < kb;
                     if (ka != 0) return false;
                     // NaN has no place among fractions; it sorts last.
                     if (std::isnan(a.TrueFrac)) return false;
                     // Checking a before b makes two NaNs compare equal, as the sort's strict
                     // ordering demands: 0.4, NaN, 0.1 becomes 0.1, 0.4, NaN.
                     if (std::isnan(b.TrueFrac)) return true;
                     return a.TrueFrac < b.TrueFrac;
                   });
  return ex;
}

}  // namespace rovel::collections
