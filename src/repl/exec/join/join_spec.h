// The records of a store-side join request as the executor fills them, and the
// statistics it reads back (JoinStats, JoinProbeStat and JoinStatsReport live
// beside the rest of the explain trace, in explain_trace.h).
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

namespace repl::joinreq {

// The kind of a join request. A semi or anti join returns only the left side,
// under its alias.
enum JoinKind : uint8_t {
  JoinReqInner = 0,
  JoinReqLeft = 1,
  JoinReqCross = 2,
  JoinReqSemi = 3,  // each left row that has a match, once
  JoinReqAnti = 4,  // each left row that has no match
};

}  // namespace repl::joinreq

namespace repl {

// One side of a join.
struct JoinSide {
  std::string Table;
  std::string Alias;
  std::string Constraint;                          // the side's own filter; empty for none
  std::optional<std::vector<std::string>> Project;  // attributes to read; absent: whole records
};

// One equality pair.
struct JoinEqui {
  std::string Left;   // over the left side or the rows joined so far, without alias
  std::string Right;  // over the side folded in, without alias
};

// One window condition: Lo <= Attr <= Hi, a bound left out when open.
struct JoinBand {
  std::string Attr;
  std::string Lo;
  std::string Hi;
  bool LoOpen = false;
  bool HiOpen = false;
};

// One step of a chained join.
struct JoinStep {
  joinreq::JoinKind Kind = joinreq::JoinReqInner;
  JoinSide Side;
  std::vector<std::string> Cond;
  std::vector<JoinEqui> Equi;
  std::vector<JoinBand> Band;
};

// The join request. Steps is the chain form and is not sent together with Right.
struct JoinSpec {
  joinreq::JoinKind Kind = joinreq::JoinReqInner;
  JoinSide Left;
  JoinSide Right;
  std::vector<JoinStep> Steps;
  std::vector<std::string> Cond;  // per-pair conditions
  std::vector<std::string> Post;  // filters on the joined rows
  std::vector<JoinEqui> Equi;
  std::vector<JoinBand> Band;
  int64_t Limit = 0;  // most joined rows to return; 0 for no limit
};

// Per-join limits; zero means the store's default.
struct JoinLimits {
  int64_t MaxHashRows = 0;
  int64_t MaxHashBytes = 0;
  int64_t MaxPairs = 0;
  int64_t MaxRows = 0;
};

// The join-aggregate request.
struct JoinAggSpec {
  JoinSpec Join;
  std::vector<GroupCol> GroupCols;
  std::vector<AggSpec> Aggs;
  int64_t MaxGroups = 0;      // 0: the store's default of 100,000 groups
  int64_t MaxListValues = 0;  // 0: the store's default of 1,000 list values
};

}  // namespace repl
