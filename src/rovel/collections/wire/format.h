// The fixed vocabulary of the binary record format: the header bytes and flags,
// the 24 node tags, the operator tables, the nesting limit, the node classes, the
// package's error values, and the ASCII-folding name hash and comparison that every
// writer and reader of encoded records shares.
//
// Everything here is a constant or a pure function and is safe to use from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::wire {

// An encoded record: a byte string in the layout of this package.
inline constexpr uint8_t kMagic = 0xCA;
inline constexpr uint8_t kVersion = 1;

inline constexpr uint8_t FlagStandalone = 0x01;
inline constexpr uint8_t FlagInlineNames = 0x02;
inline constexpr uint8_t FlagHotClosed = 0x04;
inline constexpr uint8_t FlagDelta = 0x08;

// The most deeply nested node that readers accept; a nested record node must
// stand below it. Deliberately 1000, not 1024.
inline constexpr int kMaxDepth = 1000;

enum Tag : uint8_t {
  TagUndefined = 0,
  TagError = 1,
  TagFalse = 2,
  TagTrue = 3,
  TagInt = 4,
  TagReal = 5,
  TagString = 6,
  TagAttrRefID = 7,
  TagBinOp = 8,
  TagUnOp = 9,
  TagList = 10,
  TagRecord = 11,
  TagCallID = 12,
  TagCond = 13,
  TagElvis = 14,
  TagSelectID = 15,
  TagSubscript = 16,
  TagParen = 17,
  TagBinOpText = 18,
  TagUnOpText = 19,
  TagAttrRefName = 20,
  TagCallName = 21,
  TagSelectName = 22,
  TagSealed = 23,
};
inline constexpr int kTagCount = 24;

// Operators are stored as their index in these fixed lists, which follow the
// order of ast::BinaryOperator and ast::UnaryOperator.
inline constexpr int kBinaryOpCount = 21;
inline constexpr int kUnaryOpCount = 4;
inline constexpr uint8_t kUnaryMinusID = 0;
inline constexpr uint8_t kUnaryPlusID = 1;
// binaryOpIDs / unaryOpIDs: the operator text of an index, or an empty text for an
// index beyond the list.
std::string_view BinaryOpText(int index);
std::string_view UnaryOpText(int index);
// The index of an operator text (exact, case-sensitive), or -1.
int BinaryOpID(std::string_view text);
int UnaryOpID(std::string_view text);

// What a node is, by its first byte.
enum class NodeClass : uint8_t {
  Invalid = 0,
  Undefined = 1,
  Error = 2,
  Bool = 3,
  Int = 4,
  Real = 5,
  String = 6,
  List = 7,
  Rovel = 8,
  Encrypted = 9,
  Expr = 10,
};
// "invalid", "undefined", "error", "bool", "int", "real", "string", "list",
// "rovel", "encrypted", "expr"; "invalid" for any other value.
std::string_view String(NodeClass c);
// The class of the node's first byte; Invalid for an empty node or a tag above 23.
NodeClass ClassifyNode(std::string_view node);

// Error values. Every error about malformed input passes base::Is for
// ErrMalformed, whatever detail it adds.
inline const base::Error ErrMalformed = base::Error::Sentinel("wire: malformed encoding");
// A sealed value met without a Sealer; wrapped together with ErrMalformed.
inline const base::Error ErrSealedNoKey =
    base::Error::Sentinel("attribute is sealed and no decryption key is available");
// Every failure of a Sealer's Seal during encoding passes Is for this.
inline const base::Error ErrSealFailed = base::Error::Sentinel("wire: sealing a value failed");
// Used by the direct text parser for constructs it leaves to the tree parser.
inline const base::Error ErrNotNative =
    base::Error::Sentinel("wire: expression construct not handled by the native parser");
// Every DepthError passes Is for this.
inline const base::Error ErrValueTooDeep =
    base::Error::Sentinel("wire: value nests too deeply to store");
// A tree that the format has no bytes for (a scope beyond one byte, an absent
// assignment, a hot offset past 32 bits): refused rather than stored in part.
inline const base::Error ErrNotEncodable =
    base::Error::Sentinel("wire: record cannot be encoded");

// Malformation errors: the text of ErrMalformed, ": " and the detail, passing Is
// for ErrMalformed (and for `inner` in the second form).
base::Error Malformed(std::string_view detail);
base::Error Malformed(std::string_view detail, const base::Error& inner);
// The text of ErrNotEncodable, ": " and the detail, passing Is for ErrNotEncodable.
base::Error NotEncodable(std::string_view detail);

inline const base::Error ErrTooDeep = Malformed("nesting deeper than depth 1000");
inline const base::Error ErrInternedToInline =
    Malformed("interned ad cannot be rewritten to inline names");
inline const base::Error ErrCarriedUnopened = Malformed("a carried sealed value did not open");
inline const base::Error ErrCarriedUnparsed =
    Malformed("a carried sealed value's plaintext did not parse");

// A value that would nest deeper than readers accept.
struct DepthError {
  std::string Attr;
  int64_t Depth = 0;

  // "wire: attribute %q nests to depth %d; the limit is 1000", passing Is for
  // ErrValueTooDeep.
  base::Error ToError() const;
};

// 32-bit FNV-1a over the name with A-Z folded to a-z; the hash of inline hot tables.
uint32_t NameHash32Bytes(std::string_view name);
inline uint32_t NameHash32(std::string_view name) { return NameHash32Bytes(name); }

namespace foldDetail {

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A-Z lowered in each of the eight bytes; bytes of 0x80 and above unchanged.
inline uint64_t FoldWord(uint64_t x) {
  const uint64_t low = x & 0x7F7F7F7F7F7F7F7Full;
  const uint64_t atLeastA = low + 0x3F3F3F3F3F3F3F3Full;  // top bit set from 'A'
  const uint64_t pastZ = low + 0x2525252525252525ull;     // top bit set past 'Z'
  const uint64_t upper = atLeastA & ~pastZ & ~x & 0x8080808080808080ull;
  return x | (upper >> 2);
}

// Up to eight bytes as one word, read with overlapping loads that touch no byte
// outside them (words of equal-length strings compare as the strings do).
inline uint64_t ShortWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return (static_cast<uint64_t>(hi) << 32) | lo;
  }
  if (n == 0) return 0;
  return (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
         (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) | static_cast<uint8_t>(p[n - 1]);
}

}  // namespace foldDetail

namespace foldDetail {

// The comparison of both entries below: word by word, `y` folded too unless it is
// known to hold no A-Z.
template <bool kFoldY>
inline bool FoldEqual(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto same = [](uint64_t u, uint64_t v) {
    if constexpr (kFoldY) {
      return u == v || FoldWord(u) == FoldWord(v);
    } else {
      return FoldWord(u) == v;
    }
  };
  if (n >= 8) {
    // Whole words, the last one overlapping the one before it.
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same(Load8(x + i), Load8(y + i))) return false;
    }
    return same(Load8(x + n - 8), Load8(y + n - 8));
  }
  return same(ShortWord(x, n), ShortWord(y, n));
}

}  // namespace foldDetail

// Equality with only ASCII A-Z folded; bytes of 0x80 and above compare exactly.
// Inline and a word at a time: every lookup by name ends in one.
inline bool FoldEqualBytes(std::string_view a, std::string_view s) { return foldDetail::FoldEqual<true>(a, s); }
// FoldEqualBytes(a, lower) for a `lower` that holds no A-Z: only `a` is folded.
inline bool FoldEqualsLower(std::string_view a, std::string_view lower) {
  return foldDetail::FoldEqual<false>(a, lower);
}

}  // namespace rovel::wire
