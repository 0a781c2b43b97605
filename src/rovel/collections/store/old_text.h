// Old-text ingestion: records in the old line syntax (one `Name = expression`
// per line) turned straight into the store's encoded form. Booleans,
// undefined, error, decimal numbers and plain strings are written without a
// syntax tree; other values go through the direct expression path or the
// expression parser; a record with a repeated name or a value that needs the
// full parser (backslashes, sealed attributes) is parsed whole.
//
// Each function keeps no state of its own; the encoder, name-hash set and
// scratch buffer belong to one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "rovel/collections/wire/stream.h"

namespace rovel::collections {

// One keyed record in the old line syntax.
struct OldAdUpdate {
  std::string Key;
  std::string Text;
};

// Hashes of the names of one record, to find repeated names (folded case).
using oldNameHashes = absl::flat_hash_set<std::uint32_t>;
std::uint32_t oldNameHash(std::string_view name);

// 0 neither, 1 decimal integer, 2 decimal real, 3 plain quoted string.
int classifyNumberOrString(std::string_view value);
// Whether name = value was written as a scalar or a plain string.
bool fastScalar(wire::StreamEncoder& enc, std::string_view name, std::string_view value);
// Whether name = value was written as a quoted string (\" read as ").
bool fastString(wire::StreamEncoder& enc, std::string_view name, std::string_view value,
                std::string& scratch);

}  // namespace rovel::collections
