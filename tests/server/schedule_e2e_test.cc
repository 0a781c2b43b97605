// Scheduled statements through the real velmardb and velmardb-cli: a summary
// scheduled from the shell runs inside the server and its row in `schedules`
// records the run; refusals of targets; DROP, SIGKILL and SIGTERM during a
// run; tables the server did not write (a session's, another server's copy);
// the administrator level of the schedule command; a follower and, restarted,
// a leader in leader-follower mode; the consistent mode. Every server runs in
// a temporary home on a free loopback port and is killed on every way out.
//
// The scheduler ticks every few seconds, so every wait below is a condition
// polled under a limit of minutes.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "shell_harness.h"
#include "node_group.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::Process;
using node_group::Node;
using Row = std::shared_ptr<rovel::Rovel>;
using Lines = std::vector<std::string>;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
// Generous: a loaded machine slows start-ups, ticks and runs, never fails them.
constexpr auto kLimit = 300s;

constexpr const char* kNotWritable =
    "this node does not accept writes (a follower, or not the raft leader); create and drop schedules on the leader";
constexpr const char* kConsistentReason =
    "schedules are not supported in consistent HA mode: a server-side INSERT ... SELECT and the schedules table are "
    "written to the local store, not proposed through raft, so the other nodes would not have them; use standalone "
    "or leader-follower";
constexpr const char* kAdvice =
    "inspect its rows (SELECT * FROM schedules); if they are this daemon's schedules, ADOPT SCHEDULES keeps them";

// The summary every test schedules: one row per owner.
constexpr const char* kSummary =
    "INSERT INTO summary SELECT Owner, count(*) AS n, sum(RemoteWallClockTime) AS wall FROM history GROUP BY Owner";
constexpr int kOwners = 7;

// The same summary made slow on purpose: every row's WHERE builds and
// rewrites a long string, so a run over a few ten thousand rows lasts long
// enough to be interrupted.
std::string slowSummary(const std::string& source = "history", size_t length = 2000) {
  return "INSERT INTO summary SELECT Owner, count(*) AS n, sum(RemoteWallClockTime) AS wall FROM " + source +
         " WHERE size(replaceall(\"a\", strcat(Owner, \"" + std::string(length, 'a') + "\"), \"bb\")) > 3 GROUP BY Owner";
}
constexpr int kSlowRows = 50000;


// The shell proves the local user through the file system; the test's
// protocol client names itself alice. admin: the local user may also run
// administrative commands (the schedule command needs that level) and is the
// servers' identity towards each other (DAEMON); otherwise it only writes.
std::string access(bool admin) {
  const std::string me = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
  std::string s =
      "SEC_DEFAULT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
      "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
      "FS_ROOT_TO_VELMAR = false\n"
      "ALLOW_READ = */127.0.0.1\n"
      "ALLOW_WRITE = " + me + ", alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n";
  if (admin) s += "ALLOW_ADMINISTRATOR = " + me + "\nALLOW_DAEMON = " + me + "\n";
  return s;
}

bool has(const Lines& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

int64_t num(const Row& r, const char* attr) { return r ? r->EvaluateAttrInt(attr).value_or(-1) : -1; }
bool flag(const Row& r, const char* attr) { return r && r->EvaluateAttrBool(attr).value_or(false); }
std::string str(const Row& r, const char* attr) { return r ? r->EvaluateAttrString(attr).value_or("") : ""; }
bool present(const Row& r, const char* attr) { return r && r->Lookup(attr).has_value(); }

class ScheduleE2E : public node_group::NodeGroup {
 protected:
  ScheduleE2E() : NodeGroup(VELMARDB_PATH) {}

  // A server home configured with access(admin) and extra.
  Node& addNode(const std::string& name, const std::string& extra = "", bool admin = true) {
    Node& n = NodeGroup::addNode(name);
    n.home->configure(access(admin) + extra);
    return n;
  }

  // SIGTERM and a clean exit.
  void stop(Node& n) { ASSERT_EQ(velmardb_home::Terminate(n.proc, kLimit), 0) << n.name; }

  // The shell over input (statements one a line) to its end; its standard
  // output as lines, errors among them as "error: ..." lines.
  Lines shell(Node& n, const std::string& input) {
    const std::vector<std::string> env =
        velmardb_home::ChildEnv({"VELMAR_CONFIG=" + n.home->configPath(), "HOME=" + tmp_.path()});
    const shell_e2e::Ran r =
        shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", n.addr}, env, input + "\n", tmp_.path(), kLimit);
    EXPECT_EQ(r.code, 0) << "input:\n" << input << "\nout:\n" << r.out << "err:\n" << r.err;
    return shell_e2e::Lines(r.out);
  }

  // The rows of SELECT * FROM table read through the shell, each as a
  // record; nullopt when the shell reported an error.
  std::optional<std::vector<Row>> select(Node& n, const std::string& table, const std::string& where = "") {
    const std::vector<std::string> env =
        velmardb_home::ChildEnv({"VELMAR_CONFIG=" + n.home->configPath(), "HOME=" + tmp_.path()});
    const std::string sql = "SELECT * FROM " + table + (where.empty() ? "" : " WHERE " + where);
    const shell_e2e::Ran r = shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", n.addr, "-format", "rovel", "-e", sql},
                                                   env, "", tmp_.path(), kLimit);
    if (r.code != 0) return std::nullopt;
    std::vector<Row> rows;
    std::string block;
    auto flush = [&] {
      if (block.find_first_not_of(" \n") != std::string::npos) {
        auto ad = rovel::ParseOld(block);
        EXPECT_TRUE(ad.has_value()) << block;
        if (ad) rows.push_back(*ad);
      }
      block.clear();
    };
    for (const auto& l : shell_e2e::Lines(r.out)) {
      if (l.empty()) {
        flush();
      } else {
        block += l + "\n";
      }
    }
    flush();
    return rows;
  }

  // The schedule's row in `schedules`, found by its Name; null when absent
  // or unreadable.
  Row scheduleRow(Node& n, const std::string& name) {
    auto rows = select(n, "schedules");
    if (!rows) return nullptr;
    for (const auto& r : *rows)
      if (str(r, "Name") == name) return r;
    return nullptr;
  }

  // Waits until the schedule's row satisfies cond; the row seen last.
  Row waitRow(Node& n, const std::string& name, const std::function<bool(const Row&)>& cond) {
    Row last;
    velmardb_home::WaitFor(
        [&] {
          last = scheduleRow(n, name);
          return cond(last) || n.proc.ended();
        },
        kLimit, 250ms);
    return last;
  }

  // Whether a log line holding every one of parts appears within the limit.
  bool waitLog(Node& n, const std::vector<std::string>& parts) {
    return velmardb_home::WaitFor([&] { return n.home->countLines(parts) > 0 || n.proc.ended(); }, kLimit, 100ms) &&
           n.home->countLines(parts) > 0;
  }

  // The mutable table history with rows records, owners user0..user6 in turn
  // and RemoteWallClockTime i % 100, and the keyed target table summary.
  void setUpTables(Node& n, int rows) {
    auto c = velmardb_home::Connect(n.addr, "alice");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(dbrpc::CreateTable(*c, kCtx, "history").has_value());
    for (int from = 0; from < rows; from += 10000) {
      auto tx = dbrpc::BeginTable(*c, kCtx, "history");
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      std::vector<dbrpc::AdKV> ads;
      for (int i = from; i < std::min(rows, from + 10000); ++i) {
        ads.push_back({"submit01.example.org#" + std::to_string(i),
                       "Owner = \"user" + std::to_string(i % kOwners) + "\"\nRemoteWallClockTime = " +
                           std::to_string(i % 100)});
      }
      auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
      ASSERT_FALSE(err.has_value()) << err->message();
      ASSERT_TRUE(rejects.empty());
      ASSERT_TRUE(tx->Commit(kCtx).has_value());
    }
    (void)(*c)->Close();
    const Lines out = shell(n, "CREATE TABLE summary PRIMARY KEY (Owner)");
    ASSERT_FALSE(has(out, "error: ")) << joined(out);
  }

  // Starts s with the history of kSlowRows records and the hourly schedule
  // slow over it, and waits until its first run is going.
  void startSlowRun(Node& s) {
    ASSERT_TRUE(start(s));
    ASSERT_NO_FATAL_FAILURE(setUpTables(s, kSlowRows));
    const Lines created = shell(s, "CREATE SCHEDULE slow EVERY '1h' AS " + slowSummary());
    ASSERT_TRUE(has(created, "CREATE SCHEDULE slow EVERY '1h' (writes summary from history")) << joined(created);
    const Row running = waitRow(s, "slow", [](const Row& r) { return flag(r, "RunInProgress"); });
    ASSERT_TRUE(flag(running, "RunInProgress"));
    ASSERT_EQ(num(running, "Runs"), 1);
  }

  // The summary's rows by owner as (n, wall), read through the shell.
  std::map<std::string, std::pair<int64_t, int64_t>> summary(Node& n) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    auto rows = select(n, "summary");
    if (!rows) return out;
    for (const auto& r : *rows) out[str(r, "Owner")] = {num(r, "n"), num(r, "wall")};
    return out;
  }

  // What the summary of rows history records holds.
  static std::map<std::string, std::pair<int64_t, int64_t>> expectedSummary(int rows) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (int i = 0; i < rows; ++i) {
      auto& e = out["user" + std::to_string(i % kOwners)];
      e.first++;
      e.second += i % 100;
    }
    return out;
  }

  // Restarts n as a follower of a leader that hangs up on every connection:
  // its scheduler never runs and its store is read-only, so the rows read
  // from it are the rows the last run left on disk.
  std::optional<std::vector<Row>> storedRows(Node& n, const std::string& config) {
    velmardb_home::LoopbackListener deadLeader;
    EXPECT_TRUE(deadLeader.listening());
    n.home->configure(config + "VELMARDB_HA_MODE = leader-follower\nVELMARDB_ROLE = follower\nVELMARDB_LEADER = " +
                      deadLeader.addr() + "\nVELMARDB_CURSOR_DIR = " + n.home->root() + "/cursors\n");
    if (!start(n)) return std::nullopt;
    auto rows = select(n, "schedules");
    EXPECT_EQ(velmardb_home::Terminate(n.proc, kLimit), 0);
    n.home->configure(config);
    return rows;
  }

  // The one schedule row of rows with that name.
  static Row named(const std::optional<std::vector<Row>>& rows, const std::string& name) {
    if (!rows) return nullptr;
    for (const auto& r : *rows)
      if (str(r, "Name") == name) return r;
    return nullptr;
  }

  // Replaces to's database directory by a copy of from's (both stopped),
  // without the paths left out (relative to the directory) and the lock.
  static void copyDatabase(Node& from, Node& to, const std::vector<std::string>& leftOut) {
    std::filesystem::remove_all(to.home->dbDir());
    std::filesystem::copy(from.home->dbDir(), to.home->dbDir(), std::filesystem::copy_options::recursive);
    std::filesystem::remove(to.home->dbDir() + "/velmardb.lock");
    for (const auto& p : leftOut) {
      const std::string path = to.home->dbDir() + "/" + p;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      std::filesystem::remove_all(path);
    }
  }

};

// A new schedule runs at the first tick and its row records the run; the
// targets a schedule may not write are refused with their reasons and leave
// nothing behind.
TEST_F(ScheduleE2E, SummaryRunsAtOnceAndRefusedTargetsSayWhy) {
  Node& s = addNode("solo");
  ASSERT_TRUE(start(s));
  constexpr int kRows = 700;
  ASSERT_NO_FATAL_FAILURE(setUpTables(s, kRows));
  {
    const Lines out = shell(s,
                            "CREATE TABLE loose\n"
                            "CREATE MATERIALIZED VIEW per_owner AS SELECT Owner, COUNT(*) FROM history GROUP BY Owner");
    ASSERT_FALSE(has(out, "error: ")) << joined(out);
    auto c = velmardb_home::Connect(s.addr, "alice");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    rovel::db::ArchiveConfig acfg;
    ASSERT_TRUE(dbrpc::CreateArchiveTable(*c, kCtx, "finished", acfg).has_value());
    (void)(*c)->Close();
  }

  const Lines created = shell(s, std::string("CREATE SCHEDULE hourly EVERY '1h' AS ") + kSummary);
  ASSERT_TRUE(has(created, "CREATE SCHEDULE hourly EVERY '1h' (writes summary from history; first run within a few "
                           "seconds)"))
      << joined(created);

  const Row row = waitRow(s, "hourly", [](const Row& r) { return num(r, "Runs") == 1 && present(r, "LastSuccess"); });
  ASSERT_TRUE(row) << "no row for hourly";
  EXPECT_EQ(num(row, "Runs"), 1);
  EXPECT_EQ(num(row, "Failures"), 0);
  EXPECT_EQ(num(row, "Skips"), 0);
  EXPECT_EQ(num(row, "LastRows"), kOwners);
  EXPECT_FALSE(flag(row, "RunInProgress"));
  EXPECT_TRUE(present(row, "RunInProgress"));
  EXPECT_FALSE(present(row, "LastError"));
  EXPECT_TRUE(present(row, "LastDurationSeconds"));
  EXPECT_GE(num(row, "CoveredThrough"), num(row, "CreatedAt"));
  EXPECT_LE(num(row, "CoveredThrough"), num(row, "LastSuccess"));
  EXPECT_EQ(num(row, "Every"), 3600);
  EXPECT_EQ(str(row, "EveryText"), "1h");
  EXPECT_EQ(str(row, "Statement"), kSummary);
  EXPECT_EQ(str(row, "Target"), "summary");
  EXPECT_EQ(str(row, "Source"), "history");
  EXPECT_EQ(str(row, "Dialect"), "rovel");
  EXPECT_FALSE(str(row, "CreatedBy").empty());
  EXPECT_EQ(summary(s), expectedSummary(kRows));
  EXPECT_EQ(s.home->countLines({"schedule run finished", "hourly"}), 1);

  // The refusals, each in the words of the server.
  struct Case {
    std::string statement;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kSummary,
       "schedule hourly already writes summary; one schedule owns a target table, because a rerun replaces whole rows "
       "and two schedules would overwrite each other's columns"},
      {"INSERT INTO loose SELECT Owner, count(*) AS n FROM history GROUP BY Owner",
       "loose declares no PRIMARY KEY, so a rerun could not replace the rows the last run wrote; declare one (ALTER "
       "TABLE loose ADD PRIMARY KEY (...))"},
      {"INSERT INTO finished SELECT Owner, count(*) AS n FROM history GROUP BY Owner",
       "finished is an archive, which is append-only; a schedule writes a mutable table"},
      {"INSERT INTO per_owner SELECT Owner, count(*) AS n FROM history GROUP BY Owner",
       "per_owner is a materialized view, which is derived from its base; a schedule writes a mutable table"},
      {"INSERT INTO user_functions SELECT Owner, count(*) AS n FROM history GROUP BY Owner",
       "user_functions is maintained by a writer inside the daemon (jobqd sync, replication or an importer) and cannot "
       "be written by a schedule"},
      {"INSERT INTO nowhere SELECT Owner, count(*) AS n FROM history GROUP BY Owner",
       "no such table: nowhere (create it first with CREATE TABLE nowhere PRIMARY KEY (...))"},
      {"INSERT INTO schedules SELECT Owner, count(*) AS n FROM history GROUP BY Owner",
       "schedules holds the schedules themselves and cannot be a schedule's target"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Lines out = shell(s, "CREATE SCHEDULE refused" + std::to_string(i) + " EVERY '1h' AS " + cases[i].statement);
    EXPECT_TRUE(has(out, "error: " + cases[i].error)) << cases[i].statement << "\n" << joined(out);
  }
  {
    // A name that differs only in letter case is the same schedule.
    const Lines out = shell(s, std::string("CREATE SCHEDULE HOURLY EVERY '2h' AS ") + kSummary);
    EXPECT_TRUE(has(out, "error: schedule hourly already exists (DROP SCHEDULE hourly first to change it)"))
        << joined(out);
  }
  auto rows = select(s, "schedules");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(s.home->countLines({"schedule created"}), 1);

  // DROP removes the row; the rows it wrote stay.
  const Lines dropped = shell(s, "DROP SCHEDULE hourly");
  EXPECT_TRUE(has(dropped, "DROP SCHEDULE hourly (the rows it wrote to summary stay)")) << joined(dropped);
  rows = select(s, "schedules");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(summary(s), expectedSummary(kRows));
  const Lines again = shell(s, "DROP SCHEDULE hourly");
  EXPECT_TRUE(has(again, "error: no such schedule: hourly")) << joined(again);
  stop(s);
}

// DROP during a run lets the statement finish, records nothing of it, and
// keeps the target from a new schedule until the run has ended.
TEST_F(ScheduleE2E, DropDuringARunFinishesItUnrecorded) {
  Node& s = addNode("solo");
  ASSERT_NO_FATAL_FAILURE(startSlowRun(s));

  // Both in one shell, so that the second comes while the run still goes.
  const Lines out = shell(s, "DROP SCHEDULE slow\nCREATE SCHEDULE fast EVERY '1h' AS " + std::string(kSummary));
  EXPECT_TRUE(has(out,
                  "DROP SCHEDULE slow (the rows it wrote to summary stay); its run in progress cannot be stopped "
                  "mid-write, so the server finishes it unrecorded and summary stays held until it has"))
      << joined(out);
  EXPECT_TRUE(has(out,
                  "error: a cancelled run on summary is still finishing; it does not stop mid-write, so a new "
                  "schedule on that table waits for it -- try again shortly"))
      << joined(out);
  auto rows = select(s, "schedules");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());

  // The statement finishes: its rows arrive, and the target is free again.
  const auto want = expectedSummary(kSlowRows);
  EXPECT_TRUE(velmardb_home::WaitFor([&] { return summary(s) == want; }, kLimit, 500ms)) << "the run never wrote";
  bool createdFast = false;
  velmardb_home::WaitFor(
      [&] {
        createdFast = has(shell(s, "CREATE SCHEDULE fast EVERY '1h' AS " + std::string(kSummary)),
                          "CREATE SCHEDULE fast EVERY '1h'");
        return createdFast;
      },
      kLimit, 1s);
  ASSERT_TRUE(createdFast);
  const Row fast = waitRow(s, "fast", [](const Row& r) { return present(r, "LastSuccess"); });
  EXPECT_TRUE(present(fast, "LastSuccess"));
  // Nothing of the dropped schedule's run was recorded anywhere.
  rows = select(s, "schedules");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_FALSE(named(rows, "slow"));
  EXPECT_EQ(s.home->countLines({"schedule run finished", "slow"}), 0);
  EXPECT_EQ(s.home->countLines({"schedule run failed", "slow"}), 0);
  stop(s);
}

// A daemon killed during a run counts the crash at its next start and runs
// the schedule again at once; killed again during that run, it counts two in
// a row and tries again after a pause.
TEST_F(ScheduleE2E, KillDuringARunCountsACrashAndRerunsAtOnce) {
  Node& s = addNode("solo");
  const std::string config = access(true);
  ASSERT_NO_FATAL_FAILURE(startSlowRun(s));
  s.proc.kill();

  // On disk the run is still in progress.
  {
    const Row stored = named(storedRows(s, config), "slow");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(flag(stored, "RunInProgress"));
    EXPECT_EQ(num(stored, "Runs"), 1);
    EXPECT_FALSE(present(stored, "LastFinish"));
  }

  ASSERT_TRUE(start(s));
  EXPECT_TRUE(waitLog(s, {"schedule run did not finish: the daemon stopped during it", "slow", "in_a_row=1"}));
  // Rerun at once (the interval is an hour), the crash counted.
  const Row rerun =
      waitRow(s, "slow", [](const Row& r) { return num(r, "Runs") == 2 && flag(r, "RunInProgress"); });
  ASSERT_EQ(num(rerun, "Runs"), 2);
  ASSERT_TRUE(flag(rerun, "RunInProgress"));
  EXPECT_EQ(num(rerun, "Failures"), 1);
  EXPECT_EQ(num(rerun, "ConsecutiveCrashes"), 1);
  EXPECT_TRUE(str(rerun, "LastError").starts_with("the daemon stopped during the run started at "))
      << str(rerun, "LastError");
  EXPECT_TRUE(str(rerun, "LastError").ends_with(", before it finished (1 run(s) in a row)")) << str(rerun, "LastError");

  // Killed during that run too: two in a row, then a retry that finishes.
  s.proc.kill();
  ASSERT_TRUE(start(s));
  EXPECT_TRUE(waitLog(s, {"schedule run did not finish: the daemon stopped during it", "slow", "in_a_row=2"}));
  const Row done = waitRow(s, "slow", [](const Row& r) { return present(r, "LastSuccess"); });
  ASSERT_TRUE(present(done, "LastSuccess"));
  EXPECT_EQ(num(done, "Runs"), 3);
  EXPECT_EQ(num(done, "Failures"), 2);
  EXPECT_FALSE(present(done, "ConsecutiveCrashes"));
  EXPECT_FALSE(present(done, "LastError"));
  EXPECT_FALSE(flag(done, "RunInProgress"));
  EXPECT_EQ(summary(s), expectedSummary(kSlowRows));
  EXPECT_EQ(s.home->countLines({"schedule run finished", "slow"}), 1);
  stop(s);
}

// A clean stop during a run over a table cuts the statement short and marks
// the schedule to run at once at the next start, counting no failure.
TEST_F(ScheduleE2E, TerminateDuringARunMarksItToResume) {
  Node& s = addNode("solo");
  const std::string config = access(true);
  ASSERT_NO_FATAL_FAILURE(startSlowRun(s));
  stop(s);

  {
    const Row stored = named(storedRows(s, config), "slow");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(flag(stored, "ResumeAtStart"));
    EXPECT_FALSE(flag(stored, "RunInProgress"));
    EXPECT_EQ(num(stored, "Runs"), 1);
    EXPECT_EQ(num(stored, "Failures"), 0);
    EXPECT_FALSE(present(stored, "ConsecutiveCrashes"));
    EXPECT_FALSE(present(stored, "LastSuccess"));
  }
  EXPECT_EQ(s.home->countLines({"schedule run finished", "slow"}), 0);

  ASSERT_TRUE(start(s));
  const Row done = waitRow(s, "slow", [](const Row& r) { return present(r, "LastSuccess"); });
  ASSERT_TRUE(present(done, "LastSuccess"));
  EXPECT_EQ(num(done, "Runs"), 2);
  EXPECT_EQ(num(done, "Failures"), 0);
  EXPECT_FALSE(present(done, "ResumeAtStart"));
  EXPECT_FALSE(present(done, "ConsecutiveCrashes"));
  EXPECT_EQ(s.home->countLines({"schedule run did not finish"}), 0);
  EXPECT_EQ(summary(s), expectedSummary(kSlowRows));
  stop(s);
}

// A clean stop during a run over an archive table waits for the statement,
// which is recorded as any finished run.
TEST_F(ScheduleE2E, TerminateWaitsForARunOverAnArchive) {
  Node& s = addNode("solo");
  const std::string config = access(true);
  ASSERT_TRUE(start(s));
  constexpr int kRecords = 5000;
  {
    auto c = velmardb_home::Connect(s.addr, "alice");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    rovel::db::ArchiveConfig acfg;
    ASSERT_TRUE(dbrpc::CreateArchiveTable(*c, kCtx, "finished", acfg).has_value());
    for (int i = 0; i < kRecords; ++i) {
      auto st = dbrpc::ArchiveAppend(*c, kCtx, "finished",
                                     "GlobalJobId = \"submit01.example.org#" + std::to_string(i) + "\"\nOwner = \"user" +
                                         std::to_string(i % kOwners) + "\"\nRemoteWallClockTime = " +
                                         std::to_string(i % 100));
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    (void)(*c)->Close();
  }
  {
    const Lines out = shell(s, "CREATE TABLE summary PRIMARY KEY (Owner)\nCREATE SCHEDULE slow EVERY '1h' AS " +
                                   slowSummary("finished", 20000));
    ASSERT_TRUE(has(out, "CREATE SCHEDULE slow EVERY '1h' (writes summary from finished")) << joined(out);
  }
  const Row running = waitRow(s, "slow", [](const Row& r) { return flag(r, "RunInProgress"); });
  ASSERT_TRUE(flag(running, "RunInProgress"));
  stop(s);
  EXPECT_EQ(s.home->countLines({"schedule run finished", "slow"}), 1);

  const Row stored = named(storedRows(s, config), "slow");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(present(stored, "LastSuccess"));
  EXPECT_EQ(num(stored, "LastRows"), kOwners);
  EXPECT_EQ(num(stored, "Runs"), 1);
  EXPECT_EQ(num(stored, "Failures"), 0);
  EXPECT_FALSE(present(stored, "ResumeAtStart"));
  EXPECT_FALSE(flag(stored, "RunInProgress"));
}

// The schedule command is for administrators: a writer is refused, and
// nothing is created.
TEST_F(ScheduleE2E, BelowAdministratorIsRefused) {
  Node& s = addNode("writer", "", false);
  ASSERT_TRUE(start(s));
  ASSERT_NO_FATAL_FAILURE(setUpTables(s, 70));
  const Lines out = shell(s, std::string("CREATE SCHEDULE hourly EVERY '1h' AS ") + kSummary +
                                 "\nDROP SCHEDULE hourly\nADOPT SCHEDULES\nSELECT count(*) AS n FROM history");
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const std::string& l) {
                            return l.starts_with("error: ") && l.find("refused command 74008 (DENIED)") != std::string::npos;
                          }),
            3)
      << joined(out);
  EXPECT_TRUE(has(out, "70")) << joined(out);
  EXPECT_FALSE(select(s, "schedules").has_value()) << "a refused CREATE made the schedules table";
  stop(s);
}

// A `schedules` table that a session wrote is not the scheduler's: sessions
// may go on writing it, nothing of it runs, ADOPT refuses it, and it stays so
// until a user drops it; then the next CREATE SCHEDULE takes the name.
TEST_F(ScheduleE2E, SessionWrittenTableStaysForeignUntilDropped) {
  // While the configuration reserves `schedules` for the local user, the
  // scheduler cannot claim it (schedules are off) and that user's session
  // writes the table.
  const std::string config = access(true);
  Node& b = addNode("solo", "VELMARDB_TABLE_SCHEDULES_OWNER = " + velmardb_home::LocalUser() + "@example.org\n");
  ASSERT_TRUE(start(b));
  ASSERT_NO_FATAL_FAILURE(setUpTables(b, 70));
  EXPECT_TRUE(waitLog(b, {"schedules are disabled", "; schedules stay off until the daemon restarts"}));
  const std::string rogue = "INSERT INTO schedules (Key, ScheduleFormat, Name, Every, EveryText, Statement, Target, "
                            "Source, Dialect) VALUES ('hourly', 1, 'hourly', 3600, '1h', '" +
                            std::string(kSummary) + "', 'summary', 'history', 'rovel')";
  {
    const Lines out = shell(b, "CREATE TABLE schedules\n" + rogue + "\nCREATE SCHEDULE other EVERY '1h' AS " + kSummary);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("error: "); }), 1)
        << joined(out);
    EXPECT_TRUE(has(out, "error: schedules are disabled on this daemon: ")) << joined(out);
  }
  stop(b);
  b.home->configure(config);

  ASSERT_TRUE(start(b));
  const std::string foreign =
      "a table named schedules already exists and holds rows this scheduler did not write; drop or rename that "
      "table, then retry";
  EXPECT_TRUE(waitLog(b, {"schedules are unavailable until the table is dropped or renamed", foreign}));
  // A session may write it.
  {
    const Lines out = shell(b, "INSERT INTO schedules (Key, ScheduleFormat, Name, Every, EveryText, Statement, Target, "
                               "Source, Dialect) VALUES ('minutely', 1, 'minutely', 60, '1m', '" +
                                   std::string(kSummary) + "', 'summary', 'history', 'rovel')\n" +
                                   "UPDATE schedules SET Every = 120 WHERE Name == \"hourly\"");
    EXPECT_FALSE(has(out, "error: ")) << joined(out);
  }
  EXPECT_EQ(num(scheduleRow(b, "hourly"), "Every"), 120);
  EXPECT_TRUE(scheduleRow(b, "minutely"));
  {
    const Lines out = shell(b, "ADOPT SCHEDULES\nCREATE SCHEDULE other EVERY '1h' AS " + std::string(kSummary) +
                                   "\nDROP SCHEDULE hourly");
    EXPECT_TRUE(has(out,
                    "error: the schedules table was not created by a scheduler (schedule_meta holds no record of it) "
                    "and is writable by any session, so it cannot be adopted; drop or rename it, or empty it, and "
                    "CREATE SCHEDULE takes the name"))
        << joined(out);
    EXPECT_EQ(std::count(out.begin(), out.end(), "error: schedules are unavailable: " + foreign), 2) << joined(out);
  }
  EXPECT_TRUE(scheduleRow(b, "hourly"));
  EXPECT_EQ(b.home->countLines({"schedule run"}), 0);

  // Dropped by a user, the name is free.
  {
    const Lines out = shell(b, "DROP TABLE schedules\nCREATE SCHEDULE other EVERY '1h' AS " + std::string(kSummary));
    EXPECT_TRUE(has(out, "CREATE SCHEDULE other EVERY '1h' (writes summary from history")) << joined(out);
  }
  EXPECT_TRUE(waitLog(b, {"the schedules table is free; schedules are enabled"}));
  const Row ran = waitRow(b, "other", [](const Row& r) { return present(r, "LastSuccess"); });
  EXPECT_TRUE(present(ran, "LastSuccess"));
  EXPECT_FALSE(scheduleRow(b, "hourly"));
  EXPECT_EQ(b.home->countLines({"schedule run finished", "hourly"}), 0);
  // Now the scheduler's: sessions read it but may not write it.
  {
    const Lines out = shell(b, "UPDATE schedules SET Every = 120 WHERE Name == \"other\"");
    EXPECT_TRUE(has(out, "error: ")) << joined(out);
  }
  EXPECT_EQ(num(scheduleRow(b, "other"), "Every"), 3600);
  stop(b);
}

// The database directory of one server copied to another without its trust
// file: the schedules are held, not run, until an administrator adopts them.
TEST_F(ScheduleE2E, CarriedOverTableIsHeldUntilAdopted) {
  Node& a = addNode("a");
  Node& b = addNode("b");
  ASSERT_TRUE(start(a));
  ASSERT_NO_FATAL_FAILURE(setUpTables(a, 70));
  const Lines created = shell(a, std::string("CREATE SCHEDULE minutely EVERY '1m' AS ") + kSummary);
  ASSERT_TRUE(has(created, "CREATE SCHEDULE minutely EVERY '1m'")) << joined(created);
  const Row ran = waitRow(a, "minutely", [](const Row& r) { return present(r, "LastSuccess"); });
  ASSERT_TRUE(present(ran, "LastSuccess"));
  stop(a);
  EXPECT_TRUE(std::filesystem::exists(a.home->dbDir() + "/schedule_meta.trust"));

  ASSERT_NO_FATAL_FAILURE(copyDatabase(a, b, {"schedule_meta.trust"}));
  ASSERT_TRUE(start(b));
  const std::string held = "the daemon's record of which schedule_meta it trusts is unusable (";
  const std::string notRun = "), so the schedules table's schedules are not run; " + std::string(kAdvice);
  EXPECT_TRUE(waitLog(b, {"schedules are unavailable until the table is dropped or renamed", held, notRun}));
  {
    const Lines out = shell(b, std::string("CREATE SCHEDULE other EVERY '1h' AS ") + kSummary);
    EXPECT_TRUE(has(out, "error: schedules are unavailable: " + held)) << joined(out);
  }
  const int64_t runsBefore = num(ran, "Runs");
  EXPECT_EQ(num(scheduleRow(b, "minutely"), "Runs"), runsBefore);
  EXPECT_EQ(b.home->countLines({"schedule run"}), 0);

  const Lines adopted = shell(b, "ADOPT SCHEDULES");
  EXPECT_TRUE(has(adopted,
                  "ADOPT SCHEDULES: 1 schedule(s) in schedules are now this scheduler's (0 unusable; they keep their "
                  "definitions and status, and each runs next one interval from now)"))
      << joined(adopted);
  EXPECT_TRUE(waitLog(b, {"schedules adopted"}));
  EXPECT_TRUE(std::filesystem::exists(b.home->dbDir() + "/schedule_meta.trust"));
  // Kept as it was, then run here one interval later.
  const Row after = waitRow(b, "minutely", [&](const Row& r) { return num(r, "Runs") > runsBefore; });
  EXPECT_EQ(num(after, "Runs"), runsBefore + 1);
  EXPECT_EQ(num(after, "CreatedAt"), num(ran, "CreatedAt"));
  EXPECT_TRUE(waitLog(b, {"schedule run finished", "minutely"}));
  const Lines again = shell(b, "ADOPT SCHEDULES");
  EXPECT_TRUE(has(again, "ADOPT SCHEDULES: the schedules table is already this scheduler's")) << joined(again);
  stop(b);
}

// A follower copies the schedules and runs none of them; restarted as the
// leader it runs what it copied, trusting the token it replicated.
TEST_F(ScheduleE2E, FollowerRunsNothingAndAsLeaderRunsWhatItReplicated) {
  Node& leader = addNode("leader", "VELMARDB_HA_MODE = leader-follower\n");
  Node& follower = addNode("follower");
  follower.home->configure(access(true) + "VELMARDB_HA_MODE = leader-follower\nVELMARDB_ROLE = follower\n" +
                           "VELMARDB_LEADER = " + leader.addr + "\nVELMARDB_CURSOR_DIR = " + follower.home->root() +
                           "/cursors\n");
  ASSERT_TRUE(start(leader));
  ASSERT_NO_FATAL_FAILURE(setUpTables(leader, 70));
  const Lines created = shell(leader, std::string("CREATE SCHEDULE minutely EVERY '1m' AS ") + kSummary);
  ASSERT_TRUE(has(created, "CREATE SCHEDULE minutely EVERY '1m'")) << joined(created);
  ASSERT_TRUE(present(waitRow(leader, "minutely", [](const Row& r) { return present(r, "LastSuccess"); }),
                      "LastSuccess"));

  ASSERT_TRUE(start(follower));
  const Row copied = waitRow(follower, "minutely", [](const Row& r) { return present(r, "LastSuccess"); });
  ASSERT_TRUE(present(copied, "LastSuccess"));
  EXPECT_TRUE(velmardb_home::WaitFor([&] { return summary(follower) == expectedSummary(70); }, kLimit, 500ms));
  EXPECT_TRUE(velmardb_home::WaitFor(
      [&] { return std::filesystem::exists(follower.home->dbDir() + "/schedule_meta.trust"); }, kLimit, 200ms))
      << "the follower did not keep the replicated token";
  {
    const Lines out = shell(follower, std::string("CREATE SCHEDULE other EVERY '1h' AS ") + kSummary +
                                          "\nDROP SCHEDULE minutely\nADOPT SCHEDULES");
    EXPECT_EQ(std::count(out.begin(), out.end(), std::string("error: ") + kNotWritable), 3) << joined(out);
  }
  EXPECT_EQ(follower.home->countLines({"schedule run"}), 0);

  // The leader goes away; the follower comes back as the leader.
  leader.proc.kill();
  stop(follower);
  follower.home->configure(access(true) + "VELMARDB_HA_MODE = leader-follower\n");
  ASSERT_TRUE(start(follower));
  int64_t copiedRuns = 0;
  {
    const Row now = scheduleRow(follower, "minutely");
    ASSERT_TRUE(now);
    copiedRuns = num(now, "Runs");
  }
  const Row ran = waitRow(follower, "minutely", [&](const Row& r) { return num(r, "Runs") > copiedRuns; });
  EXPECT_GT(num(ran, "Runs"), copiedRuns);
  EXPECT_TRUE(waitLog(follower, {"schedule run finished", "minutely"}));
  EXPECT_EQ(follower.home->countLines({"schedules are unavailable"}), 0);
  stop(follower);
}

// In the consistent mode the node never runs schedules and says why.
TEST_F(ScheduleE2E, ConsistentModeRefuses) {
  Node& s = addNode("solo", "VELMARDB_HA_MODE = consistent\nVELMARDB_NODE_ID = solo\nVELMARDB_RAFT_BOOTSTRAP = true\n");
  ASSERT_TRUE(start(s));
  EXPECT_TRUE(waitLog(s, {"schedules are disabled", kConsistentReason}));
  EXPECT_TRUE(waitLog(s, {"schedules paused: this node no longer accepts writes"}));
  const Lines out = shell(s, std::string("CREATE SCHEDULE hourly EVERY '1h' AS ") + kSummary +
                                 "\nDROP SCHEDULE hourly\nADOPT SCHEDULES");
  EXPECT_EQ(std::count(out.begin(), out.end(), std::string("error: ") + kNotWritable), 3) << joined(out);
  EXPECT_FALSE(select(s, "schedules").has_value()) << "a refused CREATE made the schedules table";
  EXPECT_EQ(s.home->countLines({"schedules paused: this node no longer accepts writes"}), 1);
  stop(s);
}

}  // namespace
