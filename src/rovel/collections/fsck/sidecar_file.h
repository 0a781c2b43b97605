// The ".idx" sidecar of a segment file, as far as readers outside the store
// need it: the 24-byte tail at the end of the file (i64 used extent, u32
// dictionary record offset, u32 columnar record offset, u32 section count of
// at most 64, magic "7NCS"), before it a section table of one 8-byte entry per
// section {u16 id, u16 0, u32 length}, and the sections back to back from
// offset 0 in table order, ending where the table begins. Section ids: 1
// attribute index, 2 key index, 3 columnar, 4 zones, 5 damage, 6 profile; an
// id appears at most once. Reading never fails: a file that does not parse
// gives no extent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/shard/segment_sidecars.h"

namespace rovel::collections {

inline constexpr std::uint32_t kSidecarMagic = 0x53434E37;  // "7NCS"
inline constexpr std::uint32_t kSidecarMaxSections = 64;
inline constexpr std::uint16_t kSidecarSecDamage = 5;

struct sidecarTrailer {
  bool exists = false;        // the file exists
  std::int64_t used = 0;      // the used extent; below 1 when none was read
  std::uint32_t dictOff = 0;  // dictionary record offset; 0 for none
  std::uint32_t colOff = 0;   // columnar record offset; 0 for none
  std::vector<DamageSet::Span> damage;  // the recorded damage spans
  std::uint16_t flags = 0;    // the key index flags (version 2 "XDIK" only)
};
// Reads the tail, the section table, the key index header and the damage
// section of the sidecar at path; the rest of the file is not read. Anything
// malformed (counts, sections out of place, a repeated id, a damage section
// that does not decode or is longer than kSidecarMaxDamage) gives no extent.
[[nodiscard]] sidecarTrailer readSidecarTrailer(base::Fs& fs, const std::string& path);

inline constexpr std::uint16_t kSidecarSecKey = 2;
// The longest damage section the reader takes in.
inline constexpr std::uint64_t kSidecarMaxDamage = std::uint64_t{256} << 20;

// The bytes of a sidecar holding sections (id, body) in that order. The
// caller passes at most kSidecarMaxSections sections with distinct ids.
[[nodiscard]] std::string buildSidecar(const std::vector<std::pair<std::uint16_t, std::string>>& sections,
                                       std::int64_t used, std::uint32_t dictOff, std::uint32_t colOff);

}  // namespace rovel::collections
