// A shard's reads at a snapshot sequence: the version of a key visible at it,
// and the conflict test of transactions.
#include <algorithm>
#include <iterator>
#include <shared_mutex>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::collections {
namespace {

bool visibleFrame(const Segment& s, std::uint32_t off, std::uint64_t seq) {
  return LoadU64(s.data() + off + kOffSeq) <= seq && seq < LoadSup(s.data(), off);
}

}  // namespace

bool Shard::forEachKeyFrame(Loc at, std::string_view key,
                            wire::FnRef<bool(const Segment&, std::uint32_t)> visit) const {
  while (!at.empty()) {
    const Segment* s = segForLoc(at);
    if (s == nullptr) return false;
    const char* f = s->data() + at.off;
    auto k = recKey(std::string_view(s->data(), s->used()), at.off);
    if (k && *k == key && !visit(*s, at.off)) return true;
    const Loc next{LoadU32(f + kOffChainSeg), LoadU32(f + kOffChainOff)};
    // A link always names an older frame; anything else is damage.
    if (!next.empty() && (next.seg > at.seg || (next.seg == at.seg && next.off >= at.off)))
      return false;
    at = next;
  }
  return true;
}

std::optional<Loc> Shard::findVisible(Loc from, std::string_view key, std::uint64_t seq,
                                      bool* broken) const {
  std::optional<Loc> found;
  const bool whole = forEachKeyFrame(from, key, [&](const Segment& s, std::uint32_t off) {
    if (!visibleFrame(s, off, seq)) return true;
    found = Loc{s.id(), off};
    return false;
  });
  if (!whole && broken != nullptr) *broken = true;
  return found;
}

std::optional<Loc> Shard::visibleLocLocked(std::uint64_t hash, std::string_view key,
                                           std::uint64_t seq) const {
  const KeyDirectory::Slot* e = dir_.find(hash);
  bool broken = false;
  if (e != nullptr) {
    if (auto loc = findVisible(Loc{e->seg, e->off}, key, seq, &broken)) return loc;
  }
  if (evictedSegs_ > 0 || broken || cfg_.appendOnly || seq < unlinkedBelow_)
    return lookupSealedAt(key, hash, seq);
  return std::nullopt;
}

Shard::AtResult Shard::getAtWhy(std::uint64_t hash, std::string_view key, std::uint64_t seq,
                                bool verifyReads, bool deltaRead) const {
  std::shared_lock lock(mu_);
  AtResult r;
  auto loc = visibleLocLocked(hash, key, seq);
  if (!loc) {
    r.why = kReasonNotVisible;
    return r;
  }
  const Segment* s = segForLoc(*loc);
  if (s == nullptr) {
    r.why = kReasonSegmentGone;
    return r;
  }
  const std::string_view arena(s->data(), s->used());
  StoredBody b = segStoredOrReassembledWhy(*s, arena, loc->off, verifyReads);
  if (b.why != kReasonNone) {
    r.why = b.why;
    return r;
  }
  // The caller combines a delta with its chain.
  r.delta = deltaRead && (LoadU32(arena.data() + loc->off + kOffFlags) & kFlagDelta);
  r.body.assign(b.body.data(), b.body.size());
  r.codec = b.codec;
  r.found = true;
  return r;
}

bool Shard::hasAt(std::uint64_t hash, std::string_view key, std::uint64_t seq) const {
  std::shared_lock lock(mu_);
  auto loc = visibleLocLocked(hash, key, seq);
  return loc && segForLoc(*loc) != nullptr;
}

bool Shard::conflictSince(std::uint64_t hash, std::string_view key, std::uint64_t base) const {
  bool conflict = false, old = false;
  auto test = [&](const Segment& s, std::uint32_t off) {
    const std::uint64_t seq = LoadU64(s.data() + off + kOffSeq);
    const std::uint64_t sup = LoadSup(s.data(), off);
    // A copy holds the value of the version before it, which this walk
    // judges on its own; so do a copy's supersessions.
    const bool copy = seq > base && copyCommitLocked(seq);
    const bool newer = seq > base && !copy;
    const bool superseded = sup != kSupCurrent && sup > base && !copyCommitLocked(sup);
    if (newer || superseded) {
      conflict = true;
      return false;
    }
    old = old || seq <= base;
    return true;
  };
  bool whole = true;
  if (const KeyDirectory::Slot* e = dir_.find(hash))
    whole = forEachKeyFrame(Loc{e->seg, e->off}, key, test);
  // Versions the chain cannot reach are only in segments whose keys left the
  // directory, behind a broken link, or kept unlinked by a copying compaction.
  if (!conflict && (evictedSegs_ > 0 || !whole || base < unlinkedBelow_)) {
    forEachSealedRecord(key, hash, [&](Segment& s, std::uint32_t off) { return test(s, off); });
  }
  if (conflict) return true;
  // With no version at or below base left (compacted away, or off every
  // chain), another writer's change after base may be gone too (a copy may
  // stand for it, a delete leaves no version): the key's hidden mark says.
  // Else the absence of every version is proof enough.
  return !old && base < hiddenSinceLocked(hash);
}

void Shard::noteCopyCommitLocked(std::uint64_t seq) {
  if (!copyRuns_.empty() && copyRuns_.back().second + 1 == seq) {
    copyRuns_.back().second = seq;
    return;
  }
  if (copyRuns_.size() >= kMaxCopyRuns) copyRuns_.erase(copyRuns_.begin(), copyRuns_.begin() + kMaxCopyRuns / 2);
  copyRuns_.emplace_back(seq, seq);
}

void Shard::noteHiddenKeyLocked(std::uint64_t hash, std::uint64_t seq) {
  if (seq <= hiddenSeq_) return;
  if (hiddenKeys_.size() >= kMaxHiddenKeys && !hiddenKeys_.contains(hash)) {
    hiddenSeq_ = seq;
    return;
  }
  std::uint64_t& m = hiddenKeys_[hash];
  m = std::max(m, seq);
}

void Shard::pruneHiddenKeysLocked(std::uint64_t floor) {
  absl::erase_if(hiddenKeys_, [&](const auto& e) { return e.second <= std::max(floor, hiddenSeq_); });
}

std::uint64_t Shard::hiddenSinceLocked(std::uint64_t hash) const {
  auto it = hiddenKeys_.find(hash);
  return it == hiddenKeys_.end() ? hiddenSeq_ : std::max(hiddenSeq_, it->second);
}

bool Shard::InCopyRuns(const CopyRuns& runs, std::uint64_t seq) {
  auto it = std::upper_bound(runs.begin(), runs.end(), seq,
                             [](std::uint64_t v, const auto& run) { return v < run.first; });
  return it != runs.begin() && seq <= std::prev(it)->second;
}

bool Shard::copyCommitLocked(std::uint64_t seq) const { return InCopyRuns(copyRuns_, seq); }

}  // namespace rovel::collections
