// Column copies: the columns of a sealed row segment built from its records,
// which stay as they are. A copy lives in memory as the segment's colblk and
// in its sidecar's column section, from which it is read back at open.
#include <mutex>
#include <shared_mutex>

#include "base/fs.h"
#include "rovel/collections/colconv/col_parts.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/index/sidecar_read.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/subset.h"
#include "rovel/collections/wire/transcode.h"

namespace rovel::collections {

std::shared_ptr<const colSegment> Collection::buildColSegment(const Segment& seg, const schemaScanState& st) {
  if (st.schema == nullptr || st.schema->fields.empty()) return nullptr;
  if (seg.colNative.load() != nullptr || seg.colDamaged.load() || seg.framingLost.load()) return nullptr;
  // The same segments as conversion: no dictionary. Sealed values never
  // reach the columns.
  if (seg.dict.load() != nullptr || seg.dictUnusable.load()) return nullptr;
  const std::uint64_t used = seg.used();
  if (used == 0 || used > UINT32_MAX) return nullptr;
  const std::string_view arena(seg.data(), used);
  colBuildOptions o;
  o.schema = st.schema;
  o.hot = st.hot;
  o.groups = st.groups;
  const std::int64_t rg = rowGroupBytes_.load(std::memory_order_relaxed);
  o.grouping.targetBytes = rg > 0 ? static_cast<int>(std::min<std::int64_t>(rg, 1 << 30)) : 131072;
  o.grouping.maxRows = kColMaxRows;
  std::string part;
  wire::SubsetScratch sc;
  repeatedNames twice;
  o.toInterned = [this, &part, &sc, &twice](std::string& buf, std::string_view rec) -> std::optional<std::string_view> {
    const auto sealed = [this](std::string_view n) { return shouldEncrypt(n); };
    const auto keep = [&](std::string_view n, std::string_view v) { return !twice.has(n) && toColumns(n, v, sealed); };
    buf.clear();
    part.clear();
    if (inline_) {
      twice.read([&](const auto& note) { (void)wire::AppendAdSubsetInline(part, rec, note, nullptr); });
      part.clear();
      if (!wire::AppendAdSubsetInline(part, rec, keep, nullptr)) return std::nullopt;
      return recordToInternedDict(nullptr, buf, part);
    }
    // A store naming attributes by id (in memory) seals nothing at rest.
    twice.read([&](const auto& note) {
      (void)wire::AppendAdSubsetInlineFromInterned(part, rec, &intern_->resolve(), note, sc, nullptr);
    });
    part.clear();
    if (!wire::AppendAdSubsetInlineFromInterned(part, rec, &intern_->resolve(), keep, sc, nullptr) ||
        !wire::AppendInternedFromInline(buf, part, *intern_, nullptr))
      return std::nullopt;
    return std::string_view(buf);
  };
  // Delta records get no row: a copy holds whole records only.
  o.skip = [arena](std::uint32_t off) { return (LoadU32(arena.data() + off + kOffFlags) & kFlagDelta) != 0; };
  const damageEndFn damageEnd = [&seg](std::uint32_t off) -> std::optional<std::uint32_t> {
    std::uint32_t end;
    if (seg.inDamage(off, &end)) return end;
    return std::nullopt;
  };
  const Codec* codec = seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  std::vector<colGroup> groups = st.groups;
  // Bodies are read with the segment's codec; the blocks are written with
  // the region codec, which no retrain of the record dictionary replaces.
  colBuildResult built = buildColumnarFromSegment(arena, static_cast<std::uint32_t>(used), damageEnd, codec,
                                                  regionCodec(), std::move(o));
  if (built.blocks.empty() || built.offs.empty()) return nullptr;
  auto cs = std::make_shared<colSegment>(makeColSegment(std::move(built), groups));
  cs->regionCodec = true;
  int base = 0;
  for (auto& b : cs->blocks) {
    b->segBase = base;
    base += b->n;
  }
  return cs;
}

namespace {

std::string colSectionOf(const Collection& c, const colSegment& cs, std::uint64_t used) {
  const wire::InternTable& names = c.internTable();
  const colNamer nameOf = [&names](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, known] = names.Name(id);
    return known ? std::optional<std::string_view>(n) : std::nullopt;
  };
  std::string body;
  if (used > UINT32_MAX || !appendColSegmentAs(body, cs, nameOf, 1)) return {};
  // A copy read from an older section keeps its form: its streams are
  // still in the segment's codec.
  return wrapColSection(body, static_cast<std::uint32_t>(used), cs.regionCodec);
}

}  // namespace

std::string Collection::colBlobForSeg(const Segment& seg) {
  auto st = schemaScanNow();
  if (st == nullptr || seg.colNative.load() != nullptr || colSealPendingSeg(*this, seg)) return {};
  auto cs = buildColSegment(seg, *st);
  return cs ? colSectionOf(*this, *cs, seg.used()) : std::string();
}

std::string Collection::colBlobPreserve(const Segment& seg) {
  if (seg.colNative.load() != nullptr) return {};
  if (auto cs = seg.colblk.load()) return colSectionOf(*this, *cs, seg.used());
  return colBlobForSeg(seg);
}

void Collection::persistColSeg(std::size_t idx, Segment& seg) {
  if (fs_ == nullptr || idx >= shards_.size() || !seg.persistent() || seg.path().empty()) return;
  const std::string section = colBlobPreserve(seg);
  if (section.empty()) return;
  const std::string path = seg.path() + ".idx";
  std::lock_guard l(reindexMu_);
  std::string bytes;
  {
    auto m = mapFile(*fs_, path);
    if (!m) return;
    const sidecarSections old = parseSidecar(m->bytes());
    if (!old.ok) return;
    sidecarSections s = old.clone();
    const std::string damage = encodeDamage(seg.damage.load());
    s.col = section;
    s.damage = damage;
    s.used = static_cast<std::int64_t>(seg.used());
    auto dict = seg.dict.load();
    s.dictRec = dict ? dict->rec() : 0;
    s.colRec = 0;
    auto built = buildSidecar(s);
    if (!built) return;
    bytes = std::move(*built);
  }
  (void)installSidecar(*this, *fs_, *shards_[idx], seg, path, bytes);
}

int Collection::coverSealedSegments(const schemaScanState& st) {
  int covered = 0;
  for (std::size_t i = 0; i < shards_.size() && !MaintenanceStopping(); i++) {
    PinnedSegments pinned = shards_[i]->pinSealed([&](const Segment& s) {
      if (s.used() == 0 || s.colNative.load() != nullptr || colSealPendingSeg(*this, s)) return false;
      // Stale copies are rebuilt within the budget (rebuildStaleSidecars).
      return s.colblk.load() == nullptr;
    });
    for (const auto& seg : pinned.segments()) {
      auto cs = buildColSegment(*seg, st);
      if (cs == nullptr) continue;
      installColblk(*seg, std::move(cs));
      persistColSeg(i, *seg);
      covered++;
    }
  }
  return covered;
}

}  // namespace rovel::collections
