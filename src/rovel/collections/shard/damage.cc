/*
 * Builds, stores and checks the sets of damaged spans that readers jump over. A set is kept
 * sorted, and that order is what the stored form carries and what decoding insists on. The rewrite
 * check walks the frames by their length words, turns frames with a failed checksum into new spans
 * and gives up when a length cannot be followed; the segment form then publishes the outcome on
 * the segment.
 */
#include "rovel/collections/shard/damage.h"

#include <algorithm>

#include "base/crc.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

std::unique_ptr<const DamageSet> newDamageSet(std::vector<DamageSet::Span> spans) {
  // No damage is represented by null, which the checks below take as nothing to jump over.
  if (spans.empty()) return nullptr;
  std::sort(spans.begin(), spans.end(),
            [](const DamageSet::Span& a, const DamageSet::Span& b) { return a.start < b.start; });
  return std::make_unique<const DamageSet>(std::move(spans));
}

std::string encodeDamage(const DamageSet* set) {
  if (set == nullptr || set->spans().empty()) return {};
  const auto& spans = set->spans();
  // Two spans take 8 + 16 + 4 = 28 bytes.
  std::string out(8 + 8 * spans.size() + 4, '\0');
  StoreU32(out.data(), kDamageMagic);
  StoreU32(out.data() + 4, static_cast<std::uint32_t>(spans.size()));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    StoreU32(out.data() + 8 + 8 * i, spans[i].start);
    StoreU32(out.data() + 12 + 8 * i, spans[i].end);
  }
  StoreU32(out.data() + out.size() - 4,
           base::Crc32(std::string_view(out).substr(0, out.size() - 4)));
  return out;
}

std::optional<std::vector<DamageSet::Span>> decodeDamage(std::string_view b) {
  if (b.size() < 12 || LoadU32(b.data()) != kDamageMagic) return std::nullopt;
  if (base::Crc32(b.substr(0, b.size() - 4)) != LoadU32(b.data() + b.size() - 4)) {
    return std::nullopt;
  }
  // Held in 64 bits so that 8 * n cannot wrap: in 32 bits n = 0x20000000 would give 0, and a bare
  // 12-byte section would match.
  std::uint64_t n = LoadU32(b.data() + 4);
  if (n == 0 || b.size() != 8 * n + 12) return std::nullopt;
  std::vector<DamageSet::Span> spans;
  spans.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    DamageSet::Span s{LoadU32(b.data() + 8 + 8 * i), LoadU32(b.data() + 12 + 8 * i)};
    if (s.start % 8 != 0 || s.end % 8 != 0 || s.start >= s.end) return std::nullopt;
    // Refuses overlap and wrong order alike; spans that only touch are accepted.
    if (!spans.empty() && s.start < spans.back().end) return std::nullopt;
    spans.push_back(s);
  }
  return spans;
}

bool recFramedVerified(std::string_view arena, std::int64_t off, std::int64_t limit) {
  if (off < 0 || limit < off + static_cast<std::int64_t>(kFrameHeader)) return false;
  if (static_cast<std::uint64_t>(limit) > arena.size()) limit = static_cast<std::int64_t>(arena.size());
  // Clamping may have left less than a header, so this is tested again before the length word is
  // read.
  if (limit < off + static_cast<std::int64_t>(kFrameHeader)) return false;
  std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
  if (len == 0 || len % 8 != 0 || off + static_cast<std::int64_t>(len) > limit) return false;
  return recVerifyCRC(arena.substr(0, static_cast<std::size_t>(limit)),
                      static_cast<std::uint32_t>(off));
}

bool damageFits(std::string_view arena, std::uint64_t used, const DamageSet* set) {
  if (set == nullptr) return true;
  const auto& spans = set->spans();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& s = spans[i];
    if (s.end > used) return false;
    if (s.end == used) continue;
    // In a run of touching spans, only the last one needs a sound frame behind it.
    if (i + 1 < spans.size() && spans[i + 1].start == s.end) continue;
    if (!recFramedVerified(arena, s.end, static_cast<std::int64_t>(used))) return false;
  }
  return true;
}

std::int64_t repairResync(std::string_view arena, std::int64_t off) {
  const auto size = static_cast<std::int64_t>(arena.size());
  for (std::int64_t p = off + 8;
       p + static_cast<std::int64_t>(kFrameHeader) <= size; p += 8) {
    if (recFramedVerified(arena, p, size)) return p;
  }
  return -1;
}

RewriteCheck verifyArenaForRewrite(std::string_view arena, std::uint64_t used,
                                   const DamageSet* existing, bool stoppedAtDamage) {
  RewriteCheck r;
  // Leaves framingLost false too, which tells this refusal from a broken walk.
  if (stoppedAtDamage) return r;
  if (used > arena.size()) used = arena.size();
  std::vector<DamageSet::Span> fresh;
  std::uint64_t off = 0;
  while (off + kFrameHeader <= used) {
    if (existing != nullptr) {
      auto [end, inside] = existing->find(static_cast<std::uint32_t>(off));
      if (inside) {
        off = end;
        continue;
      }
    }
    std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
    // Without a usable length the next frame cannot be found, so the spans gathered so far are
    // dropped.
    if (len == 0 || len % 8 != 0 || off + len > used) {
      r.framingLost = true;
      return r;
    }
    if (!recVerifyCRC(arena.substr(0, used), static_cast<std::uint32_t>(off))) {
      // The length still holds, so the span is exactly this frame: length 64 at 128 gives {128,
      // 192}.
      fresh.push_back({static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(off + len)});
    }
    off += len;
  }
  r.ok = true;
  if (!fresh.empty()) {
    // The result replaces the old set, so it must contain the old spans; the walk jumped over
    // those, so none is added twice.
    if (existing != nullptr) fresh.insert(fresh.end(), existing->spans().begin(), existing->spans().end());
    r.damage = newDamageSet(std::move(fresh));
  }
  return r;
}

bool verifyForRewrite(Segment* seg) {
  if (seg == nullptr || !seg->persistent()) return true;
  RewriteCheck r = verifyArenaForRewrite(seg->arena(), seg->used(), seg->damage.load(),
                                         seg->stoppedAtDamage.load());
  if (r.framingLost) seg->framingLost.store(true);
  // Null means nothing new was found, and the segment keeps the set it has.
  if (r.damage) seg->damage.store(std::move(r.damage));
  return r.ok;
}

}  // namespace rovel::collections
