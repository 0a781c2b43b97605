// The walker a serial read of several shards lends the indexed walks of its
// shards: the matcher, read plan and projections it makes for the query are
// the same for every shard, so they are made once per read.
//
// The loan is per thread and per plan: a walk of another plan (a query run
// from inside a visitor) makes its own walker as before.
#pragma once

namespace rovel::collections {

struct ScanPlan;
class TaskWalker;

// While alive, the indexed shard walks of plan on this thread use walker and
// leave its record counters to the lender, who adds them once at the end.
class walkerLoan {
 public:
  walkerLoan(const ScanPlan& plan, TaskWalker& walker);
  ~walkerLoan();
  walkerLoan(const walkerLoan&) = delete;
  walkerLoan& operator=(const walkerLoan&) = delete;

 private:
  const ScanPlan* prevPlan_;
  TaskWalker* prevWalker_;
};

// The walker lent for plan on this thread, or null.
TaskWalker* lentWalker(const ScanPlan& plan);

}  // namespace rovel::collections
