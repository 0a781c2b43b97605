// The shell's backup, verify, sync and schedule control clients against the
// real velmardb program, started on loopback in a temporary directory and
// killed on every way out: the reports and error texts as the shell shows
// them, and the schedules a restore at start-up brings.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "cmd/velmardb-cli/control.h"
#include "cmd/velmardb-cli/function.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/tx.h"
#include "velmardb_home.h"
#include "velmarkit/config/config.h"

namespace {

using velmardb_home::Home;
using velmardb_home::Process;
namespace fs = std::filesystem;

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

std::string errText(const base::Result<std::string>& r) { return r ? "(no error)" : r.error().message(); }

class ControlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    snaps_ = tmp_.Join("snapshots");
    home_->configure(settings());
    velmarkit::config::ConfigOptions opts;
    opts.ConfigFile = home_->configPath();
    auto cfg = velmarkit::config::NewWithOptions(opts);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    cfg_ = std::move(*cfg);
  }

  // The local user, proved by FS, is DAEMON and ADMINISTRATOR; the shell's
  // configuration is the server's own file.
  std::string settings() const {
    std::string text = "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n";
    if (::geteuid() == 0) text += "FS_ROOT_TO_VELMAR = false\n";
    const std::string local = me() + "@example.org/127.0.0.1";
    text += "ALLOW_READ = " + local + "\nALLOW_WRITE = " + local + "\nALLOW_ADMINISTRATOR = " + local +
            "\nALLOW_DAEMON = " + local + "\n";
    text += "VELMARDB_SNAPSHOT_DIR = " + snaps_ + "\n";
    return text;
  }

  // Starts the server of home with one record in "ads"; its address, empty
  // on failure.
  std::string start(Process& p) { return start(*home_, p); }
  std::string start(const Home& home, Process& p) {
    home.clearAddress();
    p = home.start();
    EXPECT_TRUE(p.running());
    const std::string addr = home.waitAddress(p);
    EXPECT_FALSE(addr.empty()) << "no address file; out:\n" << home.out() << "\nlog:\n" << home.log();
    if (addr.empty()) return addr;
    auto c = velmardb_home::Connect(addr, "", {"FS"});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return "";
    const auto ctx = base::Context::Background();
    auto tx = rovel::dbrpc::Begin(*c, ctx);
    EXPECT_TRUE(tx.has_value());
    if (!tx) return "";
    std::vector<rovel::dbrpc::AdKV> ads = {{"job1.submit01.example.org", "Owner = \"bob\"\nProcId = 1\n"}};
    auto [rejects, err] = tx->NewRovelBatchPipelined(ctx, ads, 0);
    EXPECT_FALSE(err.has_value());
    EXPECT_TRUE(rejects.empty());
    EXPECT_TRUE(tx->Commit(ctx).has_value());
    return addr;
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string snaps_;
  velmarkit::config::Config cfg_;
};

TEST_F(ControlProgram, BackupVerifyAndSyncControl) {
  Process p;
  const std::string addr = start(p);
  ASSERT_FALSE(addr.empty());
  auto c = cli::makeControlClients(base::Context::Background(), cfg_, addr, false);

  // No path: the server writes into its snapshot directory.
  auto b = c.backup("");
  ASSERT_TRUE(b.has_value()) << b.error().message() << "\nlog:\n" << home_->log();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(snaps_))
    if (e.path().extension() == ".zuva") files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  const std::string file = files[0];
  const std::string head = "wrote " + file + " (" + std::to_string(fs::file_size(file)) + " bytes) in ";
  EXPECT_TRUE(b->starts_with(head)) << *b;
  const std::string rest = b->substr(b->find('\n') + 1);
  ASSERT_EQ(rest.size(), std::string("sha256 \ntables: ads\n").size() + 64) << *b;
  EXPECT_TRUE(rest.starts_with("sha256 ")) << *b;
  EXPECT_TRUE(rest.ends_with("\ntables: ads\n")) << *b;

  EXPECT_EQ(errText(c.backup("snapshots/x.zuva")), "Path must be absolute, got \"snapshots/x.zuva\"");

  auto v = c.verify("");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, "ok           " + fs::path(file).filename().string() + " (" + std::to_string(fs::file_size(file)) +
                    " bytes)\n1 checked, 1 ok, 0 damaged, 0 unverifiable\n");

  // A damaged snapshot: the server's lines are the error, with no counts.
  const auto size = fs::file_size(file);
  fs::resize_file(file, size - 10);
  auto damaged = c.verify("");
  EXPECT_EQ(damaged.value_or(""), "");
  EXPECT_EQ(errText(damaged), "DAMAGED      " + fs::path(file).filename().string() + ": size is " +
                                  std::to_string(size - 10) + " bytes, manifest says " + std::to_string(size) +
                                  " -- the file is truncated or was modified");

  auto owner = c.syncCtl("owner", "ads", {});
  EXPECT_EQ(owner.value_or("error: " + errText(owner)), "table \"ads\" is not owned by a writer in this daemon");
  EXPECT_EQ(errText(c.syncCtl("retention.set", "ads", {"1", "1", "Age", "nan"})),
            "table \"ads\" is not owned by a writer in this daemon; retention.set it directly");
  EXPECT_EQ(errText(c.syncCtl("Owner", "ads", {})),
            "unknown sync action \"Owner\" (want resync, truncate, rotate, retention.set, owner, or retire)");

  EXPECT_EQ(errText(c.schedCtl(repl::ScheduleRequest{})),
            "unknown schedule action \"\" (want create, drop or adopt)");

  EXPECT_EQ(velmardb_home::Terminate(p), 0) << home_->log();
}

// An executor on the server at addr with the shell's control clients; null
// on failure.
std::unique_ptr<repl::Executor> shell(const velmarkit::config::Config& cfg, const std::string& addr) {
  auto db = velmardb_home::Connect(addr, "", {"FS"});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  if (!db) return nullptr;
  auto c = cli::makeControlClients(base::Context::Background(), cfg, addr, false);
  return repl::NewExecutor(*db, "", nullptr, c.applyBatch, nullptr, c.backup, c.verify, c.syncCtl, c.schedCtl,
                           nullptr, false, repl::PlaceDecide, nullptr, 0, 0);
}

// The note of sql, or "error: " and the error text.
std::string run(repl::Executor& e, const std::string& sql) {
  auto r = e.ExecString(sql);
  return r ? r->Note : "error: " + r.error().message();
}

// The shell's schedule statements reach the server's scheduler: the notes
// and refusals as the shell shows them.
TEST_F(ControlProgram, ScheduleStatementsThroughTheExecutor) {
  Process p;
  const std::string addr = start(p);
  ASSERT_FALSE(addr.empty());
  auto e = shell(cfg_, addr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(run(*e, "CREATE TABLE summary PRIMARY KEY (Owner)"), "CREATE TABLE summary PRIMARY KEY (Owner)");
  const std::string create =
      "CREATE SCHEDULE hourly EVERY '1h' AS INSERT INTO summary SELECT Owner, COUNT(*) AS n FROM ads GROUP BY Owner";
  struct Case {
    std::string sql;
    std::string want;  // the note, or "error: " and the error text
  };
  const std::vector<Case> cases = {
      {create, "CREATE SCHEDULE hourly EVERY '1h' (writes summary from ads; first run within a few seconds)"},
      {create, "error: schedule hourly already exists (DROP SCHEDULE hourly first to change it)"},
      {"ADOPT SCHEDULES", "ADOPT SCHEDULES: the schedules table is already this scheduler's"},
      {"DROP SCHEDULE hourly", "DROP SCHEDULE hourly (the rows it wrote to summary stay)"},
      {"DROP SCHEDULE hourly", "error: no such schedule: hourly"},
  };
  for (const auto& cs : cases) EXPECT_EQ(run(*e, cs.sql), cs.want) << cs.sql;
  EXPECT_EQ(velmardb_home::Terminate(p), 0) << home_->log();
}

// A snapshot restored at start-up brings its schedules with their trust: a
// server restoring another's snapshot runs them without ADOPT SCHEDULES. A
// start that finds a set-aside meta record (a crash during a restore) puts
// it back and removes the held file.
TEST_F(ControlProgram, RestoreAtStartUpCarriesTheSchedules) {
  Process p;
  std::string addr = start(p);
  ASSERT_FALSE(addr.empty());
  auto e = shell(cfg_, addr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(run(*e, "CREATE TABLE summary PRIMARY KEY (Owner)"), "CREATE TABLE summary PRIMARY KEY (Owner)");
  ASSERT_TRUE(run(*e, "CREATE SCHEDULE hourly EVERY '1h' AS INSERT INTO summary SELECT Owner, COUNT(*) AS n FROM "
                      "ads GROUP BY Owner")
                  .starts_with("CREATE SCHEDULE hourly"));
  auto c = cli::makeControlClients(base::Context::Background(), cfg_, addr, false);
  auto b = c.backup("");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  std::string file;
  for (const auto& f : fs::directory_iterator(snaps_))
    if (f.path().extension() == ".zuva") file = f.path().string();
  ASSERT_FALSE(file.empty());
  const std::string token = velmardb_home::ReadText(home_->dbDir() + "/schedule_meta.trust");
  ASSERT_EQ(token.size(), 33u) << token;
  e.reset();
  ASSERT_EQ(velmardb_home::Terminate(p), 0) << home_->log();

  // Another server, an empty directory, restores the snapshot.
  fs::create_directories(tmp_.Join("other"));
  Home other(VELMARDB_PATH, tmp_.Join("other"));
  other.configure(settings() + "VELMARDB_RESTORE_FILE = " + file + "\n");
  Process q;
  addr = start(other, q);
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(other.countLines({"restored database from snapshot"}), 1) << other.log();
  EXPECT_EQ(other.countLines({"restored schedules are not adopted"}), 0) << other.log();
  EXPECT_EQ(velmardb_home::ReadText(other.dbDir() + "/schedule_meta.trust"), token);
  EXPECT_FALSE(fs::exists(other.dbDir() + "/schedule_meta.restore-held"));
  e = shell(cfg_, addr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(run(*e, "ADOPT SCHEDULES"), "ADOPT SCHEDULES: the schedules table is already this scheduler's");
  EXPECT_EQ(run(*e, "DROP SCHEDULE hourly"), "DROP SCHEDULE hourly (the rows it wrote to summary stay)");
  e.reset();
  ASSERT_EQ(velmardb_home::Terminate(q), 0) << other.log();

  // A crash during a restore on a server without schedules left the meta
  // record set aside: the next start puts it back and removes the file.
  fs::create_directories(tmp_.Join("third"));
  Home third(VELMARDB_PATH, tmp_.Join("third"));
  third.configure(settings());
  addr = start(third, q);
  ASSERT_FALSE(addr.empty());
  ASSERT_EQ(velmardb_home::Terminate(q), 0) << third.log();
  const std::string held = "[ScheduleFormat = 1; Table = \"schedules\"; AdoptionToken = \"" + token.substr(0, 32) +
                           "\"; CreatedAt = 1798600000]";
  std::ofstream(third.dbDir() + "/schedule_meta.restore-held") << held;
  addr = start(third, q);
  ASSERT_FALSE(addr.empty());
  EXPECT_FALSE(fs::exists(third.dbDir() + "/schedule_meta.restore-held"));
  e = shell(cfg_, addr);
  ASSERT_NE(e, nullptr);
  auto meta = e->ExecString("SELECT AdoptionToken, CreatedAt FROM schedule_meta");
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->Rows, (std::vector<std::vector<std::string>>{{token.substr(0, 32), "1798600000"}}));
  e.reset();
  EXPECT_EQ(velmardb_home::Terminate(q), 0) << third.log();
}

// This server does not serve user-function control: the subcommand says the
// command was not found, and nothing reaches standard output.
TEST_F(ControlProgram, FunctionListsAnEmptyDaemon) {
  Process p;
  const std::string addr = start(p);
  ASSERT_FALSE(addr.empty());
  std::ostringstream out, err;
  auto st = cli::runFunction(base::Context::Background(), cfg_, addr, {"list"}, out, err);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out.str(), "no user functions are registered\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(velmardb_home::Terminate(p), 0) << home_->log();
}

}  // namespace
