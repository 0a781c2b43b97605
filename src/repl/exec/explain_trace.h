// What one EXPLAIN ANALYZE run measures. The executor holds a trace only while
// such a run is going on; every read path that finds one records its timings, row
// counts and the server's scan counters into it, and measures nothing otherwise.
// A statement nested in the run (a subquery's, a UNION branch's) records into the
// same trace. Written only by the task running the statement; not locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/join/join_spec.h"

namespace repl {

// The engine's join statistics, one definition shared with the server.
using rovel::db::JoinProbeStat;
using rovel::db::JoinStats;

// The statistics target of a store-side join call.
struct JoinStatsReport {
  JoinStats Stats;
  bool Reported = false;     // a statistics trailer arrived
  bool Complete = false;     // the call ended without error and a trailer arrived
  bool Unsupported = false;  // the peer has no join statistics, so none were asked for
  std::string Err;           // what the store's join stopped on
};

struct explainTrace {
  std::string subqueryArm;  // which arm answered a subquery
  std::chrono::nanoseconds fetchDur{0};
  std::chrono::nanoseconds sortDur{0};
  std::chrono::nanoseconds groupDur{0};
  int64_t rowsFetched = 0;   // records that crossed the wire
  int64_t rowsReturned = 0;  // rows left for the result
  rovel::collections::ScanStats scan;
  bool scanOK = false;  // scan was filled
  std::vector<std::string> keyBatch;
  JoinStatsReport joinStats;
  bool joinStatsAsked = false;
  std::string fallback;  // "client-side reduction: " and the reason
};

}  // namespace repl
