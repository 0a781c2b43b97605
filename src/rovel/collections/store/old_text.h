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
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "rovel/collections/wire/stream.h"

namespace rovel::collections {

class Collection;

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

// Encodes old-syntax records for one store ahead of the transaction that
// takes them, so that a server can encode a batch outside the transaction's
// lock. It answers only for records the store keeps with inline names that
// the fast encoder reads whole (every line a name with a scalar, a plain
// string or an expression the direct path reads, none of them sealed at
// rest); for every other record the
// caller stages the parsed tree as before, so that what is refused and how
// is unchanged. The bytes are those the tree encoder stores for the record
// with the hot set current when the encoder was made. One thread at a time;
// the store must outlive it.
class OldTextEncoder {
 public:
  explicit OldTextEncoder(Collection& c);
  ~OldTextEncoder();
  OldTextEncoder(const OldTextEncoder&) = delete;
  OldTextEncoder& operator=(const OldTextEncoder&) = delete;

  // The record's bytes into out; false (out unspecified) when the caller must
  // parse the text.
  bool Encode(std::string_view text, std::string& out);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace rovel::collections
