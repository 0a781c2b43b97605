// Segment windows: the pinned read views of a shard's segments that a reader
// takes under the shard's read lock (a snapshot) and then walks without any
// lock. A window captures the segment's fill mark; frames appended after the
// snapshot lie past it and are never read through the window. While a window
// lives its segment is neither unmapped nor deleted and the bytes below the
// captured mark do not change except the sup words (atomic) and chain fields.
//
// A WindowSet owns the pins of its windows and releases them when it is
// destroyed or released; a segment retired or closed meanwhile is reaped or
// unmapped at the last release. Not safe to share between threads; its bytes
// may be read by any thread while it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

class readIndex;

struct SegWindow {
  std::string_view data;  // the arena
  std::uint64_t used = 0;  // fill mark at snapshot time
  const Codec* segCodec = nullptr;
  std::shared_ptr<Segment> seg;
  const DamageSet* dmg = nullptr;
  // The window's records are proven not to name the current time.
  bool ctFree = false;
  // The segment was the shard's active segment.
  bool active = false;
  // The segment's index at snapshot time, or none; it covers the frames
  // below its own extent (coveredUpto), which may lie short of `used`.
  std::shared_ptr<const readIndex> idx;
  // The segment's tail index at snapshot time (Segment::tail), or none; it
  // answers only where it starts at idx's end (index/seg_index.h tailPairs).
  std::shared_ptr<const readIndex> tail;
  // The segment's zone map at snapshot time, or none.
  std::shared_ptr<const zoneMap> zones;
};

class WindowSet {
 public:
  WindowSet() = default;
  WindowSet(WindowSet&& o) noexcept : w_(std::move(o.w_)) { o.w_.clear(); }
  WindowSet& operator=(WindowSet&& o) noexcept {
    if (this != &o) {
      release();
      w_ = std::move(o.w_);
      o.w_.clear();
    }
    return *this;
  }
  WindowSet(const WindowSet&) = delete;
  WindowSet& operator=(const WindowSet&) = delete;
  ~WindowSet() { release(); }

  // Takes over one pin of w.seg (the caller pinned it).
  void addPinned(SegWindow w) { w_.push_back(std::move(w)); }
  // Releases every pin; the set is empty afterwards.
  void release() {
    for (auto& w : w_) w.seg->unpin();
    w_.clear();
  }

  const std::vector<SegWindow>& windows() const { return w_; }
  std::size_t size() const { return w_.size(); }
  bool empty() const { return w_.empty(); }
  const SegWindow& operator[](std::size_t i) const { return w_[i]; }
  auto begin() const { return w_.begin(); }
  auto end() const { return w_.end(); }
  void reserve(std::size_t n) { w_.reserve(n); }

 private:
  std::vector<SegWindow> w_;
};

// Segments pinned by pinSealed; unpinned when destroyed.
class PinnedSegments {
 public:
  PinnedSegments() = default;
  PinnedSegments(PinnedSegments&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  PinnedSegments& operator=(PinnedSegments&&) = delete;
  PinnedSegments(const PinnedSegments&) = delete;
  ~PinnedSegments() { unpinAll(); }
  void addPinned(std::shared_ptr<Segment> s) { s_.push_back(std::move(s)); }
  void unpinAll() {
    for (auto& s : s_) s->unpin();
    s_.clear();
  }
  const std::vector<std::shared_ptr<Segment>>& segments() const { return s_; }

 private:
  std::vector<std::shared_ptr<Segment>> s_;
};

}  // namespace rovel::collections
