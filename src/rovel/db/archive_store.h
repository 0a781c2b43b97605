// The storage archive under an archive table: an append-only store of one
// shard whose records carry no key. Appends may be deferred and made durable
// together by Flush. A segment is indexed as it seals, and interned and
// converted to columns then when the archive interns at seal (afterAppend);
// retention rotation, merges of small sealed segments, dictionary retraining,
// the codec upgrade pass and seal migration run as the archive's maintenance
// passes call them.
//
// Every call is safe from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/maintain/upgrade.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/options.h"
#include "rovel/db/features.h"

namespace rovel::db {

using MergeOptions = collections::MergeOptions;

struct ArchiveOptions {
  std::string Dir;
  std::int64_t SegmentSize = 0;  // below 1: 8 MiB
  std::shared_ptr<const collections::Codec> Codec;
  NameList HotAttrs;
  bool Unordered = false;
  NameList CategoricalAttrs;
  NameList ValueAttrs;
  std::vector<NameList> CompositeAttrs;
  std::vector<NameList> TextIndexes;
  NameList CategoricalComponentAttrs;
  NameList ValueComponentAttrs;
  NameList ZoneAttrs;
  std::int64_t ProfileBucketBytes = 0;  // 0: the store's default
  collections::Retention Retention;
  // Told about a failed high-water pass after an append; nothing else is.
  std::function<void(const base::Error&)> OnHighMarkError;
  std::int64_t IndexBackfillBytes = 0;
  std::int64_t RowGroupBytes = 0;
  NameList SchemaRequireAttrs;
  std::int64_t GroupSchemaCount = 0;
  std::int64_t GroupStabilityRuns = 0;
  double GroupMergeJaccard = 0;
  double GroupMaxPartialFrac = 0;
  std::shared_ptr<const crypt::Secret> DataKey;
  NameList EncryptedAttrs;
  // Each sealed segment's attribute names are interned (a name dictionary of
  // its own) by the append that sealed it, before it is columnarized.
  bool InternAtSeal = false;
  base::Fs* Fs = nullptr;  // none: the real file system; must outlive the archive
};

class Archive {
 public:
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  collections::Collection& store() { return *c_; }
  const collections::Collection& store() const { return *c_; }
  TableFeatures& features() { return *features_; }

  // Stores the record without a key, durably.
  [[nodiscard]] base::Status Append(const ast::RovelPtr& record);
  // As Append, durable only after the next Flush (or a later durable write).
  [[nodiscard]] base::Status AppendDeferred(const ast::RovelPtr& record);
  // Makes every deferred append durable.
  [[nodiscard]] base::Status Flush();
  std::int64_t Count() const { return c_->Len(); }
  // Flushes and saves the store; appends fail afterwards.
  [[nodiscard]] base::Status Close() { return c_->Close(); }

  // Adds the indexes; true when anything changed.
  bool AddIndex(const NameList& categorical, const NameList& value);
  [[nodiscard]] base::Result<bool> AddTextIndex(const NameList& names);

  // Applies the whole retention policy at now (Unix seconds): the segments
  // dropped plus those trimmed, or the first failure to release a dropped
  // segment's files (the drops stand).
  [[nodiscard]] base::Result<std::int64_t> Rotate(double now);
  // High-water passes that dropped or trimmed something, and how much.
  std::pair<std::int64_t, std::int64_t> HighMarkStats() const { return c_->HighMarkStats(); }
  collections::MaintProgress MaintProgress() const { return c_->MaintProgress(); }
  void StopMaintenance() { c_->StopMaintenance(); }
  bool MaintenanceStopping() const { return c_->MaintenanceStopping(); }
  // Merges runs of adjacent small sealed segments (its defaults filled in
  // first); the runs merged.
  std::int64_t MergePass(const MergeOptions& options);
  // The store's dictionary retraining: appends compress with the new
  // dictionary from now on.
  [[nodiscard]] base::Result<std::int64_t> RetrainDict(std::int64_t n) { return c_->RetrainDict(n); }
  // Rewrites older sealed segments with the current dictionary codec where a
  // sample shows the saving worth it; the segments rewritten.
  std::int64_t UpgradeCodecPass(const collections::UpgradeOptions& options);
  collections::Collection::SealMigrateResult SealMigratePass(int maxSegments, std::int64_t maxBytes);

  collections::Retention Retention() const { return c_->Retention(); }
  // Also makes the policy's eviction attribute the one segments sealed from
  // now on are profiled over.
  void SetRetention(const collections::Retention& r);
  // The retention policy's EvictByAttr when set, else its MaxAgeAttr.
  std::string EvictionAttr() const;
  // The value profiles of the sealed segments, one row each.
  std::vector<collections::SegmentProfile> SegmentProfiles() const { return c_->SegmentProfiles(); }
  // How many of the listed segments are profiled over the eviction attribute.
  struct ProfiledCount {
    int Profiled = 0;
    int Listed = 0;
  };
  ProfiledCount ProfiledSegments() const;
  double GCFloor() const { return c_->GCFloor(); }
  void SetGCFloor(double seconds) { c_->SetGCFloor(seconds); }
  bool Unordered() const { return unordered_; }

 private:
  friend base::Result<std::unique_ptr<Archive>> OpenArchive(ArchiveOptions options);
  Archive() = default;
  [[nodiscard]] base::Status append(const ast::RovelPtr& record, bool deferred);
  // The work after a successful append: a newly sealed segment's indexes,
  // and the high-water pass when a segment sealed or one is owed.
  void afterAppend();
  void enforceHighMark();

  std::shared_ptr<const collections::Codec> codec_;  // read by the store; outlives it
  std::unique_ptr<collections::Collection> c_;
  std::unique_ptr<TableFeatures> features_;
  bool unordered_ = false;
  // The shard's seal count as the after-append work last saw it.
  std::atomic<std::uint64_t> lastSeal_{0};
};

// Opens or creates the archive in options.Dir: "archive: Dir is required" for
// an empty directory, else the store's open error.
[[nodiscard]] base::Result<std::unique_ptr<Archive>> OpenArchive(ArchiveOptions options);

}  // namespace rovel::db
