/*
 * Simplifies the numeric probes of a conjunction and turns a finished range into a span of sorted
 * key positions. A one-sided bound sits in op and fvals[0] whichever way it points; in a two-sided
 * range these hold the lower bound, and hiOp and hiVal the upper. coalesceRanges joins ranges
 * through mergeRange, while foldEqualities filters an equality's values by the other equalities
 * and, through rangeAdmits, by the ranges. unsatisfiable looks at one probe at a time, so two
 * bounds that contradict each other must be merged before it can tell.
 */
#include "rovel/collections/index/ranges.h"

#include <algorithm>

namespace rovel::collections {

bool isRangeOp(std::string_view op) { return op == "<" || op == "<=" || op == ">" || op == ">="; }
bool isEqualityOp(std::string_view op) { return op == "==" || op == "in"; }

namespace {
bool isLowerOp(std::string_view op) { return op == ">" || op == ">="; }
bool isUpperOp(std::string_view op) { return op == "<" || op == "<="; }

bool numericRange(const usableProbe& p) { return !p.cat && !p.text && isRangeOp(p.op); }
bool numericEquality(const usableProbe& p) { return !p.cat && !p.text && isEqualityOp(p.op); }

// NaN on either side fails all four comparisons, and an op outside the four gives false as well.
bool testOp(std::string_view op, double v, double bound) {
  if (op == "<") return v < bound;
  if (op == "<=") return v <= bound;
  if (op == ">") return v > bound;
  if (op == ">=") return v >= bound;
  return false;
}
}  // namespace

bool unsatisfiable(const std::vector<usableProbe>& list) {
  return std::any_of(list.begin(), list.end(), matchesNothing);
}

bool unsatisfiableGroups(const std::vector<std::vector<usableProbe>>& groups) {
  // Without this test the loop would run zero times and report an empty list of groups as
  // unsatisfiable.
  if (groups.empty()) return false;
  for (const auto& g : groups) {
    if (!unsatisfiable(g)) return false;
  }
  return true;
}

bool anyUnsatisfiableGroup(const std::vector<std::vector<usableProbe>>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const auto& g) { return unsatisfiable(g); });
}

usableProbe mergeRange(const usableProbe& a, const usableProbe& b) {
  struct bound {
    bool set = false;
    std::string op;
    double v = 0;
  };
  bound lo, hi;
  if (isLowerOp(a.op) && !a.fvals.empty()) lo = {true, a.op, a.fvals[0]};
  if (!a.hiOp.empty()) {
    hi = {true, a.hiOp, a.hiVal};
  } else if (isUpperOp(a.op) && !a.fvals.empty()) {
    hi = {true, a.op, a.fvals[0]};
  }
  if (isLowerOp(b.op) && !b.fvals.empty()) {
    const double v = b.fvals[0];
    // The larger lower bound is tighter; at equal values the strict one wins, so x>=3 with x>3
    // gives x>3 in either order. A NaN in b compares false and cannot replace a held bound.
    if (!lo.set || v > lo.v || (v == lo.v && b.op == ">")) lo = {true, b.op, v};
  }
  bound bhi;
  if (!b.hiOp.empty()) {
    bhi = {true, b.hiOp, b.hiVal};
  } else if (isUpperOp(b.op) && !b.fvals.empty()) {
    bhi = {true, b.op, b.fvals[0]};
  }
  if (bhi.set && (!hi.set || bhi.v < hi.v || (bhi.v == hi.v && bhi.op == "<"))) hi = bhi;

  usableProbe out;
  out.attrID = a.attrID;
  out.attr = a.attr;
  out.cat = false;
  // Stays inexact even when the inexact side's bound lost.
  out.inexact = a.inexact || b.inexact;
  if (lo.set) {
    out.op = lo.op;
    out.fvals = {lo.v};
    if (hi.set) {
      out.hiOp = hi.op;
      out.hiVal = hi.v;
    }
  } else if (hi.set) {
    // A lone upper bound goes into op, not hiOp, so op is never left empty.
    out.op = hi.op;
    out.fvals = {hi.v};
  } else {
    // Neither side offered a bound (no values): keep a as it was.
    return a;
  }
  return out;
}

std::vector<usableProbe> coalesceRanges(std::vector<usableProbe> list) {
  // First pass: is any attribute bounded twice?
  bool shared = false;
  {
    std::vector<std::uint32_t> seen;
    for (const auto& p : list) {
      if (!numericRange(p)) continue;
      if (std::find(seen.begin(), seen.end(), p.attrID) != seen.end()) {
        shared = true;
        break;
      }
      seen.push_back(p.attrID);
    }
  }
  if (!shared) return list;
  // Holds places in out, not in list: once a range has been merged away, later probes sit further
  // forward.
  absl::flat_hash_map<std::uint32_t, std::size_t> first;
  std::vector<usableProbe> out;
  out.reserve(list.size());
  for (auto& p : list) {
    if (!numericRange(p)) {
      out.push_back(std::move(p));
      continue;
    }
    auto [it, fresh] = first.emplace(p.attrID, out.size());
    if (fresh) {
      out.push_back(std::move(p));
    } else {
      out[it->second] = mergeRange(out[it->second], p);
    }
  }
  return out;
}

bool hasFoldableEqualities(const std::vector<usableProbe>& list) {
  absl::flat_hash_map<std::uint32_t, std::uint8_t> seen;  // bit 1 equality, bit 2 range
  for (const auto& p : list) {
    const bool eq = numericEquality(p);
    const bool rng = numericRange(p);
    if (!eq && !rng) continue;
    std::uint8_t& s = seen[p.attrID];
    // An equality folds with whatever came before on its attribute, a range only with an earlier
    // equality; two ranges alone leave s at 2 and are left to coalesceRanges.
    if (eq && s != 0) return true;
    if (rng && (s & 1) != 0) return true;
    s |= eq ? 1 : 2;
  }
  return false;
}

std::vector<usableProbe> foldEqualities(std::vector<usableProbe> list) {
  if (!hasFoldableEqualities(list)) return list;
  absl::flat_hash_map<std::uint32_t, std::size_t> keeper;
  // Probes are marked instead of erased, so the indexes in keeper stay valid until the final copy.
  std::vector<bool> dropped(list.size(), false);
  for (std::size_t i = 0; i < list.size(); i++) {
    if (!numericEquality(list[i])) continue;
    auto [it, fresh] = keeper.emplace(list[i].attrID, i);
    if (fresh) continue;
    usableProbe& k = list[it->second];
    std::vector<double> kept;
    // Intersects the value lists in the keeper's order: {1, 2, 3} with {2} leaves {2}. A NaN
    // equals nothing and drops out.
    for (double v : k.fvals) {
      if (std::find(list[i].fvals.begin(), list[i].fvals.end(), v) != list[i].fvals.end())
        kept.push_back(v);
    }
    k.fvals = std::move(kept);
    // The emptied probe stays in the list to carry the contradiction; removing it would widen the
    // conjunction.
    if (k.fvals.empty()) k.unsat = true;
    dropped[i] = true;
  }
  // Runs after all equalities have been seen, so a range listed before its equality is absorbed
  // too.
  for (std::size_t i = 0; i < list.size(); i++) {
    if (!numericRange(list[i])) continue;
    auto it = keeper.find(list[i].attrID);
    if (it == keeper.end()) continue;
    usableProbe& k = list[it->second];
    std::vector<double> kept;
    for (double v : k.fvals) {
      if (rangeAdmits(v, list[i])) kept.push_back(v);
    }
    k.fvals = std::move(kept);
    if (k.fvals.empty()) k.unsat = true;
    dropped[i] = true;
  }
  std::vector<usableProbe> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); i++) {
    if (!dropped[i]) out.push_back(std::move(list[i]));
  }
  return out;
}

bool rangeAdmits(double v, const usableProbe& probe) {
  if (probe.fvals.empty()) return false;
  if (!testOp(probe.op, v, probe.fvals[0])) return false;
  if (probe.hiOp.empty()) return true;
  return testOp(probe.hiOp, v, probe.hiVal);
}

std::pair<std::size_t, std::size_t> rangeSpan(std::size_t n,
                                              const std::function<std::size_t(double)>& below,
                                              const std::function<std::size_t(double)>& atOrBelow,
                                              const usableProbe& probe) {
  std::size_t lo = 0, hi = n;
  if (probe.fvals.empty()) return {0, 0};
  const double b = probe.fvals[0];
  // A lower bound skips the keys outside it, an upper bound counts those inside: over {1, 2, 3,
  // 4}, x>1 and x<=3 gives {1, 3}, the keys 2 and 3.
  if (probe.op == "<") {
    hi = below(b);
  } else if (probe.op == "<=") {
    hi = atOrBelow(b);
  } else if (probe.op == ">") {
    lo = atOrBelow(b);
  } else if (probe.op == ">=") {
    lo = below(b);
  }
  if (probe.hiOp == "<") {
    hi = below(probe.hiVal);
  } else if (probe.hiOp == "<=") {
    hi = atOrBelow(probe.hiVal);
  }
  // Contradictory bounds can put hi before lo: x>3 and x<2 over {1, 2, 3, 4} gives lo 3 and hi 1,
  // returned as the empty {3, 3}.
  return {lo, std::max(hi, lo)};
}

std::pair<std::size_t, std::size_t> rangeSpanSorted(const std::vector<double>& keys,
                                                    const usableProbe& probe) {
  // With a NaN bound no key is admitted; the searches below would place NaN
  // at an arbitrary end.
  if (!probe.fvals.empty() && (probe.fvals[0] != probe.fvals[0] ||
                               (!probe.hiOp.empty() && probe.hiVal != probe.hiVal)))
    return {0, 0};
  auto below = [&](double x) {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), x) - keys.begin());
  };
  auto atOrBelow = [&](double x) {
    return static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), x) - keys.begin());
  };
  return rangeSpan(keys.size(), below, atOrBelow, probe);
}

usableProbe applyMerge(const absl::flat_hash_map<std::uint32_t, usableProbe>* planned,
                       bool* coalesced, const usableProbe& probe) {
  if (planned == nullptr || probe.cat || (!isRangeOp(probe.op) && !isEqualityOp(probe.op)))
    return probe;
  auto it = planned->find(probe.attrID);
  if (it == planned->end()) return probe;
  const usableProbe& p = it->second;
  if (p.op == probe.op && p.hiOp == probe.hiOp && p.hiVal == probe.hiVal &&
      p.fvals == probe.fvals)
    return probe;
  // Set but never cleared here, so one flag can gather the answer over several calls if the caller
  // starts it at false.
  if (coalesced != nullptr) *coalesced = true;
  return p;
}

}  // namespace rovel::collections
