// Range coalescing and contradictions over the usable probes of one
// conjunction: bounds on one numeric attribute coalesce into one two-sided
// range, equalities fold into each other and absorb ranges, and a probe that
// can match nothing is marked. Only numeric probes take part; the others keep
// their places unchanged. Every comparison is an IEEE-754 comparison (NaN
// compares false and equals nothing). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

bool isRangeOp(std::string_view op);
bool isEqualityOp(std::string_view op);

// Some probe of the conjunction is contradictory.
bool unsatisfiable(const std::vector<usableProbe>& list);
// At least one group, and every group holds a contradictory probe.
bool unsatisfiableGroups(const std::vector<std::vector<usableProbe>>& groups);
bool anyUnsatisfiableGroup(const std::vector<std::vector<usableProbe>>& groups);

// One range probe per numeric attribute, at the place of its first.
std::vector<usableProbe> coalesceRanges(std::vector<usableProbe> list);
// a with b's bounds merged in (a stays).
usableProbe mergeRange(const usableProbe& a, const usableProbe& b);

bool hasFoldableEqualities(const std::vector<usableProbe>& list);
// Equalities folded into the first equality of their attribute, which also
// absorbs the ranges on it.
std::vector<usableProbe> foldEqualities(std::vector<usableProbe> list);

// Whether the range (or one-sided bound) of probe admits v.
bool rangeAdmits(double v, const usableProbe& probe);

// The positions [lo, hi) of the n sorted distinct keys that the probe's range
// admits; below(x) counts the keys < x, atOrBelow(x) those <= x.
std::pair<std::size_t, std::size_t> rangeSpan(std::size_t n,
                                              const std::function<std::size_t(double)>& below,
                                              const std::function<std::size_t(double)>& atOrBelow,
                                              const usableProbe& probe);
// rangeSpan over sorted keys.
std::pair<std::size_t, std::size_t> rangeSpanSorted(const std::vector<double>& keys,
                                                    const usableProbe& probe);

// The probe finally planned for a conjunct's attribute (planned: attribute id
// to the probe; may be null); *coalesced is set when that differs from it.
usableProbe applyMerge(const absl::flat_hash_map<std::uint32_t, usableProbe>* planned,
                       bool* coalesced, const usableProbe& probe);

}  // namespace rovel::collections
