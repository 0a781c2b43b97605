#include "rovel/collections/colexec/col_topk.h"

#include <cmath>
#include <memory>

#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/query/query_phases.h"

namespace rovel::collections {

void topKKeep::offer(double v) {
  if (std::isnan(v)) return;
  seen++;
  if (static_cast<std::int64_t>(vals.size()) < k) {
    vals.push_back(v);
    return;
  }
  std::size_t worst = 0;
  for (std::size_t i = 1; i < vals.size(); i++) {
    if (better(vals[worst], vals[i])) worst = i;
  }
  // Equal values never replace.
  if (better(v, vals[worst])) vals[worst] = v;
}

double topKKeep::threshold() const {
  if (static_cast<std::int64_t>(vals.size()) < k || vals.empty()) return 0;
  double worst = vals[0];
  for (double v : vals) {
    if (better(worst, v)) worst = v;
  }
  return worst;
}

void topKKeep::merge(const topKKeep& o) {
  const std::int64_t before = seen;
  for (double v : o.vals) offer(v);
  seen = before + o.seen;
}

namespace {

TopKBound topKOrderThreshold(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                             std::int64_t k, ScanStats* stats) {
  // Tables whose rows inherit from a parent decline in the value pass: a
  // row's inherited order value is in no column, and a bound that missed it
  // would drop rows.
  if (k <= 0 || !c.hasIntern() || c.hasParents()) return {};
  std::vector<std::unique_ptr<topKKeep>> keeps;
  bool done = false;
  const bool ok = NumValuesQuery(
      c, q, attr,
      [&keeps, k, desc] {
        keeps.push_back(std::make_unique<topKKeep>());
        topKKeep* kp = keeps.back().get();
        kp->k = k;
        kp->desc = desc;
        return NumValueSink([kp](const NumValue& v) { kp->offer(v.F); });
      },
      [&done] { done = true; });
  if (!ok || !done || keeps.empty()) return {};
  for (std::size_t i = 1; i < keeps.size(); i++) keeps[0]->merge(*keeps[i]);
  if (stats != nullptr) {
    stats->RowsMatched += keeps[0]->seen;
    stats->RecordsColumnDecided += keeps[0]->seen;
  }
  return {keeps[0]->seen, true, keeps[0]->threshold()};
}

}  // namespace

TopKBound TopKOrderThreshold(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                             std::int64_t k, ScanStats* stats) {
  return topKOrderThreshold(c, q, attr, desc, k, stats);
}

TopKBound TopKOrderCutoff(const Collection& c, const vm::Query* q, std::string_view attr, bool desc, std::int64_t k,
                          ScanStats* stats) {
  return topKOrderThreshold(c, q, attr, desc, k, stats);
}

TopKBound TopKOrderThresholdRedacted(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                                     std::int64_t k, ScanStats* stats) {
  if (hiddenFromKeyless(c, q, attr)) return {};
  return topKOrderThreshold(c, q, attr, desc, k, stats);
}

TopKBound TopKOrderCutoffRedacted(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                                  std::int64_t k, ScanStats* stats) {
  return TopKOrderThresholdRedacted(c, q, attr, desc, k, stats);
}

}  // namespace rovel::collections
