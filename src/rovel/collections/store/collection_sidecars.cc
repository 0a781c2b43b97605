// Sidecar lifecycle of sealed segments (sidecar_lifecycle.h).
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/index/sidecar_read.h"
#include "rovel/collections/index/zone_section.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/col_seal_hook.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

// The most threads that build the key indexes of segments sealed by one commit.
constexpr std::size_t kSealIndexThreads = 4;

std::mutex& keyPublishMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Publishes k's entries as the segment's key index in slot, unless one is there.
bool publishKeyIndex(Published<KeyIndex>& slot, const mmapKeyIndex& k) {
  // Copied before the lock: the copy faults the mapped entries in, and the
  // shards of an open publish side by side.
  auto idx = std::make_unique<const KeyIndex>(std::string(k.ents));
  std::lock_guard l(keyPublishMu());
  if (slot.load() != nullptr) return false;
  slot.store(std::move(idx));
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

namespace {

// Zones and profile of a sidecar whose key index covers the segment, taken
// only where the segment has none.
void adoptZonesAndProfile(Collection& c, Segment& seg, const sidecarSections& sc) {
  if (!sc.zone.empty() && seg.zones.load(std::memory_order_acquire) == nullptr) {
    auto [z, status] = parseZoneBlob(sc.zone, [&](std::string_view n) { return c.zoneAttrID(n); });
    if (status == zoneStatus::kValid && z)
      seg.zones.store(std::make_shared<const zoneMap>(std::move(*z)), std::memory_order_release);
  }
  if (sc.profile.empty() || seg.profile.load(std::memory_order_acquire) != nullptr) return;
  const std::string attr = c.profileAttr();
  if (attr.empty()) return;
  auto [p, status] = parseProfileBlob(sc.profile, attr);
  if (status == profileStatus::kValid && p)
    seg.profile.store(std::make_shared<const segProfile>(std::move(*p)), std::memory_order_release);
}

}  // namespace

bool publishSidecarRead(Collection& c, Segment& seg, sidecarPrep&& prep) {
  if (!prep.closer || !prep.ki) return false;
  adoptZonesAndProfile(c, seg, prep.sc);
  c.adoptColCopy(seg, prep.sc.col);
  ctAdoptKIDX(seg, &*prep.ki);
  if (!publishKeyIndex(seg.keyIdx, *prep.ki)) return false;
  // The mapped index holds the mapping; the in-memory one it replaces goes
  // when its last reader lets go of it.
  if (prep.mm) {
    seg.idx.store(std::shared_ptr<const readIndex>(prep.mm), std::memory_order_release);
    seg.tail.store(nullptr, std::memory_order_release);
    Segment::countIndexChange();
  }
  return true;
}

bool publishSidecar(Collection& c, base::Fs& fs, Segment& seg, const std::string& path) {
  return publishSidecarRead(c, seg, readSidecar(fs, path, seg.used()));
}

namespace {

// Every section of seg's sidecar but the attribute index (and, for a
// replacement, the column section it keeps); the strings the views point at
// live in parts.
struct sidecarParts {
  std::string key, zone, damage, profile, col;
};
bool segSections(Collection& c, Segment& seg, const zoneMap* zones, sidecarParts& parts, sidecarSections& s) {
  auto key = c.segKeyIndex(seg);
  if (!key) return false;
  parts.key = std::move(*key);
  if (zones != nullptr) {
    auto b = buildZoneBlob(zones, [&](std::uint32_t id) { return c.internTable().Name(id); });
    if (b) parts.zone = std::move(*b);
  }
  parts.damage = encodeDamage(seg.damage.load());
  parts.profile = buildProfileBlob(seg.profile.load(std::memory_order_acquire).get());
  s.key = parts.key;
  s.zone = parts.zone;
  s.damage = parts.damage;
  s.profile = parts.profile;
  s.used = static_cast<std::int64_t>(seg.used());
  auto dict = seg.dict.load();
  s.dictRec = dict ? dict->rec() : 0;
  auto col = seg.colNative.load();
  s.colRec = col ? col->rec : 0;
  // A columnarized segment's columns are its payload; a row segment's copy
  // is kept when the sidecar being replaced had one.
  if (col != nullptr) {
    s.col = {};
  } else if (s.col.empty()) {
    parts.col = callColBlob(c, seg);
    s.col = parts.col;
  }
  return true;
}

}  // namespace

namespace {

// The postings of a sealed segment that is about to get its sidecar without
// them: its in-memory index when that covers it under the current
// definitions, else one built from its records. A sidecar without them would
// leave the segment scanned in full by every indexed query until the next
// reindex, across restarts too. Built whole rather than extended: this runs
// once per sealed segment, and a build depends on no earlier extent.
std::shared_ptr<const segIndex> postingsForSeal(const Collection& c, const Segment& seg) {
  const IndexSpecPtr spec = c.spec();
  if (spec == nullptr || !spec->any() || seg.dictUnusable.load()) return nullptr;
  const auto used = static_cast<std::uint32_t>(seg.used());
  if (auto cur = memSegIndex(seg); cur && cur->specGen == spec->gen) {
    if (cur->upto == used) return cur;
    if (auto t = segTailOf(seg, *cur); t && t->upto == used) {
      if (auto whole = mergeSegIndex(*cur, *t)) return whole;
    }
  }
  return buildSegIndexInOwnNames(seg, used, *spec, c.VerifyingReads());
}

}  // namespace

void sealSegmentIndex(Collection& c, base::Fs& fs, Segment& seg, const segIndex* idx) {
  if (!seg.persistent() || seg.path().empty() || seg.keyIdx.load() != nullptr) return;
  if (seg.used() == 0 || seg.framingLost.load(std::memory_order_acquire)) return;
  std::shared_ptr<const segIndex> built;
  if (idx == nullptr && (built = postingsForSeal(c, seg)) != nullptr) idx = built.get();
  std::string attr;
  if (idx != nullptr) {
    auto a = buildSidecarIndex(*idx);
    if (!a) return;
    attr = std::move(*a);
  }
  sidecarParts parts;
  sidecarSections s;
  if (!segSections(c, seg, seg.zones.load(std::memory_order_acquire).get(), parts, s)) return;
  s.attr = attr;
  auto bytes = buildSidecar(s);
  if (!bytes) return;
  const std::string path = seg.path() + ".idx";
  if (!writeFileAtomic(fs, path, *bytes)) return;
  (void)publishSidecar(c, fs, seg, path);
}

void sealRewrittenSegment(Collection& c, base::Fs& fs, std::size_t shard, Segment& seg) {
  if (seg.keyIdx.load() == nullptr) {
    sealSegmentIndex(c, fs, seg, nullptr);
    return;
  }
  // The rewrite carried the source's key index over (its keys left the
  // directory): the sidecar is written and installed under it.
  if (!seg.persistent() || seg.path().empty() || shard >= c.shardCount()) return;
  if (fs.Exists(seg.path() + ".idx")) return;
  auto idx = postingsForSeal(c, seg);
  if (idx != nullptr) (void)reindexSealedFile(c, fs, c.shard(shard), seg, *idx);
}

void sealSidecarsLocked(Collection& c, base::Fs& fs, Shard& sh) {
  for (const auto& seg : sh.segs()) {
    if (!seg || seg == sh.act() || seg->keyIdx.load() != nullptr) continue;
    std::shared_ptr<const readIndex> hold;
    sealSegmentIndex(c, fs, *seg, coveringSegIndex(c, *seg, &hold));
  }
}

base::Result<std::string> sidecarBytesFor(const Segment& seg, sidecarSections s, std::string_view key) {
  const std::string damage = encodeDamage(seg.damage.load());
  s.key = key;
  s.damage = damage;
  s.used = static_cast<std::int64_t>(seg.used());
  auto dict = seg.dict.load();
  s.dictRec = dict ? dict->rec() : 0;
  auto col = seg.colNative.load();
  s.colRec = col ? col->rec : 0;
  return buildSidecar(s);
}

namespace {

// The sidecar at path mapped, parsed and cloned, with its key index checked
// to cover exactly the segment's used bytes: an upgrade rewrites only a
// sidecar that describes its segment.
std::optional<sidecarSections> sectionsToUpgrade(base::Fs& fs, const Segment& seg, const std::string& path) {
  auto m = mapFile(fs, path);
  if (!m) return std::nullopt;
  const sidecarSections sc = parseSidecar(m->bytes());
  if (!sc.ok) return std::nullopt;
  auto k = parseKeyIndex(sc.key);
  if (!k || k->upto != seg.used()) return std::nullopt;
  return sc.clone();
}

bool rewriteSidecar(base::Fs& fs, Segment& seg, const std::string& path, sidecarSections s,
                    const std::string& key) {
  auto bytes = sidecarBytesFor(seg, std::move(s), key);
  return bytes && writeFileAtomic(fs, path, *bytes);
}

}  // namespace

bool persistSegZonesUpgrade(Collection& c, base::Fs& fs, Segment& seg) {
  auto zones = seg.zones.load(std::memory_order_acquire);
  if (!seg.persistent() || seg.path().empty() || zones == nullptr) return false;
  const std::string path = seg.path() + ".idx";
  auto s = sectionsToUpgrade(fs, seg, path);
  if (!s) return false;
  if (!s->zone.empty() &&
      parseZoneBlob(s->zone, [&](std::string_view n) { return c.zoneAttrID(n); }).second == zoneStatus::kValid)
    return false;
  auto blob = buildZoneBlob(zones.get(), [&](std::uint32_t id) { return c.internTable().Name(id); });
  if (!blob) return false;
  s->zone = *blob;
  auto key = c.segKeyIndex(seg);
  return key && rewriteSidecar(fs, seg, path, std::move(*s), *key);
}

bool segTrailerHintsStale(const Segment& seg, std::uint32_t colHint, std::uint16_t keyFlags) {
  auto col = seg.colNative.load();
  const std::uint16_t want = trailerAbsenceFlags(&seg, col != nullptr, seg.colDamaged.load());
  if ((want & ~keyFlags) != 0) return true;
  return col != nullptr && col->rec != 0 && colHint == 0;
}

bool persistSegTrailerHintsUpgrade(base::Fs& fs, Segment& seg, std::uint32_t colHint) {
  const KeyIndex* published = seg.keyIdx.load();
  if (!seg.persistent() || seg.path().empty() || published == nullptr) return false;
  const std::string path = seg.path() + ".idx";
  auto s = sectionsToUpgrade(fs, seg, path);
  if (!s) return false;
  auto k = parseKeyIndex(s->key);
  if (!k || !segTrailerHintsStale(seg, colHint, k->flags)) return false;
  auto col = seg.colNative.load();
  const std::uint16_t flags = trailerAbsenceFlags(&seg, col != nullptr, seg.colDamaged.load());
  auto key = reflagKeyIndex(s->key, static_cast<std::uint16_t>(flags | k->flags));
  return key && rewriteSidecar(fs, seg, path, std::move(*s), *key);
}

void publishSidecarsAtOpen(Collection& c, base::Fs& fs, Shard& sh) {
  std::vector<std::shared_ptr<Segment>> segs;
  bool zoned = false;
  {
    std::shared_lock l(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (seg && seg != sh.act() && seg->persistent() && seg->used() > 0) segs.push_back(seg);
    }
    zoned = sh.config().appendOnly && c.hasZones();
  }
  bool any = false;
  for (const auto& seg : segs) {
    const std::string path = seg->path() + ".idx";
    sidecarPrep prep = readSidecar(fs, path, seg->used());
    const std::uint32_t colHint = prep.sc.colRec;
    const std::uint16_t keyFlags = prep.ki ? prep.ki->flags : 0;
    const bool published = publishSidecarRead(c, *seg, std::move(prep));
    any = published || any;
    // Zones an older sidecar lacked (or held in an older form) are computed
    // and written into it.
    if (zoned && seg->zones.load(std::memory_order_acquire) == nullptr) {
      if (auto z = c.computeSegZones(*seg, seg->used(), nullptr)) seg->zones.store(std::move(z), std::memory_order_release);
    }
    if (!published && seg->keyIdx.load() == nullptr) continue;
    if (zoned) (void)persistSegZonesUpgrade(c, fs, *seg);
    if (segTrailerHintsStale(*seg, colHint, keyFlags)) (void)persistSegTrailerHintsUpgrade(fs, *seg, colHint);
  }
  // The key directory loaded or rebuilt at open may lack the keys a reindex
  // evicted before the close: lookups of published segments go through their
  // key indexes from now on. Entries the load held aside go back for the
  // segments that got no key index.
  std::unique_lock l(sh.mu());
  if (any) {
    for (const auto& seg : segs) {
      const KeyIndex* k = seg->keyIdx.load();
      if (k != nullptr && seg->keysEvicted.load() != k) sh.evictSegKeys(*seg);
    }
  }
  sh.releaseHeldKeysLocked();
}

void indexSealedSegments(Collection& c) {
  // Pinned while still the shard's: compaction may retire and unmap a
  // segment the moment the lock is let go.
  std::vector<SegPin> segs;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard* s = &c.shard(i);
    if (!s->needsSealIndex.load(std::memory_order_acquire)) continue;
    {
      std::shared_lock l(s->mu());
      for (const auto& seg : s->segs()) {
        if (seg && seg != s->act() && seg->used() > 0 && seg->keyIdx.load() == nullptr &&
            seg->keyIdxMem.load() == nullptr)
          segs.emplace_back(seg);
      }
    }
    // Cleared after collecting: a segment sealed meanwhile sets it again.
    s->needsSealIndex.exchange(false, std::memory_order_acq_rel);
  }
  if (segs.empty()) return;
  std::atomic<std::size_t> next{0};
  auto build = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < segs.size();) {
      auto key = c.segKeyIndex(*segs[k]);
      if (!key) continue;
      auto idx = parseKeyIndex(*key);
      if (idx) (void)publishKeyIndex(segs[k]->keyIdxMem, *idx);
    }
  };
  // Shards fill at about the same pace, so their segments tend to seal in the
  // same commit: their indexes are built side by side rather than one after
  // another while the commit's caller waits. This thread takes what no helper
  // did (also when none could be started).
  std::vector<std::jthread> helpers;
  const std::size_t want = std::min<std::size_t>(kSealIndexThreads, segs.size()) - 1;
  for (std::size_t t = 0; t < want; t++) {
    try {
      helpers.emplace_back(build);
    } catch (const std::system_error&) {
      break;
    }
  }
  build();
}

}  // namespace rovel::collections

namespace rovel::collections {

bool installSidecar(Collection& c, base::Fs& fs, Shard& sh, Segment& seg, const std::string& path,
                    std::string_view bytes) {
  if (!writeFileAtomic(fs, path, bytes)) return false;
  auto m = mapFile(fs, path);
  if (!m) return false;
  auto held = std::make_shared<mappedFile>(std::move(*m));
  const sidecarSections sc = parseSidecar(held->bytes());
  if (!sc.ok) return false;
  auto k = parseKeyIndex(sc.key);
  if (!k || k->upto != seg.used()) return false;
  adoptZonesAndProfile(c, seg, sc);
  ctAdoptKIDX(seg, &*k);
  auto mm = mappedIndexIn(held, sc.attr, seg.used());
  // A sidecar without a usable attribute index never replaces one with it.
  if (!mm && hasSealedIndex(seg)) return false;
  auto key = std::make_unique<const KeyIndex>(std::string(k->ents));
  std::unique_lock l(sh.mu());
  const KeyIndex* cur = seg.keyIdx.load();
  const bool evicted = cur != nullptr && seg.keysEvicted.load() == cur && cur->size() == key->size();
  const KeyIndex* raw = key.get();
  seg.keyIdx.store(std::move(key));
  if (evicted) seg.keysEvicted.storeBorrowed(raw);
  seg.keyIdxMem.storeBorrowed(nullptr);
  seg.resetBloom();
  // The old mapped index keeps its mapping until its last reader lets go.
  if (mm) {
    seg.tail.store(nullptr, std::memory_order_release);
    seg.idx.store(std::shared_ptr<const readIndex>(std::move(mm)), std::memory_order_release);
    seg.tail.store(nullptr, std::memory_order_release);
    Segment::countIndexChange();
  }
  return true;
}

std::shared_ptr<const zoneMap> zonesForSeg(Collection& c, Shard& sh, Segment& seg) {
  if (auto z = seg.zones.load(std::memory_order_acquire)) return z;
  bool appendOnly;
  {
    std::shared_lock l(sh.mu());
    appendOnly = sh.config().appendOnly;
  }
  if (!appendOnly || !c.hasZones()) return nullptr;
  return c.computeSegZones(seg, seg.used());
}

void rezoneSealed(Collection& c, Shard& sh, Segment& seg) {
  bool appendOnly;
  {
    std::shared_lock l(sh.mu());
    appendOnly = sh.config().appendOnly;
  }
  if (!appendOnly || !c.hasZones()) return;
  auto z = c.computeSegZones(seg, seg.used());
  if (!z) return;
  std::unique_lock l(sh.mu());
  seg.zones.store(std::move(z), std::memory_order_release);
}

bool reindexSealedFile(Collection& c, base::Fs& fs, Shard& sh, Segment& seg, const segIndex& idx) {
  if (!seg.persistent() || seg.path().empty() || seg.framingLost.load(std::memory_order_acquire)) return false;
  auto attr = buildSidecarIndex(idx);
  if (!attr) return false;
  const std::string path = seg.path() + ".idx";
  // Sections this pass does not rebuild (columns, unknown ids) are carried
  // over from the sidecar being replaced.
  sidecarSections s;
  if (auto m = mapFile(fs, path)) {
    const sidecarSections old = parseSidecar(m->bytes());
    if (old.ok) {
      s = old.clone();
      s.attr = s.key = s.zone = s.damage = s.profile = {};
    }
  }
  s.ok = false;
  sidecarParts parts;
  auto zones = zonesForSeg(c, sh, seg);
  if (!segSections(c, seg, zones.get(), parts, s)) return false;
  s.attr = *attr;
  auto bytes = buildSidecar(s);
  if (!bytes) return false;
  return installSidecar(c, fs, sh, seg, path, *bytes);
}

std::shared_ptr<const mmapSegIndex> sealedIndexAnon(const segIndex& idx) {
  auto attr = buildSidecarIndex(idx);
  if (!attr) return nullptr;
  auto buf = std::make_shared<const std::string>(std::move(*attr));
  return mappedIndexIn(buf, *buf, idx.upto);
}

namespace {

// A segment's own name dictionary as the index builder takes it.
class segDictNames final : public nameDict {
 public:
  explicit segDictNames(const segDictHandle& d) : d_(d) {}
  std::optional<std::uint32_t> idOf(std::string_view name) const override { return d_.lookup(name); }

 private:
  const segDictHandle& d_;
};

}  // namespace

std::unique_ptr<segIndex> buildSegIndexInOwnNames(const Segment& seg, std::uint32_t n, const indexSpec& spec,
                                                  bool verifyReads) {
  const std::shared_ptr<const segDictHandle> d = seg.dict.load();
  if (d == nullptr) return buildSegIndex(seg, n, spec, nullptr, verifyReads);
  const segDictNames names(*d);
  return buildSegIndex(seg, n, spec, &names, verifyReads);
}

namespace {

}  // namespace

bool reindexSealedAnon(Shard& sh, Segment& seg, const segIndex& idx) {
  auto mm = sealedIndexAnon(idx);
  if (!mm || mm->upto != seg.used()) return false;
  std::unique_lock l(sh.mu());
  seg.idx.store(std::shared_ptr<const readIndex>(std::move(mm)), std::memory_order_release);
  Segment::countIndexChange();
  return true;
}

void sealSegmentIndexAnon(Segment& seg, const segIndex* idx) {
  if (idx == nullptr || hasSealedIndex(seg) || idx->upto != seg.used()) return;
  auto mm = sealedIndexAnon(*idx);
  if (!mm) return;
  // Only over the index it was built from: a concurrent publication wins.
  std::shared_ptr<const readIndex> expected = seg.idx.load(std::memory_order_acquire);
  if (expected.get() != static_cast<const readIndex*>(idx)) return;
  if (seg.idx.compare_exchange_strong(expected, std::shared_ptr<const readIndex>(std::move(mm)),
                                      std::memory_order_acq_rel))
    Segment::countIndexChange();
}

bool reindexSealed(Collection& c, base::Fs& fs, Shard& sh, Segment& seg, const indexSpec& spec) {
  if (seg.dictUnusable.load()) return false;
  // A segment naming attributes through its own dictionary is read through it.
  std::shared_ptr<const segIndex> idx =
      buildSegIndexInOwnNames(seg, static_cast<std::uint32_t>(seg.used()), spec, c.VerifyingReads());
  if (!idx) return false;
  rezoneSealed(c, sh, seg);
  if (seg.persistent()) return reindexSealedFile(c, fs, sh, seg, *idx);
  return reindexSealedAnon(sh, seg, *idx);
}

void sealAndEvictShard(Collection& c, base::Fs& fs, Shard& sh) {
  PinnedSegments pinned = sh.pinSealed(nullptr);
  for (const auto& seg : pinned.segments()) {
    if (seg->keyIdx.load() != nullptr) continue;
    std::shared_ptr<const readIndex> hold;
    sealSegmentIndex(c, fs, *seg, coveringSegIndex(c, *seg, &hold));
  }
  std::unique_lock l(sh.mu());
  for (const auto& seg : pinned.segments()) {
    const KeyIndex* k = seg->keyIdx.load();
    if (k != nullptr && seg->keysEvicted.load() != k) sh.evictSegKeys(*seg);
  }
}

}  // namespace rovel::collections
