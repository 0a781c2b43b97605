// Minimal perfect hash over a fixed set of byte strings, for equality lookups
// in large sorted key tables read straight from a mapping: a cascade of at
// most 7 bit arrays; a key is placed in the first level where no other key of
// that level lands on its bit, and its slot (0 to A-1 over the A placed keys)
// is the rank of that bit. Keys that collide in all 7 levels stay unplaced and
// are found by the caller's fallback search. A string outside the set may land
// on any slot: callers always compare the found key with the probe.
//
// Serialized form (little-endian): u32 assigned, u32 levelCount, then per
// level u32 m, u32 base, u32 wordCount, u32 rankCount, wordCount u64 words,
// rankCount u32 rank entries (set bits before each block of 8 words, then the
// total).
//
// Pure functions; a serialized hash may be read by any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

inline constexpr int kMphMaxLevels = 7;

struct mphLevel {
  std::vector<std::uint64_t> bits;
  std::uint32_t m = 0;
  std::vector<std::uint32_t> rank;
  std::uint32_t base = 0;
};

struct mph {
  std::vector<mphLevel> levels;
  std::uint32_t nAssigned = 0;
};

struct mphBuilt {
  mph hash;
  std::vector<std::int64_t> slots;  // per input key: its slot, or -1 when unplaced
};

mphBuilt buildMPH(const std::vector<std::string_view>& keys);
// Appends the serialized form to buf.
void appendMPH(std::string& buf, const mph& h);
// The slot of key in the hash serialized at buf[offset..]; none when the key
// lands on no set bit. Reads only what it needs, allocates nothing, and finds
// nothing where the bytes run short or a level's bit count is 0.
std::optional<std::uint32_t> mphLookupBytes(std::string_view buf, std::size_t offset, std::string_view key);

}  // namespace rovel::collections
