#include "rovel/collections/query/scan_plan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/walker_share.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

class noIndexes final : public IndexPlanner {
 public:
  std::vector<usableProbe> planRead(const std::vector<vm::Probe>&, const zoneScope*) const override {
    return {};
  }
  std::optional<std::vector<std::vector<usableProbe>>> planIndexGroups(
      const std::vector<vm::ProbeGroup>&) const override {
    return std::nullopt;
  }
  std::vector<std::optional<std::int64_t>> estimateCandidatesMany(
      const std::vector<usableProbe>& probes, const zoneScope*) const override {
    return std::vector<std::optional<std::int64_t>>(probes.size());
  }
  void catchUpIndexes() const override {}
  // Never reached through a plan of this planner; a full scan is the sound
  // answer should a caller ask anyway.
  bool scanShardIndexed(const Collection& c, std::size_t shard, const std::vector<usableProbe>&,
                        WireVisitor visit, const ScanPlan& plan) const override {
    return scanShard(c, shard, visit, plan);
  }
  bool scanShardIndexedGroups(const Collection& c, std::size_t shard, const readPlan&,
                              WireVisitor visit, const ScanPlan& plan) const override {
    return scanShard(c, shard, visit, plan);
  }
};

}  // namespace

void IndexPlanner::scanShardCandidatesGroups(const Collection& c, std::size_t shard,
                                             const std::vector<std::vector<usableProbe>>& groups,
                                             bool keyless, const CandidateVisitor& visit) const {
  (void)groups;
  // The scan hands records over in the table's own form already.
  (void)scanShard(c, shard,
                  [&](std::string_view, std::string_view rec) {
                    visit(rec, nullptr);
                    return true;
                  },
                  ScanPlan{nullptr, keyless, nullptr});
}

const IndexPlanner& noIndexPlanner() {
  static const noIndexes kNone;
  return kNone;
}

const IndexPlanner& plannerOf(const Collection& c) {
  const IndexPlanner* p = c.indexPlanner();
  return p != nullptr ? *p : noIndexPlanner();
}

void recordDemandOf(const Collection& c, const std::vector<vm::Probe>& probes) {
  c.RecordDemand(probes);
  plannerOf(c).recordDemand(probes);
}

void recordReadsOf(const Collection& c, const std::vector<std::string>& names) {
  c.demand().recordReads(names);
  plannerOf(c).recordReads(names);
}

double conjunctSelectivity(std::vector<double>& fractions) {
  if (fractions.empty()) return 1;
  if (fractions.size() == 1) return fractions[0];
  // NaN cannot come from a count ratio; std::sort still needs a strict weak
  // order, so it is placed last.
  std::sort(fractions.begin(), fractions.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  constexpr std::size_t kMaxFactors = 7;  // exponents 1 down to 1/64
  double out = 1;
  double exp = 1;
  for (std::size_t i = 0; i < fractions.size() && i < kMaxFactors; i++) {
    out *= std::pow(fractions[i], exp);
    exp /= 2;
  }
  return out;
}

fracEstimate planFracScoped(const Collection& c, const std::vector<std::vector<usableProbe>>& groups,
                            const zoneScope* scope) {
  if (c.Len() < 1) return {};
  std::vector<usableProbe> all;
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  const auto est = plannerOf(c).estimateCandidatesMany(all, scope);
  // Writers may have gone on meanwhile: the count after the estimate.
  const double live = static_cast<double>(c.Len());
  if (live < 1) return {};
  double product = 1;
  std::size_t i = 0;
  std::vector<double> fr;
  for (const auto& g : groups) {
    fr.clear();
    for (std::size_t j = 0; j < g.size(); j++, i++) {
      if (i >= est.size() || !est[i]) return {};
      fr.push_back(std::min(1.0, static_cast<double>(std::max<std::int64_t>(0, *est[i])) / live));
    }
    product *= 1 - conjunctSelectivity(fr);
  }
  return {true, 1 - product};
}

namespace {

constexpr double kMaxIndexedFrac = 0.95;

// The groups that can still match, or all of them when none can (each then
// hands over nothing, which still beats a full scan).
std::vector<std::vector<usableProbe>> liveGroups(std::vector<std::vector<usableProbe>> groups) {
  std::vector<std::vector<usableProbe>> live;
  for (auto& g : groups) {
    if (std::none_of(g.begin(), g.end(), matchesNothing)) live.push_back(std::move(g));
  }
  if (live.empty()) return groups;
  return live;
}

// Only the matchers and statistics differ between a plan and its worker copy.
queryPlan copyShared(const queryPlan& p) {
  queryPlan w;
  w.q = p.q;
  w.plan = p.plan;
  if (p.q) w.m.emplace(p.q->Matcher());
  w.wireOK = p.wireOK;
  w.probes = p.probes;
  w.stats = nullptr;
  w.sealed = p.sealed;
  w.noColDecide = p.noColDecide;
  return w;
}

}  // namespace

std::optional<std::vector<std::vector<usableProbe>>> dnfReadPlan(
    const Collection& c, const std::vector<vm::ProbeGroup>& groups, const zoneScope* scope) {
  auto planned = plannerOf(c).planIndexGroups(groups);
  if (!planned || planned->size() != groups.size()) return std::nullopt;
  for (const auto& g : *planned) {
    if (g.empty()) return std::nullopt;
  }
  fracEstimate f = planFracScoped(c, *planned, scope);
  if (f.known && f.frac > kMaxIndexedFrac) return std::nullopt;
  return liveGroups(std::move(*planned));
}

queryPlan newQueryPlan(const Collection& c, vm::QueryPtr q, ScanStats* stats, bool sealed) {
  QueryPhases* phases = ScanStats::phases(stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  if (sealed) q = keylessQuery(c, std::move(q));
  queryPlan p;
  p.q = std::move(q);
  if (p.q) p.plan = p.q->ReadPlan();
  if (p.q) recordReadsOf(c, p.q->ReadAttrs());
  if (p.q) {
    p.m.emplace(p.q->Matcher());
    p.wireOK = p.plan.PartialSafe && p.q->Native();
    p.probes = p.q->Probes();
  }
  p.stats = stats;
  p.sealed = sealed;
  if (sealed) p.noColDecide = keylessComputedHides(c, p.q, {});
  if (p.q) {
    if (vm::QueryPtr twin = c.foldFor(*p.q)) {
      auto f = std::make_unique<queryPlan>(copyShared(p));
      f->q = twin;
      f->plan = twin->ReadPlan();
      f->m.emplace(twin->Matcher());
      f->wireOK = f->plan.PartialSafe && twin->Native();
      f->stats = stats;
      p.fold = std::move(f);
    }
  }
  QueryPhases::Record(phases, Phase::Plan, mark);
  return p;
}

queryPlan workerPlan(const queryPlan& plan) {
  queryPlan w = copyShared(plan);
  if (plan.fold) w.fold = std::make_unique<queryPlan>(copyShared(*plan.fold));
  return w;
}

bool constTrue(const queryPlan& plan) {
  if (!plan.q) return true;
  if (!plan.plan.PartialSafe || !plan.plan.Seeds.empty()) return false;
  auto empty = Rovel::New();
  return plan.q->Matches(empty.get());
}

namespace {

readPlan planReadShape(const Collection& c, const queryPlan& plan) {
  readPlan rp;
  const IndexPlanner& ix = plannerOf(c);
  // The estimates leave out the segments the query's zone scope rules out.
  rp.scope = plan.q ? c.queryScope(plan.q.get()) : nullptr;
  rp.scopeFor = plan.q.get();
  const zoneScope* scope = rp.scope.get();
  if (plan.q) {
    const std::vector<vm::ProbeGroup>& groups = plan.q->ProbePlan();
    // The union drops disjuncts that contradict themselves, which folded
    // CurrentTime probes may do for records that name CurrentTime.
    if (groups.size() > 1 && !plan.q->ReadsCurrentTime()) {
      for (const vm::ProbeGroup& g : groups) recordDemandOf(c, g.Probes);
      if (auto dnf = dnfReadPlan(c, groups, scope)) {
        rp.groups = groups;
        rp.dnf = std::move(*dnf);
        rp.dnfSet = true;
        return rp;
      }
    }
  }
  recordDemandOf(c, plan.probes);
  if (!plan.probes.empty()) rp.probes = ix.planRead(plan.probes, scope);
  // A contradiction among probes folded for the current time proves nothing
  // for records that name CurrentTime, so it must not end the read.
  if (plan.q && plan.q->ReadsCurrentTime()) std::erase_if(rp.probes, matchesNothing);
  return rp;
}

}  // namespace

readPlan planReadQuery(const Collection& c, const queryPlan& plan) {
  QueryPhases* phases = ScanStats::phases(plan.stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  readPlan rp = planReadShape(c, plan);
  QueryPhases::Record(phases, Phase::Plan, mark);
  const bool catchUp =
      rp.disjunctive() ||
      (rp.indexed() && std::none_of(rp.probes.begin(), rp.probes.end(), matchesNothing));
  if (catchUp) {
    mark = QueryPhases::Mark(phases);
    plannerOf(c).catchUpIndexes();
    QueryPhases::Record(phases, Phase::IndexCatchup, mark);
  }
  return rp;
}

bool runQuery(const Collection& c, WireVisitor visit, const queryPlan& plan, const readPlan& rp) {
  const IndexPlanner& ix = plannerOf(c);
  ScanPlan sp = plan.scan();
  // One scope for every shard's indexed walk: it is the query's alone. A
  // query reading the current time makes its own each time, as its fold
  // may prove more as the walk goes on.
  if ((rp.disjunctive() || rp.indexed()) && plan.q && rp.scopeFor == plan.q.get() &&
      !plan.q->ReadsCurrentTime()) {
    sp.scope = rp.scope;
    sp.scoped = true;
  }
  // A full walk proves its size first; an indexed one as it goes.
  if (!rp.disjunctive() && !rp.indexed()) claimBulkTurnForWalk(c, sp);
  // The indexed walks of all shards share one walker: what it makes for the
  // query is the same for every shard. Its record counters reach the plan's
  // statistics once, however the walk ends.
  struct lentWalk {
    const ScanPlan& sp;
    TaskWalker walker;
    walkerLoan loan;
    lentWalk(const Collection& c, const ScanPlan& p) : sp(p), walker(c, p, c.reverseScan()), loan(p, walker) {}
    ~lentWalk() {
      if (sp.stats) sp.stats->addRecordCounters(walker.stats());
    }
  };
  std::optional<lentWalk> shared;
  if ((rp.disjunctive() || rp.indexed()) && c.shardCount() > 1) shared.emplace(c, sp);
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    bool go;
    if (rp.disjunctive()) {
      go = ix.scanShardIndexedGroups(c, i, rp, visit, sp);
    } else if (rp.indexed()) {
      // A conjunction that can never match hands over nothing (unless its
      // probes were folded for the current time: see scanShardIndexed).
      const bool ct = plan.q && plan.q->ReadsCurrentTime();
      if (!ct && std::any_of(rp.probes.begin(), rp.probes.end(), matchesNothing)) return true;
      go = ix.scanShardIndexed(c, i, rp.probes, visit, sp);
    } else {
      go = scanShard(c, i, visit, sp);
    }
    if (!go) return false;
  }
  return true;
}

bool scanQuery(const Collection& c, WireVisitor visit, const queryPlan& plan) {
  return runQuery(c, visit, plan, planReadQuery(c, plan));
}

namespace {

// Every MY.-scoped reference, depth first, left to right; record literals are
// not entered. Iterative, so any depth is safe.
void collectMyReads(const ast::ExprPtr& root, std::vector<std::string>& out) {
  std::vector<const ast::Expr*> todo;
  auto push = [&](const ast::ExprPtr& e) {
    if (e) todo.push_back(e.get());
  };
  push(root);
  auto add = [&](const std::string& name) {
    for (const std::string& s : out) {
      if (base::AsciiEqualFold(s, name)) return;
    }
    out.push_back(name);
  };
  while (!todo.empty()) {
    const ast::Expr* e = todo.back();
    todo.pop_back();
    // Children go on the stack right to left so that the left one comes first.
    switch (e->kind()) {
      case ast::NodeKind::AttributeReference: {
        const auto* r = static_cast<const ast::AttributeReference*>(e);
        if (r->Scope == ast::ScopeMy) add(r->Name);
        break;
      }
      case ast::NodeKind::SubscriptExpr: {
        const auto* s = static_cast<const ast::SubscriptExpr*>(e);
        push(s->Index);
        push(s->Container);
        break;
      }
      case ast::NodeKind::ListLiteral: {
        const auto* l = static_cast<const ast::ListLiteral*>(e);
        for (auto it = l->Elements.rbegin(); it != l->Elements.rend(); ++it) push(*it);
        break;
      }
      case ast::NodeKind::ConditionalExpr: {
        const auto* c = static_cast<const ast::ConditionalExpr*>(e);
        push(c->FalseExpr);
        push(c->TrueExpr);
        push(c->Condition);
        break;
      }
      case ast::NodeKind::FunctionCall: {
        const auto* f = static_cast<const ast::FunctionCall*>(e);
        for (auto it = f->Args.rbegin(); it != f->Args.rend(); ++it) push(*it);
        break;
      }
      case ast::NodeKind::UnaryOp:
        push(static_cast<const ast::UnaryOp*>(e)->Operand);
        break;
      case ast::NodeKind::BinaryOp: {
        const auto* b = static_cast<const ast::BinaryOp*>(e);
        push(b->Right);
        push(b->Left);
        break;
      }
      case ast::NodeKind::SelectExpr:
        push(static_cast<const ast::SelectExpr*>(e)->Record);
        break;
      case ast::NodeKind::ElvisExpr: {
        const auto* v = static_cast<const ast::ElvisExpr*>(e);
        push(v->Right);
        push(v->Left);
        break;
      }
      case ast::NodeKind::ParenExpr:
        push(static_cast<const ast::ParenExpr*>(e)->Inner);
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::vector<std::string> RowReadAttrs(const vm::QueryPtr& q) {
  std::vector<std::string> out;
  if (!q) return out;
  for (const std::string& name : q->ReadAttrs()) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& s) { return base::AsciiEqualFold(s, name); })) {
      out.push_back(name);
    }
  }
  collectMyReads(q->Expr(), out);
  return out;
}

}  // namespace rovel::collections
