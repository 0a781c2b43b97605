// The hub's own tables, made or opened at the start of every hub run and
// brought up to the current archive settings: the sources table, one mutable
// hub table per federated mutable table and one archive per federated
// archive, with the indexes the settings want, the archives' required schema
// attributes, and their size and age limits.
//
// Threads: ensureTables and setMaxAge run on the hub's run task. Archive
// index backfills run on background threads counted in the caller's
// WaitGroup, which the run waits for before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/federate/wait_group.h"

namespace rovel::db {
class Catalog;
class DB;
class ArchiveTable;
}  // namespace rovel::db

namespace velmarkit::logging {
class Logger;
}

namespace federate {

using NameList = std::vector<std::string>;

inline constexpr std::string_view kSourcesTable = "federation_sources";

// A per-archive storage override; it replaces the options' lists and
// segment size for that archive entirely.
struct TableStorage {
  NameList ExtraCategorical;
  NameList ExtraValue;
  std::int64_t SegmentSize = 0;
  std::int64_t GroupSchemaCount = 0;
};

struct ArchiveOptions {
  NameList ExtraCategorical;
  NameList ExtraValue;
  std::int64_t SegmentSize = 0;
  std::map<std::string, std::int64_t, std::less<>> MaxBytes;
  std::map<std::string, std::int64_t, std::less<>> TargetBytes;
  std::map<std::string, double, std::less<>> MaxAge;  // seconds
  NameList SchemaRequireAttrs;
  std::map<std::string, TableStorage, std::less<>> Storage;
};

// The tables of one hub run. They stay open in the catalog after the run.
struct hubTables {
  // The federated mutable tables, by the name as configured.
  std::map<std::string, std::shared_ptr<rovel::db::DB>, std::less<>> mutables;
  // The federated archives.
  std::map<std::string, std::shared_ptr<rovel::db::ArchiveTable>, std::less<>> archives;
  std::shared_ptr<rovel::db::DB> sources;  // federation_sources
};

// Whether a federated table name is an archive: history, epoch_history or
// job_metrics, exactly as written.
bool isArchiveTable(std::string_view name);

// The fixed attribute lists of an archive name (empty for other names).
NameList defaultCategorical(std::string_view archive);
NameList zoneAttrs(std::string_view archive);
// The attribute that orders eviction under the cap and ages records.
std::string evictionAttr(std::string_view archive);

// Makes or opens every hub table and applies the settings. Errors: "federate:
// creating %s: %w", "federate: creating archive %s: %w". Tables opened before
// a failure stay in the catalog; backfills started go on, counted in wg.
// logger may be null (the process-wide default log is used then).
[[nodiscard]] base::Result<hubTables> ensureTables(rovel::db::Catalog& catalog, const NameList& names,
                                                   std::shared_ptr<velmarkit::logging::Logger> logger,
                                                   WaitGroup& wg, const ArchiveOptions& opts);

// Sets an archive's age limit (seconds; 0 or below: none) with the table's
// age attribute, writing nothing when it already holds.
void setMaxAge(rovel::db::ArchiveTable& archive, std::string_view name, double seconds,
               const std::shared_ptr<velmarkit::logging::Logger>& logger = nullptr);

// The wanted attributes the table does not index (compared ignoring case),
// in the wanted lists' order: (categorical, value).
std::pair<NameList, NameList> missingIndexes(const std::function<std::pair<NameList, NameList>()>& indexed,
                                             const NameList& wantCategorical, const NameList& wantValue);

// a, then each entry of b that equals no entry so far ignoring case.
NameList unionNames(const NameList& a, const NameList& b);

}  // namespace federate
