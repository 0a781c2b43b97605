// Sidecar lifecycle of sealed segments (sidecar_lifecycle.h).
#include <mutex>
#include <shared_mutex>

#include "base/fs.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/index/sidecar_read.h"
#include "rovel/collections/index/zone_section.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

std::mutex& keyPublishMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Publishes k's entries as the segment's key index in slot, unless one is there.
bool publishKeyIndex(Published<KeyIndex>& slot, const mmapKeyIndex& k) {
  std::lock_guard l(keyPublishMu());
  if (slot.load() != nullptr) return false;
  slot.store(std::make_unique<const KeyIndex>(std::string(k.ents)));
  return true;
}

}  // namespace

const segIndex* coveringSegIndex(const Collection& c, const Segment& seg, std::shared_ptr<const readIndex>* hold) {
  *hold = seg.idx.load(std::memory_order_acquire);
  const auto* idx = dynamic_cast<const segIndex*>(hold->get());
  IndexSpecPtr spec = c.spec();
  if (idx == nullptr || idx->upto != seg.used() || spec == nullptr || idx->specGen != spec->gen) return nullptr;
  return idx;
}

bool publishSidecarRead(Collection& c, Segment& seg, sidecarPrep&& prep) {
  if (!prep.closer || !prep.ki) return false;
  if (!prep.sc.zone.empty() && seg.zones.load(std::memory_order_acquire) == nullptr) {
    auto [z, status] = parseZoneBlob(prep.sc.zone, [&](std::string_view n) { return c.zoneAttrID(n); });
    if (status == zoneStatus::kValid && z)
      seg.zones.store(std::make_shared<const zoneMap>(std::move(*z)), std::memory_order_release);
  }
  ctAdoptKIDX(seg, &*prep.ki);
  if (!publishKeyIndex(seg.keyIdx, *prep.ki)) return false;
  // The mapped index holds the mapping; the in-memory one it replaces goes
  // when its last reader lets go of it.
  if (prep.mm) seg.idx.store(std::shared_ptr<const readIndex>(prep.mm), std::memory_order_release);
  return true;
}

bool publishSidecar(Collection& c, base::Fs& fs, Segment& seg, const std::string& path) {
  return publishSidecarRead(c, seg, readSidecar(fs, path, seg.used()));
}

void sealSegmentIndex(Collection& c, base::Fs& fs, Segment& seg, const segIndex* idx) {
  if (!seg.persistent() || seg.path().empty() || seg.keyIdx.load() != nullptr) return;
  if (seg.used() == 0 || seg.framingLost.load(std::memory_order_acquire)) return;
  std::string attr;
  if (idx != nullptr) {
    auto a = buildSidecarIndex(*idx);
    if (!a) return;
    attr = std::move(*a);
  }
  auto key = c.segKeyIndex(seg);
  if (!key) return;
  std::string zone;
  if (auto z = seg.zones.load(std::memory_order_acquire)) {
    auto b = buildZoneBlob(z.get(), [&](std::uint32_t id) { return c.internTable().Name(id); });
    if (b) zone = std::move(*b);
  }
  const std::string damage = encodeDamage(seg.damage.load());
  sidecarSections s;
  s.attr = attr;
  s.key = *key;
  s.zone = zone;
  s.damage = damage;
  s.used = static_cast<std::int64_t>(seg.used());
  auto dict = seg.dict.load();
  s.dictRec = dict ? dict->rec() : 0;
  auto col = seg.colNative.load();
  s.colRec = col ? col->rec : 0;
  auto bytes = buildSidecar(s);
  if (!bytes) return;
  const std::string path = seg.path() + ".idx";
  if (!writeFileAtomic(fs, path, *bytes)) return;
  (void)publishSidecar(c, fs, seg, path);
}

void sealSidecarsLocked(Collection& c, base::Fs& fs, Shard& sh) {
  for (const auto& seg : sh.segs()) {
    if (!seg || seg == sh.act() || seg->keyIdx.load() != nullptr) continue;
    std::shared_ptr<const readIndex> hold;
    sealSegmentIndex(c, fs, *seg, coveringSegIndex(c, *seg, &hold));
  }
}

void publishSidecarsAtOpen(Collection& c, base::Fs& fs, Shard& sh) {
  std::vector<std::shared_ptr<Segment>> segs;
  {
    std::shared_lock l(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (seg && seg != sh.act() && seg->persistent() && seg->used() > 0) segs.push_back(seg);
    }
  }
  for (const auto& seg : segs) (void)publishSidecar(c, fs, *seg, seg->path() + ".idx");
}

void indexSealedSegments(Collection& c) {
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard* s = &c.shard(i);
    if (!s->needsSealIndex.load(std::memory_order_acquire)) continue;
    std::vector<std::shared_ptr<Segment>> segs;
    {
      std::shared_lock l(s->mu());
      for (const auto& seg : s->segs()) {
        if (seg && seg != s->act() && seg->used() > 0 && seg->keyIdx.load() == nullptr &&
            seg->keyIdxMem.load() == nullptr)
          segs.push_back(seg);
      }
    }
    // Cleared after collecting: a segment sealed meanwhile sets it again.
    s->needsSealIndex.exchange(false, std::memory_order_acq_rel);
    for (const auto& seg : segs) {
      auto key = c.segKeyIndex(*seg);
      if (!key) continue;
      auto k = parseKeyIndex(*key);
      if (k) (void)publishKeyIndex(seg->keyIdxMem, *k);
    }
  }
}

}  // namespace rovel::collections
