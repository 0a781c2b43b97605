/*
 * Creates or opens the hub's tables and moves their stored settings to the wanted ones.
 * ensureTables makes the sources table first, then takes the names in order: archives go through
 * ensureArchive, other names become mutable tables. ensureArchive works out the attribute lists,
 * creates or opens the archive, then compares indexes, required attributes and limits with what
 * the store holds. A table that can't be created ends the run with an error, while a failed
 * settings write is logged and the run goes on.
 */
#include "server/federate/hub_tables.h"

#include <algorithm>
#include <thread>

#include "base/ascii.h"
#include "rovel/db/archive.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "server/federate/log.h"

namespace federate {

namespace {

bool hasFold(const NameList& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return base::AsciiEqualFold(n, name); });
}

constexpr std::string_view kHistory = "history";
constexpr std::string_view kEpochHistory = "epoch_history";
constexpr std::string_view kJobMetrics = "job_metrics";

}  // namespace

bool isArchiveTable(std::string_view name) {
  return name == kHistory || name == kEpochHistory || name == kJobMetrics;
}

NameList defaultCategorical(std::string_view archive) {
  if (!isArchiveTable(archive)) return {};
  NameList out{"JobqdName", "Owner", "User", "GlobalJobId"};
  if (archive == kJobMetrics) out.push_back("Key");
  return out;
}

NameList zoneAttrs(std::string_view archive) {
  if (archive == kHistory) return {"CompletionDate", "EnteredHistoryTime"};
  if (archive == kEpochHistory) return {"EpochWriteDate", "EnteredHistoryTime"};
  if (archive == kJobMetrics) return {"SampleTime"};
  return {};
}

std::string evictionAttr(std::string_view archive) {
  if (archive == kHistory) return "EnteredHistoryTime";
  if (archive == kEpochHistory) return "EpochWriteDate";
  if (archive == kJobMetrics) return "SampleTime";
  return {};
}

// Checks against the growing result, so repeats within b are dropped too, while repeats already in
// a stay: {x, x} and {y, Y, z} give {x, x, y, z}.
NameList unionNames(const NameList& a, const NameList& b) {
  NameList out = a;
  for (const auto& n : b)
    if (!hasFold(out, n)) out.push_back(n);
  return out;
}

// The two kinds are matched separately: a name indexed only by value still counts as missing when
// it is wanted as categorical.
std::pair<NameList, NameList> missingIndexes(const std::function<std::pair<NameList, NameList>()>& indexed,
                                             const NameList& wantCategorical, const NameList& wantValue) {
  auto [cat, val] = indexed();
  std::pair<NameList, NameList> out;
  for (const auto& n : wantCategorical)
    if (!hasFold(cat, n)) out.first.push_back(n);
  for (const auto& n : wantValue)
    if (!hasFold(val, n)) out.second.push_back(n);
  return out;
}

void setMaxAge(rovel::db::ArchiveTable& archive, std::string_view name, double seconds,
               const std::shared_ptr<velmarkit::logging::Logger>& logger) {
  // Starts from the stored retention because SetRetention takes the whole struct; the size limit
  // and other fields must go back unchanged.
  rovel::collections::Retention r = archive.Retention();
  const std::string attr = evictionAttr(name);
  const auto want = rovel::db::durationFromSeconds(seconds);
  // Any limit at or below 0 is "none", which the store holds as 0.
  if (r.MaxAge == want && (!(seconds > 0) || r.MaxAgeAttr == attr)) return;
  r.MaxAge = want;
  // With no limit the stored attribute is left alone, so going from 3600 on Other to 0 leaves 0 on
  // Other.
  if (seconds > 0) r.MaxAgeAttr = attr;
  if (auto s = archive.SetRetention(r); !s)
    logError(logger, "federate: setting archive age limit", "archive", name, "max_age_seconds", seconds, "err",
             s.error());
}

namespace {

void logRequireChange(const base::Result<bool>& changed, const char* kind, const std::string& name,
                      const NameList& attrs, const std::shared_ptr<velmarkit::logging::Logger>& logger) {
  if (!changed) {
    logError(logger, "federate: setting required schema attributes", kind, name, "err", changed.error());
  } else if (*changed) {
    logInfo(logger, "federate: required schema attributes set", kind, name, "attrs", listText(attrs), "note",
            "the next maintenance pass adopts the re-derived schema; sealed segments are then rewritten onto it a "
            "budgeted number per pass");
  }
}

// Reports a creation failure through failed and then leaves out untouched. After a failed settings
// write the archive is still added to out.
void ensureArchive(rovel::db::Catalog& catalog, const std::string& name,
                   const std::shared_ptr<velmarkit::logging::Logger>& logger, WaitGroup& wg,
                   const ArchiveOptions& opts, hubTables& out, base::Status& failed) {
  TableStorage storage;
  if (auto it = opts.Storage.find(name); it != opts.Storage.end()) {
    storage = it->second;
  } else {
    // GroupSchemaCount has no general option, so it stays 0 unless an override sets it.
    storage.ExtraCategorical = opts.ExtraCategorical;
    storage.ExtraValue = opts.ExtraValue;
    storage.SegmentSize = opts.SegmentSize;
  }
  NameList value = unionNames({"ClusterId"}, storage.ExtraValue);
  NameList categorical = unionNames(defaultCategorical(name), storage.ExtraCategorical);
  // An attribute wanted both ways becomes a value index only: with Owner in ExtraValue, the
  // default categorical Owner is removed here.
  std::erase_if(categorical, [&](const std::string& n) { return hasFold(value, n); });

  rovel::db::ArchiveConfig cfg;
  cfg.SegmentSize = storage.SegmentSize;
  cfg.CategoricalAttrs = categorical;
  cfg.ValueAttrs = value;
  cfg.ZoneAttrs = zoneAttrs(name);
  cfg.GroupSchemaCount = storage.GroupSchemaCount;
  // For job_metrics the list stays empty, and the SetSchemaRequireAttrs call below then clears any
  // list an existing archive holds.
  if (name != kJobMetrics) cfg.SchemaRequireAttrs = opts.SchemaRequireAttrs;

  auto created = catalog.CreateArchiveTable(name, cfg);
  if (!created) {
    failed = std::unexpected(base::Error::Wrap("federate: creating archive " + name, created.error()));
    return;
  }
  std::shared_ptr<rovel::db::ArchiveTable> archive = *created;

  // A new archive already has the indexes from cfg; one that existed before can lack some.
  auto [missCat, missVal] = missingIndexes([&] { return archive->IndexedAttrs(); }, categorical, value);
  if (!missCat.empty() || !missVal.empty()) {
    // Counted before the thread starts, so a Wait by the caller can't return ahead of the
    // backfill. The thread shares ownership of the archive but only refers to wg, which must
    // outlive it.
    wg.Add();
    try {
      std::thread([archive, name, missCat, missVal, logger, &wg] {
        logInfo(logger, "federate: backfilling archive indexes", "archive", name, "categorical", listText(missCat),
                "value", listText(missVal));
        (void)archive->AddIndex(missCat, missVal);
        wg.Done();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to spare: the next run start computes the missing indexes
      // again and retries.
      wg.Done();
      logError(logger, "federate: backfilling archive indexes", "archive", name, "err", e.what());
    }
  }

  logRequireChange(archive->SetSchemaRequireAttrs(cfg.SchemaRequireAttrs), "archive", name, cfg.SchemaRequireAttrs,
                   logger);

  std::int64_t max = 0, target = 0;
  if (auto it = opts.MaxBytes.find(name); it != opts.MaxBytes.end()) max = it->second;
  if (auto it = opts.TargetBytes.find(name); it != opts.TargetBytes.end()) target = it->second;
  // A missing or non-positive target becomes the cap less a quarter, with the quarter rounded
  // down: 1000 gives 750, 4097 gives 4097 - 1024 = 3073, and 1 stays 1.
  if (target < 1 && max > 0) target = max - max / 4;
  const std::string evict = evictionAttr(name);
  rovel::collections::Retention r = archive->Retention();
  // The eviction attribute is stored even when no size limit is set. An archive left out of
  // MaxBytes has its stored cap reset to 0.
  if (r.MaxBytes != max || r.TargetBytes != target || r.EvictByAttr != evict) {
    r.MaxBytes = max;
    r.TargetBytes = target;
    r.EvictByAttr = evict;
    if (auto s = archive->SetRetention(r); !s)
      logError(logger, "federate: setting archive size limit", "archive", name, "max_bytes", max, "target_bytes",
               target, "evict_by", evict, "err", s.error());
  }

  // Unlike the size limit, an age limit is left as stored when MaxAge has no entry for the
  // archive. setMaxAge reads the retention again, so it keeps the size fields just written.
  if (auto it = opts.MaxAge.find(name); it != opts.MaxAge.end()) setMaxAge(*archive, name, it->second, logger);
  out.archives[name] = std::move(archive);
}

}  // namespace

base::Result<hubTables> ensureTables(rovel::db::Catalog& catalog, const NameList& names,
                                     std::shared_ptr<velmarkit::logging::Logger> logger, WaitGroup& wg,
                                     const ArchiveOptions& opts) {
  hubTables out;
  auto sources = catalog.CreateTableOpts(kSourcesTable, rovel::db::TableOptions{});
  if (!sources)
    return std::unexpected(base::Error::Wrap("federate: creating " + std::string(kSourcesTable), sources.error()));
  out.sources = *sources;
  for (const auto& name : names) {
    if (isArchiveTable(name)) {
      base::Status failed;
      ensureArchive(catalog, name, logger, wg, opts, out, failed);
      if (!failed) return std::unexpected(failed.error());
      continue;
    }
    auto t = catalog.CreateTableOpts(name, rovel::db::TableOptions{});
    if (!t) return std::unexpected(base::Error::Wrap("federate: creating " + name, t.error()));
    if (name == "jobs") {
      // Missing indexes are added here on the calling thread, not in the background as for
      // archives.
      auto [cat, val] = missingIndexes([&] { return (*t)->IndexedAttrs(); }, {"JobqdName", "User"}, {"JobStatus"});
      if (!cat.empty() || !val.empty()) (void)(*t)->AddIndex(cat, val);
      // The mirrored jobs table keeps the same attributes typed as the
      // member's own jobs table does.
      logRequireChange((*t)->SetSchemaRequireAttrs(opts.SchemaRequireAttrs), "table", name, opts.SchemaRequireAttrs,
                       logger);
    }
    out.mutables[name] = *t;
  }
  return out;
}

}  // namespace federate
