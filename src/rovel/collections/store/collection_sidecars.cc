// Sidecars of sealed segments over their life: written when the store closes
// (key index, zones, damage spans and the attribute index of an in-memory
// index that covers the segment), published when it opens, and provisional
// in-memory key indexes for segments sealed since. A sidecar describes its
// segment only through a key index that covers exactly the segment's used
// bytes: without one, nothing of it (attribute index, zones) is taken, since
// a reaped segment's sidecar can outlive it and meet a new segment of the
// same name. Failures leave the segment as it was; they are never errors of
// the store.
//
// Locks: only a shard's lock, never under another store lock; publication of
// a key index is serialised by one process-wide mutex (publications are rare).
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

std::atomic<std::uint64_t> gProvisionalBuilds{0};

}  // namespace

std::uint64_t provisionalKeyIndexBuilds() { return gProvisionalBuilds.load(std::memory_order_relaxed); }

const segIndex* Collection::coveringSegIndex(const Segment& seg, std::shared_ptr<const readIndex>* hold) const {
  *hold = seg.idx.load(std::memory_order_acquire);
  const auto* idx = dynamic_cast<const segIndex*>(hold->get());
  IndexSpecPtr spec = this->spec();
  if (idx == nullptr || idx->upto != seg.used() || spec == nullptr || idx->specGen != spec->gen) return nullptr;
  return idx;
}

bool Collection::publishSidecarRead(Segment& seg, sidecarPrep&& prep) {
  if (!prep.closer || !prep.ki) return false;
  if (!prep.sc.zone.empty() && seg.zones.load(std::memory_order_acquire) == nullptr) {
    auto [z, status] = parseZoneBlob(prep.sc.zone, [&](std::string_view n) { return zoneAttrID(n); });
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

bool Collection::publishSidecar(Segment& seg, const std::string& path) {
  base::Fs& fs = fs_ != nullptr ? *fs_ : base::PosixFs();
  return publishSidecarRead(seg, readSidecar(fs, path, seg.used()));
}

void Collection::sealSegmentIndex(Segment& seg, const segIndex* idx) {
  if (!seg.persistent() || seg.path().empty() || seg.keyIdx.load() != nullptr) return;
  if (seg.used() == 0 || seg.framingLost.load(std::memory_order_acquire)) return;
  std::string attr;
  if (idx != nullptr) {
    auto a = buildSidecarIndex(*idx);
    if (!a) return;
    attr = std::move(*a);
  }
  auto key = segKeyIndex(seg);
  if (!key) return;
  std::string zone;
  if (auto z = seg.zones.load(std::memory_order_acquire)) {
    auto b = buildZoneBlob(z.get(), [&](std::uint32_t id) { return intern_->Name(id); });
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
  base::Fs& fs = fs_ != nullptr ? *fs_ : base::PosixFs();
  const std::string path = seg.path() + ".idx";
  if (!writeFileAtomic(fs, path, *bytes)) return;
  (void)publishSidecar(seg, path);
}

void Collection::sealSidecarsLocked(Shard& sh) {
  for (const auto& seg : sh.segs()) {
    if (!seg || seg == sh.act() || seg->keyIdx.load() != nullptr) continue;
    std::shared_ptr<const readIndex> hold;
    sealSegmentIndex(*seg, coveringSegIndex(*seg, &hold));
  }
}

void Collection::publishSidecarsAtOpen(Shard& sh) {
  std::vector<std::shared_ptr<Segment>> segs;
  {
    std::shared_lock l(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (seg && seg != sh.act() && seg->persistent() && seg->used() > 0) segs.push_back(seg);
    }
  }
  for (const auto& seg : segs) (void)publishSidecar(*seg, seg->path() + ".idx");
}

void Collection::indexSealedSegments() {
  for (auto& s : shards_) {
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
      auto key = segKeyIndex(*seg);
      if (!key) continue;
      auto k = parseKeyIndex(*key);
      if (k && publishKeyIndex(seg->keyIdxMem, *k)) gProvisionalBuilds.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace rovel::collections
