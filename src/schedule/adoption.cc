// Adoption of the "schedules" table: whether the scheduler runs a table, ADOPT
// SCHEDULES, and the re-examination of a table that was not adopted.
//
// A table is run only when the meta record in schedule_meta carries the token
// the trust store holds; anything else (rows restored from another server,
// written by hand, or left while the trust file was lost) would execute
// statements nobody here asked for.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "schedule/scheduler.h"

namespace schedule {

namespace {

constexpr std::string_view kAdvice =
    "inspect its rows (SELECT * FROM schedules); if they are this daemon's schedules, ADOPT SCHEDULES keeps "
    "them";

// The store's own keys start with a NUL byte, so "\0sys" is one and "sys" is not. An empty key has
// no first byte to read, which is why it is ruled out first; it counts as an ordinary key.
bool isSystemKey(std::string_view key) { return !key.empty() && key.front() == '\0'; }

// The catalog's schedules table, or null when it has none.
std::shared_ptr<rovel::db::DB> schedulesTable(rovel::db::Catalog& catalog) {
  auto [table, ok] = catalog.Table(kSchedulesTable);
  return ok ? table : nullptr;
}

}  // namespace

std::vector<std::string> NotAdoptedClasses() { return {"foreign", "no_token", "trust_file", "mismatch"}; }

// A missing table, a null table handle and a missing record all give a null pointer and false, so
// callers see one case, "no record".
std::pair<std::shared_ptr<rovel::Rovel>, bool> Scheduler::metaRecord() {
  auto [table, ok] = cfg_.Catalog->Table(kMetaTable);
  if (!ok || !table) return {nullptr, false};
  auto tree = table->LookupRovel(kMetaKey);
  if (!tree || !*tree) return {nullptr, false};
  return {rovel::Rovel::FromAST(*tree), true};
}

// Two empty strings mean the table does not stand in the way: it is absent, trusted, or has no
// ordinary rows. Otherwise the pair is the class and a message for the user. The order of the
// tests decides the class, so "foreign" comes before any look at the token.
std::pair<std::string, std::string> Scheduler::AdoptionState() {
  auto table = schedulesTable(*cfg_.Catalog);
  if (!table) return {};
  auto [meta, found] = metaRecord();
  if (found && cfg_.Trust->Trusts(meta.get())) return {};
  // The count leaves out the store's system keys; an empty table is harmless
  // and becomes the scheduler's at its first row write.
  if (table->Len() <= 0) return {};
  if (!found) {
    return {"foreign", fmt::format("a table named {} already exists and holds rows this scheduler did not write; "
                                   "drop or rename that table, then retry",
                                   kSchedulesTable)};
  }
  // A token that is absent, empty or not a string, such as the integer 42, falls through to
  // "no_token" below.
  const auto token = meta->EvaluateAttrString(kAdoptionTokenAttr);
  if (token && !token->empty()) {
    // The store's own problem is reported ahead of a mismatch, because a store that cannot be used
    // says nothing about whether the record's token is right.
    if (auto problem = cfg_.Trust->Problem(); !problem.empty()) {
      return {"trust_file", fmt::format("the daemon's record of which {} it trusts is unusable ({}), so the {} "
                                        "table's schedules are not run; {}",
                                        kMetaTable, problem, kSchedulesTable, kAdvice)};
    }
    const std::string where = cfg_.Trust->Path().empty() ? "the daemon's trust store" : cfg_.Trust->Path();
    return {"mismatch", fmt::format("the {} record's adoption token does not match {}, so the {} table's "
                                    "schedules are not run; {}",
                                    kMetaTable, where, kSchedulesTable, kAdvice)};
  }
  return {"no_token", fmt::format("the {} record of the {} table carries no adoption token (it was written by "
                                  "v0.33 or v0.34, or not by this daemon), so its schedules are not run; {}",
                                  kMetaTable, kSchedulesTable, kAdvice)};
}

std::string Scheduler::Adoptable() { return AdoptionState().second; }

bool Scheduler::HasMetaRecord() { return metaRecord().second; }

// Order matters here: the claim comes before any write, the stamp before the reload, and the
// reload before due times are moved. mu_ is held from the second check to the end, so the
// scheduler's state is not seen half changed under that lock.
base::Result<std::string> Scheduler::Adopt(std::string_view by) {
  if (!Active()) return std::unexpected(ErrNotWritable);
  std::lock_guard lock(mu_);
  VELMAR_TRY(usableLocked());
  if (!schedulesTable(*cfg_.Catalog)) {
    return std::unexpected(base::Errorf("there is no {} table to adopt", kSchedulesTable));
  }
  const std::string cls = AdoptionState().first;
  // An empty class alone is not enough to stop. If foreign_ is still set, the table was found
  // unusable earlier and has become free since, so the claim, stamp and reload below still have to
  // happen.
  if (cls.empty() && foreign_.empty()) {
    return fmt::format("ADOPT SCHEDULES: the {} table is already this scheduler's", kSchedulesTable);
  }
  if (cls == "foreign") {
    return std::unexpected(base::Errorf(
        "the {} table was not created by a scheduler ({} holds no record of it) and is writable by any session, "
        "so it cannot be adopted; drop or rename it, or empty it, and CREATE SCHEDULE takes the name",
        kSchedulesTable, kMetaTable));
  }
  if (cfg_.Claim) VELMAR_TRY_CTX(cfg_.Claim(), fmt::format("claiming the {} table", kSchedulesTable));
  VELMAR_ASSIGN_OR_RETURN(auto meta, [&]() -> base::Result<std::shared_ptr<rovel::db::DB>> {
    auto opened = cfg_.Catalog->CreateTable(kMetaTable);
    if (!opened) return std::unexpected(base::Error::Wrap(fmt::format("opening {}", kMetaTable), opened.error()));
    return opened;
  }());
  const Time at = now();
  // If stamping fails, the return here leaves foreign_ and loaded_ as they were, so the table
  // stays held and the command can be repeated.
  VELMAR_TRY(stampMeta(*meta, *cfg_.Trust, at));

  foreign_.clear();
  loaded_ = false;
  loadLocked();
  int64_t unusable = 0;
  // Unusable rows stay in entries_ and are part of the total, but get no new due time. For the
  // others max only moves a time later: an hourly schedule due two hours ago moves to one hour
  // from now.
  for (auto& [key, e] : entries_) {
    if (!e->broken.empty()) {
      unusable++;
      continue;
    }
    // Overdue schedules wait one interval: nobody here has seen them run yet.
    e->nextDue = std::max(e->nextDue, at + e->def.Every);
  }
  const auto loaded = static_cast<int64_t>(entries_.size());
  say(velmarkit::logging::kLevelInfo, "schedules adopted", "by", by, "schedules", loaded, "unusable", unusable);
  return fmt::format(
      "ADOPT SCHEDULES: {} schedule(s) in {} are now this scheduler's ({} unusable; they keep their definitions "
      "and status, and each runs next one interval from now)",
      loaded, kSchedulesTable, unusable);
}

// The caller holds mu_. Does nothing unless an earlier load set foreign_; then it asks again and
// either refreshes the stored message or enables schedules.
base::Status Scheduler::recheckForeignLocked() {
  if (foreign_.empty()) return {};
  if (auto message = Adoptable(); !message.empty()) {
    foreign_ = message;
    return std::unexpected(base::Errorf("schedules are unavailable: {}", message));
  }
  // foreign_ is still set at this point, so a refused claim leaves schedules unavailable and the
  // next call tries again.
  if (cfg_.Claim) {
    VELMAR_TRY_CTX(cfg_.Claim(), fmt::format("schedules are unavailable: claiming the {} table", kSchedulesTable));
  }
  say(velmarkit::logging::kLevelInfo, "the schedules table is free; schedules are enabled");
  foreign_.clear();
  loaded_ = false;
  loadLocked();
  return {};
}

// Works on the stored rows, not on entries_, and leaves the meta record alone, so dropping a row
// does not adopt the table. Names match without regard to case, so one call may remove several
// rows.
base::Result<std::string> Scheduler::dropHeldLocked(std::string_view name) {
  auto noSuch = [&] { return std::unexpected(base::Errorf("no such schedule: {}", name)); };
  auto table = schedulesTable(*cfg_.Catalog);
  if (!table) return noSuch();
  std::vector<std::string> keys;
  for (auto& key : table->Keys()) {
    if (isSystemKey(key)) continue;
    auto tree = table->LookupRovel(key);
    if (!tree || !*tree) continue;
    const auto def = fromAd(*rovel::Rovel::FromAST(*tree)).first;
    if (equalFold(def.Name.empty() ? std::string_view(key) : std::string_view(def.Name), name)) {
      keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) return noSuch();
  // The matching keys were gathered first and go in one transaction, so the table is not changed
  // during the scan. A failed commit returns before anything is logged as dropped.
  auto txn = table->Begin();
  for (const auto& key : keys) txn->DestroyRovel(key);
  VELMAR_TRY_CTX(txn->Commit(), fmt::format("removing schedule {}", name));
  const auto rows = static_cast<int64_t>(keys.size());
  say(velmarkit::logging::kLevelInfo, "schedule dropped from the held schedules table", "name", name, "rows", rows);
  const std::string removed = rows == 1 ? std::string("its row") : fmt::format("its {} rows", rows);
  return fmt::format("DROP SCHEDULE {} ({} removed from the {} table, which is still not adopted; it never ran here)",
                     name, removed, kSchedulesTable);
}

}  // namespace schedule
