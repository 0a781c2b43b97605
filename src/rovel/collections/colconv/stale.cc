// Stale columnar payloads: the check, the count the schema review waits on,
// and the bounded rebuild of stale column copies.
#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/colconv/stale_check.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

// The delegated constructor borrows the pointer while st still owns the state; keep_ then takes
// over the ownership, so st_ stays valid as long as the check.
staleCheck::staleCheck(const Collection& c, std::shared_ptr<const schemaScanState> st)
    : staleCheck(c, st.get()) {
  keep_ = std::move(st);
}

staleCheck::staleCheck(const Collection& c, const schemaScanState* st) : c_(&c), st_(st) {
  if (st_ != nullptr) {
    for (const auto& g : st_->groups) groupNames_.insert(g.ids);
  }
}

// The first block stands for the whole payload in the schema and hot-field tests. A payload
// without a usable first block is reported fresh before the state is looked at, so even a null
// state does not make it stale.
bool staleCheck::payloadStale(const colSegment& p) const {
  if (p.blocks.empty() || p.blocks[0] == nullptr || p.blocks[0]->schema == nullptr) return false;
  const columnarBlock& b = *p.blocks[0];
  const adSchema& ps = *b.schema;
  if (st_ == nullptr || st_->schema == nullptr) return true;
  const adSchema& ss = *st_->schema;
  // An equal schema in another object (read back from a sidecar, say) is
  // the same layout.
  if (b.schema != st_->schema && !sameFields(ps, ss)) return true;
  // The hot list: same length, and every hot attribute of the state among
  // the payload's; the order does not matter.
  const std::vector<int>& ph = b.layout.hotFields;
  if (ph.size() != st_->hot.size()) return true;
  // The hot lists hold indexes into their own schemas, so they are compared by attribute id. An
  // index out of range counts as stale instead of being read.
  std::vector<std::uint32_t> pids;
  for (int h : ph) {
    if (h < 0 || static_cast<std::size_t>(h) >= ps.fields.size()) return true;
    pids.push_back(ps.fields[static_cast<std::size_t>(h)].id);
  }
  for (int h : st_->hot) {
    if (h < 0 || static_cast<std::size_t>(h) >= ss.fields.size()) return true;
    if (std::find(pids.begin(), pids.end(), ss.fields[static_cast<std::size_t>(h)].id) == pids.end()) return true;
  }
  if (c_->listMoves() < 0 &&
      std::any_of(p.blocks.begin(), p.blocks.end(), [](const blockRef& x) { return x && x->ext && x->ext->listMoved > 0; }))
    return true;
  // A converted segment's payload names the attributes its remnants hold.
  if (p.schemaOnly && !p.remnants) return true;
  // The number of groups is compared before the sets drop duplicates. Then equal set sizes and no
  // missing name mean equal sets: {5},{6,7} matches {6,7},{5}, but not {5},{6,8}.
  if (p.groups.size() != st_->groups.size()) return true;
  std::set<std::vector<std::uint32_t>> names;
  for (const auto& g : p.groups) names.insert(g.ids);
  if (names.size() != groupNames_.size()) return true;
  return std::any_of(names.begin(), names.end(), [&](const auto& n) { return !groupNames_.contains(n); });
}

// The mark holds the gen of the state it was made under, so it stops counting once another state
// is installed.
bool staleCheck::segStale(const Segment& seg) const {
  if (seg.colDamaged.load()) return false;
  if (st_ != nullptr && seg.convergeTried.load(std::memory_order_acquire) == st_->gen) return false;
  auto form = seg.colblk.load();
  return form != nullptr && payloadStale(*form);
}

staleCheck Collection::newStaleCheck(std::shared_ptr<const schemaScanState> st) const {
  return staleCheck(*this, std::move(st));
}

bool Collection::segStale(const Segment& seg, const schemaScanState& st) const {
  return staleCheck(*this, &st).segStale(seg);
}

// Shards are locked one after another, so under concurrent writes the sum is not a snapshot of one
// moment.
std::int64_t Collection::staleSegmentCount(const schemaScanState* st) const {
  if (st == nullptr) return 0;
  const staleCheck check(*this, st);
  std::int64_t n = 0;
  for (const auto& sh : shards_) {
    std::shared_lock l(sh->mu());
    for (const auto& seg : sh->segs()) {
      if (seg != nullptr && seg != sh->act() && seg->used() > 0 && check.segStale(*seg)) n++;
    }
  }
  return n;
}

Collection::convergeCounts Collection::convergeStaleSegments() {
  convergeCounts out;
  out.recolumnarized = recolumnarizeStale();
  out.rebuilt = rebuildStaleSidecars();
  return out;
}

std::int64_t Collection::rebuildStaleSidecars() {
  return rebuildStaleSidecarsN(colBudget_ > 0 ? colBudget_ : kColBudgetDefault);
}

std::int64_t Collection::rebuildStaleSidecarsAll() {
  return rebuildStaleSidecarsN(std::numeric_limits<std::int64_t>::max());
}

// The limit counts successful rebuilds; a failed build uses none of it. With a limit of 0 the loop
// ends before any segment is pinned or marked.
std::int64_t Collection::rebuildStaleSidecarsN(std::int64_t limit) {
  auto st = schemaScanNow();
  if (st == nullptr || st->schema == nullptr) return 0;
  const staleCheck check(*this, st);
  std::int64_t rebuilt = 0;
  for (std::size_t i = 0; i < shards_.size() && rebuilt < limit && !MaintenanceStopping(); i++) {
    // Unpinned on every way out.
    PinnedSegments pinned = shards_[i]->pinSealed([&](const Segment& s) {
      // Left out are converted segments, whose records need their payload, and those the seal-time
      // drain still has in hand.
      return s.used() > 0 && s.colNative.load() == nullptr && !colSealPendingSeg(*this, s) && check.segStale(s);
    });
    for (const auto& seg : pinned.segments()) {
      if (rebuilt >= limit || MaintenanceStopping()) break;
      if (auto cs = buildColSegment(*seg, *st)) {
        installColblk(*seg, std::move(cs));
        persistColSeg(i, *seg);
        rebuilt++;
      }
      // What cannot be brought up to date waits for the next state.
      auto now = seg->colblk.load();
      // The payload is read again because a failed build leaves the old one in place. Storing gen
      // keeps later passes from retrying the segment, and staleSegmentCount from counting it,
      // until the state changes.
      if (now != nullptr && check.payloadStale(*now)) seg->convergeTried.store(st->gen, std::memory_order_release);
    }
  }
  return rebuilt;
}

}  // namespace rovel::collections
