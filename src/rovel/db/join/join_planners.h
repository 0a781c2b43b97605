// The planners a join set-up consults at fixed points: build-side and chain
// order planning, the side width estimate, index and tuple probes, the
// outer-driven plan and parallel lanes. Each may decline, and for now each
// does, writing why into the statistics: the join then runs exactly as
// written, serially, every side read by its own scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rovel/db/join/join_spec.h"

namespace rovel::db {

class Catalog;
struct joinPlan;

// Whether the side's table may be read in any order: a mutable table always,
// an archive table when its Unordered setting says so.
bool orderFree(Catalog& cat, const JoinSide& side);
std::string fixedOrderWhy(const std::string& alias);

// The JoinSpec to run (the two-table spelling: which side to hold; a chain: the
// order of its steps), with the decision in the stats' why fields. `free`:
// the caller does not need the rows in the streamed side's order. `limits`
// are the clamped ones. Never fails: a refusal to choose keeps the spec.
JoinSpec planBuildSide(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                       JoinStats& stats);
JoinSpec planChainOrder(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                        JoinStats& stats);
JoinSpec planJoinOrder(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                       JoinStats& stats);

// Whether the outer-driven plan (key batches of the first side driving an
// indexed archive side) applies.
bool outerDrivenApplies(Catalog& cat, const joinPlan& plan, const std::vector<JoinSide>& sides);

}  // namespace rovel::db
