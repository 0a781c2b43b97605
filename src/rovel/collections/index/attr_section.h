// The attribute index section "XCRA" of a sealed segment's sidecar: the frozen
// form of one segment's postings (segIndex), laid out to be probed straight
// from a mapping (mapped_index.h), and the little-endian byte cursor that the
// section parsers share.
//
// Layout (integers little-endian; offsets are u32 from the section's first
// byte, so the section reads the same wherever its container places it):
//
//   "XCRA" | u16 version (13) | u32 directory offset
//   bitmap records (u32 length, portable Roaring bytes); the first, at 10,
//     holds every indexed record
//   directory: u32 upto | u64 specGen | u32 allOff
//     | u32 n, n x {u32 id, u32 block, u32 stats}        categorical
//     | u32 n, n x {u32 id, u32 block, u32 stats}        numeric
//     | u32 n, n x {u32 k, k x u32 id, u32 catMask, u32 block}   composite (11+)
//     | u32 n, n x {u32 len, key bytes, u32 block}        text (13)
//   categorical blocks, each followed by its statistics record:
//     u32 excOff | u32 postedOff | u32 n | (n+1) u32 key prefix offsets
//     | n u32 bitmap offsets | key bytes (folded, ascending)
//     | u32 0xFFFFFFFF (exact forms mirror the keys) or u32 N, (N+1) u32
//       prefix offsets, N u32 bitmap offsets, exact bytes (ascending)
//     | u32 bloom k | u32 bloom m | m/64 u64 words
//     | u32 hash length L | L bytes of minimal perfect hash (mph.h)
//       | A u32 slot table (only when L > 0; 4096 keys or more)
//   numeric blocks, each followed by its statistics record:
//     u32 excOff | u32 postedOff | u32 n | n u64 values (float bits,
//     ascending) | n u32 bitmap offsets
//   composite blocks: u32 excOff | u64 excN | u32 n | (n+1) u32 prefix
//     offsets | n u32 bitmap offsets | tuple key bytes (ascending)
//   u32 CRC-32C of everything before
//
// Versions 9 and 10 end the directory after the numeric entries, 11 and 12
// after the composite entries; all blocks read the same in every version.
//
// Pure functions; a built section is never changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <bit>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/seg_stats.h"

namespace rovel::collections {

class segIndex;

// The little-endian value at `at` of b; false (and nothing read) when it does
// not lie wholly inside b.
inline bool loadU32At(std::string_view b, std::uint64_t at, std::uint32_t* v) {
  if (at > b.size() || b.size() - at < 4) return false;
  std::memcpy(v, b.data() + at, 4);
  return true;
}
inline bool loadU64At(std::string_view b, std::uint64_t at, std::uint64_t* v) {
  if (at > b.size() || b.size() - at < 8) return false;
  std::memcpy(v, b.data() + at, 8);
  return true;
}

inline constexpr std::uint32_t kAttrSectionMagic = 0x41524358;  // "XCRA"
inline constexpr std::uint16_t kAttrSectionVersion = 13;
inline constexpr std::uint16_t kAttrSectionOldest = 9;
inline constexpr std::uint32_t kExactMirrors = 0xFFFFFFFF;
// Categorical blocks with this many folded keys or more carry a hash.
inline constexpr std::size_t kAttrMphMinKeys = 4096;
// Statistics records longer than this in top entries or buckets are damaged.
inline constexpr std::uint32_t kStatsMaxEntries = 1048575;

// Reads little-endian values from a view it does not own. The first read past
// the end sets a sticky "unexpected end of data"; later reads return 0 or an
// empty view, so a parser may read a whole structure and check once.
class cursor {
 public:
  explicit cursor(std::string_view b, std::size_t off = 0) : b_(b), off_(off) {}
  bool need(std::uint64_t n);
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  double f64() { return std::bit_cast<double>(u64()); }
  // A u32 length, then that many bytes (a view into the buffer).
  std::string_view bytes();
  // A u32 count c, then 4c bytes of raw little-endian u32 values.
  std::string_view u32SliceBytes();
  // bytes(), decoded as a portable Roaring bitmap (always a copy: the
  // library cannot view the portable form in place).
  base::Result<Bitmap> bitmap();
  std::size_t offset() const { return off_; }
  void seek(std::size_t off) { off_ = off; }
  bool failed() const { return failed_; }
  // The sticky error; ok while nothing failed.
  base::Status status() const;

 private:
  std::string_view b_;
  std::size_t off_;
  bool failed_ = false;
};

// The section bytes of idx, checksum included.
[[nodiscard]] base::Result<std::string> buildSidecarIndex(const segIndex& idx);
// Appends one statistics record.
void appendSegStats(std::string& buf, const segStats& s);
// The statistics record at off; an error when the record runs past the end
// of the section (the attribute then has no statistics). bloom stays empty.
[[nodiscard]] base::Result<segStats> readSegStats(std::string_view section, std::uint32_t off);

}  // namespace rovel::collections
