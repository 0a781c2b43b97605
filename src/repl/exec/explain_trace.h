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

namespace repl {

// The access path of one side folded into a store-side join.
struct JoinProbeStat {
  std::string Alias;
  std::string Attr;
  int64_t Keys = 0;        // 0 or less: not narrowed
  int64_t EstRecords = 0;  // 0 or less: not priced
  std::string Why;
  std::string Tuple;
  bool TupleComposite = false;
  std::string TupleWhy;
};

// Counters and planner reasons of one store-side join.
struct JoinStats {
  int64_t HashRows = 0;
  int64_t ScanRows = 0;
  int64_t Pairs = 0;
  int64_t Rows = 0;
  int64_t Groups = 0;
  std::string ProbeAttr;
  int64_t ProbeKeys = 0;
  std::string ProbeWhy;
  std::vector<JoinProbeStat> ProbeSteps;
  bool BuildSideSwapped = false;
  std::string BuildSideWhy;
  double BuildSideCost = 0;
  double BuildSideSwapCost = 0;
  std::string ChainFromAlias;
  std::string ChainOrderWhy;
  double ChainOrderCost = 0;
  double ChainOrderAsWrittenCost = 0;
};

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
