/*
 * Takes freshly sealed segments off the shards' own queues and turns them into columnar form on a
 * background thread, one thread per store. The hooks registered here lead in: a hand-over checks
 * the segments under their shard's lock, marks them pending, queues them and starts the thread
 * unless it is running. The thread swaps the whole queue out, converts that batch without holding
 * the queue's lock, and ends once it finds the queue empty or closed. A stop leaves a closed drain
 * in the map, which turns later hand-overs away until the store is forgotten.
 */
#include "rovel/collections/colconv/seal_drain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/store/col_seal_hook.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

namespace {

using namespace std::chrono_literals;

struct sealItem {
  std::size_t shard;
  std::shared_ptr<Segment> seg;
};

// The raw pointers in pending stay valid because q or the batch being converted holds a shared_ptr
// to each segment until its mark is erased.
struct drainState {
  std::mutex mu;  // guards everything below
  std::vector<sealItem> q;
  std::set<const Segment*> pending;  // queued or converting
  bool running = false;
  bool closed = false;
  std::thread th;
};

// Held just for lookups and edits of the map; no drain's mu is taken under it.
std::mutex gMu;  // guards gDrains
std::map<const Collection*, std::shared_ptr<drainState>> gDrains;
std::atomic<std::int64_t> gConverted{0};

std::shared_ptr<drainState> drainOf(const Collection& c, bool make) {
  std::lock_guard l(gMu);
  auto it = gDrains.find(&c);
  if (it != gDrains.end()) return it->second;
  if (!make) return nullptr;
  auto d = std::make_shared<drainState>();
  gDrains.emplace(&c, d);
  return d;
}

// Locks d.mu, which is not recursive, so callers must not hold it.
bool stopping(Collection& c, drainState& d) {
  if (c.MaintenanceStopping()) return true;
  std::lock_guard l(d.mu);
  return d.closed;
}

// One conversion; the segment leaves the pending set on every way out.
bool convertOne(Collection& c, drainState& d, const sealItem& it) {
  // Declared before the maintenance lock and the pin, so it runs after both are released.
  struct unmark {
    drainState& d;
    const Segment* s;
    ~unmark() {
      std::lock_guard l(d.mu);
      d.pending.erase(s);
    }
  } done{d, it.seg.get()};
  std::unique_lock<std::mutex> maint;
  for (;;) {
    if (stopping(c, d)) return false;
    maint = c.TryBeginMaintenance();
    if (maint.owns_lock()) break;
    std::this_thread::sleep_for(5ms);
  }
  // The wait for the lock may have been long, so the mode and the stop are looked at again.
  if (!c.columnarModeOn() || stopping(c, d)) return false;
  auto st = c.schemaScanNow();
  Shard& sh = c.shard(it.shard);
  {
    // The segment may have been replaced since it was queued: its id must still lead to the same
    // object. It is pinned before the shard lock is dropped, so no change fits between check and
    // pin.
    std::shared_lock l(sh.mu());
    const Segment* s = it.seg.get();
    if (it.seg == sh.act() || s->used() == 0 || s->colNative.load() != nullptr || s->id() >= sh.segs().size() ||
        sh.segs()[s->id()] != it.seg)
      return false;
    it.seg->pin();
  }
  struct unpin {
    Segment& s;
    ~unpin() { s.unpin(); }
  } pinned{*it.seg};
  if (c.columnarizeSealedSegment(it.shard, it.seg, st->schema, st->hot)) {
    gConverted.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Left in row form: a column copy at least, once it is no longer pending.
  {
    std::lock_guard l(d.mu);
    d.pending.erase(it.seg.get());
  }
  if (auto cs = c.buildColSegment(*it.seg, *st)) {
    c.installColblk(*it.seg, std::move(cs));
    c.persistColSeg(it.shard, *it.seg);
  }
  return false;
}

void drainLoop(Collection& c, std::shared_ptr<drainState> d) {
  for (;;) {
    std::vector<sealItem> items;
    {
      std::lock_guard l(d->mu);
      if (d->q.empty() || d->closed) {
        // Without this, colSealPendingSeg would go on reporting dropped segments as pending.
        for (const auto& i : d->q) d->pending.erase(i.seg.get());
        d->q.clear();
        d->running = false;
        return;
      }
      items.swap(d->q);
    }
    // After a stop, the rest of the batch still passes through convertOne, which returns early and
    // removes each mark.
    for (const auto& i : items) (void)convertOne(c, *d, i);
  }
}

void atSealHook(Collection& c) { columnarizeAtSeal(c); }
void stopHook(Collection& c) { stopColSeal(c); }
void closeDrain(Collection& c, bool forget);
void forgetHook(Collection& c) { closeDrain(c, true); }
std::string colBlobHook(Collection& c, const Segment& seg) { return c.colBlobPreserve(seg); }

const bool kRegistered = [] {
  setColSealHooks({&atSealHook, &stopHook, &forgetHook, &colBlobHook});
  return true;
}();

}  // namespace

bool internFirst(const Collection& c) {
  // Persistent() is the store's inline-names flag.
  return c.internAtSeal() && c.Persistent() && c.shardCount() > 0 && c.shard(0).config().appendOnly;
}

void columnarizeAtSeal(Collection& c) {
  if (internFirst(c)) return;
  columnarizeAtSealNow(c);
}

void columnarizeAtSealNow(Collection& c) {
  // A look at the flags without locks, so that a call with nothing to hand over ends here.
  bool any = false;
  for (std::size_t i = 0; i < c.shardCount() && !any; i++)
    any = c.shard(i).colSealPending.load(std::memory_order_acquire);
  if (!any) return;
  const bool on = c.columnarModeOn();
  const bool collapsing = c.deltaRead() && c.collapsingNow();
  std::vector<sealItem> list;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard& sh = c.shard(i);
    if (!sh.colSealPending.load(std::memory_order_acquire)) continue;
    // Delta chains of freshly sealed segments are collapsed first: the
    // queue waits for a later call.
    if (on && c.deltaRead() && (collapsing || sh.sealedPending.load(std::memory_order_acquire))) continue;
    std::vector<std::shared_ptr<Segment>> taken;
    {
      std::unique_lock l(sh.mu());
      taken = sh.takeColSealLocked();
      // Taken segments leave the queue for good; with the mode off the
      // passes cover them later.
      if (!on) continue;
      for (auto& seg : taken) {
        if (seg == nullptr || seg == sh.act() || seg->used() == 0 || seg->colNative.load() != nullptr) continue;
        if (seg->id() >= sh.segs().size() || sh.segs()[seg->id()] != seg) continue;
        list.push_back({i, std::move(seg)});
      }
    }
  }
  if (list.empty()) return;
  auto d = drainOf(c, true);
  std::thread old;
  {
    std::lock_guard l(d->mu);
    if (d->closed) return;
    for (auto& it : list) {
      // The mark is set first, since the move on the next line empties it.seg.
      d->pending.insert(it.seg.get());
      d->q.push_back(std::move(it));
    }
    // The running loop looks at q again under mu before it ends, so it will find these items.
    if (d->running) return;
    d->running = true;
    // The last task has left its loop; it is joined before its successor starts.
    old = std::move(d->th);
    // Joining under mu cannot deadlock: the old thread cleared running in its last locked section.
    if (old.joinable()) old.join();
    d->th = std::thread(drainLoop, std::ref(c), d);
  }
}

namespace {

// With forget the entry goes too, as the map is keyed by address and a later store could get the
// same one.
void closeDrain(Collection& c, bool forget) {
  std::shared_ptr<drainState> d;
  {
    std::lock_guard l(gMu);
    auto it = gDrains.find(&c);
    if (it == gDrains.end()) {
      // Hand-overs after a stop are dropped: a closed drain stands in.
      if (!forget) {
        auto closed = std::make_shared<drainState>();
        closed->closed = true;
        gDrains.emplace(&c, std::move(closed));
      }
      return;
    }
    d = it->second;
    if (forget) gDrains.erase(it);
  }
  std::thread th;
  {
    std::lock_guard l(d->mu);
    d->closed = true;
    th = std::move(d->th);
  }
  // Joined without mu, which the loop needs in order to finish.
  if (th.joinable()) th.join();
  std::lock_guard l(d->mu);
  d->pending.clear();
  d->q.clear();
}

}  // namespace

void stopColSeal(Collection& c) { closeDrain(c, false); }

bool colSealPendingSeg(const Collection& c, const Segment& seg) {
  (void)kRegistered;
  auto d = drainOf(c, false);
  if (d == nullptr) return false;
  std::lock_guard l(d->mu);
  return d->pending.contains(&seg);
}

std::int64_t colSealConverted() { return gConverted.load(std::memory_order_relaxed); }

}  // namespace rovel::collections
