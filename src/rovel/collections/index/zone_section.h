// The zone section of a sealed segment's sidecar: per zone attribute, the
// smallest and largest numeric value the segment holds and whether every
// record holds one. Queries skip the segment on the strength of these
// numbers, so what is written is checksummed:
//
//   "ZNM4" | u32 n | n entries | u32 CRC-32 (IEEE) of everything before
//
// Each entry: u16 name length L (1 to 65535), L bytes of the attribute name
// as the intern table spells it, u8 Full (0 or 1), f64 Min, f64 Max (bits,
// little-endian); 19 + L bytes. Entries are sorted by name, byte-wise, with
// no name twice.
//
// Older layouts are recognised only to be replaced (status 1): "ZNM3" (the
// same entries without the checksum, so nothing proves them), "ZNM2", and an
// unnamed one of u32 n then n x {u32 id, f64 low, f64 high}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rovel/collections/shard/segment_sidecars.h"

namespace rovel::collections {

inline constexpr std::uint32_t kZoneMagic = 0x344D4E5A;    // "ZNM4"
inline constexpr std::uint32_t kZoneMagicV3 = 0x334D4E5A;  // "ZNM3"
inline constexpr std::uint32_t kZoneMagicV2 = 0x324D4E5A;  // "ZNM2"

// Status of a parsed zone section.
enum class zoneStatus { kUnusable = 0, kRebuild = 1, kValid = 2 };

using zoneNameOf = std::function<std::pair<std::string_view, bool>(std::uint32_t)>;
using zoneIdOf = std::function<std::pair<std::uint32_t, bool>(std::string_view)>;

// The section of map (empty for none or an empty map). Attributes whose name
// is unknown, empty or longer than 65535 bytes are left out; two ids with
// one name are refused.
[[nodiscard]] base::Result<std::string> buildZoneBlob(const zoneMap* map, const zoneNameOf& nameOf);
// The map on kValid only; names idOf does not know are read and dropped.
[[nodiscard]] std::pair<std::optional<zoneMap>, zoneStatus> parseZoneBlob(std::string_view section,
                                                                           const zoneIdOf& idOf);

}  // namespace rovel::collections
