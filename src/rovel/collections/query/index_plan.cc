// Probe usability, index planning, candidate estimates and the over-read gate.
#include <algorithm>
#include <shared_mutex>

#include "base/ascii.h"
#include "rovel/collections/index/composite.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

// Fills in the attribute and the index family; the operator and the values are left to the caller.
usableProbe baseProbe(std::uint32_t attrID, const vm::Probe& p, bool cat) {
  usableProbe u;
  u.attrID = attrID;
  u.attr = p.Attr;
  u.cat = cat;
  return u;
}

// Compares component by component, ignoring ASCII case. A path without components matches nothing,
// not even an empty list.
bool samePath(const attrPath& a, const std::vector<std::string>& b) {
  if (!a.comps || a.comps->size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); i++) {
    if (!base::AsciiEqualFold((*a.comps)[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> probeAttrID(const Collection& c, const indexSpec& spec,
                                         const vm::Probe& p) {
  if (p.Attr.empty()) return std::nullopt;
  auto id = spec.resolveID(spec.inlineIDs ? nullptr : &c.internTable(), p.Attr);
  if (!id) return std::nullopt;
  auto path = spec.paths.find(*id);
  const bool indexedAtPath = path != spec.paths.end();
  // An index on a nested path and a probe on the attribute itself, or the reverse, speak of
  // different values. With an index on the path a.b, a plain probe on a is turned down here.
  if (indexedAtPath != p.Nested()) return std::nullopt;
  if (indexedAtPath && !samePath(path->second, p.Path)) return std::nullopt;
  return id;
}

// Translates a probe into string keys of the categorical index. No result means the index cannot
// answer it, and planIndex then leaves the probe out.
std::optional<usableProbe> catUsable(std::uint32_t attrID, const vm::Probe& p) {
  usableProbe u = baseProbe(attrID, p, true);
  const std::string& op = p.Op;
  if (op == "==" || op == "!=" || op == "in") {
    if (p.Vals.empty()) return std::nullopt;
    u.op = op;
    for (const Value& v : p.Vals) {
      auto k = catFold(v);
      // One value without a key rejects the whole probe: an "in" list missing that value would
      // lose the records equal to it.
      if (!k) return std::nullopt;
      u.svals.push_back(std::move(*k));
    }
    return u;
  }
  if (op == "is" || op == "isnt") {
    if (p.Vals.empty()) return std::nullopt;
    // Unlike the equality operators above, these take the exact key instead of the folded one.
    auto k = catExact(p.Vals.front());
    if (!k) return std::nullopt;
    u.op = op;
    u.svals.push_back(std::move(*k));
    return u;
  }
  if (op == "prefix") {
    if (p.Vals.empty()) return std::nullopt;
    auto k = catFold(p.Vals.front());
    // An empty prefix fits any string and would narrow nothing.
    if (!k || k->empty()) return std::nullopt;
    u.op = op;
    u.svals.push_back(std::move(*k));
    return u;
  }
  if (op == "present" || op == "absent") {
    u.op = op;
    return u;
  }
  if (op == "truthy" || op == "untruthy") {
    u.op = "==";
    u.svals.push_back(op == "truthy" ? "true" : "false");
    return u;
  }
  return std::nullopt;
}

// The numeric counterpart of catUsable: values become doubles, and one that has no numeric form
// rejects the probe.
std::optional<usableProbe> valUsable(std::uint32_t attrID, const vm::Probe& p) {
  usableProbe u = baseProbe(attrID, p, false);
  const std::string& op = p.Op;
  const bool keyed = op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" ||
                     op == "!=" || op == "in" || op == "is";
  if (keyed) {
    if (p.Vals.empty()) return std::nullopt;
    for (const Value& v : p.Vals) {
      auto f = numericFloat(v);
      if (!f) return std::nullopt;
      u.fvals.push_back(*f);
    }
    // The operator is chosen again for the converted values and may differ from the one in the
    // probe; inexact is passed on with it.
    floatOp fo = floatKeyOp(op == "is" ? "==" : op, p.Vals);
    if (!fo.usable) return std::nullopt;
    u.op = fo.op;
    u.inexact = fo.inexact;
    return u;
  }
  if (op == "present" || op == "absent") {
    u.op = op;
    return u;
  }
  if (op == "truthy" || op == "untruthy") {
    // Truth of a number is a comparison with zero: truthy becomes != 0 and untruthy == 0.
    u.op = op == "truthy" ? "!=" : "==";
    u.fvals.push_back(0);
    return u;
  }
  return std::nullopt;
}

// Accepts what valUsable does and, on top, the negated comparisons.
std::optional<usableProbe> numPredProbe(std::uint32_t attrID, const vm::Probe& p) {
  const std::string& op = p.Op;
  if (op != "!<" && op != "!>" && op != "!<=" && op != "!>=") return valUsable(attrID, p);
  // A negated comparison also holds for values that are not numbers, so only
  // a column test may take it, and only with one value it can compare exactly.
  constexpr std::int64_t kExact = (std::int64_t{1} << 53) - 1;
  if (p.Vals.size() != 1) return std::nullopt;
  const Value& v = p.Vals[0];
  // Integers up to 2^53 - 1 in magnitude each have a double of their own. Beyond that neighbours
  // merge, as 2^53 + 1 rounds to 2^53, and the comparison could come out differently.
  if (v.IsInteger()) {
    auto i = v.IntValue();
    if (!i || *i > kExact || *i < -kExact) return std::nullopt;
  }
  auto f = numericFloat(v);
  if (!f) return std::nullopt;
  usableProbe u = baseProbe(attrID, p, false);
  u.op = op;
  u.fvals.push_back(*f);
  return u;
}

// For attributes that serve just as components of composite indexes. The map's value picks
// categorical or numeric translation, and the compOnly mark lets dropLooseComponents find the
// probe later.
std::optional<usableProbe> compOnlyUsable(const indexSpec& spec, std::uint32_t attrID,
                                          const vm::Probe& p) {
  auto it = spec.compOnly.find(attrID);
  if (it == spec.compOnly.end()) return std::nullopt;
  auto u = it->second ? catUsable(attrID, p) : valUsable(attrID, p);
  if (!u || !compositeEqProbe(*u)) return std::nullopt;
  u->compOnly = true;
  return u;
}

std::vector<usableProbe> dropLooseComponents(const indexSpec& spec, std::vector<usableProbe> usable) {
  if (std::none_of(usable.begin(), usable.end(), [](const usableProbe& u) { return u.compOnly; }))
    return usable;
  absl::flat_hash_set<std::uint32_t> pinned;
  compositePinned(spec, usable, pinned);
  // A component has no index of its own, so its probe is of use just when a composite index pins
  // it together with the others.
  std::erase_if(usable, [&](const usableProbe& u) { return u.compOnly && !pinned.contains(u.attrID); });
  return usable;
}

namespace {

bool specUsable(const IndexSpecPtr& spec) {
  return spec && (!spec->catIDs.empty() || !spec->valIDs.empty() || !spec->comps.empty() || !spec->texts.empty());
}

}  // namespace

std::vector<usableProbe> planIndex(const Collection& c, const std::vector<vm::Probe>& probes) {
  const IndexSpecPtr spec = c.spec();
  if (!specUsable(spec)) return {};
  std::vector<usableProbe> out, texts;
  for (const vm::Probe& p : probes) {
    if (p.Op == "text" || p.Text) {
      usableProbe u;
      if (p.Text && textUsableFor(*spec, &*p.Text, u)) texts.push_back(std::move(u));
      continue;
    }
    auto id = probeAttrID(c, *spec, p);
    if (!id) continue;
    std::optional<usableProbe> u;
    // The order decides: an attribute indexed both ways is answered by the categorical index.
    if (spec->cat.contains(*id)) {
      u = catUsable(*id, p);
    } else if (spec->val.contains(*id)) {
      u = valUsable(*id, p);
    } else {
      u = compOnlyUsable(*spec, *id, p);
    }
    if (u) out.push_back(std::move(*u));
  }
  // Text probes take no part in coalescing: each is one conjunct of its own.
  if (!out.empty()) out = dropLooseComponents(*spec, foldEqualities(coalesceRanges(std::move(out))));
  for (auto& t : texts) out.push_back(std::move(t));
  return out;
}

std::optional<probeGroups> planIndexGroups(const Collection& c,
                                           const std::vector<vm::ProbeGroup>& groups) {
  if (groups.empty()) return std::nullopt;
  probeGroups out;
  out.reserve(groups.size());
  for (const vm::ProbeGroup& g : groups) {
    auto u = planIndex(c, g.Probes);
    // Groups are alternatives. One without a usable probe could match records no index would find,
    // so the whole plan is given up instead of that group.
    if (u.empty()) return std::nullopt;
    out.push_back(std::move(u));
  }
  return out;
}

// A kind with indexed false means that the attribute has an index but this probe cannot use it.
// Attributes known just as composite components report no kind.
IndexPlanner::probeKind probeIndexKind(const Collection& c, const vm::Probe& p) {
  IndexPlanner::probeKind k;
  const IndexSpecPtr spec = c.spec();
  if (!specUsable(spec)) return k;
  if (p.Op == "text" || p.Text) {
    usableProbe u;
    if (p.Text && textUsableFor(*spec, &*p.Text, u)) {
      k.kind = "text";
      k.indexed = true;
      k.usable = std::move(u);
    }
    return k;
  }
  auto id = probeAttrID(c, *spec, p);
  if (!id) return k;
  std::optional<usableProbe> u;
  if (spec->cat.contains(*id)) {
    k.kind = "categorical";
    u = catUsable(*id, p);
  } else if (spec->val.contains(*id)) {
    k.kind = "value";
    u = valUsable(*id, p);
  } else {
    return k;
  }
  if (u) {
    k.indexed = true;
    k.usable = std::move(*u);
  }
  return k;
}

// ---- estimates ----

double currentShare(const Shard& sh, const Shard::Snapshot& snap) {
  // Estimates which share of the indexed records is still current. With 80 records stored, 500 of
  // 1000 used bytes covered and 100 records posted, 80 * 500 / 1000 = 40 are expected in the
  // covered part, giving 0.4.
  std::uint64_t posted = 0, covered = 0, used = 0;
  for (const SegWindow& w : snap.windows) {
    used += w.used;
    if (!w.idx) continue;
    posted += w.idx->recordCount();
    // Coverage is capped at what the snapshot sees, so covered never exceeds used.
    covered += std::min<std::uint64_t>(w.idx->coveredUpto(), w.used);
  }
  if (posted == 0) return 1;
  std::int64_t stored = 0;
  {
    // The count is read under the shard's lock but after the snapshot, so it may already be newer;
    // the cap at 1 below absorbs that.
    std::shared_lock l(sh.mu());
    stored = sh.count();
  }
  const double current = static_cast<double>(stored) * static_cast<double>(covered) / static_cast<double>(used);
  return std::min(1.0, current / static_cast<double>(posted));
}

void shardRawEstimates(const std::vector<usableProbe>& probes, const WindowSet& windows,
                       WindowSkip skip, std::vector<double>& est, std::vector<bool>& known) {
  // Only est is reset. known must arrive sized to the probes and is never cleared here, so it
  // gathers over several shards.
  est.assign(probes.size(), 0.0);
  probeList one(1);
  std::size_t i = 0;
  for (const SegWindow& w : windows) {
    // Advances for skipped windows too, because skip is given the window's position in the set.
    const std::size_t at = i++;
    if (!w.idx || skip(at, w)) continue;
    for (std::size_t p = 0; p < probes.size(); p++) {
      one[0] = probes[p];
      // Each probe is tested alone, as a window's index may cover some probes and not others.
      if (!w.idx->covers(one)) continue;
      const double e = w.idx->estCandidates(probes[p]);
      // Values from this mark upward stand for no estimate and would swamp the sum.
      if (e >= kNoIndexEstimate) continue;
      est[p] += e;
      known[p] = true;
    }
  }
}

// Sums the estimates over the shards, each scaled by its own current share. An estimate of 0 with
// known false means no information, not that nothing matches.
candidateEstimates estimateCandidatesMany(const Collection& c, const std::vector<usableProbe>& probes,
                                          const zoneScope* scope) {
  candidateEstimates r;
  r.est.assign(probes.size(), 0);
  r.known.assign(probes.size(), false);
  std::vector<double> shardEst;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    const Shard::Snapshot snap = c.shard(s).snapshot();
    shardRawEstimates(probes, snap.windows, [&](std::size_t, const SegWindow& w) { return c.zoneScopeExcludes(scope, w); },
                      shardEst, r.known);
    const double current = currentShare(c.shard(s), snap);
    for (std::size_t i = 0; i < probes.size(); i++) r.est[i] += shardEst[i] * current;
  }
  return r;
}

// True means that the index would have to read too large a fraction of the store; the fraction is
// returned beside it. Where no fraction is known the index is kept.
std::pair<bool, double> overReadGate(const Collection& c, const std::vector<usableProbe>& usable,
                                     const zoneScope* scope) {
  if (usable.empty() || unsatisfiable(usable)) return {false, 0};
  if (c.shardCount() == 0 || !c.shard(0).config().appendOnly) return {false, 0};
  const fracEstimate f = planFracScoped(c, {usable}, scope);
  if (!f.known) return {false, 0};
  return {f.frac > kOverReadFrac, f.frac};
}

std::vector<usableProbe> planRead(const Collection& c, const std::vector<vm::Probe>& probes,
                                  const zoneScope* scope) {
  std::vector<usableProbe> u = planIndex(c, probes);
  if (u.empty()) return u;
  // An empty list sends the reader to the windows instead of the index. Contradictory probes pass
  // the gate unharmed, so the reader can recognise them and skip the shards.
  if (overReadGate(c, u, scope).first) return {};
  return u;
}

}  // namespace rovel::collections
