// Byte-level reading and writing shared by the encoders, decoders, accessors and
// record transforms of the binary record format: the uvarint and zigzag rules, the
// failing-once cursor, and the node skipper that bounds every walk by the nesting
// limit. Not part of the package's contract; include only from this package.
//
// All functions are pure; a Cursor belongs to one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "rovel/collections/wire/format.h"

namespace rovel::wire::internal {

inline void AppendUvarint(std::string& dst, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  dst.append(buf, n);
}

inline size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t UnZigZag(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

inline void AppendReal(std::string& dst, double f) {
  const uint64_t bits = std::bit_cast<uint64_t>(f);
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
  dst.append(buf, 8);
}

inline uint64_t LoadU64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void AppendBytes(std::string& dst, std::string_view s) {
  AppendUvarint(dst, s.size());
  dst.append(s);
}

// ReadUvarint past its one-byte case; in format.cc.
bool ReadUvarintLong(std::string_view b, size_t* pos, uint64_t* out);

// Reads a uvarint at b[*pos]: at most 10 bytes, the 10th at most 1. On failure
// *pos is unchanged. One-byte values (tags' lengths, small counts and offsets) are
// most of them and are read inline.
inline bool ReadUvarint(std::string_view b, size_t* pos, uint64_t* out) {
  if (*pos < b.size() && static_cast<uint8_t>(b[*pos]) < 0x80) {
    *out = static_cast<uint8_t>(b[(*pos)++]);
    return true;
  }
  return ReadUvarintLong(b, pos, out);
}

// The reading position over one byte string. A failed read clears ok and yields
// zero or an empty view; later reads then do nothing, so a run of reads is tested
// once at its end and never goes past the end.
struct Cursor {
  std::string_view b;
  size_t pos = 0;
  bool ok = true;
  bool inlineKeys = false;

  size_t left() const { return b.size() - pos; }

  uint8_t byteAt() {
    if (!ok || pos >= b.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(b[pos++]);
  }
  uint64_t uvarint() {
    uint64_t v = 0;
    if (!ok || !ReadUvarint(b, &pos, &v)) {
      ok = false;
      return 0;
    }
    return v;
  }
  uint32_t id32() {
    const uint64_t v = uvarint();
    if (v > UINT32_MAX) {
      ok = false;
      return 0;
    }
    return static_cast<uint32_t>(v);
  }
  void skip(uint64_t n) {
    if (!ok || n > left()) {
      ok = false;
      return;
    }
    pos += static_cast<size_t>(n);
  }
  std::string_view readNameBytes() {
    const uint64_t n = uvarint();
    if (!ok || n > left()) {
      ok = false;
      return {};
    }
    std::string_view v = b.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return v;
  }
  void skipKey() {
    if (inlineKeys) {
      readNameBytes();
    } else {
      uvarint();
    }
  }
};

// Skips one node at `depth`; clears c.ok on a malformed node or one past the
// nesting limit. Recursion is bounded by the limit.
void SkipNode(Cursor& c, int depth);
// Skips a nested record body (after its tag) whose values stand at `depth`.
void SkipAdBody(Cursor& c, int depth);

// Reads the header: magic, version, flags; skips the standalone name table when
// FlagStandalone is set. Leaves c at the hot count and sets c.inlineKeys.
bool BodyStartIn(std::string_view ad, Cursor& c, uint8_t* flags = nullptr);

}  // namespace rovel::wire::internal
