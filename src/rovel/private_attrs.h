// Private attributes: the attributes that carry credentials (claim identifiers,
// capabilities, transfer keys, and every name with the private prefix). Text forms
// leave them out unless asked. Pure functions, safe from any thread; Redacted only
// reads the given record (the reading rules of record.h apply).
#pragma once

#include <memory>
#include <string_view>

namespace rovel {

inline constexpr std::string_view kPrivateAttributePrefix = "_velmar_priv";

// One of capability, childclaimids, claimid, claimidlist, claimids, transferkey,
// ignoring ASCII case.
bool IsPrivateAttributeV1(std::string_view name);
// Begins with "_velmar_priv", ignoring ASCII case.
bool IsPrivateAttributeV2(std::string_view name);
bool IsPrivateAttribute(std::string_view name);

class Rovel;

// A new indexed record (no parent, no target) holding the given record's
// non-private entries in listing order, shared rather than copied: for writing out,
// not for changing. A null record, or one without a tree, is returned as it is.
std::shared_ptr<const Rovel> Redacted(const std::shared_ptr<const Rovel>& r);

}  // namespace rovel
