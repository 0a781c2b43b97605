// The planners a join set-up consults before compiling: build-side planning
// for two tables and chain-order planning for chains, both priced by the cost
// model (join_cost.h). Planners never fail a join: every decision, taken or
// declined, is one sentence in the stats' why fields. The outer-driven
// decision is join_outer.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rovel/db/join/join_spec.h"

namespace rovel::db {

class Catalog;

// Whether the side's table may be read in any order: a mutable table always,
// an archive table when its Unordered setting says so.
bool orderFree(Catalog& cat, const JoinSide& side);
std::string fixedOrderWhy(const std::string& alias);

// The JoinSpec to run (the two-table spelling: which side to hold; a chain: the
// order of its steps), with the decision in the stats' why fields. `free`:
// the caller does not need the rows in the streamed side's order. `limits`
// are the clamped ones. Never fails: a refusal to choose keeps the JoinSpec as given.
JoinSpec planBuildSide(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                       JoinStats& stats);
JoinSpec planChainOrder(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                        JoinStats& stats);
JoinSpec planJoinOrder(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                       JoinStats& stats);

}  // namespace rovel::db
