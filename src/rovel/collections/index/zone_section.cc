/*
 * Writes and reads the zone section, keyed by attribute name in the file and by id in memory, with
 * callbacks translating between them. parseZoneBlob picks the layout by the first four bytes and
 * has readEntries walk the layouts that share its entry form. Only a section whose checksum and
 * entries both hold yields a map; an older layout yields a status alone.
 */
#include "rovel/collections/index/zone_section.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

constexpr std::size_t kMaxZoneName = 65535;

double loadF64(const char* p) { return std::bit_cast<double>(LoadU64(p)); }

// The entries of [at, end) of b as a zone map; none when any entry is
// malformed, out of order or repeated, or the entries do not end at end.
std::optional<zoneMap> readEntries(std::string_view b, std::size_t at, std::size_t end, std::uint32_t n,
                                   const zoneIdOf& idOf) {
  zoneMap m;
  std::string_view prev;
  for (std::uint32_t i = 0; i < n; i++) {
    // at never passes end, so these unsigned differences cannot wrap. An entry named X needs 2 + 1
    // + 17 = 20 bytes.
    if (end - at < 2) return std::nullopt;
    std::uint16_t len;
    std::memcpy(&len, b.data() + at, 2);
    if (len == 0 || end - at - 2 < std::size_t{len} + 17) return std::nullopt;
    const std::string_view name = b.substr(at + 2, len);
    // Strict order also refuses repeats, and it is checked before idOf, so unknown names must keep
    // to it too.
    if (i > 0 && name <= prev) return std::nullopt;
    prev = name;
    const char* p = b.data() + at + 2 + len;
    const auto full = static_cast<std::uint8_t>(p[0]);
    const double lo = loadF64(p + 1), hi = loadF64(p + 9);
    if (full > 1 || lo > hi) return std::nullopt;
    at += 19 + std::size_t{len};
    auto [id, known] = idOf(name);
    if (!known) continue;
    // Two spellings of one attribute: the second would silently override.
    if (!m.emplace(id, zoneRange{lo, hi, full == 1}).second) return std::nullopt;
  }
  if (at != end) return std::nullopt;
  return m;
}

}  // namespace

base::Result<std::string> buildZoneBlob(const zoneMap* map, const zoneNameOf& nameOf) {
  if (map == nullptr || map->empty()) return std::string();
  std::vector<std::pair<std::string_view, zoneRange>> ents;
  for (const auto& [id, r] : *map) {
    auto [name, known] = nameOf(id);
    // The length field is a u16, and readEntries refuses a length of 0.
    if (!known || name.empty() || name.size() > kMaxZoneName) continue;
    ents.emplace_back(name, r);
  }
  // This is the byte order readEntries demands, and it puts equal names side by side for the check
  // below.
  std::sort(ents.begin(), ents.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < ents.size(); i++) {
    if (ents[i].first == ents[i - 1].first)
      return std::unexpected(base::Errorf("collections: zone attribute \"{}\" named twice", ents[i].first));
  }
  std::string out;
  base::ByteWriter w(&out);
  w.PutU32(kZoneMagic);
  // Counts the entries kept, not those of the map: if every name was left out, the section is
  // still written, 12 bytes with n = 0, and parses as valid and empty.
  w.PutU32(static_cast<std::uint32_t>(ents.size()));
  for (const auto& [name, r] : ents) {
    w.PutU16(static_cast<std::uint16_t>(name.size()));
    w.PutBytes(name);
    w.PutU8(r.Full ? 1 : 0);
    w.PutU64(std::bit_cast<std::uint64_t>(r.Min));
    w.PutU64(std::bit_cast<std::uint64_t>(r.Max));
  }
  w.PutU32(base::Crc32(out));
  return out;
}

std::pair<std::optional<zoneMap>, zoneStatus> parseZoneBlob(std::string_view b, const zoneIdOf& idOf) {
  if (b.size() < 4) return {std::nullopt, zoneStatus::kUnusable};
  const std::uint32_t magic = LoadU32(b.data());
  if (magic == kZoneMagic) {
    if (b.size() < 12 || base::Crc32(b.substr(0, b.size() - 4)) != LoadU32(b.data() + b.size() - 4))
      return {std::nullopt, zoneStatus::kUnusable};
    auto m = readEntries(b, 8, b.size() - 4, LoadU32(b.data() + 4), idOf);
    if (!m) return {std::nullopt, zoneStatus::kUnusable};
    return {std::move(m), zoneStatus::kValid};
  }
  if (magic == kZoneMagicV3) {
    // Sound in form, but nothing proves its numbers: rebuilt, never installed.
    const bool sound = b.size() >= 8 && readEntries(b, 8, b.size(), LoadU32(b.data() + 4), idOf);
    return {std::nullopt, sound ? zoneStatus::kRebuild : zoneStatus::kUnusable};
  }
  // Accepted for rebuilding by its magic alone; nothing after it is read.
  if (magic == kZoneMagicV2) return {std::nullopt, zoneStatus::kRebuild};
  // The unnamed earliest layout.
  const std::uint64_t n = magic;
  // The first word is itself the count here, so the exact size identifies the layout and keeps the
  // loop in bounds: two entries need 44 bytes. The 64-bit n keeps the product from wrapping.
  if (20 * n + 4 != b.size()) return {std::nullopt, zoneStatus::kUnusable};
  for (std::uint64_t i = 0; i < n; i++) {
    const char* e = b.data() + 4 + 20 * i;
    if (loadF64(e + 4) > loadF64(e + 12)) return {std::nullopt, zoneStatus::kUnusable};
  }
  return {std::nullopt, zoneStatus::kRebuild};
}

}  // namespace rovel::collections
