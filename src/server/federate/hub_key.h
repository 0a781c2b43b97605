// The key of a federated mutable row in the hub: the byte length of the
// lower-cased jobqd name, a colon, that name, a colon, and the spoke's key
// unchanged ("5:sub-a:42.0"). The length prefix keeps the rows of two
// jobqds apart whatever their names and keys hold.
#pragma once

#include <string>
#include <string_view>

namespace federate {

// Unicode lower-casing of a jobqd name, the form the hub compares names in.
std::string lowerJobqd(std::string_view name);

std::string HubKey(std::string_view jobqd, std::string_view key);

}  // namespace federate
