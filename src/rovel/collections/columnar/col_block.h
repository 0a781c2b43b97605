// A columnar block: up to 8192 consecutive rows of a sealed segment fitted
// to one schema and stored column by column. Numeric fields are fixed-width
// columns (hot ones uncompressed, cold ones compressed), booleans and escape
// bits one short bit string per row, strings a row-ordered stream or
// dictionary codes, and whatever did not fit a slot a per-row cold tail.
// Small uncompressed tables (zones, the dictionary table, escape classes and
// exceptions, the absent bitmap) let readers skip blocks and rows without
// decompressing anything.
//
// All streams live in one byte store addressed by 32-bit spans: the payload a
// block was read from (shared by its blocks, never copied) and a tail of bytes
// added to this block. A block is built or read whole by one task; once
// published it is read by any number of threads without locks (only `meta`
// is set later, by compare-and-swap). Decompressed streams go through the
// shared block cache.
//
// Stored bytes never reach a fatal error: the payload reader accepts a block
// only when its offset arrays, bit string and hot columns have the sizes its
// row count and layout need, and every reader checks decompressed streams
// before it indexes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rovel/collections/columnar/ad_schema.h"
#include "rovel/collections/columnar/block_cache.h"

namespace rovel::collections {

class Codec;
class columnarBlock;
struct colSegment;

inline constexpr int kColMaxRows = 8192;

inline const base::Error ErrColRegion =
    base::Error::Sentinel("adschema: columnar block region inconsistent with its schema");
inline const base::Error ErrColScanNonNumeric =
    base::Error::Sentinel("adschema: scanInt on a non-numeric field");

// Raised for a violation of a block's own invariants (a caller bug, never
// stored bytes): prints the message and aborts.
[[noreturn]] void colFatal(const std::string& msg);

struct colSpan {
  std::uint32_t off = 0;
  std::uint32_t n = 0;
  bool operator==(const colSpan&) const = default;
};

struct colStore {
  std::string_view base;                 // the payload a block was read from
  std::shared_ptr<const void> keep;      // keeps base alive when it is owned
  std::string tail;                      // bytes added to one block
  const columnarBlock* owner = nullptr;  // the block that may append to tail
};

struct colLayout {
  std::vector<int> hotFields;
  std::vector<int> coldFields;
  std::vector<std::int32_t> hotStartW;
  std::vector<std::int32_t> coldStartW;
  std::uint32_t bitsStride = 0;
  std::uint32_t hotWidth = 0;   // sum of the hot fields' widths
  std::uint32_t coldWidth = 0;  // sum of the cold fields' widths
};
colLayout resolveColLayout(const adSchema& s, const std::vector<int>& hot);

// Current and stored attribute ids of one segment's blocks.
struct idRemap {
  std::unordered_map<std::uint32_t, std::uint32_t> toStored;
  std::unordered_map<std::uint32_t, std::uint32_t> toCurrent;
};

// One computed column of a block (see computed.h): the rows whose slot
// holds a computed value, and the values that did not fit the column. The
// views lie in the block's encoded columns.
struct computedCol {
  std::uint32_t idx = 0;
  bool exact = false;
  double min = 0, max = 0;  // over all rows, for an exact int or real column
  std::string_view bits;    // ceil(n/8) bytes
  std::string_view misRecs, misOffs, misNodes;

  // The literal node of a misfit row.
  std::optional<std::string_view> misfitNode(int row) const;
  // Whether the row's slot holds its computed value.
  bool inSlot(int row) const {
    return row >= 0 && static_cast<std::size_t>(row / 8) < bits.size() &&
           ((static_cast<std::uint8_t>(bits[static_cast<std::size_t>(row / 8)]) >> (row % 8)) & 1) != 0;
  }
};
// A field's per-row node table in an older payload's legacy computed table.
struct computedEntry {
  std::uint32_t idx = 0;
  std::uint32_t start = 0;
};

// The optional parts of a block. Sections this build carries without reading
// them (list columns) are kept as their stored bytes.
struct blockExt {
  const columnarBlock* owner = nullptr;
  std::optional<std::set<std::uint32_t>> coldIDs;  // stored ids in any cold tail
  std::vector<computedCol> ccols;                  // ascending idx
  std::string_view ccolBytes;                      // their "CCOL" encoding
  std::shared_ptr<const std::string> ccolOwn;      // holds ccolBytes when built here
  std::vector<computedEntry> computed;             // legacy table entries
  std::string_view computedComp;                   // legacy table, compressed
  std::vector<std::string> listNames;              // list columns, as stored
  std::vector<std::uint32_t> listIDs;              // their current ids
  std::string_view listComp;
  std::shared_ptr<const std::string> listKeep;  // owns listComp when built here
  std::uint32_t listMoved = 0;
};

struct sortedMeta {
  std::string zones;
  std::string strDict;
};

// The shared marker of a block whose tables are stored sorted.
const std::shared_ptr<const sortedMeta>& sortedMetaMarker();

struct blockZone {
  double Min = 0;
  double Max = 0;
  bool escaped = false;
};

struct strDictField {
  std::uint32_t codeStart = 0;
  std::uint32_t codeWidth = 0;
  std::uint32_t dictStart = 0;
  std::uint32_t count = 0;
  bool noEscape = false;
};

struct escView {
  std::string_view bits;
  std::uint32_t stride = 0;
  std::uint32_t esc = 0;
};

// The value of an escaped numeric cell.
struct colVal {
  double f = 0;
  std::int64_t i = 0;
  std::uint8_t kind = 0;
};

struct zoneTest {
  std::string op;
  std::vector<double> vals;
};

struct strProbe {
  int fieldIdx = 0;
  std::string op;  // "<", ">", "<=", ">=", "==", "in", "is"
  std::vector<std::string> lits;
};

// The dictionaries of one block, decoded once for many rows: per schema
// field its entries and codes (views of the streams held here).
struct blockDicts {
  // The stream copy each of entries and codeBytes views, one per dictionary:
  // the cache may drop a stream and hand out a fresh copy between two
  // fields' look-ups.
  std::vector<BlockCache::Bytes> dictHeld, codesHeld;
  std::vector<int> slot;  // per schema field: index below, or -1 without a dictionary
  std::vector<std::vector<std::string_view>> entries;
  std::vector<std::string_view> codeBytes;
  std::vector<int> widths;
  bool ok = true;  // false when a dictionary field could not be decoded
};

class columnarBlock {
 public:
  columnarBlock();
  columnarBlock(const columnarBlock&) = delete;
  columnarBlock& operator=(const columnarBlock&) = delete;

  std::uint64_t id = 0;
  schemaRef schema;
  const Codec* codec = nullptr;
  int n = 0;
  colLayout layout;
  std::shared_ptr<colStore> store;
  colSpan bitsS, hotColS, coldNumCompS, strCompS, coldCompS, strOffS, coldOffS, strDictS,
      strDictCompS, strCodeCompS, zoneS;
  mutable std::atomic<std::shared_ptr<const sortedMeta>> meta;
  colSpan escClassS, escExcS, escAbsentS, remDictCompS;
  std::uint32_t remDictN = 0;
  std::shared_ptr<const idRemap> remap;
  const colSegment* native = nullptr;
  int segBase = 0;
  std::shared_ptr<blockExt> ext;

  // ---- store and extension ----
  // The bytes of a span; empty when it does not lie in the store.
  std::string_view bytes(colSpan s) const;
  std::optional<colSpan> spanOf(std::string_view b) const;
  // Entry i of a u32 array stream; fatal when out of range.
  std::uint32_t u32At(colSpan s, int i) const;
  void setBytes(colSpan& span, std::string_view b);
  void setStreams(const std::vector<std::pair<colSpan*, std::string_view>>& list);
  blockExt& xw();
  // Marks the metadata tables as stored sorted.
  void markSorted();

  // ---- typed readers ----
  // A decompressed stream (kinds 0 to 7) through the cache (may be null).
  [[nodiscard]] base::Result<BlockCache::Bytes> stream(BlockCache* cache, std::uint32_t kind) const;
  escView escapes() const;
  std::string_view escapeAt(int row) const;
  bool loadIntBatch(int field, BlockCache* cache, std::int64_t* dst) const;
  std::optional<std::string_view> rawColumn(int field, BlockCache* cache,
                                            BlockCache::Bytes* hold) const;
  [[nodiscard]] base::Status scanInt(int field, BlockCache* cache,
                                     const std::function<void(int, bool, std::int64_t)>& fn) const;
  [[nodiscard]] base::Status appendStrings(std::string& dst, int row, std::string_view strs,
                                           BlockCache* cache) const;
  // The same with the block's dictionaries decoded by decodeDicts.
  [[nodiscard]] base::Status appendStrings(std::string& dst, int row, std::string_view strs,
                                           const blockDicts& dicts) const;
  blockDicts decodeDicts(BlockCache* cache) const;
  // The row's cold-tail node of a current id; nullopt when not found. The
  // view lies in *hold.
  [[nodiscard]] base::Result<std::optional<std::string_view>> escapedNode(
      int row, std::uint32_t id, BlockCache* cache, BlockCache::Bytes* hold) const;
  // Status 1 a value, 2 not a number, 3 undecided: an expression, or a cell
  // the row lacks (absent, in a remnant or left out of a copy), which only
  // the record can tell.
  std::pair<colVal, int> escapedNumCell(int row, std::uint32_t id, BlockCache* cache) const;
  bool mayMatch(int field, const std::vector<zoneTest>& tests) const;

  // ---- metadata ----
  std::pair<std::string_view, std::string_view> metaTables() const;
  std::string_view metaZones() const { return metaTables().first; }
  std::string_view metaDict() const { return metaTables().second; }
  std::optional<blockZone> zone(int field) const;
  std::optional<strDictField> strDictOf(int field) const;
  std::uint8_t escClassOf(int field) const;
  std::pair<bool, bool> escapeIsMissing(int field, int row) const;  // (missing, known)
  bool fieldAbsentFromBlock(int field) const;
  int escExcCount() const;
  void forEachEscExc(const std::function<bool(std::uint32_t, std::string_view)>& fn) const;

  // ---- string dictionaries ----
  bool dictEntries(int field, BlockCache* cache, std::vector<std::string_view>& scratch,
                   BlockCache::Bytes* hold) const;
  std::optional<std::pair<std::string_view, int>> dictCodes(int field, BlockCache* cache,
                                                            BlockCache::Bytes* hold) const;
  bool dictOwns(int field) const { return strDictOf(field).has_value(); }
  // Entries equal to text ignoring ASCII case: [lo, hi).
  std::optional<std::pair<int, int>> dictRange(int field, std::string_view text, BlockCache* cache,
                                               std::vector<std::string_view>& scratch,
                                               BlockCache::Bytes* hold) const;
  bool dictPrunes(const std::vector<strProbe>& probes, BlockCache* cache,
                  std::vector<std::string_view>& scratch) const;
  bool probePrunes(int field, std::string_view op, const std::vector<std::string>& lits,
                   BlockCache* cache, std::vector<std::string_view>& scratch) const;

  // Whether the row's cold tail bounds lie within the stream (n + 1 entries).
  bool offsetsShaped() const;

 private:
  // The numeric cell of a field in a column stream at start.
  std::int64_t cellAt(std::string_view col, std::uint32_t start, int width, bool uns, int row) const;
};
using blockRef = std::shared_ptr<columnarBlock>;

// Appends v as 4 bytes, little-endian.
inline void appendU32(std::string& d, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  d.append(b, 4);
}

// Reads a little-endian cell of width bytes, sign-extended unless unsigned
// or 8 bytes wide. Inline: reassembly reads one per numeric field and row.
inline std::int64_t loadCell(const char* p, int width, bool isUnsigned) {
  switch (width) {
    case 1:
      return isUnsigned ? static_cast<std::int64_t>(static_cast<std::uint8_t>(*p))
                        : static_cast<std::int64_t>(static_cast<std::int8_t>(*p));
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return isUnsigned ? static_cast<std::int64_t>(v)
                        : static_cast<std::int64_t>(static_cast<std::int16_t>(v));
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return isUnsigned ? static_cast<std::int64_t>(v)
                        : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
    }
    case 8: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default: {
      std::uint64_t v = 0;
      for (int i = 0; i < width; i++) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
      if (!isUnsigned && width < 8 && width > 0) {
        const int sh = 64 - width * 8;
        return static_cast<std::int64_t>(v << sh) >> sh;
      }
      return static_cast<std::int64_t>(v);
    }
  }
}


// ---- metadata building and reading ----
struct blockZoneEntry {
  std::uint32_t idx = 0;
  blockZone z;
};
std::vector<blockZoneEntry> numericZones(const adSchema& s, const colLayout& l,
                                         const std::vector<std::string>& rows);
std::string encodeZones(const std::vector<blockZoneEntry>& e);

struct escClasses {
  std::string classes;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> exceptions;  // by field
  std::string absent;
};
// fieldMap maps a stored id to a field index (null: the schema's ids).
escClasses classifyEscapes(const adSchema& s, const std::vector<std::string>& rows,
                           const std::unordered_map<std::uint32_t, int>* fieldMap);
std::string encodeEscExc(const escClasses& c);

std::optional<std::pair<int, bool>> searchRecs(std::string_view table, std::size_t size,
                                               std::uint32_t key);
std::string sortedRecs(std::string_view table, std::size_t size);

// ---- string dictionaries ----
struct strDictEntry {
  std::uint32_t idx = 0;
  strDictField f;
};
struct strDictBuild {
  std::vector<strDictEntry> fields;  // ascending idx; empty: no dictionaries
  std::string dict;
  std::string codes;
  int of(std::uint32_t field) const;  // index into fields, or -1
};
strDictBuild buildStrDicts(const adSchema& s, const std::vector<std::string>& rows);
std::string encodeStrDict(const std::vector<strDictEntry>& e);
bool dictLess(std::string_view a, std::string_view b);
std::vector<std::string_view> distinctFold(const std::vector<std::string_view>& vals);
bool appendNonDictStrings(const adSchema& s, std::string_view row, const strDictBuild& d,
                          std::string& dst);

// The dictionary entries as the vector engine resolves codes.
struct blockDict {
  std::vector<std::string_view> entries;
  int Len() const { return static_cast<int>(entries.size()); }
  std::pair<int, int> Range(std::string_view text) const;
  std::optional<std::string_view> At(int code) const;
};

}  // namespace rovel::collections
