// Which attributes a store seals, and the data key check. A store with a 32-byte
// data key seals the values of every private attribute and of every name in its
// configured set of encrypted attributes; names are compared case-folded. The
// sealer itself is wire::dataKeySealer.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rovel::wire {
class Sealer;
}

namespace rovel::collections {

// Every data key error passes Is for this.
inline const base::Error ErrInvalidDataKey = base::Error::Sentinel("collections: invalid data key");

// Passes for an empty key (no encryption) and a 32-byte one.
[[nodiscard]] base::Status checkDataKey(std::string_view key);

// No sealer for an empty key; otherwise the store's value sealer over the key.
[[nodiscard]] base::Result<std::unique_ptr<const wire::Sealer>> newDataKeySealer(std::string_view key);

// A set of case-folded names. Immutable once built, so it may be shared.
using FoldedSet = std::set<std::string, std::less<>>;

// The name lowered with full Unicode lower-casing; bytes that are not UTF-8 stay.
std::string foldName(std::string_view name);
// Null for an empty list.
std::shared_ptr<const FoldedSet> foldedSet(const std::vector<std::string>& names);
// Whether the set holds the name in any letter case. Allocates nothing for an
// ASCII name of at most 64 bytes.
bool foldedHas(const FoldedSet* set, std::string_view name);

}  // namespace rovel::collections
