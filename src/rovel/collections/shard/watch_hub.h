// Change watches, write side: the cursor bytes a watcher stores and hands back,
// the event vocabulary, the hub that fans committed changes out to registered
// watchers without ever blocking a writer, and each shard's publication order,
// which tells a watcher up to which commit sequence the shard has handed over
// all of its changes.
//
// A shard's commits are handed to watchers in commit-sequence order: a commit
// whose publication ends while a lower sequence is still pending is parked
// until the lower ones have gone out, so that a watcher applying events in
// arrival order always ends with the newest value of every key. The parked
// list is bounded; when it would overflow, every watcher is told it lagged
// (and resumes from its cursor) and the parked events are dropped.
//
// Threads: every call is safe from several threads. Lock order: the shard's
// write lock, then a PubOrder's mutex, then the hub's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/format/codec.h"

namespace rovel::collections {

// ---- cursor ----
// epoch u64, n u64, then n sequences u64, all little-endian.
std::string encodeCursor(std::uint64_t epoch, const std::vector<std::uint64_t>& seqs);
struct DecodedCursor {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> seqs;
};
// None unless the length is exactly 16 + 8n for the count n it holds.
std::optional<DecodedCursor> decodeCursor(std::string_view b);
// Eight bytes of the system's secure random source; never 0.
std::uint64_t randomEpoch();

// ---- events ----
enum class WatchKind : std::uint8_t { Upsert = 0, Delete = 1, Reset = 2, Synced = 3, Lagged = 4 };
enum class WatchResetReason : std::uint8_t {
  None = 0,
  Initial = 1,
  Epoch = 2,
  Retention = 3,
  Ahead = 4,
  CursorInvalid = 5,
};
// "none", "initial", "epoch", "retention", "ahead", "cursor-invalid"; any
// other value gives "none".
std::string_view String(WatchResetReason r);

// One written key as the write side hands it to watchers.
struct RawEvent {
  std::uint32_t shard = 0;
  std::uint64_t seq = 0;
  std::uint64_t stamp = 0;
  // Shared by every watcher the event goes to.
  std::shared_ptr<const std::string> key;
  // The stored body (empty for a delete), owned: the segment it was read from
  // may be gone by the time a watcher reads it.
  std::shared_ptr<const std::string> ad;
  const Codec* codec = nullptr;
  bool deleted = false;
  // Every commit of the shard at or below this sequence has been handed over.
  std::uint64_t through = 0;
  // A wake-up with nothing in it (kick).
  bool wake = false;
};

// One running watch's queue. Writers offer without waiting; the watch's own
// task receives.
class Watcher {
 public:
  explicit Watcher(std::size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}
  // False (and the watcher lagged) when the queue is full.
  bool offer(RawEvent ev);
  // The next event, waiting at most timeout; none when nothing came.
  std::optional<RawEvent> receive(std::chrono::milliseconds timeout);
  std::optional<RawEvent> tryReceive();
  bool lagged() const { return lagged_.load(std::memory_order_acquire); }
  void markLagged() { lagged_.store(true, std::memory_order_release); }
  // Wakes a receive in progress and every later one (the watch's context
  // ended).
  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  const std::size_t cap_;
  std::atomic<bool> lagged_{false};
  std::atomic<bool> interrupted_{false};
  std::mutex mu_;  // guards q_
  std::condition_variable cv_;
  std::deque<RawEvent> q_;
};

class WatchHub {
 public:
  explicit WatchHub(std::uint64_t epoch) : epoch_(epoch) {}
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  // Only before the store is shared (the epoch of a clean predecessor).
  void setEpoch(std::uint64_t e) { epoch_.store(e, std::memory_order_relaxed); }
  bool active() const { return active_.load(std::memory_order_acquire); }

  std::shared_ptr<Watcher> registerWatcher(std::size_t capacity);
  void deregister(const std::shared_ptr<Watcher>& w);
  // Offers ev to every watcher; a full queue lags that watcher only.
  void send(const RawEvent& ev);
  // Marks every watcher lagged and wakes it.
  void kick();
  bool watching();

 private:
  std::atomic<std::uint64_t> epoch_;
  std::atomic<bool> active_{false};
  std::mutex mu_;  // guards watchers_
  std::set<std::shared_ptr<Watcher>> watchers_;
};

using MilliClock = std::function<std::int64_t()>;
// Unix milliseconds of the wall clock.
std::int64_t unixMillis();

class SeqPublisher;

// One shard's publication order.
class PubOrder {
 public:
  // parkCap bounds the events held back behind a lower pending commit.
  PubOrder(WatchHub* hub, std::uint32_t shard, std::size_t parkCap, MilliClock clock = unixMillis)
      : hub_(hub), shard_(shard), parkCap_(parkCap), clock_(std::move(clock)) {}

  // Under the shard's write lock, right after seq is assigned: records the
  // commit as pending when a watcher is registered.
  bool trackPublishLocked(std::uint64_t seq);
  // After the lock is released and the commit is durable.
  SeqPublisher beginPublish(std::uint64_t seq);
  // The stamp below which this shard publishes nothing more (the watermark
  // part of this shard), raising idle stamps to nowUs.
  std::uint64_t watermark(std::uint64_t nowUs);
  // At open: stamps go on growing from s.
  void raiseStamps(std::uint64_t s);
  std::int32_t pendingCount() const { return n_.load(std::memory_order_acquire); }
  WatchHub* hub() const { return hub_; }
  // The highest stamp issued so far.
  std::uint64_t lastStamp();

 private:
  friend class SeqPublisher;
  struct pendingPub {
    std::uint64_t seq, stamp;
  };
  struct parkedCommit {
    std::uint64_t stamp;
    std::vector<RawEvent> events;
  };
  std::uint64_t stampLocked();
  void endLocked(std::uint64_t seq, std::uint64_t stamp, bool pendingEntry,
                 std::vector<RawEvent> events);
  void sendCommitLocked(std::uint64_t seq, std::uint64_t stamp, std::vector<RawEvent>& events);

  WatchHub* hub_;
  const std::uint32_t shard_;
  const std::size_t parkCap_;
  MilliClock clock_;
  std::atomic<std::int32_t> n_{0};
  std::mutex mu_;  // guards the fields below
  std::deque<pendingPub> pending_;  // increasing seq
  std::map<std::uint64_t, parkedCommit> parked_;
  std::size_t parkedEvents_ = 0;
  std::uint64_t done_ = 0, doneStamp_ = 0, last_ = 0;
};

// The publication of one commit on one shard; used by the committing task
// only. Every publisher must be ended (the destructor ends it otherwise).
class SeqPublisher {
 public:
  SeqPublisher() = default;
  SeqPublisher(SeqPublisher&& o) noexcept { *this = std::move(o); }
  SeqPublisher& operator=(SeqPublisher&& o) noexcept;
  ~SeqPublisher() { end(); }
  bool tracked() const { return order_ != nullptr; }
  std::uint64_t stamp() const { return stamp_; }
  // One written key, in write order (body empty and codec null for a delete).
  void add(std::string_view key, std::string_view body, const Codec* codec, bool deleted);
  void end();

 private:
  friend class PubOrder;
  PubOrder* order_ = nullptr;
  std::uint64_t seq_ = 0, stamp_ = 0;
  bool pendingEntry_ = false;
  std::vector<RawEvent> events_;
};

}  // namespace rovel::collections
