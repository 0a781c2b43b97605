// Wire-row scans on parallel workers: workers claim segment windows, turn the
// records they keep into wire rows (wire_rows.h) in batch buffers, and hand
// full batches to the calling thread, which passes the rows one by one to the
// consumer. On a forward-scanning table the rows come in no set order; on a
// newest-first table the ordered scan keeps the exact serial newest-first
// order (newest window first, each window's newest record first).
//
// Every entry point answers whether it handled the scan: false means nothing
// was handed on and nothing is held (too little work, too few free query
// slots, more than one shard for the ordered scan), and the caller runs its
// serial path; true means the scan ran, to its end or until the consumer
// stopped it. A failure escaping a worker is raised on the calling thread as
// a WorkerPanic once every worker has ended, the slots are given back and the
// windows released. Rows are views into batches, valid until the consumer
// returns.
#pragma once

#include <cstdint>
#include <vector>

#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/wire_rows.h"

namespace rovel::collections {

struct queryPlan;

// Every user record of the table; with proj, rows of converted segments come
// as projections built from their columns where they can. With `to`, the rows
// go to the workers' own visitors (wire_rows.h) and consumer is not called.
bool runParallelWireScanAs(const Collection& c, const wireSubsetSelector& sel,
                           std::int64_t needed, QueryPhases* phases,
                           const WireRowVisitor& consumer, const projPlan* proj = nullptr,
                           const WireRowWorkers* to = nullptr);
// The records plan matches; stats (or none) receives the segment and record
// counters.
bool runParallelWireQuery(const Collection& c, const wireSubsetSelector& sel,
                          std::int64_t needed, const WireRowVisitor& consumer,
                          const queryPlan& plan, ScanStats* stats,
                          const WireRowWorkers* to = nullptr);

// The fan-outs the wire-row reads try first: the ordered scan on a
// newest-first table, the unordered ones otherwise.
bool runWireFanout(const Collection& c, const wireSubsetSelector& sel, std::int64_t needed,
                   const WireRowVisitor& consumer, const queryPlan& plan);
bool runUnconstrainedWireFanout(const Collection& c, const wireSubsetSelector& sel, bool redact,
                                ScanStats* stats, const WireRowVisitor& consumer, const projPlan* proj);

// The ordered parallel scan of a single-shard newest-first table.
bool runOrderedWireQuery(const Collection& c, const wireSubsetSelector& sel, std::int64_t needed,
                         const WireRowVisitor& consumer, const queryPlan& plan);
// The tasks in list order on the calling thread, each window newest record
// first; false when the consumer stopped the walk.
bool walkTasksOrdered(const Collection& c, const std::vector<scanTask>& tasks,
                      const wireSubsetSelector& sel, const WireRowVisitor& consumer,
                      const queryPlan& plan);

}  // namespace rovel::collections
