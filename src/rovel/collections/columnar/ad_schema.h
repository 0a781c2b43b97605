// The base schema of a table as columnar blocks use it: typed fields with a
// slot layout, the fitting of an encoded record to it (the schema-fitted
// row), the split of a fitted row back into its parts, and a registry of
// canonical schema objects so that blocks of one table share one instance.
//
// A fitted row: escape bytes (bit f set when field f has no value in its
// slot), the fixed area (boolean bits, then each numeric slot at its offset,
// little-endian), the string area (uvarint length and bytes per unescaped
// string field, in field order), and the remainder (uvarint id and value node
// for every attribute that did not fit or has no field).
//
// Thread-safety: schemas are immutable once laid out; the registry locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rovel::collections {

// Field kinds.
inline constexpr std::uint8_t kFieldNone = 0;
inline constexpr std::uint8_t kFieldBool = 1;
inline constexpr std::uint8_t kFieldInt = 2;
inline constexpr std::uint8_t kFieldReal = 3;
inline constexpr std::uint8_t kFieldString = 4;

struct adField {
  std::uint32_t id = 0;      // current attribute id
  std::uint8_t kind = 0;
  std::uint8_t width = 0;    // slot bytes: 1, 2, 4, 6 or 8 for integers, 8 for reals
  bool isUnsigned = false;
  std::uint32_t boolBit = 0;  // bit number among the boolean bytes (kind 1)
  std::uint32_t off = 0;      // slot offset within the fixed area (kinds 2, 3)
  bool operator==(const adField&) const = default;
};

struct adSchema {
  std::vector<adField> fields;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byIDSorted;  // (id, field index) by id
  std::uint32_t boolBytes = 0;
  std::uint32_t fixedLen = 0;
  std::uint32_t escBytes = 0;

  // The field index of an attribute id, or -1.
  int byID(std::uint32_t id) const;
  std::size_t size() const { return fields.size(); }
  bool sameContent(const adSchema& o) const { return fields == o.fields; }
};
using schemaRef = std::shared_ptr<const adSchema>;

// Lays out fields in their given order: booleans get consecutive bits,
// integers and reals byte offsets after the boolean bytes. Only kind, width,
// signedness and id of the input are read.
adSchema layoutStoredSchema(std::vector<adField> fields);
// Sorts fields by kind, width and id, then lays them out as above.
adSchema layoutSchema(std::vector<adField> fields);

// The smallest of 1, 2, 4 or 6 bytes that holds at least frac of vals
// (unsigned when none is negative), else 8.
std::pair<int, bool> chooseIntWidth(const std::vector<std::int64_t>& vals, double frac);

// Whether v fits a slot of width bytes.
bool intFitsWidth(std::int64_t v, int width, bool isUnsigned);

// Ids an encoder leaves out, and the id under which a remainder entry is
// written (nullopt keeps the current id).
using idSet = std::function<bool(std::uint32_t id)>;
using idMap = std::function<std::optional<std::uint32_t>(std::uint32_t id)>;

// Fits an encoded record with interned ids to the schema, appending the
// fitted row to dst. Attributes in exclude are left out; a field value fits
// when its literal kind is the field's, an integer fits the slot and a real
// is not NaN; everything else goes to the remainder under toLocal's id.
// False (dst unchanged) for a record that does not walk.
bool encodeExceptLocal(const adSchema& s, std::string_view record, const idSet& exclude,
                       const idMap& toLocal, std::string& dst);

struct splitRow {
  std::string_view head;       // escape bytes and fixed area
  std::string_view strings;    // the string area
  std::string_view remainder;  // the remainder entries
};
// nullopt for a row shorter than its head or whose string area does not parse.
std::optional<splitRow> splitRecord(const adSchema& s, std::string_view row);

// Decodes a fitted row: every field whose escape bit is clear, in field
// order, as a value node (booleans as true or false, integers as canonical
// zigzag varints), then each remainder entry as stored (fromTail true).
// visit returns false to stop, which is still a success. False for a row
// shorter than its head or whose string area or remainder does not parse;
// nothing past the row is read.
using keyedVisitor = std::function<bool(std::uint32_t id, std::string_view node, bool fromTail)>;
bool forEachKeyed(const adSchema& s, std::string_view row, const keyedVisitor& visit);

// Low width bytes of v, little-endian, at p; and the reverse, zero- or
// sign-extended (width 8 is the whole value either way).
void putIntLE(char* p, std::uint64_t v, int width);
std::int64_t readIntLE(const char* p, int width, bool isUnsigned);

// Whether field f's escape bit is set in esc (escBytes bytes).
inline bool escBit(std::string_view esc, std::size_t f) {
  return f / 8 < esc.size() && (static_cast<unsigned char>(esc[f / 8]) >> (f % 8)) & 1;
}

// The canonical key of a schema: per field, in field order, the attribute id
// in base 36, ":", the kind, ":", the width, "u" when unsigned, and ";".
// Equal keys exactly when the layouts are equal.
std::string schemaCanonKey(const adSchema& s);

// Canonical schema objects of one table, by canonical key, so that blocks
// and groups of all its segments share one object per layout. At most 64
// layouts: when full the registry is dropped whole and started afresh.
// Schemas without fields (or null) are never registered.
class canonSchemaSet {
 public:
  static constexpr std::size_t kMaxLayouts = 64;
  // Registers s as the canonical object of its key, replacing an earlier one.
  void adopt(schemaRef s);
  // The registered object with s's key, else s registered.
  schemaRef canon(schemaRef s);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards m_
  std::unordered_map<std::string, schemaRef> m_;
};

}  // namespace rovel::collections
