// Join aggregates: a join's composite records grouped and aggregated inside
// the server by the row aggregation engine, so that only one row per group
// leaves. Group columns, arguments and filters are record-language
// expressions over the joined record (j.Owner reads attribute Owner of the
// side aliased j); repeated texts share one column.
//
// The group bound is enforced as groups are made: the first group beyond
// MaxGroups ends the run, so no more than MaxGroups groups are ever held.
// The groups and COUNT DISTINCT sets also draw from the server's memory
// budget; a refusal ends the run with the budget's error.
//
// Threads: one call runs on its caller's task (the join may use lanes, whose
// rows reach the engine on that task in join order).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/join/join.h"

namespace rovel::db {

struct JoinAggSpec {
  JoinSpec Join;
  std::vector<collections::GroupCol> GroupCols;  // Attr: an expression over the joined record
  std::vector<collections::AggSpec> Aggs;        // Arg ("*" for none) and Filter: expressions
  int64_t MaxGroups = 0;      // below 1: 100000; above 1000000: 1000000
  int64_t MaxListValues = 0;  // below 1: 1000; above 10000: 10000
};

// The join's own defaults under an aggregate: many more joined rows than a
// row join may return, since only the groups leave.
inline constexpr JoinLimits kJoinAggLimits{500000, 268435456, 20000000, 20000000};
inline constexpr int64_t kJoinAggDefaultGroups = 100000;
inline constexpr int64_t kJoinAggMostGroups = 1000000;
inline constexpr int64_t kJoinAggDefaultList = 1000;
inline constexpr int64_t kJoinAggMostList = 10000;

// The bounds a request's MaxGroups and MaxListValues stand for.
int64_t joinAggMaxGroups(int64_t requested);
int64_t joinAggMaxList(int64_t requested);

// The compiled request: the columns of the rows the engine folds.
struct joinAggPlan {
  std::vector<ast::ExprPtr> exprs;     // per column; null for a filter column
  std::vector<std::string> attrs;      // per column: the text as first written, or a filter column's name
  std::vector<collections::AggSpec> aggs;  // Filter replaced by its filter column's name
  std::vector<int64_t> groupCol;
  std::vector<int64_t> aggCol;         // -1 for an argument of exactly "*"
  std::vector<ast::ExprPtr> filters;   // per aggregate; null without a filter
  std::vector<int64_t> filterCol;      // per aggregate; -1 without a filter
};

[[nodiscard]] base::Result<joinAggPlan> compileJoinAgg(const JoinAggSpec& spec);

// The first "__joinfilter<i>_<k>" (k = 0, 1, ...) that names no column yet.
std::string freeFilterName(const std::unordered_map<std::string, size_t>& columns, size_t aggIndex);

// The join's rows grouped. `limits` are clamped to kJoinAggLimits; `stats`
// may be null; `stop`, when given, answers true once the request is
// cancelled. Every failure returns no rows; `Groups` of the stats counts the
// groups made, a refused request included.
[[nodiscard]] base::Result<std::vector<collections::AggRow>> JoinAggregate(Catalog& cat, JoinLimits limits,
                                                                           JoinStats* stats,
                                                                           const std::function<bool()>& stop,
                                                                           const JoinAggSpec& spec);

}  // namespace rovel::db
