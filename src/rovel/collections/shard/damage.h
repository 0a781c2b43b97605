// Damage spans: arena ranges of a segment whose frames failed their checksum and
// that every reader jumps over, their stored form (the damage section of a
// segment's sidecar) and the checks around them. Stored form, little-endian:
//
//   "DMG1" | u32 n (>= 1) | n x {u32 start, u32 end} | u32 crc32(preceding bytes)
//
// Spans start and end on 8-byte frame boundaries. All functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/shard/segment_sidecars.h"

namespace rovel::collections {

class Segment;

inline constexpr std::uint32_t kDamageMagic = 0x31474d44;  // "DMG1"

// The spans sorted by start; null for none. Callers pass spans that do not overlap.
[[nodiscard]] std::unique_ptr<const DamageSet> newDamageSet(std::vector<DamageSet::Span> spans);
// The damage section, or nothing for a null or empty set.
[[nodiscard]] std::string encodeDamage(const DamageSet* set);
// nullopt when b is not a well-formed damage section.
[[nodiscard]] std::optional<std::vector<DamageSet::Span>> decodeDamage(std::string_view b);
// Whether a sound frame starts at off and ends by limit.
[[nodiscard]] bool recFramedVerified(std::string_view arena, std::int64_t off, std::int64_t limit);
// Whether recorded damage fits an arena whose frames end at used.
[[nodiscard]] bool damageFits(std::string_view arena, std::uint64_t used, const DamageSet* set);
// The first 8-aligned offset after off where a sound frame starts, or -1.
[[nodiscard]] std::int64_t repairResync(std::string_view arena, std::int64_t off);

// The checksum walk a segment passes before it is rewritten.
struct RewriteCheck {
  bool ok = false;           // the rewrite may go ahead
  bool framingLost = false;  // a frame length broke the walk
  // When ok and new damage was found: the new set (old and new spans).
  std::unique_ptr<const DamageSet> damage;
};
// Walks [0, used) of arena, jumping over the spans of existing; stoppedAtDamage
// refuses at once.
[[nodiscard]] RewriteCheck verifyArenaForRewrite(std::string_view arena, std::uint64_t used,
                                                 const DamageSet* existing, bool stoppedAtDamage);
// The same for a segment: publishes the grown damage set, or marks the segment
// framing-lost and refuses. A null or memory segment passes.
[[nodiscard]] bool verifyForRewrite(Segment* seg);

}  // namespace rovel::collections
