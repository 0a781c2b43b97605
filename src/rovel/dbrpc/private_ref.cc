/*
 * Refuses constraints that refer to private attributes, by turning the reference that
 * db::PrivateConstraintRef reports into an error text; no text means the constraint may run.
 */
#include "rovel/dbrpc/private_ref.h"

#include "rovel/collections/query/query_phases.h"

namespace rovel::dbrpc {

std::optional<std::string> privateRefError(const db::PrivateRef& ref) {
  // The name is looked at first, so a reference that has one is reported by it even if it is also
  // marked dynamic.
  if (!ref.Name.empty()) return "cannot reference private attribute " + ref.Name + " in a constraint";
  if (ref.Dynamic)
    return std::string(
        "cannot use a dynamic attribute reference in a constraint: its target cannot be checked against the "
        "private-attribute rules");
  return std::nullopt;
}

std::optional<std::string> privateConstraintError(std::string_view constraint) {
  return privateRefError(db::PrivateConstraintRef(constraint));
}

bool refusePrivateConstraintTimed(collections::QueryPhases* phases, uint64_t id, std::string_view constraint,
                                  bool includePrivate, const FrameWriter& w) {
  if (includePrivate) return false;
  const auto mark = collections::QueryPhases::Mark(phases);
  auto err = privateConstraintError(constraint);
  // Recorded before the outcome is looked at, so refused constraints count towards the parse time
  // too.
  collections::QueryPhases::Record(phases, collections::Phase::Parse, mark);
  if (!err) return false;
  w(respErr(id, *err));
  return true;
}

}  // namespace rovel::dbrpc
