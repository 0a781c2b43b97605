/*
 * Prepares a join request from its plain values: unknown kinds are refused, requested limits can
 * only lower the defaults, and either spelling becomes one chain. Errors come back as results. The
 * functions don't call one another, so chain leaves kinds unchecked.
 */
#include "rovel/db/join/join_spec.h"

#include <fmt/format.h>

namespace rovel::db {

JoinLimits clamp(const JoinLimits& defaults, const JoinLimits& requested) {
  // With a default of 20000000, a request of 5000 gives 5000, while 0, -1 or 30000000 gives
  // 20000000.
  auto pick = [](int64_t def, int64_t req) { return req > 0 && req < def ? req : def; };
  return JoinLimits{pick(defaults.MaxHashRows, requested.MaxHashRows),
                    pick(defaults.MaxHashBytes, requested.MaxHashBytes),
                    pick(defaults.MaxPairs, requested.MaxPairs),
                    pick(defaults.MaxRows, requested.MaxRows)};
}

base::Status validateJoinKinds(const JoinSpec& spec) {
  // JoinRight (5) lies above JoinAnti (4), so it is refused too.
  if (spec.Kind > JoinAnti) {
    return std::unexpected(base::Error::New(fmt::format("join: unknown join kind {}", int(spec.Kind))));
  }
  for (size_t i = 0; i < spec.Steps.size(); ++i) {
    if (spec.Steps[i].Kind > JoinAnti) {
      return std::unexpected(base::Error::New(
          fmt::format("join: step {} has unknown join kind {}", i, int(spec.Steps[i].Kind))));
    }
  }
  return {};
}

base::Result<JoinChain> chain(const JoinSpec& spec) {
  JoinChain c;
  if (!spec.Steps.empty()) {
    const JoinSide& r = spec.Right;
    // An explicit JoinInner equals the default and goes unnoticed; a present but empty Project
    // counts as set.
    if (!r.Table.empty() || !r.Alias.empty() || !r.Constraint.empty() || r.Project.has_value() ||
        spec.Kind != JoinInner || !spec.Cond.empty() || !spec.Equi.empty() || !spec.Band.empty()) {
      return std::unexpected(base::Error::New(
          "a join spec carries both the two-table spelling and a chain of steps; use one or the "
          "other"));
    }
    c.sides.reserve(spec.Steps.size() + 1);
    c.sides.push_back(spec.Left);
    for (const auto& s : spec.Steps) c.sides.push_back(s.Side);
    c.steps = spec.Steps;
    return c;
  }
  c.sides = {spec.Left, spec.Right};
  // Right is stored twice, keeping sides[1] equal to steps[0].Side.
  c.steps.push_back(JoinStep{spec.Kind, spec.Right, spec.Cond, spec.Equi, spec.Band});
  return c;
}

}  // namespace rovel::db
