// A shard's time checkpoints, retention floors and leases (see shard.h).
#include <algorithm>
#include <shared_mutex>

#include "rovel/collections/shard/shard.h"

namespace rovel::collections {
namespace {

// Clamps a clock at or below zero to 0, as casting -5 would give a time near 2^64.
std::uint64_t nowMs() {
  const std::int64_t ms = StoreMillis();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// Takes mu_ itself, so the caller must not hold it. Markers in known are reused only if the
// segment's used size still matches; a segment that has grown since is scanned again.
void Shard::rebuildTimeIndex(const std::vector<SegTimeMarkers>& known) {
  std::shared_lock l(mu_);
  std::vector<TimeSeqEntry> found;
  for (const auto& seg : segs_) {
    if (!seg) continue;
    const auto k = std::find_if(known.begin(), known.end(), [&](const SegTimeMarkers& m) {
      return m.seg == seg.get() && m.used == seg->used();
    });
    if (k != known.end()) {
      found.insert(found.end(), k->entries.begin(), k->entries.end());
      continue;
    }
    collectTimeMarkers(std::string_view(seg->data(), seg->used()), seg->persistent(), found);
  }
  tseq_.rebuild(std::move(found), commitSeq());
}

Duration Shard::checkpointInterval() const {
  Duration interval{0};
  if (cfg_.tt != nullptr) {
    if (auto tt = cfg_.tt->load(std::memory_order_acquire)) interval = tt->interval;
  }
  // Watch catch-up across deletions needs checkpoints of its own, at least a
  // minute apart at most.
  const Duration retain = watchRetain();
  if (retain.count() > 0 && pub_ != nullptr) {
    const Duration capped = std::min<Duration>(retain, std::chrono::seconds(60));
    // An interval of 0 means none is set, so the watch's value wins. Five minutes with an hour of
    // retention gives 60 seconds; 10 seconds stays.
    if (interval.count() <= 0 || capped < interval) interval = capped;
  }
  return interval.count() > 0 ? interval : Duration{0};
}

// A checkpoint enters the index only after its marker is written, so a rebuild can find it again.
void Shard::maybeCheckpointLocked(std::uint64_t seq) {
  const Duration interval = checkpointInterval();
  if (interval.count() <= 0) return;
  const std::uint64_t now = nowMs();
  if (!tseq_.due(now, interval)) return;
  // The marker lets an open rebuild the index from the segments.
  if (writeMarker(seq, now)) tseq_.record(seq, now);
}

// The lowest bound wins: commit 100, time floor 80 and lease 65 give 65.
std::uint64_t Shard::retainFloorLocked() const {
  std::uint64_t floor = commitSeq();
  if (cfg_.tt != nullptr) {
    if (auto tt = cfg_.tt->load(std::memory_order_acquire))
      floor = std::min(floor, tseq_.retainFloor(nowMs(), tt->maxDistance));
  }
  if (auto lease = leases_.floor()) floor = std::min(floor, *lease);
  return floor;
}

// Without retention or a publisher, watches hold nothing back.
std::uint64_t Shard::watchFloorLocked() const {
  const Duration retain = watchRetain();
  if (retain.count() <= 0 || pub_ == nullptr) return commitSeq();
  return tseq_.retainFloor(nowMs(), retain);
}

// When applies is false, the leases are not consulted.
bool Shard::reclaimDeferredLocked(bool applies) {
  if (!applies) return false;
  return leases_.deferReclaim(commitSeq());
}

}  // namespace rovel::collections
