// The watch side of a shard: the delete markers read back for catch-up, and
// the hand-over of committed writes (deletes, transactions, deferred appends)
// to the publication order.
#include <algorithm>
#include <shared_mutex>

#include "rovel/collections/shard/shard.h"
#include "rovel/collections/shard/txn_mark.h"
#include "rovel/collections/shard/watch_hub.h"

namespace rovel::collections {

namespace {
void raiseTo(std::atomic<std::uint64_t>& v, std::uint64_t seq) {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  while (cur < seq && !v.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
}
}  // namespace

void Shard::raiseDelFloor(std::uint64_t seq) { raiseTo(delFloor_, seq); }
void Shard::raiseAppendFloor(std::uint64_t seq) { raiseTo(appendFloor_, seq); }

std::optional<std::vector<DelEntry>> Shard::deleteMarkersSince(std::uint64_t from,
                                                               std::uint64_t to) const {
  if (watchRetain_.load(std::memory_order_relaxed) <= 0) return std::nullopt;
  // Memory arenas carry no delete markers: their deletions live only in the
  // delete log.
  if (!persistent()) return std::nullopt;
  std::shared_lock l(mu_);
  if (from < delFloor_.load(std::memory_order_acquire)) return std::nullopt;
  std::vector<DelEntry> out;
  for (const auto& seg : segs_) {
    if (!seg || seg->used() == 0 || seg->maxSeq() <= from) continue;
    // A deletion inside a damaged span or past lost framing cannot be read
    // back, so the list could not be complete.
    if (seg->damage.load() != nullptr || seg->framingLost.load(std::memory_order_relaxed))
      return std::nullopt;
    const std::uint64_t end = seg->used();
    const std::string_view arena(seg->data(), static_cast<std::size_t>(end));
    std::uint64_t off = 0;
    while (off < end) {
      if (end - off < kFrameHeader) return std::nullopt;
      const char* f = seg->data() + off;
      const std::uint32_t len = LoadU32(f + kOffFrameLen);
      if (len == 0 || len % 8 != 0 || len > end - off) return std::nullopt;
      const std::uint64_t seq = LoadU64(f + kOffSeq);
      if (seq > from && seq <= to) {
        auto key = recDeleteMarkerKey(arena, static_cast<std::uint32_t>(off));
        if (key && !IsTxnMarkKey(*key)) out.push_back(DelEntry{std::string(*key), seq});
      }
      off += len;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DelEntry& a, const DelEntry& b) { return a.seq < b.seq; });
  return out;
}

bool Shard::trackPublishLocked(std::uint64_t seq) {
  return pub_ != nullptr && pub_->trackPublishLocked(seq);
}

bool Shard::noteDeleteTrackLocked(std::string_view key, std::uint64_t seq) {
  noteDeleteLocked(key, seq);
  return trackPublishLocked(seq);
}

void Shard::publishWrites(std::uint64_t seq, const std::vector<PubWrite>& writes, bool synced) {
  if (!pub_) return;
  SeqPublisher p = pub_->beginPublish(seq);
  if (!p.tracked()) return;
  if (synced) {
    for (const PubWrite& w : writes) p.add(w.key, w.body, w.codec, w.deleted);
  } else if (!writes.empty()) {
    // The writes are applied but not durable: a watcher that missed them
    // silently would disagree with the store, so every watcher resumes from
    // its cursor instead.
    if (WatchHub* h = pub_->hub()) h->kick();
  }
  p.end();
}

void Shard::publishDeferred(std::uint64_t seq) {
  if (!pub_) return;
  if (syncErr()) {
    // A recorded durability failure stops deferred publication; the events
    // would otherwise wait without a bound while watchers never hear of them.
    dropDeferredAndKick();
    return;
  }
  std::lock_guard order(dpub_);
  std::deque<DeferredEvent> taken;
  {
    std::lock_guard l(dmu_);
    while (!deferred_.empty() && deferred_.front().seq <= seq) {
      taken.push_back(std::move(deferred_.front()));
      deferred_.pop_front();
    }
    ndeferred_.fetch_sub(static_cast<std::int32_t>(taken.size()), std::memory_order_acq_rel);
  }
  for (const DeferredEvent& e : taken) {
    SeqPublisher p = pub_->beginPublish(e.seq);
    p.add(e.key, e.ad, e.codec, false);
    p.end();
  }
}

void Shard::dropDeferredLocked() {
  if (!pub_) return;
  std::deque<DeferredEvent> taken;
  {
    std::lock_guard l(dmu_);
    taken.swap(deferred_);
    ndeferred_.store(0, std::memory_order_release);
  }
  // Each publication ends without events, so later commits are not held back.
  for (const DeferredEvent& e : taken) pub_->beginPublish(e.seq).end();
}

void Shard::dropDeferredAndKick() {
  std::lock_guard order(dpub_);
  if (deferredCount() == 0) return;
  dropDeferredLocked();
  if (WatchHub* h = pub_->hub()) h->kick();
}

}  // namespace rovel::collections
