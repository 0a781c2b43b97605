// Helpers the job sync's files share.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "rovel/ast/ast.h"

namespace rovel {
class Rovel;
}

namespace jobqdsync {

// Sets of keys a rebuild keeps: looked up once per key and line, never walked in order.
using KeySet = std::unordered_set<std::string>;

// Bulk writes (removals, chaining, a rebuild's batches) commit every this many.
inline constexpr size_t kBulkBatch = 4096;

// Removes the attributes nesting deeper than the record format stores; their names.
std::vector<std::string> stripTooDeep(rovel::Rovel& rec);
// Copies into job every cluster attribute it lacks; whether any was copied.
bool chainAttrsInto(rovel::Rovel& job, const rovel::ast::RovelPtr& cluster);
// A record as a NewRovel line makes it: Key, and MyType and TargetType unless
// empty or "(unknown)".
std::shared_ptr<rovel::Rovel> newLogRecord(const std::string& key, const std::string& myType,
                                           const std::string& targetType);
// A looked-up record, or nullopt when it is absent (or null).
std::optional<rovel::ast::RovelPtr> present(std::optional<rovel::ast::RovelPtr> r);

inline std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace jobqdsync
