#include "rovel/db/join/join_planners.h"

#include "rovel/db/join/join_compile.h"

namespace rovel::db {

JoinSpec planBuildSide(Catalog&, const JoinSpec& spec, bool, JoinStats& stats) {
  stats.BuildSideWhy = "the right side is held as written; no cost model chooses the build side yet";
  return spec;
}

JoinSpec planChainOrder(Catalog&, const JoinSpec& spec, bool, JoinStats& stats) {
  stats.ChainOrderWhy = "the chain runs in the order written; no cost model reorders it yet";
  return spec;
}

std::optional<double> sideAdWidth(Catalog&, const JoinSide&) { return std::nullopt; }

joinProbes planProbes(Catalog&, const joinPlan& plan, const std::vector<JoinSide>&, JoinStats& stats) {
  if (!plan.steps.empty()) {
    stats.ProbeWhy = "every step side is read by its own scan; index probes are not planned yet";
  }
  return {};
}

bool outerDrivenApplies(Catalog&, const joinPlan&, const std::vector<JoinSide>&) { return false; }

}  // namespace rovel::db
