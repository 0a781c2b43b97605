// The reindex pass of a store whose indexes live in memory only: every
// non-empty segment without an in-memory index for the current definition
// gets one over its used bytes. Mutable tables get their first indexes here;
// the catch-up after writes then keeps them current.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

std::shared_ptr<const segIndex> memSegIndex(const Segment& seg) {
  return std::dynamic_pointer_cast<const segIndex>(seg.idx.load(std::memory_order_acquire));
}

bool hasSealedIndex(const Segment& seg) {
  auto idx = seg.idx.load(std::memory_order_acquire);
  return idx != nullptr && std::dynamic_pointer_cast<const segIndex>(idx) == nullptr;
}

std::int64_t Collection::Reindex() {
  if (!gate_.acquire()) return 0;
  struct held {
    CloseGate& g;
    ~held() { g.release(); }
  } hold{gate_};
  std::lock_guard lock(reindexMu_);
  const IndexSpecPtr spec = this->spec();
  if (!spec || !spec->any()) return 0;
  std::int64_t built = 0;
  for (auto& sh : shards_) {
    PinnedSegments pinned;
    {
      std::shared_lock l(sh->mu());
      for (const auto& seg : sh->segs()) {
        if (!seg || seg->used() == 0 || hasSealedIndex(*seg)) continue;
        // Segments naming attributes through their own dictionary hold ids
        // the definition does not share.
        if (seg->dict.load() != nullptr) continue;
        auto cur = memSegIndex(*seg);
        if (cur && cur->specGen == spec->gen && cur->upto >= seg->used()) continue;
        seg->pin();
        pinned.addPinned(seg);
      }
    }
    for (const auto& seg : pinned.segments()) {
      if (MaintenanceStopping() || gate_.isClosed()) return built;
      const auto used = static_cast<std::uint32_t>(seg->used());
      publishSegIndex(*seg, buildSegIndex(*seg, used, *spec, nullptr, verifyReads_));
      built++;
    }
  }
  return built;
}

}  // namespace rovel::collections
