// The columnar payload of a segment: the body of a marker frame with the
// columnar flag, holding the segment's records column by column. Stored form:
// optionally the magic "COLN" and a u32 format version, then the payload
// proper; a payload without the magic has version 0.
//
// This build writes no columnar payloads and reads none: splitting off the
// header works for every version, but parsing a payload fails with the
// unreadable-version error, so a reader treats such a segment as one it
// cannot read rather than as damage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rovel::collections {

class Codec;

inline constexpr std::uint32_t kColPayloadMagic = 0x4E4C4F43;  // "COLN"
inline constexpr std::uint32_t kColPayloadMaxVersion = 5;

inline const base::Error ErrColPayloadVersion = base::Error::Sentinel(
    "collections: columnar payload format version is not one this build reads");
inline const base::Error ErrColPayloadMalformed =
    base::Error::Sentinel("collections: columnar payload is malformed");

// One block of a parsed payload, as far as its list columns go.
struct colBlock {
  std::vector<std::uint32_t> listIDs;    // ids of the block's list columns
  std::string listComp;                  // their zstd-compressed bytes
  std::vector<std::string> listNames;    // their names
};

// A parsed columnar payload, the fields a checker reads.
struct colSegment {
  std::vector<std::uint32_t> offsets;  // one record frame offset per row
  bool listsInBody = false;            // list columns are stored in the body
  std::vector<colBlock> blocks;
};

struct colPayloadSplit {
  std::string_view payload;  // the payload proper
  std::uint32_t version = 0;
};
// Splits off the optional header: without the magic the whole payload and
// version 0; with it, fewer than 8 bytes are malformed and versions outside
// 1 to 5 give ErrColPayloadVersion wrapped with the version.
[[nodiscard]] base::Result<colPayloadSplit> splitColPayload(std::string_view payload);

// Called with every attribute name of a payload; gives its id.
using colInterner = std::function<std::uint32_t(std::string_view)>;
// Parses a payload with codec and interner.
[[nodiscard]] base::Result<colSegment> unmarshalColPayload(std::string_view payload,
                                                           const Codec& codec,
                                                           const colInterner& intern);
// Whether a block's decompressed list bytes render into per-row list values.
[[nodiscard]] bool renderListNodes(const colBlock& block, std::string_view lists);

}  // namespace rovel::collections
