// Remnant dictionaries: a value that repeats in the remnants of one block
// (an expression, a list, a nested record) is stored once per block, and
// the remnants carry a reference in its place (first byte 255, then a
// varint index). Every read of a remnant expands the references, and moved
// list placeholders (first byte 254) when a resolver is given, before the
// record is reassembled or walked.
//
// Dictionary region (the decompressed remDictCompS of a block): n + 1 u32
// start offsets, then the entries' value nodes back to back.
//
// Expansion is a pure function of its inputs; building runs in one task over
// remnants it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/col_errors.h"

namespace rovel::collections {

inline constexpr std::uint8_t kRemDictRef = 255;
inline constexpr std::uint8_t kMovedListRef = 254;

// Walks count entries of a record body: visit(name part, value); false for
// a malformed body, a stop by visit, or bytes left over.
bool remnantEntries(std::string_view body, std::uint64_t count, bool inlineNames,
                    const std::function<bool(std::string_view name, std::string_view value)>& visit);

// Whether a value node may enter a dictionary: not a plain scalar, not a
// sealed value, reference or placeholder.
bool remnantDictCandidate(std::string_view value);

std::string remnantDictRegion(const std::vector<std::string>& entries);
std::optional<std::string_view> remnantDictEntry(std::string_view region, std::uint32_t n, std::uint64_t index);

// Builds one block's dictionary and rewrites its remnants in place; no
// entries: no dictionary.
std::vector<std::string> buildRemnantDict(std::span<std::string> remnants);
// Gives every block its dictionary over its rows' remnants (segment row
// order), compressed with codec.
void attachRemnantDicts(const std::vector<blockRef>& blocks, std::vector<std::string>& remnants, const Codec* codec);

using movedResolver = std::function<std::optional<std::string_view>(std::uint64_t index)>;

// (record, expanded): the remnant itself when it holds nothing to expand,
// else the expansion written into dst. ErrColExpand when a reference does
// not resolve or the remnant is malformed.
[[nodiscard]] base::Result<std::pair<std::string_view, bool>> expandRemnantWith(std::string_view remnant,
                                                                                std::string_view region,
                                                                                std::uint32_t n,
                                                                                const movedResolver* moved,
                                                                                std::string& dst);
// Expansion for one block row: dictionary references from the block's
// region and moved lists from the row's list nodes, both read through the
// cache (which may be null). A caller reading many rows of one block may
// pass the region it read once (the block's remnant dictionary stream).
[[nodiscard]] base::Result<std::pair<std::string_view, bool>> expandRemnant(
    const columnarBlock* b, std::string_view remnant, int row, BlockCache* cache, std::string& dst,
    const BlockCache::Bytes* region = nullptr);

}  // namespace rovel::collections
