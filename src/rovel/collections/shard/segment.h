// A segment: one append-only arena of record frames (frame.h) of one shard. A
// memory store keeps the arena on the heap; a directory store keeps it in a file
// of its own, reserved to full size and mapped shared read-write, so an append is
// a memory copy and durability is an msync of the unsynced pages. Files are
// reached only through base::Fs.
//
// Pins. A reader that reads a segment without the shard lock pins it first (a
// window does, under the shard's read lock). A pin protects the arena bytes
// below the fill mark the reader captured: while any pin is held the mapping is
// not unmapped and the file is not removed, and a memory arena's words never
// move or are freed (they live as long as the Segment object, which readers hold
// by shared_ptr). Bytes below the captured fill mark never change except the sup
// words (atomic) and the chain fields (which visibility does not read).
// Retiring (the segment left its shard) or closing a pinned segment only marks
// it; the last unpin then reaps (unmaps, removes file and ".idx" sidecar) or
// unmaps it. Only file-backed segments and memory arenas made with pinReap take
// part; for other memory arenas pin, unpin, retire and closeUnmap do nothing.
//
// Threads: appends, `used` and `synced` changes happen under the owning shard's
// write lock. flush and msyncRange may run outside it and only touch bytes below
// a fill mark the caller captured. Pins and hooks are guarded by reapMu_ and may
// be changed from any thread; reaping and hooks run outside that mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/segment_sidecars.h"
#include "rovel/collections/shard/shared_slot.h"

namespace rovel::collections {

class segDictHandle;
struct colNative;
struct colSegment;
struct seqSeek;
class readIndex;
struct segProfile;

// The arena size made for a requested size: a multiple of 8, at least 40.
constexpr std::uint64_t ArenaSize(std::uint64_t size) {
  std::uint64_t r = (size + 7) & ~std::uint64_t{7};
  return r <= 32 ? 40 : r;
}

// A pointer that is published whole and read without a lock. Every value stored
// stays alive as long as the holder, so a reader's pointer never dangles.
template <typename T>
class Published {
 public:
  const T* load() const { return p_.load(std::memory_order_acquire); }
  void store(std::unique_ptr<const T> v) {
    std::lock_guard lock(mu_);
    const T* raw = v.get();
    owned_.push_back(std::move(v));
    p_.store(raw, std::memory_order_release);
  }
  // Publishes raw, which the caller keeps alive (an already owned value).
  void storeBorrowed(const T* raw) { p_.store(raw, std::memory_order_release); }

 private:
  std::atomic<const T*> p_{nullptr};
  // Guards owned_.
  std::mutex mu_;
  std::vector<std::unique_ptr<const T>> owned_;
};

// A shared pointer published whole and read without a lock: a load is one
// acquire load, plus a reference count only when the caller asks for
// ownership (std::atomic<std::shared_ptr> of libstdc++ 12 locks the slot for
// every load, and every record read of a segment loads its columnar form).
// Each value stored stays held as long as the holder (a Published of the
// shared pointer), so get() never dangles while the holder lives; meant for
// values stored once or rarely.
template <typename T>
class PublishedShared {
 public:
  using Ptr = std::shared_ptr<T>;
  T* get() const {
    const Ptr* p = slot_.load();
    return p != nullptr ? p->get() : nullptr;
  }
  // The memory order is accepted for the atomic's spelling; loads acquire.
  Ptr load(std::memory_order = std::memory_order_seq_cst) const {
    const Ptr* p = slot_.load();
    return p != nullptr ? *p : nullptr;
  }
  void store(Ptr v, std::memory_order = std::memory_order_seq_cst) {
    slot_.store(std::make_unique<const Ptr>(std::move(v)));
  }

 private:
  Published<Ptr> slot_;
};

// The frame offsets of a sealed segment in arena order, as the first whole walk
// over it found them (walk.cc), so that later walks know where every frame
// starts without first reading the one before; `end` is where that walk ended.
struct FrameOffsets {
  std::vector<std::uint32_t> offs;
  std::uint64_t end = 0;
};

// The checksums of a persistent segment's frames as walks checked them
// (walk.h markChecksums): a set bit for each frame start below `end` whose
// checksum matched within the frame's own length, one bit per 8 bytes of the
// arena. The bytes a checksum covers never change below the fill mark, so a
// frame verified once is verified for every later read of the loaded
// segment; a frame that failed, or an offset where no frame was found, is
// checked again on each read and so fails each time as before. The map is
// sized for twice the filled bytes and replaced by a copy twice as large
// once the fill passes it (walk.cc), so it grows with the filled bytes; set
// bits and `end` only grow, `end` after the bits below it.
struct CrcMarks {
  CrcMarks(const char* b, std::uint64_t capacity)
      : base(b), words(capacity / 512 + 1), ok(new std::atomic<std::uint64_t>[words]) {
    for (std::size_t i = 0; i < words; i++) ok[i].store(0, std::memory_order_relaxed);
  }

  const char* const base;  // the arena the walks read
  const std::size_t words;
  std::unique_ptr<std::atomic<std::uint64_t>[]> ok;
  mutable std::atomic<std::uint64_t> end{0};     // frames below it were checked
  mutable std::atomic<std::uint64_t> failed{0};  // of them, those not marked sound
  mutable std::atomic<bool> busy{false};         // a walk is extending the marks

  bool marked(std::uint32_t off) const {
    return off % 8 == 0 && off < end.load(std::memory_order_acquire) &&
           (ok[off / 512].load(std::memory_order_relaxed) >> (off / 8 % 64) & 1) != 0;
  }
};

class Segment {
 public:
  using Hook = std::function<void()>;

  // A zeroed heap arena. pinReap: the arena takes part in pinning and reaping
  // (its hooks wait for readers).
  static std::shared_ptr<Segment> NewMemory(std::uint32_t id, std::uint64_t size,
                                            const Codec* codec, bool pinReap = false);
  // Creates path exclusively (mode 0644), reserves size bytes (fallocate, or
  // ftruncate where the file system has no fallocate), maps it and closes the
  // descriptor. On a reserve or map failure the new file is removed.
  [[nodiscard]] static base::Result<std::shared_ptr<Segment>> NewMmap(base::Fs& fs,
                                                                      std::uint32_t id,
                                                                      std::uint64_t size,
                                                                      const Codec* codec,
                                                                      std::string path);
  // Like NewMmap, but the frames are written into memory and reach the file
  // with one write, at spill or at the first flush (which also fsyncs it);
  // from then on the segment is the file's mapping. For a rewrite's output,
  // which nobody reads before it is complete: writing a fresh file through
  // its mapping costs a page fault for every page.
  [[nodiscard]] static base::Result<std::shared_ptr<Segment>> NewStaged(base::Fs& fs,
                                                                        std::uint32_t id,
                                                                        std::uint64_t size,
                                                                        const Codec* codec,
                                                                        std::string path);
  // Maps an existing file of size bytes (the caller's open descriptor, which is
  // closed here whatever happens) and returns a persistent segment.
  [[nodiscard]] static base::Result<std::shared_ptr<Segment>> OpenMmap(base::Fs& fs,
                                                                       std::uint32_t id,
                                                                       const Codec* codec, int fd,
                                                                       std::uint64_t size,
                                                                       std::string path);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // ---- appends: the caller holds the shard's write lock ----
  // Each writes one frame at `used` and returns its offset, or nullopt (nothing
  // changed) when it does not fit.
  std::optional<std::uint32_t> appendFlagged(std::uint64_t seq, std::uint32_t chainSeg,
                                             std::uint32_t chainOff, std::string_view key,
                                             std::uint32_t flags, std::string_view body);
  bool appendMarkerBody(std::uint64_t seq, std::string_view body);
  std::optional<std::uint32_t> appendDict(std::string_view body);
  bool appendCol(std::string_view payload);
  // Copies the data record at srcOff of src (seq and key) with the given body and
  // flags and an empty chain; keeps the source's sup.
  std::optional<std::uint32_t> appendRawRecordFlags(std::string_view src, std::uint32_t srcOff,
                                                    std::string_view body, std::uint32_t flags);
  // Marks the frame at off superseded by seq; true when it was current. Keeps
  // `dead` and `maxSup` in step.
  bool supersede(std::uint32_t off, std::uint64_t seq);
  // Adds bytes to `dead` (markers the shard writes through appendFlagged).
  void addDead(std::int64_t bytes) { dead_.fetch_add(bytes, std::memory_order_relaxed); }

  // ---- state ----
  std::uint32_t id() const { return id_; }
  // A rewrite's output learns its place in the shard's list only at the swap;
  // nobody else holds it before it is published there.
  void assignId(std::uint32_t id) { id_ = id; }
  char* data() const { return data_; }
  std::uint64_t capacity() const { return cap_; }
  // The arena up to the capacity.
  std::string_view arena() const { return {data_, static_cast<std::size_t>(cap_)}; }
  std::uint64_t used() const { return used_.load(std::memory_order_acquire); }
  std::int64_t dead() const { return dead_.load(std::memory_order_relaxed); }
  std::uint64_t minSeq() const { return minSeq_.load(std::memory_order_relaxed); }
  std::uint64_t maxSeq() const { return maxSeq_.load(std::memory_order_relaxed); }
  std::uint64_t maxSup() const { return maxSup_.load(std::memory_order_relaxed); }
  const Codec* codec() const { return codec_; }
  bool holdsRaw() const { return holdsRaw_; }
  bool persistent() const { return persistent_; }
  const std::string& path() const { return path_; }
  std::uint64_t synced() const { return synced_.load(std::memory_order_acquire); }
  void setSynced(std::uint64_t v) { synced_.store(v, std::memory_order_release); }
  // The loader sets the fill mark of a segment it recovered (at most the capacity).
  void setUsedForLoad(std::uint64_t v) {
    used_.store(v < cap_ ? v : cap_, std::memory_order_release);
  }
  // Whether a delete marker above seq is here; txnOnly: a transaction mark.
  bool holdsDeleteMarkerAbove(std::uint64_t seq, bool txnOnly = false) const;
  // ---- statistics recounted by the open's walks (rebuild.cc) ----
  // Zeroes minSeq, maxSeq and, without appendLog, maxSup and dead.
  void resetWalkStats(bool appendLog);
  // The statistics step for the frame at off of len bytes.
  void noteWalkedRec(std::uint32_t off, std::uint32_t len, bool appendLog);
  // The statistics a directory snapshot recorded (dir_snapshot.cc).
  void setStatsForLoad(std::uint64_t minSeq, std::uint64_t maxSeq, std::uint64_t maxSup,
                       std::int64_t dead);
  // Calls visit(seq, body) for every marker.
  void forEachCarriedMarker(const std::function<void(std::uint64_t, std::string_view)>& visit) const;

  // ---- durability ----
  // A staged segment's frames written to its file, which is then mapped in
  // place of the memory arena; not synced yet (flush does that). Nothing for
  // another segment. On failure the segment stays staged.
  [[nodiscard]] base::Status spill();
  // msync of [synced rounded down to a page, used); synced = used on success.
  [[nodiscard]] base::Status flush();
  // msync of [from rounded down to a page, to); does not move synced.
  [[nodiscard]] base::Status msyncRange(std::uint64_t from, std::uint64_t to);
  // The same for frames just appended, whose whole pages first leave this
  // process's page tables (they stay in the page cache, dirty, and the msync
  // writes them as before; a later read maps them again). Cleaning a page
  // that is still mapped writable costs a TLB shootdown on every processor
  // the server runs on, page by page; dropping the range costs one. The page
  // holding `to` stays mapped: the next appends go there.
  [[nodiscard]] base::Status msyncAppended(std::uint64_t from, std::uint64_t to);

  // The changes of any segment's dictUnusable, dict, idx or tail so far
  // (counted process-wide: a change is rare next to the reads that look).
  static std::uint64_t indexChanges() { return indexChanges_.load(std::memory_order_acquire); }
  // After such a store.
  static void countIndexChange() { indexChanges_.fetch_add(1, std::memory_order_release); }
  // ---- pins and reaping ----
  void pin();
  void unpin();
  // Marks the segment retired. True when nobody holds it: the caller then calls
  // reapAndHook. Otherwise the last unpin reaps it.
  bool retire();
  // A retired file segment that readers still hold gives up its file name
  // (renamed with kRetiredSuffix, the rename synced), so a crash before the
  // last reader lets go cannot bring its records back at the next open.
  // False when it has no file or is already reaped.
  [[nodiscard]] base::Result<bool> renameRetired();
  static constexpr std::string_view kRetiredSuffix = ".retired";
  // The file was renamed to path by its owner (a rewrite output taking its
  // final name); reaping removes the new name.
  void setRenamed(std::string path) {
    std::lock_guard lock(reapMu_);
    path_ = std::move(path);
  }
  // Unmaps now when unpinned, else marks the segment closing for the last unpin.
  [[nodiscard]] base::Status closeUnmap();
  bool isReaped() const;
  int refs() const;
  [[nodiscard]] base::Status unmapAndHook();
  // syncDir false: the caller syncs the directory once for several reaps.
  [[nodiscard]] base::Status reapAndHook(bool syncDir = true);
  void setOnReap(Hook fn);
  void setOnReapKey(Hook fn);
  // Replaces a hook; a replaced one runs when no reader holds the segment.
  void swapSidecarHook(Hook fn, bool key);
  void releaseStale();

  // ---- sidecars, published by the parts that build them ----
  Published<DamageSet> damage;       // damaged spans found by recovery
  Published<FrameOffsets> frameOffs;  // frame starts, once a walk has listed them
  Published<CrcMarks> crcMarks;      // checksums walks have verified, grown
  std::atomic<bool> crcMarking{false};  // a walk took the making of crcMarks on
  Published<KeyIndex> keyIdx;        // mapped key index of a sealed segment
  Published<KeyIndex> keyIdxMem;     // the same, built in memory
  Published<KeyIndex> keysEvicted;   // key index whose entries left the key directory
  // The sparse commit-sequence index of paged listings (seq_pages.h), replaced
  // whole by a longer copy, never changed once published.
  std::atomic<std::shared_ptr<const seqSeek>> seqIdx;
  // Each store to dictUnusable, dict, idx or tail is followed by
  // countIndexChange(), so that a reader that saw no count move since it
  // last looked at them knows they are as it left them.
  std::atomic<bool> dictUnusable{false};  // its attribute-name dictionary is lost
  // Its attribute-name dictionary, set once; every record read of the
  // segment loads it, so a load takes no lock.
  PublishedShared<const segDictHandle> dict;
  // Its in-memory posting index (index/seg_index.h), replaced whole by the
  // index layer, never changed once published; none until one is built.
  SharedSlot<const readIndex> idx;
  // The postings of the frames written after idx's extent (from its
  // coveredUpto, see coveredFrom) while the segment is active: catch-up
  // extends this small index instead of copying idx, and folds it into idx
  // once it grows. Used only while it starts where idx ends; cleared before
  // an idx is published in its place.
  SharedSlot<const readIndex> tail;
  std::atomic<bool> colDamaged{false};    // its columnar form is damaged
  // Its published columnar form, set once: its records are rebuilt from it.
  PublishedShared<const ::rovel::collections::colNative> colNative;
  // Its columnar form as readers of columns take it (the published form's
  // colSegment, or a column copy), set by Collection::installColblk.
  std::atomic<std::shared_ptr<const ::rovel::collections::colSegment>> colblk;
  // The generation of the columnar mode under which re-converting it was
  // last tried without giving a current form (0: never).
  std::atomic<std::uint64_t> convergeTried{0};
  // The computed-column rule under which its columnar form was last found
  // not to lag behind (0: not checked).
  std::atomic<std::uint64_t> computedStamp{0};
  // A rewrite met one of its records that cannot be read: its shard is not
  // rewritten again while the store stays open.
  std::atomic<bool> compactBlocked{false};
  // A merge of a run holding it failed: it joins no run again while the
  // store stays open.
  std::atomic<bool> mergeRefused{false};
  std::atomic<bool> stoppedAtDamage{false};  // loading could not prove frames past damage
  // Framing is broken inside the written range: a walk stopped before the fill mark,
  // or a rewrite check found it.
  std::atomic<bool> framingLost{false};
  // Trailer contents, loaded at open and kept up to date by the replica run,
  // both under the shard's lock: ids of the dictionary replicas carried
  // (ascending) and whether the dictionary's fingerprint is recorded.
  std::vector<std::uint32_t> carriedDicts;
  bool fingerprinted = false;
  // Current-time state of the write path: offset of the first write plus one,
  // and whether some record names the current time.
  std::atomic<std::uint32_t> ctTrack{0};
  std::atomic<bool> ctDefines{false};
  // The frames beginning below ctProvedTo are proven not to name the current
  // time (only raised); ctPersisted: the proof state is stored in, or was
  // taken from, the sidecar's key index; ctOpened: loaded at open.
  std::atomic<std::int64_t> ctProvedTo{0};
  std::atomic<bool> ctPersisted{false}, ctOpened{false};
  // The open's walk of the whole extent found no current delta frame here,
  // and nothing rewrote a frame's supersede word after it: the open's check
  // that deltas live only in active segments need not walk it again.
  std::atomic<bool> openWalkNoLiveDelta{false};
  // A proof scan met an unreadable record: the segment is never scanned again.
  std::atomic<bool> ctFailed{false};
  std::mutex ctMu;  // one proof scan of the segment at a time
  // The zone map of a sealed segment, computed once after it sealed; null
  // before and when its records could not all be read.
  SharedSlot<const zoneMap> zones;
  // Its value profile, made with its zone map when the table has a profile
  // attribute; null before and when no record was read.
  std::atomic<std::shared_ptr<const segProfile>> profile;
  // The Bloom filter of keyIdx, built on first use; null without keyIdx.
  const BloomFilter* bloom();
  // Drops the filter of a replaced keyIdx (the shard's write lock held).
  void resetBloom() { keyBloom_.storeBorrowed(nullptr); }
  // Whether off lies in a damaged span; sets *end to the span's end.
  bool inDamage(std::uint32_t off, std::uint32_t* end = nullptr) const {
    const DamageSet* d = damage.load();
    if (d == nullptr) return false;
    auto [e, inside] = d->find(off);
    if (inside && end != nullptr) *end = e;
    return inside;
  }

 private:
  Segment(std::uint32_t id, const Codec* codec) : id_(id), codec_(codec) {}
  static std::shared_ptr<Segment> FromMapping(base::Fs& fs, std::uint32_t id, const Codec* codec,
                                              base::Mapping m, std::string path);
  bool pinnable() const { return persistent_ || pinReap_; }
  // Reserves a frame of len bytes at `used`; nullopt when it does not fit.
  std::optional<std::uint32_t> reserve(std::uint64_t len);
  void noteSeq(std::uint64_t seq);
  void raiseMaxSup(std::uint64_t sup);
  base::Status unmap();
  base::Status reap(bool syncDir);
  // A staged segment spilled and its file synced and closed.
  base::Status syncStaged();
  void runReapHook();

  std::uint32_t id_;
  const Codec* const codec_;
  static constexpr std::uint64_t kHugePage = 2 << 20;
  std::unique_ptr<std::uint64_t[]> raw_;  // memory arena words (small arenas)
  base::Mapping anon_;                    // memory arena pages (large arenas)
  base::Fs* fs_ = nullptr;                // file-backed: the file system
  base::Mapping map_;                     // file-backed: the whole mapping
  int stageFd_ = -1;                      // staged: the file, until synced
  char* data_ = nullptr;
  std::uint64_t cap_ = 0;
  bool persistent_ = false;
  bool pinReap_ = false;
  std::string path_;
  static inline std::atomic<std::uint64_t> indexChanges_{0};
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::int64_t> dead_{0};
  std::atomic<std::uint64_t> minSeq_{0}, maxSeq_{0}, maxSup_{0};
  bool holdsRaw_ = false;
  std::atomic<std::uint64_t> synced_{0};

  // Guards retired_, reaped_, closing_ and the hooks, and the last pin's
  // release (see pin).
  mutable std::mutex reapMu_;
  std::atomic<int> refs_{0};
  bool retired_ = false;
  bool reaped_ = false;
  bool closing_ = false;
  Hook onReap_, onReapKey_;
  std::vector<Hook> staleUnmaps_;
  Published<BloomFilter> keyBloom_;
};

// Pins a segment for the life of the object. Take it under the shard's lock,
// while the segment is still one of the shard's.
class SegPin {
 public:
  explicit SegPin(std::shared_ptr<Segment> s) : s_(std::move(s)) { s_->pin(); }
  ~SegPin() {
    if (s_) s_->unpin();
  }
  SegPin(SegPin&& o) noexcept = default;
  SegPin& operator=(SegPin&&) = delete;
  SegPin(const SegPin&) = delete;
  SegPin& operator=(const SegPin&) = delete;
  Segment& operator*() const { return *s_; }
  Segment* operator->() const { return s_.get(); }

 private:
  std::shared_ptr<Segment> s_;
};

}  // namespace rovel::collections
