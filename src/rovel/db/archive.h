// ArchiveTable: an append-only table of Rovel records without keys, over the
// storage archive of archive_store.h. The table keeps its settings in
// "archiveconfig.json" in its directory, written after every settings change
// (a reopened table takes its settings from there, whatever its opener asks),
// applies the catalog's keys (a data key and the sealing policy; indexes over
// sealed attributes are left out), compiles constraint texts for its reads,
// runs every lazy sequence inside the store's read gate, and runs one
// maintenance pass on request.
//
// Every operation is safe from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/store/stats.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/db/agg_types.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/archive_store.h"
#include "rovel/db/db.h"
#include "rovel/db/settings.h"

namespace rovel {
struct Value;
}

namespace rovel::db {

// The catalog's keys for an archive table: its pool keys and its default list
// of encrypted attributes.
struct ArchiveKeyOptions {
  std::shared_ptr<const std::vector<crypt::KEK>> PoolKeys;
  NameList EncAttrs;
};

class ArchiveTable : public std::enable_shared_from_this<ArchiveTable> {
 public:
  ~ArchiveTable();
  ArchiveTable(const ArchiveTable&) = delete;
  ArchiveTable& operator=(const ArchiveTable&) = delete;

  Archive& archive() { return *a_; }
  collections::Collection& store() { return a_->store(); }
  const std::string& Dir() const { return dir_; }

  // ---- appends ----
  [[nodiscard]] base::Status Append(const ast::RovelPtr& record);
  [[nodiscard]] base::Status AppendDeferred(const ast::RovelPtr& record);
  // Parses the old line-oriented text ("archive: parsing ad: " and the parse
  // error) and appends the record.
  [[nodiscard]] base::Status AppendOld(std::string_view text);
  // Makes every deferred append durable.
  [[nodiscard]] base::Status Flush();

  // ---- settings changes, each recorded in the settings file ----
  bool AddIndex(const NameList& categorical, const NameList& value);
  bool DropIndex(const NameList& names);
  [[nodiscard]] base::Result<bool> AddTextIndex(const NameList& names);
  AutoTuneResult AutoTune(AutoTuneOptions options);
  std::int64_t RefreshHotSet(std::int64_t sampleMax, std::int64_t topN);
  NameList AddHotAttrs(const NameList& names);
  [[nodiscard]] base::Status SetEncryptedAttrs(const NameList& names);
  [[nodiscard]] base::Status SetRetention(const collections::Retention& r);
  [[nodiscard]] base::Status SetRowGroupBytes(std::int64_t size);
  // Not recorded: it does not survive a restart.
  void SetGCFloor(double seconds);

  // ---- maintenance ----
  void Maintain(MaintainOptions options);
  MigrateSealedResult SealMigratePass(const MaintainOptions& options);
  std::int64_t MergePass(const MergeOptions& options);
  // Trains a compression dictionary from about n recent records (0 or less:
  // no count limit) and makes it the codec new records are stored with;
  // sealed segments keep theirs. The dictionary's size.
  [[nodiscard]] base::Result<std::int64_t> RetrainDict(std::int64_t n);
  [[nodiscard]] base::Result<std::int64_t> Rotate(double now);
  // Writes the store's workload demand to its saved file (silently).
  void SaveDemand();
  void StopMaintenance();
  bool MaintenanceStopping() const;
  // Removes every record.
  void Truncate();
  // Closes the store; later reads yield nothing.
  [[nodiscard]] base::Status Close();
  // Ends the table without saving (its files are about to go).
  [[nodiscard]] base::Status Discard();

  // ---- read gate ----
  bool AcquireRead();
  void ReleaseRead();
  template <typename T>
  Seq<T> gatedArch(Seq<T> inner);

  // ---- reads (archive_read.cc) ----
  // Matching records, at most limit of them when limit is above 0. Constraint
  // errors: "archive: parsing constraint: " and the parser's error.
  [[nodiscard]] base::Result<Seq<ast::RovelPtr>> Query(std::string_view constraint);
  [[nodiscard]] base::Result<Seq<ast::RovelPtr>> QueryLimit(std::string_view constraint,
                                                            std::int64_t limit);
  // Private attributes left out, sealed values not opened.
  [[nodiscard]] base::Result<Seq<ast::RovelPtr>> QueryLimitRedacted(std::string_view constraint,
                                                                    std::int64_t limit);
  // The named attributes' values of every matching record.
  [[nodiscard]] base::Result<Seq<std::vector<Value>>> QueryProject(std::string_view constraint,
                                                                  const NameList& names);
  [[nodiscard]] base::Result<Seq<std::vector<Value>>> QueryProjectRedacted(
      std::string_view constraint, const NameList& names);
  // As above, counting into stats and booking the parse as a query phase.
  [[nodiscard]] base::Result<Seq<std::vector<Value>>> QueryProjectStats(
      std::string_view constraint, const NameList& names, collections::ScanStats* stats);
  [[nodiscard]] base::Result<Seq<std::vector<Value>>> QueryProjectStatsRedacted(
      std::string_view constraint, const NameList& names, collections::ScanStats* stats);
  std::int64_t Count() const;
  // ok false when the constraint does not parse.
  std::pair<std::int64_t, bool> CountConstraint(std::string_view constraint);
  [[nodiscard]] base::Result<std::string> WatchCursor();
  std::uint64_t WatchWatermark() const;

  // ---- raw and wire-form reads, watches (archive_raw.cc) ----
  // As the mutable table's of the same name (db.h), with the archive's
  // constraint error. The wire forms scan every record without compiling
  // anything for an empty constraint or "true" in any letter case; that scan
  // leaves the caller's counters untouched and books only its phases.
  using RawSeq = DB::RawSeq;
  using WireSeq = DB::WireSeq;
  [[nodiscard]] base::Result<RawSeq> QueryRawProjected(std::string_view constraint,
                                                       const NameList& attrs, bool redact);
  [[nodiscard]] base::Result<RawSeq> QueryRawProjectedStats(std::string_view constraint,
                                                            const NameList& attrs, bool redact,
                                                            collections::ScanStats* stats);
  [[nodiscard]] base::Result<RawSeq> QueryRawProjectedRefs(std::string_view constraint,
                                                           const NameList& attrs, bool redact);
  [[nodiscard]] base::Result<RawSeq> QueryRawProjectedRefsStats(std::string_view constraint,
                                                                const NameList& attrs, bool redact,
                                                                collections::ScanStats* stats);
  [[nodiscard]] base::Result<WireSeq> QueryRawWire(std::string_view constraint,
                                                   const NameList& attrs, bool redact);
  [[nodiscard]] base::Result<WireSeq> QueryRawWireStats(std::string_view constraint,
                                                        const NameList& attrs, bool redact,
                                                        collections::ScanStats* stats);
  [[nodiscard]] base::Result<WireSeq> QueryRawWireRefs(std::string_view constraint,
                                                       const NameList& attrs, bool redact);
  [[nodiscard]] base::Result<WireSeq> QueryRawWireRefsStats(std::string_view constraint,
                                                            const NameList& attrs, bool redact,
                                                            collections::ScanStats* stats);
  // Column batches as the mutable table's, from the archive's columnar
  // segments where it has them; refused where the columns cannot serve, and
  // the caller reads another way.
  using ColumnSeq = DB::ColumnSeq;
  [[nodiscard]] base::Result<ColumnSeq> QueryColumns(std::string_view constraint,
                                                     const NameList& attrs, bool redact);
  [[nodiscard]] base::Result<ColumnSeq> QueryColumnsStats(std::string_view constraint,
                                                          const NameList& attrs, bool redact,
                                                          collections::ScanStats* stats,
                                                          collections::ColumnScanStats* cols = nullptr);
  // The store's change stream from cursor, each event in the table layer's
  // form (an unknown kind becomes an upsert); the store's refusal unchanged.
  [[nodiscard]] base::Result<Seq<WatchEvent>> Watch(base::ContextPtr ctx, std::string_view cursor);
  [[nodiscard]] base::Result<Seq<WatchEvent>> WatchRedacted(base::ContextPtr ctx,
                                                            std::string_view cursor);

  // ---- statistics and settings read back ----
  collections::Stats Stats() const;
  rovel::db::OpStats OpStats() const;
  std::pair<NameList, NameList> IndexedAttrs() const;
  std::vector<NameList> CompositeAttrs() const;
  NameList ZoneAttrs();
  NameList HotAttrs() const;
  NameList AutoIndexNames() const;
  std::vector<NameList> TextIndexes() const;
  bool EncryptionEnabled() const;
  bool SealsValues() const;
  NameList EncryptedAttrNames() const;
  NameList SealedIndexes() const { return sealedIndexes_; }
  collections::Retention Retention() const;
  bool Unordered();
  std::int64_t RowGroupBytes() const;
  double GCFloor() const;
  NameList SchemaRequireAttrs();
  // The store's distinct-value estimate of attr.
  std::pair<NDVEstimate, bool> AttrNDV(std::string_view attr) const;

  // ---- schema reports and passes, the storage table's answers ----
  bool BuildAndEnableSchemaScan(std::int64_t sampleMax, std::int64_t hotTopN);
  std::pair<std::vector<SchemaFieldFit>, std::int64_t> SchemaFit(std::int64_t sampleMax) const;
  bool ReschemaScan(std::int64_t sampleMax, std::int64_t hotTopN);
  rovel::db::SchemaScanInfo SchemaScanInfo();
  GroupSchemaInfo GroupSchemas(std::int64_t sampleMax, std::int64_t limit) const;
  rovel::db::GroupSchemaDrift GroupSchemaDrift() const;
  rovel::db::GroupSchemaAgreement GroupSchemaAgreement(std::int64_t a, std::int64_t b) const;
  std::vector<GroupSchemaChange> GroupSchemaChanges() const;
  std::pair<rovel::db::GroupSchemaLastAgreement, bool> GroupSchemaLastAgreement() const;
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfiles(std::int64_t sampleMax) const;
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfilesWith(
      const AttrTypeOptions& options) const;
  // A copy of the settings as recorded.
  ArchiveConfig Settings() { return cfg_->snapshot(); }

  // ---- plans, grouped counts, reports and required attributes
  // (archive_reports.cc, types in table_reports.h). The archive builds no
  // segment index and keeps no columns: plans are scans, grouped answers are
  // declined (ok false, no rows; the caller reads another way) and the size
  // and backfill reports are empty. ----
  [[nodiscard]] base::Result<QueryExplain> Explain(std::string_view constraint) const;
  using GroupStatsResult = DB::GroupStatsResult;
  using GroupCountResult = std::pair<std::vector<GroupCount>, bool>;
  GroupCountResult GroupCountConstraint(std::string_view constraint, const std::string& attr) const;
  GroupCountResult GroupCountAll(const std::string& attr) const;
  GroupStatsResult GroupStatsConstraint(std::string_view constraint, const std::string& attr,
                                        const NameList& statAttrs) const;
  GroupStatsResult GroupStatsConstraintBucketed(std::string_view constraint,
                                                const std::string& attr, std::int64_t width,
                                                const NameList& statAttrs) const;
  GroupStatsResult GroupStatsConstraintCols(std::string_view constraint,
                                            const std::vector<GroupSpec>& specs,
                                            const NameList& statAttrs) const;
  GroupStatsResult GroupStatsConstraintAggs(std::string_view constraint,
                                            const std::vector<GroupSpec>& specs,
                                            const std::vector<GroupAggCol>& aggCols,
                                            const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAll(const std::string& attr, const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAllBucketed(const std::string& attr, std::int64_t width,
                                         const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAllCols(const std::vector<GroupSpec>& specs,
                                     const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAllAggs(const std::vector<GroupSpec>& specs,
                                     const std::vector<GroupAggCol>& aggCols,
                                     const NameList& statAttrs) const;
  std::pair<std::vector<GroupValues>, bool> GroupValuesConstraintAggs(
      std::string_view constraint, const std::vector<GroupSpec>& specs,
      const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
      const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks) const;
  std::pair<std::vector<GroupValues>, bool> GroupValuesAllAggs(
      const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
      const NameList& statAttrs, const NewGroupSink& newSink,
      const MergeGroupSinks& mergeSinks) const;
  // As the two above, private attributes withheld.
  std::pair<std::vector<GroupValues>, bool> GroupValuesConstraintAggsRedacted(
      std::string_view constraint, const std::vector<GroupSpec>& specs,
      const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
      const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks) const;
  std::pair<std::vector<GroupValues>, bool> GroupValuesAllAggsRedacted(
      const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
      const NameList& statAttrs, const NewGroupSink& newSink,
      const MergeGroupSinks& mergeSinks) const;
  // Counts per value from the categorical index alone.
  std::pair<CategoryCounts, bool> CategoricalGroupCounts(const std::string& attr) const;
  std::pair<BucketedCategoryCounts, bool> CategoricalGroupCountsBucketed(
      const std::string& attr, const std::string& bucketAttr, std::int64_t width) const;
  std::pair<CategoryCounts, bool> CategoricalGroupCountsWhere(const std::string& attr,
                                                              std::string_view constraint) const;

  // ---- top-k (archive_agg.cc): the k matching records with the largest
  // (desc) or smallest number in orderAttr, projected to attrs, best first.
  // WithStats adds into stats and uses its phase recorder; Stats runs with a
  // fresh record and copies it over stats at the end. ----
  using TopKRows = std::vector<std::vector<Value>>;
  [[nodiscard]] base::Result<TopKRows> TopK(std::string_view constraint, const NameList& attrs,
                                            std::string_view orderAttr, bool desc, std::int64_t k);
  [[nodiscard]] base::Result<TopKRows> TopKRedacted(std::string_view constraint, const NameList& attrs,
                                                    std::string_view orderAttr, bool desc, std::int64_t k);
  [[nodiscard]] base::Result<TopKRows> TopKWithStats(std::string_view constraint, const NameList& attrs,
                                                     std::string_view orderAttr, bool desc, std::int64_t k,
                                                     collections::ScanStats* stats);
  [[nodiscard]] base::Result<TopKRows> TopKWithStatsRedacted(std::string_view constraint, const NameList& attrs,
                                                             std::string_view orderAttr, bool desc,
                                                             std::int64_t k, collections::ScanStats* stats);
  [[nodiscard]] base::Result<TopKRows> TopKStats(std::string_view constraint, const NameList& attrs,
                                                 std::string_view orderAttr, bool desc, std::int64_t k,
                                                 collections::ScanStats* stats);
  [[nodiscard]] base::Result<TopKRows> TopKStatsRedacted(std::string_view constraint, const NameList& attrs,
                                                         std::string_view orderAttr, bool desc, std::int64_t k,
                                                         collections::ScanStats* stats);

  // ---- grouped aggregates (archive_agg.cc): the archive's strategy ladder ----
  // One group column per name, only its attribute set.
  [[nodiscard]] base::Result<std::vector<AggRow>> Aggregate(std::string_view constraint,
                                                            const NameList& groupAttrs,
                                                            const std::vector<AggSpec>& aggs);
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateCols(std::string_view constraint,
                                                                const std::vector<GroupCol>& groupCols,
                                                                const std::vector<AggSpec>& aggs);
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStats(
      std::string_view constraint, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& aggs, collections::ScanStats* stats);
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStatsStop(
      std::string_view constraint, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& aggs, collections::ScanStats* stats,
      const std::function<bool()>& stop);
  // For a caller that may not read private attributes.
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStatsRedacted(
      std::string_view constraint, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& aggs, collections::ScanStats* stats);
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStatsRedactedStop(
      std::string_view constraint, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& aggs, collections::ScanStats* stats,
      const std::function<bool()>& stop);
  // The ladder with the name of the rung that answered (tests).
  [[nodiscard]] base::Result<std::vector<AggRow>> aggregateColsAs(
      std::string_view constraint, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& aggs, collections::ScanStats* stats,
      const std::function<bool()>& stop, bool redacted, std::string* rung);
  // Statistics of attr over the matching records from the store's columns.
  std::pair<collections::NumStats, bool> NumStats(std::string_view constraint,
                                                  const std::string& attr) const;
  std::pair<collections::NumStats, bool> numStatsRedacted(std::string_view constraint,
                                                          const std::string& attr) const;
  // CountConstraint for a caller that may not read private attributes.
  std::pair<std::int64_t, bool> CountConstraintRedacted(std::string_view constraint);
  // The table seals attributes at rest and the constraint does not compile
  // or reads one of them.
  bool KeylessWithholdsIn(std::string_view constraint) const;
  // A redacted caller's request that no shortcut may answer: it names a
  // private attribute, or one the table seals.
  bool keylessWithholds(std::string_view constraint, const std::vector<GroupCol>& groupCols,
                        const std::vector<AggSpec>& aggs) const;
  // COUNT(*) from the index-only counts: ungrouped (all only), by one
  // categorical attribute, or (all only) by one categorical and one
  // bucketed attribute; false where it cannot answer.
  std::pair<std::vector<AggRow>, bool> aggregateFromIndex(std::string_view constraint,
                                                          const std::vector<GroupCol>& groupCols,
                                                          const std::vector<AggSpec>& aggs,
                                                          bool all) const;

  std::vector<SchemaRequireSkip> SchemaRequireSkipped() const;
  rovel::db::MaintProgress MaintProgress() const;
  // (stale indexed segments within the backfill horizon, all indexed segments).
  std::pair<std::int64_t, std::int64_t> StaleIndexSegments() const;
  // Stale indexed segments held back beyond the backfill horizon.
  std::int64_t StaleIndexSegmentsByPolicy() const;
  // (segments, bytes) awaiting index backfill.
  std::pair<std::int64_t, std::int64_t> IndexBackfillPending() const;
  rovel::db::SidecarSizes SidecarSizes() const;
  std::pair<std::int64_t, std::int64_t> SidecarBytes() const;
  bool HasSealedSidecar() const;
  collections::CodecStats CodecStats(std::int64_t sample) const;
  rovel::db::IndexSizes IndexSizes() const;
  std::vector<IndexSuggestion> SuggestIndexes(std::int64_t limit) const;
  bool DropTextIndex(const NameList& names);
  // Each records the required attributes in the settings file when the set
  // changed; a failed write is returned with the change in effect.
  [[nodiscard]] base::Result<bool> SetSchemaRequireAttrs(const NameList& names);
  [[nodiscard]] base::Result<bool> AddSchemaRequireAttrs(const NameList& names);
  [[nodiscard]] base::Result<bool> DropSchemaRequireAttrs(const NameList& names);

  // The rotation clock (tests replace it): whole Unix seconds.
  std::function<double()> nowFn;

 private:
  friend base::Result<std::shared_ptr<ArchiveTable>> openArchiveTable(
      const std::string& dir, const std::optional<ArchiveKeyOptions>& keys, ArchiveConfig cfg,
      base::Fs* fs);
  ArchiveTable() = default;
  [[nodiscard]] base::Result<Seq<ast::RovelPtr>> queryAs(std::string_view constraint,
                                                         std::int64_t limit, bool redacted);
  [[nodiscard]] base::Result<Seq<std::vector<Value>>> projectAs(std::string_view constraint,
                                                               const NameList& names,
                                                               collections::ScanStats* stats,
                                                               bool redacted);
  [[nodiscard]] base::Result<RawSeq> rawProjectedAs(std::string_view constraint,
                                                    const NameList& attrs, bool chaseRefs,
                                                    bool redact, collections::ScanStats* stats,
                                                    bool timed);
  [[nodiscard]] base::Result<WireSeq> rawWireAs(std::string_view constraint, const NameList& attrs,
                                                bool chaseRefs, bool redact,
                                                collections::ScanStats* stats);
  [[nodiscard]] base::Result<Seq<WatchEvent>> watchAs(base::ContextPtr ctx,
                                                      std::string_view cursor, bool redacted);
  // Group values of the records matching constraint (every record when none),
  // private attributes withheld when redacted.
  std::pair<std::vector<GroupValues>, bool> groupValuesAs(
      std::optional<std::string_view> constraint, const std::vector<GroupSpec>& specs,
      const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
      const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks, bool redacted) const;
  void saveIndexConfig();
  void saveHotConfig();
  [[nodiscard]] base::Result<bool> saveRequireConfig(bool changed);
  void maybeRotate(const MaintainOptions& o);
  void maybeRetrain(const MaintainOptions& o);

  std::unique_ptr<Archive> a_;
  std::unique_ptr<ConfigFile<ArchiveConfig>> cfg_;
  std::optional<DBCrypto> enc_;
  NameList sealedIndexes_;
  std::mutex retrainMu_;  // guards lastRetrain_
  std::chrono::steady_clock::time_point lastRetrain_;
  std::string dir_;
  std::atomic<bool> maintStop_{false};  // one way: set by StopMaintenance
};

// Opens the archive table in dir, or creates it with cfg when dir holds no
// settings file yet (it must then be missing or hold only master-key files:
// "archive: <dir> already initialized (use OpenArchive)"). keys: the catalog's
// key options, or none for a table without keys. fs: none for the real one.
[[nodiscard]] base::Result<std::shared_ptr<ArchiveTable>> openArchiveTable(
    const std::string& dir, const std::optional<ArchiveKeyOptions>& keys, ArchiveConfig cfg,
    base::Fs* fs = nullptr);

// The redacted group-value source of an archive table: the two group-value
// aggregations of t answered with its redacted variants. The table itself is
// the plain source.
struct redactedGroupValues {
  std::shared_ptr<const ArchiveTable> t;

  std::pair<std::vector<GroupValues>, bool> GroupValuesConstraintAggs(
      std::string_view constraint, const std::vector<GroupSpec>& specs,
      const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
      const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks) const {
    return t->GroupValuesConstraintAggsRedacted(constraint, specs, aggCols, statAttrs, newSink,
                                                mergeSinks);
  }
  std::pair<std::vector<GroupValues>, bool> GroupValuesAllAggs(
      const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
      const NameList& statAttrs, const NewGroupSink& newSink,
      const MergeGroupSinks& mergeSinks) const {
    return t->GroupValuesAllAggsRedacted(specs, aggCols, statAttrs, newSink, mergeSinks);
  }
};

template <typename T>
Seq<T> ArchiveTable::gatedArch(Seq<T> inner) {
  return gatedBy(shared_from_this(), std::move(inner));
}

}  // namespace rovel::db
