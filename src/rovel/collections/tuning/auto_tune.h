// Index tuning from the workload: proposals of single and composite indexes
// to add or drop, and the options and report of one automatic tuning pass
// (Collection::SuggestIndexes, SuggestComposites, AutoTune and their
// neighbours). Plain values, computed afresh per call and owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rovel::collections {

// An attribute that queries compare and no index covers, with what the
// sampled records hold of it. Kind: "categorical" or "value".
struct IndexSuggestion {
  std::string Attr;
  std::string Kind;
  std::int64_t QueriesEq = 0;
  std::int64_t QueriesRange = 0;
  std::int64_t SampledPresent = 0;
  double StringFrac = 0;
  double NumericFrac = 0;
  std::int64_t DistinctValues = 0;
  // The distinct count has not settled (see the profile's rule).
  bool Capped = false;
};

// A single-attribute index nobody uses ("unused") or whose attribute holds
// one value ("low-cardinality").
struct DropSuggestion {
  std::string Attr;
  std::string Kind;
  std::string Reason;
  std::int64_t QueriesEq = 0;
  std::int64_t QueriesRange = 0;
  std::int64_t SampledPresent = 0;
  std::int64_t DistinctValues = 0;
  bool Capped = false;
};

// Attributes constrained together by equality, each indexed alone, that no
// composite covers. Attrs in ascending order of their folded forms.
struct CompositeSuggestion {
  std::vector<std::string> Attrs;
  std::int64_t Queries = 0;
};

// A composite no query's tuple covers. Label: the names joined with "+".
struct CompositeDropSuggestion {
  std::vector<std::string> Attrs;
  std::string Label;
  bool Auto = false;
  std::string Reason;
};

// Zero values select the defaults noted.
struct AutoTuneOptions {
  std::int64_t SampleMax = 0;             // 0 or less: 4096
  std::int64_t MinDemand = 0;             // below 1: 1
  bool DropUnused = false;                // drop automatic indexes without demand
  std::chrono::nanoseconds DropUnusedMinWindow{0};  // 0: 1 hour; negative: none
  std::int64_t DropUnusedMinQueries = 0;  // 0: 100; negative: none
  double BudgetHighFrac = 0;              // 0 or less: no budget
  double BudgetLowFrac = 0;               // 0 or less: 0.7 x BudgetHighFrac
  std::int64_t BudgetSlackBytes = 0;      // 0: 10 MiB; negative: 0
  bool Reindex = false;                   // rebuild segment indexes after a change
};

// One change a pass made. Kind: "categorical", "value" or "composite";
// Action: "add" or "drop"; Reason: "demand", "unused" or "over-budget".
struct AutoTuneChange {
  std::string Attr;
  std::string Kind;
  std::string Action;
  std::string Reason;
};

struct AutoTuneResult {
  std::vector<AutoTuneChange> Changes;  // in the order they were made
  bool Changed = false;                 // the index definition changed
};

}  // namespace rovel::collections
