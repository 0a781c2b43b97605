#include "rovel/collections/colexec/col_active.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/window.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

namespace {

// Below this fill (or a quarter of a smaller segment's arena) a window is
// read as records: building its copy would cost more than it saves.
constexpr std::uint64_t kMinCopyBytes = 256 << 10;
// What the held copies may cover in all, and how many there may be: an
// active segment is at most one per shard and table (16 of at most 8 MiB for
// a table of the default shape), so these bound only many tables at once;
// the copies are memory of their own, beside the mapped segments.
constexpr std::uint64_t kMaxCoveredBytes = std::uint64_t{512} << 20;
constexpr std::size_t kMaxCopies = 512;

struct heldCopy {
  const Segment* key = nullptr;
  std::weak_ptr<Segment> seg;
  std::uint64_t gen = 0;  // the columnar state it was built under
  std::uint64_t end = 0;  // the fill mark it was built (or tried) at
  std::shared_ptr<const colSegment> cs;  // null: the build failed at end
  bool building = false;
  std::uint64_t used = 0;  // when last asked for, to drop the least used
};

std::mutex copiesMu;
std::vector<heldCopy>& copies() {
  static auto* v = new std::vector<heldCopy>();
  return *v;
}
std::uint64_t askTick = 0;  // guarded by copiesMu

bool sameSegment(const heldCopy& h, const std::shared_ptr<Segment>& seg) {
  return h.key == seg.get() && !h.seg.owner_before(seg) && !seg.owner_before(h.seg);
}

// Whether a copy's segment no longer needs it: gone, or given a columnar
// form of its own (it sealed and was converted or copied). The segment is
// kept in held, so that none is destroyed under copiesMu.
bool outlived(const heldCopy& h, std::vector<std::shared_ptr<Segment>>& held) {
  auto seg = h.seg.lock();
  if (seg == nullptr) return true;
  const bool own = seg->colblk.load(std::memory_order_acquire) != nullptr;
  held.push_back(std::move(seg));
  return own;
}

// Drops what no segment needs, then the least recently asked for copies past
// the bounds. Called with copiesMu held; held is released after it.
void trimCopies(std::vector<std::shared_ptr<Segment>>& held) {
  auto& v = copies();
  std::erase_if(v, [&held](const heldCopy& h) { return !h.building && outlived(h, held); });
  const auto covered = [&v] {
    std::uint64_t n = 0;
    for (const heldCopy& h : v) n += h.cs ? h.end : 0;
    return n;
  };
  while (v.size() > kMaxCopies || covered() > kMaxCoveredBytes) {
    auto victim = v.end();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it->building && (victim == v.end() || it->used < victim->used)) victim = it;
    }
    if (victim == v.end()) return;
    v.erase(victim);
  }
}

// Just past the last frame a copy gives a row: what it covers.
std::uint64_t copyEnd(const colSegment& cs) { return std::uint64_t{cs.offsetAt(cs.rows() - 1)} + 1; }

// The copy, when its every row lies below w's fill mark (a frame starting
// below it ends at or below it); else null.
std::shared_ptr<const colSegment> usableFor(const std::shared_ptr<const colSegment>& cs, const SegWindow& w) {
  return cs != nullptr && copyEnd(*cs) <= w.used ? cs : nullptr;
}

// A copy built at end still serves a window filled to used: all its rows
// lie below the window's fill mark, and the frames after it, read as
// records, are at most an eighth of the window.
bool serves(const heldCopy& h, std::uint64_t used) { return h.end <= used && (used - h.end) * 8 <= used; }

}  // namespace

bool activeCopyFits(const Collection& c, const SegWindow& w) {
  if (!w.active || w.seg == nullptr || w.used > UINT32_MAX) return false;
  if (w.used < std::min<std::uint64_t>(kMinCopyBytes, w.seg->capacity() / 4)) return false;
  if (!c.hasIntern() || c.hasParents()) return false;
  return w.seg->colblk.load(std::memory_order_acquire) == nullptr;
}

namespace {

// What a copy of w would be built from: the columnar state and the
// segment; none when w is to be read as records.
struct copyAsk {
  std::shared_ptr<const schemaScanState> st;
  std::shared_ptr<Segment> seg;
};
std::optional<copyAsk> askFor(const Collection& c, const SegWindow& w) {
  if (!activeCopyFits(c, w)) return std::nullopt;
  copyAsk a{c.schemaScanNow(), w.seg.shared()};
  if (a.st == nullptr || a.st->schema == nullptr || a.seg == nullptr) return std::nullopt;
  return a;
}

// The held entry of seg, or the end; with copiesMu held.
std::vector<heldCopy>::iterator heldOf(const std::shared_ptr<Segment>& seg) {
  auto& v = copies();
  return std::find_if(v.begin(), v.end(), [&](const heldCopy& h) { return sameSegment(h, seg); });
}

}  // namespace

bool activeCopyWanted(const Collection& c, const SegWindow& w) {
  const auto a = askFor(c, w);
  if (!a) return false;
  std::lock_guard l(copiesMu);
  auto it = heldOf(a->seg);
  if (it == copies().end()) return true;
  const bool current = it->gen == a->st->gen;
  const bool usable = current && it->cs != nullptr && it->end <= w.used;
  if (it->building) return usable;
  // A build that failed at about this fill is not tried again yet.
  return usable || !current || !serves(*it, w.used);
}

std::shared_ptr<const colSegment> activeCopyOf(const Collection& c, const SegWindow& w) {
  const auto a = askFor(c, w);
  if (!a) return nullptr;
  const auto& [st, seg] = *a;
  {
    std::lock_guard l(copiesMu);
    auto it = heldOf(seg);
    if (it != copies().end()) {
      it->used = ++askTick;
      const bool current = it->gen == st->gen;
      // One thread builds; the others read what is held meanwhile.
      if (it->building || (current && serves(*it, w.used))) {
        return current && it->cs != nullptr && it->end <= w.used ? it->cs : nullptr;
      }
    } else {
      heldCopy h;
      h.key = seg.get();
      h.seg = seg;
      copies().push_back(std::move(h));
      it = copies().end() - 1;
    }
    it->building = true;
    it->used = ++askTick;
  }
  // The build reads the frames below the segment's fill mark as it is
  // then, at or past w's: frames below a fill mark are written whole and
  // never change.
  const std::uint64_t before = seg->used();
  std::shared_ptr<const colSegment> built;
  try {
    built = const_cast<Collection&>(c).buildColSegment(*seg, *st);
  } catch (...) {
    built = nullptr;
  }
  if (built != nullptr && built->rows() == 0) built = nullptr;
  std::vector<std::shared_ptr<Segment>> held;  // released after the lock
  std::lock_guard l(copiesMu);
  auto it = heldOf(seg);
  if (it == copies().end()) return usableFor(built, w);
  it->building = false;
  it->gen = st->gen;
  it->end = built != nullptr ? copyEnd(*built) : before;
  it->cs = built;
  trimCopies(held);
  return usableFor(built, w);
}

std::size_t activeCopiesHeld() {
  std::vector<std::shared_ptr<Segment>> held;  // released after the lock
  std::lock_guard l(copiesMu);
  trimCopies(held);
  return static_cast<std::size_t>(
      std::count_if(copies().begin(), copies().end(), [](const heldCopy& h) { return h.cs != nullptr; }));
}

}  // namespace rovel::collections
