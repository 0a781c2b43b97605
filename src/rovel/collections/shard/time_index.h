// The time index of a shard and the store's clocks. Each shard keeps a short,
// ascending list of checkpoints (commit sequence reached at a wall-clock
// millisecond), used to read the shard as of a past time, to decide how far
// back old versions must be kept, and trimmed when old versions go. Cursor
// leases keep the snapshot sequence of a paged read alive for a bounded time
// against reclamation.
//
// Thread-safety: every call of ShardTimeIndex and SeqLeases is safe from
// several threads; each has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/rwmutex.h"
#include "rovel/collections/shard/options.h"

namespace rovel::collections {

// The store's millisecond clock: Unix milliseconds. Replaceable (tests step it);
// a null function puts the wall clock back.
std::int64_t StoreMillis();
void SetStoreMillisClock(std::int64_t (*fn)());

// The published time-travel settings; interval is positive.
struct TtConfig {
  Duration maxDistance{0};
  Duration interval{0};
};
using TtConfigSlot = std::atomic<std::shared_ptr<const TtConfig>>;

struct TimeSeqEntry {
  std::uint64_t seq = 0;
  std::uint64_t millis = 0;
  friend bool operator==(const TimeSeqEntry&, const TimeSeqEntry&) = default;
};

class ShardTimeIndex {
 public:
  // Whether a checkpoint is due at now: none yet, or interval has passed since
  // the newest.
  bool due(std::uint64_t nowMs, Duration interval) const;
  // Appends a checkpoint; a time below the newest one's is raised to it, so
  // times never decrease when the clock steps back.
  void record(std::uint64_t seq, std::uint64_t ms);
  // The sequence of the newest checkpoint at or before ms.
  std::optional<std::uint64_t> seqAt(std::uint64_t ms) const;
  // The sequence of the newest checkpoint at or before now - duration; 0 when
  // there is none (everything must be kept).
  std::uint64_t retainFloor(std::uint64_t nowMs, Duration duration) const;
  // Drops the checkpoints below the newest one at or below floor.
  void trim(std::uint64_t floor);
  std::vector<TimeSeqEntry> entries() const;
  // Replaces the checkpoints by found (in any order): sorted by sequence,
  // those above maxSeq dropped, times raised as record does.
  void rebuild(std::vector<TimeSeqEntry> found, std::uint64_t maxSeq);
  std::uint64_t lastMillis() const;

 private:
  std::optional<std::uint64_t> seqAtLocked(std::uint64_t ms) const;
  mutable base::RWMutex mu_;  // guards entries_ and lastMillis_
  std::vector<TimeSeqEntry> entries_;
  std::uint64_t lastMillis_ = 0;
};

// Leases on snapshot sequences of one shard.
class SeqLeases {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // leaseFor 0 or less: leases are off.
  SeqLeases(Duration leaseFor, NowFn now);
  Duration leaseFor() const { return leaseFor_; }
  // The expiry of seq becomes now + leaseFor when that is later.
  void renew(std::uint64_t seq);
  // Drops expired leases; the smallest leased sequence left.
  std::optional<std::uint64_t> floor();
  // Whether reclamation below commitSeq must wait for a lease: true while a
  // live lease below commitSeq has held it back for less than leaseFor; once it
  // has waited that long every lease is revoked and false returned.
  bool deferReclaim(std::uint64_t commitSeq);
  std::size_t size() const;

  // A snapshot held by an open transaction until it ends: it counts for the
  // floor, for at most leaseFor from its start (with leaseFor 0 or less, until
  // release), so that a transaction left open cannot keep old versions
  // forever. It does not defer reclamation. hold returns the hold's start,
  // which release takes back.
  Clock::time_point hold(std::uint64_t seq);
  void release(std::uint64_t seq, Clock::time_point start);
  std::size_t holds() const;

 private:
  std::optional<std::uint64_t> floorLocked(Clock::time_point now);
  std::optional<std::uint64_t> heldFloorLocked(Clock::time_point now) const;
  const Duration leaseFor_;
  const NowFn now_;
  mutable std::mutex mu_;  // guards until_, held_ and deferredSince_
  std::map<std::uint64_t, Clock::time_point> until_;
  std::multimap<std::uint64_t, Clock::time_point> held_;
  std::optional<Clock::time_point> deferredSince_;
};

// Appends the checkpoints carried by the time markers among the frames of one
// segment's arena (its used bytes) to out. Frame lengths are trusted only
// inside the arena and the walk ends at the first that does not fit; with
// checkCrc a marker whose checksum fails is passed over. Delete markers are
// not checkpoints.
void collectTimeMarkers(std::string_view arena, bool checkCrc, std::vector<TimeSeqEntry>& out);

// The checkpoint of the frame at f (of len bytes, known to fit its arena)
// when it is a time marker, its checksum not looked at: the test
// collectTimeMarkers makes, for a walk that verifies every frame anyway.
std::optional<TimeSeqEntry> timeMarkerOf(const char* f, std::uint32_t len);

class Segment;

// The time markers a walk of the opener already found in one segment, over
// its first used bytes, every frame there verified.
struct SegTimeMarkers {
  const Segment* seg = nullptr;
  std::uint64_t used = 0;
  std::vector<TimeSeqEntry> entries;
};

// Whole milliseconds of d, never negative.
std::uint64_t wholeMillis(Duration d);

}  // namespace rovel::collections
