// The records of grouped aggregates that the table layer writes back into
// tables (INSERT ... SELECT): one group column, one aggregate, one result row.
// Plain values; the aggregation engine that fills them lives elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rovel/value.h"

namespace rovel::db {

struct GroupCol {
  std::string Attr;
  std::int64_t BucketWidth = 0;  // seconds; above 0 groups by the start of the time bucket
  std::string Expr;
};

struct AggSpec {
  std::string Func;
  std::string Arg;
  std::string Filter;
  std::string UserFunc;
  std::string Expr;
  double Param = 0;
};

struct AggRow {
  std::vector<std::string> Group;   // the group cells as texts
  std::vector<std::string> Values;  // the aggregate results as texts
  std::vector<Value> GroupValues;   // the group values, typed; may be absent (empty)
  std::vector<Value> TypedValues;   // the aggregate results, typed
  bool Elided = false;
};

}  // namespace rovel::db
