/*
 * Answers coverage, skip, estimate and candidate questions for any index form that supplies
 * indexPrimitives. A conjunction is first checked for contradictions, then offered to a composite,
 * and the remaining probes are intersected from the lowest estimate up; disjunct groups run the
 * same path one by one and are united. Skip tests and estimates share the segment statistics, in
 * which exc records are counted apart from the posted ones. The delta frames are the one piece of
 * state that changes after construction, and they are set at most once.
 */
#include "rovel/collections/index/index_read.h"

#include <algorithm>
#include <numeric>

#include "rovel/collections/index/ranges.h"

namespace rovel::collections {

readIndex::~readIndex() {
  const Bitmap* d = deltas_.load(std::memory_order_acquire);
  // The marker for "no frames" is shared by all indexes and must outlive each of them; only a
  // bitmap of the index's own is deleted. Null is harmless to delete.
  if (d != noDeltaFrames()) delete d;
}

const Bitmap* readIndex::noDeltaFrames() {
  // Allocated once and never freed, so an index destroyed late in the program's exit can still
  // compare against it.
  static const Bitmap* none = new Bitmap;
  return none;
}

const Bitmap* readIndex::keepDeltaFrames(std::unique_ptr<const Bitmap> d) const {
  const Bitmap* mine = d != nullptr ? d.get() : noDeltaFrames();
  const Bitmap* cur = nullptr;
  // The first caller to swap out null wins. A later one gets the winner's pointer, and its own
  // bitmap dies with d. The acquire on failure makes the winner's bitmap readable through that
  // pointer.
  if (!deltas_.compare_exchange_strong(cur, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return cur;
  (void)d.release();  // the index owns it now
  return mine;
}

Bitmap runningOr(std::size_t count, const std::function<const Bitmap*(std::size_t)>& f) {
  Bitmap out;
  for (std::size_t i = 0; i < count; i++) {
    if (const Bitmap* b = f(i)) out.orWith(*b);
  }
  return out;
}

Bitmap unionPostings(std::size_t count, const std::function<const Bitmap*(std::size_t)>& f) {
  constexpr std::size_t kMany = 128;
  // The limit applies to present sets, not slots: 200 slots with 50 present are collected first
  // and still end in runningOr.
  if (count < kMany) return runningOr(count, f);
  std::vector<const Bitmap*> present;
  present.reserve(count);
  for (std::size_t i = 0; i < count; i++) {
    if (const Bitmap* b = f(i)) present.push_back(b);
  }
  if (present.size() >= kMany) return Bitmap::orMany(present);
  return runningOr(present.size(), [&](std::size_t i) { return present[i]; });
}

// One covered plain probe is enough, because component-only probes may be left to the caller's
// evaluation. A composite is asked for only when all the probes are component-only.
bool indexCovers(const indexPrimitives& ix, const probeList& probes) {
  bool plain = false;
  for (const auto& p : probes) {
    if (p.compOnly) continue;
    if (!ix.coversProbe(p)) return false;
    plain = true;
  }
  if (plain || probes.empty()) return true;
  return ix.compositeMatchOf(probes).has_value();
}

bool indexCanSkip(const indexPrimitives& ix, const usableProbe& p) {
  if (matchesNothing(p)) return true;
  if (p.compOnly) return false;
  if (p.text) return ix.coversProbe(p) && ix.textEstimate(p) == 0;
  const segStats* s = ix.statsFor(p);
  // Neither the range nor the Bloom filter speaks for the exc records, so a single one forbids the
  // skip.
  if (s == nullptr || s->exc != 0) return false;
  if (p.op == "present" || p.op == "absent") return false;
  if (p.cat) {
    if (p.op == "prefix") {
      auto n = ix.prefixKeyCount(p);
      return n && *n == 0;
    }
    if (p.op == "==" || p.op == "in") return ix.bloomAbsent(p);
    return false;
  }
  if (!s->hasRange) return p.op != "!=";
  if (p.fvals.empty()) return false;
  const double f = p.fvals[0];
  bool skip = false;
  if (p.op == "<") {
    // min and max are values that occur, so strictness matters: with min 5, "< 5" can be skipped
    // but "<= 5" cannot.
    skip = f <= s->min;
  } else if (p.op == ">") {
    skip = f >= s->max;
  } else if (p.op == "<=") {
    skip = f < s->min;
  } else if (p.op == ">=") {
    skip = f > s->max;
  } else if (p.op == "==" || p.op == "in") {
    // Every value has to lie outside the range: with 2 to 8, {1, 9} is skipped and {1, 5} is not.
    skip = std::none_of(p.fvals.begin(), p.fvals.end(),
                        [&](double v) { return v >= s->min && v <= s->max; });
  } else {
    return false;
  }
  if (skip) return true;
  // The first bound did not rule the segment out, but the second still may: a band "> 1" and "< 4"
  // is skipped when min is 4.
  if (p.hiOp.empty()) return false;
  const double h = p.hiVal;
  if (p.hiOp == "<") return s->min >= h;
  if (p.hiOp == "<=") return s->min > h;
  if (p.hiOp == ">") return s->max <= h;
  if (p.hiOp == ">=") return h > s->max;
  return false;
}

bool indexSkipsPrefix(const indexPrimitives& ix, const probeList& probes) {
  for (const auto& p : probes) {
    // In a conjunction one impossible probe is enough.
    if (indexCanSkip(ix, p)) return true;
  }
  auto m = ix.compositeMatchOf(probes);
  // The composite proves absence only when its tuple has no postings and no exceptions have to be
  // added.
  return m && m->excN == 0 && (!m->post || m->post->empty());
}

double estPrefixCandidates(const indexPrimitives& ix, const usableProbe& p) {
  const segStats* s = ix.statsFor(p);
  if (s == nullptr) return kNoEstimate;
  auto n = ix.prefixKeyCount(p);
  if (!n) return static_cast<double>(s->covered);
  const std::string_view prefix = p.svals.empty() ? std::string_view() : p.svals[0];
  double sum = 0;
  std::size_t m = 0;
  // Frequent keys give their own counts and the other matching keys the tail average. With 5
  // matching keys, two of them in top with 40 and 10, a tail average of 3 and exc 1, the estimate
  // is 1 + 50 + 9 = 60.
  for (const auto& t : s->top) {
    if (std::string_view(t.skey).starts_with(prefix)) {
      sum += t.count;
      m++;
    }
  }
  // The comparison also protects the unsigned subtraction from wrapping.
  if (*n > m) sum += static_cast<double>(*n - m) * s->avgTailCount();
  return static_cast<double>(s->exc) + sum;
}

namespace {

double singleValueEstimate(const segStats& s, const usableProbe& p, std::size_t i) {
  if (p.cat) return i < p.svals.size() ? s.estEqualStr(p.svals[i]) : 0;
  if (i >= p.fvals.size()) return 0;
  for (const auto& t : s.top) {
    if (t.fkey == p.fvals[i]) return t.count;
  }
  return s.avgTailCount();
}

}  // namespace

double estCandidatesFromStats(const segStats* s, std::uint64_t records, const usableProbe& p) {
  if (s == nullptr) return kNoEstimate;
  const double posted = static_cast<double>(s->covered - s->exc);
  const double e = static_cast<double>(s->exc);
  if (isRangeOp(p.op)) {
    if (p.fvals.empty()) return posted + e;
    // The fraction applies to posted records only, and exc is added whole: 0.25 of 800 plus 10
    // gives 210.
    const double frac = p.hiOp.empty() ? s->estRange(p.op, p.fvals[0]) : s->estBand(p);
    return frac * posted + e;
  }
  if (p.op == "==" || p.op == "in") {
    const std::size_t n = p.cat ? p.svals.size() : p.fvals.size();
    double sum = 0;
    for (std::size_t i = 0; i < n; i++) sum += singleValueEstimate(*s, p, i);
    return sum + e;
  }
  if (p.op == "!=") return e + posted - singleValueEstimate(*s, p, 0);
  if (p.op == "isnt" && p.cat) {
    // "==" passes folded keys to estEqualStr, so the value is folded here as well.
    return e + posted - (p.svals.empty() ? 0 : s->estEqualStr(foldKey(p.svals[0])));
  }
  if (p.op == "absent") {
    // Subtracting only the posted records leaves exc among the candidates: 1000 records with 800
    // posted give 200.
    const double r = static_cast<double>(records) - posted;
    return r > 0 ? r : 0;
  }
  if (p.op == "present") return static_cast<double>(s->covered);
  return posted;
}

double indexEstCandidates(const indexPrimitives& ix, const usableProbe& p) {
  if (p.compOnly) return kNoEstimate;
  if (p.text) return ix.coversProbe(p) ? ix.textEstimate(p) : kNoEstimate;
  if (p.op == "prefix") return estPrefixCandidates(ix, p);
  if (indexCanSkip(ix, p)) return 0;
  // Only "absent" reads the record count; the range and equality estimates ignore the 0 passed for
  // them.
  const bool all = p.op == "present" || p.op == "absent";
  return estCandidatesFromStats(ix.statsFor(p), all ? ix.recordCount() : 0, p);
}

std::pair<std::vector<std::size_t>, std::vector<double>> indexSelectivityOrder(
    const indexPrimitives& ix, const probeList& probes) {
  std::vector<double> est(probes.size());
  for (std::size_t i = 0; i < probes.size(); i++) est[i] = indexEstCandidates(ix, probes[i]);
  std::vector<std::size_t> order(probes.size());
  std::iota(order.begin(), order.end(), 0);
  // Estimates are counts or the largest double, never NaN.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return est[a] < est[b]; });
  return {std::move(order), std::move(est)};
}

std::optional<Bitmap> indexCandidateOffsets(const indexPrimitives& ix, const probeList& probes) {
  for (const auto& p : probes) {
    // Comes before all else, so a contradiction gives an empty set and not "none".
    if (matchesNothing(p)) return Bitmap();
  }
  if (probes.empty()) return std::nullopt;
  if (probes.size() == 1) {
    // A lone component-only probe has no postings to read, so every record stays a candidate.
    return probes[0].compOnly ? ix.allOffsets() : ix.probeOffsets(probes[0]);
  }
  std::optional<compositeMatch> cm = ix.compositeMatchOf(probes);
  if (cm && cm->certainWin) return cm->candidates();
  auto [order, est] = indexSelectivityOrder(ix, probes);
  std::optional<Bitmap> running;
  std::vector<bool> done(probes.size(), false);
  // The composite's set replaces the probes it used, and the others can only narrow it further.
  if (cm && compositeWins(est, *cm)) {
    running = cm->candidates();
    if (running->empty()) return running;
    for (std::size_t u : cm->used) done[u] = true;
  }
  bool skippedCompOnly = false;
  bool taken = false;
  constexpr double kSkipFactor = 200;
  for (std::size_t i : order) {
    if (done[i]) continue;
    const usableProbe& p = probes[i];
    if (p.compOnly) {
      skippedCompOnly = true;
      continue;
    }
    // With 10 candidates left, a probe estimated at 2000 or more is not read. The result stays a
    // superset, so this costs extra evaluations but no matches. The first plain probe is read
    // whatever its estimate when no composite set exists.
    if (running && est[i] >= kSkipFactor * static_cast<double>(running->cardinality())) continue;
    Bitmap b = ix.probeOffsets(p);
    if (running) {
      running->andWith(b);
    } else {
      running = std::move(b);
    }
    taken = true;
    // Further intersections cannot add anything to an empty set.
    if (running->empty()) return running;
  }
  if (!taken && !running) {
    if (skippedCompOnly) return ix.allOffsets();
    return std::nullopt;
  }
  return running;
}

compositeChoice indexCompositeCandidates(const indexPrimitives& ix, const probeList& probes) {
  if (probes.size() < 2) return {};
  auto [order, est] = indexSelectivityOrder(ix, probes);
  auto cm = ix.compositeMatchOf(probes);
  // The same test as in indexCandidateOffsets, so the choice reported agrees with the one made
  // there. The match must carry its spec, which is read next.
  if (!cm || !compositeWins(est, *cm)) return {};
  return {cm->spec->key, true, static_cast<double>(cm->count())};
}

std::optional<Bitmap> indexCandidateOffsetsGroups(const indexPrimitives& ix,
                                                  const probeGroups& groups) {
  if (groups.empty()) return std::nullopt;
  if (unsatisfiableGroups(groups)) return Bitmap();
  std::vector<std::optional<Bitmap>> sets;
  sets.reserve(groups.size());
  for (const auto& g : groups) sets.push_back(indexCandidateOffsets(ix, g));
  // sets is complete before addresses into it are handed out, and it outlives the union, which
  // returns a bitmap of its own.
  return unionPostings(sets.size(), [&](std::size_t i) -> const Bitmap* {
    return sets[i] ? &*sets[i] : nullptr;
  });
}

}  // namespace rovel::collections
