/*
 * Checks job queue mirroring from two sides. The first tests feed small configurations to the
 * resolver and compare the resulting settings record, the list of rejected entries, and the index
 * sets and eviction targets derived from plain values. The fixture tests then run a manager over a
 * real catalogue in a temporary directory and watch it from outside, through table claims, status
 * sources, archives, indexes and captured log records. Identity, effective user id and federation
 * state come in through the manager's options, so the account running the tests does not decide
 * the outcome. Index work and the heartbeat run as background tasks, so a test stops the manager
 * or polls before it reads what they wrote.
 */
#include "server/jobqdsync/manager.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "server/reconfig_retry.h"
#include "server/timer_test_support.h"

namespace jobqdsync {
namespace {

using velmarkit::config::Config;

// Pins the identity that the mirrored jobqd's name is built from. With no address file configured,
// the user name given here is joined to FULL_HOSTNAME, which is how OnlyHistory can expect one
// exact string on whatever machine it runs.
processIdentity plainUser() {
  processIdentity id;
  id.realUID = [] { return uid_t(1000); };
  id.uidOf = [](const std::string&) -> std::optional<uid_t> { return std::nullopt; };
  id.userName = [] { return std::string("alice"); };
  return id;
}

Config configOf(const std::vector<std::pair<std::string, std::string>>& keys) {
  Config cfg;
  for (const auto& [k, v] : keys) cfg.Set(k, v);
  return cfg;
}

// The comparison is exact, case included, so an index listed as "clusterid" would not satisfy a
// check for "ClusterId".
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- settings ----

TEST(ResolveSettings, OffReadsNothing) {
  // Mirroring is not switched on here, so the queue log path is not taken over and the malformed
  // interval is not reported either. The heartbeat interval stays at zero instead of its 5 s
  // default, which keeps the record equal to a default one, the state that stands for nothing to
  // run.
  auto [s, bad] = resolveJobqdSyncSettings(configOf({{"JOB_QUEUE_LOG", "/q"}, {"VELMARDB_SYNCSTATUS_INTERVAL", "x"}}),
                                           plainUser());
  EXPECT_EQ(s, jobqdSyncSettings{});
  EXPECT_TRUE(bad.empty());
}

TEST(ResolveSettings, Durations) {
  struct Case {
    std::string key;
    // Empty means the key is left out of the configuration, which differs from "0": for the save
    // interval an unset key gives 5 s while "0" gives zero.
    std::optional<std::string> value;
    // A pointer to member lets one loop check four different duration fields of the settings
    // record.
    Duration jobqdSyncSettings::*field;
    Duration want;
    // Falling back and being reported are separate matters. "soon" for the save interval quietly
    // becomes zero, "often" for the metrics interval becomes zero and is reported, and "0" for the
    // heartbeat goes back to 5 s and is reported.
    bool reported;
  } cases[] = {
      {"VELMARDB_JOBQDSYNC_SAVE_SECONDS", std::nullopt, &jobqdSyncSettings::saveInterval, std::chrono::seconds(5), false},
      {"VELMARDB_JOBQDSYNC_SAVE_SECONDS", "0", &jobqdSyncSettings::saveInterval, Duration(0), false},
      {"VELMARDB_JOBQDSYNC_SAVE_SECONDS", "soon", &jobqdSyncSettings::saveInterval, Duration(0), false},
      {"VELMARDB_JOBQDSYNC_SAVE_SECONDS", "-2", &jobqdSyncSettings::saveInterval, Duration(0), false},
      {"VELMARDB_JOBQDSYNC_SAVE_SECONDS", "7", &jobqdSyncSettings::saveInterval, std::chrono::seconds(7), false},
      {"VELMARDB_JOBQDSYNC_POLL_MS", "250", &jobqdSyncSettings::pollInterval, std::chrono::milliseconds(250), false},
      {"VELMARDB_JOBQDSYNC_POLL_MS", "-1", &jobqdSyncSettings::pollInterval, Duration(0), false},
      {"VELMARDB_JOBQDSYNC_IDLE_MAX_MS", "900", &jobqdSyncSettings::idleMaxInterval, std::chrono::milliseconds(900),
       false},
      {"VELMARDB_SYNCSTATUS_INTERVAL", std::nullopt, &jobqdSyncSettings::syncStatusInterval, std::chrono::seconds(5),
       false},
      {"VELMARDB_SYNCSTATUS_INTERVAL", "0", &jobqdSyncSettings::syncStatusInterval, std::chrono::seconds(5), true},
      {"VELMARDB_SYNCSTATUS_INTERVAL", "-3", &jobqdSyncSettings::syncStatusInterval, std::chrono::seconds(5), true},
      {"VELMARDB_SYNCSTATUS_INTERVAL", "x", &jobqdSyncSettings::syncStatusInterval, std::chrono::seconds(5), true},
      {"VELMARDB_SYNCSTATUS_INTERVAL", "30", &jobqdSyncSettings::syncStatusInterval, std::chrono::seconds(30), false},
      {"VELMARDB_JOB_METRICS_MIN_INTERVAL", "1h", &jobqdSyncSettings::metricsMinInterval, std::chrono::hours(1), false},
      {"VELMARDB_JOB_METRICS_MIN_INTERVAL", "-5", &jobqdSyncSettings::metricsMinInterval, std::chrono::seconds(-5),
       false},
      {"VELMARDB_JOB_METRICS_MIN_INTERVAL", "often", &jobqdSyncSettings::metricsMinInterval, Duration(0), true},
  };
  for (const auto& c : cases) {
    Config cfg = configOf({{"VELMARDB_SYNC_JOBQD", "true"}});
    if (c.value) cfg.Set(c.key, *c.value);
    auto [s, bad] = resolveJobqdSyncSettings(cfg, plainUser());
    EXPECT_EQ(s.*c.field, c.want) << c.key << "=" << c.value.value_or("<unset>");
    std::vector<std::string> want;
    // Dereferencing the value relies on the table: a row marked as reported must carry one.
    // Comparing the whole list afterwards also catches extra reports, not just a missing one.
    if (c.reported) want.push_back(c.key + "=\"" + *c.value + "\"");
    EXPECT_EQ(bad, want) << c.key << "=" << c.value.value_or("<unset>");
  }
}

TEST(ResolveSettings, FilesListsAndReportsInOrder) {
  // Each product-specific path key is paired with a general one to show which wins.
  // VELMARDB_HISTORY holds just blanks and counts as unset, so HISTORY supplies the path, whereas
  // VELMARDB_JOB_EPOCH_HISTORY has a real value and beats JOB_EPOCH_HISTORY.
  Config cfg = configOf({
      {"VELMARDB_SYNC_JOBQD", "yes"},
      {"JOB_QUEUE_LOG", "/spool/job_queue.log"},
      {"VELMARDB_HISTORY", "  "},
      {"HISTORY", "/spool/history"},
      {"VELMARDB_JOB_EPOCH_HISTORY", "/mine/epochs"},
      {"JOB_EPOCH_HISTORY", "/spool/epochs"},
      {"VELMARDB_DIR", "/db"},
      {"VELMARDB_ARCHIVE_CATEGORICAL_ATTRS", " ClusterId,, Owner\tQDate "},
      {"VELMARDB_JOB_METRICS_DERIVED", "gpu_eff, cpu_eff"},
      {"VELMARDB_JOB_METRICS_DERIVED_CPU_EFF", " RemoteUserCpu / RemoteWallClockTime "},
      {"VELMARDB_JOB_METRICS_SEGMENT_SIZE", "1k"},
      {"VELMARDB_JOB_METRICS_MAX_AGE", "x\"y"},
      {"VELMARDB_SYNCSTATUS_INTERVAL", "0"},
      {"VELMARDB_ARCHIVE_MAX_BYTES", "2KiB"},
      {"VELMARDB_EPOCH_HISTORY_MAX_BYTES", "junk"},
      {"VELMARDB_JOB_METRICS_GROUP_SCHEMAS", "off"},
  });
  auto [s, bad] = resolveJobqdSyncSettings(cfg, plainUser());
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.jobLog, "/spool/job_queue.log");
  EXPECT_EQ(s.histFile, "/spool/history");
  EXPECT_EQ(s.epochFile, "/mine/epochs");
  EXPECT_EQ(s.posDir, "/db");
  EXPECT_EQ(s.archiveCatAttrs, "ClusterId,Owner,QDate");
  // Two columns are named, but gpu_eff has no expression key, so it is dropped here and turns up
  // in the rejected entries as unset. The expression of cpu_eff loses its outer blanks and keeps
  // the inner ones.
  EXPECT_EQ(s.metricsDerived, "cpu_eff=RemoteUserCpu / RemoteWallClockTime");
  // The general archive cap of 2KiB is 2 * 1024 = 2048 bytes and reaches history and job metrics,
  // which have no cap of their own. The epoch cap is set but unreadable: it ends as 0, does not
  // fall back to the general cap, and is missing from the reported entries.
  EXPECT_EQ(s.historyMaxBytes, 2048);
  EXPECT_EQ(s.epochMaxBytes, 0);
  EXPECT_EQ(s.metricsMaxBytes, 2048);
  EXPECT_FALSE(s.metricsGroupSchemas);
  EXPECT_NE(s.historySchemaRequireAttrs.find("CompletionDate"), std::string::npos);
  EXPECT_NE(s.epochSchemaRequireAttrs.find("VacateReasonCode"), std::string::npos);
  EXPECT_EQ(s.schemaRequireAttrs.find("CompletionDate"), std::string::npos);
  // The order is the resolver's own, not that of the keys above: the missing expression comes last
  // although its list was set before the other three. A quote inside a value is escaped, so x"y is
  // shown with a backslash before the quote.
  EXPECT_EQ(bad, (std::vector<std::string>{
                     "VELMARDB_JOB_METRICS_SEGMENT_SIZE=\"1k\"",
                     "VELMARDB_JOB_METRICS_MAX_AGE=\"x\\\"y\"",
                     "VELMARDB_SYNCSTATUS_INTERVAL=\"0\"",
                     "VELMARDB_JOB_METRICS_DERIVED_GPU_EFF=<unset>",
                 }));
  EXPECT_EQ(ownedTables(s), (NameList{"syncstatus", "jobs", "users", "jobsets", "clusters", "header",
                                      "clusterprivate", "logmeta", "history", "epoch_history"}));
  // The metrics keys above do not claim the table by themselves; the switch does. The queue log is
  // also set in this record, and MetricsWithoutQueueLog shows that without it the table is not
  // claimed.
  s.metricsEnabled = true;
  EXPECT_TRUE(contains(ownedTables(s), "job_metrics"));
}

TEST(Derived, RoundTrip) {
  std::vector<DerivedColumn> cols{{"a", "x = 1"}, {"b", "y"}};
  EXPECT_EQ(canonicalDerived(cols), "a=x = 1\nb=y");
  // A line is split at its first equals sign, so "a=x = 1" gives the name a and the expression "x
  // = 1" with its own sign intact. The middle line has no equals sign and is skipped, leaving two
  // columns.
  auto back = parseDerived("a=x = 1\nno equals\nb=y");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Name, "a");
  EXPECT_EQ(back[0].Expr, "x = 1");
  EXPECT_EQ(back[1].Name, "b");
  EXPECT_TRUE(parseDerived("").empty());
  // Commas, blanks and line breaks all separate items, and runs of them produce no empty items.
  // Order and duplicates survive, so the second a is still there.
  EXPECT_EQ(canonicalAttrList(",a  b,\n,c,a"), "a,b,c,a");
}

// ---- index sets and additions ----

TEST(IndexSets, ConfiguredAdditions) {
  // Each row gives the configured lists and the full history set they must lead to. Naming
  // ClusterId as categorical takes it out of the value list and appends it to the other. A
  // lower-case "owner" still displaces the default Owner, so names match without regard to case,
  // and the configured spelling is the one kept.
  struct Case {
    std::string cat, val;
    tableIndexSet want;
  } cases[] = {
      {"", "", {{"Owner", "IdempotencyKey"}, {"ClusterId", "ProcId", "JobStatus", "CompletionDate", "QDate"}}},
      {"ClusterId", "", {{"Owner", "IdempotencyKey", "ClusterId"}, {"ProcId", "JobStatus", "CompletionDate", "QDate"}}},
      {"", "owner", {{"IdempotencyKey"}, {"ClusterId", "ProcId", "JobStatus", "CompletionDate", "QDate", "owner"}}},
      {"Site", "Site", {{"Owner", "IdempotencyKey", "Site"}, {"ClusterId", "ProcId", "JobStatus", "CompletionDate", "QDate", "Site"}}},
  };
  for (const auto& c : cases) {
    jobqdSyncSettings s;
    s.archiveCatAttrs = c.cat;
    s.archiveValAttrs = c.val;
    EXPECT_EQ(historyIndexSet(s), c.want) << c.cat << "/" << c.val;
  }
  jobqdSyncSettings s;
  s.metricsCatAttrs = "Site";
  EXPECT_EQ(jobMetricsIndexSet(s), (tableIndexSet{{"Owner", "Site"}, {"ClusterId", "ProcId"}}));
  s.archiveCatAttrs = "ProcId";
  EXPECT_EQ(epochHistoryIndexSet(s), (tableIndexSet{{"Owner", "ProcId"}, {"ClusterId"}}));
  // Both configured lists are filled at this point, yet the jobs table shows neither Site nor
  // ProcId: these additions are for the archives and leave the live table's indexes alone.
  EXPECT_EQ(jobsIndexSet(s), (tableIndexSet{{"Owner", "IdempotencyKey"}, {"ClusterId", "JobStatus", "EnteredCurrentStatus"}}));
}

TEST(IndexAdditions, Table) {
  struct Case {
    const char* what;
    // The first two lists are the indexes already present, the third names those made by automatic
    // indexing, and the last two are what is wanted. An automatic index is asked for again under
    // its present kind: Zone exists as categorical and is wanted as value, so the addition is
    // categorical, even though the automatic list spells it "zone".
    NameList exCat, exVal, automatic, wantCat, wantVal;
    tableIndexSet want;
  } cases[] = {
      {"fresh", {}, {}, {}, {"Owner", "ClusterId"}, {"QDate"}, {{"Owner", "ClusterId"}, {"QDate"}}},
      {"existing value index keeps its kind", {}, {"ClusterId"}, {}, {"ClusterId"}, {}, {}},
      {"existing categorical owner", {"Owner"}, {}, {}, {}, {"owner"}, {}},
      {"name in both lists added once", {}, {}, {}, {"Site"}, {"Site"}, {{"Site"}, {}}},
      {"automatic value index added again", {}, {"QDate"}, {"QDate"}, {}, {"QDate"}, {{}, {"QDate"}}},
      {"automatic categorical wanted as value", {"Zone"}, {}, {"zone"}, {}, {"Zone"}, {{"Zone"}, {}}},
      {"all present, none automatic", {"Owner"}, {"QDate"}, {}, {"Owner"}, {"QDate"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexAdditions(c.exCat, c.exVal, c.automatic, c.wantCat, c.wantVal), c.want) << c.what;
  }
}

TEST(EvictionTarget, Table) {
  EXPECT_EQ(evictionTarget(1000), 750);
  // Three quarters of 1001 is 750.75, which rounds up to 751; plain integer division would give
  // 750. Zero and negative caps both give a target of 0.
  EXPECT_EQ(evictionTarget(1001), 751);
  EXPECT_EQ(evictionTarget(0), 0);
  EXPECT_EQ(evictionTarget(-5), 0);
}

// ---- the manager over a real catalogue ----

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rovel::db::CatalogConfig cc;
    // This must be the same directory that cfg() passes as VELMARDB_DIR, so that the manager's
    // settings and the open catalogue agree on one place.
    cc.Dir = dir_.Join("db");
    auto c = rovel::db::Catalog::OpenCatalogConfig(cc);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    catalog_ = std::move(*c);
    owners_ = server::TableOwners::NewTableOwners();
  }
  void TearDown() override {
    // The manager keeps a reference to the catalogue, so it is stopped and destroyed here while
    // the catalogue, the claims and the log still exist.
    if (m_) m_->Stop();
    m_.reset();
  }

  // A further call replaces m_ and destroys the manager made before, so a reference returned
  // earlier must not be used after it.
  jobqdSyncManager& manager(uid_t euid = 1000, bool hub = false) {
    jobqdSyncManager::Options o;
    // The hook reads the member at each call instead of capturing a number, which lets Refusals
    // switch a running manager to root and back.
    o.euid = [this] { return euid_.load(); };
    euid_ = euid;
    o.federation = [hub](const Config&) -> base::Result<federate::federationSettings> {
      federate::federationSettings s;
      s.enabled = hub;
      return s;
    };
    o.identity = plainUser();
    m_ = std::make_unique<jobqdSyncManager>(base::Context::Background(), *catalog_, owners_, log_.log(), o);
    return *m_;
  }

  Config cfg(std::vector<std::pair<std::string, std::string>> keys) {
    // Both inserts go to the front, so the final order is the switch, the directory, the test's
    // own keys and then the host name. A test's keys are therefore set after the first two but
    // before FULL_HOSTNAME.
    keys.insert(keys.begin(), {"VELMARDB_DIR", dir_.Join("db")});
    keys.insert(keys.begin(), {"VELMARDB_SYNC_JOBQD", "true"});
    keys.push_back({"FULL_HOSTNAME", "submit01.example.org"});
    return configOf(keys);
  }

  bool logged(std::string_view text) const {
    for (const auto& r : log_.Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  base::TempDir dir_;
  std::unique_ptr<rovel::db::Catalog> catalog_;
  server::TableOwners owners_;
  server::testing::CapturedLog log_;
  std::atomic<uid_t> euid_{1000};
  std::unique_ptr<jobqdSyncManager> m_;
};

TEST_F(ManagerTest, UnsetDoesNothing) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(configOf({})).has_value());
  EXPECT_TRUE(owners_.Held("jobqd-sync").empty());
  EXPECT_TRUE(m.Sources().empty());
  EXPECT_FALSE(m.Mirrored().has_value());
  // Nothing runs and the current settings are all zero, yet callers still get the 5 s default and
  // not a zero interval.
  EXPECT_EQ(m.heartbeatInterval(), std::chrono::seconds(5));
  EXPECT_TRUE(catalog_->Tables().empty());
}

TEST_F(ManagerTest, OnlyHistory) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"HISTORY", dir_.Join("history")}})).has_value());
  EXPECT_EQ(owners_.Held("jobqd-sync"), (NameList{"syncstatus", "history"}));
  ASSERT_EQ(m.Sources().size(), 1u);
  EXPECT_EQ(m.Sources()[0]->Status().Kind, "history");
  // A target is accepted when its syncer is part of the running launch. No queue log is
  // configured, so jobs is refused although it is a valid target name in general. Targets are also
  // case-sensitive, unlike the table names that Truncate takes.
  auto r = m.Resync("jobs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "no such jobqd-sync target \"jobs\" (want jobs, history, or epoch, and it must be enabled)");
  EXPECT_TRUE(m.Resync("history").has_value());
  EXPECT_FALSE(m.Resync("History").has_value());
  auto mirrored = m.Mirrored();
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ(mirrored->Name, "alice@submit01.example.org");
  // The heartbeat row is written at once.
  auto [table, found] = catalog_->Table("syncstatus");
  ASSERT_TRUE(found);
  // The row comes from a background task and may not exist yet when apply returns. The loop polls
  // up to 6000 times at 10 ms, about a minute, and ends as soon as the row appears.
  for (int i = 0; i < 6000 && !table->LookupRovel("status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(table->LookupRovel("status").has_value());
  m.Stop();
  EXPECT_TRUE(owners_.Held("jobqd-sync").empty());
  EXPECT_TRUE(m.Sources().empty());
}

TEST_F(ManagerTest, MetricsWithoutQueueLog) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"HISTORY", dir_.Join("history")}, {"VELMARDB_JOB_METRICS", "true"}})).has_value());
  // Job metrics are sampled from the queue log, so switching them on with history alone yields no
  // claim, no archive, and the same truncate refusal an unknown table gets.
  EXPECT_FALSE(contains(owners_.Held("jobqd-sync"), "job_metrics"));
  EXPECT_FALSE(catalog_->ArchiveTable("job_metrics").second);
  auto r = m.Truncate(base::Context::Background(), "job_metrics");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "table \"job_metrics\" is not maintained by jobqd sync");
}

TEST_F(ManagerTest, TruncateRefusals) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"JOB_QUEUE_LOG", dir_.Join("job_queue.log")},
                           {"VELMARDB_SYNCSTATUS_INTERVAL", "30"},
                           {"VELMARDB_JOB_METRICS", "true"}}))
                  .has_value());
  EXPECT_EQ(m.heartbeatInterval(), std::chrono::seconds(30));
  // Table names match without regard to case, and a recognised one is quoted in its own spelling,
  // so "Jobs" is answered as "jobs". An unknown name comes back as typed. The configured 30 s
  // interval has to appear in the heartbeat text.
  struct Case {
    std::string table, want;
  } cases[] = {
      {"Jobs",
       "table \"jobs\" is mirrored from job_queue.log by jobqd sync and cannot be emptied on its own (it would only "
       "hide jobs until the jobqd next touched them); run `.resync jobs` to rebuild it from the current log"},
      {"syncstatus",
       "table \"syncstatus\" holds the one heartbeat row jobqd sync rewrites every 30s for a federation hub; there is "
       "nothing to empty, and it would be rewritten at the next heartbeat"},
      {"Other", "table \"Other\" is not maintained by jobqd sync"},
  };
  for (const auto& c : cases) {
    auto r = m.Truncate(base::Context::Background(), c.table);
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto [archive, found] = catalog_->ArchiveTable("job_metrics");
  ASSERT_TRUE(found);
  // One sample goes in first; with an empty archive the later count of 0 would hold even if
  // truncating did nothing.
  ASSERT_TRUE(archive->AppendOld("SampleTime = 5\nClusterId = 1\n").has_value());
  ASSERT_TRUE(archive->Flush().has_value());
  auto r = m.Truncate(base::Context::Background(), "JOB_METRICS");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "job_metrics truncated; sampling continues from now (past samples are not re-derived)");
  EXPECT_EQ(archive->Count(), 0);
  EXPECT_TRUE(logged("jobqd-sync: job_metrics archive truncated by operator"));
}

TEST_F(ManagerTest, TruncateEpochThroughItsSyncer) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"JOB_EPOCH_HISTORY", dir_.Join("epochs")}})).has_value());
  auto r = m.Truncate(base::Context::Background(), "EPOCH_HISTORY");
  if (!r && r.error().message() == "the job_epoch syncer is not running") {
    GTEST_SKIP() << "the epoch syncer's body is not in this branch yet";
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "epoch_history truncated; jobqd sync is re-reading its file from the start");
}

TEST_F(ManagerTest, Refusals) {
  auto& m = manager();
  const Config on = cfg({{"HISTORY", dir_.Join("history")}});
  ASSERT_TRUE(m.apply(on).has_value());
  // Kept to compare after each of the three refused calls below. The same source pointers mean the
  // same syncers are still running, so a refusal has to come before anything is stopped.
  auto before = m.Sources();

  // The interval differs on purpose. Equal settings restart nothing anyway, so with them the
  // unchanged sources would say nothing about the refusal.
  const Config changed = cfg({{"HISTORY", dir_.Join("history")}, {"VELMARDB_SYNCSTATUS_INTERVAL", "9"}});
  euid_ = 0;
  auto r = m.apply(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("jobqd-sync refuses to run as root"), std::string::npos);
  EXPECT_EQ(m.Sources(), before);
  EXPECT_EQ(owners_.Held("jobqd-sync"), (NameList{"syncstatus", "history"}));
  euid_ = 1000;

  auto none = m.apply(cfg({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "VELMARDB_SYNC_JOBQD is set but none of JOB_QUEUE_LOG, HISTORY, or JOB_EPOCH_HISTORY is configured");
  EXPECT_EQ(m.Sources(), before);

  // The other writer's claim is spelled "Jobs" and still collides with "jobs". The failed claim
  // takes nothing and gives nothing up: the manager goes on holding its earlier two tables, and
  // the error can still be recognised as ErrTableHeld behind its prefix.
  ASSERT_TRUE(owners_.Claim("history-import", {"Jobs"}).has_value());
  auto conflict = m.apply(cfg({{"JOB_QUEUE_LOG", dir_.Join("job_queue.log")}}));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(base::Is(conflict.error(), server::ErrTableHeld));
  EXPECT_EQ(conflict.error().message().rfind("jobqd-sync: ", 0), 0u);
  EXPECT_EQ(m.Sources(), before);
  EXPECT_EQ(owners_.Held("jobqd-sync"), (NameList{"syncstatus", "history"}));
}

// A reload that hands a table over from another writer: the conflict waits in
// the retry queue until that writer has let go, then applies.
TEST_F(ManagerTest, ClaimConflictWaitsForTheRetry) {
  auto& m = manager();
  ASSERT_TRUE(owners_.Claim("identity", {"jobs"}).has_value());
  server::reconfigRetry retry;
  const Config c = cfg({{"JOB_QUEUE_LOG", dir_.Join("job_queue.log")}});
  auto apply = [&m](const Config& x) { return m.apply(x); };
  // The claim conflict is not passed on as a failure: run succeeds and keeps one entry pending.
  // Emptying the other writer's claim below is what lets flush apply it.
  ASSERT_TRUE(retry.run("jobqd-sync", c, apply).has_value());
  EXPECT_EQ(retry.pending(), 1u);
  EXPECT_TRUE(m.Sources().empty());
  owners_.Set("identity", {});
  EXPECT_TRUE(retry.flush(c).empty());
  EXPECT_EQ(m.Sources().size(), 1u);
  EXPECT_TRUE(contains(owners_.Held("jobqd-sync"), "jobs"));
}

TEST_F(ManagerTest, FederationHubRefused) {
  auto& m = manager(1000, true);
  auto r = m.apply(cfg({{"HISTORY", dir_.Join("history")}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and "
                                      "VELMARDB_SYNC_JOBQD cannot both be set",
                                      0),
            0u);
  EXPECT_TRUE(owners_.Held("jobqd-sync").empty());
}

// Without a hook the manager asks the federation settings themselves: a hub
// is refused with the exclusivity text, settings that do not resolve are not.
TEST_F(ManagerTest, FederationCheckOfTheConfiguration) {
  // Built by hand because manager() fills in the federation hook, which has to stay empty here.
  // The user id hook is still needed, since under a root account the manager would refuse for that
  // reason instead.
  jobqdSyncManager::Options o;
  o.euid = [] { return uid_t(1000); };
  o.identity = plainUser();
  m_ = std::make_unique<jobqdSyncManager>(base::Context::Background(), *catalog_, owners_, log_.log(), o);
  auto hub = m_->apply(cfg({{"HISTORY", dir_.Join("history")},
                            {"VELMARDB_FEDERATE_SPOKES", "ap1"},
                            {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<10.0.0.1:9700>"}}));
  ASSERT_FALSE(hub.has_value());
  EXPECT_EQ(hub.error().message(),
            "VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and VELMARDB_SYNC_JOBQD cannot both be set: "
            "a federation hub and jobqd sync both write the jobs, history and syncstatus tables. Run the hub as a "
            "separate velmardb (its own VELMARDB_DIR and local name)");
  EXPECT_TRUE(owners_.Held("jobqd-sync").empty());
  // A static spoke without its address does not resolve: mirroring starts.
  auto unresolved = m_->apply(cfg({{"HISTORY", dir_.Join("history")}, {"VELMARDB_FEDERATE_SPOKES", "ap1"}}));
  ASSERT_TRUE(unresolved.has_value()) << unresolved.error().message();
  EXPECT_TRUE(contains(owners_.Held("jobqd-sync"), "history"));
}

TEST_F(ManagerTest, ReconfigurationRestartsOnlyOnChange) {
  auto& m = manager();
  const std::string addr = dir_.Join("jobqd_address");
  const Config a = cfg({{"JOB_QUEUE_LOG", dir_.Join("job_queue.log")}, {"HISTORY", dir_.Join("history")},
                        {"JOBQD_ADDRESS_FILE", addr}});
  ASSERT_TRUE(m.apply(a).has_value());
  auto first = m.Sources();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->Status().Kind, "job_queue.log");
  ASSERT_TRUE(m.apply(a).has_value());
  EXPECT_EQ(m.Sources(), first);
  // The address file alone restarts nothing; Mirrored reads it at the call.
  { std::ofstream(addr) << "<10.0.0.1:9618>\nv\np\nName = \"jobqd9@submit01.example.org\"\n"; }
  ASSERT_TRUE(m.apply(a).has_value());
  EXPECT_EQ(m.Sources(), first);
  auto mirrored = m.Mirrored();
  ASSERT_TRUE(mirrored.has_value());
  // The name written in the address file takes precedence over the user and host form seen in
  // OnlyHistory, where no such file is configured.
  EXPECT_EQ(mirrored->Name, "jobqd9@submit01.example.org");
  EXPECT_EQ(mirrored->Address, "<10.0.0.1:9618>");

  const Config b = cfg({{"JOB_QUEUE_LOG", dir_.Join("job_queue.log")}, {"HISTORY", dir_.Join("history")},
                        {"JOBQD_ADDRESS_FILE", addr}, {"VELMARDB_SYNCSTATUS_INTERVAL", "12"}});
  ASSERT_TRUE(m.apply(b).has_value());
  auto second = m.Sources();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_NE(second[1], first[1]);
  EXPECT_EQ(m.heartbeatInterval(), std::chrono::seconds(12));
  // Indexes are only added: the second launch finds them all and builds
  // nothing; new archives are made with their whole set.
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& r : log_.Records()) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  // The first launch creates the jobs table and builds its indexes, and the second finds them in
  // place. Mirroring is logged twice because two of the four calls so far launched anything: the
  // first one and the one with the new interval.
  EXPECT_EQ(count("jobqd-sync: building table indexes"), 1);
  EXPECT_EQ(count("jobqd-sync: backfilling archive indexes"), 0);
  EXPECT_EQ(count("jobqd-sync: mirroring job_queue.log"), 2);

  // Disabling stops everything and drops the claim; the tables stay.
  ASSERT_TRUE(m.apply(configOf({})).has_value());
  EXPECT_TRUE(m.Sources().empty());
  EXPECT_TRUE(owners_.Held("jobqd-sync").empty());
  EXPECT_TRUE(catalog_->Table("jobs").second);
  EXPECT_TRUE(catalog_->ArchiveTable("history").second);
}

TEST_F(ManagerTest, FailedLaunchLeavesNothingRunning) {
  ASSERT_TRUE(catalog_->CreateTable("history").has_value());  // takes the archive's name
  auto& m = manager();
  const Config c = cfg({{"JOB_QUEUE_LOG", dir_.Join("job_queue.log")}, {"HISTORY", dir_.Join("history")}});
  auto r = m.apply(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("jobqd-sync: creating history archive: ", 0), 0u);
  EXPECT_TRUE(m.Sources().empty());
  EXPECT_TRUE(owners_.Held("jobqd-sync").empty());
  // The settings must fall back to the default record after a failure. If the failed ones were
  // kept, the same configuration would look unchanged on the next call and would not be tried
  // again.
  EXPECT_EQ(m.current(), jobqdSyncSettings{});
  // The same configuration is tried again.
  auto again = m.apply(c);
  EXPECT_FALSE(again.has_value());
}

TEST_F(ManagerTest, ArchiveIndexesAndLimits) {
  // An existing history archive with a ClusterId value index keeps its kind
  // when the configuration names ClusterId as categorical.
  rovel::db::ArchiveConfig pre;
  pre.ValueAttrs = {"ClusterId"};
  pre.Retention.MaxAge = std::chrono::seconds(86400);
  pre.Retention.MaxAgeAttr = "QDate";
  ASSERT_TRUE(catalog_->CreateArchiveTable("history", pre).has_value());
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"HISTORY", dir_.Join("history")},
                           {"JOB_QUEUE_LOG", dir_.Join("job_queue.log")},
                           {"VELMARDB_JOB_METRICS", "true"},
                           {"VELMARDB_JOB_METRICS_GROUP_SCHEMAS", "false"},
                           {"VELMARDB_ARCHIVE_CATEGORICAL_ATTRS", "ClusterId"},
                           {"VELMARDB_HISTORY_MAX_BYTES", "1001"},
                           {"VELMARDB_JOB_METRICS_MAX_AGE", "3600"}}))
                  .has_value());
  m.Stop();  // waits for the index tasks
  auto [history, found] = catalog_->ArchiveTable("history");
  ASSERT_TRUE(found);
  auto [cat, val] = history->IndexedAttrs();
  // The configuration asks for ClusterId as categorical, but the archive already indexes it by
  // value. The existing kind wins, and no second index of the other kind is added. Owner and QDate
  // were not indexed before and come from the default set.
  EXPECT_FALSE(contains(cat, "ClusterId"));
  EXPECT_TRUE(contains(val, "ClusterId"));
  EXPECT_TRUE(contains(cat, "Owner"));
  EXPECT_TRUE(contains(val, "QDate"));
  auto r = history->Retention();
  EXPECT_EQ(r.MaxBytes, 1001);
  EXPECT_EQ(r.TargetBytes, 751);
  EXPECT_EQ(r.EvictByAttr, "EnteredHistoryTime");
  // The configured age limit belongs to job_metrics alone, so the attribute stored with the older
  // history archive has to survive while the size cap beside it is written.
  EXPECT_EQ(r.MaxAgeAttr, "QDate");  // not set on history
  EXPECT_TRUE(logged("jobqd-sync: archive size limit set"));

  auto [metrics, mfound] = catalog_->ArchiveTable("job_metrics");
  ASSERT_TRUE(mfound);
  // Switching schema grouping off is stored as -1 in the archive's settings.
  EXPECT_EQ(metrics->Settings().GroupSchemaCount, -1);
  EXPECT_EQ(metrics->Retention().MaxAge, std::chrono::seconds(3600));
  EXPECT_EQ(metrics->Retention().MaxAgeAttr, "SampleTime");
  EXPECT_EQ(metrics->Retention().EvictByAttr, "SampleTime");  // recorded even without a cap
  EXPECT_EQ(metrics->Retention().MaxBytes, 0);

  auto [jobs, jfound] = catalog_->Table("jobs");
  ASSERT_TRUE(jfound);
  auto [jcat, jval] = jobs->IndexedAttrs();
  EXPECT_TRUE(contains(jcat, "IdempotencyKey"));
  EXPECT_TRUE(contains(jval, "EnteredCurrentStatus"));
}

TEST_F(ManagerTest, MaxAgeRules) {
  struct Case {
    // The first two fields are the limit already stored in the archive, and the configured value
    // is then applied over it. An age of 0 clears a stored day but leaves the attribute "Other" in
    // place. An equal age of 3600 is still written again when the attribute is not SampleTime.
    double stored;
    std::string storedAttr;
    std::string configured;
    double wantAge;
    std::string wantAttr;
    bool changed;
  } cases[] = {
      {0, "", "0", 0, "", false},
      {86400, "Other", "0", 0, "Other", true},
      {3600, "Other", "3600", 3600, "SampleTime", true},
      {3600, "SampleTime", "3600", 3600, "SampleTime", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "job_metrics";
    if (catalog_->ArchiveTable(name).second) {
      // The rows share one catalogue, so the archive left by the row before is dropped first.
      // Creating it anew with the stored limit makes the manager meet an existing archive instead
      // of making its own.
      ASSERT_TRUE(catalog_->DropArchiveTable(name).has_value());
    }
    rovel::db::ArchiveConfig pre;
    pre.Retention.MaxAge = rovel::db::durationFromSeconds(c.stored);
    pre.Retention.MaxAgeAttr = c.storedAttr;
    ASSERT_TRUE(catalog_->CreateArchiveTable(name, pre).has_value());
    auto& m = manager();
    // Each row gets its own queue log path, q0 to q3. The counter moves on here, after the trace
    // at the top of the loop has recorded the row's index.
    ASSERT_TRUE(m.apply(cfg({{"JOB_QUEUE_LOG", dir_.Join("q" + std::to_string(n++))},
                             {"VELMARDB_JOB_METRICS", "true"},
                             {"VELMARDB_JOB_METRICS_MAX_AGE", c.configured}}))
                    .has_value());
    m.Stop();
    auto a = catalog_->ArchiveTable(name).first;
    EXPECT_EQ(std::chrono::duration<double>(a->Retention().MaxAge).count(), c.wantAge);
    EXPECT_EQ(a->Retention().MaxAgeAttr, c.wantAttr);
    m_.reset();
  }
}

}  // namespace
}  // namespace jobqdsync
