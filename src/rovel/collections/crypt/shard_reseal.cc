// A shard's side of a segment rewritten with its records re-encoded (a
// reseal): closing the active segment, and swapping the rewrite in with every
// location that named the old frames moved to the new ones.
#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

void Shard::closeActiveLocked() {
  if (!act_) return;
  if (cfg_.appendOnly) sealSeq.fetch_add(1, std::memory_order_relaxed);
  sealedPending = true;
  pendingSeal_.push_back(act_);
  colSealQ_.push_back(act_);
  colSealPending = true;
  needsSealIndex = true;
  syncOutgoingLocked(act_);
  act_.reset();
}

bool Shard::swapResealedLocked(const std::shared_ptr<Segment>& old,
                               const std::shared_ptr<Segment>& out,
                               const std::vector<Reloc>& relocs) {
  const std::uint32_t id = old->id();
  if (id >= segs_.size() || segs_[id] != old || act_ == old || out->id() != id) return false;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> where;
  where.reserve(relocs.size());
  for (const Reloc& r : relocs) where.emplace(r.oldOff, r.newOff);
  const char* src = old->data();
  // Where a link to the old frame at off must point now: its copy, or for a
  // dropped frame wherever that frame's own link led.
  auto resolve = [&](std::uint32_t off) -> Loc {
    for (;;) {
      auto it = where.find(off);
      if (it == where.end()) return Loc{};
      if (it->second != kRelocDropped) return Loc{id, it->second};
      const Loc next{LoadU32(src + off + kOffChainSeg), LoadU32(src + off + kOffChainOff)};
      if (next.seg != id) return next;
      if (next.off >= off) return Loc{};  // links only go back
      off = next.off;
    }
  };
  auto relink = [&](char* frame) {
    const std::uint32_t cs = LoadU32(frame + kOffChainSeg);
    if (cs != id) return;
    const Loc to = resolve(LoadU32(frame + kOffChainOff));
    StoreU32(frame + kOffChainSeg, to.seg);
    StoreU32(frame + kOffChainOff, to.off);
  };

  char* dst = out->data();
  for (const Reloc& r : relocs) {
    if (r.newOff == kRelocDropped) continue;
    char* f = dst + r.newOff;
    StoreU32(f + kOffChainSeg, LoadU32(src + r.oldOff + kOffChainSeg));
    StoreU32(f + kOffChainOff, LoadU32(src + r.oldOff + kOffChainOff));
    relink(f);
    // Marks set on the old frame, also by commits made while the copy was
    // written, must reach the copy.
    const std::uint64_t sup = LoadSup(src, r.oldOff);
    if (sup != kSupCurrent) (void)out->supersede(r.newOff, sup);
  }
  // Chains run from newer frames to older ones, so only later segments link
  // into this one.
  for (std::size_t i = id + 1; i < segs_.size(); i++) {
    Segment* seg = segs_[i].get();
    if (seg == nullptr) continue;
    const std::uint64_t used = seg->used();
    std::uint64_t off = 0;
    while (off + kFrameHeader <= used) {
      std::uint32_t end = 0;
      if (seg->inDamage(static_cast<std::uint32_t>(off), &end)) {
        if (end <= off) break;
        off = end;
        continue;
      }
      char* f = seg->data() + off;
      const std::uint32_t len = LoadU32(f + kOffFrameLen);
      if (len == 0 || len % 8 != 0 || off + len > used) break;
      if (!(LoadU32(f + kOffFlags) & kFlagNotData)) relink(f);
      off += len;
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> heads;
  dir_.forEach([&](std::uint64_t hash, std::uint32_t seg, std::uint32_t off) {
    if (seg == id) heads.emplace_back(hash, off);
  });
  for (const auto& [hash, off] : heads) {
    const Loc to = resolve(off);
    if (to.empty()) {
      (void)dir_.erase(hash);
    } else {
      dir_.set(hash, to.seg, to.off);
    }
  }

  segs_[id] = out;
  dropViewLocked();
  dropDirtySeg(old.get());
  for (auto* q : {&pendingSeal_, &colSealQ_}) {
    for (auto& s : *q) {
      if (s == old) s = out;
    }
  }
  return true;
}

bool Shard::swapMergedLocked(const std::vector<std::shared_ptr<Segment>>& olds,
                             const std::shared_ptr<Segment>& out, const std::vector<std::vector<Reloc>>& relocs) {
  if (!cfg_.appendOnly || olds.empty() || relocs.size() != olds.size() || out->id() != olds.front()->id())
    return false;
  for (const auto& old : olds) {
    const std::uint32_t id = old->id();
    if (id >= segs_.size() || segs_[id] != old || act_ == old) return false;
  }
  // An append-only shard keeps no chains and no key directory; only marks
  // set on the old frames must reach their copies.
  for (std::size_t i = 0; i < olds.size(); i++) {
    const char* src = olds[i]->data();
    for (const Reloc& r : relocs[i]) {
      if (r.newOff == kRelocDropped) continue;
      const std::uint64_t sup = LoadSup(src, r.oldOff);
      if (sup != kSupCurrent) (void)out->supersede(r.newOff, sup);
    }
  }
  for (std::size_t i = 0; i < olds.size(); i++) {
    const std::shared_ptr<Segment>& old = olds[i];
    segs_[old->id()] = i == 0 ? out : nullptr;
    dropViewLocked();
    dropDirtySeg(old.get());
    for (auto* q : {&pendingSeal_, &colSealQ_}) {
      if (i == 0) {
        for (auto& s : *q) {
          if (s == old) s = out;
        }
      } else {
        std::erase(*q, old);
      }
    }
    std::erase(zoneSealQ_, old);
    std::erase(outgoing_, old);
    if (lastAct_ == old) lastAct_.reset();
  }
  return true;
}

void Shard::queueColSealLocked(std::shared_ptr<Segment> seg) {
  colSealQ_.push_back(std::move(seg));
  colSealPending.store(true, std::memory_order_release);
}

}  // namespace rovel::collections
