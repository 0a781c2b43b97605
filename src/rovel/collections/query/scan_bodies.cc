#include "rovel/collections/query/scan_bodies.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/memory_budget.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/wire/access.h"

namespace rovel::collections {

namespace {

struct bodyCache {
  std::shared_mutex mu;
  absl::flat_hash_map<const Segment*, std::shared_ptr<const decodedBodies>> bySeg;
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> limit{-1};
  std::atomic<std::int64_t> lastSweep{0};  // steady clock, milliseconds
};

bodyCache& theCache() {
  static bodyCache* c = new bodyCache;
  return *c;
}

// A window whose held bodies end this close to its fill mark is not
// gathered again: a table's active segment grows a little between scans.
constexpr std::uint64_t kRegatherMinBytes = std::uint64_t{64} << 10;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drops the entries of segments that are gone; the caller holds the lock.
void sweepLocked(bodyCache& c) {
  absl::erase_if(c.bySeg, [](const auto& e) { return e.second->expired(); });
}

}  // namespace

// The default follows the memory budget as it is when the limit is set, or
// first read: every window's walk reads the limit, and the budget's own is
// behind its lock.
void setDecodedBodyCacheBytes(std::int64_t bytes) {
  theCache().limit.store(bytes >= 0 ? bytes : base::MemoryBudget::Server().Limit() / 4, std::memory_order_relaxed);
}

std::int64_t decodedBodyCacheLimit() {
  std::int64_t l = theCache().limit.load(std::memory_order_relaxed);
  if (l < 0) {
    const std::int64_t def = base::MemoryBudget::Server().Limit() / 4;
    theCache().limit.compare_exchange_strong(l, def, std::memory_order_relaxed);
    l = theCache().limit.load(std::memory_order_relaxed);
  }
  return l;
}

std::int64_t decodedBodyCacheHeld() { return theCache().held.load(std::memory_order_relaxed); }

decodedBodies::~decodedBodies() {
  if (charged_ > 0) theCache().held.fetch_sub(charged_, std::memory_order_relaxed);
}

std::shared_ptr<const decodedBodies> cachedBodies(const SegWindow& w) {
  // A cache turned off serves nothing it still holds.
  if (w.seg == nullptr || decodedBodyCacheLimit() <= 0) return nullptr;
  bodyCache& c = theCache();
  std::shared_lock l(c.mu);
  auto it = c.bySeg.find(w.seg.get());
  if (it == c.bySeg.end()) return nullptr;
  const decodedBodies& b = *it->second;
  // The same segment object (an address may be reused by a later one) over
  // the same arena.
  if (b.base_ != w.data.data() || b.seg_.lock() != w.seg) return nullptr;
  return it->second;
}

std::shared_ptr<const decodedBodies> decodedBodiesBuilder::heldOrStart(const SegWindow& w, bool gather) {
  std::shared_ptr<const decodedBodies> held = cachedBodies(w);
  if (gather) startIfWorth(w, held.get());
  if (active()) held.reset();
  return held;
}

void decodedBodiesBuilder::startIfWorth(const SegWindow& w, const decodedBodies* held) {
  b_.reset();
  if (w.seg == nullptr || !w.seg->persistent()) return;
  const std::int64_t limit = decodedBodyCacheLimit();
  if (limit <= 0) return;
  bodyCache& c = theCache();
  // A window's bodies take about its bytes. With less room left than half of
  // them, what a walk gathered would be dropped at its end, on every walk.
  if (limit - c.held.load(std::memory_order_relaxed) < static_cast<std::int64_t>(w.used / 2)) {
    // The entries of dropped segments are let go now and then, so that a
    // full cache makes room again once its tables are gone.
    const std::int64_t now = nowMs();
    std::int64_t last = c.lastSweep.load(std::memory_order_relaxed);
    if (now - last < 1000 || !c.lastSweep.compare_exchange_strong(last, now)) return;
    std::unique_lock l(c.mu);
    sweepLocked(c);
    return;
  }
  if (held != nullptr && held->end() + std::max(held->end() / 8, kRegatherMinBytes) >= w.used) return;
  static std::atomic<std::uint64_t> gens{0};
  b_ = std::make_shared<decodedBodies>();
  b_->gen_ = gens.fetch_add(1, std::memory_order_relaxed) + 1;
  shapeIDs_.clear();
  lastShape_ = decodedBodies::kNoShape;
  b_->seg_ = w.seg.shared();
  b_->base_ = w.data.data();
  b_->end_ = w.used;
  b_->starts_.push_back(0);
}

void decodedBodiesBuilder::add(std::uint32_t off, std::string_view body) {
  decodedBodies& b = *b_;
  if (!b.offs_.empty() && off <= b.offs_.back()) return;  // only ascending offsets are found
  b.offs_.push_back(off);
  b.bytes_.append(body);
  b.starts_.push_back(static_cast<std::uint32_t>(b.bytes_.size()));
  layOut(body);
  // A window's bodies stay within 32-bit bounds; past them nothing is kept.
  if (b.bytes_.size() > UINT32_MAX / 2 || b.nodes_.size() > UINT32_MAX / 2) b_.reset();
}

// Records the layout of the body just added, under the shape of its names.
void decodedBodiesBuilder::layOut(std::string_view body) {
  decodedBodies& b = *b_;
  b.nodesAt_.push_back(static_cast<std::uint32_t>(b.nodes_.size()));
  b.shapeOf_.push_back(decodedBodies::kNoShape);
  // Node starts are 16-bit, and a table's segments hold few shapes.
  constexpr std::size_t kMaxShapes = 1024;
  if (body.size() > 0xFFFF) return;
  // Records mostly come in runs of one shape: the entries are compared with
  // the last shape's as they are read, and a shape is only spelt out, and
  // looked up, when they differ.
  const bodyShape* prev = lastShape_ < b.shapes_.size() ? &b.shapes_[lastShape_] : nullptr;
  bool same = prev != nullptr;
  names_.clear();
  prefixes_.clear();
  starts_.clear();
  std::size_t last = 0;
  wire::NameLookup look;
  look.Reset(body);
  const bool read = look.Entries([&](std::string_view name, std::size_t nodeStart, std::size_t nodeEnd) {
    const auto prefix = static_cast<std::uint32_t>(nodeStart - last);
    const std::size_t j = starts_.size();
    same = same && j < prev->names.size() && prev->prefix[j] == prefix && prev->names[j] == name;
    names_.push_back(name);
    prefixes_.push_back(prefix);
    starts_.push_back(static_cast<std::uint16_t>(nodeStart));
    last = nodeEnd;
  });
  // The nodes must tile the body from the first entry to its end, so that
  // each one's end is the next one's start less its prefix.
  if (!read || (!starts_.empty() && last != body.size())) return;
  std::uint16_t id = lastShape_;
  if (!same || starts_.size() != prev->names.size()) {
    shapeKey_.clear();
    for (std::size_t j = 0; j < names_.size(); j++) {
      shapeKey_.append(reinterpret_cast<const char*>(&prefixes_[j]), sizeof prefixes_[j]);
      shapeKey_.append(names_[j]);
      shapeKey_.push_back('\0');
    }
    auto it = shapeIDs_.find(shapeKey_);
    if (it != shapeIDs_.end()) {
      id = it->second;
    } else {
      if (b.shapes_.size() >= kMaxShapes) return;
      id = static_cast<std::uint16_t>(b.shapes_.size());
      bodyShape sh;
      sh.names.assign(names_.begin(), names_.end());
      sh.prefix = prefixes_;
      b.shapes_.push_back(std::move(sh));
      shapeIDs_.emplace(shapeKey_, id);
    }
    lastShape_ = id;
  }
  b.shapeOf_.back() = id;
  b.nodes_.insert(b.nodes_.end(), starts_.begin(), starts_.end());
}

void decodedBodiesBuilder::finish(const SegWindow& w, bool complete) {
  std::shared_ptr<decodedBodies> b = std::move(b_);
  if (!complete || b == nullptr || b->offs_.empty()) return;
  b->offs_.shrink_to_fit();
  b->starts_.shrink_to_fit();
  b->bytes_.shrink_to_fit();
  b->shapeOf_.shrink_to_fit();
  b->nodesAt_.shrink_to_fit();
  b->nodes_.shrink_to_fit();
  std::int64_t shapes = 0;
  for (const bodyShape& sh : b->shapes_) {
    shapes += static_cast<std::int64_t>(sizeof sh + 36 * sh.names.size());
    for (const std::string& n : sh.names) shapes += static_cast<std::int64_t>(n.capacity());
  }
  const auto charge = static_cast<std::int64_t>(
      sizeof(decodedBodies) + b->bytes_.capacity() + 4 * (b->offs_.capacity() + b->starts_.capacity()) +
      2 * (b->shapeOf_.capacity() + b->nodes_.capacity()) + 4 * b->nodesAt_.capacity()) + shapes;
  bodyCache& c = theCache();
  std::unique_lock l(c.mu);
  sweepLocked(c);
  if (c.held.load(std::memory_order_relaxed) + charge > decodedBodyCacheLimit()) return;
  b->charged_ = charge;
  c.held.fetch_add(charge, std::memory_order_relaxed);
  // A replaced entry is let go once its last reader is done with it.
  c.bySeg[w.seg.get()] = std::move(b);
}

}  // namespace rovel::collections
