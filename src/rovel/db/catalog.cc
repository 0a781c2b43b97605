/*
 * Keeps the named tables, archives and materialized views of one directory, and creates, opens,
 * converts, drops and closes them. Opening lists the directories on disk, opens tables and
 * archives on a bounded number of threads, and then rebuilds the views, which need their base
 * tables in place. One mutex guards the three maps and is held through whole operations, so a
 * create or drop is finished before another call can look the name up. Handles are shared pointers
 * and stay valid as objects after a drop. With an empty directory the catalog lives in memory and
 * has no archives. Closing goes the other way round, views before the tables they follow.
 */
#include "rovel/db/catalog.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "base/format.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/names.h"
#include "rovel/db/snapshot.h"
#include "rovel/db/view.h"

namespace rovel::db {

namespace {

// For "/d/tables/jobs" this gives "jobs"; a path without a slash is returned whole, and one that
// ends in a slash gives an empty string.
std::string lastElement(const std::string& dir) {
  auto p = dir.find_last_of('/');
  return p == std::string::npos ? dir : dir.substr(p + 1);
}

// Marks an entry that was never started. openConcurrently tells it from a real failure by its
// message, so no other error may use this text.
base::Error skipped() { return base::Error::New("catalog: open skipped after another failed"); }

// Removes path and everything below it.
base::Status removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures without throwing, and a path that doesn't exist is
  // not an error.
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(base::Error::New(path + ": " + ec.message()));
  return {};
}

// Sorting makes the listing independent of the map's own order. The caller holds the lock that
// guards the map.
std::vector<std::string> sortedNames(const auto& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [name, _] : map) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// A counting slot queue: acquire waits while every slot is taken.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  void acquire() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      ++free_;
    }
    // One freed slot can serve one waiter. Notifying after the unlock spares the woken thread from
    // blocking on the mutex at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

}  // namespace

int Catalog::openWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, and the lower bound covers that:
  // 0 or 2 gives 4, 6 gives 6, 32 gives 8.
  return std::clamp(n, 4, 8);
}

// Takes a token without ever waiting. A failed exchange reloads n, so the cap is checked again
// against the current count and can't be exceeded by threads racing for the last token; false
// means that all are taken.
bool Catalog::TryTakeJoinToken() {
  int n = joinTaken_.load();
  while (n < joinCap_) {
    if (joinTaken_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

// The count never falls below zero: a return with nothing taken changes nothing. A failed exchange
// reloads n and tries again.
void Catalog::ReturnJoinToken() {
  int n = joinTaken_.load();
  while (n > 0 && !joinTaken_.compare_exchange_weak(n, n - 1)) {
  }
}

base::Result<std::unique_ptr<Catalog>> Catalog::OpenCatalogConfig(CatalogConfig config) {
  std::unique_ptr<Catalog> c(new Catalog());
  c->onOpen_ = std::move(config.OnOpen);
  // Half the hardware threads, but at least one: 8 gives 4, while 1 or an unknown count of 0 gives
  // 1.
  c->joinCap_ = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  c->dir_ = std::move(config.Dir);
  c->fs_ = config.Fs ? config.Fs : &base::PosixFs();
  c->deltaMax_ = config.DeltaMax;
  c->segmentSize_ = config.SegmentSize;
  c->deltaMaxFor_ = std::move(config.DeltaMaxFor);
  c->disableReadVerify_ = config.DisableReadVerify;
  c->poolKeys_ = std::move(config.PoolKeys);
  c->encAttrs_ = std::move(config.EncAttrs);
  c->onSealMigration_ = std::move(config.OnSealMigration);
  c->onSealMigrationResult_ = std::move(config.OnSealMigrationResult);
  c->sealWorkers_ = config.SealWorkers;
  c->queryPar_ = config.QueryPar;
  c->watchRetain_ = config.WatchRetain;
  c->watchRetainFor_ = std::move(config.WatchRetainFor);
  c->exporters_ = std::make_unique<ExporterRegistry>(c->dir_, c->fs_);
  // An in-memory catalog has nothing to recover, so it is complete before any directory is
  // touched.
  if (c->dir_.empty()) return c;

  base::Fs& fs = *c->fs_;
  const std::string tablesDir = c->dir_ + "/tables";
  VELMAR_TRY_CTX(fs.MkdirAll(tablesDir, 0750), "catalog: creating tables dir");
  VELMAR_ASSIGN_OR_RETURN_CTX(auto tableEntries, fs.ListDir(tablesDir), "catalog: reading tables dir");
  std::vector<catalogOpen> list;
  for (const auto& e : tableEntries) {
    // Plain files and directories whose names the catalog would not accept are passed over without
    // an error.
    if (e.isDir && validName(e.name)) list.push_back(catalogOpen{"table", e.name, {}, {}, {}});
  }
  auto archiveEntries = fs.ListDir(c->dir_ + "/archives");
  if (!archiveEntries) {
    // Unlike the tables directory, this one isn't created above, so its absence just means there
    // are no archives.
    if (!base::Is(archiveEntries.error(), base::ErrNotFound))
      return std::unexpected(base::Error::Wrap("catalog: reading archives dir", archiveEntries.error()));
    archiveEntries = std::vector<base::DirEntry>{};
  }
  for (const auto& e : *archiveEntries) {
    if (e.isDir && validName(e.name)) list.push_back(catalogOpen{"archive", e.name, {}, {}, {}});
  }

  // On failure openConcurrently has already closed whatever it opened, and the maps are still
  // empty.
  if (auto st = c->openConcurrently(list); !st)
    return std::unexpected(
        base::Error::WithCauses("catalog: opening " + st.error().message(), {st.error()}));
  for (auto& e : list) {
    // The opening threads have been joined and the catalog hasn't been handed out yet, so the maps
    // are filled without the lock.
    if (e.db) c->tables_[e.name] = std::move(e.db);
    if (e.archive) c->archives_[e.name] = std::move(e.archive);
  }

  // Views follow their tables; then the exporter definitions.
  if (auto st = c->recoverViews(); !st) {
    // closeAll expects the lock to be held, and recoverViews has released it by now. The
    // destructor runs closeAll again when c goes away, and finds the maps empty.
    std::lock_guard l(c->mu_);
    (void)c->closeAll();
    return std::unexpected(st.error());
  }
  if (auto st = c->recoverExporters(); !st) {
    std::lock_guard l(c->mu_);
    (void)c->closeAll();
    return std::unexpected(st.error());
  }
  return c;
}

// Errors from closing are lost here; a caller that needs them must call Close first.
Catalog::~Catalog() {
  std::lock_guard l(mu_);
  (void)closeAll();
}

base::Status Catalog::recoverExporters() { return exporters_->recoverExporters(); }

// The exporter calls go straight to the registry without taking the catalog's lock.
base::Status Catalog::CreateExporter(ExporterDef def) { return exporters_->CreateExporter(std::move(def)); }
base::Status Catalog::DropExporter(std::string_view name) { return exporters_->DropExporter(name); }
std::vector<ExporterDef> Catalog::Exporters() const { return exporters_->Exporters(); }
std::pair<ExporterDef, bool> Catalog::Exporter(std::string_view name) const { return exporters_->Exporter(name); }
base::Status Catalog::SaveExporterState(std::string_view name, std::string_view bytes) {
  return exporters_->SaveExporterState(name, bytes);
}
base::Result<ExporterState> Catalog::LoadExporterState(std::string_view name) {
  return exporters_->LoadExporterState(name);
}

// Runs on several threads at once, so it only reads the catalog's settings and writes nothing but
// its own entry.
base::Status Catalog::openOne(catalogOpen& e) {
  if (e.kind == "table") {
    VELMAR_ASSIGN_OR_RETURN(e.db, DB::OpenConfig(tableConfig(dir_ + "/tables/" + e.name)));
    return {};
  }
  // The config is left at its defaults because a reopened archive takes its settings from its own
  // file.
  VELMAR_ASSIGN_OR_RETURN(
      e.archive, openArchiveTable(dir_ + "/archives/" + e.name, ArchiveKeyOptions{poolKeys_, encAttrs_},
                                  ArchiveConfig{}, fs_));
  return {};
}

// Opens every entry and returns the first failure in list order, which need not be the first in
// time. Either all entries end up open or none does.
base::Status Catalog::openConcurrently(std::vector<catalogOpen>& list) {
  const int workers = openWorkers();
  Slots slots(workers);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The slot is taken before the flag is read. A failing thread sets the flag before it gives
    // its slot back, so when the loop has waited for that slot it sees the failure and starts
    // nothing more.
    slots.acquire();
    if (failed.load(std::memory_order_acquire)) {
      slots.release();
      // The entries from i on were never started; marking them keeps the clean-up below from
      // taking them for opened ones.
      for (std::size_t j = i; j < list.size(); ++j) list[j].err = skipped();
      break;
    }
    // The index is captured by value because the loop moves on. Each thread touches only list[i],
    // and the list must not change size until the threads are joined.
    threads.emplace_back([this, &list, &slots, &failed, i] {
      catalogOpen& e = list[i];
      auto t0 = std::chrono::steady_clock::now();
      if (auto st = openOne(e); !st) {
        e.err = st.error();
        failed.store(true, std::memory_order_release);
      }
      // The callback runs on the opening thread, for failed opens too, and up to openWorkers()
      // calls can overlap, so it has to cope with concurrent use.
      if (onOpen_) onOpen_(e.kind, e.name, std::chrono::steady_clock::now() - t0);
      slots.release();
    });
  }
  // The threads use slots, failed and list by reference, so they must all have ended before this
  // function returns.
  for (auto& t : threads) t.join();

  const catalogOpen* first = nullptr;
  for (const auto& e : list) {
    // Skipped entries carry an error too, but only as a consequence, so they are passed over in
    // the search for the cause.
    if (e.err && e.err->message() != skipped().message()) {
      first = &e;
      break;
    }
  }
  if (first == nullptr) return {};
  for (auto& e : list) {
    // What failed or was skipped has nothing to close; the rest opened properly and must be closed
    // before the error is returned.
    if (e.err) continue;
    if (e.db) (void)e.db->Close();
    if (e.archive) (void)e.archive->Close();
    e.db.reset();
    e.archive.reset();
  }
  return std::unexpected(
      base::Error::Wrap(first->kind + " " + base::Quote(first->name), *first->err));
}

// ---- per-table settings ----

std::int64_t Catalog::deltaMaxForDir(const std::string& dir) const {
  // The limit is looked up by table name, the last element of the directory. A table in memory has
  // no directory and gets the general value, and so do view backings.
  if (!deltaMaxFor_.empty() && !dir.empty()) {
    if (auto it = deltaMaxFor_.find(lastElement(dir)); it != deltaMaxFor_.end()) return it->second;
  }
  return deltaMax_;
}

// Chosen as in deltaMaxForDir: an entry for the table's name wins over the general value.
Duration Catalog::watchRetainForDir(const std::string& dir) const {
  if (!watchRetainFor_.empty() && !dir.empty()) {
    if (auto it = watchRetainFor_.find(lastElement(dir)); it != watchRetainFor_.end())
      return it->second;
  }
  return watchRetain_;
}

// Builds the settings for one table; an empty dir asks for a table in memory. Callers rely on this
// for view backings and for the replacement in ConvertTableToMemory.
TableConfig Catalog::tableConfig(const std::string& dir) {
  TableConfig t;
  t.Dir = dir;
  t.DisableReadVerify = disableReadVerify_;
  t.DeltaMax = deltaMaxForDir(dir);
  t.SegmentSize = segmentSize_;
  t.SealWorkers = sealWorkers_;
  t.PoolKeys = poolKeys_;
  t.EncAttrs = encAttrs_;
  t.QueryPar = queryPar_;
  t.WatchRetain = watchRetainForDir(dir);
  // The tables share one counter through this pointer, so each must be given the catalog's own and
  // not a copy.
  t.SnapshotVersion = &snapVersion_;
  t.Fs = fs_;
  // The wrapper is installed only when a callback was given; otherwise the table's own callback
  // stays empty. It holds copies of the callback and the label, since the local label is gone when
  // it runs.
  if (onSealMigration_) {
    std::string label = dir.empty() ? "(in-memory)" : lastElement(dir);
    t.OnSealMigration = [cb = onSealMigration_, label](std::int64_t n) { cb(label, n); };
  }
  if (onSealMigrationResult_) {
    t.OnSealMigrationResult = [cb = onSealMigrationResult_,
                               label = lastElement(dir)](const MigrateSealedResult& r) { cb(label, r); };
  }
  return t;
}

// ---- mutable tables ----

std::pair<std::shared_ptr<DB>, bool> Catalog::Table(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = tables_.find(std::string(name));
  if (it == tables_.end()) return {nullptr, false};
  // The caller shares ownership, so the object outlives its removal from the map, though a drop or
  // a close of the catalog still acts on the store behind it.
  return {it->second, true};
}

base::Result<std::shared_ptr<DB>> Catalog::CreateTableOpts(std::string_view name, TableOptions opts) {
  return createTable(name, opts, false);
}

// The lock is held while the table opens, so two callers asking for the same new name can't both
// open its directory: the second finds the first one's table.
base::Result<std::shared_ptr<DB>> Catalog::createTable(std::string_view name, TableOptions opts, bool caseTwins) {
  std::lock_guard l(mu_);
  const std::string key(name);
  // An existing table is returned before the name is checked and whatever opts says, so a request
  // for a table in memory can return one on disk.
  if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  VELMAR_TRY(checkNewTableName(name));
  if (!caseTwins) VELMAR_TRY(checkCaseTwin(name));
  std::string dir = dir_.empty() || opts.InMemory ? std::string() : dir_ + "/tables/" + key;
  auto db = DB::OpenConfig(tableConfig(dir));
  if (!db)
    return std::unexpected(base::Error::Wrap("catalog: creating table " + base::Quote(name), db.error()));
  // The table enters the map only once it is open, so a failed open leaves no entry behind.
  tables_[key] = *db;
  return *db;
}

base::Result<std::shared_ptr<DB>> Catalog::CreateTable(std::string_view name) {
  return CreateTableOpts(name, TableOptions{false});
}

// Does the same as CreateTable, which also returns a table that already exists.
base::Result<std::shared_ptr<DB>> Catalog::EnsureTable(std::string_view name) {
  return CreateTableOpts(name, TableOptions{false});
}

base::Result<std::shared_ptr<DB>> Catalog::CreateTableInMemory(std::string_view name) {
  return CreateTableOpts(name, TableOptions{true});
}

// Replaces a table on disk by a copy in memory under the same name: the old store is copied
// through a snapshot while commits are held off, the map is switched to the copy, and the old
// store and its directory are removed. Up to the switch a failure leaves the old table in use.
base::Status Catalog::ConvertTableToMemory(std::string_view name) {
  std::lock_guard l(mu_);
  const std::string key(name);
  auto it = tables_.find(key);
  if (it == tables_.end()) {
    // The archive lookup serves only to give a more exact error.
    if (archives_.count(key))
      return std::unexpected(
          base::Error::New("catalog: " + base::Quote(name) + " is an archive table, not a mutable table"));
    return std::unexpected(base::Error::New("catalog: no such table " + base::Quote(name)));
  }
  std::shared_ptr<DB> old = it->second;
  // A table that is already in memory is left alone and counts as success.
  if (dir_.empty() || old->InMemory()) return {};
  auto fresh = DB::OpenConfig(tableConfig(""));
  if (!fresh)
    return std::unexpected(base::Error::Wrap(
        "catalog: creating in-memory replacement for " + base::Quote(name), fresh.error()));
  std::shared_ptr<DB> repl = *fresh;

  // Commits wait from here until the old store is gone, so no write can land
  // in the old table after its copy was taken; they then get the closed error.
  struct Unlock {
    std::function<void()> f;
    void release() {
      // The exchange empties f before calling it, so the explicit release and the destructor
      // together unlock exactly once.
      if (f) std::exchange(f, nullptr)();
    }
    ~Unlock() { release(); }
  } unlock{old->lockSnapExclusive()};
  // The whole snapshot is held in memory between writing and reading, on top of the two stores.
  std::stringstream pipe;
  auto copied = [&]() -> base::Status {
    // Taken under the exclusive lock acquired above. The key that comes back, if there is one, is
    // what the restore needs to read this stream.
    VELMAR_ASSIGN_OR_RETURN(std::optional<std::string> snapKey, old->snapshotHeldWithKey(pipe));
    SnapshotKeys keys;
    keys.SnapshotKey = std::move(snapKey);
    return repl->RestoreWith(pipe, keys);
  }();
  // Only the unfinished copy is dropped. The map still points at the old table, and leaving the
  // function lets its waiting commits go on.
  if (!copied) {
    (void)repl->Drop();
    return std::unexpected(
        base::Error::Wrap("catalog: copying " + base::Quote(name) + " into memory", copied.error()));
  }
  // The catalog's lock is still held, so no lookup can see the name missing or find the old table
  // after this.
  it->second = repl;
  (void)old->Drop();
  // Released only after the drop: let go any earlier, a waiting commit could still write to the
  // old store and be lost.
  unlock.release();
  // The switch stands even if this fails; the error only says that files were left behind.
  if (auto st = removeAll(dir_ + "/tables/" + key); !st)
    return std::unexpected(
        base::Error::Wrap("catalog: removing on-disk data for " + base::Quote(name), st.error()));
  return {};
}

base::Status Catalog::DropTable(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = tables_.find(std::string(name));
  if (it == tables_.end())
    return std::unexpected(base::Error::New("catalog: no such table " + base::Quote(name)));
  // The local pointer keeps the table alive past the erase, since it is still needed to drop the
  // store and to ask whether it had files.
  std::shared_ptr<DB> db = std::move(it->second);
  tables_.erase(it);
  (void)db->Drop();
  if (!dir_.empty() && !db->InMemory()) {
    // By now the name is gone from the catalog, and it stays gone when the removal of the files
    // fails.
    if (auto st = removeAll(dir_ + "/tables/" + std::string(name)); !st)
      return std::unexpected(
          base::Error::Wrap("catalog: removing table " + base::Quote(name) + " data", st.error()));
  }
  return {};
}

std::vector<std::string> Catalog::Tables() {
  std::lock_guard l(mu_);
  return sortedNames(tables_);
}

// ---- archive tables ----

std::pair<ArchivePtr, bool> Catalog::ArchiveTable(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = archives_.find(std::string(name));
  if (it == archives_.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<std::string> Catalog::ArchiveTables() {
  std::lock_guard l(mu_);
  return sortedNames(archives_);
}

// Creates an archive or returns the one already open under the name. In the second case cfg is
// ignored.
base::Result<ArchivePtr> Catalog::CreateArchiveTable(std::string_view name, const ArchiveConfig& cfg) {
  if (!validName(name))
    return std::unexpected(base::Error::New("catalog: invalid archive name " + base::Quote(name)));
  std::lock_guard l(mu_);
  const std::string key(name);
  if (auto it = archives_.find(key); it != archives_.end()) return it->second;
  // Tables, archives and views share one set of names, so the other two maps are searched as well.
  if (tables_.count(key))
    return std::unexpected(
        base::Error::New("catalog: " + base::Quote(name) + " already exists as a mutable table"));
  if (views_.count(key))
    return std::unexpected(
        base::Error::New("catalog: " + base::Quote(name) + " already exists as a materialized view"));
  VELMAR_TRY(checkCaseTwin(name));
  if (dir_.empty())
    return std::unexpected(base::Error::New("catalog: archive tables require a persistent catalog"));
  auto a = openArchiveTable(dir_ + "/archives/" + key, ArchiveKeyOptions{poolKeys_, encAttrs_}, cfg, fs_);
  if (!a)
    return std::unexpected(base::Error::Wrap("catalog: creating archive " + base::Quote(name), a.error()));
  archives_[key] = *a;
  return *a;
}

base::Status Catalog::DropArchiveTable(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = archives_.find(std::string(name));
  if (it == archives_.end())
    return std::unexpected(base::Error::New("catalog: no such archive " + base::Quote(name)));
  // As in DropTable, the local pointer keeps the archive alive until it has been discarded, and
  // the name stays gone if the files can't be removed.
  ArchivePtr a = std::move(it->second);
  archives_.erase(it);
  (void)a->Discard();
  if (auto st = removeAll(dir_ + "/archives/" + std::string(name)); !st)
    return std::unexpected(
        base::Error::Wrap("catalog: removing archive " + base::Quote(name) + " data", st.error()));
  return {};
}

// ---- views ----

base::Status Catalog::CreateView(std::string_view name, const ViewSpec& spec) {
  if (!validName(name))
    return std::unexpected(base::Error::New("catalog: invalid view name " + base::Quote(name)));
  // The checks that need only the arguments come before the lock.
  VELMAR_TRY(spec.Validate());
  std::lock_guard l(mu_);
  const std::string key(name);
  if (views_.count(key))
    return std::unexpected(base::Error::New("catalog: view " + base::Quote(name) + " already exists"));
  if (tables_.count(key))
    return std::unexpected(base::Error::New("catalog: " + base::Quote(name) + " already exists as a table"));
  if (archives_.count(key))
    return std::unexpected(
        base::Error::New("catalog: " + base::Quote(name) + " already exists as an archive table"));
  VELMAR_TRY(checkCaseTwin(name));
  auto baseIt = tables_.find(spec.BaseTable);
  if (baseIt == tables_.end())
    return std::unexpected(
        base::Error::New("catalog: view base table " + base::Quote(spec.BaseTable) + " does not exist"));
  // The backing is a table in memory even in a catalog on disk, so a view's rows aren't reopened
  // from files: recoverViews starts the view over its base table again.
  auto backing = DB::OpenConfig(tableConfig(""));
  if (!backing)
    return std::unexpected(
        base::Error::Wrap("catalog: creating view backing for " + base::Quote(name), backing.error()));
  auto view = rovel::db::View::make(*backing, spec, fs_);
  // An empty path tells the view that the catalog keeps nothing on disk.
  const std::string vdir = dir_.empty() ? std::string() : dir_ + "/views/" + key;
  if (auto st = view->initContinuous(vdir); !st) {
    view->stop();
    return std::unexpected(
        base::Error::Wrap("catalog: preparing continuous aggregate " + base::Quote(name), st.error()));
  }
  // The lock is held while the view starts, so the base table can't be dropped or converted
  // meanwhile; other catalog calls that take the lock wait.
  if (auto st = view->start(baseIt->second); !st) {
    view->stop();
    return std::unexpected(base::Error::Wrap("catalog: building view " + base::Quote(name), st.error()));
  }
  if (!dir_.empty()) {
    // The definition is saved only once the view runs, so a view that couldn't be built isn't
    // picked up at the next open.
    if (auto st = saveViewDef(*fs_, dir_, key, spec); !st) {
      view->stop();
      return std::unexpected(base::Error::Wrap("catalog: persisting view " + base::Quote(name), st.error()));
    }
  }
  views_[key] = std::move(view);
  return {};
}

// Brings back the views defined on disk. A view that can't run doesn't fail the open: it is kept
// in the map marked stale or failed. Only an unreadable views directory or a backing that can't be
// created is returned as an error.
base::Status Catalog::recoverViews() {
  if (dir_.empty()) return {};
  auto entries = fs_->ListDir(dir_ + "/views");
  if (!entries) {
    // The directory is missing as long as no view was ever saved.
    if (base::Is(entries.error(), base::ErrNotFound)) return {};
    return std::unexpected(base::Error::Wrap("catalog: reading views dir", entries.error()));
  }
  std::lock_guard l(mu_);
  for (const auto& e : *entries) {
    if (!e.isDir || !validName(e.name)) continue;
    auto spec = loadViewDef(*fs_, dir_, e.name);
    if (!spec) continue;  // not a view this catalog can read: left alone
    auto backing = DB::OpenConfig(tableConfig(""));
    if (!backing)
      return std::unexpected(
          base::Error::Wrap("catalog: creating view backing for " + base::Quote(e.name), backing.error()));
    auto view = rovel::db::View::make(*backing, *spec, fs_);
    auto baseIt = tables_.find(spec->BaseTable);
    // A base table that no longer exists makes the view stale, with the reason recorded; the view
    // is neither prepared nor started.
    if (baseIt == tables_.end()) {
      view->markStale(base::Error::New("base table " + base::Quote(spec->BaseTable) + " does not exist"));
    } else if (auto st = view->initContinuous(dir_ + "/views/" + e.name); !st) {
      view->stop();
      view->markFailed(st.error());
    } else if (auto run = view->start(baseIt->second); !run) {
      view->stop();
      view->markFailed(run.error());
    }
    // Reached in every one of the cases above, so a broken view can still be looked up and dropped
    // by name.
    views_[e.name] = std::move(view);
  }
  return {};
}

base::Status Catalog::DropView(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = views_.find(std::string(name));
  if (it == views_.end())
    return std::unexpected(base::Error::New("catalog: no such view " + base::Quote(name)));
  ViewPtr view = std::move(it->second);
  views_.erase(it);
  view->discard();
  if (!dir_.empty()) {
    // An in-memory catalog has no directory to remove. For one on disk, whatever stayed here would
    // be found by recoverViews at the next open.
    if (auto st = removeAll(dir_ + "/views/" + std::string(name)); !st)
      return std::unexpected(base::Error::Wrap("catalog: removing view " + base::Quote(name), st.error()));
  }
  return {};
}

std::vector<std::string> Catalog::Views() {
  std::lock_guard l(mu_);
  return sortedNames(views_);
}

std::pair<ViewPtr, bool> Catalog::View(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = views_.find(std::string(name));
  if (it == views_.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<DB> Catalog::ViewBacking(std::string_view name) {
  // View takes the lock and releases it again, so this and the two calls below must not be made
  // with the lock held. The shared pointer keeps the view alive afterwards.
  auto [view, ok] = View(name);
  return ok ? view->Backing() : nullptr;
}

base::Result<std::pair<Seq<ast::RovelPtr>, bool>> Catalog::ViewSealed(std::string_view name,
                                                                        std::string_view constraint) {
  auto [view, ok] = View(name);
  // An unknown view isn't an error: the sequence is empty and the flag false. A failure of the
  // view's query, by contrast, is returned as an error.
  if (!ok) return std::pair{Seq<ast::RovelPtr>([](const Consumer<ast::RovelPtr>&) {}), false};
  VELMAR_ASSIGN_OR_RETURN(auto seq, view->SealedQuery(constraint));
  return std::pair{std::move(seq), true};
}

// False means either that there is no such view or that the view itself reports no sealed archive.
std::pair<ArchivePtr, bool> Catalog::ViewSealedTable(std::string_view name) {
  auto [view, ok] = View(name);
  if (!ok) return {nullptr, false};
  return view->SealedArchive();
}

// ---- closing ----

base::Status Catalog::Close() {
  std::lock_guard l(mu_);
  if (auto err = closeAll()) return std::unexpected(*err);
  return {};
}

// Closes everything and returns the first error, going on past it so that one failure leaves
// nothing else open. The caller holds the lock. The maps are emptied on the way, so a second call,
// such as the destructor's after Close, finds nothing left to close.
std::optional<base::Error> Catalog::closeAll() {
  std::optional<base::Error> first;
  auto keep = [&](base::Status st) {
    if (!st && !first) first = st.error();
  };
  // Views first: their tasks follow the tables closed below.
  for (auto& [_, v] : views_) v->stop();
  views_.clear();
  // By now the views have been stopped and released, so none of them still follows a table that is
  // being closed.
  for (auto& [_, db] : tables_) keep(db->Close());
  tables_.clear();
  for (auto& [_, a] : archives_) keep(a->Close());
  archives_.clear();
  if (exporters_) exporters_->Clear();
  return first;
}

}  // namespace rovel::db
