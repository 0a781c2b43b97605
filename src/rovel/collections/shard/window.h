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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

class readIndex;

// A window's pointer to its segment, index, tail or zone map. A snapshot
// borrows it from the shard's view, which the window set holds: copying it
// then touches no reference count, where every query's snapshot of every
// segment would otherwise bump counters that all readers share. A value made
// from a shared_ptr (a window built outside a snapshot) owns it. Converting
// to a shared_ptr takes a real reference, so what a caller keeps beyond the
// window set stays alive.
template <typename T>
class WindowPtr {
 public:
  WindowPtr() = default;
  WindowPtr(std::nullptr_t) {}  // NOLINT: as a shared_ptr converts
  WindowPtr(std::shared_ptr<T> own) : own_(std::move(own)), p_(own_.get()) {}  // NOLINT
  // Borrows *src, which outlives every copy.
  static WindowPtr Borrow(const std::shared_ptr<T>& src) {
    WindowPtr w;
    w.p_ = src.get();
    w.src_ = &src;
    return w;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A real reference to the object.
  std::shared_ptr<T> shared() const { return src_ != nullptr ? *src_ : own_; }
  template <typename U>
    requires std::is_convertible_v<T*, U*>
  operator std::shared_ptr<U>() const {  // NOLINT: used where the shared_ptr was
    return shared();
  }

  friend bool operator==(const WindowPtr& a, std::nullptr_t) { return a.p_ == nullptr; }
  friend bool operator==(const WindowPtr& a, const WindowPtr& b) { return a.p_ == b.p_; }
  template <typename U>
  friend bool operator==(const WindowPtr& a, const std::shared_ptr<U>& b) {
    return a.p_ == b.get();
  }

 private:
  std::shared_ptr<T> own_;
  T* p_ = nullptr;
  const std::shared_ptr<T>* src_ = nullptr;
};

// What a shard's snapshot shares between its windows (Shard::view): the
// segments and what they had published when it was made. Immutable.
struct ShardView {
  struct Seg {
    std::shared_ptr<Segment> seg;  // null where the shard's slot is
    std::shared_ptr<const readIndex> idx, tail;
    std::shared_ptr<const zoneMap> zones;
    // The slots' store counts, each read before its value.
    std::uint64_t idxGen = 0, tailGen = 0, zonesGen = 0;
  };
  std::vector<Seg> segs;  // by the shard's slot
  const Segment* act = nullptr;
};

struct SegWindow {
  std::string_view data;  // the arena
  std::uint64_t used = 0;  // fill mark at snapshot time
  const Codec* segCodec = nullptr;
  WindowPtr<Segment> seg;
  const DamageSet* dmg = nullptr;
  // The window's records are proven not to name the current time.
  bool ctFree = false;
  // The segment was the shard's active segment.
  bool active = false;
  // The segment's index at snapshot time, or none; it covers the frames
  // below its own extent (coveredUpto), which may lie short of `used`.
  WindowPtr<const readIndex> idx;
  // The segment's tail index at snapshot time (Segment::tail), or none; it
  // answers only where it starts at idx's end (index/seg_index.h tailPairs).
  WindowPtr<const readIndex> tail;
  // The segment's zone map at snapshot time, or none.
  WindowPtr<const zoneMap> zones;
};

class WindowSet {
 public:
  WindowSet() = default;
  WindowSet(WindowSet&& o) noexcept : w_(std::move(o.w_)), views_(std::move(o.views_)) {
    o.w_.clear();
    o.views_.clear();
  }
  WindowSet& operator=(WindowSet&& o) noexcept {
    if (this != &o) {
      release();
      w_ = std::move(o.w_);
      views_ = std::move(o.views_);
      o.w_.clear();
      o.views_.clear();
    }
    return *this;
  }
  WindowSet(const WindowSet&) = delete;
  WindowSet& operator=(const WindowSet&) = delete;
  ~WindowSet() { release(); }

  // Takes over one pin of w.seg (the caller pinned it).
  void addPinned(SegWindow w) { w_.push_back(std::move(w)); }
  // Keeps v alive as long as the set: its windows borrow from it.
  void holdView(std::shared_ptr<const ShardView> v) { views_.push_back(std::move(v)); }
  // Releases every pin; the set is empty afterwards.
  void release() {
    for (auto& w : w_) w.seg->unpin();
    w_.clear();
    views_.clear();
  }
  // Unpins and drops the windows drop says so of, keeping the others' order.
  template <typename Pred>
  void dropIf(Pred drop) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < w_.size(); i++) {
      if (drop(std::as_const(w_[i]))) {
        w_[i].seg->unpin();
        continue;
      }
      if (n != i) w_[n] = std::move(w_[i]);
      n++;
    }
    w_.resize(n);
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
  std::vector<std::shared_ptr<const ShardView>> views_;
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
