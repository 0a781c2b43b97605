// The top-k order threshold: the k-th best value of a numeric order
// attribute over the rows matching a query, so that a top-k scan can add the
// bound "at least (or at most) that value" and prune by zones and indexes.
// Answered from the columns of sealed segments and the literal values of
// other records, without building a row; declines (ok false) wherever that
// cannot be exact.
//
// Threads: any number of calls at once; each runs on its caller's task.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class Collection;
struct ScanStats;

// The bounded keeper of the k best values seen.
struct topKKeep {
  std::vector<double> vals;  // at most k, in no order
  std::int64_t k = 1;
  bool desc = true;
  std::int64_t seen = 0;  // offered values, NaN left out

  void offer(double v);
  // The worst kept value once k are held, else 0.
  double threshold() const;
  void merge(const topKKeep& o);

 private:
  bool better(double a, double b) const { return desc ? a > b : a < b; }
};

struct TopKBound {
  std::int64_t seen = 0;
  bool ok = false;
  double threshold = 0;  // 0 unless ok and seen >= k
};

// The threshold visits every window; the cutoff form answers the same.
TopKBound TopKOrderThreshold(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                             std::int64_t k, ScanStats* stats);
TopKBound TopKOrderCutoff(const Collection& c, const vm::Query* q, std::string_view attr, bool desc, std::int64_t k,
                          ScanStats* stats);
// For a reader that may not see private or sealed attributes: declines when
// the order attribute or the query reads one, or a computed column over one.
TopKBound TopKOrderThresholdRedacted(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                                     std::int64_t k, ScanStats* stats);
TopKBound TopKOrderCutoffRedacted(const Collection& c, const vm::Query* q, std::string_view attr, bool desc,
                                  std::int64_t k, ScanStats* stats);

}  // namespace rovel::collections
