// Record reassembly from columns. A converted segment keeps each record as a
// remnant (the attributes the columns do not hold) and one columnar payload
// whose rows hold the rest; the published form (`colNative`) rebuilds the
// whole encoded record of a row: the remnant's attributes first, in stored
// order, then the column fields in schema order (escaped ones left out),
// then the row's cold-tail entries, then the group attributes group by group.
//
// Reassembly reads only immutable data, private buffers and the shared
// entry tables of string dictionaries (under their own lock): any number of
// threads may call it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "rovel/collections/columnar/col_errors.h"
#include "rovel/collections/columnar/col_payload.h"

namespace rovel::collections {


// The per-block reading state of columnar projection: the block, the row and
// whether a slot could not be read from the columns.
struct colScope {
  BlockCache* bc = nullptr;
  const columnarBlock* blk = nullptr;
  int k = 0;
  bool fellBack = false;
  // Appends the value node of field f's slot in row k; false for a field
  // without a slot kind or a slot that cannot be read.
  bool appendSlotNode(std::string& dst, int f);
};

// The published columnar form of one segment.
struct colNative {
  colSegment seg;
  BlockCache* cache = nullptr;
  std::uint32_t rec = 0;  // offset of the payload record
  // The segment's attribute dictionary, when it has one: the name of a
  // dictionary id, and localOf (current id -> dictionary id) of the fields.
  std::function<std::optional<std::string_view>(std::uint32_t)> dictName;
  std::shared_ptr<const void> dict;  // keeps the dictionary dictName reads
  std::unordered_map<std::uint32_t, std::uint32_t> localOf;
  colNamer nameOf;  // the table's intern table
  std::vector<int> blockStarts;  // first segment row of each block; see indexBlocks
  // The offset of every kFenceRows-th row, when the offsets rise strictly:
  // a look-up by offset searches them, then one run of rows, and touches a
  // few cache lines rather than one per step through all the offsets.
  static constexpr std::size_t kFenceRows = 64;
  std::vector<std::uint32_t> fences;

  // Fills blockStarts, so that a row finds its block by binary search, and
  // fences. Called before publication.
  void indexBlocks();
  std::optional<int> indexOf(std::uint32_t rec) const;
  // The whole record of segment row row from its remnant.
  [[nodiscard]] base::Result<std::string> spliceInto(std::string_view remnant, int row) const;
  // The same into out (cleared first), which must not hold remnant.
  [[nodiscard]] base::Status spliceInto(std::string_view remnant, int row, std::string& out) const;
  // Appends the group attributes of a segment row; filter (may be null)
  // keeps only the current ids it holds.
  [[nodiscard]] base::Status appendGroupValues(std::string& dst, std::uint64_t& count, int row,
                                               bool inlineNames,
                                               const std::function<bool(std::uint32_t)>& filter) const;
};

// Whether a block or group block of c has a cold tail.
bool hasColdTail(const colSegment& c);

// Whether the payload's row offsets describe the frames of a segment's bytes
// up to used: the first and last name sound record frames (or damage), and a
// marker frame follows the last.
bool colOffsetsFitRecords(std::string_view arena, std::uint32_t used, const damageEndFn& damageEnd,
                          const colSegment& c);

// The whole encoded record whose frame starts at off, in scratch: rebuilt
// from remnant and columns when nat (may be null) has a row for it, else the
// stored body decompressed with its codec. colDamaged says the segment's
// payload failed its checks.
[[nodiscard]] base::Result<std::string_view> recordWireIn(const colNative* nat, bool colDamaged,
                                                          std::string_view arena, std::uint32_t off,
                                                          const Codec* segCodec, std::string& scratch);

}  // namespace rovel::collections
