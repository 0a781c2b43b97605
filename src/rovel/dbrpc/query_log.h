// The record of one logged read, handed to the connection's query logger when
// the read finishes whatever its outcome, and the group and aggregate
// descriptions the grouped reads carry. Column counters and groups stay empty
// until the columnar and aggregate readers fill them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/colexec/col_batch.h"
#include "rovel/collections/query/query_phases.h"

namespace rovel::dbrpc {

// The group columns and aggregates of a grouped read are the aggregation
// engine's own (Func numbers the function: 0 count ... 13 stddev, 6 a user
// aggregate named by UserFunc).
using GroupCol = collections::GroupCol;
using AggSpec = collections::AggSpec;

// Counters of a scan over columnar blocks: the block totals the query log
// prints, and the column scan's own counters summed (Phases stays null).
struct ColumnScanStats {
  int64_t BlocksScanned = 0;
  int64_t BlocksSkipped = 0;
  collections::ColumnScanStats Counters;
};

struct QueryLog {
  std::string Op;
  std::string Table;
  std::string Constraint;
  int64_t Limit = 0;
  int64_t Rows = 0;
  std::chrono::nanoseconds Duration{0};
  std::string OrderAttr;
  bool Desc = false;
  int64_t Projection = 0;  // projected attributes; 0 for whole records
  collections::ScanStats Scan;
  ColumnScanStats Columns;
  const collections::QueryPhases* Phases = nullptr;  // the request's, when traced
  std::string User;
  std::vector<GroupCol> Groups;
  std::vector<AggSpec> Aggs;

  // The group and aggregate shapes; empty without groups or aggregates.
  std::string GroupingText() const;
  std::string AggregatesText() const;
};

}  // namespace rovel::dbrpc
