#include "rovel/collections/colexec/col_topk.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// vals is kept as a heap with the worst value on top, so that an offer
// costs a comparison, and a replacement log k; which values are kept, and so
// the threshold, is that of a flat list scanned for its worst value.
void topKKeep::offer(double v) {
  if (std::isnan(v)) return;
  seen++;
  const auto worse = [this](double a, double b) { return better(a, b); };
  if (static_cast<std::int64_t>(vals.size()) < k) {
    vals.push_back(v);
    std::push_heap(vals.begin(), vals.end(), worse);
    return;
  }
  // Equal values never replace.
  if (!better(v, vals.front())) return;
  std::pop_heap(vals.begin(), vals.end(), worse);
  vals.back() = v;
  std::push_heap(vals.begin(), vals.end(), worse);
}

double topKKeep::threshold() const {
  if (static_cast<std::int64_t>(vals.size()) < k || vals.empty()) return 0;
  return vals.front();
}

void topKKeep::merge(const topKKeep& o) {
  const std::int64_t before = seen;
  for (double v : o.vals) offer(v);
  seen = before + o.seen;
}

namespace {

// The best value any row of the window can hold, from its blocks' zones;
// none where a row may lie outside them (no columnar form, a frame no block
// row maps to, an escaped cell, a block without the field).
std::optional<double> windowBound(const SegWindow& w, std::uint32_t id, bool desc) {
  const auto cs = colFormOf(w);
  if (cs == nullptr || cs->blocks.empty() || !cs->remnants) return std::nullopt;
  std::optional<double> bound;
  for (const blockRef& bp : cs->blocks) {
    const columnarBlock& b = *bp;
    const int f = b.schema ? b.schema->byID(id) : -1;
    if (f < 0) return std::nullopt;
    const auto z = b.zone(f);
    if (!z || z->escaped) return std::nullopt;
    const double v = desc ? z->Max : z->Min;
    if (!bound || (desc ? v > *bound : v < *bound)) bound = v;
  }
  return bound;
}

TopKBound topKOrderThreshold(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                             std::int64_t k, ScanStats* stats, bool cutoff) {
  // Tables whose rows inherit from a parent decline in the value pass: a
  // row's inherited order value is in no column, and a bound that missed it
  // would drop rows.
  if (k <= 0 || !c.hasIntern() || c.hasParents()) return {};
  std::vector<std::unique_ptr<topKKeep>> keeps;
  bool done = false;
  valuePassOptions opts;
  std::size_t visited = 0, total = 0;
  const auto full = [&keeps, k] { return !keeps.empty() && keeps[0]->seen > k; };
  const auto cannotBeat = [&keeps, desc](double bound) {
    const double t = keeps[0]->threshold();
    return desc ? bound <= t : bound >= t;
  };
  if (cutoff) {
    // One keeper (the pass is serial): windows best bound first, and the
    // walk ends at the first whose bound cannot beat a full keeper.
    const auto looked = c.internTable().LookupID(attr);
    if (!looked.second) return {};
    const std::uint32_t id = looked.first;
    opts.order = [&total, id, desc](std::vector<scanTask>& tasks) {
      total = tasks.size();
      std::vector<std::pair<std::optional<double>, scanTask>> keyed;
      keyed.reserve(tasks.size());
      for (const scanTask& t : tasks) keyed.emplace_back(windowBound(*t.win, id, desc), t);
      // Unbounded windows first, then by bound, ties in scan order.
      std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
        if (!a.first || !b.first) return !a.first && b.first;
        return desc ? *a.first > *b.first : *a.first < *b.first;
      });
      for (std::size_t i = 0; i < tasks.size(); i++) tasks[i] = keyed[i].second;
    };
    opts.stopBefore = [&, id, desc](const scanTask& t) {
      const auto b = windowBound(*t.win, id, desc);
      if (b && full() && cannotBeat(*b)) return true;
      visited++;
      return false;
    };
    opts.skipBlock = [&, desc](const columnarBlock& b, int f) {
      if (!full()) return false;
      const auto z = b.zone(f);
      return z && !z->escaped && cannotBeat(desc ? z->Max : z->Min);
    };
  }
  const bool ok = numValuesQueryAs(
      c, q, attr,
      [&keeps, k, desc] {
        keeps.push_back(std::make_unique<topKKeep>());
        topKKeep* kp = keeps.back().get();
        kp->k = k;
        kp->desc = desc;
        return NumValueSink([kp](const NumValue& v) { kp->offer(v.F); });
      },
      [&done] { done = true; }, opts);
  if (!ok || !done || keeps.empty()) return {};
  for (std::size_t i = 1; i < keeps.size(); i++) keeps[0]->merge(*keeps[i]);
  if (stats != nullptr) {
    stats->RowsMatched += keeps[0]->seen;
    stats->RecordsColumnDecided += keeps[0]->seen;
    stats->SegmentsOrderSkipped += static_cast<std::int64_t>(total - std::min(total, visited));
  }
  return {keeps[0]->seen, true, keeps[0]->threshold()};
}

}  // namespace

TopKBound TopKOrderThreshold(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                             std::int64_t k, ScanStats* stats) {
  return topKOrderThreshold(c, q, attr, desc, k, stats, false);
}

TopKBound TopKOrderCutoff(const Collection& c, const vm::Query* q, std::string_view attr, bool desc, std::int64_t k,
                          ScanStats* stats) {
  return topKOrderThreshold(c, q, attr, desc, k, stats, true);
}

TopKBound TopKOrderThresholdRedacted(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                                     std::int64_t k, ScanStats* stats) {
  if (hiddenFromKeyless(c, q, attr)) return {};
  return topKOrderThreshold(c, q, attr, desc, k, stats, false);
}

TopKBound TopKOrderCutoffRedacted(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                                  std::int64_t k, ScanStats* stats) {
  if (hiddenFromKeyless(c, q, attr)) return {};
  return topKOrderThreshold(c, q, attr, desc, k, stats, true);
}

}  // namespace rovel::collections
