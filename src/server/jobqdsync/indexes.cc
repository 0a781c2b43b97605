// The indexes and storage limits of the mirrored tables, brought into line at
// every launch. Indexes are only ever added; limits are written again from the
// configuration each time.
#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "server/jobqdsync/manager.h"
#include "server/settings.h"
#include "velmarkit/logging/logger.h"

namespace jobqdsync {

namespace logging = velmarkit::logging;

namespace {

// Attribute names that differ only in ASCII case count as one attribute throughout the index code.
// An empty list matches nothing.
bool hasFold(const NameList& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return base::AsciiEqualFold(n, name); });
}

// The spelling that arrives first is kept: adding "owner" to a list holding "Owner" changes
// nothing.
void addOnce(NameList& list, const std::string& name) {
  if (!hasFold(list, name)) list.push_back(name);
}

std::string joined(const NameList& list) {
  std::string out;
  for (const auto& n : list) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

const tableIndexSet kJobs{{"Owner", "IdempotencyKey"}, {"ClusterId", "JobStatus", "EnteredCurrentStatus"}};
const tableIndexSet kHistory{{"Owner", "IdempotencyKey"}, {"ClusterId", "ProcId", "JobStatus", "CompletionDate", "QDate"}};
const tableIndexSet kEpochHistory{{"Owner"}, {"ClusterId", "ProcId"}};
const tableIndexSet kJobMetrics{{"Owner"}, {"ClusterId", "ProcId"}};

}  // namespace

// Merges configured attributes into a built-in set, with the configuration deciding the kind. With
// Owner categorical and extraVal holding "owner", Owner leaves the categorical list and "owner"
// joins the value list. Built-in names come first in each list, and repeats are dropped.
tableIndexSet tableIndexSet::with(const NameList& extraCat, const NameList& extraVal) const {
  tableIndexSet out;
  for (const auto& n : categorical) {
    // A built-in name moves only if the configuration lists it under the other kind alone. Listed
    // under both, it stays here and is added there too; indexAdditions later settles on one kind.
    if (hasFold(extraVal, n) && !hasFold(extraCat, n)) continue;
    addOnce(out.categorical, n);
  }
  for (const auto& n : extraCat) addOnce(out.categorical, n);
  for (const auto& n : value) {
    if (hasFold(extraCat, n) && !hasFold(extraVal, n)) continue;
    addOnce(out.value, n);
  }
  for (const auto& n : extraVal) addOnce(out.value, n);
  return out;
}

tableIndexSet jobsIndexSet(const jobqdSyncSettings&) { return kJobs.with({}, {}); }
tableIndexSet historyIndexSet(const jobqdSyncSettings& s) {
  return kHistory.with(server::splitAttrList(s.archiveCatAttrs), server::splitAttrList(s.archiveValAttrs));
}
tableIndexSet epochHistoryIndexSet(const jobqdSyncSettings& s) {
  return kEpochHistory.with(server::splitAttrList(s.archiveCatAttrs), server::splitAttrList(s.archiveValAttrs));
}
// The metrics archive takes extra categorical attributes from the settings but no extra value
// attributes.
tableIndexSet jobMetricsIndexSet(const jobqdSyncSettings& s) {
  return kJobMetrics.with(server::splitAttrList(s.metricsCatAttrs), {});
}

// Works out what to pass to AddIndex without ever changing the kind of an existing index. An
// attribute already indexed is left out, unless that index is automatic, in which case it is asked
// for again under the kind it has. With Owner categorical, QDate an automatic value index,
// wantedCat {Owner, QDate} and wantedVal {ProcId}, the result is value {QDate, ProcId} and nothing
// categorical.
tableIndexSet indexAdditions(const NameList& existingCat, const NameList& existingVal, const NameList& automatic,
                             const NameList& wantedCat, const NameList& wantedVal) {
  tableIndexSet add;
  auto consider = [&](const std::string& name, bool fromCat) {
    // Checks both lists, so a name is added once even if it is wanted under both kinds. A new name
    // then becomes categorical, because wantedCat is walked first.
    if (hasFold(add.categorical, name) || hasFold(add.value, name)) return;
    if (hasFold(existingCat, name)) {
      if (hasFold(automatic, name)) add.categorical.push_back(name);
      return;
    }
    if (hasFold(existingVal, name)) {
      if (hasFold(automatic, name)) add.value.push_back(name);
      return;
    }
    (fromCat ? add.categorical : add.value).push_back(name);
  };
  for (const auto& n : wantedCat) consider(n, true);
  for (const auto& n : wantedVal) consider(n, false);
  return add;
}

// Three quarters of the cap, rounded up: 100 gives 75 and 10 gives 8. Subtracting a quarter avoids
// the overflow that multiplying a large cap by three could cause. A cap of zero or less gives 0.
std::int64_t evictionTarget(std::int64_t cap) { return cap <= 0 ? 0 : cap - cap / 4; }

// Finds how many segments lack an index on each attribute by explaining an equality query on it.
// An attribute with no index, a failed explain or a plan other than "indexed" gets no entry, which
// is different from an entry of 0.
std::map<std::string, std::int64_t> archiveIndexCoverage(rovel::db::ArchiveTable& archive,
                                                        const NameList& attributes) {
  std::map<std::string, std::int64_t> out;
  auto [cat, val] = archive.IndexedAttrs();
  for (const auto& a : attributes) {
    std::string probe;
    // The probe's literal follows the index kind, a string for categorical and a number for value.
    // The query is only explained, so it need not match any record.
    if (hasFold(cat, a)) {
      probe = a + " == " + base::Quote("velmardb coverage probe");
    } else if (hasFold(val, a)) {
      probe = a + " == -1";
    } else {
      continue;
    }
    auto plan = archive.Explain(probe);
    if (!plan || plan->Plan != "indexed") continue;
    out[a] = plan->UnindexedSegments;
  }
  return out;
}

// Adds the missing indexes at once but leaves the rebuild to a background task, so launch does not
// wait for it. Nothing is started when no index is missing or AddIndex returns false. The task
// holds its own reference to the table but a plain pointer to the manager, which must therefore
// outlive its tasks.
void jobqdSyncManager::reconcileTableIndexes(const base::ContextPtr& ctx, const std::shared_ptr<rovel::db::DB>& table,
                                             const std::string& name, const tableIndexSet& wanted,
                                             const std::shared_ptr<taskCounter>& tasks) {
  auto [cat, val] = table->IndexedAttrs();
  NameList automatic;
  for (const auto& i : table->IndexSizes().PerIndex) {
    if (i.Auto) automatic.push_back(i.Attr);
  }
  tableIndexSet add = indexAdditions(cat, val, automatic, wanted.categorical, wanted.value);
  if (add.categorical.empty() && add.value.empty()) return;
  if (!table->AddIndex(add.categorical, add.value)) return;
  if (ctx->Done()) return;
  startTask(tasks, [this, table, name, add] {
    logger_->Info(logging::General, "jobqd-sync: building table indexes", "table", name, "categorical",
                  joined(add.categorical), "value", joined(add.value));
    table->Reindex();
  });
}

// Unlike the table version, AddIndex itself runs inside the task. The task starts even when there
// is nothing to add, because the coverage report is due at every launch.
void jobqdSyncManager::reconcileArchiveIndexes(const base::ContextPtr& ctx,
                                               const std::shared_ptr<rovel::db::ArchiveTable>& archive,
                                               const std::string& name, const tableIndexSet& wanted,
                                               const std::shared_ptr<taskCounter>& tasks) {
  auto [cat, val] = archive->IndexedAttrs();
  tableIndexSet add = indexAdditions(cat, val, archive->AutoIndexNames(), wanted.categorical, wanted.value);
  if (ctx->Done()) return;
  startTask(tasks, [this, archive, name, add, wanted] {
    if (!add.categorical.empty() || !add.value.empty()) {
      // The stale count is taken before and after AddIndex so that the two log lines show how far
      // the backfill got.
      auto [staleBefore, segments] = archive->StaleIndexSegments();
      logger_->Info(logging::General, "jobqd-sync: backfilling archive indexes", "archive", name, "categorical",
                    joined(add.categorical), "value", joined(add.value), "segments", segments, "stale_before",
                    staleBefore);
      if (archive->AddIndex(add.categorical, add.value)) {
        auto [staleAfter, segs] = archive->StaleIndexSegments();
        logger_->Info(logging::General, "jobqd-sync: archive index backfill finished", "archive", name,
                      "categorical", joined(add.categorical), "value", joined(add.value), "segments", segs,
                      "stale_after", staleAfter, "left_by_horizon", archive->StaleIndexSegmentsByPolicy());
      }
    }
    NameList all = wanted.categorical;
    all.insert(all.end(), wanted.value.begin(), wanted.value.end());
    reportArchiveIndexCoverage(*archive, name, all);
  });
}

// Logs one warning naming the attributes that have unindexed segments, for example
// "QDate=3,Owner=1", and stays silent when there are none.
void jobqdSyncManager::reportArchiveIndexCoverage(rovel::db::ArchiveTable& archive, const std::string& name,
                                                  const NameList& attributes) {
  auto coverage = archiveIndexCoverage(archive, attributes);
  NameList items;
  NameList seen;
  for (const auto& a : attributes) {
    if (hasFold(seen, a)) continue;
    seen.push_back(a);
    // This lookup is case-sensitive. It works because archiveIndexCoverage stores its counts under
    // the spelling given in the same attributes list.
    auto it = coverage.find(a);
    if (it != coverage.end() && it->second > 0) items.push_back(fmt::format("{}={}", a, it->second));
  }
  if (items.empty()) return;
  logger_->Warn(logging::General, "jobqd-sync: archive indexes do not cover every segment", "archive", name,
                "unindexed_segments", joined(items), "sealed_segments", archive.StaleIndexSegments().second, "note",
                "segments sealed before an index was added and outside the backfill horizon are scanned in full for "
                "that attribute; `.explain` shows the per-query breakdown");
}

// A setting of 0 leaves the archive's present budget alone, and an equal value is neither written
// nor logged.
void jobqdSyncManager::applyArchiveRowGroupBytes(rovel::db::ArchiveTable& archive, const std::string& name,
                                                 const jobqdSyncSettings& s) {
  const std::int64_t bytes = s.archiveRowGroupBytes;
  const std::int64_t was = archive.RowGroupBytes();
  if (bytes == 0 || bytes == was) return;
  if (auto st = archive.SetRowGroupBytes(bytes); !st) {
    logger_->Error(logging::General, "jobqd-sync: setting archive row-group budget", "archive", name, "bytes", bytes,
                   "err", st.error());
    return;
  }
  logger_->Info(logging::General, "jobqd-sync: archive row-group budget set", "archive", name, "bytes", bytes, "was",
                was, "note", "applies to segments sealed from now on; existing segments keep their layout");
}

// The setter has three outcomes: an error is logged, true means the list changed and is logged,
// and false means it already matched and passes quietly.
void jobqdSyncManager::applySchemaRequire(const std::string& name, const NameList& attrs,
                                          const std::function<base::Result<bool>(const NameList&)>& setter) {
  auto changed = setter(attrs);
  if (!changed) {
    logger_->Error(logging::General, "jobqd-sync: setting required schema attributes", "table", name, "attrs",
                   joined(attrs), "err", changed.error());
    return;
  }
  if (*changed) {
    logger_->Info(logging::General, "jobqd-sync: required schema attributes set", "table", name, "attrs",
                  joined(attrs), "note",
                  "the next maintenance pass adopts the re-derived schema; sealed segments are then rewritten onto "
                  "it a budgeted number per pass");
  }
}

// Changes the size fields on a copy of the current retention, so that the age limit set by
// applyArchiveMaxAge survives. A cap of 1000 is stored with a target of 750. A cap of 0 is written
// too, with target 0, unlike a row-group budget of 0.
void jobqdSyncManager::applyArchiveMaxBytes(rovel::db::ArchiveTable& archive, const std::string& name,
                                            std::int64_t cap, const std::string& evictBy) {
  rovel::collections::Retention r = archive.Retention();
  const std::int64_t target = evictionTarget(cap);
  // All three fields are compared, so a change of the eviction attribute alone is still written.
  if (r.MaxBytes == cap && r.TargetBytes == target && r.EvictByAttr == evictBy) return;
  const std::int64_t was = r.MaxBytes;
  r.MaxBytes = cap;
  r.TargetBytes = target;
  r.EvictByAttr = evictBy;
  if (auto st = archive.SetRetention(r); !st) {
    logger_->Error(logging::General, "jobqd-sync: setting archive size limit", "archive", name, "max_bytes", cap,
                   "err", st.error());
    return;
  }
  logger_->Info(logging::General, "jobqd-sync: archive size limit set", "archive", name, "max_bytes", cap,
                "target_bytes", target, "evict_by", evictBy, "was", was, "note",
                "segments holding the oldest " + evictBy + " are dropped past the cap, at a seal and on the "
                "maintenance pass");
}

// The counterpart of applyArchiveMaxBytes for the age fields; it too starts from the stored
// retention so as to keep the size limit.
void jobqdSyncManager::applyArchiveMaxAge(rovel::db::ArchiveTable& archive, const std::string& name, double age) {
  rovel::collections::Retention r = archive.Retention();
  const double stored = std::chrono::duration<double>(r.MaxAge).count();
  // With an age of 0 the attribute does not matter, so it is neither compared nor replaced. With a
  // positive age, a matching limit measured on another attribute is still rewritten to use
  // SampleTime.
  if (stored == age && (age == 0 || r.MaxAgeAttr == "SampleTime")) return;
  r.MaxAge = rovel::db::durationFromSeconds(age);
  if (age > 0) r.MaxAgeAttr = "SampleTime";
  if (auto st = archive.SetRetention(r); !st) {
    logger_->Error(logging::General, "jobqd-sync: setting archive age limit", "archive", name, "max_age_seconds", age,
                   "err", st.error());
    return;
  }
  logger_->Info(logging::General, "jobqd-sync: archive age limit set", "archive", name, "max_age_seconds", age, "was",
                stored, "attr", r.MaxAgeAttr);
}

}  // namespace jobqdsync
