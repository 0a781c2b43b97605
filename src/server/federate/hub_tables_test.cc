/*
 * Runs ensureTables against a catalog in a temporary directory, and once against one in memory,
 * then reads the results back from the tables. The Hub fixture opens its catalog through a
 * FaultFs, whose rename count shows whether settings were written, while LogCapture shows which
 * changes and backfills took place. Some tests prepare an existing table first, and some run again
 * to see that a repeated run changes nothing.
 */
#include "server/federate/hub_tables.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/fault_fs.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "server/federate/log_capture_test_support.h"

namespace federate {
namespace {

using rovel::db::Catalog;

using testing::attr;
using testing::LogCapture;

// Members are destroyed in reverse order, so the catalog goes before the fs it points to and the
// directory it writes in.
struct Hub {
  base::TempDir tmp;
  base::FaultFs fs{base::PosixFs()};
  std::unique_ptr<Catalog> cat;
  Hub() { reopen(); }
  void reopen() {
    // The old catalog is let go before the same directory is opened again.
    cat.reset();
    rovel::db::CatalogConfig c;
    c.Dir = tmp.Join("db");
    c.Fs = &fs;
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    EXPECT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
  }
  // Waits for the backfill threads before returning, so a test can read indexes and captured log
  // records at once. The null logger sends records to the default log, where LogCapture picks them
  // up.
  base::Result<hubTables> ensure(const NameList& names, const ArchiveOptions& o = {}) {
    WaitGroup wg;
    auto t = ensureTables(*cat, names, nullptr, wg, o);
    wg.Wait();
    return t;
  }
};

const NameList kAll{"jobs", "syncstatus", "history", "epoch_history", "job_metrics"};

// A repeat in the first list stays, one in the second is dropped whatever its case, and the first
// spelling met is kept.
TEST(HubTables, UnionNames) {
  struct Case {
    NameList a, b, want;
  } cases[] = {
      {{}, {}, {}},
      {{"A"}, {"a", "B"}, {"A", "B"}},
      {{"x", "x"}, {"y", "Y", "z"}, {"x", "x", "y", "z"}},
      {{}, {"c", "C", "c"}, {"c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unionNames(c.a, c.b), c.want);
}

// Indexed names match in any case and order, and the result keeps the spelling and order of the
// wanted lists: with a indexed, wanting A and B reports B.
TEST(HubTables, MissingIndexes) {
  struct Case {
    NameList cat, val, wantCat, wantVal, missCat, missVal;
  } cases[] = {
      {{}, {}, {"A", "B"}, {"C"}, {"A", "B"}, {"C"}},
      {{"a"}, {"c"}, {"A", "B"}, {"C"}, {"B"}, {}},
      // A value index does not stand in for a categorical one.
      {{}, {"a"}, {"A"}, {"a"}, {"A"}, {}},
      {{"b", "a"}, {}, {"A", "B"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [mc, mv] = missingIndexes([&] { return std::make_pair(c.cat, c.val); }, c.wantCat, c.wantVal);
    EXPECT_EQ(mc, c.missCat);
    EXPECT_EQ(mv, c.missVal);
  }
}

TEST(HubTables, Kinds) {
  for (auto n : {"history", "epoch_history", "job_metrics"}) EXPECT_TRUE(isArchiveTable(n)) << n;
  // History with a capital is not an archive, since isArchiveTable compares exactly.
  for (auto n : {"jobs", "syncstatus", "History", "federation_sources"}) EXPECT_FALSE(isArchiveTable(n)) << n;
}

TEST(HubTables, CreatesEverything) {
  Hub h;
  ArchiveOptions o;
  // The checks below expect this list back in another order and in lower case, as clusterid,
  // owner.
  o.SchemaRequireAttrs = {"Owner", "ClusterId"};
  auto t = h.ensure(kAll, o);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->sources);
  EXPECT_EQ(h.cat->Table(kSourcesTable).first, t->sources);
  EXPECT_EQ(t->mutables.size(), 2u);
  EXPECT_EQ(t->archives.size(), 3u);
  ASSERT_TRUE(t->mutables.count("jobs") && t->mutables.count("syncstatus"));
  auto [jc, jv] = t->mutables["jobs"]->IndexedAttrs();
  // An empty pair means that no wanted index is missing; extra indexes would not show.
  EXPECT_EQ(missingIndexes([&] { return std::make_pair(jc, jv); }, {"JobqdName", "User"}, {"JobStatus"}),
            (std::pair<NameList, NameList>{}));
  auto [sc, sv] = t->mutables["syncstatus"]->IndexedAttrs();
  EXPECT_TRUE(sc.empty() && sv.empty());
  // The mirrored jobs table keeps the required attributes typed as a member's
  // jobs table does; the bookkeeping table has none.
  EXPECT_EQ(t->mutables["jobs"]->SchemaRequireAttrs(), (NameList{"clusterid", "owner"}));
  EXPECT_TRUE(t->mutables["syncstatus"]->SchemaRequireAttrs().empty());

  // The empty require list for job_metrics reflects that ensureArchive withholds the option from
  // it.
  struct Want {
    std::string name;
    NameList cat, zone, require;
    std::string evict;
  } want[] = {
      {"history", {"JobqdName", "Owner", "User", "GlobalJobId"}, {"CompletionDate", "EnteredHistoryTime"},
       {"clusterid", "owner"}, "EnteredHistoryTime"},
      {"epoch_history", {"JobqdName", "Owner", "User", "GlobalJobId"}, {"EpochWriteDate", "EnteredHistoryTime"},
       {"clusterid", "owner"}, "EpochWriteDate"},
      {"job_metrics", {"JobqdName", "Owner", "User", "GlobalJobId", "Key"}, {"SampleTime"}, {}, "SampleTime"},
  };
  for (const auto& w : want) {
    auto& a = t->archives[w.name];
    ASSERT_TRUE(a) << w.name;
    auto [c, v] = a->IndexedAttrs();
    EXPECT_EQ(missingIndexes([&] { return std::make_pair(c, v); }, w.cat, {"ClusterId"}),
              (std::pair<NameList, NameList>{}))
        << w.name;
    EXPECT_EQ(a->ZoneAttrs(), w.zone) << w.name;
    EXPECT_EQ(a->SchemaRequireAttrs(), w.require) << w.name;  // the store keeps them folded
    auto r = a->Retention();
    EXPECT_EQ(r.EvictByAttr, w.evict) << w.name;
    EXPECT_EQ(r.MaxBytes, 0);
    EXPECT_EQ(r.TargetBytes, 0);
  }
}

TEST(HubTables, SecondRunOpensTheSameTablesAndDoesNothingMore) {
  Hub h;
  // Capturing from before the first run also shows that new archives come with their indexes and
  // need no backfill.
  LogCapture logs;
  auto first = h.ensure(kAll);
  ASSERT_TRUE(first);
  // The rename count stands in for settings writes: it must not move during the second run.
  int renames = h.fs.Calls(base::FaultFs::Op::kRename);
  auto second = h.ensure(kAll);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->sources, first->sources);
  for (const auto& [n, t] : first->mutables) EXPECT_EQ(second->mutables[n], t) << n;
  for (const auto& [n, a] : first->archives) EXPECT_EQ(second->archives[n], a) << n;
  EXPECT_EQ(h.fs.Calls(base::FaultFs::Op::kRename), renames);  // no settings written
  EXPECT_TRUE(logs.with("federate: backfilling archive indexes").empty());
  EXPECT_TRUE(logs.with("federate: required schema attributes set").empty());

  // After a restart too.
  first = {};
  second = {};
  // The earlier results hold shared pointers to tables of the old catalog, so they are cleared
  // before it is replaced.
  h.reopen();
  auto third = h.ensure(kAll);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->archives.size(), 3u);
  EXPECT_TRUE(logs.with("federate: backfilling archive indexes").empty());
}

TEST(HubTables, ExistingArchiveGetsMissingIndexesInTheBackground) {
  Hub h;
  rovel::db::ArchiveConfig bare;
  // Owner is the one default already indexed, so the log record must list the other three, and
  // ClusterId ahead of the extra ProcId.
  bare.CategoricalAttrs = {"Owner"};
  ASSERT_TRUE(h.cat->CreateArchiveTable("history", bare));
  LogCapture logs;
  ArchiveOptions o;
  o.ExtraValue = {"ProcId"};
  auto t = h.ensure({"history"}, o);
  ASSERT_TRUE(t) << t.error().message();
  auto recs = logs.with("federate: backfilling archive indexes");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(attr(recs[0], "archive"), "history");
  EXPECT_EQ(attr(recs[0], "categorical"), "[JobqdName User GlobalJobId]");
  EXPECT_EQ(attr(recs[0], "value"), "[ClusterId ProcId]");
  auto [c, v] = t->archives["history"]->IndexedAttrs();
  EXPECT_EQ(missingIndexes([&] { return std::make_pair(c, v); }, {"JobqdName", "Owner", "User", "GlobalJobId"},
                           {"ClusterId", "ProcId"}),
            (std::pair<NameList, NameList>{}));
}

// For history, unionNames drops owner as a repeat of Owner, and ensureArchive then removes Owner
// from the categorical list because the value list has it. For job_metrics the override's empty
// value list leaves Owner categorical, and Site from the general options doesn't reach it.
TEST(HubTables, ExtraListsAndStorageOverride) {
  Hub h;
  ArchiveOptions o;
  o.ExtraValue = {"Owner"};           // a default categorical becomes a value index only
  o.ExtraCategorical = {"owner", "Site"};  // another case of a default adds nothing
  o.Storage["job_metrics"] = TableStorage{{"Node"}, {}, 0, 0};  // replaces the lists entirely
  auto t = h.ensure({"history", "job_metrics"}, o);
  ASSERT_TRUE(t) << t.error().message();
  auto [hc, hv] = t->archives["history"]->IndexedAttrs();
  auto has = [](const NameList& l, std::string_view n) { return std::find(l.begin(), l.end(), n) != l.end(); };
  EXPECT_FALSE(has(hc, "Owner"));
  EXPECT_FALSE(has(hc, "owner"));
  EXPECT_TRUE(has(hv, "Owner"));
  EXPECT_TRUE(has(hc, "Site"));
  auto [mc, mv] = t->archives["job_metrics"]->IndexedAttrs();
  EXPECT_TRUE(has(mc, "Owner"));
  EXPECT_TRUE(has(mc, "Node"));
  EXPECT_FALSE(has(mc, "Site"));
  EXPECT_FALSE(has(mv, "Owner"));
}

// A target of 0 counts as unset and is derived from the cap, but a positive one is stored as
// given, even above the cap (5000 against 1000) or without one (7). For 4097 the derived target is
// 4097 - 1024 = 3073, and for 1 it is 1 - 0 = 1.
TEST(HubTables, SizeLimits) {
  struct Case {
    std::optional<std::int64_t> max, target;
    std::int64_t wantMax, wantTarget;
  } cases[] = {
      {1000, std::nullopt, 1000, 750}, {1, std::nullopt, 1, 1}, {1000, 5000, 1000, 5000},
      {1000, 0, 1000, 750},            {std::nullopt, 7, 0, 7}, {std::nullopt, std::nullopt, 0, 0},
      {4097, std::nullopt, 4097, 3073},
  };
  for (const auto& c : cases) {
    // A fresh hub per case keeps limits stored by one case out of the next.
    Hub h;
    ArchiveOptions o;
    if (c.max) o.MaxBytes["history"] = *c.max;
    if (c.target) o.TargetBytes["history"] = *c.target;
    auto t = h.ensure({"history"}, o);
    ASSERT_TRUE(t) << t.error().message();
    auto r = t->archives["history"]->Retention();
    EXPECT_EQ(r.MaxBytes, c.wantMax);
    EXPECT_EQ(r.TargetBytes, c.wantTarget);
    EXPECT_EQ(r.EvictByAttr, "EnteredHistoryTime");
  }
}

// The differing eviction attribute alone causes the first write. The next run finds all three
// compared fields equal and writes nothing.
TEST(HubTables, EvictionAttributeIsWrittenOnceWithoutSizeSettings) {
  Hub h;
  rovel::db::ArchiveConfig cfg;
  cfg.Retention.EvictByAttr = "Other";
  cfg.Retention.MaxSegments = 9;
  ASSERT_TRUE(h.cat->CreateArchiveTable("epoch_history", cfg));
  int before = h.fs.Calls(base::FaultFs::Op::kRename);
  auto t = h.ensure({"epoch_history"});
  ASSERT_TRUE(t);
  auto r = t->archives["epoch_history"]->Retention();
  EXPECT_EQ(r.EvictByAttr, "EpochWriteDate");
  EXPECT_EQ(r.MaxSegments, 9);  // the other fields stay
  int after = h.fs.Calls(base::FaultFs::Op::kRename);
  EXPECT_GT(after, before);
  ASSERT_TRUE(h.ensure({"epoch_history"}));
  EXPECT_EQ(h.fs.Calls(base::FaultFs::Op::kRename), after);
}

// Each case stores a starting limit and attribute, then calls setMaxAge with x. A matching limit
// on the wrong attribute still causes a write, but when there is no limit before or after, a
// different attribute does not. Turning the limit off, by 0 or by -5, stores 0 and keeps the
// attribute.
TEST(HubTables, AgeLimits) {
  using std::chrono::seconds;
  struct Case {
    double current;
    std::string currentAttr;
    double x;
    bool writes;
    double wantSeconds;
    std::string wantAttr;
  } cases[] = {
      {3600, "EnteredHistoryTime", 3600, false, 3600, "EnteredHistoryTime"},
      {3600, "Other", 3600, true, 3600, "EnteredHistoryTime"},
      {0, "Other", 0, false, 0, "Other"},
      {0, "", 60, true, 60, "EnteredHistoryTime"},
      {3600, "Other", 0, true, 0, "Other"},
      {3600, "Other", -5, true, 0, "Other"},
  };
  for (const auto& c : cases) {
    Hub h;
    auto t = h.ensure({"history"});
    ASSERT_TRUE(t);
    auto& a = *t->archives["history"];
    auto r = a.Retention();
    r.MaxAge = rovel::db::durationFromSeconds(c.current);
    r.MaxAgeAttr = c.currentAttr;
    ASSERT_TRUE(a.SetRetention(r));
    // Taken after the setup write above, so that only setMaxAge is counted.
    int before = h.fs.Calls(base::FaultFs::Op::kRename);
    setMaxAge(a, "history", c.x);
    EXPECT_EQ(h.fs.Calls(base::FaultFs::Op::kRename) > before, c.writes) << c.current << " " << c.x;
    auto got = a.Retention();
    EXPECT_EQ(got.MaxAge, rovel::db::durationFromSeconds(c.wantSeconds)) << c.current << " " << c.x;
    EXPECT_EQ(got.MaxAgeAttr, c.wantAttr) << c.current << " " << c.x;
  }
}

// The size step stores the eviction attribute first and setMaxAge then rereads the retention, so
// both must be present at the end.
TEST(HubTables, AgeLimitFromOptions) {
  Hub h;
  ArchiveOptions o;
  o.MaxAge["job_metrics"] = 86400;
  auto t = h.ensure({"job_metrics"}, o);
  ASSERT_TRUE(t);
  auto r = t->archives["job_metrics"]->Retention();
  EXPECT_EQ(r.MaxAge, std::chrono::seconds(86400));
  EXPECT_EQ(r.MaxAgeAttr, "SampleTime");
  EXPECT_EQ(r.EvictByAttr, "SampleTime");
}

TEST(HubTables, RequiredAttributesClearedForJobMetrics) {
  Hub h;
  rovel::db::ArchiveConfig cfg;
  cfg.SchemaRequireAttrs = {"Owner"};
  ASSERT_TRUE(h.cat->CreateArchiveTable("job_metrics", cfg));
  LogCapture logs;
  ArchiveOptions o;
  o.SchemaRequireAttrs = {"Owner"};
  auto t = h.ensure({"job_metrics", "history"}, o);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->archives["job_metrics"]->SchemaRequireAttrs().empty());
  auto set = logs.with("federate: required schema attributes set");
  // Only job_metrics changes: its old list is cleared, while history is created with the list
  // already in its config.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(attr(set[0], "archive"), "job_metrics");
  EXPECT_EQ(attr(set[0], "attrs"), "[]");
  // A changed list is applied to the existing archive at the next run.
  o.SchemaRequireAttrs = {"Owner", "User"};
  ASSERT_TRUE(h.ensure({"history"}, o));
  // t comes from the first run, yet sees the new list because both runs share one open table.
  EXPECT_EQ(t->archives["history"]->SchemaRequireAttrs(), (NameList{"owner", "user"}));
  EXPECT_EQ(logs.with("federate: required schema attributes set").size(), 2u);
  // The same list again changes nothing and logs nothing.
  ASSERT_TRUE(h.ensure({"history", "job_metrics"}, o));
  EXPECT_EQ(logs.with("federate: required schema attributes set").size(), 2u);
}

// Covers a name already taken by the other kind of table, tried both ways, and an archive in a
// catalog held in memory. Messages are matched by prefix because the wrapped store error follows.
TEST(HubTables, Failures) {
  Hub h;
  ASSERT_TRUE(h.cat->CreateTable("history"));
  auto t = h.ensure({"jobs", "history"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().rfind("federate: creating archive history: ", 0), 0u) << t.error().message();
  // Tables made before the failure stay.
  EXPECT_TRUE(h.cat->Table("jobs").second);

  rovel::db::ArchiveConfig cfg;
  ASSERT_TRUE(h.cat->CreateArchiveTable("syncstatus", cfg));
  auto u = h.ensure({"syncstatus"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message().rfind("federate: creating syncstatus: ", 0), 0u) << u.error().message();

  Hub mem;
  rovel::db::CatalogConfig c;  // in memory: archives need a persistent catalog
  auto inMemory = Catalog::OpenCatalogConfig(std::move(c));
  ASSERT_TRUE(inMemory);
  WaitGroup wg;
  auto v = ensureTables(**inMemory, {"history"}, nullptr, wg, {});
  // The wait is due after a failure too, since backfills started before it would still refer to
  // wg.
  wg.Wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("federate: creating archive history: ", 0), 0u) << v.error().message();
}

}  // namespace
}  // namespace federate
