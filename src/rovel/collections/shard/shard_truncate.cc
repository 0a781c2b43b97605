// Emptying a shard in place (see shard.h).
#include "rovel/collections/shard/shard.h"

#include "rovel/collections/shard/delete_log.h"

namespace rovel::collections {

std::vector<std::shared_ptr<Segment>> Shard::truncateLocked(
    std::vector<std::shared_ptr<Segment>>& held) {
  std::vector<std::shared_ptr<Segment>> reap;
  for (auto& seg : segs_) {
    if (!seg) continue;
    if (seg->retire()) {
      reap.push_back(seg);
    } else {
      held.push_back(seg);
    }
    // The slot stays, empty: new segments keep getting numbers of their own,
    // so a new file never meets a retired one still held by a reader.
    seg.reset();
  }
  act_.reset();
  lastAct_.reset();
  dir_.clear();
  evictedSegs_ = 0;
  dirty_.clear();
  dirtySup_.clear();
  outgoing_.clear();
  pendingSeal_.clear();
  colSealQ_.clear();
  zoneSealQ_.clear();
  sealedPending = false;
  colSealPending = false;
  needsSealIndex = false;
  count_ = 0;
  sysCount_ = 0;
  childCount_.clear();
  const std::uint64_t seq = commitSeq() + 1;
  setCommitSeq(seq);
  setGcFloorLocked(seq);
  // Watches behind the new sequence cannot catch up through what was dropped.
  dropDeferredLocked();
  if (cfg_.appendOnly) {
    raiseAppendFloor(seq);
  } else if (delLog_) {
    delLog_->truncate(seq);
    raiseDelFloor(seq);
  }
  writeErr_.reset();
  syncErr_.store(nullptr);
  return reap;
}

}  // namespace rovel::collections
