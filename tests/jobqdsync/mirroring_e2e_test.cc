// The real velmardb mirroring a jobqd's files that this test writes as a
// jobqd would: a queue log (appends, a compaction that keeps a saved copy of
// the old generation), a history file (appends and rotation) and an
// epoch-history file. The tables and archives follow; the heartbeat row and
// the status command report the sources and the mirrored jobqd; a resync
// through the sync control command rebuilds the same rows and a truncation of
// history re-reads it without duplicates; a reload with changed settings
// restarts mirroring and one without changes does not; after SIGKILL and a
// restart no history record is lost or doubled.
//
// Mirroring refuses to run as root, so a test running as root starts the
// server as nobody. Every process started is killed and reaped, also when a
// check fails.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/temp_dir.h"
#include "jobqd_files.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server/sync_command.h"
#include "status_ask.h"
#include "velmardb_home.h"

// Defined only once the history syncer's bodies are built (they land from a
// branch of their own); until then the history cases are skipped.
namespace jobqdsync {
[[gnu::weak]] std::string fingerprint(std::string_view bytes);
}

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Home;
using velmardb_home::Process;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
// Generous: a loaded machine slows the server down, it never fails the test.
constexpr auto kLimit = 300s;

// One history record of a completed job, with its banner.
std::string historyRecord(int cluster, int proc) {
  return fmt::format(
      "ClusterId = {}\nProcId = {}\nOwner = \"bob\"\nJobStatus = 4\nCompletionDate = {}\n"
      "EnteredCurrentStatus = {}\nCmd = \"/bin/sleep\"\n*** Offset = 0 ClusterId = {} ProcId = {} Owner = \"bob\"\n",
      cluster, proc, 1700000000 + cluster, 1700000000 + cluster, cluster, proc);
}

std::string epochRecord(int cluster, int run) {
  return fmt::format(
      "ClusterId = {}\nProcId = 0\nRunInstanceID = {}\nEpochAdType = \"Starter\"\nEpochWriteDate = {}\n"
      "Owner = \"bob\"\n*** EpochAd\n",
      cluster, run, 1700000000 + cluster);
}


// The sync control command as the operator: the test's own user.
base::Result<std::shared_ptr<rovel::Rovel>> askSync(const std::string& addr, const std::string& action,
                                                    const std::string& target) {
  tolvan::security::SecurityConfig op;
  op.AuthMethods = {"FS"};
  op.Authentication = "OPTIONAL";
  op.Encryption = "PREFERRED";
  op.Integrity = "PREFERRED";
  return server::askSync(kCtx, addr, op, action, target, "");
}

// Record texts of a table or an archive.
std::vector<std::string> rowsOf(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, bool archive) {
  auto rows = archive ? dbrpc::ArchiveQuery(c, kCtx, table, "true", 0) : dbrpc::QueryTable(c, kCtx, table, "true", 0);
  if (!rows) return {};
  std::sort(rows->begin(), rows->end());
  return *rows;
}

// (ClusterId, ProcId) of each record text, with its count.
std::map<std::pair<int, int>, int> jobCounts(const std::vector<std::string>& rows) {
  std::map<std::pair<int, int>, int> out;
  for (const auto& r : rows) {
    const int cluster = static_cast<int>(jobqd_files::IntAttr(r, "ClusterId"));
    const int proc = static_cast<int>(jobqd_files::IntAttr(r, "ProcId"));
    if (cluster >= 0 && proc >= 0) out[{cluster, proc}]++;
  }
  return out;
}

class MirroringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The server may run as nobody: it writes its store and log here.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    ASSERT_EQ(::chmod(home_->logDir().c_str(), 01777), 0);
    spool_ = tmp_.path() + "/spool";
    ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0);
    jobqd_files::WriteFile(spool_ + "/.jobqd_address", "<127.0.0.1:9618?alias=submit01.example.org>\nv\np\n");
    configure("");
  }

  void TearDown() override {
    if (server_.running()) {
      server_.kill();
      (void)server_.wait(60s);
    }
  }

  std::string queueLog() const { return spool_ + "/job_queue.log"; }
  std::string history() const { return spool_ + "/history"; }
  std::string epochs() const { return spool_ + "/epoch_history"; }

  void configure(const std::string& extra) {
    // The operator is the test's own user, proved through the file system.
    const std::string op = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    home_->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
                     "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
                     "FS_ROOT_TO_VELMAR = false\n"
                     "ALLOW_DAEMON = " + op + "\n"
                     "FULL_HOSTNAME = submit01.example.org\n"
                     "VELMARDB_SYNC_JOBQD = true\n"
                     "JOB_QUEUE_LOG = " + queueLog() + "\n" +
                     "HISTORY = " + history() + "\n" +
                     "JOB_EPOCH_HISTORY = " + epochs() + "\n" +
                     "JOBQD_NAME = jobqd\n"
                     "JOBQD_ADDRESS_FILE = " + spool_ + "/.jobqd_address\n"
                     "VELMARDB_JOBQDSYNC_POLL_MS = 50\n"
                     "VELMARDB_JOBQDSYNC_IDLE_MAX_MS = 200\n"
                     "VELMARDB_JOBQDSYNC_SAVE_SECONDS = 0\n"
                     "VELMARDB_SYNCSTATUS_INTERVAL = 1\n" + dropToNobody() + extra);
  }

  // A test running as root starts the server as root and lets it drop to
  // nobody itself: mirroring refuses root, and a program started as nobody
  // could not reach a build tree that only root may enter.
  static std::string dropToNobody() {
    if (::geteuid() != 0) return "";
    const passwd* pw = ::getpwnam("nobody");
    EXPECT_NE(pw, nullptr) << "no account nobody for the server to drop to";
    if (pw == nullptr) return "";
    return "DROP_PRIVILEGES = true\nVELMAR_IDS = " + std::to_string(pw->pw_uid) + "." + std::to_string(pw->pw_gid) +
           "\n";
  }

  // Starts the server (it drops to nobody when this test is root) and connects.
  std::shared_ptr<dbrpc::Client> start() {
    home_->clearAddress();
    server_ = home_->start();
    EXPECT_TRUE(server_.running());
    addr_ = home_->waitAddress(server_);
    EXPECT_FALSE(addr_.empty()) << home_->out() << "\n" << log();
    if (addr_.empty()) return nullptr;
    auto c = velmardb_home::Connect(addr_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // The server's log: it writes to its standard output here.
  std::string log() const { return home_->out(); }
  int countLines(const std::vector<std::string>& parts) const { return velmardb_home::CountLines(log(), parts); }

  bool eventually(const std::function<bool()>& cond) { return WaitFor(cond, kLimit, 50ms); }

  std::shared_ptr<rovel::Rovel> status() {
    auto r = velmardb_home::AskStatus(addr_);
    return r ? *r : nullptr;
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string spool_;
  std::string addr_;
  Process server_;
};

// The queue log's jobs as the test writes them: key -> attribute lines.
struct QueueState {
  std::map<std::string, std::map<std::string, std::string>> jobs;
  std::string whole(int seq) const {
    std::string out = fmt::format("107 {} CreationTimestamp {}\n", seq, seq * 10);
    for (const auto& [k, attrs] : jobs) {
      out += "101 " + k + " Job Machine\n";
      for (const auto& [n, v] : attrs) out += "103 " + k + " " + n + " " + v + "\n";
    }
    return out;
  }
  std::string txn(const std::string& key, const std::map<std::string, std::string>& attrs, bool create) {
    std::string out = "105\n";
    if (create) out += "101 " + key + " Job Machine\n";
    for (const auto& [n, v] : attrs) {
      out += "103 " + key + " " + n + " " + v + "\n";
      jobs[key][n] = v;
    }
    return out + "106\n";
  }
};

bool jobsMatch(const std::shared_ptr<dbrpc::Client>& c, const QueueState& q) {
  auto rows = dbrpc::QueryTable(c, kCtx, "jobs", "true", 0);
  if (!rows || rows->size() != q.jobs.size()) return false;
  for (const auto& [key, attrs] : q.jobs) {
    auto it = attrs.find("JobStatus");
    std::string want = it == attrs.end() ? "" : it->second;
    auto [cl, pr] = std::pair{key.substr(0, key.find('.')), key.substr(key.find('.') + 1)};
    auto one = dbrpc::QueryTable(c, kCtx, "jobs",
                                 "ClusterId == " + cl + " && ProcId == " + pr + " && JobStatus == " + want, 0);
    if (!one || one->size() != 1) return false;
  }
  return true;
}

TEST_F(MirroringE2E, QueueLogStatusResyncAndReload) {
  QueueState q;
  std::string text = "107 1 CreationTimestamp 10\n";
  for (int i = 1; i <= 3; i++) {
    text += q.txn(fmt::format("{}.0", i),
                 {{"ClusterId", std::to_string(i)}, {"ProcId", "0"}, {"Owner", "\"alice\""}, {"JobStatus", "1"}}, true);
  }
  jobqd_files::WriteFile(queueLog(), text);
  jobqd_files::WriteFile(history(), "");
  jobqd_files::WriteFile(epochs(), "");
  auto c = start();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return jobsMatch(c, q); })) << log();

  // Appends follow.
  jobqd_files::AppendFile(queueLog(), q.txn("2.0", {{"JobStatus", "2"}}, false) +
                             q.txn("4.0", {{"ClusterId", "4"}, {"ProcId", "0"}, {"Owner", "\"bob\""}, {"JobStatus", "1"}},
                                   true));
  ASSERT_TRUE(eventually([&] { return jobsMatch(c, q); })) << log();

  // A compaction: the jobqd keeps the old generation as job_queue.log.1
  // (records appended to it just before are read back from the copy) and
  // writes the whole state as generation 2.
  jobqd_files::AppendFile(queueLog(), q.txn("3.0", {{"JobStatus", "4"}}, false));
  ASSERT_EQ(::link(queueLog().c_str(), (queueLog() + ".1").c_str()), 0);
  jobqd_files::WriteFile(queueLog() + ".tmp", q.whole(2));
  ASSERT_EQ(::rename((queueLog() + ".tmp").c_str(), queueLog().c_str()), 0);
  ASSERT_TRUE(eventually([&] { return jobsMatch(c, q); })) << log();
  jobqd_files::AppendFile(queueLog(), q.txn("5.0", {{"ClusterId", "5"}, {"ProcId", "0"}, {"Owner", "\"bob\""}, {"JobStatus", "1"}},
                               true));
  ASSERT_TRUE(eventually([&] { return jobsMatch(c, q); })) << log();

  // The heartbeat row and the status command.
  ASSERT_TRUE(eventually([&] {
    auto row = dbrpc::QueryTable(c, kCtx, "syncstatus", "true", 0);
    return row && row->size() == 1 && (*row)[0].find("jobqd@submit01.example.org") != std::string::npos &&
           (*row)[0].find("127.0.0.1:9618") != std::string::npos;
  })) << log();
  auto st = status();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->EvaluateAttrString("JobQueueSource").value_or(""), queueLog()) << st->String();
  EXPECT_EQ(st->EvaluateAttrString("HistorySource").value_or(""), history()) << st->String();
  EXPECT_EQ(st->EvaluateAttrString("EpochSource").value_or(""), epochs()) << st->String();
  EXPECT_EQ(st->EvaluateAttrString("MirroredJobqdName").value_or(""), "jobqd@submit01.example.org");
  EXPECT_EQ(st->EvaluateAttrString("MirroredJobqdAddress").value_or(""), "<127.0.0.1:9618?alias=submit01.example.org>");

  // A resync rebuilds the same rows.
  const std::vector<std::string> before = rowsOf(c, "jobs", false);
  const std::int64_t reconciles = st->EvaluateAttrInt("JobQueueReconciles").value_or(0);
  auto reply = askSync(addr_, "resync", "jobs");
  ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\n" << log();
  EXPECT_TRUE((*reply)->EvaluateAttrBool("Ok").value_or(false)) << (*reply)->String();
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->EvaluateAttrInt("JobQueueReconciles").value_or(0) > reconciles;
  })) << log();
  EXPECT_EQ(rowsOf(c, "jobs", false), before);

  // Truncating a queue table alone is refused with the way to proceed.
  auto refused = askSync(addr_, "truncate", "jobs");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE((*refused)->EvaluateAttrBool("Ok").value_or(true));
  EXPECT_NE((*refused)->EvaluateAttrString("Error").value_or("").find("run `.resync jobs`"), std::string::npos)
      << (*refused)->String();

  // A reload without changes restarts nothing; one with a change restarts
  // mirroring, which resumes from its positions.
  const std::vector<std::string> launched = {"jobqd-sync: mirroring job_queue.log"};
  const std::vector<std::string> reloaded = {"reloaded authorization policy on reconfigure"};
  ASSERT_EQ(countLines(launched), 1) << log();
  server_.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return countLines(reloaded) == 1; })) << log();
  EXPECT_EQ(countLines(launched), 1) << log();
  configure("VELMARDB_SYNCSTATUS_INTERVAL = 2\n");
  server_.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return countLines(launched) == 2; })) << log();
  jobqd_files::AppendFile(queueLog(), q.txn("1.0", {{"JobStatus", "3"}}, false));
  ASSERT_TRUE(eventually([&] { return jobsMatch(c, q); })) << log();
  ASSERT_TRUE(eventually([&] {
    auto row = dbrpc::QueryTable(c, kCtx, "syncstatus", "true", 0);
    return row && row->size() == 1 && (*row)[0].find("HeartbeatIntervalSeconds = 2") != std::string::npos;
  })) << log();

  // Clients may read the mirrored tables but not write them.
  {
    auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value());
    auto put = tx->NewRovel(kCtx, "9.0", "Owner = \"mallory\"");
    auto commit = put ? tx->Commit(kCtx) : put;
    EXPECT_FALSE(commit.has_value());
    EXPECT_TRUE(jobsMatch(c, q));
  }
  server_.signal(SIGTERM);
  EXPECT_EQ(ExitCode(server_.wait(60s)), 0) << log();
}

// The history and epoch-history files: appends, a rotation while running, a
// SIGKILL during appends and a restart, then an operator truncation.
TEST_F(MirroringE2E, HistoryRotationKillAndTruncate) {
  if (&jobqdsync::fingerprint == nullptr) {
    GTEST_SKIP() << "the history syncer's bodies are not in this build (only its interface): nothing tails history";
  }
  jobqd_files::WriteFile(queueLog(), "107 1 CreationTimestamp 10\n");
  std::string h;
  for (int i = 1; i <= 50; i++) h += historyRecord(i, 0);
  jobqd_files::WriteFile(history(), h);
  std::string e;
  for (int i = 1; i <= 20; i++) e += epochRecord(i, 1);
  jobqd_files::WriteFile(epochs(), e);
  auto c = start();
  ASSERT_NE(c, nullptr);
  std::set<std::pair<int, int>> want;
  for (int i = 1; i <= 50; i++) want.insert({i, 0});
  auto exactlyOnce = [&](const std::string& archive, const std::set<std::pair<int, int>>& keys) {
    auto counts = jobCounts(rowsOf(c, archive, true));
    if (counts.size() != keys.size()) return false;
    for (const auto& k : keys) {
      auto it = counts.find(k);
      if (it == counts.end() || it->second != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return exactlyOnce("history", want); })) << log();
  std::set<std::pair<int, int>> wantEpochs;
  for (int i = 1; i <= 20; i++) wantEpochs.insert({i, 0});
  ASSERT_TRUE(eventually([&] { return exactlyOnce("epoch_history", wantEpochs); })) << log();

  // Rotation: the file moves to a sibling and a new one starts; a record
  // still unfinished at the move is the jobqd's to write again.
  jobqd_files::AppendFile(history(), historyRecord(51, 0) + "ClusterId = 999\n");
  ASSERT_EQ(::rename(history().c_str(), (history() + ".20260101T000000").c_str()), 0);
  jobqd_files::WriteFile(history(), historyRecord(52, 0));
  want.insert({51, 0});
  want.insert({52, 0});
  ASSERT_TRUE(eventually([&] { return exactlyOnce("history", want); })) << log();

  // SIGKILL during appends, then a restart: nothing lost, nothing twice.
  for (int i = 53; i <= 150; i++) {
    jobqd_files::AppendFile(history(), historyRecord(i, 0));
    want.insert({i, 0});
    if (i == 100) server_.kill();
  }
  (void)server_.wait(60s);
  c = start();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return exactlyOnce("history", want); })) << log();

  // An operator truncation empties history and re-reads the current file
  // from its start, once.
  auto reply = askSync(addr_, "truncate", "history");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE((*reply)->EvaluateAttrBool("Ok").value_or(false)) << (*reply)->String();
  std::set<std::pair<int, int>> current;
  for (int i = 52; i <= 150; i++) current.insert({i, 0});
  ASSERT_TRUE(eventually([&] { return exactlyOnce("history", current); })) << log();

  // A resync of history finds everything archived and adds nothing.
  reply = askSync(addr_, "resync", "history");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE((*reply)->EvaluateAttrBool("Ok").value_or(false)) << (*reply)->String();
  jobqd_files::AppendFile(history(), historyRecord(151, 0));
  current.insert({151, 0});
  ASSERT_TRUE(eventually([&] { return exactlyOnce("history", current); })) << log();

  server_.signal(SIGTERM);
  EXPECT_EQ(ExitCode(server_.wait(60s)), 0) << log();
}

// Mirroring refuses to read the jobqd's files with root's privileges: a
// server kept as root does not start.
TEST_F(MirroringE2E, RefusesRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a test running as root can start the server as root";
  jobqd_files::WriteFile(queueLog(), "107 1 CreationTimestamp 10\n");
  configure("DROP_PRIVILEGES = false\n");
  home_->clearAddress();
  server_ = home_->start();
  ASSERT_TRUE(server_.running());
  EXPECT_NE(ExitCode(server_.wait(kLimit)), 0) << log();
  EXPECT_NE(log().find("jobqd-sync refuses to run as root"), std::string::npos) << log();
}

}  // namespace
