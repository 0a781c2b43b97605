// Snapshots and segment windows of a shard (see shard.h and window.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

Shard::Snapshot Shard::snapshot() const {
  std::shared_lock lock(mu_);
  Snapshot s;
  // A scan acts on what it reads, so it stops before commits still syncing.
  s.seq = visibleSeqLocked();
  std::size_t leftOut = 0;
  s.windows = buildWindowsFromLocked(s.seq, 0, &leftOut);
  s.whole = leftOut == 0;
  return s;
}

Shard::Snapshot Shard::snapshotCommitted() const {
  std::shared_lock lock(mu_);
  Snapshot s;
  s.seq = commitSeq();
  std::size_t leftOut = 0;
  s.windows = buildWindowsFromLocked(s.seq, 0, &leftOut);
  s.whole = leftOut == 0;
  return s;
}

WindowSet Shard::snapshotAt(std::uint64_t seq) const {
  std::shared_lock lock(mu_);
  return buildWindowsFromLocked(seq, 0);
}

namespace {

// Whether v still is what the shard holds: the same segment in every slot,
// the same active segment, and no store to any segment's index, tail or zone
// map since v read them. The caller holds the shard's lock, so the slots
// cannot change meanwhile.
bool viewCurrent(const ShardView& v, const std::vector<std::shared_ptr<Segment>>& segs, const Segment* act) {
  if (v.act != act || v.segs.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); i++) {
    const ShardView::Seg& e = v.segs[i];
    const Segment* sg = segs[i].get();
    if (e.seg.get() != sg) return false;
    if (sg == nullptr) continue;
    // The tail before the index, as a fresh read takes them.
    if (sg->tail.generation() != e.tailGen || sg->idx.generation() != e.idxGen ||
        sg->zones.generation() != e.zonesGen)
      return false;
  }
  return true;
}

}  // namespace

namespace {

// Each thread's last view of each shard it read, held weakly, asked before
// the shard's slot: a load from the slot takes a stripe's lock and a count
// of the view, where a weak pointer's lock is the count alone. Weak, so that
// a view the shard let go does not keep its segments. Direct-mapped by the
// shard's address; another shard at the same address only finds a view that
// is not current for it.
struct threadView {
  const void* shard = nullptr;
  std::weak_ptr<const ShardView> v;
};
constexpr std::size_t kThreadViews = 64;
thread_local std::array<threadView, kThreadViews> tViews;

threadView& threadViewOf(const void* shard) {
  return tViews[(reinterpret_cast<std::uintptr_t>(shard) >> 6) % kThreadViews];
}

}  // namespace

std::shared_ptr<const ShardView> Shard::viewLocked() const {
  threadView& mine = threadViewOf(this);
  if (mine.shard == this) {
    if (std::shared_ptr<const ShardView> v = mine.v.lock(); v && viewCurrent(*v, segs_, act_.get())) return v;
  }
  std::shared_ptr<const ShardView> v = view_.load();
  if (v && viewCurrent(*v, segs_, act_.get())) {
    mine = threadView{this, v};
    return v;
  }
  auto made = std::make_shared<ShardView>();
  made->act = act_.get();
  made->segs.resize(segs_.size());
  for (std::size_t i = 0; i < segs_.size(); i++) {
    const std::shared_ptr<Segment>& sg = segs_[i];
    if (!sg) continue;
    ShardView::Seg& e = made->segs[i];
    e.seg = sg;
    // Each count before its value: a store between them makes the view
    // stale at once, never current with an older value. The tail before the
    // index: see publishSegIndex.
    e.tailGen = sg->tail.generation();
    e.tail = sg->tail.load(std::memory_order_acquire);
    e.idxGen = sg->idx.generation();
    e.idx = sg->idx.load(std::memory_order_acquire);
    e.zonesGen = sg->zones.generation();
    e.zones = sg->zones.load(std::memory_order_acquire);
  }
  v = std::move(made);
  // Racing readers may each store theirs: any is checked before it is used.
  view_.store(v);
  mine = threadView{this, v};
  return v;
}

void Shard::dropViewLocked() { view_.store(nullptr); }

WindowSet Shard::buildWindowsFromLocked(std::uint64_t seq, std::size_t first, std::size_t* leftOut) const {
  first = std::min(first, segs_.size());
  WindowSet out;
  out.reserve(segs_.size() - first);
  const bool shardCtFree = ctSegmentsStandAlone() || ctShardProvenLocked();
  std::shared_ptr<const ShardView> view;
  for (std::size_t i = first; i < segs_.size(); i++) {
    const std::shared_ptr<Segment>& sg = segs_[i];
    if (!sg) continue;
    const std::uint64_t used = sg->used();
    if (used == 0) continue;
    if (seq < sg->minSeq() || (sg->dead() >= static_cast<std::int64_t>(used) && seq >= sg->maxSup())) {
      if (leftOut != nullptr) ++*leftOut;
      continue;
    }
    if (!view) {
      view = viewLocked();
      out.holdView(view);
    }
    const ShardView::Seg& e = view->segs[i];
    sg->pin();
    SegWindow w;
    w.data = std::string_view(sg->data(), static_cast<std::size_t>(used));
    w.used = used;
    w.segCodec = sg->codec();
    w.seg = WindowPtr<Segment>::Borrow(e.seg);
    w.dmg = sg->damage.load();
    w.ctFree = shardCtFree && ctProven(*sg, used);
    w.active = sg == act_;
    w.tail = WindowPtr<const readIndex>::Borrow(e.tail);
    w.idx = WindowPtr<const readIndex>::Borrow(e.idx);
    w.zones = WindowPtr<const zoneMap>::Borrow(e.zones);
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
