// The pieces of a combined query's run (UNION, UNION ALL) that need no executor:
// gathering one branch's result into the whole, carrying projected records over
// to the first branch's column names, and the row de-duplication of a bare UNION.
// Plain functions without state, safe from any thread on data not changed meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "repl/exec/result.h"
#include "rovel/value.h"

namespace repl {

// Whether a branch's projected records and its full records each held one record
// per row.
struct BranchCompleteness {
  bool Projected = false;
  bool Ads = false;
};

// Appends the branch's rows, its projected records (under result's column names)
// and its full records to result, each record list only when the branch had one
// record per row. Result's Projected and Ads must be present.
BranchCompleteness combineBranch(Result& result, Result branch);

// The branch's projected records under the given column names: unchanged when the
// names already match, else rebuilt position by position.
std::vector<rovel::RovelPtr> alignProjection(const Result& branch, const std::vector<std::string>& columns);

// Same length and equal names position by position, ignoring ASCII case.
bool sameColumns(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The positions of the first occurrence of each distinct row, in order.
std::vector<size_t> dedupeRowIndexes(const std::vector<std::vector<std::string>>& rows);

}  // namespace repl
