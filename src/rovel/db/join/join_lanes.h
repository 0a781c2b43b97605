// Parallel join lanes: once the stages are loaded, the scan side is read by a
// scanner task in chunks of 32 rows, chunk i goes to lane i mod n, each lane
// walks its chunks through the shared stages into batches, and the calling
// task takes batch i from lane i mod n, so that rows reach the consumer in
// exactly the serial walk's order. Lanes are tokens of the catalog's pool
// (max(1, processors / 2)), taken without waiting; a join that finds fewer
// than two runs serially.
//
// Threads: one scanner, n lanes and the caller, meeting only in bounded
// queues (two chunks in, two batches out per lane), a stop flag and a done
// signal. Every task has ended and every token is back before the call
// returns, on every way out.
#pragma once

#include <functional>
#include <vector>

#include "rovel/db/join/join.h"
#include "rovel/db/join/join_walk.h"

namespace rovel::db {

class Catalog;

// Lanes a machine of `processors` offers: max(1, processors / 2).
int joinLaneCapacity(int processors);

struct laneRun {
  bool ran = false;        // false: nothing was done; walk serially
  bool completed = false;  // the whole scan side walked, no error and no stop
  bool stopped = false;    // the consumer answered false
  bool limitReached = false;
};

// `scan` yields the scan side in order; `held` says its rows outlive the
// callback (otherwise they are copied into the chunk).
// An order-free fold (`out.columns` with parts) walked where the store's scan
// workers make the scan side's rows (`fan`, joinSourceSeq::fan), each worker
// folding into a part of its own, the parts merged once every worker ended.
// Not ran when the read would not fan out; a failure, refusal or bound met on
// the way marks the fold abandoned, for the caller's serial fold to answer.
// Folds the store's workers have walked to the end since the process began
// (for tests: that the path ran).
int64_t joinFoldsInWorkers();
// Scan rows those folds counted by their bucket's size without a walk (a
// fold that only counts the rows of one keyed step), since the process began.
int64_t joinRowsCountedByKey();

laneRun runJoinFoldInWorkers(const joinPlan& plan, std::vector<joinStage>& stages,
                             const StoredRowFan& fan, JoinStats& stats,
                             const joinOutput& out);

laneRun runJoinParallel(Catalog* tokens, const joinPlan& plan, std::vector<joinStage>& stages,
                        const std::function<void(const JoinRowFn&)>& scan, bool held, JoinStats& stats,
                        const joinOutput& out);

}  // namespace rovel::db
