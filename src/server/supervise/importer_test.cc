#include "server/supervise/importer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "rovel/db/catalog.h"
#include "server/supervise/child_test_support.h"
#include "tolvan/security/session_cache.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using velmarkit::config::Config;

using testing::cfgOf;

// Hands the result of JobsFromConfig on without checking it, so a broken job list reaches
// resolveImporterSettings as an error and can be tested through this helper too.
importerSettings settingsOf(const Config& c) {
  return resolveImporterSettings(c, JobsFromConfig([&c](std::string_view k) { return c.Get(k); }));
}

TEST(ImporterSettings, SwitchJobsAndDefaults) {
  const Config jobs = cfgOf({{"VELMARDB_HISTORY_IMPORT", "b a"},
                             {"VELMARDB_HISTORY_IMPORT_A_POOL", "cm.example.org"},
                             {"VELMARDB_HISTORY_IMPORT_B_POOL", "cm.example.org"},
                             {"VELMARDB_HISTORY_IMPORT_B_SOURCE", "epoch"},
                             {"LOG", "/var/log/velmar"}});
  auto s = settingsOf(jobs);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.user, "velmar");
  EXPECT_EQ(s.binOverride, "");
  EXPECT_EQ(s.logDir, "/var/log/velmar");
  // The configuration lists b before a; jobs and targets come back sorted by name, and tables()
  // follows the order of the targets.
  EXPECT_EQ(s.jobs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.targets, (std::vector<std::string>{"a=history", "b=epoch_history"}));
  EXPECT_EQ(s.tables(), (std::vector<std::string>{"history", "epoch_history"}));
  // Neither timeout is configured here, so these are the defaults.
  EXPECT_EQ(s.livenessTimeout, 90s);
  EXPECT_EQ(s.gracefulTimeout, 30s);

  struct Case {
    std::optional<const char*> value;
    bool enabled;
  };
  // Leaving the switch unset keeps the importer on. Only certain spellings turn it on when it is
  // set: "True" and "YES" do, while "on" and the mixed "tRuE" do not.
  for (const Case& c : {Case{std::nullopt, true}, Case{"True", true}, Case{"YES", true}, Case{"on", false},
                        Case{"false", false}, Case{"tRuE", false}}) {
    // Each row starts from a fresh copy, so a value set for one row cannot reach the next, which
    // matters for rows that set nothing.
    Config cfg = jobs;
    if (c.value) cfg.Set("VELMARDB_MANAGE_HISTORY_IMPORT", *c.value);
    EXPECT_EQ(settingsOf(cfg).enabled, c.enabled) << c.value.value_or("<unset>");
  }
  // No jobs, or a job list that fails, gives all-zero settings.
  EXPECT_EQ(settingsOf(Config{}), importerSettings{});
  Config dup = jobs;
  dup.Set("VELMARDB_HISTORY_IMPORT", "a A");
  EXPECT_EQ(settingsOf(dup), importerSettings{});

  Config set = jobs;
  set.Set("VELMARDB_HISTORY_IMPORT_USER", "alice");
  // An empty binary setting counts as unset, and the path is then taken from HISTORY_IMPORT.
  set.Set("VELMARDB_HISTORY_IMPORT_BINARY", "");
  set.Set("HISTORY_IMPORT", "/opt/velmar/bin/importer");
  // A negative timeout is passed over in favour of the default 90 s, while the 7 below is taken as
  // given.
  set.Set("VELMARDB_HISTORY_IMPORT_LIVENESS_SECONDS", "-5");
  set.Set("VELMARDB_HISTORY_IMPORT_SHUTDOWN_SECONDS", "7");
  auto t = settingsOf(set);
  EXPECT_EQ(t.user, "alice");
  EXPECT_EQ(t.binOverride, "/opt/velmar/bin/importer");
  EXPECT_EQ(t.livenessTimeout, 90s);
  EXPECT_EQ(t.gracefulTimeout, 7s);

  importerSettings shared;
  // tables() drops repeats by exact spelling and keeps the order of first appearance: history
  // occurs twice and is listed once, and History stays because its case differs.
  shared.targets = {"a=history", "b=History", "c=history", "d=other"};
  EXPECT_EQ(shared.tables(), (std::vector<std::string>{"history", "History", "other"}));
}

TEST(ImporterSettings, FilesOfAJob) {
  // A non-empty LOG wins, then a non-empty second argument, then /tmp. Null and empty arguments
  // are treated alike, and so are an unset and an empty LOG.
  EXPECT_EQ(importLogDir(Config{}, nullptr), "/tmp");
  EXPECT_EQ(importLogDir(Config{}, ""), "/tmp");
  EXPECT_EQ(importLogDir(Config{}, "/var/tmp"), "/var/tmp");
  EXPECT_EQ(importLogDir(cfgOf({{"LOG", ""}}), "/var/tmp"), "/var/tmp");
  EXPECT_EQ(importLogDir(cfgOf({{"LOG", "/log"}}), "/var/tmp"), "/log");
  EXPECT_EQ(cursorFilePath("/tmp", "hist"), "/tmp/history-import-hist.cursors.json");
  EXPECT_EQ(statusFilePath("/tmp", "hist"), "/tmp/history-import-hist.status.json");
}

// An importer manager over the ownership registry of a served database,
// running the stand-in as its importer.
class ImportSupervised : public testing::WithManager<importerManager> {
 protected:
  void SetUp() override {
    ServedDatabase::SetUp();
    // A fatal assertion returns only from the function it is in, so without this check the set-up
    // would go on with members the base class had not prepared.
    if (HasFatalFailure()) return;
    // The settings name nobody as the children's user, and a child keeps its cursor and status
    // files here, so the directory has to be writable for other users.
    logDir = testing::sharedTempDir(0777);
    ASSERT_FALSE(logDir.empty());
    manager = std::make_unique<importerManager>(runCtx, captured.log(), listener->Addr(), service->owners(), "");
  }

  // Jobs as name -> target table (empty: the default), each with the
  // stand-in behaviour given.
  // The liveness window is long unless a test is about it: a loaded machine
  // can take seconds to start a sanitized child.
  Config settings(const std::vector<std::pair<std::string, std::string>>& jobs, const std::string& liveness = "12") {
    Config c = cfgOf({{"VELMARDB_HISTORY_IMPORT_BINARY", testing::standin()},
                      {"VELMARDB_HISTORY_IMPORT_USER", "nobody"},
                      {"VELMARDB_HISTORY_IMPORT_LIVENESS_SECONDS", liveness.c_str()},
                      {"VELMARDB_HISTORY_IMPORT_SHUTDOWN_SECONDS", "2"}});
    c.Set("LOG", logDir);
    std::string names;
    for (const auto& [name, table] : jobs) {
      // The trailing space this leaves at the end of the list is only a separator and adds no job.
      names += name + " ";
      std::string up = name;
      // The per-job keys use the upper-case name. The cast is needed because toupper is undefined
      // for negative char values.
      for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.Set("VELMARDB_HISTORY_IMPORT_" + up + "_POOL", "cm.example.org");
      if (!table.empty()) c.Set("VELMARDB_HISTORY_IMPORT_" + up + "_TABLE", table);
    }
    c.Set("VELMARDB_HISTORY_IMPORT", names);
    return c;
  }
  // Set before any apply: the children inherit this process's environment.
  static void behave(const std::string& job, const std::string& json) {
    ::setenv(("STANDIN_JOB_" + job).c_str(), json.c_str(), 1);
  }

  std::vector<std::string> held() { return service->owners().Held(std::string(kHistoryImportOwner)); }

  std::string logDir;
};

TEST_F(ImportSupervised, JobsRunClaimTheirTablesAndComeBackAfterAKill) {
  behave("a", R"({"beat_ms":100})");
  behave("b", R"({"beat_ms":100,"last_error":"jobqd s9.example.org unreachable"})");
  const Config cfg = settings({{"b", "b_hist"}, {"a", ""}});
  ASSERT_TRUE(manager->apply(cfg).has_value());
  EXPECT_TRUE(logHas("importer manager: enabled")) << log();
  ASSERT_TRUE(eventually([&] { return logCount("supervising import job") == 2; })) << log();
  std::string l = log();
  // Jobs start in name order even though the configuration lists b first.
  EXPECT_LT(l.find("supervising import job\" name=a"), l.find("supervising import job\" name=b")) << l;
  EXPECT_EQ(held(), (std::vector<std::string>{"history", "b_hist"}));

  // The children connect back with their minted sessions, write their
  // tables and beat.
  ASSERT_TRUE(eventually([&] {
    auto s = status("a");
    return s && s->Running && s->ImportedTotal >= 2 && isSet(s->LastBeat);
  })) << log();
  EXPECT_TRUE(logHas("job=a stream=stdout line=\"standin a started from=0 user=velmar@parent\"")) << log();
  ASSERT_TRUE(eventually([&] { return status("b") && status("b")->ImportedTotal >= 1; })) << log();
  EXPECT_EQ(status("b")->LastErr, "jobqd s9.example.org unreachable");
  EXPECT_EQ(status("b")->Jobqds, 1);

  // Nobody else may write the claimed tables.
  auto gate = service->owners().WriteGate(Peer{"other-session", "alice@example.org", "127.0.0.1", true});
  // The gate belongs to a peer that owns nothing. Table names match without regard to case: B_HIST
  // is refused although the claim was made as b_hist.
  EXPECT_FALSE(gate("history"));
  EXPECT_FALSE(gate("B_HIST"));
  EXPECT_TRUE(gate("elsewhere"));
  EXPECT_EQ(manager->JobsFor("HISTORY"), std::vector<std::string>{"a"});
  EXPECT_EQ(manager->JobsFor("b_hist"), std::vector<std::string>{"b"});
  EXPECT_TRUE(manager->JobsFor("elsewhere").empty());

  // Reapplying the same settings restarts nothing.
  ASSERT_TRUE(manager->apply(cfg).has_value());
  EXPECT_EQ(status("a")->Restarts, 0);

  // A child ended by SIGKILL is restarted after its back-off and resumes
  // from its cursor file.
  pid_t first = -1;
  killChild("a", 1, &first);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return logCount("line=\"standin a started from=") == 2; })) << log();
  // The space after the 0 ends the number, so this counts starts at exactly 0. One of the two
  // starts began there, and the other further on.
  EXPECT_EQ(logCount("line=\"standin a started from=0 "), 1) << log();
  EXPECT_TRUE(logHas("importer manager: import job exited; restarting\" name=a err=\"signal: killed\" backoff=1s"))
      << log();

  // Disabling stops the jobs and gives their tables back.
  Config off = cfg;
  off.Set("VELMARDB_MANAGE_HISTORY_IMPORT", "off");
  ASSERT_TRUE(manager->apply(off).has_value());
  EXPECT_TRUE(logHas("importer manager: disabled"));
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(service->owners().WriteGate(Peer{"s2", "alice@example.org", "127.0.0.1", true})("history"));
  // A negative pid means that the job has no running child.
  EXPECT_LT(pidOf("a"), 0);
  EXPECT_LT(pidOf("b"), 0);
  // Every minted session was invalidated with its run.
  for (auto& e : tolvan::security::GetSessionCache()->Snapshot()) {
    // Sessions minted for the children carry the listener's address, so an entry with that address
    // would be one left behind.
    EXPECT_NE(e->Addr(), listener->Addr()) << e->ID();
  }
}

// A child that exits with status 3 has met a condition that a retry would not cure, so it is not
// started again after a back-off as a killed child is. Applying equal settings leaves it stopped,
// and a changed setting gives it a new start.
TEST_F(ImportSupervised, ExitStatusThreeStopsTheJobUntilItsSettingsChange) {
  // The job's writes go to a table another writer holds.
  ASSERT_TRUE(service->catalog().CreateTable("jobs").has_value());
  service->owners().Set("jobqd-sync", {"jobs"});
  behave("c", R"({"beat_ms":100,"table":"jobs"})");
  // The job claims c_hist, which is free, so apply succeeds. The clash appears only later, when
  // the child's script makes it write to jobs.
  Config cfg = settings({{"c", "c_hist"}});
  ASSERT_TRUE(manager->apply(cfg).has_value());
  ASSERT_TRUE(eventually([&] { return logHas("import job's target table is owned by another writer"); })) << log();
  EXPECT_TRUE(logHas("level=ERROR")) << log();
  EXPECT_TRUE(logHas("err=\"exit status 3\"")) << log();
  // Longer than the 1 s back-off that follows an ordinary first exit, so an unwanted restart would
  // be in the log by now.
  std::this_thread::sleep_for(2500ms);
  // The count goes up with the exit itself: it is 1 although the log shows a single start.
  EXPECT_EQ(status("c")->Restarts, 1);
  EXPECT_FALSE(status("c")->Running);
  EXPECT_EQ(logCount("line=\"standin c started"), 1);
  ASSERT_TRUE(manager->apply(cfg).has_value());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(logCount("line=\"standin c started"), 1);
  // settings() used 12. The new number has no meaning of its own; it only has to differ.
  cfg.Set("VELMARDB_HISTORY_IMPORT_LIVENESS_SECONDS", "13");
  ASSERT_TRUE(manager->apply(cfg).has_value());
  ASSERT_TRUE(eventually([&] { return logCount("line=\"standin c started") == 2; })) << log();
}

TEST_F(ImportSupervised, InvalidJobListIsLoggedAndDisables) {
  behave("d", R"({"beat_ms":100})");
  Config cfg = settings({{"d", ""}});
  ASSERT_TRUE(manager->apply(cfg).has_value());
  ASSERT_TRUE(eventually([&] { return status("d") && status("d")->Running; })) << log();
  EXPECT_EQ(held(), std::vector<std::string>{"history"});
  // The list turns invalid while d is running. apply still reports success, but it has to stop the
  // child and give up history, not merely start nothing new.
  cfg.Set("VELMARDB_HISTORY_IMPORT", "d D");
  ASSERT_TRUE(manager->apply(cfg).has_value());
  EXPECT_TRUE(logHas("level=WARN msg=\"importer manager: invalid VELMARDB_HISTORY_IMPORT config; disabled\" "
                     "err=\"VELMARDB_HISTORY_IMPORT: duplicate import job \\\"D\\\"\""))
      << log();
  EXPECT_TRUE(logHas("importer manager: disabled"));
  EXPECT_TRUE(held().empty());
  EXPECT_LT(pidOf("d"), 0);
  // An unset list disables without a warning.
  ASSERT_TRUE(manager->apply(Config{}).has_value());
  EXPECT_EQ(logCount("invalid VELMARDB_HISTORY_IMPORT"), 1);
}

TEST_F(ImportSupervised, RefusedClaimKeepsTheRunningJobs) {
  ASSERT_TRUE(service->owners().Claim("federation", {"fed"}).has_value());
  behave("e", R"({"beat_ms":100,"table":"ok1"})");
  Config cfg = settings({{"e", "ok1"}});
  ASSERT_TRUE(manager->apply(cfg).has_value());
  ASSERT_TRUE(eventually([&] { return pidOf("e") > 0 && status("e")->ImportedTotal >= 1; })) << log();
  const pid_t running = pidOf("e");
  // The table was claimed as fed and is asked for as Fed, so the clash must be found without
  // regard to case. The message quotes the spelling asked for.
  auto refused = manager->apply(settings({{"e", "Fed"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "importer manager: table is already maintained by another writer in this daemon: \"Fed\" is held by "
            "federation");
  EXPECT_TRUE(base::Is(refused.error(), ErrTableHeld));
  // A refused apply leaves everything as it was: the old claim, the same process and the table's
  // job list. Stopping e before claiming the new table would break this.
  EXPECT_EQ(held(), std::vector<std::string>{"ok1"});
  EXPECT_EQ(pidOf("e"), running);
  EXPECT_EQ(manager->JobsFor("ok1"), std::vector<std::string>{"e"});
}

TEST_F(ImportSupervised, MissingProgramWarnsOnEveryApply) {
  Config cfg = settings({{"h", ""}});
  // Clearing the override leaves no program to run. That is not an error: apply succeeds, but it
  // claims no tables and lists no jobs, so an external runner can write them.
  cfg.Set("VELMARDB_HISTORY_IMPORT_BINARY", "");
  ASSERT_TRUE(manager->apply(cfg).has_value());
  ASSERT_TRUE(manager->apply(cfg).has_value());
  EXPECT_EQ(logCount("importer manager: history-import binary not found; leaving import jobs to an external runner"),
            2)
      << log();
  EXPECT_TRUE(logHas("jobs=h")) << log();
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(manager->Statuses().empty());
  EXPECT_TRUE(manager->JobsFor("history").empty());
}

TEST_F(ImportSupervised, UnresponsiveJobIsRestartedAndShutdownKillsStragglers) {
  // f never beats, so the silence limit has to catch it. g beats but ignores the request to
  // terminate, so only a kill can end it.
  behave("f", R"({"no_beat":true})");
  behave("g", R"({"ignore_term":true,"beat_ms":100})");
  ASSERT_TRUE(manager->apply(settings({{"f", "f_hist"}, {"g", "g_hist"}}, "3")).has_value());
  // The silence limit is 3 s: a loaded machine sees the job later, never
  // sooner.
  int up = -1;
  // The helper's result is negative until the log line has appeared; up then keeps the value from
  // the call that ended the wait, for the check below.
  ASSERT_TRUE(eventually([&] { return (up = unresponsiveUp("runner unresponsive (no status beat)", "f")) >= 0; },
                         60s))
      << log();
  EXPECT_GE(up, 3) << log();
  ASSERT_TRUE(eventually([&] { return status("f") && status("f")->Restarts >= 1; }, 60s)) << log();

  shutdownKillsStraggler("g");
  if (HasFatalFailure()) return;
  // f was being restarted when the shutdown began, and it must be gone as well as g.
  EXPECT_LT(pidOf("f"), 0);
  for (auto& s : manager->Statuses()) EXPECT_FALSE(s.Running) << s.Name;
}

}  // namespace
}  // namespace server
