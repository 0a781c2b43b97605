// Catalog snapshots: "ZUVACAT1", then per mutable table in name order its
// name as a chunk and its table snapshot stream, then an empty chunk.
//
// A restore reads and checks the whole stream before any table changes, so a
// cut, damaged or refused stream leaves the catalog as it was.
#include <istream>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/catalog.h"
#include "rovel/db/names.h"
#include "rovel/db/snapshot.h"

namespace rovel::db {

namespace {

constexpr std::string_view kCatalogSnapshotMagic = "ZUVACAT1";

base::Status writeBytes(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return std::unexpected(base::Error::New("db: writing catalog snapshot: stream write failed"));
  return {};
}

}  // namespace

base::Status Catalog::Snapshot(std::ostream& out) {
  VELMAR_TRY(writeBytes(out, kCatalogSnapshotMagic));
  for (const std::string& name : Tables()) {
    auto [db, ok] = Table(name);
    if (!ok) continue;  // dropped since the list was taken
    std::string chunk;
    writeSnapshotChunk(chunk, name);
    VELMAR_TRY(writeBytes(out, chunk));
    if (auto st = db->Snapshot(out); !st)
      return std::unexpected(base::Error::Wrap("db: snapshotting table " + base::Quote(name), st.error()));
  }
  VELMAR_TRY(writeBytes(out, std::string_view("\0", 1)));
  out.flush();
  if (!out) return std::unexpected(base::Error::New("db: writing catalog snapshot: stream write failed"));
  return {};
}

base::Status Catalog::checkNewTableName(std::string_view name) {
  if (!validName(name))
    return std::unexpected(base::Error::New("catalog: invalid table name " + base::Quote(name)));
  const std::string key(name);
  if (archives_.count(key))
    return std::unexpected(base::Error::New("catalog: " + base::Quote(name) + " already exists as an archive table"));
  if (views_.count(key))
    return std::unexpected(
        base::Error::New("catalog: " + base::Quote(name) + " already exists as a materialized view"));
  return {};
}

base::Status Catalog::checkCaseTwin(std::string_view name) const {
  auto twinIn = [&](const auto& entries, std::string_view kind) -> base::Status {
    for (const auto& [other, _] : entries) {
      if (other != name && base::AsciiEqualFold(other, name))
        return std::unexpected(base::Error::New(fmt::format(
            "catalog: {} differs from the {} {} only in letter case; names are directory names, which a "
            "file system may not tell apart by case",
            base::Quote(name), kind, base::Quote(other))));
    }
    return {};
  };
  VELMAR_TRY(twinIn(tables_, "table"));
  VELMAR_TRY(twinIn(archives_, "archive table"));
  return twinIn(views_, "view");
}

base::Status Catalog::SetSnapshotWriteVersion(std::int64_t version) {
  VELMAR_TRY(checkSnapshotWriteVersion(version));
  snapVersion_.store(static_cast<std::int32_t>(version));
  return {};
}

base::Status Catalog::Restore(std::istream& in) {
  char magic[8];
  VELMAR_TRY_CTX(readSnapshotFull(in, magic, sizeof magic), "db: reading catalog snapshot header");
  if (std::string_view(magic, sizeof magic) != kCatalogSnapshotMagic)
    return std::unexpected(base::Error::New("db: not a catalog snapshot (bad magic)"));

  // Every table's records, staged by name (a name given twice: the last wins).
  std::map<std::string, StagedRecords, std::less<>> staged;
  // Reads the snapshots of tables not made yet, through the catalog's pool keys.
  std::shared_ptr<DB> scratch;
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string name, readSnapshotChunk(in), "db: reading catalog snapshot");
    if (name.empty()) break;
    std::shared_ptr<DB> db;
    {
      std::lock_guard l(mu_);
      if (auto it = tables_.find(name); it != tables_.end()) {
        db = it->second;
      } else if (auto st = checkNewTableName(name); !st) {
        return std::unexpected(
            base::Error::Wrap("db: creating table " + base::Quote(name) + " for restore", st.error()));
      }
    }
    if (!db && !scratch) {
      TableConfig t;
      t.PoolKeys = poolKeys_;  // the keys a new table gets
      auto s = DB::OpenConfig(std::move(t));
      if (!s) return std::unexpected(base::Error::Wrap("db: restoring table " + base::Quote(name), s.error()));
      scratch = *s;
    }
    auto recs = (db ? db : scratch)->readSnapshot(in, SnapshotKeys{});
    if (!recs)
      return std::unexpected(base::Error::Wrap("db: restoring table " + base::Quote(name), recs.error()));
    staged.insert_or_assign(std::move(name), std::move(*recs));
  }

  // Tables missing are made first, so that a failure there changes nothing.
  std::vector<std::pair<std::string, std::shared_ptr<DB>>> targets;
  std::vector<std::string> created;
  auto undoCreated = [&] {
    for (const std::string& name : created) (void)DropTable(name);
  };
  for (auto& [name, recs] : staged) {
    const bool existed = Table(name).second;
    auto db = createTable(name, TableOptions{false}, true);
    if (!db) {
      undoCreated();
      return std::unexpected(
          base::Error::Wrap("db: creating table " + base::Quote(name) + " for restore", db.error()));
    }
    if (!existed) created.push_back(name);
    targets.emplace_back(name, *db);
  }
  for (auto& [name, db] : targets) {
    StagedRecords& recs = staged.find(name)->second;
    if (auto st = db->restoreStaged(recs); !st) {
      undoCreated();
      return std::unexpected(base::Error::Wrap("db: restoring table " + base::Quote(name), st.error()));
    }
    recs = {};
  }
  return {};
}

}  // namespace rovel::db
