// The records of a store-side join request as the executor fills them (the
// engine's own, from rovel/db/join/join_spec.h), and the statistics it reads
// back (JoinStats, JoinProbeStat and JoinStatsReport are reached through
// explain_trace.h).
//
// The request kinds are in their own namespace because the statement model
// already names the grammar's kinds JoinKind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/explain_trace.h"
#include "rovel/db/join/join_spec.h"

namespace repl::joinreq {

// The engine's kinds under the executor's names.
using JoinKind = rovel::db::JoinKind;
inline constexpr JoinKind JoinReqInner = rovel::db::JoinInner;
inline constexpr JoinKind JoinReqLeft = rovel::db::JoinLeft;
inline constexpr JoinKind JoinReqCross = rovel::db::JoinCross;
inline constexpr JoinKind JoinReqSemi = rovel::db::JoinSemi;  // each left row that has a match, once
inline constexpr JoinKind JoinReqAnti = rovel::db::JoinAnti;  // each left row that has no match

}  // namespace repl::joinreq

namespace repl {

// One definition of the request records, shared with the server's join engine.
using rovel::db::JoinBand;
using rovel::db::JoinEqui;
using rovel::db::JoinLimits;
using rovel::db::JoinSide;
using rovel::db::JoinSpec;
using rovel::db::JoinStep;

// The join-aggregate request.
struct JoinAggSpec {
  JoinSpec Join;
  std::vector<GroupCol> GroupCols;
  std::vector<AggSpec> Aggs;
  int64_t MaxGroups = 0;      // 0: the store's default of 100,000 groups
  int64_t MaxListValues = 0;  // 0: the store's default of 1,000 list values
};

}  // namespace repl
