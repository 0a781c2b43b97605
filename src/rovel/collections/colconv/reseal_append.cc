// Whole-store rewrites of an append-only store: every segment recompressed
// after a dictionary retrain, and the interning of sealed segments that keep
// inline names. Each segment is rewritten record by record and committed by
// the crash-safe segment rewrite (staged under "tmp-merge-", the marker, the
// rename, the swap under the shard lock that re-points the key directory and
// carries evicted keys over, then the old file's removal), so a crash at any
// point leaves either the old segment or its copy, never both or neither.
#include <memory>
#include <shared_mutex>
#include <vector>

#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

void Collection::resealAppendOnly(const Codec* codec) {
  lastReseal_ = 0;
  if (dir_.empty() || fs_ == nullptr || shards_.empty() || !appendOnly_) return;
  for (std::size_t idx = 0; idx < shards_.size(); idx++) {
    Shard& sh = *shards_[idx];
    std::vector<std::shared_ptr<Segment>> taken;
    {
      auto t = sh.lockWrite();
      for (const auto& seg : sh.segs()) {
        if (seg != nullptr && seg->used() > 0) taken.push_back(seg);
      }
      // The active segment is rewritten with the rest; the next append
      // opens a new one.
      sh.closeActiveLocked();
      sh.unlockWrite(t);
    }
    for (const auto& seg : taken) {
      if (maintStop_.load(std::memory_order_relaxed)) return;
      std::shared_ptr<Segment> made;
      if (!resealOneSegment(idx, seg, seg->used(), codec, &made) || made == nullptr) continue;
      lastReseal_++;
      auto t = sh.lockWrite();
      if (made->id() < sh.segs().size() && sh.segs()[made->id()] == made) sh.queueColSealLocked(made);
      sh.unlockWrite(t);
    }
  }
  // The indexes are rebuilt over the copies, and no segment names a retired
  // dictionary any longer.
  if (lastReseal_ > 0) {
    reindexAfterCompaction();
    pruneDicts();
  }
}

void Collection::InternSealed() {
  if (!inline_ || shards_.empty() || !appendOnly_) return;
  std::lock_guard l(maintMu_);
  internSealedLocked();
}

void Collection::internSealedLocked() {
  lastReseal_ = 0;
  if (!inline_ || dir_.empty() || fs_ == nullptr || shards_.empty() || !appendOnly_) return;
  for (std::size_t idx = 0; idx < shards_.size(); idx++) {
    Shard& sh = *shards_[idx];
    std::vector<std::shared_ptr<Segment>> chosen;
    {
      std::shared_lock l(sh.mu());
      for (const auto& seg : sh.segs()) {
        if (seg == nullptr || seg == sh.act() || seg->used() == 0 || seg->dict.load() != nullptr ||
            seg->colNative.load() != nullptr || seg->dictUnusable.load() || colSealPendingSeg(*this, *seg))
          continue;
        chosen.push_back(seg);
      }
    }
    for (const auto& seg : chosen) {
      if (maintStop_.load(std::memory_order_relaxed)) return;
      std::shared_ptr<Segment> made;
      if (!resealOneSegment(idx, seg, seg->used(), codec(), &made, true) || made == nullptr) continue;
      lastReseal_++;
    }
  }
  if (lastReseal_ > 0) {
    reindexAfterCompaction();
    pruneDicts();
  }
}

}  // namespace rovel::collections
