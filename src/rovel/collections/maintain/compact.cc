// Compaction of a mutable store: wholly dead segments that no floor needs are
// dropped without copying, and a shard at least half dead is rewritten into
// fresh segments holding only what must survive (live records, superseded
// versions inside the retain floor, the time and delete markers the floors
// still need). The copy runs without the shard lock over pinned sources; the
// swap takes it once.
//
// Crash safety. Before anything is copied or dropped the supersede horizon is
// raised to the commit sequence read at selection, so every supersede mark up
// to it is durable and the load trusts it even when the frame it names (a
// delete marker) is gone afterwards. Outputs are written under "tmp-merge-"
// names (which a load without a marker removes), flushed, renamed to plain
// segment names and the directory synced before any source is retired. A load
// therefore finds the sources alone, the sources beside complete outputs (a
// frame and its copy share key and commit sequence: one version), or the
// outputs alone.
#include "rovel/collections/maintain/compact.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <absl/container/flat_hash_set.h>

#include "base/log.h"
#include "base/format.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/horizon.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/persist/txn_floor.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/delta.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/shard/txn_mark.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/seal_migrate.h"

namespace rovel::collections {

namespace {

std::atomic<std::uint64_t> gLiveDeltas{0}, gDroppedDeltas{0}, gDeferred{0};

std::mutex gHookMu;
CompactReportFn gHook;

// Serialises writes of the horizons files of the stores of this process.
std::mutex gHorizonFileMu;

constexpr std::uint64_t kCompactMinBytes = 65'536;

void defaultReport(const std::string& dir, int shard, const std::string& key, const std::string& reason,
                   bool blocked) {
  if (blocked) {
    base::LogError(fmt::format("collections: compaction left shard {} of {} uncompacted: record {} cannot be read: {}",
                               shard, base::Quote(dir), base::Quote(key), reason));
  } else {
    base::LogWarn(fmt::format("collections: compaction of shard {} of {} copied record {} unchanged: it does not decode: {}",
                              shard, base::Quote(dir), base::Quote(key), reason));
  }
}

bool sysKeyBytes(std::string_view key) { return !key.empty() && key[0] == '\0'; }

}  // namespace

std::uint64_t DeltaCompactLiveDeltas() { return gLiveDeltas.load(std::memory_order_relaxed); }
std::uint64_t DeltaCompactDroppedDeltas() { return gDroppedDeltas.load(std::memory_order_relaxed); }
std::uint64_t DeltaCompactDeferred() { return gDeferred.load(std::memory_order_relaxed); }
std::uint64_t CompactDeferredLiveDelta() { return DeltaCompactDeferred(); }

CompactReportFn SetCompactReportHook(CompactReportFn fn) {
  std::lock_guard lock(gHookMu);
  CompactReportFn old = std::move(gHook);
  gHook = std::move(fn);
  return old;
}

void reportCompaction(const std::string& dir, int shard, std::string_view key, std::string_view reason,
                      bool blocked) {
  CompactReportFn fn;
  {
    std::lock_guard lock(gHookMu);
    fn = gHook;
  }
  if (fn) {
    fn(dir, shard, std::string(key), std::string(reason), blocked);
  } else {
    defaultReport(dir, shard, std::string(key), std::string(reason), blocked);
  }
}

base::Result<copiedBody> copyRecordBody(const Segment& seg, std::uint32_t off, const Codec* codec,
                                        bool rawWhole, std::string& body, std::string& scratch,
                                        std::string& plain) {
  const std::string_view arena(seg.data(), static_cast<std::size_t>(seg.used()));
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  body.clear();
  auto nat = seg.colNative.load(std::memory_order_acquire);
  const bool colDamaged = seg.colDamaged.load(std::memory_order_acquire);
  if (nat || colDamaged || (flags & kFlagColumnar)) {
    // Columns are the segment's own: the copy carries the whole record.
    auto whole = recordWireIn(nat.get(), colDamaged, arena, off, seg.codec(), scratch);
    if (!whole) return std::unexpected(whole.error());
    const std::uint32_t f = storeBody(codec, body, *whole, rawWhole);
    return copiedBody{codec, f & kFlagRaw};
  }
  const RecBody b = recBody(arena, off, seg.codec());
  const std::uint32_t rawBit = flags & kFlagRaw;
  if (seg.codec() == codec && (rawBit == 0 || rawWhole)) {
    body.assign(b.body);
    return copiedBody{seg.codec(), rawBit};
  }
  auto dec = b.codec->Decompress(plain, b.body);
  if (!dec) {
    // Not a failure: the body stays as stored, in its old codec.
    body.assign(b.body);
    return copiedBody{seg.codec(), rawBit};
  }
  const std::uint32_t f = storeBody(codec, body, *dec, rawWhole);
  return copiedBody{codec, f & kFlagRaw};
}

// ---- the shard's side ----

bool Shard::shouldCompactLocked() const {
  std::uint64_t used = 0;
  std::uint64_t dead = 0;
  for (const auto& s : segs_) {
    if (!s || s->used() == 0) continue;
    const auto d = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->dead()));
    if (d >= s->used()) continue;  // wholly dead: reclaimed, or held by a floor
    used += s->used();
    dead += d;
  }
  return used >= kCompactMinBytes &&
         static_cast<double>(dead) >= 0.5 * static_cast<double>(used);
}

bool Shard::reclaimableLocked(const Segment& seg, std::uint64_t retain, std::uint64_t watch,
                              std::uint64_t limit) const {
  if (&seg == act_.get() || seg.used() == 0) return false;
  if (seg.dead() < 0 || static_cast<std::uint64_t>(seg.dead()) < seg.used()) return false;
  if (seg.maxSup() > retain || seg.maxSeq() > limit) return false;
  if (!txnMarkDroppable(seg.maxSeq()) && seg.holdsDeleteMarkerAbove(txnFloor(), true)) return false;
  return seg.maxSeq() <= watch || !seg.holdsDeleteMarkerAbove(watch);
}

bool Shard::hasReclaimableSegmentLocked() const {
  const std::uint64_t r = retainFloorLocked(), w = watchFloorLocked(), c = commitSeq();
  return std::any_of(segs_.begin(), segs_.end(),
                     [&](const auto& s) { return s && reclaimableLocked(*s, r, w, c); });
}

void Shard::restoreDirtySupsLocked(std::vector<SupRef> refs) {
  for (auto& r : refs) {
    // A segment that left the shard meanwhile needs no sync any more.
    const bool listed = std::any_of(segs_.begin(), segs_.end(), [&](const auto& s) { return s == r.seg; });
    if (listed) dirtySup_.push_back(std::move(r));
  }
}

void Shard::installCompactedLocked(const std::vector<std::shared_ptr<Segment>>& outputs,
                                   KeyDirectory& dir, std::int64_t count, std::int64_t sys,
                                   const std::shared_ptr<Segment>& act) {
  for (const auto& o : outputs) segs_.push_back(o);
  dropViewLocked();
  dir_.swap(dir);
  count_ = count;
  sysCount_ = sys;
  // The new directory reaches every current record itself.
  for (const auto& s : segs_)
    if (s && s->keysEvicted.load() != nullptr) s->keysEvicted.storeBorrowed(nullptr);
  evictedSegs_ = 0;
  heldKeys_.clear();
  std::shared_ptr<Segment> newAct = act_ ? nullptr : act;
  for (const auto& o : outputs) {
    if (o == newAct) continue;
    // Sealed as it was made: indexes, zones and columns follow as for any seal.
    sealedPending = true;
    pendingSeal_.push_back(o);
    colSealQ_.push_back(o);
    colSealPending = true;
    zoneSealQ_.push_back(o);
    zoneSealPending = true;
    needsSealIndex = true;
  }
  if (newAct) {
    act_ = newAct;
    lastAct_ = newAct;
  }
}

// ---- the store's side ----

bool Collection::raiseHorizon(std::size_t idx, std::uint64_t seq) {
  Shard& sh = *shards_[idx];
  if (!sh.persistent() || sh.config().appendOnly || dir_.empty() || fs_ == nullptr) return true;
  const std::uint64_t cur = sh.horizon();
  if (cur != kNoHorizon && cur >= seq) return true;
  if (auto st = sh.syncFor(seq); !st) return false;
  // The file vouches for every mark up to seq, those a sync pass still has in
  // hand included.
  if (auto st = sh.syncSups(); !st) return false;
  std::lock_guard lock(gHorizonFileMu);
  std::vector<std::uint64_t> hs(shards_.size());
  for (std::size_t i = 0; i < shards_.size(); i++) hs[i] = shards_[i]->horizon();
  hs[idx] = seq;
  if (!writeHorizons(*fs_, dir_, hs)) return false;
  sh.setHorizon(seq);
  return true;
}

bool Collection::raiseHorizons(const std::vector<std::size_t>& idxs) {
  if (dir_.empty() || fs_ == nullptr) return true;
  std::vector<std::pair<std::size_t, std::uint64_t>> raised;
  for (std::size_t idx : idxs) {
    Shard& sh = *shards_[idx];
    if (!sh.persistent() || sh.config().appendOnly) continue;
    const std::uint64_t seq = sh.commitSeq();
    const std::uint64_t cur = sh.horizon();
    if (cur != kNoHorizon && cur >= seq) continue;
    if (auto st = sh.syncFor(seq); !st) return false;
    if (auto st = sh.syncSups(); !st) return false;
    raised.emplace_back(idx, seq);
  }
  if (raised.empty()) return true;
  std::lock_guard lock(gHorizonFileMu);
  std::vector<std::uint64_t> hs(shards_.size());
  for (std::size_t i = 0; i < shards_.size(); i++) hs[i] = shards_[i]->horizon();
  // Another raise since the syncs may have gone higher: never lower one.
  for (auto& [idx, seq] : raised) {
    if (hs[idx] == kNoHorizon || hs[idx] < seq) hs[idx] = seq;
  }
  if (!writeHorizons(*fs_, dir_, hs)) return false;
  for (auto& [idx, seq] : raised) shards_[idx]->setHorizon(hs[idx]);
  return true;
}

void Collection::settleTxnMarks() {
  if (fs_ != nullptr) (void)settleTxnFloors(*this, *fs_, dir_);
}

bool Collection::anyShardNeedsRewrite() const {
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu());
    if (s->shouldCompactLocked() || s->hasReclaimableSegmentLocked()) return true;
  }
  return false;
}

namespace {

// Shards rewritten at once. Shards share nothing a rewrite changes, and one
// shard's copy computes while another's waits on its file writes; a few
// threads, so that a pass leaves the machine to the writers.
constexpr std::size_t kCompactThreads = 4;

// Calls fn(i) for every i below n, on at most kCompactThreads threads (this
// one among them); returns when every call has.
void eachShardParallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({n, kCompactThreads, hw});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; t++) pool.emplace_back(work);
  work();
}

}  // namespace

void Collection::compactShards(const Codec* codec) {
  std::vector<std::size_t> all(shards_.size());
  for (std::size_t i = 0; i < all.size(); i++) all[i] = i;
  // One write of the horizons file for every shard, where each shard's own
  // raise would write it once per shard; a shard written to meanwhile raises
  // its own again.
  (void)raiseHorizons(all);
  settleTxnMarks();
  // A stop does not wait for every shard to be rewritten.
  eachShardParallel(shards_.size(), [&](std::size_t i) {
    if (!MaintenanceStopping()) compactShard(i, codec);
  });
}

std::int64_t Collection::Compact() {
  if (shards_.empty() || shards_[0]->config().appendOnly) return 0;
  if (anyShardNeedsRewrite()) collapseBeforeRewrite();
  auto maint = BeginMaintenance();
  if (!maint.owns_lock()) return 0;
  const auto start = std::chrono::steady_clock::now();
  maintPass pass = beginMaint("compact", static_cast<std::int64_t>(shards_.size()));
  const Codec* codec = codec_.load(std::memory_order_acquire);
  std::vector<std::size_t> work;
  for (std::size_t i = 0; i < shards_.size(); i++) {
    std::shared_lock lock(shards_[i]->mu());
    if (shards_[i]->shouldCompactLocked() || shards_[i]->hasReclaimableSegmentLocked()) work.push_back(i);
  }
  if (work.size() > 1) (void)raiseHorizons(work);
  if (!work.empty()) settleTxnMarks();
  std::atomic<std::int64_t> n{0};
  std::mutex passMu;  // guards pass
  eachShardParallel(shards_.size(), [&](std::size_t i) {
    if (MaintenanceStopping()) return;
    const std::size_t reclaimed = reclaimDeadShard(i);
    bool should = false;
    {
      std::shared_lock lock(shards_[i]->mu());
      should = shards_[i]->shouldCompactLocked();
    }
    if (should) compactShard(i, codec);
    if (should || reclaimed > 0) n.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard l(passMu);
    pass.step();
  });
  if (n.load() > 0) reindexAfterCompaction();
  opm.compact.observe(std::chrono::steady_clock::now() - start);
  return n.load();
}

namespace {

// Retires segments that left their shard: reaped now when nobody reads them,
// else they give up their names at once, so that a crash before the last
// reader lets go cannot bring their records back beside their copies. The
// removals of the segments of dir are synced once; until then a crash leaves
// some sources beside their complete copies, which the load reads as one.
void retireSources(base::Fs* fs, const std::string& dir, const std::vector<std::shared_ptr<Segment>>& segs) {
  bool reaped = false;
  for (const auto& s : segs) {
    if (s->retire()) {
      (void)s->reapAndHook(fs == nullptr);
      reaped = true;
    } else {
      (void)s->renameRetired();
    }
  }
  if (reaped && fs != nullptr) (void)fs->SyncDir(dir);
}

}  // namespace

std::size_t Collection::reclaimDeadShard(std::size_t idx) {
  Shard& sh = *shards_[idx];
  std::uint64_t c = 0;
  {
    std::shared_lock lock(sh.mu());
    if (sh.isClosed() || !sh.hasReclaimableSegmentLocked()) return 0;
    c = sh.commitSeq();
  }
  if (!raiseHorizon(idx, c)) return 0;
  std::vector<std::shared_ptr<Segment>> gone;
  {
    auto t = sh.lockWrite();
    if (sh.isClosed() || sh.reclaimDeferredLocked(deltaRead_)) {
      sh.unlockWrite(t);
      return 0;
    }
    // Writes since the horizon was raised may not be durable yet: a segment
    // whose last live version such a write superseded holds that version's
    // only durable copy until the write is synced, so the floor stays at c.
    const std::uint64_t r = std::min(sh.retainFloorLocked(), c), w = sh.watchFloorLocked();
    std::vector<std::size_t> picked;
    std::set<std::uint32_t> ids;
    for (std::size_t i = 0; i < sh.segs().size(); i++) {
      const auto& s = sh.segs()[i];
      if (s && sh.reclaimableLocked(*s, r, w, c)) {
        picked.push_back(i);
        ids.insert(static_cast<std::uint32_t>(i));
      }
    }
    if (picked.empty()) {
      sh.unlockWrite(t);
      return 0;
    }
    sh.raiseDelFloor(w);
    absl::flat_hash_set<std::uint64_t> seen;
    for (std::size_t i : picked) {
      const Segment& seg = *sh.segs()[i];
      const std::string_view arena(seg.data(), static_cast<std::size_t>(seg.used()));
      walkSegFrames(seg, seg.used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
        if (flags & kFlagNotData) return true;
        auto key = recKey(arena, off);
        if (!key) return true;
        const std::uint64_t h = hash(*key);
        if (seen.insert(h).second && sh.dirEntry(h)) sh.spliceDeadFromChain(h, ids, hasher());
        return true;
      });
    }
    for (std::size_t i : picked) {
      gone.push_back(sh.segs()[i]);
      sh.emptySlotLocked(i);
    }
    sh.setGcFloorLocked(std::max(sh.gcFloor(), r));
    // Every version gone was superseded at or below the floor.
    sh.noteHiddenVersionsLocked(r);
    sh.timeIndex().trim(r);
    sh.unlockWrite(t);
  }
  retireSources(sh.persistent() ? fs_ : nullptr, dir_ + "/" + std::to_string(idx), gone);
  return gone.size();
}

namespace {

struct movedRec {
  Segment* src;
  std::uint32_t srcOff;
  Segment* dst;
  std::uint32_t dstOff;
  std::string key;
  std::uint64_t hash;
};

struct outStream {
  std::shared_ptr<Segment> cur;
  std::vector<std::shared_ptr<Segment>> all;
};

}  // namespace

void Collection::compactShard(std::size_t idx, const Codec* codec) {
  if (codec == nullptr || idx >= shards_.size()) return;
  Shard& sh = *shards_[idx];
  const bool persistent = sh.persistent();
  if (persistent && (dir_.empty() || fs_ == nullptr || idx >= segNums_.size())) return;
  const bool inlineMode = inline_ && !sh.config().appendOnly;
  std::vector<std::shared_ptr<Segment>> sel, deadKept;
  std::uint64_t r = 0, w = 0, c = 0;
  std::size_t n = 0;
  bool collapsed = false;
  Shard::CopyRuns copies;
  for (;;) {
    auto t = sh.lockWrite();
    if (sh.isClosed()) {
      sh.unlockWrite(t);
      return;
    }
    if (segHasLiveDelta(sh.act().get())) {
      sh.unlockWrite(t);
      if (!collapsed) {
        collapsed = true;
        collapseLiveChains(false);
        continue;
      }
      gDeferred.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool refuse = sh.reclaimDeferredLocked(deltaRead_);
    for (const auto& s : sh.segs()) {
      // Records interned against a segment's own names are not copied here.
      if (s && (s->compactBlocked.load() || s->dict.load() || s->dictUnusable.load())) refuse = true;
    }
    if (refuse) {
      sh.unlockWrite(t);
      return;
    }
    r = sh.retainFloorLocked();
    w = sh.watchFloorLocked();
    c = sh.commitSeq();
    copies = sh.copyRunsLocked();
    n = sh.segs().size();
    for (const auto& s : sh.segs()) {
      if (!s || s->used() == 0) continue;
      if (s->dead() >= 0 && static_cast<std::uint64_t>(s->dead()) >= s->used() && s->maxSup() > r) {
        // Kept whole, but no chain will link its versions after the install.
        s->pin();
        deadKept.push_back(s);
        continue;
      }
      s->pin();
      sel.push_back(s);
    }
    // Writes during the copy go to a fresh segment, at index n or above.
    sh.closeActiveLocked();
    sh.unlockWrite(t);
    break;
  }
  auto unpinAll = [&] {
    for (const auto& s : sel) s->unpin();
    for (const auto& s : deadKept) s->unpin();
  };
  if (sel.empty()) return unpinAll();
  if (!raiseHorizon(idx, c)) return unpinAll();
  for (const auto& s : sel) {
    if (!verifyForRewrite(s.get())) return unpinAll();
  }

  const std::string shardDir = dir_ + "/" + std::to_string(idx);
  const std::uint64_t segSize = sh.config().segSize;
  outStream live, hist;
  // The newest write another writer made to a version this pass drops or
  // leaves off the key chains (Shard::noteHiddenVersionsLocked): what it
  // drops below the floor was all superseded by then; above it, by key.
  std::uint64_t hidden = r;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hiddenKeys;
  auto hideMark = [&](std::uint64_t h, std::uint64_t mark) {
    if (mark <= r) return;
    if (hiddenKeys.size() < Shard::kMaxHiddenKeys) {
      hiddenKeys.emplace_back(h, mark);
    } else {
      hidden = std::max(hidden, mark);
    }
  };
  auto hide = [&](std::string_view key, std::uint64_t seq, std::uint64_t sup) {
    hideMark(hash(key), Shard::HiddenMark(copies, seq, sup));
  };
  bool abandon = false;
  int shardPos = -2;
  auto newOut = [&](std::uint64_t need, const Codec* oc) -> std::shared_ptr<Segment> {
    const std::uint64_t size = ArenaSize(std::max(segSize, need));
    if (size > kMaxFrameLen) return nullptr;
    if (!persistent) return Segment::NewMemory(0, size, oc, sh.config().sealRAM);
    const std::uint64_t num = segNums_[idx]->fetch_add(1, std::memory_order_relaxed) + 1;
    // The file name tells the next open the codec of its bodies: a codec
    // the store does not know cannot be written.
    const std::optional<std::uint32_t> known =
        dicts_ ? dicts_->reg.idFor(oc) : std::optional<std::uint32_t>(oc == codec_.load() ? 0 : 1);
    if (!known || (!dicts_ && *known != 0)) return nullptr;
    const std::uint32_t dictID = *known;
    const std::string name =
        std::string(kRewriteTmpPrefix) + std::to_string(num) + ".d" + std::to_string(dictID) + ".dat";
    auto made = Segment::NewStaged(*fs_, 0, size, oc, shardDir + "/" + name);
    if (!made) return nullptr;
    return std::move(*made);
  };
  // The output of st for a frame of len bytes in codec oc (null: any).
  auto outFor = [&](outStream& st, const Codec* oc, std::uint64_t len) -> Segment* {
    if (!st.cur || (oc != nullptr && st.cur->codec() != oc) || st.cur->used() + len > st.cur->capacity()) {
      // A finished output goes to its file now (memory holds one per
      // stream); its sync comes with the others', after the kernel has had
      // time to write it back.
      if (st.cur && !st.cur->spill()) return nullptr;
      auto o = newOut(len, oc != nullptr ? oc : codec);
      if (!o) return nullptr;
      st.all.push_back(o);
      st.cur = std::move(o);
    }
    return st.cur.get();
  };
  for (const auto& segp : deadKept) {
    const Segment& seg = *segp;
    walkSegFrames(seg, seg.used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
      if (flags & kFlagNotData) return true;
      const auto key = recKey(std::string_view(seg.data(), static_cast<std::size_t>(seg.used())), off);
      if (!key) return true;
      const std::uint64_t sup = LoadSup(seg.data(), off);
      hide(*key, LoadU64(seg.data() + off + kOffSeq), sup == kSupCurrent ? 0 : sup);
      return true;
    });
  }
  std::vector<movedRec> moved;
  std::string body, scratch, plain;
  for (const auto& segp : sel) {
    Segment& seg = *segp;
    const std::uint64_t used = seg.used();
    const std::string_view arena(seg.data(), static_cast<std::size_t>(used));
    walkSegFrames(seg, used, [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
      const std::uint64_t s = LoadU64(arena.data() + off + kOffSeq);
      if (flags & kFlagNotData) {
        // Dictionary and columnar records are the source's own.
        if (!IsMarker(flags)) return true;
        const auto mk = recDeleteMarkerKey(arena, off);
        const bool del = (flags & kFlagRaw) != 0 || mk.has_value();
        const bool txnNeeded = mk && IsTxnMarkKey(*mk) && !sh.txnMarkDroppable(s);
        if (!(s > r || (del && s > w) || txnNeeded)) return true;
        const RecBody b = recBody(arena, off, seg.codec());
        const std::uint64_t len = FrameLen(0, b.body.size());
        Segment* o = outFor(hist, nullptr, len);
        std::optional<std::uint32_t> at;
        if (o != nullptr) at = o->appendFlagged(s, kNoSeg, 0, {}, flags, b.body);
        if (!at) {
          abandon = true;
          return false;
        }
        o->addDead(static_cast<std::int64_t>(LoadU32(o->data() + *at + kOffFrameLen)));
        return true;
      }
      const auto key = recKey(arena, off);
      if (!key) return true;
      const std::uint64_t sup = LoadSup(arena.data(), off);
      if (flags & kFlagDelta) {
        if (sup == kSupCurrent) {
          // A chain the collapse left behind: never copied apart from its base.
          if (inlineMode) gLiveDeltas.fetch_add(1, std::memory_order_relaxed);
          abandon = true;
          return false;
        }
        if (inlineMode || sup <= r) {
          if (inlineMode) gDroppedDeltas.fetch_add(1, std::memory_order_relaxed);
          hide(*key, s, sup);
          return true;
        }
      }
      if (sup != kSupCurrent && sup <= r) return true;
      auto cb = copyRecordBody(seg, off, codec, false, body, scratch, plain);
      if (!cb) {
        abandon = true;
        bool expected = false;
        if (seg.compactBlocked.compare_exchange_strong(expected, true)) {
          if (shardPos == -2) shardPos = static_cast<int>(idx);
          reportCompaction(dir_, shardPos, *key, cb.error().message(), true);
        }
        return false;
      }
      const std::uint64_t len = FrameLen(key->size(), body.size());
      if (len > kMaxFrameLen) {
        abandon = true;
        return false;
      }
      const std::uint32_t fl = cb->flags | (flags & kFlagDelta) | static_cast<std::uint32_t>(key->size());
      outStream& st = sup == kSupCurrent ? live : hist;
      Segment* o = outFor(st, cb->codec, len);
      std::optional<std::uint32_t> at;
      if (o != nullptr) at = o->appendFlagged(s, kNoSeg, 0, *key, fl, body);
      if (!at) {
        abandon = true;
        return false;
      }
      if (sup == kSupCurrent) {
        moved.push_back({&seg, off, o, *at, std::string(*key), hash(*key)});
      } else {
        o->supersede(*at, sup);
        hide(*key, s, sup);
      }
      return true;
    });
    if (abandon) break;
  }

  std::vector<std::shared_ptr<Segment>> outs = live.all;
  outs.insert(outs.end(), hist.all.begin(), hist.all.end());
  auto discard = [&] {
    for (const auto& o : outs) {
      if (o->retire()) (void)o->reapAndHook();
    }
    if (persistent) (void)fs_->SyncDir(shardDir);
    unpinAll();
  };
  if (abandon) return discard();
  if (persistent) {
    for (const auto& o : outs) {
      if (!o->flush()) return discard();
    }
    // The outputs take plain segment names only once complete and durable.
    for (const auto& o : outs) {
      const std::string final = shardDir + "/" + rewriteFinalName(std::string(base::BaseName(o->path())));
      if (!fs_->Rename(o->path(), final)) return discard();
      o->setRenamed(final);
    }
    if (!fs_->SyncDir(shardDir)) return discard();
  }

  std::vector<SupRef> supRefs;
  {
    auto t = sh.lockWrite();
    if (sh.isClosed()) {
      sh.unlockWrite(t);
      return discard();
    }
    const std::size_t l = sh.segs().size();
    for (std::size_t i = 0; i < outs.size(); i++) outs[i]->assignId(static_cast<std::uint32_t>(l + i));
    // Writes during the copy that replaced or deleted a copied record.
    for (const movedRec& m : moved) {
      const std::uint64_t s = LoadSup(m.src->data(), m.srcOff);
      if (s != kSupCurrent) hideMark(m.hash, sh.hiddenMarkLocked(LoadU64(m.src->data() + m.srcOff + kOffSeq), s));
      if (s != kSupCurrent && m.dst->supersede(m.dstOff, s)) {
        for (const auto& o : outs)
          if (o.get() == m.dst) supRefs.push_back(SupRef{o, m.dstOff});
      }
    }
    KeyDirectory nd;
    nd.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, sh.count())));
    std::int64_t count = 0, sys = 0;
    // A version replaced during the copy stays on its key's chain, below
    // its replacement, for the snapshots older than that write; only the
    // current one counts.
    auto enter = [&](Segment& seg, std::uint32_t off, std::uint64_t h, std::string_view key) {
      const KeyDirectory::Slot* e = nd.find(h);
      StoreU32(seg.data() + off + kOffChainSeg, e != nullptr ? e->seg : kNoSeg);
      StoreU32(seg.data() + off + kOffChainOff, e != nullptr ? e->off : 0);
      nd.set(h, seg.id(), off);
      if (LoadSup(seg.data(), off) != kSupCurrent) return;
      count++;
      if (sysKeyBytes(key)) sys++;
    };
    for (const movedRec& m : moved) enter(*m.dst, m.dstOff, m.hash, m.key);
    for (std::size_t i = n; i < l; i++) {
      const auto& segp = sh.segs()[i];
      if (!segp) continue;
      Segment& seg = *segp;
      const std::string_view arena(seg.data(), static_cast<std::size_t>(seg.used()));
      walkSegFrames(seg, seg.used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
        if (flags & kFlagNotData) return true;
        auto key = recKey(arena, off);
        if (!key) return true;
        const std::uint64_t h = hash(*key);
        if (const std::uint64_t sup = LoadSup(arena.data(), off); sup != kSupCurrent)
          hideMark(h, sh.hiddenMarkLocked(LoadU64(arena.data() + off + kOffSeq), sup));
        enter(seg, off, h, *key);
        return true;
      });
    }
    for (const auto& s : sel) {
      const std::uint32_t id = s->id();
      if (id < sh.segs().size() && sh.segs()[id] == s) sh.emptySlotLocked(id);
    }
    std::shared_ptr<Segment> act = live.all.empty() ? nullptr : live.all.back();
    sh.installCompactedLocked(outs, nd, count, sys, act);
    sh.restoreDirtySupsLocked(std::move(supRefs));
    // Older snapshots find what no chain links (the history outputs, the
    // dead segments kept whole) by a search of the sealed segments.
    if (!hist.all.empty() || !deadKept.empty()) sh.noteUnlinkedHistoryLocked(c);
    sh.noteHiddenVersionsLocked(hidden);
    for (const auto& [h, mark] : hiddenKeys) sh.noteHiddenKeyLocked(h, mark);
    sh.pruneHiddenKeysLocked(std::min(sh.retainFloorLocked(), sh.visibleSeqLocked()));
    sh.setGcFloorLocked(std::max(sh.gcFloor(), r));
    sh.timeIndex().trim(r);
    sh.unlockWrite(t);
  }
  unpinAll();
  retireSources(persistent ? fs_ : nullptr, shardDir, sel);
}

}  // namespace rovel::collections
