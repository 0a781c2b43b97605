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

#include "base/error.h"
#include "base/fs.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/stats.h"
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
  AutoTuneResult AutoTune();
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
  [[nodiscard]] base::Result<std::int64_t> Rotate(double now);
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
  std::int64_t Count() const;
  // ok false when the constraint does not parse.
  std::pair<std::int64_t, bool> CountConstraint(std::string_view constraint);
  [[nodiscard]] base::Result<std::string> WatchCursor();
  std::uint64_t WatchWatermark() const;
  // The archive's change stream from cursor, as the mutable table's Watch.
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
  // A copy of the settings as recorded.
  ArchiveConfig Settings() { return cfg_->snapshot(); }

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
                                                               bool redacted);
  void saveIndexConfig();
  void saveHotConfig();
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

template <typename T>
Seq<T> ArchiveTable::gatedArch(Seq<T> inner) {
  return gatedBy(shared_from_this(), std::move(inner));
}

}  // namespace rovel::db
