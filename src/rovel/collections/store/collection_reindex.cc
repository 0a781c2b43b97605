// Bringing every segment's indexes up to the current definition: the reindex
// pass (in-memory indexes, sealing, stale sealed indexes within a byte
// budget, key eviction, CurrentTime proofs) and the backfill of sealed
// indexes that lack part of the definition.
//
// Locks: reindexMu_ first, then a shard's lock; the shard locks are held only
// to choose and pin segments and, inside the sidecar code, to swap a
// segment's pointers. The work runs on pinned segments outside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"

namespace rovel::collections {

std::shared_ptr<const segIndex> memSegIndex(const Segment& seg) {
  return std::dynamic_pointer_cast<const segIndex>(seg.idx.load(std::memory_order_acquire));
}

std::shared_ptr<const segIndex> foldSegTail(Segment& seg) {
  auto cur = memSegIndex(seg);
  if (!cur) return cur;
  auto t = segTailOf(seg, *cur);
  if (!t) return cur;
  std::shared_ptr<const segIndex> whole = mergeSegIndex(*cur, *t);
  if (!whole) return cur;
  publishSegIndex(seg, whole);
  return whole;
}

bool hasSealedIndex(const Segment& seg) {
  auto idx = seg.idx.load(std::memory_order_acquire);
  return idx != nullptr && std::dynamic_pointer_cast<const segIndex>(idx) == nullptr;
}

std::string IndexBackfillResult::JSON() const {
  std::string out = "{\"rebuilt\":" + std::to_string(Rebuilt) + ",\"rebuiltBytes\":" + std::to_string(RebuiltBytes);
  if (Failed != 0) out += ",\"failed\":" + std::to_string(Failed);
  out += ",\"pendingSegments\":" + std::to_string(PendingSegments) + ",\"pendingBytes\":" + std::to_string(PendingBytes) + "}";
  return out;
}

namespace {

using clk = std::chrono::steady_clock;

struct heldGate {
  CloseGate& g;
  ~heldGate() { g.release(); }
};

// Runs fn(0..n-1) on up to 16 threads (one when n or the machine is 1).
template <class Fn>
void sideBySide(std::size_t n, const Fn& fn) {
  const std::size_t workers =
      std::min<std::size_t>({n, std::size_t{std::max(1u, std::thread::hardware_concurrency())}, 16});
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; w++)
    threads.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) fn(k);
    });
}

bool hasAttrIndex(const indexSpec& s) {
  return !s.catIDs.empty() || !s.valIDs.empty() || !s.comps.empty() || !s.texts.empty();
}

// Whether the segment's sealed index needs a backfill: it lacks an index of
// the definition, or is of a format before 10 whose numeric statistics count
// exceptions (those formats estimated such attributes wrongly).
bool lacksCoverage(const Segment* seg, const Segment* act, const indexSpec* spec) {
  if (seg == nullptr || seg == act || seg->used() == 0 || spec == nullptr || !hasAttrIndex(*spec)) return false;
  // One whose dictionary was lost cannot be read: no backfill can index it,
  // so it never waits.
  if (seg->dictUnusable.load()) return false;
  auto idx = seg->idx.load(std::memory_order_acquire);
  const auto* mm = dynamic_cast<const mmapSegIndex*>(idx.get());
  if (mm == nullptr) return false;
  if (!mm->coversSpec(*spec)) return true;
  if (mm->version >= 10) return false;
  for (const auto& [id, st] : mm->valStats)
    if (st.exc != 0) return true;
  return false;
}

std::uint64_t sealedGen(const Segment& seg) {
  auto idx = seg.idx.load(std::memory_order_acquire);
  const auto* mm = dynamic_cast<const mmapSegIndex*>(idx.get());
  return mm != nullptr ? mm->specGen : 0;
}

}  // namespace

void Collection::reindexAfterCompaction() {
  const IndexSpecPtr sp = spec();
  if ((sp && sp->any()) || !dir_.empty()) (void)Reindex();
}

std::int64_t Collection::Reindex() {
  if (!gate_.acquire()) return 0;
  heldGate hold{gate_};
  std::lock_guard lock(reindexMu_);
  // A close tears down under reindexMu_: once it has begun, nothing is left.
  if (gate_.isClosed()) return 0;
  // Shown while it runs, and timed as a reindex when it finishes.
  maintPass pass = beginMaint("reindex", 0);
  const IndexSpecPtr spec = this->spec();
  const bool any = spec && spec->any();
  const bool persistent = !dir_.empty();
  base::Fs& fs = fs_ != nullptr ? *fs_ : base::PosixFs();
  struct target {
    std::shared_ptr<Segment> seg;
    std::uint32_t used = 0;
    bool seal = false, reseal = false;
  };
  // Every shard's segments are chosen first, so that the in-memory builds of
  // all of them (an open's whole reindex: each shard's active segment) run
  // side by side below, and then their sealing and rebuilt sidecars: each
  // touches only its own segment and, briefly, its shard's lock, so a new
  // index definition over a large table (every sealed segment rebuilt) uses
  // the machine's processors rather than one.
  std::vector<std::vector<target>> chosen(shards_.size());
  for (std::size_t si = 0; si < shards_.size(); si++) {
    Shard& sh = *shards_[si];
    std::vector<target>& targets = chosen[si];
    {
      std::shared_lock l(sh.mu());
      const auto& segs = sh.segs();
      const Segment* act = sh.act().get();
      // The newest segments whose stale sealed indexes this pass rebuilds.
      std::unordered_set<const Segment*> budget;
      const bool budgeted = indexBackfillBytes_ > 0;
      if (budgeted) {
        std::int64_t sum = 0;
        for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
          if (!*it || (*it)->used() == 0) continue;
          budget.insert(it->get());
          sum += static_cast<std::int64_t>((*it)->used());
          if (sum >= indexBackfillBytes_) break;
        }
      }
      const bool sealAfter = persistent || sealRAM_;
      for (const auto& seg : segs) {
        if (!seg) continue;
        const std::uint64_t used = seg->used();
        if (seg->dictUnusable.load()) continue;
        target t{seg, static_cast<std::uint32_t>(used)};
        if (hasSealedIndex(*seg)) {
          if (!any || used == 0 || sealedGen(*seg) == spec->gen) continue;
          if (budgeted && !budget.contains(seg.get())) continue;
          t.reseal = true;
        } else if (any) {
          if (used == 0) continue;
          t.seal = sealAfter && seg.get() != act;
          auto cur = memSegIndex(*seg);
          const bool current = cur && cur->upto >= used && cur->specGen == spec->gen;
          if (current && !t.seal) continue;
        } else if (seg->idx.load(std::memory_order_acquire) == nullptr) {
          continue;
        }
        seg->pin();
        targets.push_back(std::move(t));
      }
    }
  }
  // The segment's in-memory index, brought up to the chosen length and the
  // definition. A segment naming attributes through its own dictionary is
  // read through it.
  auto bringUp = [&](const target& t) {
    auto cur = foldSegTail(*t.seg);
    if (!cur || cur->upto < t.used || cur->specGen != spec->gen) {
      cur = buildSegIndexInOwnNames(*t.seg, t.used, *spec, verifyReads_);
      publishSegIndex(*t.seg, cur);
    }
    return cur;
  };
  if (any) {
    std::vector<const target*> builds;
    for (const auto& targets : chosen)
      for (const auto& t : targets)
        if (!t.reseal) builds.push_back(&t);
    sideBySide(builds.size(), [&](std::size_t k) {
      if (MaintenanceStopping() || gate_.isClosed()) return;
      (void)bringUp(*builds[k]);
    });
  }
  std::vector<std::pair<Shard*, const target*>> work;
  for (std::size_t si = 0; si < shards_.size(); si++)
    for (const auto& t : chosen[si]) work.emplace_back(shards_[si].get(), &t);
  std::atomic<std::int64_t> worked{0};
  sideBySide(work.size(), [&](std::size_t k) {
    if (MaintenanceStopping() || gate_.isClosed()) return;
    Shard& sh = *work[k].first;
    const target& t = *work[k].second;
    Segment& seg = *t.seg;
    worked.fetch_add(1, std::memory_order_relaxed);
    if (t.reseal) {
      (void)reindexSealed(*this, fs, sh, seg, *spec);
      return;
    }
    if (!any) {
      seg.idx.store(nullptr, std::memory_order_release);
      Segment::countIndexChange();
      return;
    }
    auto cur = bringUp(t);
    if (!t.seal || !cur || cur->upto != seg.used()) return;
    if (!seg.persistent()) {
      sealSegmentIndexAnon(seg, cur.get());
    } else if (seg.keyIdx.load() != nullptr) {
      (void)reindexSealedFile(*this, fs, sh, seg, *cur);
    } else {
      sealSegmentIndex(*this, fs, seg, cur.get());
    }
  });
  for (auto& targets : chosen)
    for (auto& t : targets) t.seg->unpin();
  if (persistent && !MaintenanceStopping() && !gate_.isClosed()) {
    sideBySide(shards_.size(), [&](std::size_t si) { sealAndEvictShard(*this, fs, *shards_[si]); });
    persistCTProofs();
  }
  return worked.load();
}

void Collection::persistCTProofs() {
  ensureCTProofs(ctQueried_.load(std::memory_order_acquire), std::int64_t{1} << 30);
  for (auto& sh : shards_) {
    PinnedSegments due = sh->pinSealed([](const Segment& seg) {
      return seg.persistent() && seg.keyIdx.load() != nullptr && !seg.ctPersisted.load(std::memory_order_acquire) &&
             seg.dict.load() == nullptr &&
             (seg.ctDefines.load(std::memory_order_acquire) || ctProven(seg, seg.used()));
    });
    for (const auto& seg : due.segments()) {
      if (MaintenanceStopping()) return;
      (void)persistCTProof(*seg);
    }
  }
}

std::tuple<std::int64_t, bool, bool> Collection::backfillOne(Shard& sh, const std::shared_ptr<Segment>& seg) {
  std::lock_guard lock(reindexMu_);
  if (gate_.isClosed()) return {0, false, false};
  const IndexSpecPtr spec = this->spec();
  std::uint64_t used = 0;
  {
    std::shared_lock l(sh.mu());
    const auto& segs = sh.segs();
    if (std::find(segs.begin(), segs.end(), seg) == segs.end() || !lacksCoverage(seg.get(), sh.act().get(), spec.get()))
      return {0, false, false};
    used = seg->used();
    seg->pin();
  }
  const auto start = clk::now();
  base::Fs& fs = fs_ != nullptr ? *fs_ : base::PosixFs();
  const bool ok = reindexSealed(*this, fs, sh, *seg, *spec);
  opm.backfill.observe(clk::now() - start);
  seg->unpin();
  return {static_cast<std::int64_t>(used), ok, true};
}

IndexBackfillResult Collection::BackfillIndexes(std::int64_t limit) {
  IndexBackfillResult r;
  if (!gate_.acquire()) return r;
  heldGate hold{gate_};
  const IndexSpecPtr spec = this->spec();
  struct cand {
    Shard* sh;
    std::shared_ptr<Segment> seg;
    std::size_t rank;
  };
  std::vector<cand> cands;
  for (auto& sh : shards_) {
    std::shared_lock l(sh->mu());
    const auto& segs = sh->segs();
    std::size_t rank = 0;
    // Ranks count segments holding records, so an empty segment made ahead
    // of need does not push a shard's newest behind the others'.
    for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
      if (!*it || (*it)->used() == 0) continue;
      if (lacksCoverage(it->get(), sh->act().get(), spec.get())) cands.push_back({sh.get(), *it, rank});
      rank++;
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.rank < b.rank; });
  // One step a candidate; each rebuild times itself.
  maintPass pass = beginMaint("backfill", static_cast<std::int64_t>(cands.size()));
  for (const cand& c : cands) {
    if ((limit > 0 && r.RebuiltBytes >= limit) || MaintenanceStopping() || gate_.isClosed()) break;
    pass.step();
    const auto [bytes, ok, attempted] = backfillOne(*c.sh, c.seg);
    if (!attempted) continue;
    r.RebuiltBytes += bytes;
    (ok ? r.Rebuilt : r.Failed)++;
  }
  std::tie(r.PendingSegments, r.PendingBytes) = IndexBackfillPending();
  return r;
}

std::pair<std::int64_t, std::int64_t> Collection::IndexBackfillPending() const {
  const IndexSpecPtr spec = this->spec();
  if (!spec || !hasAttrIndex(*spec)) return {0, 0};
  std::int64_t n = 0, bytes = 0;
  for (const auto& sh : shards_) {
    std::shared_lock l(sh->mu());
    for (const auto& seg : sh->segs()) {
      if (!lacksCoverage(seg.get(), sh->act().get(), spec.get())) continue;
      n++;
      bytes += static_cast<std::int64_t>(seg->used());
    }
  }
  return {n, bytes};
}

IndexBackfillResult Collection::ReindexAll() {
  (void)Reindex();
  return BackfillIndexes(0);
}

}  // namespace rovel::collections
