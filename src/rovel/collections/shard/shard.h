// A shard: one slice of a store's keys (by key hash), an ordered list of
// segments of which the newest is the active one taking appends, and a key
// directory from key hash to the newest frame of that hash. The frames of keys
// sharing a hash form a bucket chain, newest first, through their chain fields;
// a key's current version is its frame in the chain whose sup is all ones. A
// write appends the new version and marks the old one superseded with the
// writing operation's commit sequence; nothing else of an old frame changes.
//
// Locking. mu() is a writer-preferring read-write lock guarding the segment
// list, the directory, the active segment and every plain field. Operations
// named ...Locked, the write operations (put, del, writeRecord, the markers) and
// the lookups expect the caller to hold it: write operations for writing,
// lookups for reading or writing. get takes the read lock itself. sup words are
// written with atomic exchanges because lock-free readers of pinned segments
// read them. Lookups answer locations; the bytes at a location may be read only
// while the lock is held or the segment is pinned.
//
// The sealed-segment search (versions whose chains the directory no longer
// reaches) runs only when the directory can miss a version: once a segment's
// keys were evicted from the directory, or when a chain walk met a broken link.
// A store in which every version is reachable from the directory never pays
// for it, so a write of a new key does not scan the sealed segments.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/rwmutex.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/delete_log.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/key_directory.h"
#include "rovel/collections/shard/op_counter.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/time_index.h"
#include "rovel/collections/shard/window.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::collections {

class PubOrder;
struct DirSnap;

// A key-directory location: segment index and frame offset.
struct Loc {
  std::uint32_t seg = kNoSeg;
  std::uint32_t off = 0;
  bool empty() const { return seg == kNoSeg; }
  friend bool operator==(const Loc&, const Loc&) = default;
};

// Frame flag bits of a write (raw body, delta) and whether the record names the
// current time.
struct WriteFlags {
  std::uint32_t frame = 0;
  bool namesCurrentTime = false;
};

using SegmentAlloc = std::function<base::Result<std::shared_ptr<Segment>>(
    std::uint32_t id, std::uint64_t size, const Codec* codec)>;
using SegmentAllocNamed = std::function<base::Result<std::shared_ptr<Segment>>(
    std::uint32_t id, std::uint64_t size, const Codec* codec, const std::string& name)>;

struct ShardConfig {
  std::uint32_t index = 0;
  std::uint64_t segSize = 8 << 20;
  bool appendOnly = false;
  // A memory store that seals its segments (their hooks wait for readers).
  bool sealRAM = false;
  // Segment creation of a directory store; none makes memory arenas.
  SegmentAlloc alloc;
  SegmentAllocNamed allocNamed;
  // For a store whose keys have parents: the parent key's hash.
  std::function<std::optional<std::uint64_t>(std::string_view key)> childParentHash;
  // The store's millisecond clock (Unix milliseconds), for markers.
  std::function<std::uint64_t()> nowMillis;
  // Called at every sync request (the store's OnSync).
  std::function<void()> onSync;
  // The store's time-travel settings (none: off), shared by all its shards.
  const TtConfigSlot* tt = nullptr;
  // The lease period (0 or less: no leases) and the clock leases use (none:
  // the steady clock).
  Duration leaseFor{0};
  SeqLeases::NowFn leaseNow;
};

// One write handed to group commit. key and ad are borrowed: the caller keeps
// them alive until its commit call returns.
struct PendingPut {
  std::uint64_t hash = 0;
  std::string_view key;
  std::string_view ad;
  const Codec* codec = nullptr;
  std::uint32_t hdrFlags = 0;  // frame flag bits from the body codec step
  bool ct = false;             // the record names the current time
  bool keysKept = false;       // as setCommitSeq's keysKept, for this write
};

struct DelResult {
  bool deleted = false;
  bool lastChild = false;
  // Why a current version stayed: its delete marker could not be written.
  std::optional<base::Error> failed;
};

// A frame whose sup changed in a segment other than the one being appended to.
struct SupRef {
  std::shared_ptr<Segment> seg;
  std::uint32_t off;
};

// Returned by writes to a closed store.
inline const base::Error ErrStoreClosed = base::Error::Sentinel("collections: store is closed");

// Process-wide counters.
std::uint64_t CorruptChainLinks();  // "velmardb_store_corrupt_chain_links_total"
std::uint64_t SealedFullScans();
std::uint64_t KeyEvictionWalks();

class Shard {
 public:
  explicit Shard(ShardConfig cfg);
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  base::RWMutex& mu() const { return mu_; }

  struct WriteTimes {
    std::chrono::steady_clock::time_point called, acquired;
  };
  // Takes / releases mu for writing, recording the wait and the hold time.
  WriteTimes lockWrite();
  void unlockWrite(WriteTimes t);

  // ---- writes: the caller holds the write lock ----
  std::uint64_t commitSeq() const { return commitSeq_.load(std::memory_order_acquire); }
  // The supersede horizon (all ones while unknown); the opener sets it before
  // the shard loads and after everything loaded is durable.
  std::uint64_t horizon() const { return horizon_.load(std::memory_order_acquire); }
  void setHorizon(std::uint64_t h) { horizon_.store(h, std::memory_order_release); }
  // The settled transaction floor (persist/txn_floor.h): every part of a
  // transaction over several shards at or below it belongs to one that
  // finished on every shard it names, or that an open left out for good.
  // The one rule every path that copies or drops frames obeys: a
  // transaction mark may go only at or below it.
  std::uint64_t txnFloor() const { return txnFloor_.load(std::memory_order_acquire); }
  void setTxnFloor(std::uint64_t f) { txnFloor_.store(f, std::memory_order_release); }
  bool txnMarkDroppable(std::uint64_t seq) const { return seq <= txnFloor(); }
  // The commit sequences of parts an open left out that a segment may still
  // hold (ascending): left out again by every later open. Set by the opener
  // and by the settling of the floor, under the store's maintenance lock.
  const std::vector<std::uint64_t>& txnLeftOut() const { return txnLeftOut_; }
  void setTxnLeftOut(std::vector<std::uint64_t> seqs) { txnLeftOut_ = std::move(seqs); }
  // keysKept: the commit's writes leave every record they touch holding its
  // own lower-case key as its sole plain-string Key attribute, or as it held
  // it before (deletes, patches of other attributes). Any other commit, and
  // every commit of an open or a restore, moves keyDoubtSeq to it.
  void setCommitSeq(std::uint64_t s, bool keysKept = false) {
    if (!keysKept) keyDoubtSeq_.store(s, std::memory_order_seq_cst);
    commitSeq_.store(s, std::memory_order_seq_cst);
  }
  // The last commit that may have left a record whose Key attribute is not
  // its own lower-case key; stored before the commit's sequence, so that a
  // reader that saw a sequence sees every doubt at or below it.
  std::uint64_t keyDoubtSeq() const { return keyDoubtSeq_.load(std::memory_order_seq_cst); }

  // Stores a new version of key at seq. Fails, changing nothing, when the shard
  // is closed ("collections: store is closed"), when the key or record does not
  // fit a frame, or when a new segment cannot be made (a full disk). Only a
  // segment larger than a frame can address is kept as the lasting write
  // error: a failed allocation wrote nothing, so the next write tries again.
  [[nodiscard]] base::Status put(std::uint64_t hash, std::string_view key, std::string_view body,
                                 std::uint64_t seq, const Codec* codec, WriteFlags flags);
  DelResult del(std::uint64_t hash, std::string_view key, std::uint64_t seq, const Codec* codec);
  std::optional<Loc> writeRecord(std::uint64_t seq, Loc head, std::string_view key,
                                 const Codec* codec, std::string_view body, WriteFlags flags);
  bool writeDeleteMarker(std::uint64_t seq, std::string_view key, const Codec* codec);
  bool writeMarker(std::uint64_t seq, std::uint64_t millis);
  // Makes room for `bytes` of frames written with codec in the active segment,
  // opening the next segment now when they would not fit, so that the writes of
  // one commit either all find room or fail before any is applied. Changes
  // nothing when the new segment cannot be made. Frames longer than one segment
  // can hold are left to the writes themselves.
  [[nodiscard]] base::Status reserveLocked(std::uint64_t bytes, const Codec* codec);
  // The disk a reserveLocked of bytes would need at the least: 0 when they fit
  // in the active segment (or the shard keeps no files), else the smallest
  // segment made for them on a full disk.
  [[nodiscard]] std::uint64_t roomNeededLocked(std::uint64_t bytes, const Codec* codec) const;
  // Queues a segment that stops being active for a whole-segment msync by the
  // next sync pass (its sup words below the synced mark changed in place).
  void syncOutgoingLocked(const std::shared_ptr<Segment>& seg);
  void dropDirtySegs(const std::set<std::uint32_t>& ids);
  void dropDirtySeg(const Segment* seg);
  std::uint64_t oldestRecordSeqLocked() const;
  void close() { closed_ = true; }
  bool isClosed() const { return closed_; }

  // ---- group commit and durable sync (group_commit.cc) ----
  // None of these may be called with mu held.
  //
  // commit applies writes as one commit sequence through the shard's group
  // commit: the first writer leads and applies its own writes; writers that
  // arrive meanwhile queue, and the next leader applies the whole queue as one
  // sequence with one lock acquisition and one sync. Returns once the writes
  // are applied and durable: the first failure to append one of them (nothing
  // of a refused write is stored), ErrStoreClosed on a closed shard, the
  // recorded write or sync failure of a failed shard (which refuses writes),
  // or the failure of the sync that was to make them durable.
  [[nodiscard]] base::Status commit(const PendingPut* writes, std::size_t n);
  [[nodiscard]] base::Status commitOne(const PendingPut& w) { return commit(&w, 1); }
  // Appends one write without waiting for durability; a later sync covers it.
  // For append-only directory shards.
  [[nodiscard]] base::Status commitDeferred(const PendingPut& w);
  // Durable up to the current commit sequence / up to seq. In memory only the
  // onSync callback runs. A waiter whose sequence a failed pass was to cover
  // gets that failure; the next call retries the ranges that failed.
  // ---- watch publication (group_commit.cc, shard_watch.cc) ----
  // Set before the store is shared when it has watches.
  void setPublication(std::shared_ptr<PubOrder> pub) { pub_ = std::move(pub); }
  PubOrder* publication() const { return pub_.get(); }
  // The delete log and the retention of delete markers for watches; set
  // before the store is shared.
  void setWatchState(std::shared_ptr<DeleteLog> log, std::int64_t retainNanos) {
    delLog_ = std::move(log);
    watchRetain_.store(retainNanos, std::memory_order_relaxed);
  }
  DeleteLog* deleteLog() const { return delLog_.get(); }
  // Deletions at or below the floor may have lost their markers (a
  // truncation, a reclaimed segment).
  void raiseDelFloor(std::uint64_t seq);
  // An append-only shard's records below its append floor are gone (a
  // truncation, retention): a watch behind it cannot catch up.
  void raiseAppendFloor(std::uint64_t seq);
  std::uint64_t appendFloor() const { return appendFloor_.load(std::memory_order_acquire); }
  // Under the write lock, after a deletion of key at seq was applied: logs it
  // for watches.
  void noteDeleteLocked(std::string_view key, std::uint64_t seq) {
    if (delLog_) delLog_->record(key, seq);
  }
  // The same, then registers seq for ordered publication; true when the
  // caller must publish it (publishWrites) once it is durable.
  bool noteDeleteTrackLocked(std::string_view key, std::uint64_t seq);
  // Registers seq for ordered publication (see PubOrder).
  bool trackPublishLocked(std::uint64_t seq);
  // The deletions from < seq <= to read back from the delete markers the
  // segments still carry, in sequence order; none when they cannot be
  // complete. Takes the read lock.
  std::optional<std::vector<DelEntry>> deleteMarkersSince(std::uint64_t from,
                                                          std::uint64_t to) const;
  // One written key of a commit as watchers see it.
  struct PubWrite {
    std::string_view key;
    std::string_view body;
    const Codec* codec = nullptr;
    bool deleted = false;
  };
  // After the lock is released and the commit is durable: hands the commit's
  // writes to watchers. synced false: the commit could not be made durable,
  // so nothing is handed over and every watcher is told it lagged instead.
  void publishWrites(std::uint64_t seq, const std::vector<PubWrite>& writes, bool synced);
  // Discards the deferred writes not yet published, ending their
  // publications (a truncation, which holds the write lock).
  void dropDeferredLocked();
  std::size_t deferredCount() const {
    return static_cast<std::size_t>(ndeferred_.load(std::memory_order_acquire));
  }

  [[nodiscard]] base::Status sync() { return syncFor(commitSeq()); }
  [[nodiscard]] base::Status syncFor(std::uint64_t seq);
  // Makes every supersede mark recorded so far durable, including those a
  // sync pass in flight took (it waits for that pass and starts none
  // meanwhile). A failure puts the marks back for the next pass.
  [[nodiscard]] base::Status syncSups();
  // A durable commit at seq is applied and its sync is to follow: the caller
  // holds the write lock, so a reader that finds its writes sees this too.
  void noteDurableCommitLocked(std::uint64_t seq) {
    durableWanted_.store(seq, std::memory_order_release);
  }
  // Returns once every durable commit up to seq is durable, so that a reader
  // never acts on writes that a power cut could still take away (the wait
  // joins the sync pass their writer is in). Writes committed without a sync
  // are not waited for. The caller holds no lock of the shard. A failed sync
  // is the writer's to report; the reader goes on.
  // The newest commit sequence a snapshot may see: the commit sequence, or
  // while a durable commit is still syncing, what is durable (the caller
  // holds the lock).
  std::uint64_t visibleSeqLocked() const {
    const std::uint64_t cs = commitSeq();
    if (!persistent()) return cs;
    const std::uint64_t d = durableSeq_.load(std::memory_order_acquire);
    return durableWanted_.load(std::memory_order_acquire) <= d ? cs : std::min(cs, d);
  }
  void awaitDurable(std::uint64_t seq) {
    if (!persistent()) return;
    seq = std::min(seq, durableWanted_.load(std::memory_order_acquire));
    if (seq <= durableSeq_.load(std::memory_order_acquire)) return;
    (void)syncFor(seq);
  }
  // The highest commit sequence known durable.
  std::uint64_t syncedSeq() const;
  // syncFor(seq), returning at once when a sync pass already made it durable.
  [[nodiscard]] base::Status syncedTo(std::uint64_t seq) {
    if (persistent() && seq <= durableSeq_.load(std::memory_order_acquire)) return {};
    return syncFor(seq);
  }
  // Writers queued behind the current leader.
  std::size_t queued() const;
  // Used by the directory opener before the shard is shared.
  void setAllocForOpen(SegmentAlloc alloc, SegmentAllocNamed named);

  // ---- truncation (shard_truncate.cc) ----
  // Write lock held: empties the shard (segments, directory, counts, pending
  // syncs, recorded failures) and advances the commit sequence by one. Returns
  // the segments that nobody holds any more, for the caller to reap once the
  // lock is released; held ones are reaped by their last reader.
  // held: the retired segments that readers still hold.
  std::vector<std::shared_ptr<Segment>> truncateLocked(
      std::vector<std::shared_ptr<Segment>>& held);

  // ---- time index and leases (shard_time.cc) ----
  ShardTimeIndex& timeIndex() { return tseq_; }
  const ShardTimeIndex& timeIndex() const { return tseq_; }
  // Rebuilds the time index from the time markers of the shard's segments
  // (an opener, once the segments are loaded). known: markers the opener's
  // own walk found, taken for a segment still of the length they cover
  // instead of walking it again.
  void rebuildTimeIndex(const std::vector<SegTimeMarkers>& known = {});
  // Write lock held, after a commit that advanced the sequence to seq: writes
  // a time marker and records a checkpoint when one is due.
  void maybeCheckpointLocked(std::uint64_t seq);
  // The interval between checkpoints; zero when none are taken.
  Duration checkpointInterval() const;
  // How long deleted keys are kept for watch catch-up (0 or less: off).
  void setWatchRetain(Duration d) { watchRetain_.store(d.count(), std::memory_order_relaxed); }
  Duration watchRetain() const { return Duration(watchRetain_.load(std::memory_order_relaxed)); }
  // Sequences below the floor may have been reclaimed.
  std::uint64_t gcFloor() const { return gcFloor_.load(std::memory_order_acquire); }
  void setGcFloorLocked(std::uint64_t f) { gcFloor_.store(f, std::memory_order_release); }
  // A copying compaction at commit sequence c kept older versions that no
  // key chain links: a read at a snapshot below c also searches the sealed
  // segments for them.
  void noteUnlinkedHistoryLocked(std::uint64_t c) { unlinkedBelow_ = std::max(unlinkedBelow_, c); }
  using CopyRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Maintenance dropped versions, or took them off every key chain, whose
  // newest write or supersession by another writer than a copy is at most
  // seq: a transaction whose snapshot is at or above that mark lost no
  // evidence of a conflicting write with them (see conflictSince). The mark
  // is the shard's, or one key's (by hash) for up to kMaxHiddenKeys keys.
  void noteHiddenVersionsLocked(std::uint64_t seq) { hiddenSeq_ = std::max(hiddenSeq_, seq); }
  void noteHiddenKeyLocked(std::uint64_t hash, std::uint64_t seq);
  std::uint64_t hiddenSinceLocked(std::uint64_t hash) const;
  // Forgets the keys' marks at or below floor, which is at most every held
  // snapshot and every one still to be taken.
  void pruneHiddenKeysLocked(std::uint64_t floor);
  static constexpr std::size_t kMaxHiddenKeys = 4096;
  // A hidden version's mark: the newer of its write and its supersession
  // that were not copies (0: both were). The caller holds the lock.
  std::uint64_t hiddenMarkLocked(std::uint64_t seq, std::uint64_t sup) const {
    return HiddenMark(copyRuns_, seq, sup);
  }
  static std::uint64_t HiddenMark(const CopyRuns& runs, std::uint64_t seq, std::uint64_t sup) {
    return std::max(InCopyRuns(runs, seq) ? 0 : seq, InCopyRuns(runs, sup) ? 0 : sup);
  }
  // The runs of copy commits, for a pass that judges supersessions away from
  // the lock (a run it does not know counts as another writer's).
  CopyRuns copyRunsLocked() const { return copyRuns_; }
  static bool InCopyRuns(const CopyRuns& runs, std::uint64_t seq);
  // The oldest sequence whose visible versions must be kept (time travel and
  // leases); the lock is held.
  std::uint64_t retainFloorLocked() const;
  // The oldest sequence watch catch-up needs.
  std::uint64_t watchFloorLocked() const;
  void leaseSnapshotLocked(std::uint64_t seq) const { leases_.renew(seq); }
  // An open transaction's snapshot: compaction keeps the versions it reads
  // until the transaction ends (see SeqLeases::hold).
  SeqLeases::Clock::time_point holdSnapshotLocked(std::uint64_t seq) const { return leases_.hold(seq); }
  void releaseSnapshot(std::uint64_t seq, SeqLeases::Clock::time_point start) const {
    leases_.release(seq, start);
  }
  std::size_t snapshotHolds() const { return leases_.holds(); }
  std::optional<std::uint64_t> leaseFloorLocked() const { return leases_.floor(); }
  // Whether reclamation waits for leases (see SeqLeases::deferReclaim).
  bool reclaimDeferredLocked(bool applies);
  bool seqCursorExpiredLocked(std::uint64_t seq) const { return seq < gcFloor(); }

  // ---- snapshots (snapshot.cc) ----
  // Under the read lock: the newest sequence a reader may see (the commit
  // sequence, or what is durable while a durable commit is still syncing,
  // visibleSeqLocked) and the windows of every segment that may hold a version
  // visible at it, oldest segment first.
  struct Snapshot {
    std::uint64_t seq = 0;
    WindowSet windows;
    // Every segment with bytes has a window: none was left out as wholly
    // dead or as newer than seq (snapshot and snapshotCommitted set it).
    bool whole = false;
  };
  Snapshot snapshot() const;
  // The same at the commit sequence, for watches, which sync what they
  // deliver up to it themselves.
  Snapshot snapshotCommitted() const;
  // The same at an older sequence.
  WindowSet snapshotAt(std::uint64_t seq) const;
  // The builder, from segment index first on; the caller holds the lock.
  // *leftOut (when given) counts the segments with bytes it gave no window.
  WindowSet buildWindowsFromLocked(std::uint64_t seq, std::size_t first, std::size_t* leftOut = nullptr) const;
  // Under the lock: the shard's segments and what they publish, one shared
  // immutable value that every snapshot's windows borrow from until a slot,
  // the active segment or a segment's index, tail or zone map changes.
  std::shared_ptr<const ShardView> viewLocked() const;
  // Under the write lock, after the slots changed: lets the segments left
  // out go now rather than at the next snapshot.
  void dropViewLocked();
  // Under the read lock: every present segment other than the active one with
  // records that the filter (none: all) accepts, pinned.
  PinnedSegments pinSealed(const std::function<bool(const Segment&)>& filter = nullptr) const;
  // As pinSealed, the active segment included.
  PinnedSegments pinWithRecords(const std::function<bool(const Segment&)>& filter) const;
  // A segment's CurrentTime proof holds for its windows on its own only in an
  // append-only shard without parent links; elsewhere a record's value may
  // come from another segment, so only a shard proven whole counts.
  bool ctSegmentsStandAlone() const { return cfg_.appendOnly && !cfg_.childParentHash; }
  // Every segment with records is proven not to name CurrentTime; the caller
  // holds the lock.
  bool ctShardProvenLocked() const;

  // ---- reads at a snapshot sequence (shard_at.cc) ----
  // The version of key visible at seq on the bucket chain from `from`; the
  // caller holds the lock. *broken (when given) is set when the chain ended
  // on a missing segment or a corrupt link.
  std::optional<Loc> findVisible(Loc from, std::string_view key, std::uint64_t seq,
                                 bool* broken = nullptr) const;
  // The version of key visible at seq, read under the read lock: a private
  // copy of its stored body with the codec to read it, or why not.
  struct AtResult {
    std::string body;
    const Codec* codec = nullptr;
    bool found = false;
    bool delta = false;  // a delta frame: body is not the whole record
    ReadReason why = kReasonNone;
  };
  AtResult getAtWhy(std::uint64_t hash, std::string_view key, std::uint64_t seq,
                    bool verifyReads, bool deltaRead) const;
  bool hasAt(std::uint64_t hash, std::string_view key, std::uint64_t seq) const;
  // Whether some version of key was written or superseded after base, or
  // (no version at all) base is below the oldest sequence still kept. The
  // caller holds the write lock.
  bool conflictSince(std::uint64_t hash, std::string_view key, std::uint64_t base) const;
  // The commit at seq only copied what was stored (a delta chain collapsed,
  // a record rewritten by maintenance), so conflictSince does not count its
  // versions as another writer's. The caller holds the write lock. Only the
  // newest kMaxCopyRuns runs of such sequences are kept: forgetting one can
  // only report a conflict, never miss one.
  void noteCopyCommitLocked(std::uint64_t seq);
  bool copyCommitLocked(std::uint64_t seq) const;
  static constexpr std::size_t kMaxCopyRuns = 1024;

  // ---- lookups: the caller holds the lock (read or write) ----
  // The first current frame of key on the bucket chain from `from`.
  std::optional<Loc> findCurrent(Loc from, std::string_view key) const;
  // The segment a location names when the frame there fits its arena.
  Segment* segForLoc(Loc loc) const;
  std::optional<Loc> lookupSealed(std::string_view key, std::uint64_t hash) const;
  std::optional<Loc> lookupSealedAt(std::string_view key, std::uint64_t hash,
                                    std::uint64_t seq) const;
  using SealedVisitor = wire::FnRef<bool(Segment& seg, std::uint32_t off)>;
  void forEachSealedRecord(std::string_view key, std::uint64_t hash, SealedVisitor visit) const;
  void forEachSealedRecordCounting(std::string_view key, std::uint64_t hash,
                                   std::uint64_t* counter, SealedVisitor visit) const;
  // The version of key visible at seq, searching the sealed segments when the
  // directory may miss it.
  std::optional<Loc> visibleLocLocked(std::uint64_t hash, std::string_view key,
                                      std::uint64_t seq) const;
  // The current version of key, searching the sealed segments when the
  // directory may miss it.
  std::optional<Loc> currentLocked(std::uint64_t hash, std::string_view key) const;
  // Write lock: removes frames of dead segments from the chain of hash.
  void spliceDeadFromChain(std::uint64_t hash, const std::set<std::uint32_t>& dead,
                           const Hasher& hasher);
  // Write lock: drops directory entries whose head lies in seg (which has a
  // mapped key index) and marks its keys evicted.
  void evictSegKeys(Segment& seg);
  // Write lock: puts back into the directory the entries an open held aside
  // for segments whose keys evictSegKeys did not take over (see heldKeys_).
  void releaseHeldKeysLocked();

  // ---- reads ----
  // The stored body of key's current version copied into out (replacing its
  // contents), with the codec to decompress it. Takes the read lock. An
  // unreadable record reads as absent and is counted by reason.
  // seq, when given, receives the version's commit sequence.
  bool get(std::uint64_t hash, std::string_view key, std::string& out, const Codec** codec,
           bool verifyReads, bool* delta = nullptr, std::uint64_t* seq = nullptr) const;
  // The same with the lock held by the caller.
  bool getLocked(std::uint64_t hash, std::string_view key, std::string& out, const Codec** codec,
                 bool verifyReads, bool* delta = nullptr, std::uint64_t* seq = nullptr) const;

  // ---- delta chains (shard_delta.cc): the caller holds the lock ----
  struct DeltaVer {
    std::uint64_t seq = 0;
    const Segment* seg = nullptr;
    std::uint32_t off = 0;
  };
  // The key's data versions at or below at, ascending, and the index of the
  // newest whole one (the base); why is set when there is no base.
  struct ChainVersions {
    std::vector<DeltaVer> vers;
    std::size_t base = 0;
    ReadReason why = kReasonNone;
  };
  ChainVersions chainVersionsLocked(std::string_view key, std::uint64_t hash,
                                    std::uint64_t at) const;
  // The same into out, reusing its room.
  void chainVersionsLocked(std::string_view key, std::uint64_t hash, std::uint64_t at,
                           ChainVersions& out) const;
  // Whether key has a current version in a listed segment.
  bool keyExistsLocked(std::string_view key, std::uint64_t hash) const;
  // Appends the keys of the current delta frames of seg (at most limit in
  // all) and answers how many it found; frames walked are counted in walked.
  std::size_t liveDeltaKeysLocked(const Segment& seg, std::vector<std::string>& out,
                                  std::size_t limit, std::uint64_t* walked = nullptr) const;
  // Under the write lock: empties the list of segments sealed since the last
  // call and answers those still listed, plus whether one was not.
  std::vector<std::shared_ptr<Segment>> takePendingSealLocked(bool* lost);
  // Under the write lock: empties the list of segments sealed since the last
  // call that still wait for their zone maps, and answers it.
  std::vector<std::shared_ptr<Segment>> takeZoneSealLocked();
  // The segments sealed since the last call, for the columnar seal hook;
  // clears colSealPending. The caller holds the write lock.
  std::vector<std::shared_ptr<Segment>> takeColSealLocked();

  // ---- resealed segments (shard_reseal.cc): the caller holds the write lock ----
  // The active segment stops taking appends (the next write opens a new one).
  void closeActiveLocked();
  // Hands seg to the columnar seal hook as if it had just sealed.
  void queueColSealLocked(std::shared_ptr<Segment> seg);
  // Where each frame of a segment went in its rewrite, in the old order: the
  // new offset, or kRelocDropped for a frame that was left out.
  static constexpr std::uint32_t kRelocDropped = 0xFFFFFFFFu;
  struct Reloc {
    std::uint32_t oldOff;
    std::uint32_t newOff;
  };
  // Puts out (same id, the old frames rewritten at the offsets of relocs) in
  // old's place: the superseded-by marks of old are carried over, and the
  // chain fields of out and of every newer segment and the key directory are
  // pointed into out. False, changing nothing, when old no longer holds its
  // place or is the active segment again.
  bool swapResealedLocked(const std::shared_ptr<Segment>& old,
                          const std::shared_ptr<Segment>& out, const std::vector<Reloc>& relocs);
  // Puts out (the first old's id) in place of the run olds of adjacent
  // sealed segments of an append-only shard, whose frames went to the offsets
  // of relocs (one list per source): out takes the first one's slot with
  // their superseded-by marks, the others' slots are emptied. False,
  // changing nothing, when the shard is not append-only or a source no
  // longer holds its place or is the active segment again.
  bool swapMergedLocked(const std::vector<std::shared_ptr<Segment>>& olds, const std::shared_ptr<Segment>& out,
                        const std::vector<std::vector<Reloc>>& relocs);

  // ---- retention (maintain/retention.cc): the caller holds the write lock ----
  // Empties slot i (its segment left the shard; the caller retires it) and
  // forgets it in the seal queues.
  void emptySlotLocked(std::size_t i);
  // Takes records and system records off the counts, neither below 0.
  void subtractCountsLocked(std::int64_t records, std::int64_t system);
  // ---- compaction (maintain/compact.cc): the caller holds the lock ----
  // Over the segments with records that are not wholly dead: at least 64 KiB
  // used, at least half of it dead.
  bool shouldCompactLocked() const;
  // A sealed, wholly dead segment that no floor needs (maxSeq at most limit).
  bool reclaimableLocked(const Segment& seg, std::uint64_t retain, std::uint64_t watch,
                         std::uint64_t limit) const;
  bool hasReclaimableSegmentLocked() const;
  // Puts back supersede references awaiting a sync.
  void restoreDirtySupsLocked(std::vector<SupRef> refs);
  // Write lock: appends outputs (ids already assigned in list order), installs
  // dir with the counts, forgets every key eviction, makes act (may be null)
  // the active segment and queues the other outputs as sealed.
  void installCompactedLocked(const std::vector<std::shared_ptr<Segment>>& outputs,
                              KeyDirectory& dir, std::int64_t count, std::int64_t sys,
                              const std::shared_ptr<Segment>& act);
  // ---- state (lock held) ----
  const std::vector<std::shared_ptr<Segment>>& segs() const { return segs_; }
  const std::shared_ptr<Segment>& act() const { return act_; }
  std::int64_t count() const { return count_; }
  std::int64_t sysCount() const { return sysCount_; }
  std::size_t dirSize() const { return dir_.size(); }
  const KeyDirectory& directory() const { return dir_; }
  std::optional<Loc> dirEntry(std::uint64_t hash) const;
  std::optional<base::Error> writeErr() const { return writeErr_; }
  std::optional<base::Error> syncErr() const;
  const std::vector<std::shared_ptr<Segment>>& dirty() const { return dirty_; }
  const std::vector<SupRef>& dirtySup() const { return dirtySup_; }
  const std::vector<std::shared_ptr<Segment>>& pendingSeal() const { return pendingSeal_; }
  bool persistent() const { return static_cast<bool>(cfg_.alloc); }
  const ShardConfig& config() const { return cfg_; }
  const absl::flat_hash_map<std::uint64_t, std::int64_t>& childCount() const { return childCount_; }
  // Write lock, at teardown: forgets the unsynced supersessions, unmaps every
  // segment (pinned ones at their last unpin), marks the shard closed and
  // clears its directory, segment lists, queues and counts. The first unmap
  // failure.
  [[nodiscard]] base::Status teardownLocked();
  // Installs a segment made elsewhere (a loader) as the next entry; active when act.
  void adoptSegmentLocked(std::shared_ptr<Segment> seg, bool act);

  OpCounter writeWait, writeHold, segAlloc, syncOp;
  std::atomic<std::uint64_t> sealSeq{0};
  std::atomic<bool> sealedPending{false}, colSealPending{false}, needsSealIndex{false};
  std::atomic<bool> zoneSealPending{false};
  // The store's foreground index catch-up found nothing to extend here when
  // its inputs stood at this stamp (see collection_catchup.cc); 0: never.
  std::atomic<std::uint64_t> catchUpClean{0};

 private:
  // The loader restores the directory, counts and active segment at open.
  friend class DirRebuild;
  friend bool loadDirSnapshot(Shard& sh, const DirSnap& snap, const Hasher& hasher, bool holdSealed,
                              const std::vector<bool>* checked);
  // Makes a segment of size bytes; where the disk has no room for that, one of
  // least bytes (when smaller), so that a nearly full disk still takes writes.
  std::shared_ptr<Segment> allocSeg(std::uint32_t id, std::uint64_t size, std::uint64_t least,
                                    const Codec* codec);
  // Makes the next segment (at least len bytes) and makes it the active one;
  // false, changing nothing, when it cannot be made.
  bool rollActiveLocked(std::uint64_t len, const Codec* codec);
  // The chain walk; *broken is set when it ended on a corrupt link.
  std::optional<Loc> walkChain(Loc from, std::string_view key, bool* broken) const;
  // Calls visit for every frame of key on the chain from `from`, newest
  // first, until it answers false; false when the chain was broken.
  bool forEachKeyFrame(Loc from, std::string_view key,
                       wire::FnRef<bool(const Segment&, std::uint32_t)> visit) const;
  void supersedeAt(Loc loc, std::uint64_t seq, bool noteDirty);
  void noteDirtyAct();
  void recordSyncErr(base::Error err);
  struct CommitReq;
  void flushAsLeader(CommitReq* own);
  void finishFlush();
  // Applies the writes of reqs as one sequence and syncs it; fills each result.
  void applyBatch(CommitReq* const* reqs, std::size_t n);
  // One msync pass: the sequence it made durable, or the first failure.
  base::Result<std::uint64_t> syncPass();
  // The error of a write whose frame could not be appended.
  base::Error writeFailure() const;

  ShardConfig cfg_;  // alloc may be set once by the opener, before sharing
  // Guards everything below except the atomics.
  mutable base::RWMutex mu_;
  bool closed_ = false;
  KeyDirectory dir_;
  std::vector<std::shared_ptr<Segment>> segs_;
  std::shared_ptr<Segment> act_;
  std::shared_ptr<Segment> lastAct_;
  // The last view a snapshot made (viewLocked); checked before each use.
  mutable SharedSlot<const ShardView> view_;
  std::atomic<std::uint64_t> commitSeq_{0};
  std::atomic<std::uint64_t> keyDoubtSeq_{0};
  // Runs [first, last] of copying commits' sequences, ascending (in memory
  // only: no transaction outlives the process).
  CopyRuns copyRuns_;
  std::int64_t count_ = 0, sysCount_ = 0;
  std::optional<base::Error> writeErr_;
  // The last segment allocation's failure, cleared by the next success; it
  // names the cause of refused writes and is logged once per episode.
  std::optional<base::Error> allocErr_;
  std::atomic<std::shared_ptr<const base::Error>> syncErr_;
  std::vector<std::shared_ptr<Segment>> dirty_;
  std::vector<SupRef> dirtySup_;
  // Former active segments awaiting their whole-segment msync.
  std::vector<std::shared_ptr<Segment>> outgoing_;
  // The supersede horizon; all ones while unknown.
  std::atomic<std::uint64_t> horizon_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> txnFloor_{0};
  std::vector<std::uint64_t> txnLeftOut_;

  // Guards queue_ and flushing_.
  mutable std::mutex cmu_;
  std::vector<CommitReq*> queue_;
  bool flushing_ = false;

  // Guards syncing_, syncedSeq_ and passErr_; scond_ wakes sync waiters.
  mutable std::mutex smu_;
  std::condition_variable scond_;
  bool syncing_ = false;
  std::uint64_t syncedSeq_ = 0;
  std::uint64_t passes_ = 0;
  // syncedSeq_ for readers without the lock, and the newest durable commit
  // applied (awaitDurable).
  std::atomic<std::uint64_t> durableSeq_{0}, durableWanted_{0};
  // The failure of the last pass, none when it succeeded.
  std::optional<base::Error> passErr_;
  std::vector<std::shared_ptr<Segment>> pendingSeal_, colSealQ_, zoneSealQ_;
  absl::flat_hash_map<std::uint64_t, std::int64_t> childCount_;
  // Segments whose keys left the directory; while non-zero, lookups also
  // search the sealed segments.
  std::size_t evictedSegs_ = 0;
  // See noteUnlinkedHistoryLocked; none survive a reopen, nor do snapshots.
  std::uint64_t unlinkedBelow_ = 0;
  // See noteHiddenVersionsLocked; reset by a reopen like unlinkedBelow_.
  // At most kMaxHiddenKeys keys have marks of their own; beyond, the mark
  // is the shard's.
  std::uint64_t hiddenSeq_ = 0;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> hiddenKeys_;
  // Per segment number, the (hash, offset) directory entries of a sealed
  // segment that a snapshot load set aside: its sidecar's key index is
  // expected to serve them, and inserting them only for evictSegKeys to
  // erase them again costs the open two hash-table operations per key.
  // Empty outside an open; guarded by mu_.
  std::vector<std::optional<std::vector<std::pair<std::uint64_t, std::uint32_t>>>> heldKeys_;
  // The publication order of a store with watches, else null.
  std::shared_ptr<PubOrder> pub_;
  ShardTimeIndex tseq_;
  std::atomic<std::int64_t> watchRetain_{0};  // nanoseconds
  std::atomic<std::uint64_t> gcFloor_{0};
  mutable SeqLeases leases_{cfg_.leaseFor, cfg_.leaseNow};
  std::shared_ptr<DeleteLog> delLog_;
  std::atomic<std::uint64_t> delFloor_{0};
  std::atomic<std::uint64_t> appendFloor_{0};
  // Deferred writes applied but not yet published, waiting for a sync.
  struct DeferredEvent {
    std::uint64_t seq = 0;
    std::string key, ad;
    const Codec* codec = nullptr;
  };
  void publishDeferred(std::uint64_t seq);
  void dropDeferredAndKick();
  mutable std::mutex dmu_;  // guards deferred_
  std::mutex dpub_;         // keeps deferred publications in sequence order
  std::deque<DeferredEvent> deferred_;
  std::atomic<std::int32_t> ndeferred_{0};
};

}  // namespace rovel::collections
