// Tables reserved for named identities in the configuration, and the union of
// table lists that the managers claim when their settings change.
//
// A key VELMARDB_TABLE_<NAME>_OWNER (any case, possibly scoped as
// "<scope>.KEY") gives the table <name> (lower case) to the identities in its
// value; those tables are registered in the ownership registry under the
// owner "identity", replaced whole on every reload.
//
// Thread safety: the functions keep no state; the registry locks itself.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/table_owners.h"

namespace velmarkit::config {
class Config;
}

namespace server {

// The owner under which the configured identity owners are registered.
inline constexpr std::string_view kIdentityOwner = "identity";

// Lower-cased table name -> its identities, for every table whose owner key
// lists at least one identity.
[[nodiscard]] std::map<std::string, std::vector<std::string>> identityOwnerTables(
    const velmarkit::config::Config& cfg);

// Registers the identity owners of cfg in owners, replacing those registered
// before (none releases them all). Fails on an identity that cannot be used
// and, changing nothing, when another owner holds one of the tables.
[[nodiscard]] base::Status applyIdentityOwners(const TableOwners& owners, const velmarkit::config::Config& cfg);

// The tables of first in their order, then each table of second that is not
// yet in the result, compared without regard to case, in the order of second.
[[nodiscard]] std::vector<std::string> unionTables(const std::vector<std::string>& first,
                                                   const std::vector<std::string>& second);

}  // namespace server
