// DB: one mutable table of Rovel records addressed by string keys, over one
// record store (Collection) in the table's directory or in memory. The table
// adds the store's opening with its key material and saved settings, a durable
// identity ("dbid"), the settings file "indexcfg.json", the snapshot lock that
// keeps truncation and restore apart from commits, maintenance passes, the
// read gate of lazy sequences, table transactions (Txn) and keyed writes.
//
// Every operation is safe from several threads at once, except that one Txn
// is used by one thread at a time. Sequences returned by the table hold it
// alive; each iteration runs inside the read gate: after Close or Drop it
// yields nothing, and a Drop waits for iterations in progress.
#pragma once

#include "rovel/collections/colexec/col_batch.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/rwmutex.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/shard/options.h"
#include "rovel/collections/store/stats.h"
#include "rovel/db/features.h"
#include "rovel/db/master_keys.h"
#include "rovel/db/settings.h"
#include "rovel/db/table_reports.h"

namespace rovel {
class Rovel;
struct Value;
}  // namespace rovel

namespace rovel::collections {
struct AdUpdate;
class Codec;
class Collection;
struct MatchExplain;
class Txn;
class OrderCursor;
struct OrderedAd;
struct RankedMatch;
struct RawAd;
struct ScanStats;
struct WatchEvent;
}  // namespace rovel::collections

namespace rovel::vm {
class Query;
}

namespace rovel {
class Rovel;
}

namespace rovel::db {

class DB;
class Txn;
struct SnapshotKeys;
struct StagedRecords;
struct CopySpec;
struct CopyLimits;
struct InsertSpec;
}  // namespace rovel::db
namespace rovel::collections {
struct AggRow;
struct AggSpec;
struct GroupCol;
}  // namespace rovel::collections
namespace rovel::db {
using collections::AggRow;
using collections::AggSpec;
using collections::GroupCol;
using WatchEvent = collections::WatchEvent;
struct SeqCursor;
struct SeqPage;
struct OldAdText;
using ColumnBatch = collections::ColumnBatch;

using Duration = std::chrono::nanoseconds;

// A lazy sequence: called with a consumer, it hands over one item at a time
// until the items end or the consumer answers false.
template <typename T>
using Consumer = std::function<bool(const T&)>;
template <typename T>
using Seq = std::function<void(const Consumer<T>&)>;

struct TableConfig {
  std::string Dir;  // empty: in memory
  bool DisableReadVerify = false;
  std::int64_t DeltaMax = 0;  // 0: 16; negative: no delta records
  std::int64_t SegmentSize = 0;  // bytes of a new segment; 0 or less: 8 MiB
  std::int64_t SealWorkers = 0;
  std::function<void(std::int64_t rewritten)> OnSealMigration;
  std::function<void(const MigrateSealedResult&)> OnSealMigrationResult;
  // Non-empty: encryption at rest. Shared: key material is never copied.
  std::shared_ptr<const std::vector<crypt::KEK>> PoolKeys;
  NameList EncAttrs;
  std::int64_t QueryPar = 0;
  Duration WatchRetain{0};
  std::atomic<std::int32_t>* SnapshotVersion = nullptr;
  // The file system of every file of the table; none: the real one. It must
  // outlive the table.
  base::Fs* Fs = nullptr;
};

// The store's counters and the snapshot lock's.
struct OpStats : collections::OpStats {
  collections::OpStat SnapshotLock;
  collections::OpStat SnapshotLockWait;
};
std::string ToJSON(const OpStats& s);

using MergeOptions = collections::MergeOptions;
struct SealMigrateOptions {
  std::int64_t MaxSegments = 16;
  std::int64_t MaxBytesPerPass = 512ll << 20;
};
struct RetrainResult {
  std::int64_t DictBytes = 0;
  Duration Took{0};
  std::optional<base::Error> Err;
};
struct RotateResult {
  std::int64_t Dropped = 0;
  Duration Took{0};
  std::optional<base::Error> Err;
};

struct MaintainOptions {
  std::int64_t SampleMax = 0;  // 0 or less: 4096
  std::int64_t HotTopN = 0;
  bool Retrain = false;
  Duration CompactInterval{0};
  std::int64_t MinIndexDemand = 0;
  double IndexBudgetHighFrac = 0;
  double IndexBudgetLowFrac = 0;
  std::int64_t IndexBudgetSlackBytes = 0;
  MergeOptions ArchiveMerge;
  bool ArchiveMergeDisabled = false;
  bool ArchiveRotateDisabled = false;
  SealMigrateOptions ArchiveSealMigrate;
  bool ArchiveSealMigrateDisabled = false;
  std::int64_t ArchiveIndexBackfillBytes = 0;
  bool ArchiveHotRefreshDisabled = false;
  std::int64_t ArchiveIndexMinDemand = 0;
  std::int64_t ArchiveSchemaScanHotTopN = 0;
  std::int64_t SchemaScanHotTopN = 0;
  Duration ArchiveRetrainInterval{0};
  std::function<void(const RetrainResult&)> OnRetrain;
  std::function<void(const RotateResult&)> OnRotate;
  std::function<void(const MigrateSealedResult&)> OnSealMigrate;
  std::function<void(const AutoTuneResult&)> OnAutoTune;

  std::pair<Duration, bool> ArchiveRetrainEvery() const;
  std::pair<std::int64_t, bool> ArchiveIndexBackfillBudget() const;
};

// A commit that left keys unwritten because others wrote them first. Found on
// an error with base::As<ConflictError>.
struct ConflictError {
  std::vector<std::string> Keys;
};
// A commit whose keys the store refused; retrying would fail the same way.
// The error passes base::Is for every non-null entry of Errs.
struct UnappliedError {
  std::vector<std::string> Keys;
  std::vector<std::string> Reasons;
  std::vector<std::optional<base::Error>> Errs;
};
base::Error MakeConflictError(std::vector<std::string> keys);
base::Error MakeUnappliedError(UnappliedError e);

class DB : public std::enable_shared_from_this<DB> {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<DB>> OpenConfig(TableConfig config);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& InstanceID() const { return instance_; }
  bool InMemory() const { return dir_.empty(); }
  bool VerifyingReads() const;
  bool EncryptedAtRest() const { return enc_.atRest; }
  const DBCrypto& crypto() const { return enc_; }
  collections::Collection& store() { return *c_; }
  TableFeatures& features() { return *features_; }

  // Closes the store; later iterations yield nothing. The first flush or sync
  // error; none for a closed table.
  [[nodiscard]] base::Status Close();
  // Ends the table for good without saving (its files are about to go): with
  // iterations in progress the teardown runs when the last one ends.
  [[nodiscard]] base::Status Drop();

  // ---- read gate ----
  bool AcquireRead();
  void ReleaseRead();
  template <typename T>
  Seq<T> gated(Seq<T> inner);

  // ---- maintenance and hot attributes ----
  void Maintain(MaintainOptions options);
  // Passes every period (0 or less: 15 minutes) on a task of their own until
  // the returned function is called (once); a pass in progress runs to its end.
  std::function<void()> StartMaintenance(Duration period, MaintainOptions options);
  // The period a periodic task uses for the one asked for.
  static Duration MaintenancePeriod(Duration asked);
  // Tests: called with the period after each pass of a periodic task; set
  // before the task starts.
  void setPeriodicPassHook(std::function<void(Duration)> fn) { periodicPassHook_ = std::move(fn); }
  void StopMaintenance();
  bool MaintenanceStopping() const;
  NameList HotAttrs() const;
  NameList AddHotAttrs(const NameList& names);
  std::int64_t RefreshHotSet(std::int64_t sampleMax, std::int64_t topN);

  rovel::db::OpStats OpStats() const;

  // ---- settings file ----
  void loadIndexConfig();
  // Best effort: a failed write keeps the change in memory only.
  void saveIndexConfig(const NameList& extraHot = {});
  PersistedIndexConfig deriveIndexConfig(const NameList& explicitHot, const NameList& primaryKey);
  bool reconcileTextIndexes(const std::vector<NameList>& lists);
  ConfigFile<PersistedIndexConfig>& settings() { return *cfg_; }

  // ---- snapshot lock ----
  // Exclusive side (truncation, restore); the release function unlocks.
  std::function<void()> lockSnapExclusive();
  // Shared side of commits, counting a wait behind an exclusive holder or waiter.
  void lockSnapShared();
  // Shared side without accounting (old-text writes, snapshot writing).
  void lockSnapSharedPlain() { snapMu_.lock_shared(); }
  void unlockSnapShared() { snapMu_.unlock_shared(); }
  std::atomic<std::int32_t>* snapVersion() const { return snapVersion_; }

  // ---- snapshots (snapshot.cc) ----
  // 0 (the default, version 2), 1 or 2, in the shared cell when a catalog
  // opened the table.
  [[nodiscard]] base::Status SetSnapshotWriteVersion(std::int64_t version);
  // Writes every live record beside commits (each shard at its own commit
  // sequence). The snapshot key is set when the table's master key is
  // protected by pool keys; a failed write leaves a partial stream.
  [[nodiscard]] base::Status Snapshot(std::ostream& out);
  [[nodiscard]] base::Result<std::optional<std::string>> SnapshotWithKey(std::ostream& out);
  // As SnapshotWithKey, for a caller that holds the snapshot lock exclusively.
  [[nodiscard]] base::Result<std::optional<std::string>> snapshotHeldWithKey(std::ostream& out);
  // Replaces the table's content with the stream's, all or nothing: the
  // stream is read and checked to its end mark first, and the new content is
  // durable on success. Commits, snapshots and truncation wait meanwhile.
  [[nodiscard]] base::Status Restore(std::istream& in);
  [[nodiscard]] base::Status RestoreWithBackupKey(std::istream& in, std::string_view backupKey);
  [[nodiscard]] base::Status RestoreWith(std::istream& in, const SnapshotKeys& keys);
  // RestoreWith in two steps: the stream read and checked to its end mark
  // (the table untouched; no key given: the table's own pool keys), then the
  // records put in place under the snapshot lock.
  [[nodiscard]] base::Result<StagedRecords> readSnapshot(std::istream& in, const SnapshotKeys& keys);
  [[nodiscard]] base::Status restoreStaged(const StagedRecords& staged);
  // A copy of the backup key when snapshots of this table are encrypted.
  std::optional<std::string> BackupKey() const;
  // Removes every record.
  void Truncate();

  // ---- transactions ----
  std::unique_ptr<Txn> Begin();
  std::unique_ptr<Txn> BeginRedacted();

  // ---- keyed writes, delete-where, key scans ----
  [[nodiscard]] base::Status Put(std::string_view key, ast::RovelPtr record);
  [[nodiscard]] base::Result<bool> Delete(std::string_view key);
  [[nodiscard]] base::Result<std::int64_t> DeleteWhere(std::string_view constraint);
  [[nodiscard]] base::Result<std::int64_t> DeleteWhereRedacted(std::string_view constraint);
  [[nodiscard]] base::Result<Seq<std::string>> KeysWhere(std::string_view constraint);
  [[nodiscard]] base::Result<Seq<std::string>> KeysWhereRedacted(std::string_view constraint);

  // ---- primary key (primary_key.cc) ----
  // A copy of the declared key attributes; empty when none is declared.
  NameList PrimaryKey();
  // Validates and stores the list (empty: no key); existing rows are neither
  // checked nor re-keyed. A failed write of the settings file is returned
  // with the new declaration in effect in memory.
  [[nodiscard]] base::Status SetPrimaryKey(const NameList& names);

  // ---- rows without keys (copy_rows.cc) ----
  // Each writes in one transaction of its own under keys derived from the
  // primary key, and writes nothing when it fails. stop, when set, is asked
  // before each row.
  [[nodiscard]] base::Result<std::int64_t> CopyRowsInto(const Seq<ast::RovelPtr>& rows,
                                                       const CopySpec& spec,
                                                       const CopyLimits& limits,
                                                       const std::function<bool()>& stop = {});
  [[nodiscard]] base::Result<std::int64_t> InsertDerived(
      const std::vector<std::shared_ptr<const rovel::Rovel>>& records);
  [[nodiscard]] base::Result<std::int64_t> InsertSelectInto(const std::vector<AggRow>& rows,
                                                           const InsertSpec& spec);
  // ---- watches and distinct-value estimates (db_watch.cc, watch.h) ----
  // The store's change stream from cursor (empty: a reset with reason
  // initial and every live record first); the store's refusal unchanged.
  [[nodiscard]] base::Result<Seq<WatchEvent>> Watch(base::ContextPtr ctx, std::string_view cursor);
  [[nodiscard]] base::Result<Seq<WatchEvent>> WatchRedacted(base::ContextPtr ctx,
                                                            std::string_view cursor);
  [[nodiscard]] base::Result<std::string> WatchCursor();
  // The cursor of what a transaction read (Collection::ReadCursor).
  [[nodiscard]] base::Result<std::string> ReadCursor(const std::map<std::size_t, std::uint64_t>& readAt);
  std::uint64_t WatchWatermark() const;
  std::pair<NDVEstimate, bool> AttrNDV(std::string_view attr) const;

  // ---- record reads, statistics and settings (db_reads.cc) ----
  // Constraint texts compile here; a bad one gives "rovel-db: bad constraint
  // %q: " and the compiler's error, and nothing else happens. Needs no table:
  // clients that filter on their own side (the shell's WATCH) compile with it too.
  struct Constraint {
    std::shared_ptr<const vm::Query> Query;
  };
  [[nodiscard]] static base::Result<Constraint> ParseConstraint(std::string_view text);
  using RecordSeq = Seq<ast::RovelPtr>;
  using RowSeq = Seq<std::vector<Value>>;
  [[nodiscard]] base::Result<RecordSeq> Query(std::string_view constraint);
  // The matches as the texts render makes of them, made on the scan's
  // workers where the scan runs in parallel (render must be thread-safe).
  // fromBytes, when given, writes the same text from a record's stored bytes
  // where it can (collections::TextFromBytes).
  [[nodiscard]] base::Result<Seq<std::string_view>> QueryText(
      std::string_view constraint, bool redact, std::function<std::string(const ast::RovelPtr&)> render,
      std::function<bool(std::string&, std::string_view)> fromBytes = {});
  [[nodiscard]] base::Result<RecordSeq> QueryRedacted(std::string_view constraint);
  [[nodiscard]] base::Result<RecordSeq> QueryAsOf(std::string_view constraint,
                                                  std::chrono::system_clock::time_point t);
  [[nodiscard]] base::Result<RecordSeq> QueryAsOfRedacted(std::string_view constraint,
                                                          std::chrono::system_clock::time_point t);
  [[nodiscard]] base::Result<RowSeq> QueryProject(std::string_view constraint, const NameList& attrs);
  [[nodiscard]] base::Result<RowSeq> QueryProjectRedacted(std::string_view constraint,
                                                          const NameList& attrs);
  [[nodiscard]] base::Result<RowSeq> QueryProjectStats(std::string_view constraint,
                                                       const NameList& attrs,
                                                       collections::ScanStats* stats);
  [[nodiscard]] base::Result<RowSeq> QueryProjectStatsRedacted(std::string_view constraint,
                                                               const NameList& attrs,
                                                               collections::ScanStats* stats);
  [[nodiscard]] base::Result<RowSeq> queryProjectStatsAs(std::string_view constraint,
                                                         const NameList& attrs,
                                                         collections::ScanStats* stats, bool redact);
  Seq<std::shared_ptr<Rovel>> Match(std::shared_ptr<Rovel> request);
  // An index number out of range gives an empty sequence.
  Seq<collections::OrderedAd> Ordered(int index, std::string_view partition,
                                      const collections::OrderCursor* after);
  Seq<collections::OrderedAd> OrderedRedacted(int index, std::string_view partition,
                                              const collections::OrderCursor* after);
  std::optional<ast::RovelPtr> LookupRovel(std::string_view key) const;
  std::optional<ast::RovelPtr> LookupRovelRedacted(std::string_view key) const;
  std::vector<std::string> Keys() const;
  std::int64_t Len() const;
  std::int64_t StoredLen() const;
  std::int64_t TrackedKeys() const;
  // Every record, shard by shard, until fn answers false; inside the read
  // gate (nothing on a closed table).
  void ForEach(const std::function<bool(const ast::RovelPtr&)>& fn);
  void ForEachSystemAd(const std::function<bool(const std::string&, const ast::RovelPtr&)>& fn);
  std::vector<std::shared_ptr<Rovel>> MatchSorted(std::shared_ptr<Rovel> request, std::int64_t limit);
  std::vector<std::shared_ptr<Rovel>> MatchSortedRedacted(std::shared_ptr<Rovel> request,
                                                          std::int64_t limit);
  std::vector<collections::RankedMatch> MatchSortedRanked(std::shared_ptr<Rovel> request,
                                                          std::int64_t limit);
  [[nodiscard]] base::Result<std::vector<collections::RankedMatch>> MatchSortedRankedFiltered(
      std::shared_ptr<Rovel> request, std::string_view filter, std::int64_t limit);
  [[nodiscard]] base::Result<std::vector<collections::RankedMatch>>
  MatchSortedRankedFilteredRedacted(std::shared_ptr<Rovel> request, std::string_view filter,
                                    std::int64_t limit);
  // Counts the compiled constraint's index probes as the store's demand;
  // empty or uncompilable text: nothing.
  void RecordDemand(std::string_view constraint);
  // (count, answered): counts come from columns, which this store keeps none of.
  std::pair<std::int64_t, bool> CountConstraint(std::string_view constraint) const;
  std::pair<std::int64_t, bool> CountConstraintRedacted(std::string_view constraint) const;
  // Statistics of one numeric attribute over the rows matching constraint
  // (empty or match-all: every row), from the columns of sealed segments;
  // not ok when the columns cannot answer. The value form streams the cells
  // to sinks made by newSink, one per worker, then calls done. The redacted
  // forms decline on what a redacted caller may not see.
  std::pair<collections::NumStats, bool> NumStats(std::string_view constraint, const std::string& attr) const;
  std::pair<collections::NumStats, bool> numStatsRedacted(std::string_view constraint,
                                                          const std::string& attr) const;
  using NumSinkFactory = std::function<std::function<void(const collections::NumValue&)>()>;
  bool NumValues(std::string_view constraint, const std::string& attr, const NumSinkFactory& newSink,
                 const std::function<void()>& done) const;
  bool NumValuesRedacted(std::string_view constraint, const std::string& attr, const NumSinkFactory& newSink,
                         const std::function<void()>& done) const;
  // Grouped aggregates by the cheapest exact strategy of the table's ladder
  // (agg_ladder.cc), ending in the projected scan through the row engine. The
  // phases of stats, when given, receive each rung's time; stop, when given,
  // ends the scan early (the caller reports the cancellation). The redacted
  // form reads without private attributes, and no shortcut answers a request
  // that names one.
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStats(std::string_view constraint,
                                                                     const std::vector<GroupCol>& groupCols,
                                                                     const std::vector<AggSpec>& aggs,
                                                                     collections::ScanStats* stats,
                                                                     const std::function<bool()>& stop);
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStatsRedacted(
      std::string_view constraint, const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs,
      collections::ScanStats* stats, const std::function<bool()>& stop);
  // The same with the name of the rung that answered, for benchmarks and
  // explanations.
  [[nodiscard]] base::Result<std::vector<AggRow>> aggregateColsAs(std::string_view constraint,
                                                                  const std::vector<GroupCol>& groupCols,
                                                                  const std::vector<AggSpec>& aggs,
                                                                  collections::ScanStats* stats,
                                                                  const std::function<bool()>& stop, bool redacted,
                                                                  std::string* rung);
  collections::Stats Stats() const;
  // Records the table's last open could not load (each logged with its file).
  std::int64_t DamagedAtOpen() const;
  collections::CodecStats CodecStats(std::int64_t sample) const;
  std::pair<std::int64_t, std::int64_t> DeltaStats() const;
  std::pair<NameList, NameList> IndexedAttrs() const;
  std::vector<NameList> CompositeAttrs() const;
  std::vector<NameList> TextIndexes() const;
  NameList SealedIndexes() const { return sealedIndexes_; }
  NameList EncryptedAttrNames() const;
  bool EncryptionEnabled() const { return enc_.atRest; }
  bool SealsValues() const;
  struct TimeTravelSettings {
    Duration MaxDistance{0};
    Duration Checkpoint{0};
    bool Enabled = false;
  };
  TimeTravelSettings TimeTravel() const;
  NameList SchemaRequireAttrs() const;
  bool AddIndex(const NameList& categorical, const NameList& value);
  bool DropIndex(const NameList& names);
  void Reindex();
  [[nodiscard]] base::Result<bool> AddTextIndex(const NameList& attrs);
  bool DropTextIndex(const NameList& attrs);
  // The store's refusal, or the failure to write the settings file (the store
  // then already seals the new set; the file catches up on the next save).
  [[nodiscard]] base::Status SetEncryptedAttrs(const NameList& names);
  // maxDistance above 0 enables point-in-time reads; the file is rewritten.
  void SetTimeTravel(Duration maxDistance, Duration checkpoint);
  [[nodiscard]] base::Result<bool> SetSchemaRequireAttrs(const NameList& names);
  [[nodiscard]] base::Result<bool> AddSchemaRequireAttrs(const NameList& names);
  [[nodiscard]] base::Result<bool> DropSchemaRequireAttrs(const NameList& names);
  bool EnableSchemaScan(std::int64_t sample, std::int64_t hotTopN);

  // ---- plans, size and shape reports, tuning, maintenance (db_reports.cc,
  // types in table_reports.h): each asks the store's indexes, columns and
  // tuning, which the table's features fill. ----
  [[nodiscard]] base::Result<QueryExplain> Explain(std::string_view constraint) const;
  collections::MatchExplain ExplainMatch(const std::shared_ptr<Rovel>& request,
                                         std::string_view constraint) const;
  rovel::db::IndexSizes IndexSizes() const;
  rovel::db::SidecarSizes SidecarSizes() const;
  std::pair<std::int64_t, std::int64_t> SidecarBytes() const;
  std::pair<std::int64_t, std::int64_t> StaleIndexSegments() const;
  rovel::db::SchemaScanInfo SchemaScanInfo() const;
  std::pair<std::vector<SchemaFieldFit>, std::int64_t> SchemaFit(std::int64_t sample) const;
  GroupSchemaInfo GroupSchemas(std::int64_t sample, std::int64_t n) const;
  rovel::db::GroupSchemaDrift GroupSchemaDrift() const;
  rovel::db::GroupSchemaAgreement GroupSchemaAgreement(std::int64_t sample, std::int64_t n) const;
  std::vector<GroupSchemaChange> GroupSchemaChanges() const;
  std::pair<rovel::db::GroupSchemaLastAgreement, bool> GroupSchemaLastAgreement() const;
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfiles(std::int64_t sampleMax) const;
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfilesWith(
      const AttrTypeOptions& options) const;
  std::vector<IndexSuggestion> SuggestIndexes(std::int64_t sample) const;
  std::vector<DropSuggestion> SuggestDrops(std::int64_t sample) const;
  std::vector<SchemaRequireSkip> SchemaRequireSkipped() const;
  // Grouped counts and statistics from the columns of sealed segments; ok
  // false: the columns cannot answer and the caller scans rows. The
  // statistic-attribute forms aggregate each attribute unfiltered; the Aggs
  // forms take aggregate columns with filters of their own and count
  // filters. The Redacted forms answer as a keyless reader may see.
  using GroupStatsResult = std::pair<std::vector<GroupStats>, bool>;
  using GroupValuesResult = std::pair<std::vector<GroupValues>, bool>;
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
                                            const NameList& countFilters) const;
  GroupStatsResult GroupStatsConstraintAggsRedacted(std::string_view constraint,
                                                    const std::vector<GroupSpec>& specs,
                                                    const std::vector<GroupAggCol>& aggCols,
                                                    const NameList& countFilters) const;
  GroupStatsResult GroupStatsAll(const std::string& attr, const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAllBucketed(const std::string& attr, std::int64_t width,
                                         const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAllCols(const std::vector<GroupSpec>& specs,
                                     const NameList& statAttrs) const;
  GroupStatsResult GroupStatsAllAggs(const std::vector<GroupSpec>& specs,
                                     const std::vector<GroupAggCol>& aggCols,
                                     const NameList& countFilters) const;
  GroupStatsResult GroupStatsAllAggsRedacted(const std::vector<GroupSpec>& specs,
                                             const std::vector<GroupAggCol>& aggCols,
                                             const NameList& countFilters) const;
  GroupValuesResult GroupValuesConstraintAggs(std::string_view constraint, const std::vector<GroupSpec>& specs,
                                              const std::vector<GroupAggCol>& aggCols,
                                              const NameList& countFilters, const NewGroupSink& newSink,
                                              const MergeGroupSinks& mergeSinks) const;
  GroupValuesResult GroupValuesConstraintAggsRedacted(std::string_view constraint,
                                                      const std::vector<GroupSpec>& specs,
                                                      const std::vector<GroupAggCol>& aggCols,
                                                      const NameList& countFilters, const NewGroupSink& newSink,
                                                      const MergeGroupSinks& mergeSinks) const;
  GroupValuesResult GroupValuesAllAggs(const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
                                       const NameList& countFilters, const NewGroupSink& newSink,
                                       const MergeGroupSinks& mergeSinks) const;
  GroupValuesResult GroupValuesAllAggsRedacted(const std::vector<GroupSpec>& specs,
                                               const std::vector<GroupAggCol>& aggCols,
                                               const NameList& countFilters, const NewGroupSink& newSink,
                                               const MergeGroupSinks& mergeSinks) const;
  bool ReschemaScan(std::int64_t sample, std::int64_t hotTopN);
  std::int64_t Compact();
  [[nodiscard]] base::Result<std::int64_t> Rewrite();
  // The trained dictionary's size in bytes.
  [[nodiscard]] base::Result<std::int64_t> RetrainDict(std::int64_t sample);

  // ---- raw, wire-form and column reads; old-text writes (db_raw.cc, raw.h) ----
  using RawSeq = Seq<collections::RawAd>;
  using WireSeq = Seq<std::string_view>;
  [[nodiscard]] base::Result<RawSeq> QueryRaw(std::string_view constraint);
  [[nodiscard]] base::Result<RawSeq> QueryRawRedacted(std::string_view constraint);
  [[nodiscard]] base::Result<RawSeq> QueryRawStats(std::string_view constraint, bool redact,
                                                   collections::ScanStats* stats);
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
  // A resumable listing: the page is complete once the iteration has ended.
  struct PagedRaw {
    std::shared_ptr<SeqPage> Page;
    RawSeq Rows;
  };
  [[nodiscard]] base::Result<PagedRaw> QueryRawProjectedFromSeq(std::string_view constraint,
                                                                const NameList& attrs,
                                                                const SeqCursor& after,
                                                                std::int64_t limit);
  [[nodiscard]] base::Result<PagedRaw> QueryRawProjectedFromSeqRedacted(
      std::string_view constraint, const NameList& attrs, const SeqCursor& after,
      std::int64_t limit);
  bool Persistent() const;
  [[nodiscard]] base::Status UpdateOld(std::string_view key, std::string_view text);
  [[nodiscard]] base::Status UpdateOldBatch(const std::vector<OldAdText>& updates);
  using ColumnSeq = Seq<ColumnBatch>;
  [[nodiscard]] base::Result<ColumnSeq> QueryColumns(std::string_view constraint,
                                                     const NameList& attrs, bool redact);
  [[nodiscard]] base::Result<ColumnSeq> QueryColumnsStats(std::string_view constraint,
                                                          const NameList& attrs, bool redact,
                                                          collections::ScanStats* stats,
                                                          collections::ColumnScanStats* cols = nullptr);

  // Internal steps, visible to tests.
  static constexpr int kWriteAttempts = 32;
  static constexpr std::size_t kDeleteBatch = 8192;
  static constexpr int kDeleteRounds = 10000;
  [[nodiscard]] base::Status withWriteRetry(const std::function<void(Txn&)>& write);
  struct DeleteBatchResult {
    std::int64_t count = 0;
    std::vector<std::string> conflicts;
  };
  [[nodiscard]] base::Result<DeleteBatchResult> deleteMatching(const vm::Query& q,
                                                               const std::vector<std::string>& keys,
                                                               bool redacted);
  // Inside the read gate; none when the table is closed.
  std::optional<std::vector<std::string>> matchingKeysAll(const vm::QueryPtr& q, bool redacted);
  // Called before each delete batch (tests use it to interleave writers).
  std::function<void(const std::vector<std::string>& batch)> beforeDeleteBatch;

 private:
  DB() = default;
  base::Result<std::int64_t> deleteWhereAs(std::string_view constraint, bool redacted);
  base::Result<Seq<std::string>> keysWhereAs(std::string_view constraint, bool redacted);
  base::Result<Seq<WatchEvent>> watchAs(base::ContextPtr ctx, std::string_view cursor, bool redact);
  base::Result<RecordSeq> queryAs(std::string_view constraint, bool redact);
  base::Result<RecordSeq> queryAsOfAs(std::string_view constraint,
                                      std::chrono::system_clock::time_point t, bool redact);
  Seq<collections::OrderedAd> orderedAs(int index, std::string_view partition,
                                        const collections::OrderCursor* after, bool redact);
  base::Result<RawSeq> rawProjectedAs(std::string_view constraint, const NameList& attrs,
                                      bool chaseRefs, bool redact, collections::ScanStats* stats,
                                      bool timed);
  base::Result<WireSeq> rawWireAs(std::string_view constraint, const NameList& attrs,
                                  bool chaseRefs, bool redact, collections::ScanStats* stats);
  base::Result<PagedRaw> queryRawProjectedFromSeq(std::string_view constraint,
                                                  const NameList& attrs, std::int64_t limit,
                                                  bool redact, const SeqCursor& after);
  void maintainOnce(const MaintainOptions& o);
  bool snapshotEncrypted() const;
  base::Result<std::optional<std::string>> snapshotToVersion(std::ostream& out, int version,
                                                               bool lock = true);
  base::Result<std::string> deriveSnapKey(std::string_view envelope, std::string_view nonce,
                                          const SnapshotKeys& keys, std::string_view sealedKey);
  base::Status replaceContent(const StagedRecords& staged);
  // A directory table's restore with its own keys (restore_log.cc): the stream
  // is kept in the table's directory until the new content is in place, so a
  // crash leaves the old content or, redone at the next open, the new.
  base::Status restoreLogged(std::istream& in);
  // Redoes a restore a crash interrupted; nothing when none was pending.
  base::Status finishPendingRestore();

  base::Fs* fs_ = nullptr;
  std::shared_ptr<const collections::Codec> codec_;  // read by the store; outlives it
  std::unique_ptr<collections::Collection> c_;
  std::unique_ptr<TableFeatures> features_;
  std::string id_;
  std::string instance_;
  std::string dir_;
  std::unique_ptr<ConfigFile<PersistedIndexConfig>> cfg_;
  NameList sealedIndexes_;  // stays empty: no index is withheld
  DBCrypto enc_;
  base::RWMutex snapMu_;  // the snapshot lock: shared by commits, exclusive by truncation
  std::atomic<std::int32_t>* snapVersion_ = nullptr;
  std::atomic<std::int32_t> ownSnapVersion_{0};
  std::atomic<bool> maintStop_{false};  // one way: set by StopMaintenance
  std::function<void(Duration)> periodicPassHook_;
  std::atomic<std::int64_t> snapLockCount_{0}, snapLockNanos_{0};
  std::atomic<std::int64_t> snapLockWaitCount_{0}, snapLockWaitNanos_{0};
};

// A random identity: 16 secure random bytes as 32 lowercase hex digits.
std::string randID();

// inner run inside owner's read gate (AcquireRead / ReleaseRead), the sequence
// holding owner alive; nothing when the gate is closed.
template <typename Owner, typename T>
Seq<T> gatedBy(std::shared_ptr<Owner> owner, Seq<T> inner) {
  return [self = std::move(owner), inner = std::move(inner)](const Consumer<T>& consume) {
    if (!self->AcquireRead()) return;
    struct Release {
      Owner* o;
      ~Release() { o->ReleaseRead(); }
    } release{self.get()};
    inner(consume);
  };
}

template <typename T>
Seq<T> DB::gated(Seq<T> inner) {
  return gatedBy(shared_from_this(), std::move(inner));
}

}  // namespace rovel::db
