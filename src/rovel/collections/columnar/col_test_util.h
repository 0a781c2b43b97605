// Helpers of the columnar tests: value nodes and interned records by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/collections/columnar/ad_schema.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections::coltest {

inline std::string Uv(std::uint64_t v) {
  std::string s;
  wire::internal::AppendUvarint(s, v);
  return s;
}
inline std::string NBool(bool b) { return std::string(1, static_cast<char>(b ? wire::TagTrue : wire::TagFalse)); }
// Zigzag coding keeps small negatives short: 1 becomes 2, -1 becomes 1 and -2 becomes 3. The shift
// by 63 gives all ones for a negative v, which flips the doubled bits.
inline std::string NInt(std::int64_t v) {
  return std::string(1, static_cast<char>(wire::TagInt)) +
         Uv((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
inline std::string NReal(double d) {
  std::string s(1, static_cast<char>(wire::TagReal));
  char b[8];
  std::memcpy(b, &d, 8);
  return s + std::string(b, 8);
}
inline std::string NStr(std::string_view t) {
  return std::string(1, static_cast<char>(wire::TagString)) + Uv(t.size()) + std::string(t);
}
inline std::string NUndef() { return std::string(1, static_cast<char>(wire::TagUndefined)); }
inline std::string NError() { return std::string(1, static_cast<char>(wire::TagError)); }
// Each element must already be a complete node, since they follow the count with no separators. An
// empty list is the tag and a zero count.
inline std::string NList(const std::vector<std::string>& elems) {
  std::string s(1, static_cast<char>(wire::TagList));
  s += Uv(elems.size());
  for (const auto& e : elems) s += e;
  return s;
}

inline adField F(std::uint32_t id, std::uint8_t kind, std::uint8_t width = 0, bool uns = false) {
  adField f;
  f.id = id;
  f.kind = kind;
  f.width = width;
  f.isUnsigned = uns;
  return f;
}

using attrs = std::vector<std::pair<std::uint32_t, std::string>>;

// An interned-names record without a hot table.
inline std::string Rec(const attrs& a) {
  std::string s = "\xCA\x01";
  // Zero bytes are pushed singly because a string built from a literal ends at the first one.
  // Entries keep the given order, duplicates included: a single pair with id 5 gives CA 01 00 00
  // 01 05, then its node.
  s.push_back('\0');
  s.push_back('\0');  // no hot pairs
  s += Uv(a.size());
  for (const auto& [id, node] : a) s += Uv(id) + node;
  return s;
}

inline void PutU32(std::string& d, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  d.append(b, 4);
}
inline void PutU16(std::string& d, std::uint16_t v) {
  char b[2];
  std::memcpy(b, &v, 2);
  d.append(b, 2);
}
// The length prefix is a fixed four bytes, unlike the varint in NStr, so an empty b still adds
// four zero bytes.
inline void PutBytes(std::string& d, std::string_view b) {
  PutU32(d, static_cast<std::uint32_t>(b.size()));
  d.append(b);
}

}  // namespace rovel::collections::coltest
