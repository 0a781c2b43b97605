// Group commit and durable sync of a shard (see shard.h).
//
// A sync pass takes the dirty lists under the write lock and msyncs outside
// it. A range counts as synced only once its msync succeeded; a range or sup
// word whose msync failed goes back on the dirty lists so that the next pass
// retries it, and the synced sequence does not move past a failed pass. Every
// msync failure fails the pass: the writers waiting on it get the error, and
// the shard keeps it as its sync failure and refuses further writes.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "rovel/collections/shard/shard.h"
#include "rovel/collections/shard/watch_hub.h"

namespace rovel::collections {

namespace {
// Deferred writes waiting for publication: a sync is started at the first
// number, and beyond the second (syncs keep failing) they are dropped and
// every watcher resumes from its cursor.
constexpr std::int32_t kDeferredSyncAt = 256;
constexpr std::size_t kDeferredMax = 4 * kDeferredSyncAt;
}  // namespace

struct Shard::CommitReq {
  enum State { kWaiting, kDone, kLead };

  const PendingPut* writes = nullptr;
  std::size_t n = 0;
  base::Status result;
  // Guards state; the signalling thread holds it while it notifies, so the
  // waiter may destroy the request as soon as it sees the new state.
  std::mutex mu;
  std::condition_variable cv;
  State state = kWaiting;

  void signal(State s) {
    std::lock_guard l(mu);
    state = s;
    cv.notify_one();
  }
  State wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return state != kWaiting; });
    return state;
  }
};

base::Status Shard::commit(const PendingPut* writes, std::size_t n) {
  CommitReq req;
  req.writes = writes;
  req.n = n;
  {
    std::unique_lock l(cmu_);
    if (flushing_) {
      queue_.push_back(&req);
      l.unlock();
      if (req.wait() == CommitReq::kLead) flushAsLeader(&req);
      return req.result;
    }
    flushing_ = true;
  }
  CommitReq* own = &req;
  applyBatch(&own, 1);
  finishFlush();
  return req.result;
}

void Shard::flushAsLeader(CommitReq* own) {
  std::vector<CommitReq*> batch;
  {
    std::lock_guard l(cmu_);
    batch.swap(queue_);
  }
  applyBatch(batch.data(), batch.size());
  for (CommitReq* r : batch) {
    if (r != own) r->signal(CommitReq::kDone);
  }
  finishFlush();
}

void Shard::finishFlush() {
  CommitReq* next = nullptr;
  {
    std::lock_guard l(cmu_);
    if (queue_.empty()) {
      flushing_ = false;
    } else {
      // The next leader stays in the queue; it takes it whole.
      next = queue_.front();
    }
  }
  if (next != nullptr) next->signal(CommitReq::kLead);
}

namespace {

// The frame bytes of writes when they share one codec (a roll between codecs
// cannot be made ahead), else 0.
std::uint64_t commitBytes(const PendingPut* writes, std::size_t n) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; i++) {
    if (writes[i].codec != writes[0].codec) return 0;
    bytes += FrameLen(writes[i].key.size(), writes[i].ad.size());
  }
  return bytes;
}

// The failure that makes a shard refuse writes, if any.
std::optional<base::Error> refusal(const Shard& s) {
  if (auto e = s.writeErr()) return e;
  return s.syncErr();
}

}  // namespace

void Shard::applyBatch(CommitReq* const* reqs, std::size_t n) {
  auto t = lockWrite();
  std::optional<base::Error> refuse;
  if (closed_) {
    refuse = ErrStoreClosed;
  } else {
    refuse = refusal(*this);
  }
  if (refuse) {
    unlockWrite(t);
    for (std::size_t i = 0; i < n; i++) reqs[i]->result = std::unexpected(*refuse);
    return;
  }
  const std::uint64_t seq = commitSeq() + 1;
  bool applied = false, keysKept = true;
  // The writes that went in, for watchers.
  std::vector<PubWrite> published;
  for (std::size_t i = 0; i < n; i++) {
    CommitReq& r = *reqs[i];
    // A writer's writes go in together or not at all: room for all of them is
    // made before the first is applied.
    if (auto st = reserveLocked(commitBytes(r.writes, r.n), r.n > 0 ? r.writes[0].codec : nullptr);
        !st) {
      r.result = std::move(st);
      continue;
    }
    for (std::size_t j = 0; j < r.n; j++) {
      const PendingPut& w = r.writes[j];
      auto st = put(w.hash, w.key, w.ad, seq, w.codec, WriteFlags{w.hdrFlags, w.ct});
      if (st) {
        applied = true;
        keysKept = keysKept && w.keysKept;
        if (pub_) published.push_back(PubWrite{w.key, w.ad, w.codec, false});
      } else if (r.result) {
        r.result = std::move(st);
      }
    }
  }
  if (applied) {
    setCommitSeq(seq, keysKept);
    noteDurableCommitLocked(seq);
    if (pub_) (void)pub_->trackPublishLocked(seq);
    maybeCheckpointLocked(seq);
  }
  unlockWrite(t);
  if (!applied) return;
  auto st = syncFor(seq);
  // A commit that could not be made durable is not handed to watchers, but
  // its publication still ends so that later commits are not held back.
  publishWrites(seq, published, st.has_value());
  if (st) return;
  for (std::size_t i = 0; i < n; i++) {
    if (reqs[i]->result) reqs[i]->result = st;
  }
}

base::Status Shard::commitDeferred(const PendingPut& w) {
  const std::uint64_t len = FrameLen(w.key.size(), w.ad.size());
  for (int round = 0;; round++) {
    auto t = lockWrite();
    std::optional<base::Error> refuse = closed_ ? std::optional(ErrStoreClosed) : refusal(*this);
    if (refuse) {
      unlockWrite(t);
      return std::unexpected(*refuse);
    }
    // A write that starts a new segment first makes the old one durable, so
    // the unsynced tail of a segment is always its newest.
    const bool wouldRoll =
        act_ && (act_->codec() != w.codec || act_->used() + len > act_->capacity());
    if (round < 2 && wouldRoll && act_->synced() < act_->used()) {
      unlockWrite(t);
      VELMAR_TRY(sync());
      continue;
    }
    const std::uint64_t seq = commitSeq() + 1;
    auto st = put(w.hash, w.key, w.ad, seq, w.codec, WriteFlags{w.hdrFlags, w.ct});
    bool full = false;
    if (st) {
      setCommitSeq(seq, w.keysKept);
      maybeCheckpointLocked(seq);
      if (pub_ && pub_->trackPublishLocked(seq)) {
        std::lock_guard l(dmu_);
        deferred_.push_back(DeferredEvent{seq, std::string(w.key), std::string(w.ad), w.codec});
        full = ndeferred_.fetch_add(1, std::memory_order_acq_rel) + 1 >= kDeferredSyncAt;
      }
    }
    unlockWrite(t);
    // The sync publishes what it made durable.
    if (full) (void)sync();
    if (deferredCount() > kDeferredMax) dropDeferredAndKick();
    return st;
  }
}

std::uint64_t Shard::syncedSeq() const {
  std::lock_guard l(smu_);
  return syncedSeq_;
}

std::size_t Shard::queued() const {
  std::lock_guard l(cmu_);
  return queue_.size();
}

void Shard::setAllocForOpen(SegmentAlloc alloc, SegmentAllocNamed named) {
  cfg_.alloc = std::move(alloc);
  cfg_.allocNamed = std::move(named);
}

base::Status Shard::syncFor(std::uint64_t seq) {
  if (cfg_.onSync) cfg_.onSync();
  if (!persistent()) return {};
  // Already durable with nothing deferred to publish: no lock, which every
  // cursor asks of every shard.
  if (seq <= durableSeq_.load(std::memory_order_acquire) &&
      ndeferred_.load(std::memory_order_acquire) == 0)
    return {};
  std::unique_lock l(smu_);
  // A failed sync leaves the shard's deferred writes unpublishable: they are
  // dropped and every watcher is told to resume from its cursor.
  auto failed = [&](base::Error err) -> base::Status {
    l.unlock();
    if (ndeferred_.load(std::memory_order_acquire) > 0) publishDeferred(0);
    return std::unexpected(std::move(err));
  };
  while (syncedSeq_ < seq) {
    if (syncing_) {
      const std::uint64_t pass = passes_;
      scond_.wait(l, [&] { return passes_ != pass; });
      if (syncedSeq_ < seq && passErr_) return failed(*passErr_);
      continue;
    }
    syncing_ = true;
    l.unlock();
    auto r = syncPass();
    l.lock();
    syncing_ = false;
    passes_++;
    if (r) {
      passErr_.reset();
      syncedSeq_ = std::max(syncedSeq_, *r);
      durableSeq_.store(syncedSeq_, std::memory_order_release);
    } else {
      passErr_ = r.error();
    }
    scond_.notify_all();
    if (!r) return failed(r.error());
  }
  const std::uint64_t synced = syncedSeq_;
  l.unlock();
  if (ndeferred_.load(std::memory_order_acquire) > 0) publishDeferred(synced);
  return {};
}

namespace {

struct FlushRange {
  std::shared_ptr<Segment> seg;
  std::uint64_t from, to;
  bool whole;  // a former active segment: msync from its start
};

void raiseSynced(Segment& s, std::uint64_t to) {
  if (s.synced() < to) s.setSynced(to);
}

// Sup words live in frame headers scattered over a segment. One msync per
// segment over the span they cover: each msync is a file sync, and the
// clean pages in between cost nothing, where a call per page made a large
// transaction's commit thousands of syncs. Sorts sups; the refs of spans that
// failed go to failed, the first failure to firstErr.
void msyncSupSpans(std::vector<SupRef>& sups, std::optional<base::Error>& firstErr,
                   std::vector<SupRef>& failed) {
  std::sort(sups.begin(), sups.end(), [](const SupRef& a, const SupRef& b) {
    if (a.seg.get() != b.seg.get()) return std::less<>()(a.seg.get(), b.seg.get());
    return a.off < b.off;
  });
  for (std::size_t i = 0; i < sups.size();) {
    std::size_t j = i + 1;
    while (j < sups.size() && sups[j].seg == sups[i].seg) j++;
    const SupRef& first = sups[i];
    if (!first.seg->isReaped()) {
      auto st = first.seg->msyncRange(first.off, std::uint64_t{sups[j - 1].off} + kFrameHeader);
      if (!st) {
        if (!firstErr) firstErr = st.error();
        failed.insert(failed.end(), sups.begin() + static_cast<std::ptrdiff_t>(i),
                      sups.begin() + static_cast<std::ptrdiff_t>(j));
      }
    }
    i = j;
  }
}

}  // namespace

base::Result<std::uint64_t> Shard::syncPass() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<FlushRange> ranges;
  std::vector<SupRef> sups;
  std::uint64_t seq;
  {
    auto t = lockWrite();
    seq = commitSeq();
    std::vector<std::shared_ptr<Segment>> segs;
    segs.swap(dirty_);
    std::vector<std::shared_ptr<Segment>> out;
    out.swap(outgoing_);
    if (horizon_.load(std::memory_order_relaxed) == ~std::uint64_t{0} ||
        dirtySup_.size() >= 4096)
      sups.swap(dirtySup_);
    for (auto& s : out) ranges.push_back(FlushRange{s, 0, s->used(), true});
    for (auto& s : segs) {
      const bool seen = std::any_of(ranges.begin(), ranges.end(), [&](const FlushRange& r) {
        return !r.whole && r.seg == s;
      });
      if (!seen && s->synced() < s->used())
        ranges.push_back(FlushRange{s, s->synced(), s->used(), false});
    }
    for (auto& r : ranges) r.seg->pin();
    for (auto& r : sups) r.seg->pin();
    unlockWrite(t);
  }

  std::optional<base::Error> firstErr;
  std::vector<FlushRange> failedRanges;
  std::vector<SupRef> failedSups;
  for (auto& r : ranges) {
    // An unmapped segment's unsynced bytes can no longer be made durable.
    auto st = r.seg->isReaped()
                  ? base::Status(std::unexpected(base::Error::New(
                        "collections: segment was unmapped before it was synced")))
                  : r.whole ? r.seg->msyncRange(r.from, r.to) : r.seg->msyncAppended(r.from, r.to);
    if (st) {
      raiseSynced(*r.seg, r.to);
      continue;
    }
    if (!firstErr) firstErr = st.error();
    failedRanges.push_back(r);
  }
  msyncSupSpans(sups, firstErr, failedSups);

  if (firstErr) {
    // Put back what failed so that the next pass tries it again, unless the
    // segment left the shard meanwhile.
    auto t = lockWrite();
    auto held = [&](const std::shared_ptr<Segment>& s) {
      return s->id() < segs_.size() && segs_[s->id()] == s;
    };
    for (auto& r : failedRanges) {
      if (!held(r.seg)) continue;
      if (r.whole) {
        outgoing_.push_back(r.seg);
      } else {
        dirty_.push_back(r.seg);
      }
    }
    for (auto& r : failedSups) {
      if (held(r.seg)) dirtySup_.push_back(r);
    }
    unlockWrite(t);
    recordSyncErr(*firstErr);
  }
  syncOp.observe(std::chrono::steady_clock::now() - start);
  for (auto& r : ranges) r.seg->unpin();
  for (auto& r : sups) r.seg->unpin();
  if (firstErr) return std::unexpected(base::Error::Wrap("collections: sync", *firstErr));
  return seq;
}

base::Status Shard::syncSups() {
  if (!persistent()) return {};
  // Hold the pass role: a pass in flight may have taken marks it has not made
  // durable yet, so it must end first, and none may take any until these are.
  {
    std::unique_lock l(smu_);
    scond_.wait(l, [&] { return !syncing_; });
    syncing_ = true;
  }
  std::vector<SupRef> sups;
  {
    auto t = lockWrite();
    sups.swap(dirtySup_);
    for (auto& r : sups) r.seg->pin();
    unlockWrite(t);
  }
  std::optional<base::Error> err;
  std::vector<SupRef> failed;
  msyncSupSpans(sups, err, failed);
  if (err) {
    auto t = lockWrite();
    for (auto& r : failed) {
      if (r.seg->id() < segs_.size() && segs_[r.seg->id()] == r.seg) dirtySup_.push_back(r);
    }
    unlockWrite(t);
  }
  for (auto& r : sups) r.seg->unpin();
  {
    std::lock_guard l(smu_);
    syncing_ = false;
    passes_++;
  }
  scond_.notify_all();
  if (err) return std::unexpected(base::Error::Wrap("collections: sync", *err));
  return {};
}

}  // namespace rovel::collections
