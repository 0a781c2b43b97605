#include "rovel/collections/match/match_candidate.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/partial_decode.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

// Resources with more attributes than this are tested from a partial record
// when the request side is already known true.
constexpr std::uint64_t kPartialDecodeAttrs = 64;

// Names that stand for a whole record when no attribute has them; in a match
// the target is one too.
bool isMatchScopeName(std::string_view name) {
  return isBareScopeName(name) || wire::FoldEqualsLower(name, "target");
}

}  // namespace

// ---- indexedCtx ----

void indexedCtx::list() const {
  entries_.clear();
  hotBuf_.clear();
  state_ = unlistable;
  const wire::Ad ad(cur_);
  bool hot = false;
  // A hot table may name another entry than the last of its name.
  if (!ad.ForEachHotInlineBuf(hotBuf_, [&](std::uint32_t, std::string_view, std::string_view) {
        hot = true;
        return false;
      }) ||
      hot)
    return;
  if (!ad.ForEachNameNode([&](std::string_view name, std::string_view node) {
        entries_.emplace_back(name, node);
        return true;
      }))
    return;
  state_ = listed;
}

std::optional<std::string_view> indexedCtx::wireLookup(std::string_view rec, std::string_view name) const {
  if (rec.data() != cur_.data() || rec.size() != cur_.size()) return base_->wireLookup(rec, name);
  if (state_ == unlisted) list();
  if (state_ != listed) return base_->wireLookup(rec, name);
  // The last entry of a name is the one the record form keeps.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (!wire::FoldEqualBytes(entries_[i].first, name)) continue;
    if (const Collection* c = base_->keylessOf(); c != nullptr && c->keylessHides(name)) return undefinedNode();
    return entries_[i].second;
  }
  return std::nullopt;
}

// ---- matchScope ----

std::optional<std::string_view> matchScope::lookupTarget(std::string_view name) const {
  return target_.ctx->wireLookup(slot_, name);
}

Value matchScope::resolveTarget(std::string_view name) {
  return target_.tryResolve(slot_, nullptr, name).first;
}

Value matchScope::resolve(std::string_view name, ast::AttributeScope scope) {
  switch (scope) {
    case ast::ScopeTarget:
      if (isCurrentTime(name) && !lookupTarget(name)) {
        target_.fellBack = true;
        return NewUndefinedValue();
      }
      return resolveTarget(name);
    case ast::ScopeParent:
      return NewUndefinedValue();
    default:
      break;
  }
  auto it = jobCache_.find(std::string(name));
  if (it == jobCache_.end()) {
    auto [v, kind] = lookupJob(job_, name);
    it = jobCache_.emplace(std::string(name), cachedJobRef{std::move(v), kind}).first;
  }
  const cachedJobRef& ref = it->second;
  switch (ref.kind) {
    case jobScope::kPrecomputed:
      if (ref.v.valueType == ValueType::Undefined && isCurrentTime(name)) target_.fellBack = true;
      return ref.v;
    case jobScope::kDependent:
      target_.fellBack = true;
      return NewUndefinedValue();
    case jobScope::kAbsent:
      break;
  }
  if (scope == ast::ScopeNone && !isCurrentTime(name)) {
    // An unscoped name the request lacks reads the resource; a bare scope
    // name the resource lacks too stands for a whole record.
    if (isMatchScopeName(name) && !lookupTarget(name)) {
      target_.fellBack = true;
      return NewUndefinedValue();
    }
    return resolveTarget(name);
  }
  return NewUndefinedValue();
}

// ---- resourceScope ----

constexpr std::size_t kMaxCachedJobNames = 32;

Value resourceScope::jobValue(std::string_view name) {
  auto it = std::find_if(jobCache_.begin(), jobCache_.end(), [&](const auto& e) { return e.first == name; });
  const bool cached = it != jobCache_.end();
  std::pair<Value, jobScope::LookupKind> looked;
  if (!cached) {
    // Searched linearly, so kept short: past that the request is asked.
    looked = lookupJob(job_, name);
    if (jobCache_.size() < kMaxCachedJobNames) jobCache_.emplace_back(std::string(name), looked);
  }
  const auto& [v, kind] = cached ? it->second : looked;
  switch (kind) {
    case jobScope::kPrecomputed:
      if (v.valueType == ValueType::Undefined && isCurrentTime(name)) return fall();
      return v;
    case jobScope::kDependent:
      return fall();
    case jobScope::kAbsent:
      break;
  }
  if (isMatchScopeName(name) || isCurrentTime(name)) return fall();
  return NewUndefinedValue();
}

Value resourceScope::resolve(std::string_view name, ast::AttributeScope scope) {
  switch (scope) {
    case ast::ScopeTarget:
      return jobValue(name);
    case ast::ScopeNone:
    case ast::ScopeMy: {
      auto [v, found] = own_.tryResolve(slot_, nullptr, name);
      if (found) return v;
      // Absent from the resource: the clock, a bare scope name and (unscoped)
      // the request's attribute are the tree evaluator's answers.
      if (isCurrentTime(name) || isMatchScopeName(name)) return fall();
      return scope == ast::ScopeNone ? jobValue(name) : NewUndefinedValue();
    }
    default:
      return fall();
  }
}

// ---- worker ----

std::unique_ptr<matchWorker> newMatchWorker(std::shared_ptr<Rovel> job, const Collection& table,
                                            const jobPlan& plan, bool deferMat) {
  auto w = std::make_unique<matchWorker>();
  if (job) job->SetTarget(nullptr);
  w->mc = MatchRovel(std::move(job), nullptr);
  w->table = &table;
  w->ctx = &table.evalCtx(plan.redact);
  w->keyless = plan.redact && table.SealsValues();
  w->deferMat = deferMat;
  w->topK = deferMat ? std::max<std::int64_t>(0, plan.keep) : 0;
  w->rankPresent = plan.rankPresent;
  if (plan.order) {
    if (auto r = w->mc.left() ? w->mc.left()->AST() : nullptr) {
      for (const auto& a : r->Attributes) {
        if (wire::FoldEqualsLower(a->Name, "requirements")) {
          w->leftReq = orderedConjunction(a->Value, plan.order);
          break;
        }
      }
    }
  }
  if (plan.rank) w->rankM.emplace(plan.rank->Matcher());
  if (plan.req) {
    w->jm.emplace(plan.req->Matcher());
    w->ictx = std::make_unique<indexedCtx>(w->ctx);
    w->ms = std::make_unique<matchScope>(w->ictx.get(), &plan.vals);
    matchScope* ms = w->ms.get();
    w->resolver = [ms](std::string_view name, ast::AttributeScope scope) {
      return ms->resolve(name, scope);
    };
    w->rs = std::make_unique<resourceScope>(w->ictx.get(), &plan.vals);
    resourceScope* rs = w->rs.get();
    w->resResolver = [rs](std::string_view name, ast::AttributeScope scope) { return rs->resolve(name, scope); };
    if (!plan.rankOpaque) {
      w->closureSeeds = buildClosureSeeds(plan.rankRefs);
      w->rankRefs = plan.rankRefs;
      w->deps = plan.deps;
    }
  }
  return w;
}

std::optional<std::string_view> matchInline(const matchWorker& w, const SegDictHandle* dict,
                                            std::string_view body, std::string& out) {
  if (dict == nullptr) return body;
  return w.keyless ? w.table->wireToInlineNoKey(dict, body, out)
                   : w.table->wireToInline(dict, body, out);
}

std::pair<bool, double> rankValue(const Value& v) {
  if (v.IsInteger()) return {true, static_cast<double>(v.intVal)};
  if (v.IsReal()) return {true, v.AsReal()};
  return {false, 0};
}

matchOutcome matchOneLeftKnown(MatchRovel& mc, std::shared_ptr<Rovel> resource, bool leftKnown,
                               const ast::ExprPtr& leftReq) {
  mc.ReplaceRightAd(resource);
  // The resource must not keep the request alive, nor the request's later
  // resources see it.
  struct unlink {
    const std::shared_ptr<Rovel>& r;
    ~unlink() {
      if (r) r->SetTarget(nullptr);
    }
  } clear{resource};
  matchOutcome out;
  if (!leftKnown && leftReq) {
    if (!isMatchTrue(mc.EvaluateExprLeft(leftReq))) return out;
    leftKnown = true;
  }
  const bool ok = leftKnown ? isMatchTrue(mc.EvaluateAttrRight("Requirements")) : mc.Match();
  if (!ok) return out;
  out.matched = true;
  auto [rank, has] = mc.EvaluateRankLeft();
  out.rank = rank;
  out.hasRank = has;
  return out;
}

namespace {

// The compiled form of a stored Requirements node, compiled on first sight;
// null when the worker keeps no more forms or the node is too large.
compiledReq* resourceReq(matchWorker& w, std::string_view node) {
  if (auto it = w.resReqs.find(node); it != w.resReqs.end()) return &it->second;
  if (w.resReqs.size() >= kMaxCompiledReqs || node.size() > kMaxCompiledReqBytes) return nullptr;
  compiledReq c;
  if (auto expr = w.ctx->decodeNode(node)) {
    c.q = vm::compileAt(*expr, 0);
    // A form that reads the clock is left to the tree evaluator's own clock.
    if (c.q && c.q->Native() && !c.q->ReadsCurrentTime()) c.m.emplace(c.q->Matcher());
  }
  return &w.resReqs.emplace(std::string(node), std::move(c)).first->second;
}

// The resource's own Requirements: 1 true, 0 not true, -1 undecided.
int resourceSide(matchWorker& w, std::string_view node) {
  const auto tag = static_cast<std::uint8_t>(node[0]);
  if (tag == wire::TagTrue) return 1;
  if (tag == wire::TagFalse) return 0;
  if (!w.rs) return -1;
  compiledReq* c = resourceReq(w, node);
  if (c == nullptr || !c->m) return -1;
  w.rs->setSlot(w.ms->slot());
  Value v = c->m->EvalResolved(w.resResolver);
  if (w.rs->fellBack()) return -1;
  return isMatchTrue(v) ? 1 : 0;
}

}  // namespace

nativeOutcome wireNativeSurvivor(matchWorker& w) {
  nativeOutcome out;
  auto node = w.ms->lookupTarget("Requirements");
  if (!node || node->empty()) return out;
  const int side = resourceSide(w, *node);
  if (side < 0) return out;
  if (side == 0) {
    out.decided = true;
    return out;
  }
  if (!w.rankPresent) {
    out.decided = out.matched = true;
    return out;
  }
  if (!w.rankM) return out;
  w.ms->clearFellBack();
  Value v = w.rankM->EvalResolved(w.resolver);
  if (w.ms->fellBack()) return out;
  out.decided = out.matched = true;
  std::tie(out.hasRank, out.rank) = rankValue(v);
  return out;
}

int rankClass(const rankedMatch& m) {
  if (!m.hasRank) return 2;
  return std::isnan(m.rank) ? 1 : 0;
}

void keepBest(std::vector<rankedMatch>& s, std::size_t k) {
  if (s.size() <= k) return;
  std::vector<std::size_t> at(s.size());
  for (std::size_t i = 0; i < at.size(); i++) at[i] = i;
  std::nth_element(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(k), at.end(),
                   [&](std::size_t a, std::size_t b) {
                     const int ca = rankClass(s[a]), cb = rankClass(s[b]);
                     if (ca != cb) return ca < cb;
                     if (ca == 0 && s[a].rank != s[b].rank) return s[a].rank > s[b].rank;
                     return a < b;
                   });
  at.resize(k);
  std::sort(at.begin(), at.end());
  std::vector<rankedMatch> best;
  best.reserve(k);
  for (std::size_t i : at) best.push_back(std::move(s[i]));
  s = std::move(best);
}

namespace {

// Adds a survivor to out, cutting out back to its best topK when it has grown
// to twice that.
void keepSurvivor(matchWorker& w, std::vector<rankedMatch>& out, rankedMatch&& m) {
  out.push_back(std::move(m));
  const auto k = static_cast<std::size_t>(w.topK);
  if (k == 0 || out.size() < 2 * k) return;
  keepBest(out, k);
  // The worst kept survivor bounds what the list can still take.
  const rankedMatch* worst = &out.front();
  for (const rankedMatch& r : out) {
    const int cr = rankClass(r), cw = rankClass(*worst);
    if (cr > cw || (cr == 0 && cw == 0 && r.rank < worst->rank)) worst = &r;
  }
  w.cutList = &out;
  w.worstClass = rankClass(*worst);
  w.worstRank = worst->rank;
}

// Whether a survivor of this rank could still enter out's best topK.
bool mayEnter(const matchWorker& w, const std::vector<rankedMatch>& out, bool hasRank,
              double rank) {
  if (w.topK == 0 || w.cutList != &out || out.size() < static_cast<std::size_t>(w.topK)) {
    return true;
  }
  const int cls = !hasRank ? 2 : std::isnan(rank) ? 1 : 0;
  return cls < w.worstClass || (cls == 0 && w.worstClass == 0 && rank > w.worstRank);
}

}  // namespace

void appendSurvivor(matchWorker& w, std::string_view rec, bool hasRank,
                    std::vector<rankedMatch>& out, double rank) {
  if (!mayEnter(w, out, hasRank, rank)) return;
  rankedMatch m;
  m.wire = std::string(rec);
  m.ctx = w.ctx;
  m.rank = rank;
  m.hasRank = hasRank;
  keepSurvivor(w, out, std::move(m));
}

void matchCandidate(std::string_view rec, matchWorker& w, std::vector<rankedMatch>& out) {
  bool leftKnown = false;
  if (w.jm) {
    w.ictx->setRecord(rec);
    w.ms->setSlot(rec);
    Value v = w.jm->EvalResolved(w.resolver);
    if (!w.ms->fellBack() && v.IsBool()) {
      if (v.intVal == 0) return;
      leftKnown = true;
    }
  }
  if (leftKnown) {
    // Decided on the bytes, a survivor keeps them until its record is asked for.
    nativeOutcome n = wireNativeSurvivor(w);
    if (n.decided) {
      if (n.matched) appendSurvivor(w, rec, n.hasRank, out, n.rank);
      return;
    }
  }
  if (leftKnown && w.deferMat) {
    // A wide resource is tested on the attributes the match can touch.
    if (!w.closureSeeds.empty() && wire::Ad(rec).AttrCount() > kPartialDecodeAttrs) {
      auto p = hotClosureMatch(rec, w);
      if (!p) p = closureDecode(rec, w);
      if (p) {
        matchOutcome m = matchOneLeftKnown(w.mc, p, true, nullptr);
        if (m.matched) appendSurvivor(w, rec, m.hasRank, out, m.rank);
        return;
      }
    }
  }
  auto tree = w.ctx->decodeWire(rec);
  if (!tree) return;
  auto ad = Rovel::FromAST(*tree);
  matchOutcome m = matchOneLeftKnown(w.mc, ad, leftKnown, w.leftReq);
  if (!m.matched) return;
  if (!mayEnter(w, out, m.hasRank, m.rank)) return;
  rankedMatch s;
  s.ad = std::move(ad);
  s.ctx = w.ctx;
  s.rank = m.rank;
  s.hasRank = m.hasRank;
  keepSurvivor(w, out, std::move(s));
}

std::shared_ptr<Rovel> materialize(rankedMatch& s, const Collection& table) {
  if (s.ad) return s.ad;
  const wireCtx* ctx = s.ctx != nullptr ? s.ctx : &table;
  auto tree = ctx->decodeWire(s.wire);
  if (!tree) return nullptr;
  s.ad = Rovel::FromAST(*tree);
  s.wire.clear();
  s.wire.shrink_to_fit();
  return s.ad;
}

}  // namespace rovel::collections
