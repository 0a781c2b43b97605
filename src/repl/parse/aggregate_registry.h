// The process-wide registry of user aggregates, as the SQL parser sees it: a name is
// an aggregate name when a user aggregate is registered under it. Names compare
// without regard to case. Safe to call from any thread.
#pragma once

#include <string_view>

namespace repl {

// A registered user aggregate. The aggregation engine fills in what it carries.
struct UserAggregate {
  std::string_view Name;
};

// The aggregate registered under `name`, or null when none is (nothing is registered
// until the aggregation engine registers its functions).
const UserAggregate* LookupAggregate(std::string_view name);

}  // namespace repl
