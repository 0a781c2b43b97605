// Join explain: how a join would run, without running it. The join is
// validated and planned exactly as a run does (kind check, order planning,
// compilation), then described: which planner chose the order and why, the
// sides in the order they will be read with the query plan of each side's own
// constraint, each step's index probe and estimated size as the probe gate
// decides it before any key is read, whether the join is outer-driven, and
// what it will hold against its hash bound. No side is scanned.
//
// Threads: reads only the catalog's statistics and index definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/db/table_reports.h"

namespace rovel::db {

class Catalog;

struct JoinSideExplain {
  std::string Alias;
  std::string Table;
  std::string Constraint;
  bool Streamed = false;               // the side read as a stream: the first of the planned JoinSpec
  std::optional<QueryExplain> Read;    // how its own constraint will be answered
  std::string ReadWhy;                 // why it could not be explained
};

struct JoinStepExplain {
  std::string Alias;
  std::string Kind;
  std::string ProbeAttr;
  std::string ProbeWhy;
  int64_t EstRecords = 0;
  std::vector<std::string> Cond;
  std::vector<JoinEqui> Equi;
  std::vector<JoinBand> Band;
  bool Banded = false;  // bands and no equality
};

struct JoinExplain {
  std::string Planner;  // "build-side" or "chain"
  std::vector<JoinSideExplain> Sides;
  std::vector<std::string> AsWritten;
  bool Reordered = false;
  std::string OrderWhy;
  int64_t OrderCost = 0;
  int64_t OrderAsWrittenCost = 0;
  bool OuterDriven = false;
  int64_t OuterDrivenBatchKeys = 0;
  std::vector<JoinStepExplain> Steps;
  JoinLimits Limits;
  int64_t EstHashRows = 0;
  std::string HashWhy;
};

// Fails only where a run would fail before reading anything (a kind the caller
// may not give, a JoinSpec mixing both spellings, one that does not compile);
// every other difficulty is told in a field.
[[nodiscard]] base::Result<JoinExplain> ExplainJoin(Catalog& cat, JoinLimits limits, const JoinSpec& spec);

// "inner", "left", "cross", "semi", "anti", "right"; "kind(%d)" otherwise.
std::string joinKindName(int kind);

struct hashBound {
  int64_t EstHashRows = 0;
  std::string HashWhy;
};
hashBound explainHashBound(int64_t rows, int64_t maxHashRows, const std::vector<std::string>& probed,
                           const std::vector<std::string>& unsized);

}  // namespace rovel::db
