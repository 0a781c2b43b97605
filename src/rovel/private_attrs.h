// Private attributes: the attributes that carry credentials (claim identifiers,
// capabilities, transfer keys, and every name with the private prefix). Text forms
// leave them out unless asked. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace rovel {

inline constexpr std::string_view kPrivateAttributePrefix = "_velmar_priv";

// One of capability, childclaimids, claimid, claimidlist, claimids, transferkey,
// ignoring ASCII case.
bool IsPrivateAttributeV1(std::string_view name);
// Begins with "_velmar_priv", ignoring ASCII case.
bool IsPrivateAttributeV2(std::string_view name);
bool IsPrivateAttribute(std::string_view name);

}  // namespace rovel
