/*
 * Opens a single-shard, append-only collection as an archive and runs the upkeep that follows an
 * append. Both append forms store the record first, then compare the shard's seal counter with the
 * last value seen. A new seal leads to interning, columnar conversion and index building, and a
 * seal or an owed pass leads to high-water eviction. The owed flag lives in the store and hands a
 * pass that could not run to a later append. Full rotation, merging and codec upgrades wait for
 * explicit calls.
 */
#include "rovel/db/archive_store.h"

#include <algorithm>

#include "base/ascii.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/db/db.h"

namespace rovel::db {

namespace {
constexpr std::int64_t kArchiveWatchHistory = 1024;
constexpr std::int64_t kArchiveSegmentSize = 8 << 20;
}

base::Result<std::unique_ptr<Archive>> OpenArchive(ArchiveOptions options) {
  if (options.Dir.empty()) return std::unexpected(base::Error::New("archive: Dir is required"));
  base::Fs& fs = options.Fs ? *options.Fs : base::PosixFs();
  collections::Options o;
  o.Dir = options.Dir;
  o.AppendOnly = true;
  // afterAppend watches the seal counter of shard 0 alone, so seals in a second shard would go
  // unnoticed.
  o.Shards = 1;
  o.SegmentSize = options.SegmentSize > 0 ? options.SegmentSize : kArchiveSegmentSize;
  o.Codec = options.Codec.get();
  o.HotAttrs = options.HotAttrs;
  o.ZoneAttrs = options.ZoneAttrs;
  o.CategoricalAttrs = options.CategoricalAttrs;
  o.ValueAttrs = options.ValueAttrs;
  o.Retention = options.Retention;
  o.ProfileBucket = options.ProfileBucketBytes;
  o.OnHighMarkErr = options.OnHighMarkError;
  o.IndexBackfillBytes = options.IndexBackfillBytes;
  o.RowGroupBytes = options.RowGroupBytes;
  o.SchemaRequireAttrs = options.SchemaRequireAttrs;
  o.GroupSchemaCount = options.GroupSchemaCount;
  o.GroupStabilityRuns = options.GroupStabilityRuns;
  o.GroupMergeJaccard = options.GroupMergeJaccard;
  o.GroupMaxPartialFrac = options.GroupMaxPartialFrac;
  o.DataKey = options.DataKey;
  o.EncryptedAttrs = options.EncryptedAttrs;
  o.InternAtSeal = options.InternAtSeal;
  o.WatchHistory = kArchiveWatchHistory;

  std::unique_ptr<Archive> a(new Archive());
  // The store got a bare codec pointer; this shared copy keeps the codec alive while the store
  // uses it.
  a->codec_ = options.Codec;
  VELMAR_ASSIGN_OR_RETURN(a->c_, collections::Open(std::move(o), fs));
  collections::installIndexPlanner(*a->c_);
  a->features_ = std::make_unique<TableFeatures>(*a->c_);
  // As a table: the columnar mode it had serves reads from the first query on.
  a->c_->adoptPersistedSchemaScan();
  a->features_->addIndex(options.CategoricalAttrs, options.ValueAttrs, false);
  for (const auto& t : options.TextIndexes) (void)a->features_->AddTextIndex(t);
  if (!options.HotAttrs.empty()) a->features_->AddHotAttrs(options.HotAttrs);
  a->unordered_ = options.Unordered;
  return a;
}

// c_ is still null when the collection failed to open. An error from closing is dropped here, so
// callers who need it call Close themselves.
Archive::~Archive() {
  if (c_) (void)c_->Close();
}

// A failed put returns before any upkeep. Once the record is stored the append succeeds, whatever
// the upkeep meets.
base::Status Archive::append(const ast::RovelPtr& record, bool deferred) {
  VELMAR_TRY(c_->put(std::nullopt, record, deferred));
  afterAppend();
  return {};
}

void Archive::afterAppend() {
  const std::uint64_t seals = c_->shardCount() > 0 ? c_->shard(0).sealSeq.load(std::memory_order_acquire) : 0;
  bool sealed = false;
  // Several seals since the last look, say 3 to 5, give one round of work. A slow appender may put
  // an older count back; the next append then sees a difference and repeats the round.
  if (lastSeal_.exchange(seals, std::memory_order_acq_rel) != seals) {
    sealed = true;
    // Two appenders may both see the seal: interning and conversion skip
    // segments already done, and Reindex builds only what is missing,
    // under the store's index lock.
    if (c_->internAtSeal()) {
      c_->InternSealed();
      collections::columnarizeAtSealNow(*c_);
    }
    if (auto spec = c_->spec(); spec && spec->any()) (void)c_->Reindex();
  }
  if (sealed || c_->highMarkOwed().load(std::memory_order_acquire)) enforceHighMark();
}

void Archive::enforceHighMark() {
  // Without a byte limit the owed flag must be cleared, or each later append would come back here.
  if (c_->maxBytesHint() <= 0) {
    c_->highMarkOwed().store(false, std::memory_order_release);
    return;
  }
  bool ran = false;
  auto out = c_->tryEvictOverHighMark(&ran);
  // Another pass holds the maintenance lock: the next append tries again.
  c_->highMarkOwed().store(!ran, std::memory_order_release);
  // Err tests true on success. The append has already succeeded, so a failed pass is reported
  // through the handler.
  if (!out.Err && c_->onHighMarkErr()) c_->onHighMarkErr()(out.Err.error());
}

base::Status Archive::Append(const ast::RovelPtr& record) { return append(record, false); }

// The record counts as durable once a later Flush succeeds; one Flush covers a whole batch.
base::Status Archive::AppendDeferred(const ast::RovelPtr& record) { return append(record, true); }

base::Status Archive::Flush() { return c_->syncAll(); }

bool Archive::AddIndex(const NameList& categorical, const NameList& value) {
  return features_->addIndex(categorical, value, false);
}

base::Result<bool> Archive::AddTextIndex(const NameList& names) {
  VELMAR_ASSIGN_OR_RETURN(int added, features_->AddTextIndex(names));
  return added > 0;
}

// The count takes in trimmed segments as well as dropped ones. The clock shares the scale of the
// age attribute: with MaxAge 10 s and now 110.5, an oldest sealed segment whose largest value is
// 100 is dropped, as 100 < 100.5.
base::Result<std::int64_t> Archive::Rotate(double now) {
  auto out = c_->Rotate(now);
  if (!out.Err) return std::unexpected(out.Err.error());
  return out.Count;
}

std::int64_t Archive::MergePass(const MergeOptions& options) { return c_->mergePass(options.withDefaults()); }

std::int64_t Archive::UpgradeCodecPass(const collections::UpgradeOptions& options) {
  const collections::UpgradeOptions o = collections::withUpgradeDefaults(options);
  return c_->upgradeCodecPass(o.SampleRecords, o.MaxBytesPerPass, o.MaxSegments, o.MinGainFrac);
}

collections::Collection::SealMigrateResult Archive::SealMigratePass(int maxSegments,
                                                                    std::int64_t maxBytes) {
  return c_->sealMigratePass(maxSegments, maxBytes);
}

void Archive::SetRetention(const collections::Retention& r) { c_->SetRetention(r); }

std::string Archive::EvictionAttr() const {
  const collections::Retention r = c_->Retention();
  return !r.EvictByAttr.empty() ? r.EvictByAttr : r.MaxAgeAttr;
}

// A segment profiled over another attribute is listed but not counted as profiled. With no
// eviction attribute, Profiled stays 0.
Archive::ProfiledCount Archive::ProfiledSegments() const {
  const std::string attr = EvictionAttr();
  ProfiledCount n;
  for (const auto& row : SegmentProfiles()) {
    n.Listed++;
    if (!attr.empty() && !row.Attr.empty() && base::AsciiEqualFold(row.Attr, attr)) n.Profiled++;
  }
  return n;
}

}  // namespace rovel::db
