// The projected scan of a grouped aggregate folded on the scan workers: each
// worker walks contiguous runs of the store's segment windows, reads the
// attributes the request needs straight from the encoded records (strings
// borrowed, no value tree, no allocation per row once its groups exist) and
// folds them into a part of its own; the parts are merged in scan order, so
// groups come out in order of first appearance as from the serial scan.
//
// It answers only where merging parts is exact (partFold) and the store can
// be walked in parallel; otherwise it declines and the caller runs the serial
// projected scan, which answers everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/memory_budget.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/store/collection.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

struct ScanStats;

// Least used arena bytes a store needs before the fold runs in parallel;
// tests lower it to run small tables through the parallel fold.
inline std::atomic<std::int64_t> aggParallelMinBytes{1 << 20};

struct aggScanRequest {
  std::shared_ptr<const vm::Query> query;  // null: every record
  NameList cols;                           // the projected attributes
  std::vector<GroupCol> groupCols;
  std::vector<AggSpec> aggs;
  std::vector<std::int64_t> groupIdx, argIdx;
  bool redacted = false;
  base::MemoryAccount* mem = nullptr;  // charged for the parts' groups, when given
};

// None when declined (nothing has been folded that the caller would miss);
// else the rows or the aggregation's error. A scan worker's failure is raised
// as a WorkerPanic.
std::optional<base::Result<std::vector<AggRow>>> parallelAggregateScan(const Collection& c,
                                                                       const aggScanRequest& r,
                                                                       ScanStats* stats, const AggStop& stop);

// The best k rows of q's matches projected to cols by the number at
// orderIndex (largest first when desc; rows whose value there is no integer
// or real, or NaN, never rank), best first, ties to the earlier row in scan
// order: the serial heap scan's answer, taken on the scan workers, each
// keeping its own best k over contiguous runs of windows. None when declined
// (the store cannot be walked in parallel); the caller then scans serially.
std::optional<std::vector<std::vector<Value>>> parallelTopK(const Collection& c, std::shared_ptr<const vm::Query> q,
                                                            const NameList& cols, std::size_t orderIndex, bool desc,
                                                            std::int64_t k, bool redacted, ScanStats* stats);

}  // namespace rovel::collections
