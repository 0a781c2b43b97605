// Index catch-up after writes: writes arm the store's catch-up timer; its
// pass, and the foreground pass before a read plans, extend the in-memory
// index of every segment whose uncovered tail has grown past the threshold.
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/store/catch_up.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"

namespace rovel::collections {

namespace {

// The bounds of an active segment's unindexed end: a read extends every tail
// longer than kForeground before it plans (so a mutable table's read walks at
// most that much per segment, plus what writes add meanwhile, unless another
// pass holds the index mutex and does the work); the timer extends every
// tail, however short, after its quiet period.
constexpr std::int64_t kForeground = 4096;
constexpr std::int64_t kBackground = 0;
// A tail index is folded into its segment's index once it covers more than
// this, or as much as that index: a fold copies every key of the segment, an
// extension only the tail's, so folds come once per this many bytes written.
constexpr std::int64_t kFoldTail = 256 * 1024;

}  // namespace

catchUpSched& Collection::catchUpSchedLocked() {
  if (!catchUp_) {
    catchUpClock& clock = cuClock_ != nullptr ? *cuClock_ : steadyCatchUpClock();
    catchUp_ = std::make_unique<catchUpSched>(clock, [this] { return runCatchUp(); });
    // After stopCatchUp a scheduler still answers, but never arms.
    if (cuClosed_) catchUp_->stop();
    cuSched_.store(catchUp_.get(), std::memory_order_release);
  }
  return *catchUp_;
}

catchUpSched& Collection::catchUpFor(catchUpClock* clock) {
  std::lock_guard l(cuMu_);
  if (clock != nullptr && !catchUp_) cuClock_ = clock;
  return catchUpSchedLocked();
}

void Collection::noteWritten() {
  catchUpSched* s = cuSched_.load(std::memory_order_acquire);
  if (s == nullptr) {
    if (!spec()->any() || MaintenanceStopping()) return;
    s = &catchUpFor(nullptr);
  }
  s->note([this] { return spec()->any() && !MaintenanceStopping(); });
}

void Collection::kickCatchUp() {
  if (MaintenanceStopping()) return;
  catchUpFor(nullptr).arm(catchUpSched::kQuiet);
}

void Collection::stopCatchUp() {
  catchUpSched* s;
  {
    std::lock_guard l(cuMu_);
    cuClosed_ = true;
    s = catchUp_.get();
  }
  if (s != nullptr) s->stop();
}

bool Collection::runCatchUp() {
  if (MaintenanceStopping() || !gate_.acquire()) return false;
  struct held {
    CloseGate& g;
    ~held() { g.release(); }
  } hold{gate_};
  const auto [n, more] = catchUpIndexesOver(kBackground, true);
  (void)n;
  return more && !MaintenanceStopping();
}

void Collection::catchUpIndexes() {
  const bool appendOnly = !shards_.empty() && shards_[0]->config().appendOnly;
  const std::int64_t limit = appendOnly ? std::numeric_limits<std::int64_t>::max() : kForeground;
  const auto [n, more] = catchUpIndexesOver(limit, false);
  (void)n;
  if (more) kickCatchUp();
}

std::shared_ptr<const segIndex> Collection::extendSegIndex(const Segment& seg,
                                                           const std::shared_ptr<const segIndex>& old,
                                                           std::uint32_t to, const indexSpec& spec) const {
  if (!old || old->specGen != spec.gen || to < old->upto) return buildSegIndex(seg, to, spec, nullptr, verifyReads_);
  if (to == old->upto) return old;
  // Only the tail is read; its postings are merged with the old ones.
  auto tail = indexSegRange(seg, old->upto, to, spec, nullptr, verifyReads_);
  tail->finish();
  if (auto merged = mergeSegIndex(*old, *tail)) return merged;
  return buildSegIndex(seg, to, spec, nullptr, verifyReads_);
}

std::uint32_t segIndexedUpto(const Segment& seg) {
  auto idx = memSegIndex(seg);
  if (!idx) return 0;
  auto t = segTailOf(seg, *idx);
  return t ? t->upto : idx->upto;
}

bool Collection::extendSegTail(Segment& seg, const std::shared_ptr<const segIndex>& old, std::uint32_t to,
                               const indexSpec& spec, bool active) const {
  if (!old || old->specGen != spec.gen || to < old->upto) {
    publishSegIndex(seg, buildSegIndex(seg, to, spec, nullptr, verifyReads_));
    return true;
  }
  auto tail = segTailOf(seg, *old);
  const std::uint32_t from = tail ? tail->upto : old->upto;
  if (to <= from) {
    if (active || !tail) return false;
    // A sealed segment never grows: its tail goes into the whole.
    if (auto merged = mergeSegIndex(*old, *tail)) {
      publishSegIndex(seg, std::move(merged));
      return true;
    }
    publishSegIndex(seg, buildSegIndex(seg, to, spec, nullptr, verifyReads_));
    return true;
  }
  // Only the new frames are read; their postings join the tail's.
  std::shared_ptr<const segIndex> grown;
  {
    auto fresh = indexSegRange(seg, from, to, spec, nullptr, verifyReads_);
    fresh->finish();
    if (!tail) {
      grown = std::move(fresh);
    } else if (auto m = mergeSegIndex(*tail, *fresh)) {
      grown = std::move(m);
    }
  }
  if (grown) {
    const std::int64_t extent = static_cast<std::int64_t>(to) - old->upto;
    if (active && extent <= kFoldTail && extent < static_cast<std::int64_t>(old->upto)) {
      publishSegTail(seg, std::move(grown));
      return true;
    }
    if (auto merged = mergeSegIndex(*old, *grown)) {
      publishSegIndex(seg, std::move(merged));
      return true;
    }
  }
  publishSegIndex(seg, buildSegIndex(seg, to, spec, nullptr, verifyReads_));
  return true;
}

std::pair<std::int64_t, bool> Collection::catchUpIndexesOver(std::int64_t limit, bool background) {
  // What the walk reads of a shard changes only under the shard's write
  // lock (segments added, removed, replaced, sealed, appended to), by a
  // store to a segment's index, tail or dictionary, or with the definition;
  // each is counted after it changes and the counts only grow. A foreground
  // walk that leaves a shard nothing to extend marks it with their sum,
  // each read before what it covers; a read that finds the mark and then
  // reads each count no lower than the marking walk did knows by an equal
  // sum that none moved, and that a walk would find nothing there either.
  auto common = [this] { return specChanges_.load(std::memory_order_acquire) + Segment::indexChanges(); };
  const std::uint64_t before = common();
  IndexSpecPtr spec = this->spec();
  if (!spec || !spec->any()) return {0, false};
  struct target {
    std::shared_ptr<Segment> seg;
    std::uint64_t used = 0;
    bool active = false;
  };
  std::vector<target> targets;
  bool more = false;
  for (auto& sh : shards_) {
    // The low bit of a mark: short tails were left to the timer.
    const std::uint64_t clean = background ? 0 : sh->catchUpClean.load(std::memory_order_acquire);
    const std::uint64_t writes = sh->mu().writes();
    if (!background && (clean & ~std::uint64_t{1}) == (common() + writes + 1) << 1) {
      more |= (clean & 1) != 0;
      continue;
    }
    const std::uint64_t stamp = (before + writes + 1) << 1;
    const std::size_t first = targets.size();
    bool left = false;
    std::shared_lock l(sh->mu());
    const auto& segs = sh->segs();
    const Segment* act = sh->act().get();
    for (const auto& seg : segs) {
      if (!seg || seg->used() == 0 || hasSealedIndex(*seg) || seg->dictUnusable.load()) continue;
      if (seg->id() >= segs.size() || segs[seg->id()] != seg) continue;
      auto cur = memSegIndex(*seg);
      // A segment naming attributes through its own dictionary is built
      // whole (through it) by the reindex or here once it has no index.
      if (cur && seg->dict.load() != nullptr) continue;
      std::int64_t gap;
      const bool active = seg.get() == act;
      // A sealed segment never grows: its tail index goes into the whole
      // once, in the background.
      bool fold = false;
      if (cur) {
        if (cur->specGen != spec->gen) continue;  // a rebuild is due, not an extension
        auto tail = segTailOf(*seg, *cur);
        gap = static_cast<std::int64_t>(seg->used()) - static_cast<std::int64_t>(tail ? tail->upto : cur->upto);
        fold = !active && tail != nullptr;
      } else {
        gap = static_cast<std::int64_t>(seg->used());
      }
      if (gap <= 0 && !fold) continue;
      if (gap > limit || (fold && background)) {
        seg->pin();
        targets.push_back({seg, seg->used(), active});
      } else {
        left = true;
      }
    }
    more |= left;
    if (!background && targets.size() == first) sh->catchUpClean.store(stamp | (left ? 1 : 0), std::memory_order_release);
  }
  // Extends one pinned target's index (the index mutex held); false when it
  // no longer needs it.
  auto extendTarget = [this](const std::shared_ptr<Segment>& seg, std::uint64_t used, bool active) {
    IndexSpecPtr cur = this->spec();
    if (!cur->any() || hasSealedIndex(*seg)) return false;
    auto old = memSegIndex(*seg);
    const auto to = static_cast<std::uint32_t>(used);
    if (old && old->specGen != cur->gen) return false;
    if (seg->dict.load() != nullptr) {
      if (old) return false;
      publishSegIndex(*seg, buildSegIndexInOwnNames(*seg, to, *cur, verifyReads_));
      return true;
    }
    if (!old && used == 0) return false;
    return extendSegTail(*seg, old, to, *cur, active);
  };
  std::int64_t count = 0;
  std::size_t i = 0;
  if (!background && targets.size() > 1) {
    // A read waits for this pass: the segments are extended side by side,
    // under one hold of the index mutex (a reindex holding it does the work).
    std::unique_lock lock(reindexMu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      more = true;
    } else {
      std::atomic<std::size_t> next{0};
      std::atomic<std::int64_t> done{0};
      auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < targets.size();)
          if (extendTarget(targets[k].seg, targets[k].used, targets[k].active)) done.fetch_add(1);
      };
      const std::size_t workers = std::min<std::size_t>(
          {targets.size(), std::size_t{std::max(1u, std::thread::hardware_concurrency())}, std::size_t{16}});
      std::vector<std::jthread> ts;
      for (std::size_t w = 1; w < workers; w++) ts.emplace_back(work);
      work();
      ts.clear();
      count = done.load();
    }
    i = targets.size();
  }
  for (; i < targets.size(); i++) {
    if (background && (MaintenanceStopping() || gate_.isClosed())) {
      more = true;
      break;
    }
    std::unique_lock lock(reindexMu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      more = true;
      break;
    }
    const target& t = targets[i];
    if (extendTarget(t.seg, t.used, t.active)) count++;
  }
  for (auto& t : targets) t.seg->unpin();
  return {count, more};
}

}  // namespace rovel::collections
