// Publishing a segment's columnar payload, after which its records are read
// back whole from remnant and columns.
#include <fmt/format.h>

#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

bool colRecordAt(const Segment& seg, std::uint32_t o) {
  const std::uint64_t used = seg.used();
  if (std::uint64_t{o} + kFrameHeader > used || seg.inDamage(o)) return false;
  const std::uint32_t len = LoadU32(seg.data() + o + kOffFrameLen);
  if (len == 0 || std::uint64_t{o} + len > used) return false;
  return (LoadU32(seg.data() + o + kOffFlags) & kFlagsColPayload) == kFlagsColPayload;
}

}  // namespace

base::Status Collection::publishColNative(Segment* seg, std::uint32_t hint, std::uint16_t flags) {
  if (seg == nullptr || seg->colNative.load() != nullptr || seg->dictUnusable.load() ||
      (flags & kAbsentColDamage))
    return {};
  if (hint > 0 && colRecordAt(*seg, hint)) return publishColRecord(*seg, hint);
  if (auto off = firstFrameFlagged(*seg, kFlagsColPayload)) return publishColRecord(*seg, *off);
  return {};
}

base::Status Collection::publishColRecord(Segment& seg, std::uint32_t rec) {
  const std::string_view arena(seg.data(), seg.used());
  if (seg.persistent() && !recVerifyCRC(arena, rec)) {
    seg.colDamaged.store(true);
    return {};
  }
  const std::string_view body = recBody(arena, rec, nullptr).body;
  wire::InternTable& names = intern();
  const Codec* codec = seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  auto parsed = unmarshalColPayload(body, *codec, [&names](std::string_view n) { return names.Intern(n); });
  if (!parsed) {
    if (base::Is(parsed.error(), ErrColPayloadVersion))
      return std::unexpected(base::Error::Wrap(fmt::format("segment {}", seg.path()), parsed.error()));
    seg.colDamaged.store(true);
    return {};
  }
  const auto damageEnd = [&seg](std::uint32_t off) -> std::optional<std::uint32_t> {
    std::uint32_t end;
    if (seg.inDamage(off, &end)) return end;
    return std::nullopt;
  };
  if (!colOffsetsFitRecords(arena, static_cast<std::uint32_t>(arena.size()), damageEnd, *parsed)) {
    seg.colDamaged.store(true);
    return {};
  }
  auto nat = std::make_shared<colNative>();
  nat->seg = std::move(*parsed);
  nat->seg.schemaOnly = true;
  int base = 0;
  for (auto& b : nat->seg.blocks) {
    b->native = &nat->seg;
    b->segBase = base;
    base += b->n;
  }
  nat->indexBlocks();
  nat->cache = sharedColCache();
  nat->rec = rec;
  nat->nameOf = [&names](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, ok] = names.Name(id);
    if (!ok) return std::nullopt;
    return n;
  };
  seg.colNative.store(std::move(nat), std::memory_order_release);
  return {};
}

}  // namespace rovel::collections
