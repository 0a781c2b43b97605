// Retention of an append-only store: whole sealed segments are dropped,
// oldest first, while the store holds too many segments or bytes, or
// segments whose newest records are older than the policy's maximum age or
// wholly below the collection floor. A store over its byte limit with an
// eviction attribute is first brought to its low-water mark by the values of
// that attribute: segments wholly below a value cut-off go, and segments
// that straddle it are rewritten (crash-safely) to keep only their records
// at or above it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <shared_mutex>

#include "base/ascii.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/maintain/retention.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// ---- the shard's side ----

void Shard::emptySlotLocked(std::size_t i) {
  // An index past the end or a slot already empty changes nothing. The slot itself stays in place,
  // so the other segments keep their indexes.
  if (i >= segs_.size() || !segs_[i]) return;
  // The local pointer keeps the segment alive while it is taken out of the queues, which are
  // searched by that same pointer.
  const std::shared_ptr<Segment> seg = std::move(segs_[i]);
  segs_[i].reset();
  dropDirtySeg(seg.get());
  // A segment left in a seal queue would still be sealed or indexed after it has gone from the
  // store.
  for (auto* q : {&pendingSeal_, &colSealQ_, &zoneSealQ_}) std::erase(*q, seg);
  std::erase(outgoing_, seg);
  if (lastAct_ == seg) lastAct_.reset();
  dropViewLocked();
}

// Both counters stop at zero: taking 8 from 5 leaves 0, not -3.
void Shard::subtractCountsLocked(std::int64_t records, std::int64_t system) {
  count_ = std::max<std::int64_t>(0, count_ - records);
  sysCount_ = std::max<std::int64_t>(0, sysCount_ - system);
}

namespace {

// Limits the source bytes one trimStraddlers call rewrites. It is compared before each segment, so
// the last one may go past it.
constexpr std::int64_t kTrimBudget = std::int64_t{64} << 20;

double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

// True when no field of the policy is set, which lets rotateLocked return before it starts a pass.
bool isZero(const Retention& r) {
  return r.MaxSegments == 0 && r.MaxBytes == 0 && r.MaxAgeAttr.empty() && r.MaxAge.count() == 0 &&
         r.MinAgeAttr.empty() && r.MinAge.count() == 0 && r.EvictByAttr.empty() && r.TargetBytes == 0;
}

// Adds up the bytes written to the segments, the active one included, so dead frames count towards
// the limits too. The caller holds the shard's lock.
std::int64_t usedTotal(const Shard& sh) {
  std::int64_t n = 0;
  for (const auto& s : sh.segs())
    if (s) n += static_cast<std::int64_t>(s->used());
  return n;
}

// The active segment counts as well: with MaxSegments 4, three sealed segments may stay beside it.
std::int64_t liveSlots(const Shard& sh) {
  std::int64_t n = 0;
  for (const auto& s : sh.segs())
    if (s) n++;
  return n;
}

// A system record is one whose key starts with a zero byte. The key length comes from the flags
// and is checked against the frame length first, in 64 bits, so that a bad length cannot lead the
// read outside the frame.
bool isSystemFrame(std::string_view arena, std::uint32_t off, std::uint32_t flags, std::uint32_t len) {
  const std::uint32_t klen = flags & kKeyLenMask;
  if (klen == 0 || kFrameHeader + std::uint64_t{klen} > len) return false;
  return arena[off + kFrameHeader] == '\0';
}

}  // namespace

// Counts by walking the frames and leaves out markers and dictionaries. System records are in both
// numbers, matching the two counters that subtractCountsLocked lowers.
std::pair<std::int64_t, std::int64_t> segLiveCount(const Segment& seg) {
  std::int64_t records = 0, system = 0;
  // Read once, so that the view and the walk end at the same place.
  const std::uint64_t used = seg.used();
  const std::string_view arena(seg.data(), static_cast<std::size_t>(used));
  walkSegFrames(seg, used, [&](std::uint32_t off, std::uint32_t len, std::uint32_t flags) {
    if (!(flags & kFlagNotData)) {
      records++;
      if (isSystemFrame(arena, off, flags, len)) system++;
    }
    return true;
  });
  return {records, system};
}

// Finds the lowest cut-off that frees about toFree bytes. Each profile lists rising break values,
// one for each bucket of bucketBytes, and a heap merges these lists. With breaks 1 and 5 in one
// segment, 3 and 4 in another, buckets of 10 bytes and 25 to free, it takes 1, 3 and 4, counts 30
// bytes, and cuts just above 4.
evictionPlan planEviction(const std::vector<std::shared_ptr<Segment>>& segs, const Segment* open,
                          std::int64_t toFree, const std::string& attr) {
  evictionPlan plan;
  if (toFree <= 0 || attr.empty()) return plan;
  struct entry {
    std::size_t seg;
    std::size_t k;
    double value;
  };
  // A priority queue puts its greatest entry on top, so the comparison is turned round to bring
  // out the smallest value.
  auto later = [](const entry& a, const entry& b) { return a.value > b.value; };
  std::priority_queue<entry, std::vector<entry>, decltype(later)> heap(later);
  // The profiles are held for the whole plan: the second loop must judge by the same ones the heap
  // used, even if a segment gets a new one meanwhile.
  std::vector<std::shared_ptr<const segProfile>> profs(segs.size());
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i] || segs[i].get() == open) continue;
    profs[i] = segs[i]->profile.load(std::memory_order_acquire);
    const segProfile* p = profs[i].get();
    if (p == nullptr || !p->haveValues || p->breaks.empty()) continue;
    heap.push({i, 0, p->breaks[0]});
  }
  if (heap.empty()) return plan;
  double v = -std::numeric_limits<double>::infinity();
  while (plan.freed < toFree) {
    // The profiled buckets do not add up to toFree. The cut-off of 0 tells rotateLocked to trim
    // nothing and go on to dropping whole segments.
    if (heap.empty()) return evictionPlan{0, plan.freed, {}, {}, false};
    const entry e = heap.top();
    heap.pop();
    v = e.value;
    const segProfile& p = *profs[e.seg];
    plan.freed += p.bucketBytes;
    // Just one break of each segment is in the heap at a time; the next goes in when this one is
    // used up.
    if (e.k + 1 < p.breaks.size()) heap.push({e.seg, e.k + 1, p.breaks[e.k + 1]});
  }
  plan.ok = true;
  // Records are removed when their value is below the cut-off, so it has to lie one step above v
  // for those equal to v to go too.
  plan.cutoff = std::nextafter(v, std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < segs.size(); j++) {
    if (!segs[j] || segs[j].get() == open || !profs[j]) continue;
    const auto [bytes, whole] = profs[j]->bytesBelow(plan.cutoff);
    if (whole) {
      plan.whole.push_back(j);
    } else if (bytes > 0) {
      plan.straddling.emplace_back(j, bytes);
    }
  }
  // The segments with the most bytes to lose come first, because trimming may stop at its budget.
  // Equal ones stay in slot order.
  std::stable_sort(plan.straddling.begin(), plan.straddling.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return plan;
}

// Orders the sealed segments by their highest value, so that the first to be dropped whole is the
// one whose best record is worth least. The caller holds the shard's lock.
std::vector<std::size_t> segsByValueAsc(const Shard& sh, const std::string& attr) {
  std::vector<std::pair<double, std::size_t>> cands;
  const auto& segs = sh.segs();
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i] || segs[i] == sh.act()) continue;
    auto p = segs[i]->profile.load(std::memory_order_acquire);
    // A segment with bytes of unknown value, or profiled for another attribute, has no place in
    // this order and is left out.
    if (!p || !p->haveValues || p->unknownBytes > 0 || !base::AsciiEqualFold(p->attr, attr)) continue;
    cands.emplace_back(p->valueMax, i);
  }
  std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> out;
  out.reserve(cands.size());
  for (const auto& c : cands) out.push_back(c.second);
  return out;
}

// ---- the store's side ----

void Collection::SetRetention(const collections::Retention& policy) {
  {
    std::lock_guard lock(maintMu_);
    ret_ = policy;
    // An atomic copy of the limit, readable without maintMu_.
    maxBytesHint_.store(policy.MaxBytes, std::memory_order_release);
  }
  // The same fallback as in rotateLocked: without an eviction attribute, values are judged by the
  // age attribute, so profiles must be built for it.
  const std::string evict = !policy.EvictByAttr.empty() ? policy.EvictByAttr : policy.MaxAgeAttr;
  setProfileAttr(evict);
  // Age, floor and eviction read zone maps: segments sealed from now on get
  // them for these attributes.
  NameList zoned;
  // One attribute can be listed twice here, since evict may be MaxAgeAttr itself.
  for (const std::string* a : {&evict, &policy.MaxAgeAttr, &policy.MinAgeAttr})
    if (!a->empty()) zoned.push_back(*a);
  if (!zoned.empty()) addZoneAttrs(zoned);
}

collections::Retention Collection::Retention() {
  std::lock_guard lock(maintMu_);
  return ret_;
}

void Collection::SetGCFloor(double seconds) {
  std::lock_guard lock(maintMu_);
  // Not a number is no floor, like a negative one.
  gcFloor_ = seconds > 0 ? seconds : 0;
}

double Collection::GCFloor() {
  std::lock_guard lock(maintMu_);
  return gcFloor_;
}

RotateOutcome Collection::Rotate(double now) {
  // Rotation does not heed the stop request, only a closed store.
  std::lock_guard lock(maintMu_);
  // Tested under maintMu_, after any wait for another pass, during which the store may have been
  // closed.
  if (gate_.isClosed()) return {};
  return rotateLocked(false, now);
}

RotateOutcome Collection::EvictOverHighMark() {
  std::lock_guard lock(maintMu_);
  if (gate_.isClosed()) return {};
  return evictOverHighMarkLocked();
}

RotateOutcome Collection::tryEvictOverHighMark(bool* ran) {
  // Does not wait: if another pass holds the lock, ran is false, which tells a busy store from one
  // with nothing to evict.
  std::unique_lock lock(maintMu_, std::try_to_lock);
  *ran = lock.owns_lock();
  if (!*ran || gate_.isClosed()) return {};
  return evictOverHighMarkLocked();
}

RotateOutcome Collection::evictOverHighMarkLocked() {
  // The time does not matter here, as a high-mark pass applies neither the age rule nor the floor.
  RotateOutcome out = rotateLocked(true, 0);
  // Passes that freed nothing are not counted.
  if (out.Count > 0) {
    highMarkPasses_.fetch_add(1, std::memory_order_relaxed);
    highMarkDropped_.fetch_add(out.Count, std::memory_order_relaxed);
  }
  return out;
}

// Applies the policy in order: eviction by value down to the target, then whole segments from the
// oldest on, then the file work for what was dropped. The caller holds maintMu_, so two passes
// cannot overlap.
RotateOutcome Collection::rotateLocked(bool highMark, double now) {
  RotateOutcome out;
  if (shards_.empty() || !shards_[0]->config().appendOnly) return out;
  const collections::Retention r = ret_;
  if (isZero(r) || (highMark && r.MaxBytes <= 0 && r.MaxSegments <= 0)) return out;
  maintPass pass = beginMaint("rotate", 0);

  const double floor = highMark ? 0 : gcFloor_;
  const double maxAge = secondsOf(r.MaxAge), minAge = secondsOf(r.MinAge);
  std::optional<std::uint32_t> ageID, floorID;
  if (!highMark && !r.MaxAgeAttr.empty() && maxAge > 0) {
    // A name without an id has no zone to look up, so the age rule is then left out; the floor
    // below works the same way.
    if (auto [id, ok] = intern_->LookupID(r.MaxAgeAttr); ok) ageID = id;
  }
  if (!highMark && !r.MinAgeAttr.empty() && floor > 0) {
    if (auto [id, ok] = intern_->LookupID(r.MinAgeAttr); ok) floorID = id;
  }
  const std::string evictAttr = !r.EvictByAttr.empty() ? r.EvictByAttr : r.MaxAgeAttr;
  // A target that is unset or above the limit falls back to the limit. With MaxBytes 100, a target
  // of 80 evicts down to 80, but a target of 120 down to 100.
  const std::int64_t target =
      r.TargetBytes > 0 && r.TargetBytes <= r.MaxBytes ? r.TargetBytes : r.MaxBytes;

  Shard& sh = *shards_[0];
  // Dropped segments are sorted by what retire() says: those free to be reaped now, and those a
  // reader still holds.
  std::vector<std::shared_ptr<Segment>> retired, held;
  std::uint64_t maxDropped = 0;
  // Write lock held.
  auto drop = [&](std::size_t i) {
    // A copy of the pointer, because the slot is emptied further down while the segment is still
    // needed.
    const std::shared_ptr<Segment> seg = sh.segs()[i];
    const auto [records, system] = segLiveCount(*seg);
    sh.subtractCountsLocked(records, system);
    (seg->retire() ? retired : held).push_back(seg);
    sh.emptySlotLocked(i);
    maxDropped = std::max(maxDropped, seg->maxSeq());
    // A writer whose snapshot is below a version dropped here can no longer
    // see that version's write in its conflict check (Shard::conflictSince).
    sh.noteHiddenVersionsLocked(seg->maxSeq());
    out.Count++;
  };
  // Slots are looked up again before each drop, since a segment may have gone after the plan or
  // list was made.
  auto droppable = [&](std::size_t i) { return sh.segs()[i] && sh.segs()[i] != sh.act(); };

  if (!evictAttr.empty() && r.MaxBytes > 0) {
    // Sealed segments without a profile (loaded after a crash left no
    // sidecar) would be invisible to eviction by value, which would then
    // drop newer segments and keep older ones: profile them first.
    {
      // The pins keep the segments' bytes in place while they are walked without the write lock.
      PinnedSegments pinned = sh.pinSealed([](const Segment& s) { return !s.profile.load(std::memory_order_acquire); });
      for (const auto& seg : pinned.segments()) {
        profileAcc acc;
        acc.attr = evictAttr;
        auto z = computeSegZones(*seg, seg->used(), &acc);
        // One walk yields zones and profile together, but zones that already exist are kept.
        if (z && !seg->zones.load(std::memory_order_acquire)) seg->zones.store(std::move(z), std::memory_order_release);
        const std::int64_t nowSec = StoreMillis() / 1000;
        // When these records arrived is not known here, so the present time stands for both the
        // first and the last arrival.
        if (auto p = acc.finish(profileBucket(), nowSec, nowSec))
          seg->profile.store(std::make_shared<const segProfile>(std::move(*p)), std::memory_order_release);
      }
    }
    // Collected under the write lock but trimmed after it is released, because trimming writes
    // files and takes the lock itself.
    std::vector<std::shared_ptr<Segment>> straddlers;
    double cutoff = 0;
    bool over = false;
    {
      auto t = sh.lockWrite();
      const std::int64_t total = usedTotal(sh);
      // Eviction starts above MaxBytes but runs down to the target: with limit 100, target 80 and
      // 110 in use, the plan is asked for 30.
      if (total > r.MaxBytes) {
        over = true;
        const evictionPlan plan = planEviction(sh.segs(), sh.act().get(), total - target, evictAttr);
        for (std::size_t i : plan.whole) {
          // The plan works with bucket sizes, so the real total is checked before each drop to
          // avoid freeing more than needed.
          if (usedTotal(sh) <= target) break;
          if (droppable(i)) drop(i);
        }
        if (usedTotal(sh) > target && plan.cutoff != 0) {
          cutoff = plan.cutoff;
          for (const auto& [i, bytes] : plan.straddling) {
            (void)bytes;
            if (droppable(i)) straddlers.push_back(sh.segs()[i]);
          }
        }
      }
      sh.unlockWrite(t);
    }
    if (over) {
      out.Count += trimStraddlers(0, straddlers, evictAttr, target, cutoff);
      auto t = sh.lockWrite();
      // Trimming may skip segments or reach its budget. What is still over the target then goes as
      // whole segments, lowest values first.
      for (std::size_t i : segsByValueAsc(sh, evictAttr)) {
        if (usedTotal(sh) <= target) break;
        if (droppable(i)) drop(i);
      }
      sh.unlockWrite(t);
    }
  }

  // Decides on one segment. The count and byte limits look at the whole store, so they stop
  // applying once enough has been dropped. The byte test uses MaxBytes, not the target. Without a
  // zone map, neither age nor floor can drop a segment.
  auto overRetention = [&](const Segment& seg) {
    if (r.MaxSegments > 0 && liveSlots(sh) > r.MaxSegments) return true;
    if (r.MaxBytes > 0 && usedTotal(sh) > r.MaxBytes) return true;
    auto zones = seg.zones.load(std::memory_order_acquire);
    if (!zones) return false;
    if (maxAge > 0 && ageID) {
      // The newest value must be older than the limit: with now 1000 and a maximum age of 100, a
      // segment ending at 899 goes and one ending at 900 stays.
      if (auto it = zones->find(*ageID); it != zones->end() && it->second.Max < now - maxAge) return true;
    }
    if (floor > 0 && floorID) {
      // The floor must be above the newest value, and MinAge can still hold the segment back. With
      // floor 500, now 520 and MinAge 60, a segment ending at 470 stays, as 470 is not below 460;
      // one ending at 450 goes.
      if (auto it = zones->find(*floorID);
          it != zones->end() && floor > it->second.Max && (minAge <= 0 || it->second.Max < now - minAge))
        return true;
    }
    return false;
  };
  {
    auto t = sh.lockWrite();
    for (;;) {
      std::size_t i = 0;
      const auto& segs = sh.segs();
      while (i < segs.size() && !segs[i]) i++;
      // Stops at the first segment that may stay, even if a later one is over age, so this loop
      // drops strictly from the front. The active segment ends it too.
      if (i == segs.size() || segs[i] == sh.act() || !overRetention(*segs[i])) break;
      drop(i);
    }
    if (out.Count > 0) {
      const std::uint64_t oldest = sh.count() > 0 ? sh.oldestRecordSeqLocked() : sh.commitSeq();
      // Eviction by value can drop newer records than the oldest one left. If the oldest kept is
      // 50 and a dropped segment reached 70, the floor goes to 70.
      sh.raiseAppendFloor(std::max(oldest, maxDropped));
      if (hub_) hub_->kick();
    }
    sh.unlockWrite(t);
  }
  for (const auto& seg : retired) {
    // File work is done after the shard lock is released. The first error is kept, and the
    // remaining segments are still reaped.
    if (auto st = seg->reapAndHook(); !st && out.Err) out.Err = st;
  }
  // A reader still holds these: they give up their names now, so that a
  // crash before the reader lets go cannot bring their records back.
  for (const auto& seg : held) {
    if (auto st = seg->renameRetired(); !st && out.Err) out.Err = std::unexpected(st.error());
  }
  return out;
}

// Rewrites the segments in the order given until the store is at its target or the budget is used,
// and returns how many were replaced.
int Collection::trimStraddlers(std::size_t shard, const std::vector<std::shared_ptr<Segment>>& straddlers,
                               const std::string& attr, std::int64_t target, double cutoff) {
  if (straddlers.empty() || attr.empty() || target < 1) return 0;
  Shard& sh = *shards_[shard];
  std::int64_t rewritten = 0;
  int trimmed = 0;
  for (const auto& seg : straddlers) {
    std::int64_t total = 0;
    {
      // Held just for the sum; the rewrite below must not run under this lock.
      std::shared_lock lock(sh.mu());
      total = usedTotal(sh);
    }
    // With segments of 40 MiB, the second still starts at 40 rewritten and the third does not at
    // 80.
    if (target >= total || rewritten >= kTrimBudget) break;
    const auto used = static_cast<std::int64_t>(seg->used());
    // Size and highest sequence number are read before the trim puts a copy in the segment's
    // place.
    const std::uint64_t maxSeq = seg->maxSeq();
    // A segment that could not be trimmed, or had nothing below the cut-off, stays as it was and
    // uses no budget.
    if (!trimSegmentToCutoff(shard, seg, attr, cutoff)) continue;
    // The removed records may have had any sequence number up to the source's highest, so the
    // floor is raised to that.
    sh.raiseAppendFloor(maxSeq);
    // The budget is charged with the whole source, since all of it was read, not with the bytes
    // saved.
    rewritten += used;
    trimmed++;
  }
  return trimmed;
}

// Copies the records to keep into a new segment, then swaps it in for the source. Returns the
// number of records removed, at least one, or nothing when the source was left in place.
std::optional<std::int64_t> Collection::trimSegmentToCutoff(std::size_t shard, const std::shared_ptr<Segment>& seg,
                                                            const std::string& attr, double cutoff) {
  // A rewrite needs a file to go to, so a store in memory is not trimmed.
  if (seg->used() == 0 || dir_.empty() || fs_ == nullptr || shard >= segNums_.size()) return std::nullopt;
  if (!intern_->LookupID(attr).second) return std::nullopt;
  // A segment whose records are kept only in columnar form, or whose name
  // dictionary was lost, is not copied frame by frame; it stays.
  if (seg->dictUnusable.load() || seg->colNative.load()) return std::nullopt;
  // Records that name attributes by the ids of the segment's own dictionary
  // are copied as they are, with that dictionary after them.
  const std::shared_ptr<const segDictHandle> names = seg->dict.load();
  seg->pin();
  struct unpinner {
    Segment& s;
    // Gives the pin back on each way out, early returns included.
    ~unpinner() { s.unpin(); }
  } unpin{*seg};
  // Taken before the source is read and handed to noteSealVerifiedRewrite after the swap.
  const sealCapture cap = captureSealRewrite();
  const std::uint64_t used = seg->used();
  const Codec* codec = seg->codec();
  const std::uint32_t dictID = dicts_ ? dicts_->reg.idFor(codec).value_or(0) : 0;
  const std::uint64_t n = segNums_[shard]->fetch_add(1, std::memory_order_relaxed) + 1;
  // The name carries the rewrite number and the codec's dictionary id: number 7 with dictionary 2
  // ends in 7.d2.dat.
  const std::string tmpName =
      std::string(kRewriteTmpPrefix) + std::to_string(n) + ".d" + std::to_string(dictID) + ".dat";
  auto fresh = Segment::NewMmap(*fs_, seg->id(), ArenaSize(used), codec,
                                dir_ + "/" + std::to_string(shard) + "/" + tmpName);
  if (!fresh) return std::nullopt;
  std::shared_ptr<Segment> out = std::move(*fresh);
  // Retires and reaps the unfinished copy; the source has not been touched at that point.
  auto discard = [&] {
    if (out->retire()) (void)out->reapAndHook();
  };
  const std::string_view arena(seg->data(), static_cast<std::size_t>(used));
  // Says for each source frame where its copy lies, or that it was dropped, so that the swap can
  // move references to the new offsets.
  std::vector<Shard::Reloc> relocs;
  std::int64_t removed = 0, removedSys = 0;
  bool ok = true;
  std::string plain, inlined;
  std::optional<std::string> dictBody;
  walkSegFrames(*seg, used, [&](std::uint32_t off, std::uint32_t len, std::uint32_t flags) {
    // Must come before the test for non-data frames, which would give up on a dictionary. The body
    // is kept aside and written after the records, hence the frame counts as dropped at its old
    // place.
    if (names != nullptr && off == names->rec() && !dictBody) {
      dictBody.emplace(recBody(arena, off, nullptr).body);
      relocs.push_back({off, Shard::kRelocDropped});
      return true;
    }
    if (flags & kFlagNotData) {
      // A non-data frame of another kind cannot be carried over with certainty, so the whole
      // rewrite is given up.
      if (!IsMarker(flags)) {
        ok = false;
        return false;
      }
      RecBody b = recBody(arena, off, codec);
      // Markers keep their sequence number and flags, and their bytes are booked as dead in the
      // copy.
      auto at = out->appendFlagged(LoadU64(arena.data() + off + kOffSeq), kNoSeg, 0, {}, flags, b.body);
      if (!at) {
        ok = false;
        return false;
      }
      out->addDead(static_cast<std::int64_t>(LoadU32(out->data() + *at + kOffFrameLen)));
      relocs.push_back({off, *at});
      return true;
    }
    // Such frames do not hold a whole record by themselves, so their value cannot be read here.
    if (flags & (kFlagDelta | kFlagColumnar)) {
      ok = false;
      return false;
    }
    RecBody b = recBody(arena, off, codec);
    // Unpacked just to read the attribute; what goes into the copy is the stored body, still
    // compressed.
    auto whole = b.codec->Decompress(plain, b.body);
    if (!whole) {
      ok = false;
      return false;
    }
    // The lookup goes by name, so ids from the segment's own dictionary are turned back into names
    // first.
    const auto in = recordInInlineNames(names.get(), *whole, inlined);
    if (!in) {
      ok = false;
      return false;
    }
    const std::string_view rec = *in;
    std::optional<double> v;
    if (auto node = wireLookup(rec, attr)) v = ZoneNumber(*node);
    // A record without a numeric value for the attribute is kept. One exactly at the cut-off is
    // kept too.
    if (v && *v < cutoff) {
      removed++;
      if (isSystemFrame(arena, off, flags, len)) removedSys++;
      relocs.push_back({off, Shard::kRelocDropped});
      return true;
    }
    auto at = out->appendRawRecordFlags(arena, off, b.body, flags);
    if (!at) {
      ok = false;
      return false;
    }
    relocs.push_back({off, *at});
    return true;
  });
  // The dictionary was expected but not met in the walk; without it the copied records could not
  // be read.
  if (names != nullptr && !dictBody) ok = false;
  if (ok && removed > 0 && dictBody) {
    const std::optional<std::uint32_t> at = out->appendDict(*dictBody);
    if (!at || !publishSegDictRec(*out, *at)) ok = false;
  }
  // A copy equal to the source would free nothing, so it is thrown away as after a failure.
  if (!ok || removed == 0) {
    discard();
    return std::nullopt;
  }
  // The zone map and value profile of what is left, before readers see it.
  std::optional<profileAcc> acc;
  if (const std::string pa = profileAttr(); !pa.empty()) acc.emplace().attr = pa;
  if (auto z = computeSegZones(*out, out->used(), acc ? &*acc : nullptr))
    out->zones.store(std::move(z), std::memory_order_release);
  if (acc) {
    auto old = seg->profile.load(std::memory_order_acquire);
    const std::int64_t nowSec = StoreMillis() / 1000;
    // Arrival times come from the source's profile, so that trimming does not make old records
    // look newly received.
    if (auto p = acc->finish(profileBucket(), old ? old->recvMin : nowSec, old ? old->recvMax : nowSec))
      out->profile.store(std::make_shared<const segProfile>(std::move(*p)), std::memory_order_release);
  }
  // Fewer of the same records: the source's CurrentTime proof still holds.
  ctInherit(*out, *seg);
  // Keys evicted from the key directory are found through the segment's key
  // index: the copy takes its place with its own, in the same step.
  std::unique_ptr<const KeyIndex> keys;
  const bool evicted = seg->keysEvicted.load() != nullptr;
  // Without a key index of its own, the copy would leave its evicted keys impossible to find.
  if (evicted && (keys = copyKeyIndex(*out)) == nullptr) {
    discard();
    return std::nullopt;
  }
  Shard& sh = *shards_[shard];
  // The copy of a segment whose keys were evicted gets its sidecar before it
  // can replace the source: its keys are found through it after a crash that
  // follows the swap.
  const auto sidecarFirst = [&] {
    const std::string finalPath = dir_ + "/" + std::to_string(shard) + "/" + rewriteFinalName(tmpName);
    // The copy takes its final name first, so that the sidecar is written beside the place where
    // the data file will be.
    out->setRenamed(finalPath);
    sealSegmentIndex(*this, *fs_, *out, nullptr);
    // If the sidecar is not there, the swap must not go ahead.
    return fs_->Exists(finalPath + ".idx");
  };
  const bool swapped = swapResealed(
      shard, seg, out, relocs, tmpName,
      [&] {
        // The counters change together with the swap, so they are left alone if it does not
        // happen.
        sh.subtractCountsLocked(removed, removedSys);
        if (evicted) adoptCopyKeys(*out, std::move(keys));
      },
      evicted ? sidecarFirst : std::function<bool()>());
  if (!swapped) return std::nullopt;
  (void)noteSealVerifiedRewrite(shard, out, cap);
  return removed;
}

}  // namespace rovel::collections
