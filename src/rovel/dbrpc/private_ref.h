// The private-attribute gate of reads by a connection that may not see
// private attributes: a constraint or expression naming a private attribute,
// or reading one whose name is only known when it runs, is refused before any
// table is touched. The references are the table layer's (constraint_refs.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rovel/db/constraint_refs.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::collections {
struct QueryPhases;
}

namespace rovel::dbrpc {

// The refusal of a constraint, none when it may run.
std::optional<std::string> privateConstraintError(std::string_view constraint);
// The refusal of a private reference (as privateConstraintError words it).
std::optional<std::string> privateRefError(const db::PrivateRef& ref);

// With includePrivate nothing is refused. Otherwise a refused constraint gets
// its error frame and true comes back; the check's time counts as the parse
// phase of phases when given.
bool refusePrivateConstraintTimed(collections::QueryPhases* phases, uint64_t id, std::string_view constraint,
                                  bool includePrivate, const FrameWriter& w);

}  // namespace rovel::dbrpc
