// Catalog: the root object of one database directory (or of none: an
// in-memory catalog). It finds the mutable tables under "tables/" and the
// archive tables under "archives/", opens them in parallel on 4 to 8 workers
// (the first failure stops new opens and closes what opened), answers look-ups
// by name, creates, drops and converts tables, hands every table the
// catalog-wide settings, and closes everything at shutdown.
//
// Mutable tables, archive tables and views live in three name spaces; names
// follow validName. Every method is safe from several threads at once. The
// catalog mutex is held across table creation, conversion and Close; code
// running under it never calls back into the catalog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/wire/format.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/exporters.h"

namespace rovel::db {

using ArchivePtr = std::shared_ptr<ArchiveTable>;
class View;
struct ViewSpec;
using ViewPtr = std::shared_ptr<View>;

// The storage engine's refusal of a record nested too deeply, under the table
// layer's name: the same error object, so either name passes base::Is.
inline const base::Error& ErrValueTooDeep = wire::ErrValueTooDeep;

struct CatalogConfig {
  // Called after every open at start, whether it succeeded or not.
  std::function<void(std::string_view kind, std::string_view name, Duration took)> OnOpen;
  std::string Dir;  // empty: in memory
  std::int64_t DeltaMax = 0;
  std::map<std::string, std::int64_t, std::less<>> DeltaMaxFor;
  std::int64_t SegmentSize = 0;  // of every mutable table's new segments; 0 or less: 8 MiB
  bool DisableReadVerify = false;
  std::shared_ptr<const std::vector<crypt::KEK>> PoolKeys;
  NameList EncAttrs;
  std::function<void(std::string_view label, std::int64_t count)> OnSealMigration;
  std::function<void(std::string_view label, const MigrateSealedResult&)> OnSealMigrationResult;
  std::int64_t SealWorkers = 0;
  std::int64_t QueryPar = 0;
  Duration WatchRetain{0};
  std::map<std::string, Duration, std::less<>> WatchRetainFor;
  // The file system of every table; none: the real one. Must outlive the catalog.
  base::Fs* Fs = nullptr;
};

struct TableOptions {
  bool InMemory = false;
};

// One entry of the open list.
struct catalogOpen {
  std::string kind;  // "table" or "archive"
  std::string name;
  std::shared_ptr<DB> db;
  ArchivePtr archive;
  std::optional<base::Error> err;
};

class Catalog {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Catalog>> OpenCatalogConfig(CatalogConfig config);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  bool InMemory() const { return dir_.empty(); }
  const std::string& Dir() const { return dir_; }

  // ---- mutable tables ----
  std::pair<std::shared_ptr<DB>, bool> Table(std::string_view name);
  [[nodiscard]] base::Result<std::shared_ptr<DB>> CreateTableOpts(std::string_view name,
                                                                 TableOptions opts);
  [[nodiscard]] base::Result<std::shared_ptr<DB>> CreateTable(std::string_view name);
  [[nodiscard]] base::Result<std::shared_ptr<DB>> EnsureTable(std::string_view name);
  [[nodiscard]] base::Result<std::shared_ptr<DB>> CreateTableInMemory(std::string_view name);
  // Replaces a persistent table by an in-memory copy and removes its files.
  // Commits wait while the copy is made; afterwards a holder of the old table
  // gets the store's closed error, and the name answers the copy.
  [[nodiscard]] base::Status ConvertTableToMemory(std::string_view name);
  [[nodiscard]] base::Status DropTable(std::string_view name);
  // Sorted ascending byte-wise.
  std::vector<std::string> Tables();

  // ---- catalog snapshots (catalog_snapshot.cc) ----
  // Every mutable table's snapshot after its name, in name order; archive
  // tables and exporter definitions are not in it. A failure leaves a partial
  // stream.
  [[nodiscard]] base::Status Snapshot(std::ostream& out);
  // Replaces the content of every table the stream names (made when missing)
  // and keeps the others. The whole stream is read and checked first: on
  // failure no table has changed.
  [[nodiscard]] base::Status Restore(std::istream& in);
  // The snapshot write version of every table of the catalog: 0 (the
  // default, version 2), 1 or 2.
  [[nodiscard]] base::Status SetSnapshotWriteVersion(std::int64_t version);

  // ---- lane tokens that parallel joins share ----
  // max(1, processors / 2) of them; a join takes what it can without waiting
  // and gives each back when done.
  bool TryTakeJoinToken();
  void ReturnJoinToken();
  int JoinTokenCapacity() const { return joinCap_; }

  // ---- archive tables ----
  std::pair<ArchivePtr, bool> ArchiveTable(std::string_view name);
  std::vector<std::string> ArchiveTables();
  [[nodiscard]] base::Result<ArchivePtr> CreateArchiveTable(
      std::string_view name, const ArchiveConfig& cfg);
  [[nodiscard]] base::Status DropArchiveTable(std::string_view name);

  // ---- materialized views (view.h) ----
  // Validates, builds the view from its base table (the catalog mutex held
  // throughout), persists view.json and registers it.
  [[nodiscard]] base::Status CreateView(std::string_view name, const ViewSpec& spec);
  // Unregisters the view, ends its tasks, discards its storage and removes
  // its directory.
  [[nodiscard]] base::Status DropView(std::string_view name);
  // Sorted ascending byte-wise.
  std::vector<std::string> Views();
  std::pair<ViewPtr, bool> View(std::string_view name);
  // The table holding a view's rows, whatever the view's state; none when
  // no view has the name.
  std::shared_ptr<DB> ViewBacking(std::string_view name);
  // The sealed groups of a continuous view matching the constraint; not
  // found: an empty sequence and false.
  [[nodiscard]] base::Result<std::pair<Seq<ast::RovelPtr>, bool>> ViewSealed(
      std::string_view name, std::string_view constraint);
  std::pair<ArchivePtr, bool> ViewSealedTable(std::string_view name);

  // ---- exporter definitions and their opaque state (a name space of their own) ----
  [[nodiscard]] base::Status CreateExporter(ExporterDef def);
  // An unknown name is no error.
  [[nodiscard]] base::Status DropExporter(std::string_view name);
  // Sorted by name ascending byte-wise.
  std::vector<ExporterDef> Exporters() const;
  std::pair<ExporterDef, bool> Exporter(std::string_view name) const;
  [[nodiscard]] base::Status SaveExporterState(std::string_view name, std::string_view bytes);
  [[nodiscard]] base::Result<ExporterState> LoadExporterState(std::string_view name);

  // Closes every table and archive table (the first error is returned) and
  // forgets them; the catalog is then empty.
  [[nodiscard]] base::Status Close();

  // ---- internal steps, visible to tests ----
  TableConfig tableConfig(const std::string& dir);
  std::int64_t deltaMaxForDir(const std::string& dir) const;
  Duration watchRetainForDir(const std::string& dir) const;
  // Runs the open list on workers(); fills each entry; the first failure in
  // list order as "<kind> <name>: <cause>", after closing every opened entry.
  [[nodiscard]] base::Status openConcurrently(std::vector<catalogOpen>& list);
  static int openWorkers();

 private:
  Catalog() = default;
  std::optional<base::Error> closeAll();  // mu_ held
  // Why name cannot be a new mutable table (invalid, or held by an archive
  // table or a view); mu_ held.
  [[nodiscard]] base::Status checkNewTableName(std::string_view name);
  // Why name cannot be a new table, archive or view: another entry's name
  // differs from it in letter case only. Names are directory names, and a
  // file system that folds case would give the two one directory; lookups
  // stay exact, and entries made before this check still open. mu_ held.
  [[nodiscard]] base::Status checkCaseTwin(std::string_view name) const;
  // CreateTableOpts; caseTwins lets a restore bring back the names its
  // snapshot held.
  [[nodiscard]] base::Result<std::shared_ptr<DB>> createTable(std::string_view name, TableOptions opts,
                                                             bool caseTwins);
  // Registers the definitions found under exporters/ (persistent catalogs).
  [[nodiscard]] base::Status recoverExporters();
  // Registers the views found under views/ (persistent catalogs), after the
  // tables they follow.
  [[nodiscard]] base::Status recoverViews();
  base::Status openOne(catalogOpen& e);

  std::function<void(std::string_view, std::string_view, Duration)> onOpen_;
  std::string dir_;
  base::Fs* fs_ = nullptr;
  std::shared_ptr<const std::vector<crypt::KEK>> poolKeys_;
  NameList encAttrs_;
  std::int64_t deltaMax_ = 0;
  std::int64_t segmentSize_ = 0;
  std::map<std::string, std::int64_t, std::less<>> deltaMaxFor_;
  Duration watchRetain_{0};
  std::map<std::string, Duration, std::less<>> watchRetainFor_;
  bool disableReadVerify_ = false;
  std::atomic<std::int32_t> snapVersion_{0};
  int joinCap_ = 1;
  std::atomic<int> joinTaken_{0};
  std::function<void(std::string_view, std::int64_t)> onSealMigration_;
  std::function<void(std::string_view, const MigrateSealedResult&)> onSealMigrationResult_;
  std::int64_t sealWorkers_ = 0;
  std::int64_t queryPar_ = 0;

  std::mutex mu_;  // the catalog mutex: guards the maps below
  std::unordered_map<std::string, std::shared_ptr<DB>> tables_;
  std::unordered_map<std::string, ArchivePtr> archives_;
  std::unordered_map<std::string, ViewPtr> views_;
  std::unique_ptr<ExporterRegistry> exporters_;  // locks itself
};

}  // namespace rovel::db
