// The real velmardb supervising the real velmardb-history-import for a
// history job and an epoch job over three stand-in jobqds found through a
// stand-in collector. The first import outlasts the query client's 5 s of
// write time; importer children, the server and jobqds are killed at random
// during it and during later cycles that import newly written records. In
// the end every record is in its archive exactly once, records whose names
// the archive cannot carry exactly are in the skipped drop box, the server
// reports the children's status beats, and an importer whose table belongs
// to another writer in the server ends with status 3. Every process
// started is stopped also when a check fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "plugins/dropboxframe/frame.h"
#include "plugins/dropboxmanifest/manifest.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "server/standin_support.h"
#include "standin_collector.h"
#include "standin_jobqd.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/stream.h"
#include "status_ask.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::Process;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();
constexpr const char* kProgram = "velmardb-history-import";
constexpr int kJobqds = 3;

std::vector<pid_t> pidsOf(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.filename() == program) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}


// A row of a raw read, in either text form.
std::shared_ptr<rovel::Rovel> parseRow(const std::string& row) {
  if (auto r = rovel::Parse(row); r && *r) return *r;
  if (auto r = rovel::ParseOld(row); r && *r) return *r;
  return nullptr;
}

std::string jobqdName(int i) { return "submit0" + std::to_string(i + 1) + ".example.org"; }

// What one jobqd holds; a killed jobqd comes back with the same records.
struct history {
  std::vector<std::shared_ptr<rovel::Rovel>> jobs, epochs;
};

class HistoryImportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    // The importers run as nobody and keep their files under LOG.
    ASSERT_EQ(::chmod(home_->logDir().c_str(), 01777), 0);
    bin_ = server::testing::readableCopy(IMPORTER_PATH);
    for (int i = 0; i < kJobqds; i++) {
      // The first jobqd's history is long enough that its first import
      // takes well over 5 s of appends.
      addRecords(i, i == 0 ? 2500 : 300, 120);
      jobqds_.push_back(std::make_unique<jobqd_standin::StandInJobqd>());
      load(i);
    }
    advertise();
    const std::string op = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    home_->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
                     "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
                     "FS_ROOT_TO_VELMAR = false\n"
                     "ALLOW_READ = " + op + ", unauthenticated@unmapped/127.0.0.1\n" +
                     "ALLOW_WRITE = " + op + "\n" +
                     "ALLOW_ADMINISTRATOR = " + op + "\n" +
                     "ALLOW_DAEMON = " + op + ", velmar@parent/127.0.0.1\n" +
                     "VELMARDB_HISTORY_IMPORT = hist, ep\n"
                     "VELMARDB_HISTORY_IMPORT_HIST_POOL = " + collector_.Addr() + "\n" +
                     "VELMARDB_HISTORY_IMPORT_HIST_INTERVAL_SECONDS = 2\n"
                     "VELMARDB_HISTORY_IMPORT_EP_POOL = " + collector_.Addr() + "\n" +
                     "VELMARDB_HISTORY_IMPORT_EP_SOURCE = epoch\n"
                     "VELMARDB_HISTORY_IMPORT_EP_INTERVAL_SECONDS = 2\n"
                     "VELMARDB_HISTORY_IMPORT_BINARY = " + bin_ + "\n" +
                     "VELMARDB_HISTORY_IMPORT_USER = nobody\n"
                     "VELMARDB_HISTORY_IMPORT_LIVENESS_SECONDS = 120\n"
                     "VELMARDB_HISTORY_IMPORT_SHUTDOWN_SECONDS = 2\n");
  }
  void TearDown() override {
    if (server_.running()) {
      server_.kill();
      (void)server_.wait(30s);
    }
    WaitFor([&] { return pidsOf(kProgram).empty(); }, 30s, 50ms);
    for (pid_t p : pidsOf(kProgram)) ::kill(p, SIGKILL);
  }

  // count more job records and epochs more epoch records for jobqd i.
  void addRecords(int i, int count, int epochs) {
    history& h = histories_[i];
    const std::string name = jobqdName(i);
    for (int k = 0; k < count; k++) {
      const std::int64_t cluster = static_cast<std::int64_t>(h.jobs.size()) + 1;
      auto r = jobqd_standin::HistoryRecord(name, cluster, 0, 1700000000 + cluster);
      r->InsertAttrString("Args", std::string(200, 'a' + static_cast<char>(cluster % 26)));
      if (cluster % 97 == 0) {
        r->InsertAttr("Bad\tName", 1);  // a name the archive cannot carry exactly
        inexact_.insert(r->EvaluateAttrString("GlobalJobId").value());
      } else {
        exact_.insert(r->EvaluateAttrString("GlobalJobId").value());
      }
      h.jobs.push_back(r);
    }
    for (int k = 0; k < epochs; k++) {
      const std::int64_t n = static_cast<std::int64_t>(h.epochs.size()) + 1;
      auto r = rovel::Rovel::New();
      r->InsertAttr("ClusterId", n);
      r->InsertAttr("ProcId", 0);
      r->InsertAttr("RunInstanceID", 1);
      r->InsertAttrString("EpochAdType", n % 2 == 0 ? "EPOCH" : "TRANSFER");
      // Three records share each write time.
      r->InsertAttr("EpochWriteDate", 1700000000 + (n + 2) / 3);
      h.epochs.push_back(r);
      epochKeys_.insert(name + "#" + std::to_string(n));
    }
  }
  void load(int i) {
    for (const auto& r : histories_[i].jobs) jobqds_[i]->Add(r);
    for (const auto& r : histories_[i].epochs) jobqds_[i]->AddEpoch(r);
  }
  void advertise() {
    std::vector<std::shared_ptr<rovel::Rovel>> ads;
    for (int i = 0; i < kJobqds; i++) {
      auto ad = rovel::Rovel::New();
      ad->InsertAttrString("MyType", "Jobqd");
      ad->InsertAttrString("Name", jobqdName(i));
      ad->InsertAttrString("MyAddress", jobqds_[i]->Addr());
      ads.push_back(ad);
    }
    collector_.SetAnswer(ads);
  }
  // A jobqd killed: its connections drop; it comes back elsewhere.
  void restartJobqd(int i) {
    jobqds_[i].reset();
    jobqds_[i] = std::make_unique<jobqd_standin::StandInJobqd>();
    load(i);
    advertise();
  }
  void start() {
    home_->clearAddress();
    server_ = home_->start();
    addr_ = home_->waitAddress(server_);
    ASSERT_FALSE(addr_.empty()) << home_->out() << home_->log();
  }
  void killServer() {
    server_.kill();
    ASSERT_TRUE(server_.wait(60s).has_value());
    ASSERT_NO_FATAL_FAILURE(start());
  }
  std::shared_ptr<dbrpc::Client> connect() {
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    return c ? *c : nullptr;
  }
  // The archive's records as text; nullopt when the server did not answer.
  std::optional<std::vector<std::string>> rows(const std::string& table, const std::vector<std::string>& names) {
    auto c = connect();
    if (!c) {
      lastErr_ = "cannot connect";
      return std::nullopt;
    }
    auto got = dbrpc::QueryRawProject(c, kCtx, table, "true", 0, names);
    (void)c->Close();
    if (!got) {
      lastErr_ = got.error().message();
      return std::nullopt;
    }
    if (!got->empty()) lastRow_ = got->front();
    return *got;
  }
  // GlobalJobId -> how often the history archive holds it.
  std::map<std::string, int> archivedJobs() {
    std::map<std::string, int> out;
    for (const auto& row : rows("history", {"GlobalJobId"}).value_or(std::vector<std::string>{})) {
      if (auto r = parseRow(row)) out[r->EvaluateAttrString("GlobalJobId").value_or("")]++;
    }
    return out;
  }
  std::map<std::string, int> archivedEpochs() {
    std::map<std::string, int> out;
    for (const auto& row : rows("epoch_history", {"JobqdName", "ClusterId"}).value_or(std::vector<std::string>{})) {
      auto r = parseRow(row);
      if (!r) continue;
      out[r->EvaluateAttrString("JobqdName").value_or("") + "#" +
          std::to_string(r->EvaluateAttrInt("ClusterId").value_or(-1))]++;
    }
    return out;
  }
  // The GlobalJobIds kept in the skipped drop box, checked against the
  // manifests.
  std::set<std::string> skippedJobs() {
    std::set<std::string> out;
    const std::string dir = home_->logDir() + "/history-import-hist.skipped";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string path = e.path().string();
      if (!path.ends_with(".zuvf")) continue;
      auto m = dropboxmanifest::Read(path);
      auto bytes = base::ReadFile(path);
      if (!m || !bytes || m->Bytes != static_cast<std::int64_t>(bytes->size())) continue;
      dropboxframe::ReadStats stats;
      (void)dropboxframe::Read(*bytes, [&](std::string rec) -> base::Status {
        if (auto tree = rovel::wire::DecodeInline(rec)) {
          out.insert(rovel::Rovel::FromAST(*tree)->EvaluateAttrString("GlobalJobId").value_or(""));
        }
        return {};
      }, stats);
    }
    return out;
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string bin_;
  velmarkit::standins::StandInCollector collector_;
  std::vector<std::unique_ptr<jobqd_standin::StandInJobqd>> jobqds_;
  std::map<int, history> histories_;
  std::set<std::string> exact_, inexact_, epochKeys_;
  Process server_;
  std::string addr_;
  std::string lastErr_, lastRow_;  // of the latest archive read, for failure messages
};

TEST_F(HistoryImportE2E, EveryRecordOnceThroughKills) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::mt19937 rng(96);
  // Kills while the first import runs, then while new records arrive.
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      for (int i = 0; i < kJobqds; i++) {
        addRecords(i, 150, 30);
        restartJobqd(i);  // the new records appear with the jobqd's return
      }
    }
    for (int step = 0; step < 6; step++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 2000));
      switch (rng() % 3) {
        case 0:
          for (pid_t p : pidsOf(kProgram)) {
            if (rng() % 2 == 0) ::kill(p, SIGKILL);
          }
          break;
        case 1: ASSERT_NO_FATAL_FAILURE(killServer()); break;
        default: restartJobqd(static_cast<int>(rng() % kJobqds)); break;
      }
    }
  }

  // Quiet: the importers catch up.
  std::map<std::string, int> jobs;
  std::map<std::string, int> epochs;
  const bool caughtUp = WaitFor([&] {
    jobs = archivedJobs();
    epochs = archivedEpochs();
    return jobs.size() >= exact_.size() && epochs.size() >= epochKeys_.size();
  }, 300s, 1s);
  ASSERT_TRUE(caughtUp) << lastErr_ << "\n" << lastRow_ << "\nhistory " << jobs.size() << "/" << exact_.size() << ", epochs " << epochs.size() << "/"
                        << epochKeys_.size() << "\n" << home_->log().substr(0, 20000);
  // Another cycle or two must add nothing.
  std::this_thread::sleep_for(6s);
  jobs = archivedJobs();
  epochs = archivedEpochs();
  std::size_t twice = 0;
  for (const auto& [id, n] : jobs) {
    EXPECT_TRUE(exact_.contains(id)) << id;
    if (n != 1) twice++;
  }
  EXPECT_EQ(twice, 0u) << "history records appended more than once";
  EXPECT_EQ(jobs.size(), exact_.size());
  twice = 0;
  for (const auto& [key, n] : epochs) {
    EXPECT_TRUE(epochKeys_.contains(key)) << key;
    if (n != 1) twice++;
  }
  EXPECT_EQ(twice, 0u) << "epoch records appended more than once";
  EXPECT_EQ(epochs.size(), epochKeys_.size());
  EXPECT_EQ(skippedJobs(), inexact_);

  // The server reads the children's status beats.
  std::shared_ptr<rovel::Rovel> status;
  EXPECT_TRUE(WaitFor([&] {
    auto r = velmardb_home::AskStatus(addr_);
    if (!r) return false;
    status = *r;
    // Counts are the running child's own (an importer restarted after the
    // last record appends nothing), so the beat shows in the jobqds its
    // cycle read.
    return status->EvaluateAttrInt("ImportJob_hist_Jobqds").value_or(0) == kJobqds &&
           status->EvaluateAttrInt("ImportJob_ep_Jobqds").value_or(0) == kJobqds &&
           status->EvaluateAttrBool("ImportJob_hist_Running").value_or(false) &&
           status->EvaluateAttrBool("ImportJob_ep_Running").value_or(false) &&
           status->EvaluateAttrInt("ImportJob_hist_LastBeatTime").value_or(0) > 0 &&
           status->EvaluateAttrInt("ImportJob_ep_LastBeatTime").value_or(0) > 0;
  }, 120s, 500ms)) << (status ? status->String() : std::string("no status"));

  // An importer run by hand, for a table the server's own importers own,
  // is refused its appends and ends with status 3.
  Process byHand = velmardb_home::Spawn(
      IMPORTER_PATH,
      {kProgram, "run", "-name", "ep", "-addr", addr_, "-cursor-file", tmp_.path() + "/by-hand.cursors.json"},
      velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}), tmp_.path() + "/by-hand-out");
  EXPECT_EQ(velmardb_home::ExitCode(byHand.wait(120s)), 3) << velmardb_home::ReadText(tmp_.path() + "/by-hand-out");
  EXPECT_NE(velmardb_home::ReadText(tmp_.path() + "/by-hand-out").find("is owned by another writer in the daemon"),
            std::string::npos);
}

}  // namespace
