// Decoded record bodies of compressed segments, kept between scans.
//
// A full scan of a compressed table decodes every record it visits, and a
// small record's zstd frame costs about as much to open as the rest of its
// judgement. Frames never move and are only appended, so the decoded body of
// a frame at an offset of a segment's arena stays what it is for as long as
// the segment lives: a forward walk of a window that decoded its records
// publishes them, and later walks of that segment read them from here. The
// cache holds at most decodedBodyCacheLimit() bytes in all; once full it
// admits nothing more (a scan that cycles through more than it holds would
// otherwise evict what the next scan needs), and entries leave with their
// segments. Safe from any number of threads.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/shard/window.h"
#include "rovel/collections/wire/access.h"

namespace rovel::collections {

// The most bytes the cache holds (VELMARDB_DECODED_CACHE); below zero, a
// quarter of the server's memory budget; 0 keeps nothing.
void setDecodedBodyCacheBytes(std::int64_t bytes);
std::int64_t decodedBodyCacheLimit();
// The bytes held now.
std::int64_t decodedBodyCacheHeld();

// A held body's layout (wire::EntryLayout): its shape, the names of its
// entries in order shared by the bodies that spell them alike, and where each
// value node starts.
using bodyShape = wire::EntryShape;
using bodyLayout = wire::EntryLayout;

// The decoded bodies of one segment's frames that one walk decoded, by
// ascending offset.
class decodedBodies {
 public:
  ~decodedBodies();
  // The body of the frame at off, if held; hint is where the last answer
  // was found, for a walk that moves on frame by frame. With lay, also its
  // layout (lay->shape none when it has none).
  // Inline: a scan asks it for every record it reads, and an optional handed
  // back through memory costs a stalled load there.
  [[gnu::always_inline]] std::optional<std::string_view> find(std::uint32_t off, std::size_t& hint, bodyLayout* lay = nullptr) const {
    const std::size_t n = offs_.size();
    std::size_t i = hint;
    // A forward walk meets the held frames in order, passing over those its
    // snapshot does not see.
    if (i >= n || offs_[i] > off) {
      i = static_cast<std::size_t>(std::lower_bound(offs_.begin(), offs_.end(), off) - offs_.begin());
    } else {
      for (int step = 0; i < n && offs_[i] < off; step++, i++) {
        if (step == 8) {
          i = static_cast<std::size_t>(
              std::lower_bound(offs_.begin() + static_cast<std::ptrdiff_t>(i), offs_.end(), off) - offs_.begin());
          break;
        }
      }
    }
    if (i >= n || offs_[i] != off) return std::nullopt;
    hint = i + 1;
    // The bodies lie one after another; the walk reads each soon after this.
    if (i + kFetchAhead < n) __builtin_prefetch(bytes_.data() + starts_[i + kFetchAhead]);
    if (lay != nullptr) {
      const std::uint16_t sh = shapeOf_[i];
      lay->shape = sh == kNoShape ? nullptr : &shapes_[sh];
      lay->gen = gen_;
      lay->shapeNo = sh;
      lay->starts = nodes_.data() + nodesAt_[i];
      lay->size = starts_[i + 1] - starts_[i];
    }
    return std::string_view(bytes_.data() + starts_[i], starts_[i + 1] - starts_[i]);
  }
  // The window's fill mark when they were gathered.
  std::uint64_t end() const { return end_; }
  // Whether their segment is gone.
  bool expired() const { return seg_.expired(); }

 private:
  friend class decodedBodiesBuilder;
  friend std::shared_ptr<const decodedBodies> cachedBodies(const SegWindow& w);
  std::weak_ptr<Segment> seg_;
  const char* base_ = nullptr;  // the arena the offsets are of
  std::uint64_t end_ = 0;
  std::vector<std::uint32_t> offs_;
  std::vector<std::uint32_t> starts_;  // offs_.size() + 1 bounds into bytes_
  std::string bytes_;
  // Each body's shape (kNoShape: none) and its first node start in nodes_.
  static constexpr std::uint16_t kNoShape = 0xFFFF;
  // Bodies fetched ahead of the walk: a few records' judgement covers a miss.
  static constexpr std::size_t kFetchAhead = 8;
  std::vector<std::uint16_t> shapeOf_;
  std::vector<std::uint32_t> nodesAt_;
  std::vector<std::uint16_t> nodes_;
  std::vector<bodyShape> shapes_;
  std::uint64_t gen_ = 0;
  std::int64_t charged_ = 0;
};

// The bodies a walk of w may read: null when none are held for its segment
// and arena.
std::shared_ptr<const decodedBodies> cachedBodies(const SegWindow& w);

// Gathers the bodies one forward walk of a window decodes.
class decodedBodiesBuilder {
 public:
  // Starts gathering for w when that pays: the cache has room, the segment
  // is a persistent one, and what is held for it (held, possibly null)
  // misses a good part of the window.
  void startIfWorth(const SegWindow& w, const decodedBodies* held);
  // What a walk of w reads: the bodies held for it, or none when this walk
  // gathers them instead (gather: the walk may, being a forward one).
  std::shared_ptr<const decodedBodies> heldOrStart(const SegWindow& w, bool gather);
  bool active() const { return b_ != nullptr; }
  // The next decoded body of the walk (offsets ascending).
  void add(std::uint32_t off, std::string_view body);
  // Publishes what was gathered for w, when the walk ran to its end.
  void finish(const SegWindow& w, bool complete);

 private:
  std::shared_ptr<decodedBodies> b_;
  // Shapes by their names and prefixes, while gathering.
  absl::flat_hash_map<std::string, std::uint16_t> shapeIDs_;
  std::string shapeKey_;
  std::uint16_t lastShape_ = 0;
  std::vector<std::uint16_t> starts_;
  std::vector<std::string_view> names_;
  std::vector<std::uint32_t> prefixes_;
  void layOut(std::string_view body);
};

}  // namespace rovel::collections
