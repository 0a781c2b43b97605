// Two velmardb programs: a puller follows the source's history table into a
// local archive and its jobs table into a local table. The puller is killed
// with SIGKILL while the source keeps writing and is started again: the
// archive then holds every history record, and the only records it holds
// twice came after the puller's last flush before the kill; the jobs copy
// equals the source's table. The sync control command names the sources
// that maintain a target. Every process started is stopped also when a
// check fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server/sync_command.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kInitial = 100;  // history records before the puller starts
constexpr int kJobs = 20;

bool eventually(const std::function<bool()>& cond) { return velmardb_home::WaitFor(cond, 300s, 50ms); }

base::Status write(const std::shared_ptr<dbrpc::Client>& c, const std::string& table,
                   const std::vector<std::pair<std::string, std::string>>& rows) {
  auto tx = dbrpc::BeginTable(c, kCtx, table);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [key, text] : rows)
    if (auto st = tx->NewRovel(kCtx, key, text); !st) return st;
  return tx->Commit(kCtx);
}

// The value of "name = <digits>" in a record's text.
std::optional<long> intAttr(const std::string& text, const std::string& name) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    std::size_t i = at + name.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) return std::stol(text.substr(i, j - i));
  }
  return std::nullopt;
}

// How often each Seq appears in the puller's archive; empty on a failed read.
std::map<long, int> archivedSeqs(const std::shared_ptr<dbrpc::Client>& c) {
  std::map<long, int> out;
  auto rows = dbrpc::ArchiveQuery(c, kCtx, "history", "true", 0);
  if (!rows) return out;
  for (const auto& r : *rows)
    if (auto s = intAttr(r, "Seq")) out[*s]++;
  return out;
}

// J -> N of every jobs row.
std::map<long, long> jobsOf(const std::shared_ptr<dbrpc::Client>& c) {
  std::map<long, long> out;
  auto rows = dbrpc::QueryRawTable(c, kCtx, "jobs", "true", 0);
  if (!rows) return {{-1, -1}};
  for (const auto& r : *rows) {
    auto j = intAttr(r, "J");
    auto n = intAttr(r, "N");
    if (j && n) out[*j] = *n;
  }
  return out;
}

// Writes one history record per transaction, and every tenth a jobs row,
// until stopped; stops and joins on every way out.
class Writer {
 public:
  Writer(std::shared_ptr<dbrpc::Client> c, long first) : c_(std::move(c)), next_(first) {
    t_ = std::thread([this] {
      while (!stop_) {
        const long seq = next_;
        if (!write(c_, "history", {{"h" + std::to_string(seq), "Seq = " + std::to_string(seq) + "; Owner = \"alice\""}}))
          failed_ = true;
        if (seq % 10 == 0 &&
            !write(c_, "jobs", {{"j" + std::to_string(seq % kJobs),
                                 "J = " + std::to_string(seq % kJobs) + "; N = " + std::to_string(seq)}}))
          failed_ = true;
        next_ = seq + 1;
      }
    });
  }
  ~Writer() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  long next() const { return next_; }
  bool failed() const { return failed_; }

 private:
  std::shared_ptr<dbrpc::Client> c_;
  std::atomic<long> next_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread t_;
};

class PullReplication : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_FALSE(velmardb_home::LocalUser().empty());
    std::filesystem::create_directories(tmp_.Join("source"));
    std::filesystem::create_directories(tmp_.Join("puller"));
    source_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.Join("source"));
    puller_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.Join("puller"));
  }

  // The operator is the test's own user, proved through the file system.
  static std::string pullerAccess() {
    const std::string op = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    return "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
           "FS_ROOT_TO_VELMAR = false\n"
           "ALLOW_READ = " + op + ", unauthenticated@unmapped/127.0.0.1, alice@example.org/127.0.0.1\n" +
           "ALLOW_WRITE = " + op + ", unauthenticated@unmapped/127.0.0.1\n" + "ALLOW_DAEMON = " + op + "\n";
  }

  std::string cursorText() const { return velmardb_home::ReadText(puller_->dbDir() + "/tolvansync/hist1.cursor"); }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> source_, puller_;
  Process sourceProc_, pullerProc_;
  std::string sourceAddr_, pullerAddr_;
};

TEST_F(PullReplication, FollowsAnArchiveAndATableAcrossAKill) {
  source_->configure(velmardb_home::LocalUserAccess());
  auto src = source_->startAndConnect(sourceProc_, &sourceAddr_);
  ASSERT_TRUE(src.has_value()) << src.error().message();
  ASSERT_TRUE(dbrpc::CreateTable(*src, kCtx, "history").has_value());
  ASSERT_TRUE(dbrpc::CreateTable(*src, kCtx, "jobs").has_value());
  {
    std::vector<std::pair<std::string, std::string>> hist, jobs;
    for (int i = 0; i < kInitial; i++)
      hist.emplace_back("h" + std::to_string(i), "Seq = " + std::to_string(i) + "; Owner = \"alice\"");
    for (int j = 0; j < kJobs; j++)
      jobs.emplace_back("j" + std::to_string(j), "J = " + std::to_string(j) + "; N = 0");
    ASSERT_TRUE(write(*src, "history", hist).has_value());
    ASSERT_TRUE(write(*src, "jobs", jobs).has_value());
  }

  const std::string from = "<" + sourceAddr_ + ">";
  puller_->configure(pullerAccess() + "VELMARDB_REPLICATE_SOURCES = hist1 jobs1\n" +
                     "VELMARDB_REPLICATE_HIST1_ADDRESS = " + from + "\n" + "VELMARDB_REPLICATE_JOBS1_ADDRESS = " +
                     from + "\n" + "VELMARDB_REPLICATE_JOBS1_TABLE = jobs\n" + "VELMARDB_REPLICATE_JOBS1_TYPE = table\n");
  auto pull = puller_->startAndConnect(pullerProc_, &pullerAddr_);
  ASSERT_TRUE(pull.has_value()) << pull.error().message();
  EXPECT_EQ(puller_->countLines({"tolvan-sync: enabled", "sources=2"}), 1) << puller_->log();
  ASSERT_TRUE(eventually([&] {
    return archivedSeqs(*pull).size() == static_cast<std::size_t>(kInitial) && jobsOf(*pull).size() == kJobs &&
           !cursorText().empty();
  })) << puller_->log();

  // The sync control command names who maintains each target.
  tolvan::security::SecurityConfig op;
  op.AuthMethods = {"FS"};
  op.Authentication = "OPTIONAL";
  op.Encryption = "PREFERRED";
  op.Integrity = "PREFERRED";
  for (const auto& [table, name] : {std::pair{"history", "hist1"}, std::pair{"jobs", "jobs1"}}) {
    auto reply = server::askSync(kCtx, pullerAddr_, op, "owner", table, "");
    ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\n" << puller_->log();
    EXPECT_NE((*reply)->String().find(std::string("replication (VELMARDB_REPLICATE_SOURCES: ") + name + ")"),
              std::string::npos)
        << (*reply)->String();
  }

  // Live changes; the puller's cursor moves with its flushes, and the kill
  // comes after one that followed a read of what the archive held.
  auto writer = std::make_unique<Writer>(*src, kInitial);
  ASSERT_TRUE(eventually([&] { return archivedSeqs(*pull).size() >= static_cast<std::size_t>(kInitial + 50); }))
      << puller_->log();
  long flushedThrough = 0;
  {
    auto seen = archivedSeqs(*pull);
    ASSERT_FALSE(seen.empty());
    flushedThrough = seen.rbegin()->first;
  }
  const std::string before = cursorText();
  ASSERT_TRUE(eventually([&] {
    const std::string now = cursorText();
    return !now.empty() && now != before;
  })) << puller_->log();
  pullerProc_.kill();
  const long writtenAtKill = writer->next();

  // The same configuration; the cursor files stay where the killed one left them.
  pull = puller_->startAndConnect(pullerProc_, &pullerAddr_);
  ASSERT_TRUE(pull.has_value()) << pull.error().message();
  ASSERT_TRUE(eventually([&] { return writer->next() > writtenAtKill + 50; }));
  writer->stop();
  ASSERT_FALSE(writer->failed());
  const long last = writer->next() - 1;

  std::map<long, int> seqs;
  ASSERT_TRUE(eventually([&] {
    seqs = archivedSeqs(*pull);
    return seqs.size() == static_cast<std::size_t>(last + 1);
  })) << "have " << seqs.size() << " of " << last + 1 << "\n"
      << puller_->log();
  int twice = 0;
  for (const auto& [seq, n] : seqs) {
    EXPECT_LE(n, 2) << seq;
    if (n > 1) {
      ++twice;
      // Nothing flushed before the kill is appended again.
      EXPECT_GT(seq, flushedThrough) << "Seq " << seq << " was flushed before the kill";
    }
  }
  EXPECT_EQ(seqs.begin()->first, 0);
  EXPECT_EQ(seqs.rbegin()->first, last);
  ASSERT_TRUE(eventually([&] { return jobsOf(*pull) == jobsOf(*src); })) << puller_->log();
  RecordProperty("duplicates", twice);

  pullerProc_.signal(SIGTERM);
  EXPECT_EQ(ExitCode(pullerProc_.wait(120s)), 0) << puller_->log();
  sourceProc_.signal(SIGTERM);
  EXPECT_EQ(ExitCode(sourceProc_.wait(120s)), 0) << source_->log();
}

}  // namespace
