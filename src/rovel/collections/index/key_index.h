// The key index section "XDIK" of a sealed segment's sidecar: every frame's
// key hash and offset, sorted, so a key is found without walking the segment,
// with a flags word that also carries the segment's CurrentTime proof and
// trailer-absence hints. Layout (little-endian), exactly 12n + 20 bytes:
//
//   "XDIK" | u16 version (2 written; 1 and 2 read) | u16 flags |
//   u32 covered extent | u32 n | n x {u64 key hash, u32 offset word} |
//   u32 CRC-32 (IEEE) of everything before
//
// Bit 31 of the offset word marks a delete marker (the hash is the deleted
// key's). Entries are sorted by hash, then by the whole offset word, both
// unsigned, so a key's delete markers follow its records. Flags: bits 0-1 the
// CurrentTime state (0 unknown, 1 proven free, 3 defines), bit 2 no
// dictionary record, bit 3 no columnar payload record.
//
// Because bit 31 is the marker bit, a record at 2 GiB or beyond could not be
// told from a delete marker: no key index is built for a segment whose used
// extent is past 2 GiB (the segment is then found by walking, as before).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/segment_sidecars.h"

namespace rovel::collections {

inline constexpr std::uint32_t kKeyIndexMagic = 0x4B494458;  // "XDIK"
inline constexpr std::uint32_t kKeyIndexDeleteBit = 0x80000000u;
// The largest used extent a key index is built for.
inline constexpr std::uint64_t kKeyIndexMaxUsed = std::uint64_t{1} << 31;
inline constexpr std::uint16_t kKeyFlagCTProven = 1;
inline constexpr std::uint16_t kKeyFlagCTDefines = 3;
inline constexpr std::uint16_t kKeyFlagCTMask = 3;
inline constexpr std::uint16_t kKeyFlagNoDict = 4;
inline constexpr std::uint16_t kKeyFlagNoCol = 8;

// A parsed key index: a view into the section's bytes.
struct mmapKeyIndex {
  std::uint32_t upto = 0;
  std::uint32_t count = 0;
  std::uint16_t flags = 0;
  std::uint16_t version = 0;
  std::string_view ents;  // count x 12 bytes

  std::uint64_t hashAt(std::size_t i) const;
  std::uint32_t wordAt(std::size_t i) const;
  // Offsets of the records with this hash, delete markers left out.
  [[nodiscard]] std::vector<std::uint32_t> lookup(std::uint64_t hash) const;
};

// The section over the frames of arena below used, skipping damaged spans
// (damage may be null). Refuses a used extent past kKeyIndexMaxUsed or past
// the arena.
[[nodiscard]] base::Result<std::string> buildKeyIndex(std::string_view arena, std::uint64_t used,
                                                      const Hasher& hasher, const DamageSet* damage,
                                                      std::uint16_t flags);
// Checks in order: length, magic, version, CRC, count against length (in 64
// bits, so no count can wrap the check).
[[nodiscard]] base::Result<mmapKeyIndex> parseKeyIndex(std::string_view section);
// The section with its flags replaced and its CRC recomputed; none when it
// does not parse.
[[nodiscard]] std::optional<std::string> reflagKeyIndex(std::string_view section, std::uint16_t flags);

}  // namespace rovel::collections
