// Record frames: the unit a segment arena holds. Frames lie end to end from
// offset 0, each starting at a multiple of 8 with a length that is a multiple of
// 8; a frame length of 0 marks the end. Little-endian layout (K key bytes, B body
// bytes):
//
//   0 seq u64 | 8 sup u64 | 16 chainSeg u32 | 20 chainOff u32 | 24 frameLen u32 |
//   28 flags u32 (bits 0-26 key length) | 32 key | 32+K bodyLen u32 | 36+K body |
//   36+K+B crc u32 (file-backed segments; 0 in memory arenas) | padding to frameLen
//
// The CRC-32C covers seq and everything from frameLen to the end of the body;
// sup and the chain fields are rewritten in place and are not covered. sup is
// only ever changed by one atomic 64-bit exchange, so lock-free readers see the
// old or the new value whole.
//
// Kinds (flags' high bits): data record (bit 31 clear; 27 raw body, 28 delta,
// 29 columnarized), marker 0x80000000 (a time marker's body is its 8-byte Unix
// millisecond time; a delete marker's body is that time followed by the deleted
// key), attribute-name dictionary 0xC0000000, columnar payload 0xA0000000.
// A delete marker of the empty key would have an 8-byte body like a time
// marker, so it is written with bit 27 set as well (0x88000000); every reader
// here counts a marker with bit 27 as a delete marker whatever its body length.
//
// The readers below take the whole arena and never trust a frame's inner
// lengths beyond it. All functions are pure; they may run on any thread.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace rovel::collections {

static_assert(std::endian::native == std::endian::little,
              "frames are read and written in place as little-endian words");

class Codec;

inline constexpr std::uint64_t kSupCurrent = ~std::uint64_t{0};
inline constexpr std::uint32_t kNoSeg = 0xFFFFFFFFu;

inline constexpr std::uint32_t kKeyLenMask = 0x07FFFFFFu;
inline constexpr std::uint32_t kFlagRaw = 0x08000000u;
inline constexpr std::uint32_t kFlagDelta = 0x10000000u;
inline constexpr std::uint32_t kFlagColumnar = 0x20000000u;
inline constexpr std::uint32_t kFlagDictBit = 0x40000000u;
inline constexpr std::uint32_t kFlagNotData = 0x80000000u;
inline constexpr std::uint32_t kFlagsMarker = 0x80000000u;
inline constexpr std::uint32_t kFlagsEmptyKeyDelete = kFlagsMarker | kFlagRaw;
inline constexpr std::uint32_t kFlagsDict = 0xC0000000u;
inline constexpr std::uint32_t kFlagsColPayload = 0xA0000000u;

inline constexpr std::size_t kOffSeq = 0;
inline constexpr std::size_t kOffSup = 8;
inline constexpr std::size_t kOffChainSeg = 16;
inline constexpr std::size_t kOffChainOff = 20;
inline constexpr std::size_t kOffFrameLen = 24;
inline constexpr std::size_t kOffFlags = 28;
inline constexpr std::size_t kFrameHeader = 32;
inline constexpr std::size_t kMinFrame = 40;

// The longest key a frame can hold, and the largest frame (segment offsets are
// 32-bit, so no arena reaches 4 GiB).
inline constexpr std::uint64_t kMaxKeyLen = kKeyLenMask;
inline constexpr std::uint64_t kMaxFrameLen = 0xFFFFFFF8u;

// The frame length for a key and body: K + B + 40 rounded up to a multiple of 8.
// Computed in 64 bits so oversized inputs show as above kMaxFrameLen.
constexpr std::uint64_t FrameLen(std::uint64_t keyLen, std::uint64_t bodyLen) {
  return (keyLen + bodyLen + 47) & ~std::uint64_t{7};
}

// "collections: key of N bytes is longer than the limit of 134217727 bytes" or
// "collections: record of N bytes does not fit in a record frame (limit 4294967288
// bytes)", or none when the key and body fit one frame.
[[nodiscard]] base::Status CheckFrameFits(std::uint64_t keyLen, std::uint64_t bodyLen);

inline std::uint32_t LoadU32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t LoadU64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void StoreU32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreU64(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// sup of the frame at off (8-aligned), read and exchanged atomically.
inline std::uint64_t LoadSup(const char* arena, std::uint32_t off) {
  // Loading through atomic_ref never writes, so the cast away from const is safe.
  return std::atomic_ref<std::uint64_t>(
             *reinterpret_cast<std::uint64_t*>(const_cast<char*>(arena) + off + kOffSup))
      .load(std::memory_order_acquire);
}
inline std::uint64_t ExchangeSup(char* arena, std::uint32_t off, std::uint64_t sup) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(arena + off + kOffSup))
      .exchange(sup, std::memory_order_acq_rel);
}

// Writes one whole frame at dst (which has FrameLen bytes, zeroed padding) and
// returns its length. The caller has checked CheckFrameFits. With withCrc the
// checksum is stored, else the crc field is 0.
std::uint32_t WriteFrame(char* dst, std::uint64_t seq, std::uint32_t chainSeg,
                         std::uint32_t chainOff, std::string_view key, std::uint32_t flags,
                         std::string_view body, bool withCrc);

// The checksum of a frame whose body ends at bodyEnd (relative to the frame).
[[nodiscard]] std::uint32_t recCRC(const char* frame, std::size_t bodyEnd);
// Whether the frame at off has its lengths inside the arena and a matching crc.
[[nodiscard]] bool recVerifyCRC(std::string_view arena, std::uint32_t off);

// Key of the frame at off, or nullopt when the header or key runs past the arena.
// Inline: every scan asks it per record, and an optional handed back through
// memory costs a stalled load there.
[[nodiscard]] inline std::optional<std::string_view> recKey(std::string_view arena, std::uint32_t off) {
  const std::size_t room = arena.size();
  if (off > room || room - off < kFrameHeader) return std::nullopt;
  const char* f = arena.data() + off;
  const std::size_t k = LoadU32(f + kOffFlags) & kKeyLenMask;
  if (room - off - kFrameHeader < k) return std::nullopt;
  return std::string_view(f + kFrameHeader, k);
}
// Body of the frame at off (empty when the key or body runs past the arena), and
// the codec to read it with: the raw codec for a raw-body frame, else segCodec.
struct RecBody {
  std::string_view body;
  const Codec* codec;
};
[[nodiscard]] RecBody recBody(std::string_view arena, std::uint32_t off, const Codec* segCodec);
// For a delete marker, the deleted key.
[[nodiscard]] std::optional<std::string_view> recDeleteMarkerKey(std::string_view arena,
                                                                 std::uint32_t off);

// Whether flags mark a marker (bit 31 set, bits 29 and 30 clear).
constexpr bool IsMarker(std::uint32_t flags) {
  return (flags & (kFlagNotData | kFlagColumnar | kFlagDictBit)) == kFlagNotData;
}

}  // namespace rovel::collections
