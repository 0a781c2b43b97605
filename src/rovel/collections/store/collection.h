// Collection: the record store of one table. Keys are spread over a power-of-two
// number of shards (shard.h) by a 64-bit key hash; each shard is an append-only
// log of record frames in segments with a key directory. Records are kept as
// bodies in the binary record format, named through the store's intern table
// (a memory store) or inline (a directory store); see the encoding calls below.
//
// This header covers construction from Options, the key hash and shard choice,
// the store's record encoding, and the unbatched single-record write and key
// read that the record operations build on. Thread-safety: after New the store
// may be shared; every call below is safe from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/tuning/attr_profiles.h"
#include "rovel/collections/tuning/auto_tune.h"
#include "rovel/collections/store/maint_progress.h"
#include "rovel/collections/columnar/ad_schema.h"
#include "rovel/collections/columnar/block_cache.h"
#include "rovel/collections/store/catch_up.h"
#include "rovel/collections/store/close_gate.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/index/index_report.h"
#include "rovel/collections/index/index_spec.h"
#include "rovel/collections/index/text_index.h"
#include "rovel/collections/index/zone_probe.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/store/old_text.h"
#include "rovel/collections/shard/options.h"
#include "rovel/collections/shard/query_slots.h"
#include "rovel/collections/tuning/recent_samples.h"
#include "rovel/collections/tuning/base_schema.h"
#include "rovel/collections/crypt/seal_stamp.h"
#include "rovel/collections/crypt/sealing.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/stats.h"
#include "rovel/collections/shard/time_index.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/shard/window.h"
#include "rovel/collections/shard/wire_ctx.h"
#include "rovel/collections/store/demand.h"
#include "rovel/collections/wire/fn_ref.h"
#include "rovel/collections/wire/encode.h"

namespace rovel {
struct Value;
}

namespace rovel::wire {
class InternTable;
class Sealer;
}  // namespace rovel::wire

namespace base {
class Fs;
}

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class DeltaTracker;
class OrderCursor;
class IndexPlanner;
class segIndex;
class Txn;
struct OrderedAd;
struct orderedState;
class WatchHub;
struct DictFault;
struct DictReplicaState;
struct storeDictState;
struct keylessPart;
class segDictHandle;
struct colSegment;
struct schemaScanState;
class staleCheck;
struct colScanReport;
struct profileAcc;
struct zonePrefix;

// One condition of a constraint the index-only counts can judge: attr op val
// with op one of "<", ">", "<=", "==", ">=".
struct CatRangeCond {
  std::string attr;
  std::string op;
  double val = 0;
};
// The conditions of a non-empty "&&" chain of such comparisons (a number on
// the left is mirrored), or none for any other expression.
std::optional<std::vector<CatRangeCond>> conjunctiveRanges(const ast::Expr* expr);
// The start of the width-wide bucket holding v: none for NaN, infinities and
// quotients beyond 64 bits.
std::optional<std::int64_t> catBucketOf(double v, std::int64_t width);

// What a backfill of sealed indexes did and left.
struct IndexBackfillResult {
  std::int64_t Rebuilt = 0;        // sidecars rebuilt and installed
  std::int64_t RebuiltBytes = 0;   // used bytes of every segment attempted
  std::int64_t Failed = 0;         // attempted, not rebuilt; left out of JSON when 0
  std::int64_t PendingSegments = 0;
  std::int64_t PendingBytes = 0;
  std::string JSON() const;
};

// One sealed segment's value profile, as the diagnostic report lists it; a
// segment without a profile has only Segment set.
struct SegmentProfile {
  int Segment = 0;  // its slot in the shard's segment list
  std::string Attr;
  std::int64_t Bytes = 0;
  std::int64_t Unknown = 0;
  double ValueMin = 0;
  double ValueMax = 0;
  bool HasValues = false;
  int Buckets = 0;
  std::int64_t ReceivedMin = 0;
  std::int64_t ReceivedMax = 0;
  // Every value lies within 300 seconds of the receive window: the values
  // look like the clock of the writer rather than times of their own.
  bool ClockSuspect = false;
};
struct idRemap;

// A segment's attribute-name dictionary: resolves the ids of bodies stored in
// that segment. Segments of this store carry none yet, so every handle below
// is null and bodies are read with the store's own names.
class SegDictHandle {
 public:
  virtual ~SegDictHandle() = default;
  [[nodiscard]] virtual std::pair<std::string_view, bool> resolve(std::uint32_t id) const = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> idOf(std::string_view name) const = 0;
};

// Hot names of a directory store: folded (lower-cased) and as first spelled,
// sorted byte-wise.
struct hotNamesHolder {
  wire::HotNameSet folded;
  std::vector<std::string> display;
};
hotNamesHolder newHotNamesHolder(const NameList& names);
// Always hot, in this order: what matchmaking reads first.
inline constexpr std::string_view kHotDefaults[] = {"Requirements", "Rank"};
// names with every default whose lower-cased form is not among theirs
// appended in its own spelling.
NameList ensureHotDefaults(NameList names);
// Trimmed, lower-cased, empty ones dropped, sorted, de-duplicated.
NameList foldUnique(const NameList& names);
// 1 stays 1, above 1 is kept, 0 or less: the processors available, at most 6.
std::int64_t resolveQueryParallelism(std::int64_t requested);

// Returned by the store's writes once it is closed.
inline const base::Error ErrClosed = base::Error::Sentinel("collections: the collection is closed");

// One write of a batch.
struct AdUpdate {
  std::string Key;
  ast::RovelPtr Ad;
};

// The number a zone map reads from a value node: booleans as 1 and 0,
// integers and reals that are not NaN; none for anything else.
[[nodiscard]] std::optional<double> ZoneNumber(std::string_view node);

class Collection;

// One running maintenance pass as its own task reports it. A handle that is
// absent (default-made or finished) ignores every call, so code shared by a
// pass and a plain call may hold none. Finishing puts back the record that
// was published when the pass began, so passes nest; the destructor finishes.
class maintPass {
 public:
  maintPass() = default;
  maintPass(maintPass&& o) noexcept { *this = std::move(o); }
  maintPass& operator=(maintPass&& o) noexcept;
  maintPass(const maintPass&) = delete;
  maintPass& operator=(const maintPass&) = delete;
  ~maintPass() { finish(); }

  void step();
  void setTotal(std::int64_t total);
  void finish();
  bool absent() const { return c_ == nullptr; }

 private:
  friend class Collection;
  Collection* c_ = nullptr;
  std::shared_ptr<const MaintProgress> prev_;
  MaintProgress cur_;
  std::chrono::steady_clock::time_point start_{};
};

// Retention counts: one rotation's segments dropped plus trimmed, and the
// first failure to release a dropped segment's files (the drops stand).
struct RotateOutcome {
  int Count = 0;
  base::Status Err;
};

class Collection final : public wireCtx {
 public:
  // Builds an open, empty, memory store. Fails only for options no caller may
  // pass: "collections.New: attribute <name> cannot be both encrypted and
  // indexed", a rejected data key ("collections.New: " + the key's error), or
  // an ordered view expression that does not parse ("collections.New: ordered
  // index Where \"...\": " + the parser's error; Partition, Key, Cluster).
  [[nodiscard]] static base::Result<std::unique_ptr<Collection>> New(Options opts);
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // ---- keys and shards ----
  std::uint64_t hash(std::string_view key) const { return h_->Hash(key); }
  std::size_t shardOf(std::string_view key, std::uint64_t hash) const;
  std::string rootKey(std::string_view key) const;
  std::size_t shardCount() const { return shards_.size(); }
  Shard& shard(std::size_t i) { return *shards_[i]; }
  const Shard& shard(std::size_t i) const { return *shards_[i]; }

  // ---- old-text ingestion (old_text.cc) ----
  // Writes records given in the old line syntax, as Update does: every text
  // is encoded before anything is written ("collections: ad <position>: "
  // and the cause), then each shard's writes commit as one group.
  [[nodiscard]] base::Status UpdateOld(const std::vector<OldAdUpdate>& items);
  // The encoded record of one old-syntax text into out.
  [[nodiscard]] base::Status encodeOld(std::string_view text, wire::StreamEncoder& enc,
                                       oldNameHashes& hashes, std::string& scratch,
                                       std::string& out);
  // The hot sets an encoder made by newOldEncoder reads; kept alive by the caller.
  struct oldEncoderHold {
    std::shared_ptr<const hotNamesHolder> names;
    std::shared_ptr<const wire::HotIDSet> ids;
  };
  // A stream encoder in the store's key form with its current hot set.
  wire::StreamEncoder newOldEncoder(oldEncoderHold& hold) const;

  // ---- reports (stats.cc) ----
  // Space totals, one shard locked at a time (not a snapshot of the store).
  collections::Stats Stats() const;
  // The shards' and the store's timing counters, summed.
  collections::OpStats OpStats() const;
  // Compression figures over up to n visible records (n of 0 or less: 4096).
  collections::CodecStats CodecStats(std::int64_t n) const;
  // The store's timing counters; any thread may observe them.
  opMetrics opm;
  // Records the last open could not load (damaged, past damage, or in
  // segments lost since the last clean close); each is logged with its file.
  std::int64_t DamagedAtOpen() const { return damagedAtOpen_; }
  void setDamagedAtOpen(std::int64_t n) { damagedAtOpen_ = n; }

  // ---- columnar block cache and payloads (collection.cc, col_publish.cc) ----
  // The shared cache of decompressed column streams this store uses, chosen
  // once: the archive cache for an append-only store, else the table cache.
  // Null when it could not be built.
  BlockCache* sharedColCache() const;
  // The codec of column streams (blocks, moved lists, remnant dictionaries):
  // plain zstd without a dictionary, made on first use, so that neither a
  // dictionary retrain nor a record codec change reaches columns already
  // written. The current record codec when it cannot be made.
  const Codec* regionCodec() const;
  // Finds the columnar payload record of a segment (at hint when one starts
  // there, else by a walk of its frames), checks it and publishes it, after
  // which the segment's records are rebuilt from its columns. A payload that
  // fails its checks marks the segment column-damaged; the only error is a
  // payload of a format version this build does not read. Flags with the bit
  // of value 8 say the segment has none. Called before the segment is read.
  [[nodiscard]] base::Status publishColNative(Segment* seg, std::uint32_t hint, std::uint16_t flags);
  // Checks and publishes the payload record at rec.
  [[nodiscard]] base::Status publishColRecord(Segment& seg, std::uint32_t rec);
  // Attribute ids appearing as computed fields of installed columnar payloads.
  ComputedIDs computedIDs;
  // Attribute ids that hold list columns in some published block (it only
  // grows; filled again as payloads are published after a restart).
  idGrowSet listHint;
  void noteListFields(const colSegment& c);
  idGrowSet::Set knownListFields() const { return listHint.load(); }
  // The table's schema objects by content, so that the blocks of all its
  // segments share one object per schema.
  void adoptCanonSchema(schemaRef s) { canonSchemas_.adopt(std::move(s)); }
  schemaRef canonSchema(schemaRef s) { return canonSchemas_.canon(std::move(s)); }
  // Replaces the schemas of c's blocks, groups and group blocks by the
  // table's canonical objects of the same content. Before c is published.
  void canonColSchemas(colSegment& c);
  // Stores form as seg's columnar form (colblk).
  void installColblk(Segment& seg, std::shared_ptr<const colSegment> form);
  // Installs the column copy a sidecar's column section holds, for a row
  // segment without a columnar form; anything that does not read back
  // whole is ignored.
  void adoptColCopy(Segment& seg, std::string_view section);
  // Id bridges between a segment's attribute dictionary and the intern
  // table. segIDRemap: every dictionary id with a name, to and from the
  // interned id of that name (the names are interned); none without a
  // dictionary.
  std::shared_ptr<const idRemap> segIDRemap(const segDictHandle* dict);
  // Gives a payload whose blocks hold dictionary ids (dictKeyed) the remap of
  // the segment's dictionary. False when it holds dictionary ids in cold
  // tails and there is no dictionary to translate them.
  bool bindDictRemap(colSegment& c, const segDictHandle* dict);

  // ---- record operations (collection_ops.cc) ----
  // Writes a batch. Every record is checked and encoded before anything is
  // written ("collections: ad <position>: <cause>"); then each shard's writes
  // are committed as one group-commit request, in batch order within the
  // shard, the shards side by side. A batch that spans shards is not atomic
  // across them. Durable when
  // it returns (directory stores). The first commit failure, else writeError;
  // ErrClosed on a closed store.
  [[nodiscard]] base::Status Update(const std::vector<AdUpdate>& batch);
  // One durable write.
  [[nodiscard]] base::Status Put(std::string_view key, const ast::RovelPtr& ad);
  // One write; with deferral on an append-only directory store it returns
  // before the write is durable (a later sync covers it). A null key writes
  // the empty key.
  [[nodiscard]] base::Status put(std::optional<std::string_view> key, const ast::RovelPtr& ad,
                                 bool deferral);
  // Removes key's live version, durably, with the cascade to a structural
  // parent whose last child it was. False when there was none; the sync
  // failure when the removal could not be made durable.
  [[nodiscard]] base::Result<bool> Delete(std::string_view key);
  // The live record of key with its parent's attributes merged in.
  std::optional<ast::RovelPtr> Get(std::string_view key) const { return getAs(key, false); }
  std::optional<ast::RovelPtr> GetRedacted(std::string_view key) const { return getAs(key, true); }
  std::optional<ast::RovelPtr> Flatten(std::string_view key) const { return getAs(key, false); }
  std::optional<ast::RovelPtr> getAs(std::string_view key, bool keyless) const;
  // Live records without / with system records (keys starting with byte 0).
  std::int64_t Len() const;
  std::int64_t StoredLen() const;
  // Every visible key, shard by shard, structural keys left out.
  std::vector<std::string> Keys() const;
  // The parent's attributes the child lacks (case-insensitive), except the
  // parent-private ones, appended in the parent's order.
  ast::RovelPtr mergeParent(const ast::RovelPtr& child, const ast::Rovel& parent) const;
  [[nodiscard]] base::Result<ast::RovelPtr> decodeAd(std::string_view body,
                                                     const Codec* codec) const;
  // Up to n live records (system records included), shard by shard, each as a
  // private copy in inline-names form.
  std::vector<std::string> CollectSamples(std::size_t n) const;

  // ---- recent samples and value profiles (recent_samples.cc, attr_profiles.cc) ----
  // Up to target records (0 or less: no count limit) drawn at random from the
  // newest data of each shard, within byteBudget bytes of samples over the
  // table (0 or less: kSampleDefaultBudget) and scanLimit bytes of windows
  // walked per shard (0 or less: kSampleScanLimit). The target is split over
  // the shards by what they hold (evenly, but a shard with fewer records than
  // its share passes the rest on, so a table holding no more records than the
  // target is sampled whole), each shard that holds any asked for at least
  // one; the budget follows each shard's count and is checked before each
  // pick. Records that cannot be read are left out and counted.
  RecordSamples collectSamplesRecent(std::int64_t target, std::int64_t byteBudget,
                                     std::int64_t scanLimit, const RandomSource& rnd) const;
  RecordSamples CollectSamplesRecent(std::int64_t target, std::int64_t byteBudget,
                                     std::int64_t scanLimit) const;
  // With the count form's byte budget (kSampleCountBudget) and the default scan limit.
  RecordSamples CollectSamplesRecentN(std::int64_t target) const;
  // Raw pieces (4 KiB taken, 4 KiB skipped) of the decompressed regions of
  // the columnar blocks of the newest sealed segments, segLimit bytes of
  // segments at most (0 or less: all): a third of pieceBudget each of cold
  // numbers, strings and cold tails. The segments stay pinned until their
  // pieces are copied; regions that do not decompress are left out.
  std::vector<std::string> CollectRegionSamples(std::int64_t pieceBudget, std::int64_t segLimit) const;
  // The value profile of every attribute of up to opts.SampleMax recent
  // records (0 or less, or above kMaxProfileSamples: kMaxProfileSamples),
  // most present first, then by name, and the number of records profiled.
  // On a store with inline names the intern table learns the sampled names.
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfilesWith(
      const AttrTypeOptions& opts);
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfiles(std::int64_t sampleMax);

  // ---- ordered views (ordered.h, collection_ordered.cc) ----
  // The records of one partition of view (its position in the options' list)
  // in view order, strictly after the cursor when one is given. Nothing is read
  // until the sequence is walked; each walk reads the view as of its start and
  // each record as it is then (a key deleted meanwhile is skipped). A view
  // position outside the list yields nothing; a view without a partition
  // expression ignores partition and yields every entry.
  using OrderedVisitor = std::function<bool(const OrderedAd&)>;
  using OrderedSeq = std::function<void(const OrderedVisitor&)>;
  OrderedSeq Ordered(int view, const Value& partition, const OrderCursor* after) const;
  // The same for a reader without the data key (sealed values withheld). A
  // view whose expressions read a sealed attribute, or a function that reads
  // the whole record, is refused on a store that seals values: its order,
  // partitions and signatures are computed from the sealed values.
  [[nodiscard]] base::Result<OrderedSeq> OrderedRedacted(int view, const Value& partition,
                                                         const OrderCursor* after) const;
  std::size_t orderedViews() const;
  // Updates every view for one record of key (the record's own attributes,
  // its parent as its parent scope).
  void maintainOrdered(std::string_view key, const ast::RovelPtr& ad);
  // Brings every view up to key's live record, or takes key out when it has
  // none; called by every write path after its commit.
  void refreshOrdered(std::string_view key);
  // Refills every view from the stored records (at open).
  void rebuildOrdered();
  // Empties every view (truncation).
  void clearOrdered();
  // key's live record without its parent's attributes.
  std::optional<ast::RovelPtr> getOwnAs(std::string_view key, bool keyless) const;

  // ---- transactions (txn.h) ----
  std::unique_ptr<Txn> Begin();
  // Reads withhold sealed values.
  std::unique_ptr<Txn> BeginRedacted();

  // ---- close gate ----
  bool AcquireRead() { return gate_.acquire(); }
  void ReleaseRead() { gate_.release(); }
  bool Closed() const { return gate_.isClosed(); }
  CloseGate& gate() { return gate_; }
  // ---- close, discard and maintenance (store_close.cc) ----
  // Closes the store at once (holders of the gate are not waited for): stops
  // and waits for a running maintenance pass, makes every shard durable,
  // writes each shard's directory snapshot (directory stores), closes the
  // shards and unmaps their segments (pinned ones when their last pin goes).
  // The first flush, supersession-sync or unmap failure; every shard is still
  // closed after one. Closing a closed or discarded store returns none.
  [[nodiscard]] base::Status Close();
  // Ends a store whose files are about to be removed: saves nothing. With
  // holders of the gate inside, the teardown runs when the last one leaves and
  // this returns none; else the teardown's first failure.
  [[nodiscard]] base::Status Discard();
  // A maintenance pass holds the returned lock for its whole run; it does not
  // own the lock once the store is closing (the pass must not start). Passes
  // check MaintenanceStopping between steps: close waits for the lock.
  [[nodiscard]] std::unique_lock<std::mutex> BeginMaintenance();
  // The same without waiting: unlocked when another pass holds the lock.
  [[nodiscard]] std::unique_lock<std::mutex> TryBeginMaintenance() {
    std::unique_lock lock(maintMu_, std::try_to_lock);
    if (lock.owns_lock() && (MaintenanceStopping() || gate_.isClosed())) lock.unlock();
    return lock;
  }
  bool MaintenanceStopping() const { return maintStop_.load(std::memory_order_acquire); }
  // Asks every long pass to end at its next check, for good.
  void StopMaintenance() { maintStop_.store(true, std::memory_order_release); }
  const Hasher& hasher() const { return *h_; }

  // ---- maintenance progress (collection_maint.cc) ----
  // Starts a pass of phase announcing total steps (0: not announced) and
  // publishes its record.
  [[nodiscard]] maintPass beginMaint(std::string phase, std::int64_t total);
  // A copy of the published record; the zero record when none is.
  [[nodiscard]] collections::MaintProgress MaintProgress() const;

  // ---- compaction (maintain/compact.cc) ----
  // Gives back the space of dead versions, shard by shard: wholly dead
  // segments no floor needs are dropped, and shards at least half dead are
  // rewritten. The shards changed; 0 for an append-only store.
  std::int64_t Compact();
  // Rewrites one shard with bodies in codec, whatever its dead bytes; a shard
  // that cannot be rewritten stays exactly as it was. maintMu_ is held.
  void compactShard(std::size_t shard, const Codec* codec);
  // compactShard of every shard, a few shards at a time. maintMu_ is held.
  void compactShards(const Codec* codec);
  // Drops the shard's wholly dead segments; how many. maintMu_ is held.
  std::size_t reclaimDeadShard(std::size_t shard);
  bool anyShardNeedsRewrite() const;
  // Rebuilds the secondary indexes after segments were rewritten.
  void reindexAfterCompaction();
  // Writes every live record again (read and written in one transaction, so a
  // concurrent write wins), then rewrites every shard with the current codec;
  // the records written. 0 for an append-only store. A write the store
  // cannot take (a full disk) stops it at once with that error.
  [[nodiscard]] base::Result<std::int64_t> Rewrite();
  // Trains a dictionary from about n recent records (0 or less: no count
  // limit), makes its codec the current one and rewrites every shard of a
  // mutable store with it; the dictionary's size.
  [[nodiscard]] base::Result<std::int64_t> RetrainDict(std::int64_t n);
  // Makes every commit up to seq and every supersede mark of the shard
  // durable and records seq as its supersede horizon; false when it could not.
  bool raiseHorizon(std::size_t shard, std::uint64_t seq);
  // raiseHorizon of each listed shard to its commit sequence, with one write
  // of the horizons file.
  bool raiseHorizons(const std::vector<std::size_t>& shards);
  // Settles the transaction floors (persist/txn_floor.h) before a pass that
  // may drop transaction marks; a failure keeps the old floors, and with them
  // every mark above them.
  void settleTxnMarks();

  // ---- codec upgrade of an append-only store (maintain/upgrade.cc) ----
  // Rewrites, oldest first, sealed segments whose sample of sampleRecords
  // records saves at least minGain of their bytes with the current dictionary
  // codec, until maxSegments were rewritten or maxBytes of them; the others
  // are recorded in "upgrade.json". The segments rewritten.
  std::int64_t upgradeCodecPass(std::int64_t sampleRecords, std::int64_t maxBytes,
                                std::int64_t maxSegments, double minGain);
  // Whether n sampled records of seg could be stored with codec, and the
  // fraction of their stored bytes that would be saved (negative: more).
  [[nodiscard]] std::pair<bool, double> projectRecodeGain(const Segment& seg, const Codec* codec,
                                                          std::int64_t n) const;
  // Replaces seg by a copy with every body in codec, staged and committed
  // crash-safely; false, changing nothing, when it cannot.
  bool recodeSegment(std::size_t shard, const std::shared_ptr<Segment>& seg, const Codec* codec);

  // ---- retention and rotation (maintain/retention.cc) ----
  // One full rotation of the first shard (append-only shards only) at now,
  // Unix seconds, under the maintenance lock (waited for).
  RotateOutcome Rotate(double now);
  void SetRetention(const collections::Retention& policy);
  [[nodiscard]] collections::Retention Retention();
  // Negative floors become 0 (no floor).
  void SetGCFloor(double seconds);
  [[nodiscard]] double GCFloor();
  // The size limits only, waiting for the maintenance lock.
  RotateOutcome EvictOverHighMark();
  // The same without waiting: ran is false when another pass holds the lock.
  RotateOutcome tryEvictOverHighMark(bool* ran);
  // High-water passes that dropped or trimmed something, and how much.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> HighMarkStats() const {
    return {highMarkPasses_.load(std::memory_order_relaxed), highMarkDropped_.load(std::memory_order_relaxed)};
  }
  std::int64_t maxBytesHint() const { return maxBytesHint_.load(std::memory_order_acquire); }
  std::atomic<bool>& highMarkOwed() { return highMarkOwed_; }
  // The store's OnHighMarkErr option (may be empty).
  const std::function<void(const base::Error&)>& onHighMarkErr() const { return onHighMarkErr_; }
  // Whether appends leave interning and columnarizing sealed segments to
  // their appender.
  bool internAtSeal() const { return internAtSeal_; }

  // ---- single records (unbatched) ----
  // Stores body (an encoded record) as key's new version in one operation of
  // its own, under the shard's write lock. Refuses a key or record a frame
  // cannot hold, a closed store, and a store with a sticky write error.
  [[nodiscard]] base::Status putBody(std::string_view key, std::string_view body);
  // Deletes key's current version, durably; false when there is none.
  [[nodiscard]] base::Result<bool> deleteKey(std::string_view key);
  // Deletes key in its shard, then syncs and publishes the deletion; a key
  // that was not there reports the shard's write error when asked to.
  // lastChild: whether the key was the last child of its parent.
  [[nodiscard]] base::Result<bool> deleteInShard(std::string_view key, bool absentReportsWriteErr,
                                                 bool* lastChild);
  // The stored body of key's current version, copied into out; false when the
  // key is absent or its record is unreadable.
  bool getBody(std::string_view key, std::string& out, const Codec** codec = nullptr) const;
  // The first write or sync failure of any shard.
  std::optional<base::Error> writeError() const;
  // Makes every shard durable up to its commit sequence, in shard order; the
  // first sync failure, else writeError.
  [[nodiscard]] base::Status syncAll();
  // Used by the directory opener before the store is shared: the segment
  // allocator of each shard (by shard index), which makes it a directory store.
  void setSegmentAllocForOpen(const std::function<SegmentAlloc(std::uint32_t shard)>& make);

  // ---- visible records (walk.h) ----
  // Visible records' bytes as adBytes gives them; unreadable ones are skipped
  // and counted. Bytes are valid until the visitor returns.
  using BytesVisitor = wire::FnRef<bool(std::string_view bytes, const Codec* codec,
                                        const SegDictHandle* dict)>;
  using KeyedVisitor = wire::FnRef<bool(std::string_view key, std::string_view bytes,
                                        const Codec* codec, const SegDictHandle* dict)>;
  bool forEachVisible(std::uint64_t seq, const WindowSet& windows, BytesVisitor visit) const;
  bool forEachVisibleKeyed(std::uint64_t seq, const WindowSet& windows, bool keyless,
                           KeyedVisitor visit) const;
  // The record at off of w as stored (still compressed, with its codec), or
  // the error that refuses it. The bytes live in w or in scratch.
  struct AdBytes {
    std::string_view bytes;
    const Codec* codec = nullptr;
  };
  [[nodiscard]] base::Result<AdBytes> adBytesErr(std::uint64_t seq, std::string& scratch,
                                                 bool keyless, const SegWindow& w,
                                                 std::uint32_t off) const;
  // A segment's state adBytesErr reads for every record.
  struct segReadState {
    std::shared_ptr<const colNative> nat;
    bool colDamaged = false;
    std::shared_ptr<const segDictHandle> dict;
  };
  // The state of w's segment, loaded once for a walk that reads every record
  // of the window (each load of an atomic shared pointer takes a spin lock).
  static segReadState segReadStateOf(const SegWindow& w);
  [[nodiscard]] base::Result<AdBytes> adBytesIn(std::uint64_t seq, std::string& scratch, bool keyless,
                                                const SegWindow& w, std::uint32_t off,
                                                const segReadState& seg) const;
  [[nodiscard]] base::Result<AdBytes> adBytesRead(std::uint64_t seq, std::string& scratch, bool keyless,
                                                  const SegWindow& w, std::uint32_t off, const segReadState& seg,
                                                  bool loadDict) const;
  // The visible user records of one window as adBytesErr gives them, with
  // their keys (system records left out, a record that cannot be read counted
  // and skipped). onceForWindow: the segment's dictionary and columnar state
  // read once for the window instead of at every record, for a walk that
  // reads every record of it.
  using WindowRecordVisitor =
      wire::FnRef<bool(std::string_view key, std::string_view bytes, const Codec* codec)>;
  bool forEachVisibleWindowRecord(std::uint64_t seq, const SegWindow& w, bool keyless, bool onceForWindow,
                                  WindowRecordVisitor visit) const;
  // The whole encoded record at off of w, decompressed into scratch when the
  // codec stores bodies otherwise.
  // wireAt over the segment's state as segReadStateOf loaded it.
  [[nodiscard]] base::Result<std::string_view> wireIn(std::uint64_t seq, std::string& scratch, bool keyless,
                                                      const SegWindow& w, std::uint32_t off,
                                                      const segReadState& seg) const;
  [[nodiscard]] base::Result<std::string_view> wireAt(std::uint64_t seq, std::string& scratch,
                                                      bool keyless, const SegWindow& w,
                                                      std::uint32_t off) const;

  // ---- record encoding ----
  [[nodiscard]] base::Status encodeAdInto(std::string& buf, const ast::Rovel* tree);
  [[nodiscard]] base::Status encodeInterned(std::string& buf, const ast::Rovel* tree,
                                            wire::InternTable& table, const wire::HotIDSet* hot);
  // The full reader (wire_ctx.h): sealed values opened with the data key.
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWire(std::string_view bytes) const override;
  [[nodiscard]] base::Result<ast::ExprPtr> decodeNode(std::string_view bytes) const override;
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWireDict(const SegDictHandle* h,
                                                           std::string_view bytes) const override;
  [[nodiscard]] base::Result<ast::ExprPtr> decodeNodeDict(const SegDictHandle* h,
                                                          std::string_view bytes) const override;
  // The reader a query evaluates through: the keyless one when redacted and
  // the store seals values, else the store itself.
  const wireCtx& evalCtx(bool redacted) const {
    if (redacted && SealsValues()) return keyless_;
    return *this;
  }
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWireDictAs(const SegDictHandle* h,
                                                             std::string_view bytes,
                                                             bool keyless) const;
  // An inline store with a sealer: every sealed attribute's value becomes the
  // undefined literal (for keyless readers).
  [[nodiscard]] ast::RovelPtr withholdClearSealed(ast::RovelPtr tree) const;
  [[nodiscard]] base::Result<ast::RovelPtr> decodeAdDictAs(const SegDictHandle* h,
                                                           std::string_view body,
                                                           const Codec* codec, bool keyless) const;
  [[nodiscard]] base::Result<ast::RovelPtr> decodeAdDict(const SegDictHandle* h,
                                                         std::string_view body,
                                                         const Codec* codec) const;
  // The encoded value node of attribute name (any letter case).
  std::optional<std::string_view> wireLookup(std::string_view bytes,
                                             std::string_view name) const override;
  // The value of a stored record's attribute (any letter case) when exactly
  // one entry names it and holds a plain string, and a decode would give that
  // string as it stands; nullopt for anything else (absent, written twice, an
  // expression, a value the table seals, bytes that do not read). The record
  // as ReplayCurrent's peek is shown it.
  std::optional<std::string_view> soleStringAttr(std::string_view record, std::string_view name) const;
  // The entries of a stored record that name name (any letter case, counted
  // up to 2), the first one's value node in *node; false when the record
  // does not read.
  bool attrEntries(std::string_view record, std::string_view name, int* seen,
                   std::optional<std::string_view>* node) const;
  // Whether a write of key leaves its record holding key as the sole plain
  // string of its Key attribute, or no Key attribute, with no upper-case
  // letter in key: what a key proof need not track. From the record's stored form
  // (before compression), or from its tree.
  // Until a key proof of the table is asked for (NoteKeyProofAsked), no
  // proof has a cursor that a later commit could follow, so every write
  // answers false without looking: a bulk load into a table nobody reads by
  // key pays nothing for it, unless the table was opened empty (EmptyAtOpen).
  bool keyAgrees(std::string_view key, std::string_view record) const;
  bool keyAgrees(std::string_view key, const ast::Rovel* tree) const;
  void NoteKeyProofAsked() { keyProofAsked_.store(true, std::memory_order_seq_cst); }
  // Where the store was opened holding no record, the head it was opened at:
  // any key proof of it is empty there, and stays so across commits that kept
  // the key agreement (KeysKeptBetween), so a table loaded since it was made
  // proves its keys without reading a record. For that, writers note the
  // agreement from such an open on, and a load into it pays the look.
  const std::optional<std::string>& EmptyAtOpen() const { return emptyAtOpen_; }
  // Called once by the opener, before the store is shared.
  void NoteOpenedEmpty();
  // Whether an attribute name is the Key attribute's (any letter case).
  static bool namesKeyAttr(std::string_view name);
  // Whether every commit after cursor from, up to cursor to (both of this
  // store's watch, to read after from), kept the key agreement as
  // Shard::setCommitSeq's keysKept says. False for cursors that do not
  // compare (another epoch, other shards, to before from).
  bool KeysKeptBetween(std::string_view from, std::string_view to) const;
  std::optional<std::string_view> wireLookupDict(const SegDictHandle* h, std::string_view bytes,
                                                 std::string_view name) const;
  // Bodies in inline-names form (out receives them when they change; the
  // returned view is either bytes or out).
  std::optional<std::string_view> wireToInline(const SegDictHandle* h, std::string_view bytes,
                                               std::string& out) const;
  std::optional<std::string_view> wireToInlineNoKey(const SegDictHandle* h,
                                                    std::string_view bytes,
                                                    std::string& out) const;
  std::optional<std::string_view> wireToInlineRead(const SegDictHandle* h,
                                                   std::string_view bytes, bool keyless,
                                                   std::string& out) const;
  const wire::Sealer* renderKey(bool keyless) const { return keyless ? nullptr : sealer_.get(); }
  // The body in interned-names form, appended to buf when it has to change.
  std::optional<std::string_view> recordToInternedDict(const SegDictHandle* h, std::string& buf,
                                                       std::string_view bytes);
  std::string toSelfContained(const SegDictHandle* h, std::string_view body,
                              const Codec* codec) const;
  std::string toSelfContainedAs(const SegDictHandle* h, std::string_view body,
                                const Codec* codec, bool keyless) const;
  // ---- sealed attributes (collection_seal.cc) ----
  // Whether an attribute is sealed at rest: a private attribute, or one of the
  // configured encrypted names (any letter case). Independent of SealsValues.
  bool shouldEncrypt(std::string_view name) const;
  // Whether a keyless reader must not see the attribute: the store seals values
  // and the name is sealed. The bytes form rejects most names on the first byte.
  bool keylessHides(std::string_view name) const;
  bool keylessHidesBytes(std::string_view name) const;
  bool keylessHidesAny(const NameList& names) const;
  // Whether any of the interned ids is sealed; an id the intern table does not
  // know counts as sealed.
  bool anySealedAttr(const std::vector<std::uint32_t>& ids) const;
  // The store has a data key.
  bool EncryptionEnabled() const { return sealer_ != nullptr; }
  // The store seals values: a data key and records kept with inline names.
  bool SealsValues() const { return sealer_ != nullptr && inline_; }
  // Fails with "collections: attribute %q cannot be both encrypted and indexed"
  // for the first name that is indexed or the first part of an indexed path.
  [[nodiscard]] base::Status checkNotIndexed(const NameList& names) const;
  // The configured encrypted names, folded and sorted byte-wise.
  NameList EncryptedAttrNames() const;
  // Replaces the configured set; the seal generation rises when the new set
  // holds a name the old one did not. Readers see the old or the new set whole.
  [[nodiscard]] base::Status SetEncryptedAttrs(const NameList& names);
  std::uint64_t sealGen() const { return sealGen_.load(std::memory_order_acquire); }
  // The configured encrypted set (folded; null when empty) and its version, which
  // moves after every replacement. A reader that keeps a set for many names reads
  // the version first and takes the set again only when it moved, so it sees the
  // old or the new set whole and never misses a replacement for longer than that.
  std::uint64_t encAttrsVersion() const { return encVer_.load(std::memory_order_acquire); }
  std::shared_ptr<const FoldedSet> encAttrsSnapshot() const {
    return encAttrs_.load(std::memory_order_acquire);
  }
  std::int64_t sealCleanGen() const { return sealCleanGen_.load(std::memory_order_acquire); }
  void setSealCleanGen(std::int64_t g) { sealCleanGen_.store(g, std::memory_order_release); }
  bool hasIntern() const { return intern_ != nullptr; }
  const wire::InternTable& internTable() const { return *intern_; }
  // No segment of any shard holds a byte.
  bool storeHoldsNoRecords() const;

  // ---- seal stamp, done marker, progress and dictionary rotation
  // (seal_migrate.cc). Names ending in Locked expect sealMarkerMu_ held. ----
  std::string sealMigrationStamp() const;
  // Whether the done marker certifies the stamp (narrowing a marker that
  // covers more than the current set).
  bool sealMarkerCertifies(const std::string& stamp);
  // After a migration toward stamp: writes the current stamp into the marker
  // when stamp covers it; whether the marker now certifies the current stamp.
  bool markSealMigrationDone(const std::string& stamp);
  bool writeSealMarkerLocked(const std::string& stamp);
  // Before a new encrypted set is published: no marker or progress file may
  // name an attribute the new set does not seal.
  void narrowSealMarkerLocked(const FoldedSet* next);
  // Replaces encAttrs_ (keeping encAny_ and encVer_ in step); the previous set.
  // Callers serialise through sealMarkerMu_ or run before the store is shared.
  std::shared_ptr<const FoldedSet> publishEncAttrs(std::shared_ptr<const FoldedSet> next);
  std::optional<sealProgress> loadSealProgress() const;
  void saveSealProgress(const sealProgress& p) const;
  void narrowSealProgressLocked(const std::string& stamp);
  // The progress file, narrowed to stamp (and saved) when it covers it.
  std::optional<sealProgress> loadSealProgressNarrowed(const std::string& stamp);
  // The codec a migration toward stamp writes with, the retired-below id,
  // whether dictionaries were rotated, and whether a progress file for the
  // stamp was continued.
  struct sealDictChoice {
    const Codec* codec = nullptr;
    std::uint32_t below = 0;
    bool rotate = false;
    bool resumed = false;
  };
  sealDictChoice sealMigrationDict(const std::string& stamp);
  struct sealRotation {
    const Codec* codec = nullptr;
    std::uint32_t id = 0;
    bool rotated = false;
  };
  sealRotation rotateDictForSeal();
  bool trainedDictInUse() const;
  std::vector<std::string> sealedSamples(std::size_t n);
  std::vector<std::string> resealSamples(const std::vector<std::string>& samples);
  bool onRetiredDict(const Segment& seg, bool rotate, std::uint32_t below) const;
  // Deletes retired dictionary files below the id; whether one remains.
  bool deleteDictsBelow(std::uint32_t below);
  // Retires every trained dictionary that neither the store's codec nor any
  // segment uses.
  void pruneDicts();
  bool segmentHasUnsealedValue(const Segment& seg, std::uint64_t limit) const;
  bool recordHasUnsealedValue(const segDictHandle* dict, std::string_view rec) const;

  // ---- seal migration of a sharded store (seal_migrate_store.cc) ----
  struct MigrateSealedOptions {
    int Workers = 0;  // 0 or less: the processors, at most 4
    bool ReportProgress = false;
  };
  struct MigrateSealedResult {
    int Rewritten = 0;
    int Examined = 0;
    bool Complete = false;
    bool Resumed = false;
  };
  int MigrateSealedAttrs(int workers);
  MigrateSealedResult MigrateSealedAttrsWith(const MigrateSealedOptions& opts);
  bool shardHasLiveDelta(const Shard& sh) const;
  // Rewrites the first used bytes of old (a closed segment of shard idx) with
  // every record decoded and encoded again under the current set, compressed
  // with codec, and commits the copy in its place; false leaves old as it was.
  // With intern, the copy's records name attributes by the ids of a name
  // dictionary of its own, appended after them.
  bool resealOneSegment(std::size_t idx, const std::shared_ptr<Segment>& old, std::uint64_t used,
                        const Codec* codec, std::shared_ptr<Segment>* made = nullptr, bool intern = false);
  // The record-by-record rewrite that resealOneSegment and the merge by rows
  // share: the first used bytes of each source (closed segments of shard
  // idx, in order) written into one new segment staged as a "tmp-merge-"
  // file, each record decoded and encoded again and compressed with codec,
  // every frame keeping its commit sequence; records of a source with a name
  // dictionary of its own are read through it, and then the copy is interned
  // too. None, with no trace of a new file, when a source cannot be rewritten
  // (a lost name dictionary, a damaged columnar form, lost framing, a live
  // delta, an unreadable record) or writing fails. The caller pins the
  // sources and commits the result.
  struct resealSource {
    std::shared_ptr<Segment> seg;
    std::uint64_t used = 0;
  };
  struct resealed {
    std::shared_ptr<Segment> seg;
    std::string tmpName;
    // Per source, where each of its frames went.
    std::vector<std::vector<Shard::Reloc>> relocs;
  };
  std::optional<resealed> resealSegmentsFiltered(std::size_t idx, const std::vector<resealSource>& sources,
                                                 const Codec* codec, bool intern);
  // The zone maps, value profile and CurrentTime proof of a rewrite of
  // sources, combined from theirs where they all have them, else computed
  // from out's own records.
  void carryRewriteState(std::size_t idx, const std::vector<std::shared_ptr<Segment>>& sources, Segment& out);
  // ---- whole-store rewrites of an append-only store (colconv/reseal_append.cc) ----
  // Rewrites every segment, the active one included (the next append opens a
  // new one), with its records compressed with codec; each copy is committed
  // through the crash-safe rewrite and handed to the seal-time conversion.
  // The caller holds maintMu_.
  void resealAppendOnly(const Codec* codec);
  // In a store with inline names whose shards are append-only: rewrites the
  // sealed segments that have no name dictionary yet. InternSealed takes
  // maintMu_.
  void InternSealed();
  void internSealedLocked();
  // The number of segments the last whole-store rewrite replaced.
  int lastResealCount() const { return lastReseal_; }
  // ---- bounded seal-migration passes of an append-only store
  // (seal_migrate_archive.cc) ----
  struct SealMigrateResult {
    int Examined = 0;
    int Rewritten = 0;
    int Failed = 0;
    bool Done = false;
  };
  // One pass: at most maxSegments segments (0 or less: 16) and about maxBytes
  // bytes (0 or less: 512 MiB) examined, continuing from the segments the
  // progress file lists as verified.
  SealMigrateResult sealMigratePass(int maxSegments, std::int64_t maxBytes);
  // The segment's name in the progress file's verified list.
  static std::string sealProgName(std::size_t shard, const Segment& seg);
  std::vector<std::string> liveVerified(const std::set<std::string>& verified) const;
  bool sealMigrationComplete(const std::set<std::string>& verified, std::uint32_t below) const;
  // Around another rewrite of an append-only store's segment (a merge, a
  // trim): the stamp and generation before it, and after its commit whether
  // its output was recorded as verified.
  struct sealCapture {
    std::string stamp;
    std::uint64_t gen = 0;
    bool captured = false;
  };
  sealCapture captureSealRewrite() const;
  bool noteSealVerifiedRewrite(std::size_t shard, const std::shared_ptr<Segment>& seg,
                               const sealCapture& cap);
  // Commits out (written as tmpName) in old's place; atSwap, when given, runs
  // under the shard's write lock right after the swap; beforeCommit, when
  // given, after out is durable and before the commit marker (false
  // abandons).
  bool swapResealed(std::size_t idx, const std::shared_ptr<Segment>& old,
                    const std::shared_ptr<Segment>& out, const std::vector<Shard::Reloc>& relocs,
                    const std::string& tmpName, const std::function<void()>& atSwap = {},
                    const std::function<bool()>& beforeCommit = {});
  // The same for out replacing several adjacent sealed segments of an
  // append-only shard (relocs per source): out takes the first one's slot,
  // the others' slots are emptied.
  bool swapResealedRun(std::size_t idx, const std::vector<std::shared_ptr<Segment>>& olds,
                       const std::shared_ptr<Segment>& out,
                       const std::vector<std::vector<Shard::Reloc>>& relocs, const std::string& tmpName,
                       const std::function<void()>& atSwap = {}, const std::function<bool()>& beforeCommit = {});

  // ---- tiered merging of an append-only store (maintain/merge.cc) ----
  // One pass over the first shard, opts already carrying their defaults:
  // runs of adjacent small sealed segments chosen by the tier and the count
  // rule, each merged into one segment; the runs merged. Takes maintMu_.
  std::int64_t mergePass(const MergeOptions& opts);
  // The sealed segments of the first shard (present, not the active one,
  // holding bytes).
  std::int64_t sealedSegmentCount() const;
  // The tier size of opts for this store; 0 switches the tier rule off.
  std::int64_t mergeTierSize(const MergeOptions& opts) const;
  // The next run of the tier rule / of the count rule within budget bytes;
  // empty when there is none.
  std::vector<std::shared_ptr<Segment>> nextTierRun(std::int64_t tier, const MergeOptions& opts) const;
  std::vector<std::shared_ptr<Segment>> nextMergeRun(std::int64_t budget, const MergeOptions& opts) const;
  // Merges run (adjacent sealed segments of shard, oldest first) into one
  // segment in the first one's place: by concatenating the columnar payloads
  // where that applies, else by rewriting the records; committed through the
  // crash-safe rewrite. False leaves the run as it was. maintMu_ is held.
  bool mergeSegments(std::size_t shard, const std::vector<std::shared_ptr<Segment>>& run);

  // ---- columnar concatenation at merge (maintain/concat.cc) ----
  // The merged segment of run built by joining the sources' columnar
  // payloads, staged and not yet committed; none when concatenation does not
  // apply or refuses, and the merge then rewrites the rows. seal is the
  // capture taken before the merge began. maintMu_ is held.
  std::shared_ptr<Segment> concatColumnarRun(std::size_t shard,
                                             const std::vector<std::shared_ptr<Segment>>& run,
                                             const sealCapture& seal);

  // ---- columnar mode and columnarization of sealed segments (colconv/) ----
  // The installed columnar mode, or null while the table has none.
  std::shared_ptr<const schemaScanState> schemaScanNow() const {
    return schemaScan_.load(std::memory_order_acquire);
  }
  // Whether the mode is on: a columnar budget that is not negative and an
  // installed base schema with a field.
  bool columnarModeOn() const;
  // Installs schema and hot as the mode (committing the base schema with
  // reason); installing the object already installed changes nothing.
  // Callers hold schemaMu_ (installSchemaScan takes it).
  bool installSchemaScanLocked(schemaRef schema, std::vector<int> hot, std::string_view reason);
  bool installSchemaScan(schemaRef schema, std::vector<int> hot);
  // Derives the group schemas again and, when they changed, records the
  // change and publishes the mode with them; schemaMu_ held.
  void refreshGroupSchemasLocked();
  // Derives and installs the mode, or refreshes it, then runs one pass.
  bool BuildAndEnableSchemaScan(std::int64_t sampleMax, std::int64_t hotTopN);
  // At open: the committed base schema, else the schema of the last
  // segment's columnar form.
  void adoptPersistedSchemaScan();
  // One pass of the mode: conversion of sealed row segments within the
  // budget, then re-conversion of stale ones.
  void schemaScanPass();
  // The conversion pass, taking / holding maintMu_; the number converted.
  int ColumnarizeSealed();
  int columnarizeSealedLocked();
  // The re-conversion of columnarized segments whose form the stale check
  // finds stale; takes maintMu_.
  int recolumnarizeStale();
  // Rewrites sealed segment seg of shard idx into remnant records plus one
  // columnar payload record under schema and hot, commits the rewrite in
  // seg's place and writes its sidecar. False leaves seg as it was. The
  // caller pins seg and holds maintMu_.
  bool columnarizeSealedSegment(std::size_t idx, const std::shared_ptr<Segment>& seg,
                                const schemaRef& schema, const std::vector<int>& hot);
  // A staged rewrite (not in its shard yet) of an append-only store in
  // columnar form where the columnar mode is on: the converted segment,
  // staged as tmpName, with relocs mapping the staged segment's frames; the
  // staged segment itself is then discarded. staged unchanged (tmpName and
  // relocs untouched) when the mode is off or the conversion yields nothing.
  std::shared_ptr<Segment> columnarizeStaged(std::size_t idx, const std::shared_ptr<Segment>& staged,
                                             std::string* tmpName,
                                             std::vector<std::vector<Shard::Reloc>>* relocs);
  // The columnar rewrite of the first used bytes of seg, staged (as a
  // "tmp-merge-" file, tmpName, in a store with a directory; in memory when
  // mem); null when it cannot be built. seg is pinned by the caller.
  std::shared_ptr<Segment> stageColumnarized(std::size_t idx, const std::shared_ptr<Segment>& seg,
                                             std::uint64_t used, std::uint64_t floor, const schemaRef& schema,
                                             const std::vector<int>& hot, bool mem,
                                             std::vector<Shard::Reloc>& relocs, std::string& tmpName);
  // Whether a segment's columnar payload no longer matches the mode st and
  // is worth rebuilding (staleCheck::segStale).
  bool segStale(const Segment& seg, const schemaScanState& st) const;
  // ---- stale columnar payloads and their convergence (colconv/stale.cc) ----
  staleCheck newStaleCheck(std::shared_ptr<const schemaScanState> st) const;
  // Sealed, non-empty, non-active segments whose payload is stale under st
  // (0 without a state).
  std::int64_t staleSegmentCount(const schemaScanState* st) const;
  struct convergeCounts {
    int recolumnarized = 0;
    std::int64_t rebuilt = 0;
  };
  // recolumnarizeStale, then rebuildStaleSidecars.
  convergeCounts convergeStaleSegments();
  // Rebuilds the stale column copies of sealed row segments under the
  // installed mode, at most limit of them (rebuildStaleSidecars: the
  // columnar budget, 64 when it is 0 or negative). A segment left stale by
  // its rebuild is not tried again until another mode is installed.
  std::int64_t rebuildStaleSidecars();
  std::int64_t rebuildStaleSidecarsN(std::int64_t limit);
  std::int64_t rebuildStaleSidecarsAll();
  // Column copies of sealed row segments (col_copy.cc): the copy of seg
  // under st (null when none can be built); the column section a sidecar of
  // seg carries, built afresh (ForSeg) or from its installed copy (Preserve),
  // empty for none; the copy written into seg's existing sidecar; and copies
  // for every sealed row segment of the store lacking a current one.
  std::shared_ptr<const colSegment> buildColSegment(const Segment& seg, const schemaScanState& st);
  std::string colBlobForSeg(const Segment& seg);
  std::string colBlobPreserve(const Segment& seg);
  void persistColSeg(std::size_t idx, Segment& seg);
  int coverSealedSegments(const schemaScanState& st);
  // The mode's report.
  colScanReport SchemaScanReport() const;

  // ---- required attributes, review, commit and fit of the base schema
  // (colconv/base_review.cc) ----
  // The effective required set (configured and run-time, folded, sorted);
  // the run-time part; the changing forms answer whether the effective set
  // changed. Set replaces the configured list, Add extends the run-time
  // list, Drop removes from both.
  NameList SchemaRequireAttrs() const;
  NameList SchemaRequireRuntimeAttrs() const;
  bool SetSchemaRequireAttrs(const NameList& names);
  bool AddSchemaRequireAttrs(const NameList& names);
  bool DropSchemaRequireAttrs(const NameList& names);
  // The required attributes the last derivation could not give a field.
  std::vector<SchemaRequireSkip> SchemaRequireSkipped() const;
  void recordRequireSkips(const std::vector<requireSkip>& skips, const std::map<std::uint32_t, std::string>& names);
  // Interns the required names: their ids and the id-to-name table.
  std::pair<std::set<std::uint32_t>, std::map<std::uint32_t, std::string>> requireIDs();
  // Writes the new installed schema to the store's file (see
  // commitBaseSchema of base_schema.h); baseCommitted tells whether the
  // installed schema is what the file holds. schemaMu_ held.
  void commitBaseSchemaLocked(const adSchema* old, const std::vector<int>& oldHot, const adSchema& now,
                              const std::vector<int>& hot, std::string_view reason);
  bool baseCommitted() const { return baseCommitted_.load(std::memory_order_acquire); }
  // The committed change history (empty without a readable file).
  std::vector<BaseSchemaChange> BaseSchemaChanges() const;
  // Under schemaMu_: reviews the installed schema when due (hourly, or when
  // the required set changed) and installs a better one, else writes the
  // installed schema once if it is not committed and refreshes the groups.
  void refreshSchemaState(std::int64_t sampleMax, std::int64_t hotTopN);
  // The fit of the installed schema to up to sampleMax recent records, and
  // how many were sampled; empty and 0 without a mode or samples.
  std::pair<std::vector<SchemaFieldFit>, std::int64_t> SchemaFit(std::int64_t sampleMax);
  // Derives and installs a schema now (reason "schema rebuild") and brings
  // the sealed segments onto it; false when nothing was installed.
  bool ReschemaScan(std::int64_t sampleMax, std::int64_t hotTopN);
  // The last review, read and written under schemaMu_.
  schemaReviewMark& reviewedLocked() { return reviewed_; }
  std::mutex& schemaMutex() { return schemaMu_; }
  std::int64_t colBudget() const { return colBudget_; }
  // Negative: conversion leaves list values in the remnants.
  std::int64_t listMoves() const { return listMoves_; }
  std::int64_t remDictSetting() const { return remDict_; }
  // The store's directory (empty in memory) and the file system its files
  // live on (null in memory).
  const std::string& storeDir() const { return dir_; }
  base::Fs* storeFs() const { return fs_; }
  // The group-schema settings as configured (defaults applied at use).
  struct groupSettings {
    std::int64_t count = 0;
    std::int64_t stability = 0;
    double jaccard = 0;
    double maxPartial = 0;
  };
  const groupSettings& groupOptions() const { return groupOpts_; }

  // ---- truncation and whole-store walks (collection_truncate.cc) ----
  // Empties every shard in place, one at a time: each drops its segments and
  // key directory and advances its commit sequence by one, so snapshots taken
  // before keep their view. Watchers are marked lagged. Not atomic across
  // shards; the caller keeps its own transactions away meanwhile.
  void Truncate();
  // Every live record's key (a copy) and decoded record, shard by shard; a
  // record that cannot be decoded is counted and skipped. false from the
  // visitor ends the walk. No shard lock is held while visiting.
  using AdVisitor = wire::FnRef<bool(std::string key, ast::RovelPtr ad)>;
  using SeqFor = wire::FnRef<std::uint64_t(std::size_t shard)>;
  void ForEachAd(AdVisitor visit) const { (void)forEachAdAs(visit, false); }
  // Sealed values withheld.
  void ForEachAdRedacted(AdVisitor visit) const { (void)forEachAdAs(visit, true); }
  // False when the visitor stopped the walk.
  bool forEachAdAs(AdVisitor visit, bool keyless) const;
  // The user records visible at seqFor(i) in shard i, asked when shard i is
  // reached.
  void ForEachAdAt(SeqFor seqFor, AdVisitor visit) const { (void)forEachAdAtAs(seqFor, false, visit); }
  bool forEachAdAtAs(SeqFor seqFor, bool keyless, AdVisitor visit) const;
  // Only the system records (keys beginning with the byte 0).
  void ForEachSystemAd(AdVisitor visit) const;

  // ---- time travel (collection_time.cc) ----
  // Options whose MaxDistance is positive turn time travel on (and delta
  // writing off for good); none or a MaxDistance of 0 or less turns it off.
  void SetTimeTravel(std::optional<TimeTravelOptions> opts);
  // The published settings and whether time travel is on.
  std::pair<TimeTravelOptions, bool> TimeTravelConfig() const;
  // The commit sequence of each shard as of time t. A time at or after now
  // reads every shard's newest state. Fails when time travel is off
  // ("collections: time travel is not enabled on this collection") or t is
  // older than the window ("collections: AS OF <time> is older than the
  // <duration> time-travel window").
  [[nodiscard]] base::Result<std::vector<std::uint64_t>> resolveAsOf(
      std::chrono::system_clock::time_point t) const;
  // How long deleted keys are kept for watch catch-up, on every shard.
  void SetWatchRetain(Duration d);

  // ---- watches (collection_watch.cc) ----
  // The hub of a store with watches, else null.
  WatchHub* watchHub() const { return hub_.get(); }
  // The stamp up to which every shard has published all of its commits; 0
  // without watches.
  std::uint64_t WatchWatermark() const;
  // A cursor naming every shard's commit sequence, each durable first.
  [[nodiscard]] base::Result<std::string> WatchCursor();
  // The cursor of what a read saw: each shard in readAt at its sequence there
  // (a transaction's snapshots), every other shard at what a snapshot taken
  // now would see. Each is made durable first, as WatchCursor's are; since a
  // snapshot leaves out a durable commit until its sync is done, this waits
  // only for commits made without a sync, where WatchCursor waits for every
  // sync in flight.
  [[nodiscard]] base::Result<std::string> ReadCursor(const std::map<std::size_t, std::uint64_t>& readAt);
  // A watch from cursor (empty: from a full snapshot), see watch.h. Fails at
  // once on a store without watches. The redacted one reads records as a
  // keyless reader (sealed values withheld).
  [[nodiscard]] base::Result<WatchSeq> Watch(base::ContextPtr ctx, std::string_view cursor);
  [[nodiscard]] base::Result<WatchSeq> WatchRedacted(base::ContextPtr ctx,
                                                     std::string_view cursor);
  // What Watch (redacted: WatchRedacted) from the empty cursor delivers
  // between its reset and its synced event: every current record as an
  // upsert without a cursor, each segment's in storage order, up to `threads`
  // segments at once (watch.h, ReplayVisitor). The synced event's cursor;
  // none when a visitor stopped.
  [[nodiscard]] base::Result<std::optional<std::string>> ReplayCurrent(base::ContextPtr ctx, bool redacted,
                                                                       std::size_t threads,
                                                                       const ReplayVisitor& visit,
                                                                       const ReplayPeek* peek = nullptr);
  // The store's watch epoch file (watch_epoch.h), used by the directory
  // opener and the close: claim reads and removes it before the shards load
  // and remembers the directory; adopt then raises every shard's commit
  // sequence and stamps to the stored ones; persist writes it after a clean
  // close. Stores that are neither append-only nor keep watch retention do
  // not use the file.
  [[nodiscard]] base::Status claimWatchEpoch(base::Fs& fs, const std::string& dir);
  void adoptWatchEpochAtOpen();
  void persistWatchEpochAtClose();

  // ---- settings ----
  bool Persistent() const { return inline_; }
  bool Chained() const { return static_cast<bool>(isStructural_); }
  bool reverseScan() const { return reverseScan_; }
  // A store whose records have parents (ParentKeyFor set); its scans give every
  // child its structural parent.
  bool hasParents() const { return static_cast<bool>(parentKeyFor_); }
  std::optional<std::string> parentKeyOf(std::string_view key) const { return parentKeyFor_(key); }
  bool isStructural(std::string_view key) const { return isStructural_ && isStructural_(key); }
  bool SupportsRawWire() const { return true; }
  std::int64_t RowGroupBytes() const { return rowGroupBytes_.load(std::memory_order_relaxed); }
  void SetRowGroupBytes(std::int64_t v) { rowGroupBytes_.store(v, std::memory_order_relaxed); }
  bool VerifyingReads() const { return verifyReads_; }
  const Codec* codec() const { return codec_.load(std::memory_order_acquire); }
  wire::InternTable& intern() { return *intern_; }
  std::uint64_t segSize() const { return segSize_; }
  std::int64_t queryPar() const { return queryPar_; }
  std::int64_t querySlots() const { return querySlots_; }
  // Shared by every parallel read of the table.
  QuerySlots& querySem() const { return querySem_; }
  // The workload demand of the table: what its queries compare and read.
  demandTracker& demand() const { return *demand_; }
  void RecordDemand(const std::vector<vm::Probe>& probes) const { demand_->record(probes); }
  // Applies the decay that is due and replaces "demand.json" in the store
  // directory (nothing for an in-memory store); failures are silent.
  void SaveDemand();
  // Restores the demand saved in "demand.json", faded by its age; the open
  // step calls it once. A file it cannot use restores nothing.
  void loadDemand();
  // What query planning asks of the table's indexes; installed by the index
  // layer before the first read, none for a table without indexes.
  const IndexPlanner* indexPlanner() const { return indexPlanner_.get(); }
  void setIndexPlanner(std::shared_ptr<const IndexPlanner> p) { indexPlanner_ = std::move(p); }
  std::int64_t deltaMax() const { return deltaMax_.load(std::memory_order_relaxed); }
  bool deltaRead() const { return deltaRead_; }
  // Whether a collapse of delta chains is running.
  bool collapsingNow() const { return collapsing_.load(std::memory_order_acquire); }

  // ---- delta records (collection_delta.cc) ----
  // Keys the delta tracker holds, and its counts of deltas and whole records.
  std::int64_t TrackedKeys() const;
  std::pair<std::int64_t, std::int64_t> DeltaStats() const;
  // At open: a "deltamode" marker in dir makes this a delta store for good; a
  // foreign marker refuses the open.
  [[nodiscard]] base::Status initDeltaMode(base::Fs& fs, const std::string& dir);
  // Whether deltas may be written now: the marker is on disk (written here
  // first when needed) or the store has no directory.
  bool markDeltaMode();
  bool canWriteDelta() const { return deltaMax() > 0 && deltas_ && inline_; }
  DeltaTracker* deltaTracker() const { return deltas_.get(); }
  // Whether key has a current stored version a delta could build on.
  bool keyExists(std::string_view key, std::uint64_t hash) const;
  // The stored body of a written record: a delta of its changed attributes
  // when the tracker allows one (answers true), else the whole record.
  [[nodiscard]] base::Result<bool> encodeDelta(std::string& buf, std::string_view key,
                                               std::uint64_t hash, const ast::Rovel* record,
                                               const std::vector<std::string>& changed,
                                               bool noDelta);
  // A delta body (the attributes of delta, header flag delta).
  [[nodiscard]] base::Status encodeDeltaBody(std::string& buf, const ast::Rovel* delta) const;
  // The whole encoded record (inline names, identity codec) of key's version
  // visible at sequence at of shard idx, combined from its delta chain; the
  // read reason when it cannot be. Takes the shard's read lock.
  // keyless: no sealed value is opened; every participant is merged as stored
  // (names resolved through its segment's dictionary).
  ReadReason materializeAt(std::size_t idx, std::uint64_t hash, std::string_view key,
                           std::uint64_t at, std::string& dst, bool keyless = false) const;
  // The same with the read (or write) lock of shard s held by the caller.
  ReadReason materializeAtLocked(const Shard& s, std::uint64_t hash, std::string_view key,
                                 std::uint64_t at, std::string& dst,
                                 bool keyless = false) const;
  // The encoded-form merge of a chain's decompressed bodies (base first)
  // without the key; bodies of segments with a dictionary are rewritten with
  // inline names in place.
  ReadReason spliceMergeUnopened(std::string& dst, std::vector<std::string>& bodies,
                                 const std::vector<std::shared_ptr<const segDictHandle>>& dicts)
      const;
  // Keyless writes (keyless_write.cc): the stored versions of key visible at
  // snap in shard idx, oldest first (a delta chain from its base), read under
  // the shard's read lock.
  ReadReason keylessParts(std::size_t idx, std::string_view key, std::uint64_t hash,
                          std::uint64_t snap, std::vector<keylessPart>& parts) const;
  ReadReason keylessPartAt(const Segment& seg, std::uint32_t off, ReadReason rRead,
                           ReadReason rDecompress, keylessPart& out) const;
  // The parts merged into one whole inline-names record after dst: stored
  // sealed values carried over (those of interned versions sealed again, counted
  // in *resealed), then the patch, sealed as the store seals, with the removed
  // names dropped.
  ReadReason composeKeyless(std::string& dst, std::vector<keylessPart>& parts,
                            const ast::Rovel* patch, const std::vector<std::string>& removed,
                            std::int64_t* resealed) const;

  // Collapse: no segment but a shard's active one holds a current delta. Run
  // after every write batch: rewrites whole the deltas of what was sealed.
  void collapseSealedChains();
  // Rewrites whole every current delta of the pending sealed segments and the
  // active ones, or (all) of every segment.
  void collapseLiveChains(bool all);
  // Before a rewrite of the whole store: every current delta of a delta store
  // rewritten whole, so the rewrite copies no chain.
  void collapseBeforeRewrite();
  // Rewrites the keys' current versions whole; answers the keys that failed.
  std::vector<std::string> collapseBatch(const std::vector<std::string>& keys);
  // Keys of current deltas outside the active segments (at most limit) and
  // how many there are.
  std::vector<std::string> checkSealCollapseInvariant(std::size_t limit, std::size_t* found);
  void repairStrandedSealedDeltas(const std::vector<std::string>& keys);
  std::int64_t watchBuf() const { return watchBuf_; }
  std::int64_t aggMinBytes() const { return aggMinBytes_; }
  std::int64_t parallelMinBytes() const { return parallelMinBytes_; }
  bool hasWatches() const { return watchHistory_ > 0; }
  bool hasZones() const { return hasZones_.load(std::memory_order_acquire); }
  bool sealsRAM() const { return sealRAM_; }
  // (maxDistance, interval) while time travel is on.
  std::optional<std::pair<Duration, Duration>> timeTravel() const {
    auto tt = tt_.load(std::memory_order_acquire);
    if (!tt) return std::nullopt;
    return std::make_pair(tt->maxDistance, tt->interval);
  }
  const NameList& matchRoots() const { return matchRoots_; }
  // Hot attribute ids of a memory store.
  std::shared_ptr<const wire::HotIDSet> hotSet() const { return hotSet_.load(); }
  // ---- hot attribute set (tuning/hot_set.cc, maintain/auto_retrain.cc) ----
  // Publishes names plus the defaults (kHotDefaults) as the whole hot set,
  // replacing the previous one: a directory store publishes names, a memory
  // store intern ids. Every record encoded afterwards lists them first.
  void installHotNames(const NameList& names);
  // The published set plus names; answers HotAttrNames afterwards.
  NameList AddHotAttrs(const NameList& names);
  // The hot names sorted by byte order (an interned store: the intern
  // table's spelling).
  NameList HotAttrNames() const;
  // Rechooses the set from sampleCount recent records and the read demand:
  // at most maxNames names (fewer when fewer attributes have read demand),
  // then the defaults, closed under attribute references. The size of the
  // published set, or 0 (nothing changed) when maxNames is not above 0 or
  // the samples show no attribute. Two overlapping changes: the later
  // publication wins.
  std::int64_t RefreshHotSet(std::int64_t sampleCount, std::int64_t maxNames);
  // Starts a task that every interval (0 or less: 15 minutes) rechooses the
  // hot set (when maxHot is above 0) and retrains the dictionary, ignoring
  // both outcomes. The answer stops it: it returns once the task has ended
  // (a running pass completes first), from any thread, also when called
  // again. The task must be stopped before the store is destroyed.
  std::function<void()> StartAutoRetrain(Duration interval, std::int64_t sampleCount, std::int64_t maxHot);
  // Used by the directory opener before the store is shared: the store's
  // records carry their attribute names inline (and the index definition is
  // rebuilt with inline ids).
  void setInlineForOpen(bool v);

  // ---- index definition (collection_index.cc) ----
  // The table's current definition, loaded once per operation without a lock;
  // never null once the store is built.
  IndexSpecPtr spec() const { return spec_.load(std::memory_order_acquire); }
  // Publishes next when the definition is still expected; otherwise loads
  // the current one into expected and returns false (redo the change).
  bool casSpec(IndexSpecPtr& expected, IndexSpecPtr next);
  // Replaces the categorical and value indexes of the definition (composites
  // and component-only attributes kept); true when it changed. Segments
  // indexed for the old definition are rebuilt by the next Reindex.
  bool setIndexedAttrs(const NameList& cat, const NameList& val);
  // The composite name lists refused when the store was built.
  const std::vector<CompositeRefusal>& compositeRefusals() const { return compRefused_; }

  // ---- index changes (collection_index_change.cc) ----
  // Each change is a copy-and-swap of the definition, retried from the new
  // current one when another change won; it builds no postings (the new gen
  // makes older segment indexes stale for reindex and backfill). True when
  // the definition changed; a change that alters nothing publishes nothing.
  // Names are matched without regard to case; names that get no id, and,
  // with encryption at rest, encrypted attributes and paths under them, are
  // left out without a message.
  bool addIndex(const NameList& cat, const NameList& val, bool isAuto);
  bool AddIndex(const NameList& cat, const NameList& val) { return addIndex(cat, val, false); }
  bool AddAutoIndex(const NameList& cat, const NameList& val) { return addIndex(cat, val, true); }
  // Removes every index kind of each name (composites using it go too).
  bool DropIndex(const NameList& names);
  // (categorical, value) names in definition order.
  std::pair<NameList, NameList> IndexedAttrs() const;
  void MarkAutoIndexes(const NameList& names);
  // Sorted ascending.
  NameList AutoIndexNames() const;
  std::vector<NameList> CompositeAttrs() const;
  std::vector<NameList> AutoCompositeNames() const;
  // Marks existing composites whose names match a list of two or more
  // (case and order ignored).
  void MarkAutoComposites(const std::vector<NameList>& lists);
  // Adds the lists as automatic composites; true when any was added.
  bool AddAutoComposites(const std::vector<NameList>& lists) { return !addCompositesAuto(lists).empty(); }
  // ---- index tuning (tuning/auto_index.cc, composite_demand.cc, auto_tune.cc) ----
  // Proposals read the demand tracker and one snapshot of the definition;
  // they change nothing. sampleMax: recent records profiled.
  std::vector<IndexSuggestion> SuggestIndexes(std::int64_t sampleMax) const;
  std::vector<DropSuggestion> SuggestDrops(std::int64_t sampleMax) const;
  std::vector<CompositeSuggestion> SuggestComposites() const;
  std::vector<CompositeDropSuggestion> SuggestCompositeDrops() const;
  // Whether the name has a categorical or value index.
  bool alreadyIndexedName(std::string_view name) const;
  // Whether an attribute with equality or range demand has no such index.
  bool hasUnindexedDemand() const;
  // Demand of the composite labelled exactly so; 0 when there is none.
  std::int64_t compositeDemandByLabel(std::string_view label) const;
  // Adds an automatic composite per tuple the definition does not cover;
  // the tuples added, in the order given.
  std::vector<NameList> addCompositesAuto(const std::vector<NameList>& tuples);
  // Removes the composites labelled so; true when the definition changed.
  bool dropComposites(const NameList& labels);
  // One tuning pass: adds indexes the demand asks for, drops automatic ones
  // nobody uses or that break the budget; reports only what the installed
  // definition shows. Never fails.
  AutoTuneResult AutoTune(const AutoTuneOptions& options);
  // The automatic indexes to drop so that index bytes fall to low x data
  // bytes; empty within slack + high x data bytes.
  std::vector<IndexSize> budgetTrim(std::int64_t slack, double high, double low) const;

  // (stale sealed segments within the backfill budget, sealed segments with
  // an index); and the stale ones outside the budget.
  std::pair<std::int64_t, std::int64_t> StaleIndexSegments() const;
  std::int64_t StaleIndexSegmentsByPolicy() const;

  // ---- text indexes (collection_index_change.cc) ----
  // Adds the text index over the attributes ({"*"}: every string attribute);
  // false without error when it exists. Fails with "text index: " and the
  // refusal of the request, or with the refusal's text form when the
  // definition refuses it. Segment postings follow with the next reindex.
  [[nodiscard]] base::Result<bool> AddTextIndex(const NameList& attrs);
  bool DropTextIndex(const NameList& attrs);
  // One list per text index in key order: {"*"} or the names.
  std::vector<NameList> TextIndexes() const;
  // The text index lists refused when the store was built.
  const std::vector<TextIndexRefusal>& TextIndexRefusals() const { return textRefused_; }

  // ---- index reports (collection_index_report.cc) ----
  // Payload bytes of the in-memory postings per index (sealed sections are
  // in SidecarSizes), against the live record bytes.
  collections::IndexSizes IndexSizes() const;
  // The mapped attribute sections of sealed segments, with the bytes of
  // their perfect hashes and Bloom filters.
  collections::SidecarSizes SidecarSizes() const;
  // (segments, mapped bytes) of SidecarSizes without the breakdown.
  std::pair<std::int64_t, std::int64_t> SidecarBytes() const;
  bool HasSealedSidecar() const;
  // The distinct values of a categorical or value indexed attribute from the
  // segment indexes' statistics; false without such an index or without
  // statistics. Cached while every segment keeps its index and coverage.
  std::pair<NDVEstimate, bool> AttrNDV(std::string_view attr) const;

  // ---- index-only group counts (collection_catcounts.cc) ----
  // COUNT(*) per value of a categorically indexed attribute from the segment
  // indexes, decoding only what no index covers; false (declined) on any
  // obstacle: the attribute has no categorical index, a record lacks it or
  // holds no string, the records seen differ from Len, or the store is not
  // append-only. The bucketed form groups by width-wide buckets of a numeric
  // attribute too; the constrained form takes a "&&" chain of numeric range
  // conditions between a plain attribute and a number.
  using CatCounts = std::map<std::string, std::int64_t>;
  using BucketedCatCounts = std::map<std::int64_t, CatCounts>;
  std::pair<CatCounts, bool> categoricalGroupCounts(std::string_view attr) const;
  std::pair<BucketedCatCounts, bool> categoricalGroupCountsBucketed(std::string_view attr,
                                                                    std::string_view bucketAttr,
                                                                    std::int64_t width) const;
  std::pair<CatCounts, bool> categoricalGroupCountsWhere(std::string_view attr,
                                                         std::string_view constraint) const;
  // The id of the first categorical index (no attribute path) named attr.
  std::optional<std::uint32_t> categoricalAttrID(std::string_view attr) const;
  void setWriteCodecForOpen(const Codec* c) { codec_.store(c, std::memory_order_release); }

  // ---- in-memory indexes: reindex and catch-up after writes
  // (collection_reindex.cc, collection_catchup.cc) ----
  // Brings every segment's indexes up to the current definition: in-memory
  // indexes built where missing, short or stale (dropped when nothing is
  // indexed), sealed segments sealed (sidecars on a directory store, then
  // their keys evicted from the key directories; in-memory sections on a
  // memory store that seals), and stale sealed indexes of each shard's
  // newest segments within IndexBackfillBytes rebuilt. The number of
  // segments worked on. Holds reindexMu_ throughout.
  std::int64_t Reindex();
  // Rebuilds, newest segments of every shard first, the sealed indexes that
  // lack an index of the definition, until limit bytes (0: no limit) were
  // attempted or maintenance stops. Takes reindexMu_ per segment.
  IndexBackfillResult BackfillIndexes(std::int64_t limit);
  // Sealed segments whose index lacks part of the definition, and their bytes.
  std::pair<std::int64_t, std::int64_t> IndexBackfillPending() const;
  // Reindex, then BackfillIndexes without a limit.
  IndexBackfillResult ReindexAll();
  // A committed write: arms the catch-up timer (one atomic load while it is
  // armed); nothing once catch-up is stopped.
  void noteWritten();
  // The foreground pass before a read plans its index use: tails above
  // 4 KiB are extended here (never on an append-only table), shorter ones
  // are left to the timer, which this arms.
  void catchUpIndexes();
  // One pass: every segment whose unindexed end exceeds limit is extended,
  // and every sealed one left unindexed in part; (segments extended, work
  // left). A foreground pass (catchUpIndexes' limit only) skips each shard
  // that nothing changed in since one left it nothing to extend.
  std::pair<std::int64_t, bool> catchUpIndexesOver(std::int64_t limit, bool background);
  // Stops the timer; returns once a running pass has ended. Close and
  // Discard call it.
  void stopCatchUp();
  // The catch-up scheduler, made with clock (tests) when it does not exist yet.
  catchUpSched& catchUpFor(catchUpClock* clock);
  // old extended to cover the first `to` bytes of seg under spec.
  std::shared_ptr<const segIndex> extendSegIndex(const Segment& seg,
                                                 const std::shared_ptr<const segIndex>& old,
                                                 std::uint32_t to, const indexSpec& spec) const;
  // Publishes seg's postings over its first `to` bytes, old (its index) given:
  // the frames past what old and its tail index cover are indexed and joined
  // to the tail, which an active segment keeps apart until it passes 256 KiB
  // or old's extent, and a sealed one folds into old at once. A rebuild where
  // old is missing or of another definition. False when nothing changed.
  bool extendSegTail(Segment& seg, const std::shared_ptr<const segIndex>& old, std::uint32_t to,
                     const indexSpec& spec, bool active) const;

  // ---- zone maps and read scopes (collection_zones.cc) ----
  // The zone attributes in configured order; empty when the table has none.
  NameList ZoneAttrs() const;
  // Adds zone attributes at run time (dotted paths and names sealed at rest
  // are left out); segments sealed before keep their zone maps without them.
  void addZoneAttrs(const NameList& names);
  // Gives the segments sealed since the last call their zone maps.
  void sealZonesPending();
  // The zone map of the first end bytes of a sealed segment, or none when
  // some record cannot be read (or the segment names attributes through a
  // segment dictionary, whose ids the zone attributes do not share).
  // With acc, the records' bytes are also profiled over acc's attribute when
  // it is one of the zone attributes (acc keeps what it saw before a record
  // that could not be read).
  std::shared_ptr<const zoneMap> computeSegZones(const Segment& seg, std::uint64_t end,
                                                 profileAcc* acc = nullptr) const;
  // The attribute sealed segments are profiled over (the retention policy's
  // eviction attribute; empty: none), replaced when the policy is.
  std::string profileAttr() const;
  void setProfileAttr(std::string name);
  // The byte granularity of profiles: the bucket option when set, else an
  // eighth of segments below 8 MiB, else 1 MiB.
  std::int64_t profileBucket() const;
  // One row per sealed segment of the first shard, in slot order.
  std::vector<SegmentProfile> SegmentProfiles() const;
  // Walks the records of the first end bytes of seg, stepping over damaged
  // spans and markers: fn gets each record's own encoded bytes (a delta's own
  // patch), its frame flags and frame length, and returns false to stop. False
  // when a record could not be read or the framing is broken.
  using SegRecordFn = std::function<bool(std::string_view rec, std::uint32_t flags, std::uint64_t len)>;
  bool walkSegRecords(const Segment& seg, std::uint64_t end, const SegRecordFn& fn) const;
  // The zone scope of a query, or none when the table keeps no zone maps or
  // the query gives nothing to test.
  std::shared_ptr<const zoneScope> queryScope(const vm::Query* q) const;
  // Whether the window's zone map proves that no record of it satisfies scope.
  bool zoneScopeExcludes(const zoneScope* scope, const SegWindow& w) const;
  // The id under which zone maps hold an attribute, when the table has one.
  std::pair<std::uint32_t, bool> zoneAttrID(std::string_view name) const;
  // The shard's zone prefix, rebuilt from its first stale slot when stale;
  // the caller holds the shard's lock (read or write).
  std::shared_ptr<const zonePrefix> zonePrefixLocked(std::size_t shard) const;
  // A snapshot of the shard whose windows begin after the leading segments
  // that the zone prefix proves cannot hold a match of scope (only in an
  // append-only shard; elsewhere, or without a scope, every window); skipped
  // counts the segments left out, which callers count as pruned.
  struct ZonedSnapshot {
    std::uint64_t seq = 0;
    WindowSet windows;
    std::int64_t skipped = 0;
  };
  ZonedSnapshot snapshotZoned(std::size_t shard, const zoneScope* scope) const;

  // ---- CurrentTime proofs kept in sidecars (collection_ct.cc) ----
  // The key index section of a sealed segment, its flags carrying the
  // segment's proof state (3 defines, 1 proven over its used bytes, 0 unknown).
  [[nodiscard]] base::Result<std::string> segKeyIndex(const Segment& seg) const;
  // The key index of a rewrite's copy, for a copy that takes the place of a
  // segment whose keys left the key directory; null when it cannot be built.
  std::unique_ptr<const KeyIndex> copyKeyIndex(const Segment& copy) const;
  // Publishes keys as the copy's key index and its evicted keys (under the
  // shard's write lock, at the swap).
  static void adoptCopyKeys(Segment& copy, std::unique_ptr<const KeyIndex> keys);
  // Rewrites the segment's sidecar with the key index re-flagged from its
  // current proof and its current damage spans, keeping every other section;
  // refuses (leaving the file as it was) a sidecar that does not parse or whose
  // key index does not cover exactly the segment's used bytes.
  [[nodiscard]] base::Status persistCTProof(Segment& seg) const;
  // persistCTProof for every sealed segment with a key index whose proof is
  // known and not yet stored (segments loaded at open proven first only once
  // a folded query was seen). The end of a directory store's reindex.
  void persistCTProofs();
  // Whether an encoded record has an attribute named CurrentTime (any case);
  // the write paths pass the answer to the shard writer, which marks the
  // segment. bodyNamesCurrentTime does the same for a stored body of codec c
  // (a body that does not decompress names nothing).
  [[nodiscard]] bool namesCurrentTime(std::string_view rec) const;
  [[nodiscard]] bool bodyNamesCurrentTime(std::string_view body, const Codec* c) const;
  // Proves by a scan that no frame of seg below n names CurrentTime (or finds
  // one that does); proveSegCTLocked serialises scans of one segment and skips
  // a segment already proven, defining or failed.
  void proveSegCT(Segment& seg, std::uint64_t n) const;
  void proveSegCTLocked(Segment& seg, std::uint64_t n) const;
  // Proves up to budget bytes of segments not yet proven (with all false,
  // none loaded at open).
  void ensureCTProofs(bool all, std::int64_t budget) const;
  // The query with CurrentTime folded to its pinned time, or null when it
  // cannot be folded; proves what it can first, so that windows free of
  // CurrentTime may use the folded form's probes.
  std::shared_ptr<const vm::Query> foldFor(const vm::Query& q) const;
  // Every shard's records are proven not to name CurrentTime.
  bool ctAllProven() const;
  // The number of segments that keep a folded query from pruning them.
  std::int64_t ctUnprovenSegments() const;

  // ---- dictionaries of a directory store (dict_replica.cc) ----
  // The store's registry and pins; null for a memory store.
  storeDictState* dictState() const { return dicts_.get(); }
  void setDictStateForOpen(std::unique_ptr<storeDictState> d);
  // Compares every pinned dictionary file with its pin now, acts on each fault
  // and reports it to the dictionary-fault callback.
  std::vector<DictFault> VerifyDictFiles();
  // The same, at most once a minute (maintenance passes start with it).
  void maybeVerifyDictFiles();
  // Tops up the trailer replicas of every dictionary in use and records
  // fingerprints; the throttled form runs at most once a minute.
  std::vector<DictReplicaState> EnsureDictReplicas();
  void maybeEnsureDictReplicas();
  // Hands a fault to the callback, else to the process log.
  void reportDictFault(const base::Error& err) const;
  // Reports the fingerprint mismatches found while the shards loaded.
  void reportDictMismatches();
  // Used by the directory opener: the file system the store's files live on
  // (it outlives the store).
  void setFsForOpen(base::Fs* fs) { fs_ = fs; }
  // The per-shard counters that number new segment files.
  void setSegNumsForOpen(std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> nums) {
    segNums_ = std::move(nums);
  }
  // Narrows the progress file to the current stamp and certifies the store
  // seal-clean when it holds nothing or its done marker covers the stamp.
  void certifySealedAtOpen();

 private:
  friend class Txn;
  friend class WatchRun;
  Collection() = default;
  base::Status encodeInlineResealed(std::string& out, const ast::Rovel* tree) const;
  std::optional<std::string_view> handleBodyToInline(const SegDictHandle* h,
                                                     std::string_view bytes, bool reseal,
                                                     std::string& out) const;

  std::unique_ptr<orderedState> ordered_;  // null without views
  // Declared before the shards: segments borrow codecs the registry owns.
  std::unique_ptr<storeDictState> dicts_;
  // Tears every shard down; saves state unless discard.
  base::Status teardown(bool discard);
  // Commits each shard's list as one group-commit request, the shards side by
  // side; the first failure, else writeError.
  base::Status commitPerShard(std::vector<std::vector<PendingPut>>& perShard);
  // Compresses the encoded record i of a batch into body and queues its write
  // on its shard's list; a record too large for a frame fails the batch.
  base::Status stagePut(std::vector<std::vector<PendingPut>>& perShard, std::string& body,
                        std::string_view key, std::string_view encoded, const Codec* c,
                        std::size_t i) const;
  void stopMaintenance();

  std::vector<std::unique_ptr<Shard>> shards_;
  mutable std::once_flag colCacheOnce_;
  mutable BlockCache* colCache_ = nullptr;  // set once under colCacheOnce_
  mutable std::once_flag regionCodecOnce_;
  mutable std::shared_ptr<const Codec> regionCodecCache_;  // set once under regionCodecOnce_
  CloseGate gate_;
  // Serialises maintenance passes; close takes it to wait for a running one.
  std::mutex maintMu_;
  std::atomic<bool> maintStop_{false};
  std::atomic<std::shared_ptr<const collections::MaintProgress>> maintProg_;
  friend class maintPass;
  void publishMaint(std::shared_ptr<const collections::MaintProgress> p) {
    maintProg_.store(std::move(p), std::memory_order_release);
  }
  // Retention state; ret_ and gcFloor_ are guarded by maintMu_.
  std::atomic<std::int64_t> maxBytesHint_{0};
  std::atomic<bool> highMarkOwed_{false};
  std::atomic<bool> keyProofAsked_{false};  // NoteKeyProofAsked
  std::optional<std::string> emptyAtOpen_;  // EmptyAtOpen
  std::atomic<std::int64_t> highMarkPasses_{0}, highMarkDropped_{0};
  collections::Retention ret_;
  double gcFloor_ = 0;
  RotateOutcome rotateLocked(bool highMark, double now);
  RotateOutcome evictOverHighMarkLocked();
  int trimStraddlers(std::size_t shard, const std::vector<std::shared_ptr<Segment>>& straddlers,
                     const std::string& attr, std::int64_t target, double cutoff);
  // Rewrites seg keeping only records without attr below cutoff; the records
  // removed, or none when the segment stays as it is.
  std::optional<std::int64_t> trimSegmentToCutoff(std::size_t shard, const std::shared_ptr<Segment>& seg,
                                                  const std::string& attr, double cutoff);
  std::uint64_t mask_ = 0;
  const Hasher* h_ = nullptr;
  std::atomic<const Codec*> codec_{nullptr};
  std::unique_ptr<wire::InternTable> intern_;
  std::unique_ptr<demandTracker> demand_ = std::make_unique<demandTracker>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  Duration demandHalf_{0};  // 0: 7 days; negative: no decay
  std::mutex demandSaveMu_;  // serialises saves and the load of "demand.json"
  std::atomic<std::shared_ptr<const wire::HotIDSet>> hotSet_;
  std::atomic<std::shared_ptr<const hotNamesHolder>> hotNames_;
  std::unique_ptr<const wire::Sealer> sealer_;
  const keylessCtx keyless_{this};
  // Text postings ask it whether a name's values are sealed at rest.
  struct textSealCheck final : sealedNames {
    explicit textSealCheck(const Collection* c) : c(c) {}
    bool sealedName(std::string_view name) const override { return c->SealsValues() && c->shouldEncrypt(name); }
    const Collection* c;
  };
  const textSealCheck textSealed_{this};
  // The configured encrypted names, folded; replaced whole, never changed.
  std::atomic<std::shared_ptr<const FoldedSet>> encAttrs_;
  // Whether encAttrs_ holds a name: set before a non-empty set is published and
  // cleared after an empty one is, so a reader that sees false may skip the set
  // (loading the shared pointer costs more than every other step of the test).
  std::atomic<bool> encAny_{false};
  // Moves after every replacement of encAttrs_ (encAttrsVersion).
  std::atomic<std::uint64_t> encVer_{0};
  std::atomic<std::uint64_t> sealGen_{0};
  // Serialises replacements of encAttrs_.
  std::mutex sealMarkerMu_;
  NameList indexedCat_, indexedVal_;
  // What the index definition is built from, kept for the inline rebuild.
  NameList indexedCatComp_, indexedValComp_;
  std::vector<NameList> indexedComps_;
  std::vector<NameList> indexedTexts_;
  std::vector<TextIndexRefusal> textRefused_;
  // Replaced only by compare-and-swap. (A plain pointer would spare every
  // read libstdc++ 12's spin lock, but the definitions it pointed to would
  // have to be kept for the store's life, one more at every index statement:
  // memory a client's statements could grow without bound.)
  std::atomic<IndexSpecPtr> spec_;
  // The replacements of spec_ so far, each counted after it.
  std::atomic<std::uint64_t> specChanges_{0};
  std::vector<CompositeRefusal> compRefused_;
  void buildIndexSpec();
  // The name of an index id: the definition's own (inline) or the intern
  // table's canonical spelling.
  std::optional<std::string> indexName(const indexSpec& s, std::uint32_t id) const;
  struct staleCounts {
    std::int64_t staleInBudget = 0, staleOutside = 0, sealed = 0;
  };
  staleCounts staleIndexCounts() const;
  collections::SidecarSizes sidecarSizes(bool withBreakdown) const;
  struct ndvCache;
  static std::shared_ptr<ndvCache> newNdvCache();
  const std::shared_ptr<ndvCache> ndv_ = newNdvCache();
  NameList matchRoots_;
  // The required base-schema attributes: configured (from the options, or
  // Set) and run-time (Add), both folded; requireMu_ guards both.
  mutable std::mutex requireMu_;
  NameList require_;
  NameList requireRuntime_;
  std::atomic<std::shared_ptr<const std::vector<SchemaRequireSkip>>> requireReport_;
  // The installed base schema is what baseschema.json holds.
  std::atomic<bool> baseCommitted_{false};
  schemaReviewMark reviewed_;  // guarded by schemaMu_
  bool inline_ = false;
  canonSchemaSet canonSchemas_;
  bool verifyReads_ = false;
  bool reverseScan_ = false;
  bool internAtSeal_ = false;
  bool sealRAM_ = false;
  // The zone attributes (name as configured, intern id), replaced whole.
  using zoneAttrList = std::vector<std::pair<std::string, std::uint32_t>>;
  std::atomic<bool> hasZones_{false};
  std::atomic<std::shared_ptr<const zoneAttrList>> zoneAttrs_;
  std::mutex zoneAttrsMu_;  // serialises addZoneAttrs
  std::atomic<std::shared_ptr<const std::string>> profileAttr_;
  // Per shard: its zone prefix, published whole (built on first use).
  std::unique_ptr<std::atomic<std::shared_ptr<const zonePrefix>>[]> zonePrefixes_;
  std::int64_t profileBucketOpt_ = 0;
  // Some query has been folded for CurrentTime.
  mutable std::atomic<bool> ctQueried_{false};
  std::uint64_t segSize_ = 0;
  std::atomic<std::int64_t> deltaMax_{0};
  bool deltaRead_ = false;
  std::shared_ptr<DeltaTracker> deltas_;
  std::string deltaDir_;               // where the marker goes; empty in memory
  base::Fs* deltaFs_ = nullptr;
  std::atomic<bool> deltaMarked_{false};
  std::mutex deltaMarkMu_;  // serialises the writing of the marker
  std::atomic<bool> collapsing_{false};
  std::mutex collapseMu_;  // guards collapseRetry_
  std::set<std::string> collapseRetry_;
  // The time-travel settings every shard reads; none while off.
  TtConfigSlot tt_;
  std::int64_t watchHistory_ = 0;
  std::int64_t watchBuf_ = 0;
  Duration watchCoalesce_{0};
  std::int64_t queryPar_ = 1;
  std::int64_t querySlots_ = 0;
  mutable QuerySlots querySem_;
  std::shared_ptr<const IndexPlanner> indexPlanner_;
  std::int64_t parallelMinBytes_ = 0;
  std::int64_t aggMinBytes_ = 0;
  std::atomic<std::int64_t> rowGroupBytes_{0};
  std::atomic<std::int64_t> sealCleanGen_{0};
  std::function<std::optional<std::string>(std::string_view)> parentKeyFor_;
  std::function<bool(std::string_view)> isStructural_;
  std::optional<std::set<std::string>> parentPrivate_;
  std::function<void(const base::Error&)> onHighMarkErr_, onDictFault_;
  std::string dir_;
  base::Fs* fs_ = nullptr;
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> segNums_;
  std::int64_t damagedAtOpen_ = 0;  // set before the store is shared
  std::int64_t indexBackfillBytes_ = 0;
  std::shared_ptr<WatchHub> hub_;
  Duration watchRetain_{0};
  bool appendOnly_ = false;
  // The epoch file's directory and file system once claimed at open, and
  // what it held.
  std::string watchEpochDir_;
  base::Fs* watchEpochFs_ = nullptr;
  std::vector<std::uint64_t> claimedSeqs_;
  std::uint64_t claimedStamp_ = 0;
  // Index building: serialises Reindex, backfill rebuilds, sidecar
  // replacement and every catch-up extension. Taken after maintMu_ and
  // before any shard lock, never under one.
  std::mutex reindexMu_;
  // The columnar mode, replaced whole under schemaMu_, which serialises
  // installs and is never held while segments are converted.
  std::atomic<std::shared_ptr<const schemaScanState>> schemaScan_;
  std::mutex schemaMu_;
  std::int64_t colBudget_ = 0;
  std::int64_t listMoves_ = 0;
  int lastReseal_ = 0;
  std::int64_t remDict_ = 0;  // negative: conversion makes no remnant dictionaries
  groupSettings groupOpts_;
  // One backfill rebuild: (bytes, rebuilt, attempted).
  std::tuple<std::int64_t, bool, bool> backfillOne(Shard& sh, const std::shared_ptr<Segment>& seg);
  // Catch-up after writes; declared last so that its thread has stopped
  // before anything else of the store goes.
  bool runCatchUp();
  void kickCatchUp();
  catchUpSched& catchUpSchedLocked();
  std::mutex cuMu_;  // guards catchUp_, cuClock_, cuClosed_
  catchUpClock* cuClock_ = nullptr;
  bool cuClosed_ = false;
  std::atomic<catchUpSched*> cuSched_{nullptr};
  std::unique_ptr<catchUpSched> catchUp_;
};

// The segment's in-memory index, or null; whether it holds a sealed index
// (one that is not built in memory).
std::shared_ptr<const segIndex> memSegIndex(const Segment& seg);
// seg's in-memory index with its tail index folded in (and published so),
// or as it is without one; the caller holds reindexMu_.
std::shared_ptr<const segIndex> foldSegTail(Segment& seg);
// Where seg's in-memory postings end, its tail index included; 0 without any.
std::uint32_t segIndexedUpto(const Segment& seg);
bool hasSealedIndex(const Segment& seg);

}  // namespace rovel::collections
