// The EXPLAIN lines of a join: the plan as the client runs it (describeJoinPlan
// and joinAggPlanLines, members of the executor) and, for EXPLAIN ANALYZE, what
// the store reported about a join it ran. Lines that belong to an item above
// them start with two spaces, deeper ones with four or six.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/explain_trace.h"

namespace repl {

// The statistics lines of EXPLAIN ANALYZE; none when no store join ran.
std::vector<std::string> joinStatsLines(const explainTrace& trace);
// The access path, one line per side folded in (with its tuple line).
std::vector<std::string> joinProbeLines(const JoinStats& stats);
std::string joinProbeLine(size_t index, const JoinProbeStat& probe);
// Empty when the probe says nothing about a key tuple.
std::string joinProbeTupleLine(const JoinProbeStat& probe);
// The store planner's build-side and chain-order decisions.
std::vector<std::string> joinOrientationLines(const JoinStats& stats);
// " (priced at ...)", or empty when both costs are 0.
std::string joinCostClause(double costRun, double costOther, std::string_view labelRun, std::string_view labelOther);

}  // namespace repl
