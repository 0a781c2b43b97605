// Snapshots and segment windows of a shard (see shard.h and window.h).
#include <algorithm>
#include <shared_mutex>

#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

Shard::Snapshot Shard::snapshot() const {
  std::shared_lock lock(mu_);
  Snapshot s;
  // A scan acts on what it reads, so it stops before commits still syncing.
  s.seq = visibleSeqLocked();
  s.windows = buildWindowsFromLocked(s.seq, 0);
  return s;
}

Shard::Snapshot Shard::snapshotCommitted() const {
  std::shared_lock lock(mu_);
  Snapshot s;
  s.seq = commitSeq();
  s.windows = buildWindowsFromLocked(s.seq, 0);
  return s;
}

WindowSet Shard::snapshotAt(std::uint64_t seq) const {
  std::shared_lock lock(mu_);
  return buildWindowsFromLocked(seq, 0);
}

WindowSet Shard::buildWindowsFromLocked(std::uint64_t seq, std::size_t first) const {
  first = std::min(first, segs_.size());
  WindowSet out;
  out.reserve(segs_.size() - first);
  const bool shardCtFree = ctSegmentsStandAlone() || ctShardProvenLocked();
  for (std::size_t i = first; i < segs_.size(); i++) {
    const std::shared_ptr<Segment>& sg = segs_[i];
    if (!sg) continue;
    const std::uint64_t used = sg->used();
    if (used == 0 || seq < sg->minSeq()) continue;
    if (sg->dead() >= static_cast<std::int64_t>(used) && seq >= sg->maxSup()) continue;
    sg->pin();
    SegWindow w;
    w.data = std::string_view(sg->data(), static_cast<std::size_t>(used));
    w.used = used;
    w.segCodec = sg->codec();
    w.seg = sg;
    w.dmg = sg->damage.load();
    w.ctFree = shardCtFree && ctProven(*sg, used);
    w.active = sg == act_;
    // The tail before the index: see publishSegIndex.
    w.tail = sg->tail.load(std::memory_order_acquire);
    w.idx = sg->idx.load(std::memory_order_acquire);
    w.zones = sg->zones.load(std::memory_order_acquire);
    out.addPinned(std::move(w));
  }
  return out;
}

bool Shard::ctShardProvenLocked() const {
  for (const auto& sg : segs_) {
    if (sg && sg->used() > 0 && !ctProven(*sg, sg->used())) return false;
  }
  return true;
}

PinnedSegments Shard::pinWithRecords(const std::function<bool(const Segment&)>& filter) const {
  std::shared_lock lock(mu_);
  PinnedSegments out;
  for (const auto& sg : segs_) {
    if (!sg || sg->used() == 0 || !filter(*sg)) continue;
    sg->pin();
    out.addPinned(sg);
  }
  return out;
}

PinnedSegments Shard::pinSealed(const std::function<bool(const Segment&)>& filter) const {
  std::shared_lock lock(mu_);
  PinnedSegments out;
  for (const auto& sg : segs_) {
    if (!sg || sg == act_ || sg->used() == 0) continue;
    if (filter && !filter(*sg)) continue;
    sg->pin();
    out.addPinned(sg);
  }
  return out;
}

}  // namespace rovel::collections
