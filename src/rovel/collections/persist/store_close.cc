// Close, discard and teardown of a store, and the maintenance lock that close
// waits on: a pass that is still rewriting segments must be done with them
// before they are unmapped.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/col_seal_hook.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/persist/horizon.h"
#include "rovel/collections/persist/open_pool.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

base::Status Shard::teardownLocked() {
  base::Status first;
  dirtySup_.clear();
  for (const auto& seg : segs_) {
    if (!seg) continue;
    if (auto st = seg->closeUnmap(); !st && first) first = st;
  }
  closed_ = true;
  KeyDirectory empty;
  dir_.swap(empty);
  segs_.clear();
  act_.reset();
  lastAct_.reset();
  dirty_.clear();
  outgoing_.clear();
  pendingSeal_.clear();
  colSealQ_.clear();
  zoneSealQ_.clear();
  childCount_.clear();
  evictedSegs_ = 0;
  heldKeys_.clear();
  count_ = 0;
  sysCount_ = 0;
  return first;
}

std::unique_lock<std::mutex> Collection::BeginMaintenance() {
  std::unique_lock lock(maintMu_);
  if (MaintenanceStopping() || gate_.isClosed()) lock.unlock();
  return lock;
}

void Collection::stopMaintenance() {
  maintStop_.store(true, std::memory_order_release);
  // A running pass holds the lock until it has seen the stop or finished.
  std::lock_guard wait(maintMu_);
}

base::Status Collection::Close() {
  if (!gate_.closeNow()) return {};
  callColSealStop(*this);
  stopCatchUp();
  stopMaintenance();
  return teardown(false);
}

base::Status Collection::Discard() {
  // Before the gate closes: a pass holding it could otherwise be the last
  // holder and run the teardown on the timer's own thread.
  callColSealStop(*this);
  stopCatchUp();
  stopMaintenance();
  base::Status result;
  const bool deferred = gate_.beginClose([this] { (void)teardown(true); });
  if (!deferred) result = teardown(true);
  return result;
}

base::Status Collection::teardown(bool discard) {
  // A running reindex or backfill rebuild ends first (each sees the closed
  // gate when it next looks); the shard locks below come after this one.
  std::lock_guard reindexing(reindexMu_);
  const bool save = !discard;
  const bool snapshots = save && !dir_.empty();
  // Shards close side by side: their syncs, sidecars and snapshots touch no
  // other shard. Each takes only its own lock. Once any shard has failed, no
  // shard starts a sidecar or snapshot; the error returned is the first in
  // shard order.
  const std::size_t n = shards_.size();
  std::vector<base::Status> results(n);
  std::atomic<bool> failed{false};
  auto closeShard = [&](std::size_t i) {
    Shard& s = *shards_[i];
    base::Status& first = results[i];
    auto keep = [&](const base::Status& st) {
      if (st) return;
      failed.store(true, std::memory_order_relaxed);
      if (first) first = st;
    };
    auto sound = [&] { return first && !failed.load(std::memory_order_relaxed) && !s.writeErr() && !s.syncErr(); };
    if (save) {
      // Closed first, so the sync below covers every applied write and no
      // writer gets in behind it.
      {
        auto t = s.lockWrite();
        s.close();
        s.unlockWrite(t);
      }
      keep(s.sync());
    }
    auto t = s.lockWrite();
    if (save) {
      for (const auto& seg : s.segs())
        if (seg) keep(seg->flush());
      keep(msyncSups(s.dirtySup()));
      // Sidecars only over segments whose bytes reached the disk.
      if (fs_ != nullptr && !dir_.empty() && sound()) sealSidecarsLocked(*this, *fs_, s);
      bool framingLost = false;
      for (const auto& seg : s.segs())
        if (seg && seg->framingLost.load(std::memory_order_relaxed)) framingLost = true;
      // A snapshot of a shard whose state is in doubt would only be refused.
      // Keys evicted to sidecars go into it too (a crash can lose a sidecar,
      // whose name is not synced); when they cannot, none is written.
      if (snapshots && fs_ != nullptr && !s.config().childParentHash && !framingLost && sound())
        writeDirSnapshot(s, *fs_, dir_ + "/" + std::to_string(i), hasher());
    }
    keep(s.teardownLocked());
    s.unlockWrite(t);
  };
  const int workers = static_cast<int>(
      std::min<std::size_t>({n, std::size_t{std::max(1u, std::thread::hardware_concurrency())},
                                static_cast<std::size_t>(kOpenPoolMaxWorkers)}));
  runOpenPool(static_cast<int>(n), std::max(1, workers), nullptr, nullptr,
              [&](int i) { closeShard(static_cast<std::size_t>(i)); });
  base::Status first;
  for (const base::Status& st : results)
    if (!st && first) first = st;
  if (save && first) persistWatchEpochAtClose();
  if (dicts_) dicts_->reg.closePins();
  return first;
}

}  // namespace rovel::collections
