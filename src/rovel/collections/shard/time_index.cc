/*
 * Keeps a shard's checkpoints, the leases and holds on its snapshot sequences, and the store's
 * replaceable millisecond clock. Checkpoints stay ordered by time, which the search in seqAtLocked
 * needs; record and rebuild both raise a time that would fall, and rebuild takes its input from
 * markers that collectTimeMarkers reads out of a segment's frames. In SeqLeases, floor heeds both
 * leases and holds, while deferReclaim heeds leases alone. Functions ending in Locked expect the
 * caller to hold mu_.
 */
#include "rovel/collections/shard/time_index.h"

#include <algorithm>
#include <shared_mutex>

#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

std::int64_t wallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<std::int64_t (*)()> storeClock{wallClockMillis};

}  // namespace

std::int64_t StoreMillis() { return storeClock.load(std::memory_order_relaxed)(); }

void SetStoreMillisClock(std::int64_t (*fn)()) {
  // Relaxed order is enough, as the function pointer is the only thing handed over.
  storeClock.store(fn != nullptr ? fn : wallClockMillis, std::memory_order_relaxed);
}

std::uint64_t wholeMillis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The cast drops any part of a millisecond, and a negative duration becomes 0 instead of
  // wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool ShardTimeIndex::due(std::uint64_t nowMs, Duration interval) const {
  std::shared_lock l(mu_);
  // 0 stands for no checkpoint yet, which is also what rebuild leaves when it finds none.
  if (lastMillis_ == 0) return true;
  const std::uint64_t iv = wholeMillis(interval);
  // lastMillis + interval may not fit: then it is never due again.
  std::uint64_t next;
  if (__builtin_add_overflow(lastMillis_, iv, &next)) return false;
  return nowMs >= next;
}

// Sequences are stored as given, so the caller must pass them in rising order; only the time is
// adjusted.
void ShardTimeIndex::record(std::uint64_t seq, std::uint64_t ms) {
  std::unique_lock l(mu_);
  if (!entries_.empty() && ms < entries_.back().millis) ms = entries_.back().millis;
  entries_.push_back(TimeSeqEntry{seq, ms});
  lastMillis_ = ms;
}

std::optional<std::uint64_t> ShardTimeIndex::seqAtLocked(std::uint64_t ms) const {
  if (entries_.empty() || ms < entries_.front().millis) return std::nullopt;
  // Finds the first entry later than ms; the one before it is the answer, and the test above
  // ensures there is one. With times 1000, 2000, 2000, 4000 and ms 2000 it stops at 4000 and
  // returns the second entry at 2000.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), ms,
                             [](std::uint64_t v, const TimeSeqEntry& e) { return v < e.millis; });
  return std::prev(it)->seq;
}

std::optional<std::uint64_t> ShardTimeIndex::seqAt(std::uint64_t ms) const {
  std::shared_lock l(mu_);
  return seqAtLocked(ms);
}

std::uint64_t ShardTimeIndex::retainFloor(std::uint64_t nowMs, Duration duration) const {
  const std::uint64_t d = wholeMillis(duration);
  // Without this the unsigned subtraction below would wrap. The lock is left to seqAt, which takes
  // it itself.
  if (nowMs < d) return 0;
  return seqAt(nowMs - d).value_or(0);
}

void ShardTimeIndex::trim(std::uint64_t floor) {
  std::unique_lock l(mu_);
  std::size_t i = 0;
  while (i < entries_.size() && entries_[i].seq <= floor) i++;
  // i counts the entries at or below floor, and the last of them stays because it still answers
  // for times up to the next one. For sequences 2, 5, 8 and floor 6, i is 2 and only 2 goes.
  if (i > 1) entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
}

std::vector<TimeSeqEntry> ShardTimeIndex::entries() const {
  std::shared_lock l(mu_);
  return entries_;
}

std::uint64_t ShardTimeIndex::lastMillis() const {
  std::shared_lock l(mu_);
  return lastMillis_;
}

void ShardTimeIndex::rebuild(std::vector<TimeSeqEntry> found, std::uint64_t maxSeq) {
  // Filtering and sorting touch only the caller's list, so they are done before the lock is taken.
  std::erase_if(found, [&](const TimeSeqEntry& e) { return e.seq > maxSeq; });
  std::stable_sort(found.begin(), found.end(),
                   [](const TimeSeqEntry& a, const TimeSeqEntry& b) { return a.seq < b.seq; });
  std::unique_lock l(mu_);
  entries_.clear();
  lastMillis_ = 0;
  for (TimeSeqEntry e : found) {
    if (!entries_.empty() && e.millis < entries_.back().millis) e.millis = entries_.back().millis;
    entries_.push_back(e);
    lastMillis_ = e.millis;
  }
}

std::optional<TimeSeqEntry> timeMarkerOf(const char* f, std::uint32_t len) {
  // A time marker has no key and an 8-byte body; bit 27 marks the empty
  // key's delete marker, whose body looks the same.
  if (LoadU32(f + kOffFlags) != kFlagsMarker || len < kMinFrame + 8 || LoadU32(f + kFrameHeader) != 8)
    return std::nullopt;
  // The body follows its own 4-byte length, hence the 4.
  return TimeSeqEntry{LoadU64(f + kOffSeq), LoadU64(f + kFrameHeader + 4)};
}

void collectTimeMarkers(std::string_view arena, bool checkCrc, std::vector<TimeSeqEntry>& out) {
  std::uint64_t off = 0;
  while (off < arena.size() && arena.size() - off >= kFrameHeader) {
    const char* f = arena.data() + off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    // A zero length would keep the walk on the same frame forever.
    if (len == 0 || len % 8 != 0 || len > arena.size() - off) break;
    if (auto m = timeMarkerOf(f, len); m && (!checkCrc || recVerifyCRC(arena, static_cast<std::uint32_t>(off))))
      out.push_back(*m);
    off += len;
  }
}

SeqLeases::SeqLeases(Duration leaseFor, NowFn now)
    : leaseFor_(leaseFor), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

void SeqLeases::renew(std::uint64_t seq) {
  if (leaseFor_.count() <= 0) return;
  std::lock_guard l(mu_);
  const Clock::time_point until = now_() + std::chrono::duration_cast<Clock::duration>(leaseFor_);
  // try_emplace leaves an existing lease alone, so a renewal can only move its expiry later.
  auto [it, added] = until_.try_emplace(seq, until);
  if (!added && it->second < until) it->second = until;
}

std::optional<std::uint64_t> SeqLeases::floorLocked(Clock::time_point now) {
  std::erase_if(until_, [&](const auto& e) { return e.second <= now; });
  if (until_.empty()) return std::nullopt;
  return until_.begin()->first;
}

std::optional<std::uint64_t> SeqLeases::floor() {
  std::lock_guard l(mu_);
  const Clock::time_point now = now_();
  auto leased = floorLocked(now);
  auto held = heldFloorLocked(now);
  if (!leased) return held;
  if (!held) return leased;
  return std::min(*leased, *held);
}

std::optional<std::uint64_t> SeqLeases::heldFloorLocked(Clock::time_point now) const {
  const auto span = std::chrono::duration_cast<Clock::duration>(leaseFor_);
  // The map is ordered by sequence, so the first hold still in time is the lowest. Older ones are
  // passed over but stay in the map until release.
  for (const auto& [seq, start] : held_) {
    if (leaseFor_.count() <= 0 || now - start < span) return seq;
  }
  return std::nullopt;
}

SeqLeases::Clock::time_point SeqLeases::hold(std::uint64_t seq) {
  std::lock_guard l(mu_);
  const Clock::time_point start = now_();
  held_.emplace(seq, start);
  return start;
}

void SeqLeases::release(std::uint64_t seq, Clock::time_point start) {
  std::lock_guard l(mu_);
  auto [b, e] = held_.equal_range(seq);
  // Two holds with the same sequence and start are interchangeable, so exactly one is erased.
  for (auto it = b; it != e; ++it) {
    if (it->second == start) {
      held_.erase(it);
      return;
    }
  }
}

std::size_t SeqLeases::holds() const {
  std::lock_guard l(mu_);
  return held_.size();
}

bool SeqLeases::deferReclaim(std::uint64_t commitSeq) {
  if (leaseFor_.count() <= 0) return false;
  std::lock_guard l(mu_);
  const Clock::time_point now = now_();
  auto lowest = floorLocked(now);
  // Nothing stands in the way, so the wait is forgotten and a later one gets a whole period again.
  if (!lowest || *lowest >= commitSeq) {
    deferredSince_.reset();
    return false;
  }
  // Only the first deferral sets the start; renewing a lease does not move it.
  if (!deferredSince_) deferredSince_ = now;
  if (now - *deferredSince_ < leaseFor_) return true;
  // Waited a whole lease period: the cursors lose their snapshots.
  until_.clear();
  deferredSince_.reset();
  return false;
}

std::size_t SeqLeases::size() const {
  std::lock_guard l(mu_);
  return until_.size();
}

}  // namespace rovel::collections
