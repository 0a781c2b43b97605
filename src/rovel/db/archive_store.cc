#include "rovel/db/archive_store.h"

#include <algorithm>

#include "base/ascii.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/db/db.h"

namespace rovel::db {

namespace {
constexpr std::int64_t kArchiveWatchHistory = 4096;
}

base::Result<std::unique_ptr<Archive>> OpenArchive(ArchiveOptions options) {
  if (options.Dir.empty()) return std::unexpected(base::Error::New("archive: Dir is required"));
  base::Fs& fs = options.Fs ? *options.Fs : base::PosixFs();
  collections::Options o;
  o.Dir = options.Dir;
  o.AppendOnly = true;
  o.Shards = 1;
  o.SegmentSize = options.SegmentSize;
  o.Codec = options.Codec.get();
  o.HotAttrs = options.HotAttrs;
  o.ZoneAttrs = options.ZoneAttrs;
  o.CategoricalAttrs = options.CategoricalAttrs;
  o.ValueAttrs = options.ValueAttrs;
  o.Retention = options.Retention;
  o.IndexBackfillBytes = options.IndexBackfillBytes;
  o.RowGroupBytes = options.RowGroupBytes;
  o.SchemaRequireAttrs = options.SchemaRequireAttrs;
  o.GroupSchemaCount = options.GroupSchemaCount;
  o.GroupStabilityRuns = options.GroupStabilityRuns;
  o.GroupMergeJaccard = options.GroupMergeJaccard;
  o.GroupMaxPartialFrac = options.GroupMaxPartialFrac;
  o.DataKey = options.DataKey;
  o.EncryptedAttrs = options.EncryptedAttrs;
  o.WatchHistory = kArchiveWatchHistory;

  std::unique_ptr<Archive> a(new Archive());
  a->codec_ = options.Codec;
  VELMAR_ASSIGN_OR_RETURN(a->c_, collections::Open(std::move(o), fs));
  collections::installIndexPlanner(*a->c_);
  a->features_ = std::make_unique<TableFeatures>(*a->c_);
  a->features_->addIndex(options.CategoricalAttrs, options.ValueAttrs, false);
  for (const auto& t : options.TextIndexes) (void)a->features_->AddTextIndex(t);
  if (!options.HotAttrs.empty()) a->features_->AddHotAttrs(options.HotAttrs);
  if (!options.SchemaRequireAttrs.empty())
    a->features_->AddSchemaRequireAttrs(options.SchemaRequireAttrs);
  a->unordered_ = options.Unordered;
  a->retention_ = options.Retention;
  return a;
}

Archive::~Archive() {
  if (c_) (void)c_->Close();
}

base::Status Archive::append(const ast::RovelPtr& record, bool deferred) {
  return c_->put(std::nullopt, record, deferred);
}

base::Status Archive::Append(const ast::RovelPtr& record) { return append(record, false); }

base::Status Archive::AppendDeferred(const ast::RovelPtr& record) { return append(record, true); }

base::Status Archive::Flush() { return c_->syncAll(); }

bool Archive::AddIndex(const NameList& categorical, const NameList& value) {
  return features_->addIndex(categorical, value, false);
}

base::Result<bool> Archive::AddTextIndex(const NameList& names) {
  VELMAR_ASSIGN_OR_RETURN(int added, features_->AddTextIndex(names));
  return added > 0;
}

base::Result<std::int64_t> Archive::Rotate(double now) {
  (void)now;
  return 0;
}

std::int64_t Archive::MergePass(const MergeOptions& options) {
  (void)options;
  return 0;
}

collections::Collection::SealMigrateResult Archive::SealMigratePass(int maxSegments,
                                                                    std::int64_t maxBytes) {
  return c_->sealMigratePass(maxSegments, maxBytes);
}

collections::Retention Archive::Retention() const {
  std::lock_guard l(mu_);
  return retention_;
}

void Archive::SetRetention(const collections::Retention& r) {
  std::lock_guard l(mu_);
  retention_ = r;
  c_->setProfileAttr(!r.EvictByAttr.empty() ? r.EvictByAttr : r.MaxAgeAttr);
}

std::string Archive::EvictionAttr() const {
  std::lock_guard l(mu_);
  return !retention_.EvictByAttr.empty() ? retention_.EvictByAttr : retention_.MaxAgeAttr;
}

Archive::ProfiledCount Archive::ProfiledSegments() const {
  const std::string attr = EvictionAttr();
  ProfiledCount n;
  for (const auto& row : SegmentProfiles()) {
    n.Listed++;
    if (!attr.empty() && !row.Attr.empty() && base::AsciiEqualFold(row.Attr, attr)) n.Profiled++;
  }
  return n;
}

double Archive::GCFloor() const {
  std::lock_guard l(mu_);
  return gcFloor_;
}

void Archive::SetGCFloor(double seconds) {
  std::lock_guard l(mu_);
  gcFloor_ = seconds < 0 ? 0 : seconds;
}

}  // namespace rovel::db
