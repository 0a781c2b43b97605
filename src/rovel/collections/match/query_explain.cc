/*
 * Predicts the plan, segment counts and record counts of a query's read and puts the deciding
 * reason into words. ExplainQuery plans the probes, tries a union over disjunct groups when the
 * filter has more than one, and otherwise settles on a contradiction, an index walk or a scan. The
 * helpers share one QueryExplain and fill it step by step, so order matters: TotalAds caps the
 * estimates made after it, and estVisited needs the plan, the candidate estimate and the zone
 * counts to be final. Snapshots are taken shard by shard, so under concurrent writes the numbers
 * are not from one instant.
 */
#include "rovel/collections/match/query_explain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/ascii.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

namespace {

// Rounds to a whole percent: 0.97 gives "97", and 0.954 gives "95".
std::string fmtPct(double frac) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", 100 * frac);
  return buf;
}

// Rounds half up, so 5.5 becomes 6, and caps the result at total. The 9.0e18 bound keeps the cast
// inside the range of int64 when an estimate is huge. A total below 1 means no cap.
std::int64_t roundCapped(double est, std::int64_t total) {
  auto n = static_cast<std::int64_t>(std::min(est + 0.5, 9.0e18));
  if (total >= 1 && n > total) n = total;
  return n;
}

// Keeps the first spelling and the order of appearance, ignoring case, so that X > 5 && X < 3 is
// reported as one index on X.
void addLabel(std::vector<std::string>& labels, const std::string& l) {
  for (const auto& x : labels) {
    if (base::AsciiEqualFold(x, l)) return;
  }
  labels.push_back(l);
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Per query probe its explanation, and the labels of the probes an index
// serves.
std::vector<ProbeExplain> explainProbes(const Collection& c, const std::vector<vm::Probe>& probes,
                                        const probeList& usable, std::int64_t total,
                                        const zoneScope* scope, std::vector<std::string>& labels) {
  // Maps an attribute to the range or equality probe the planner kept for it, which may combine
  // several conjuncts. Categorical probes are left out, so applyMerge finds an entry only for
  // value probes.
  absl::flat_hash_map<std::uint32_t, usableProbe> planned;
  for (const usableProbe& u : usable) {
    if (!u.cat && (isRangeOp(u.op) || isEqualityOp(u.op))) planned[u.attrID] = u;
  }
  std::vector<ProbeExplain> out;
  for (const vm::Probe& p : probes) {
    ProbeExplain e;
    e.Attr = textProbeLabel(p.Attr, p.Text ? &*p.Text : nullptr);
    e.Op = p.Op;
    IndexPlanner::probeKind k = probeIndexKind(c, p);
    e.Indexed = k.indexed;
    e.Kind = k.kind;
    if (k.indexed) {
      // Only indexed probes give a label, so the reasons built from this list do not name
      // attributes that no index serves.
      addLabel(labels, e.Attr);
      // The estimate is made for the merged form, and applyMerge marks the probe as Coalesced when
      // it was merged. Both halves of X > 5 && X < 3 are flagged this way.
      const usableProbe form = applyMerge(&planned, &e.Coalesced, k.usable);
      candidateEstimates est = estimateCandidatesMany(c, {form}, scope);
      // An unknown estimate leaves HasSelectivity unset, which keeps it distinct from an estimate
      // of zero.
      if (est.known[0]) {
        e.HasSelectivity = true;
        e.EstCandidates = roundCapped(est.est[0], total);
        // For 6 candidates of 72 records this is about 0.083. An empty table is skipped to avoid
        // dividing by zero, and the ratio is held to 1 because an estimate can exceed the number
        // of current records.
        if (total > 0) e.Selectivity = std::min(1.0, est.est[0] / static_cast<double>(total));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The estimate of one conjunction on one index: the composite's count when a
// composite answers it, else the smallest single-probe estimate.
double conjEstimate(const readIndex& idx, const probeList& probes, bool& composite, std::string& key) {
  compositeChoice cc = idx.compositeCandidates(probes);
  if (cc.ok) {
    composite = true;
    key = cc.key;
    return cc.est;
  }
  // A conjunction cannot match more records than its narrowest probe, so estimates of 6 and 40
  // give 6.
  double best = kNoIndexEstimate;
  for (const usableProbe& p : probes) best = std::min(best, idx.estCandidates(p));
  // When no probe has an estimate, the sentinel becomes 0 so that it cannot swamp the sum over
  // segments.
  return best >= kNoIndexEstimate ? 0 : best;
}

// The segment counters and the candidate estimate of an index plan over one
// conjunction (groups empty) or over disjunct groups. Returns the share of
// the table's bytes the walk reads in full, as the walk does: the windows
// without a usable index and the tails past an index's coverage.
double explainIndexSegments(const Collection& c, const vm::QueryPtr& q, const probeList& usable,
                            const probeGroups* groups, QueryExplain& ex) {
  auto scope = q ? c.queryScope(q.get()) : nullptr;
  const bool ct = q && q->ReadsCurrentTime();
  double sum = 0;
  std::uint64_t used = 0, uncovered = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    Shard::Snapshot snap = c.shard(s).snapshot();
    double shardSum = 0;
    for (const SegWindow& w : snap.windows) {
      // Counted before any pruning, so windows ruled out by zone maps enlarge the denominator of
      // the returned share without adding to the bytes read.
      used += w.used;
      if (c.zoneScopeExcludes(scope.get(), w)) {
        ex.ZonePrunedSegments++;
        continue;
      }
      const readIndex* idx = groups ? groupsWindowIndex(*groups, ct, w) : windowIndex(usable, ct, w);
      if (idx == nullptr) {
        ex.UnindexedSegments++;
        uncovered += w.used;
        continue;
      }
      // The coverage is capped at w.used because the subtraction is unsigned and would wrap. With
      // 4000 bytes used, coverage up to 3000 leaves a tail of 1000, and coverage up to 5000 leaves
      // none. The tail is added before the skip test, so it counts even when the index rules out
      // its covered part.
      uncovered += w.used - std::min<std::uint64_t>(idx->coveredUpto(), w.used);
      // A union can skip a segment only if every disjunct is ruled out. The check for empty groups
      // is needed because all_of is true on an empty range.
      const bool skip = groups ? !groups->empty() && std::all_of(groups->begin(), groups->end(),
                                                                 [&](const probeList& g) { return idx->skipsPrefix(g); })
                               : idx->skipsPrefix(usable);
      if (skip) {
        ex.IndexSkippedSegments++;
        continue;
      }
      ex.IndexSegments++;
      bool composite = false;
      std::string key;
      double est = 0;
      if (groups) {
        // Disjunct estimates are summed, so a record that matches two disjuncts counts twice.
        // composite is never reset between groups, so one composite lookup is enough to mark the
        // segment, and it is counted once.
        for (const probeList& g : *groups) est += conjEstimate(*idx, g, composite, key);
      } else {
        est = conjEstimate(*idx, usable, composite, key);
      }
      if (composite) {
        ex.CompositeSegments++;
        if (ex.CompositeIndex.empty()) ex.CompositeIndex = compositeLabel(c, key);
      }
      shardSum += est;
    }
    // Postings can still name old versions of rewritten records, so each shard's sum is scaled by
    // its own share of current ones: a sum of 300 at a share of 0.5 adds 150.
    sum += shardSum * currentShare(c.shard(s), snap);
  }
  ex.EstCandidates = roundCapped(sum, ex.TotalAds);
  return used == 0 ? 0 : static_cast<double>(uncovered) / static_cast<double>(used);
}

// Each window walked lands in exactly one of these four counters. CompositeSegments is left out
// because those segments are already in IndexSegments.
std::int64_t segmentSum(const QueryExplain& ex) {
  return ex.IndexSegments + ex.IndexSkippedSegments + ex.UnindexedSegments + ex.ZonePrunedSegments;
}

// (ruled out by zone maps, seen) over every shard's windows.
std::pair<std::int64_t, std::int64_t> explainZonePruned(const Collection& c, const vm::QueryPtr& q) {
  auto scope = q ? c.queryScope(q.get()) : nullptr;
  // Without a scope nothing can be pruned, so no snapshot is taken, and a seen count of 0 makes
  // estVisited skip its discount.
  if (!scope) return {0, 0};
  std::int64_t out = 0, seen = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    Shard::Snapshot snap = c.shard(s).snapshot();
    for (const SegWindow& w : snap.windows) {
      seen++;
      if (c.zoneScopeExcludes(scope.get(), w)) out++;
    }
  }
  return {out, seen};
}

// fullRead: the share of the table an index plan reads in full.
std::int64_t estVisited(std::int64_t seen, double fullRead, const QueryExplain& ex) {
  if (ex.Plan == "empty") return 0;
  if (ex.Plan == "indexed" || ex.Plan == "indexed-union") {
    // Candidates plus the records in the parts read in full: 6 candidates, 72 records and a share
    // of 0.25 give 6 + 18 = 24. The cap below covers candidates counted in both terms.
    const double b = static_cast<double>(ex.EstCandidates) + static_cast<double>(ex.TotalAds) * fullRead;
    auto n = static_cast<std::int64_t>(b + 0.5);
    if (ex.TotalAds > 0 && n > ex.TotalAds) n = ex.TotalAds;
    return n;
  }
  // A scan reads everything outside the pruned segments, taking records as evenly spread: 1000
  // records with 3 of 12 segments pruned give 750.
  double v = static_cast<double>(ex.TotalAds);
  if (ex.ZonePrunedSegments > 0 && seen > 0)
    v *= 1 - std::min(1.0, static_cast<double>(ex.ZonePrunedSegments) / static_cast<double>(seen));
  return static_cast<std::int64_t>(std::round(v));
}

// Zero counters add no sentence. The two texts follow a number directly, so they start with a
// space, and the composite text must end where the index label can follow.
void appendSegmentSentences(QueryExplain& ex, const char* unindexed, const char* composite) {
  if (ex.ZonePrunedSegments > 0)
    ex.Reason += "; " + std::to_string(ex.ZonePrunedSegments) + " segments ruled out by their zone maps";
  if (ex.IndexSkippedSegments > 0)
    ex.Reason += "; " + std::to_string(ex.IndexSkippedSegments) + " segments ruled out by their index";
  if (ex.UnindexedSegments > 0) ex.Reason += "; " + std::to_string(ex.UnindexedSegments) + unindexed;
  if (ex.CompositeSegments > 0)
    ex.Reason += "; " + std::to_string(ex.CompositeSegments) + composite + ex.CompositeIndex + ", in one lookup";
}

// The disjunct groups' part; true when they decided the plan, with the share
// of the table the union reads in full.
bool explainGroups(const Collection& c, const vm::QueryPtr& q, const zoneScope* scope, QueryExplain& ex,
                   double& fullRead) {
  const std::vector<vm::ProbeGroup>& groups = q->ProbePlan();
  std::vector<std::string> groupLabels;
  // Counted from 1, so that 0 can mean every disjunct has a usable probe. The loop does not stop
  // at the first unusable one, because each group's explanation is wanted either way.
  std::size_t firstUnusable = 0;
  for (std::size_t i = 0; i < groups.size(); i++) {
    const probeList usable = planIndex(c, groups[i].Probes);
    GroupExplain g;
    std::vector<std::string> labels;
    g.Probes = explainProbes(c, groups[i].Probes, usable, ex.TotalAds, scope, labels);
    g.IndexUsable = static_cast<std::int64_t>(usable.size());
    g.Unsatisfiable = unsatisfiable(usable);
    ex.Groups.push_back(std::move(g));
    groupLabels.push_back(joined(labels, " and "));
    if (usable.empty() && firstUnusable == 0) firstUnusable = i + 1;
  }
  const std::string n = std::to_string(groups.size());
  // A record could match through the unindexable disjunct alone, so no index walk can be complete.
  // Returning false leaves Plan unset and hands the reason to the caller.
  if (firstUnusable > 0) {
    ex.Reason = "full scan: disjunct " + std::to_string(firstUnusable) + " of " + n +
                " has no conjunct an index can use, so it could match any record";
    return false;
  }
  auto planned = dnfReadPlan(c, groups, scope);
  if (!planned) {
    // The share is worked out again only for the message; when it cannot be estimated, the text
    // says 100%.
    double frac = 1;
    if (auto all = planIndexGroups(c, groups)) {
      fracEstimate f = planFracScoped(c, *all, scope);
      if (f.known) frac = f.frac;
    }
    ex.Reason = "full scan: the index union over " + n + " disjuncts would hand the scan about " + fmtPct(frac) +
                "% of the records, over the 95% at which an index walk stops paying";
    return false;
  }
  // Tested before any segment is counted, so an empty plan keeps its segment counters at zero.
  if (unsatisfiableGroups(*planned)) {
    ex.Plan = "empty";
    ex.Reason = "the indexed conjuncts of every disjunct of the filter contradict each other: nothing can match";
    return true;
  }
  ex.Plan = "indexed-union";
  fullRead = explainIndexSegments(c, q, {}, &*planned, ex);
  ex.Reason = "index union over " + n + " disjuncts (" + joined(groupLabels, " | ") + "): " +
              std::to_string(ex.IndexSegments) + " of " + std::to_string(segmentSum(ex)) +
              " segments answer from postings, ~" + std::to_string(ex.EstCandidates) + " candidate records";
  appendSegmentSentences(ex, " segments have no index on every disjunct and are scanned in full",
                         " answered a disjunct from the composite index on ");
  return true;
}

std::int64_t unprovenSegments(const Collection& c) {
  std::int64_t n = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    Shard::Snapshot snap = c.shard(s).snapshot();
    for (const SegWindow& w : snap.windows) {
      // A window with no bytes in use holds no record to evaluate, so it is not reported as
      // unproven.
      if (w.used > 0 && !ctProvenWindow(w)) n++;
    }
  }
  return n;
}

}  // namespace

std::string compositeLabel(const Collection& c, const std::string& key) {
  const IndexSpecPtr spec = c.spec();
  if (spec) {
    for (const compositeSpec& cs : spec->comps) {
      if (cs.key == key) return joined(cs.names, "+");
    }
  }
  return "a composite index";
}

QueryExplain ExplainQuery(const Collection& c, const vm::QueryPtr& q) {
  QueryExplain ex;
  // Gives the reference below a lasting empty list to bind to when q is null.
  static const std::vector<vm::Probe> kNone;
  const std::vector<vm::Probe>& probes = q ? q->Probes() : kNone;
  const probeList usable = planIndex(c, probes);
  // A read extends the indexes over long uncovered tails before it walks
  // them; the estimate is of the windows that read will see.
  if (q && (!usable.empty() || q->ProbePlan().size() > 1)) plannerOf(c).catchUpIndexes();
  ex.Native = q && q->Native();
  ex.IndexUsable = static_cast<std::int64_t>(usable.size());
  ex.Parallelism = c.queryPar();
  ex.Shards = static_cast<std::int64_t>(c.shardCount());
  ex.TotalAds = c.Len();
  auto zs = q ? c.queryScope(q.get()) : nullptr;
  // A borrowed pointer: zs owns the scope and has to stay alive through the calls below.
  const zoneScope* scope = zs.get();
  std::vector<std::string> labels;
  ex.Probes = explainProbes(c, probes, usable, ex.TotalAds, scope, labels);
  const std::string scanName = c.queryPar() < 2 || c.reverseScan() ? "serial-scan" : "parallel-scan";

  double fullRead = 0;
  std::string groupReason;
  if (q && q->ProbePlan().size() > 1) {
    if (explainGroups(c, q, scope, ex, fullRead)) {
      // The seen count matters only to scan plans, and the groups decide on an index plan or an
      // empty one, so 0 is enough here.
      ex.EstVisited = estVisited(0, fullRead, ex);
      return ex;
    }
    // The union was turned down, but the top-level probes may still carry a plan. Its reason is
    // set aside and used only if they offer nothing either.
    groupReason = std::move(ex.Reason);
    ex.Reason.clear();
  }
  const auto [refuse, frac] = overReadGate(c, usable, scope);
  // Comes before the over-read check, since a contradiction needs no read at all however wide the
  // estimate is.
  if (unsatisfiable(usable)) {
    ex.Plan = "empty";
    ex.Reason = "the filter's indexed conjuncts contradict each other: nothing can match";
  } else if (refuse) {
    ex.Plan = scanName;
    ex.Reason = "full scan: the index on " + joined(labels, " and ") + " would hand the scan about " +
                fmtPct(frac) + "% of the records, over the 95% at which an index walk stops paying";
  } else if (!usable.empty()) {
    ex.Plan = "indexed";
    fullRead = explainIndexSegments(c, q, usable, nullptr, ex);
    ex.Reason = "index probe on " + joined(labels, " and ") + ": " + std::to_string(ex.IndexSegments) + " of " +
                std::to_string(segmentSum(ex)) + " segments answer from postings, ~" +
                std::to_string(ex.EstCandidates) + " candidate records";
    appendSegmentSentences(ex, " segments have no index on it and are scanned in full",
                           " answered it from the composite index on ");
  } else {
    ex.Plan = scanName;
    if (!groupReason.empty()) {
      ex.Reason = groupReason;
    } else if (!probes.empty()) {
      ex.Reason = "full scan: no conjunct of the filter is on an indexed attribute";
    } else {
      ex.Reason = "full scan: the filter has no conjunct an index or zone map can use";
    }
  }
  std::int64_t seen = 0;
  // Index plans have already counted their pruned segments in explainIndexSegments; only scans
  // still need the count, and it must be stored before estVisited applies its discount.
  if (ex.Plan == scanName) {
    auto [out, all] = explainZonePruned(c, q);
    seen = all;
    if (out > 0) {
      ex.ZonePrunedSegments = out;
      ex.Reason += "; " + std::to_string(out) + " segments ruled out by their zone maps";
    }
  }
  ex.EstVisited = estVisited(seen, fullRead, ex);
  if (q && q->Folded()) {
    ex.CurrentTimeFolded = true;
    ex.CurrentTimeUnprovenSegments = unprovenSegments(c);
    if (ex.CurrentTimeUnprovenSegments > 0)
      ex.Reason += "; " + std::to_string(ex.CurrentTimeUnprovenSegments) +
                   " segments are not proven free of CurrentTime, so they evaluate it as written and are not pruned on it";
  }
  return ex;
}

}  // namespace rovel::collections
