// The private-attribute rules of reads by a connection that may not see
// private attributes: which private attribute a constraint or an expression
// names, and whether it reads an attribute whose name is only known when it
// runs (an eval of anything but a string literal), which cannot be checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rovel/ast/ast.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::collections {
struct QueryPhases;
}

namespace rovel::dbrpc {

struct PrivateRef {
  std::string name;  // the first private attribute named; empty when none
  bool dynamic = false;
};

// A constraint that does not parse names nothing.
PrivateRef PrivateConstraintRef(std::string_view constraint);
PrivateRef privateExprRef(const ast::Node* e);

// The refusal of a constraint, none when it may run.
std::optional<std::string> privateConstraintError(std::string_view constraint);
// The refusal of a private reference (as privateConstraintError words it).
std::optional<std::string> privateRefError(const PrivateRef& ref);

// With includePrivate nothing is refused. Otherwise a refused constraint gets
// its error frame and true comes back; the check's time counts as the parse
// phase of phases when given.
bool refusePrivateConstraintTimed(collections::QueryPhases* phases, uint64_t id, std::string_view constraint,
                                  bool includePrivate, const FrameWriter& w);

}  // namespace rovel::dbrpc
