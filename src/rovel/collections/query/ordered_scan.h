// The ordered parallel scan of a table that delivers newest first (the
// reverse-scan option): the windows of a single-shard table are walked by
// parallel workers while the records still reach the visitor in exactly the
// order of a serial newest-first walk: newest window first, each window's
// newest record first.
//
// The newest window is walked on the calling thread before any slot is taken;
// the rest are dealt round-robin to the workers, each of which runs at most
// two chunks of 64 records ahead of the consumer on its own queue.
#pragma once

#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/scan.h"

namespace rovel::collections {

// True when it ran the query (also when visit stopped it early); false when it
// declined without delivering anything: the table has no query slots, more
// than one shard, fewer than two windows or less window data than the
// parallel threshold. A failure escaping a worker is raised here as a
// WorkerPanic once the workers have ended, the slots are given back and the
// windows released.
bool runOrderedQuery(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan);
// The same with what a worker makes of each matching record (runOrderedQuery
// decodes).
bool runOrderedQueryWith(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan,
                         const RecordProducer& produce);

// The tasks in order on the calling thread, each window newest record first;
// false when visit stopped.
bool walkTasksOrderedAds(const Collection& c, const std::vector<scanTask>& tasks,
                         const RecordVisitor& visit, const ScanPlan& plan);

}  // namespace rovel::collections
