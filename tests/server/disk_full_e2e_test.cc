// The velmardb program on a full disk: its database directory is a small
// tmpfs the test mounts (skipped where mounting is not allowed), with a filler
// file that is removed later to give space back. Checked: a commit that finds
// no room applies nothing, before and after a SIGKILL and restart; its error
// names the full disk; the server logs it; and once space is back, writes
// succeed again without a restart. A second case fills the disk to its last
// byte, then gives back only the room the refusal names: a transaction over
// many shards commits again (no shard needs a full-size segment), and refused
// reservations leave no gaps in the segment numbers. Every process started is
// killed and the file system unmounted also when a check fails.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

// A size-limited tmpfs mounted on a directory for the life of the object.
class SmallFs {
 public:
  SmallFs(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

base::Status commitKeys(const std::shared_ptr<dbrpc::Client>& c, const std::vector<std::string>& keys) {
  auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
  if (!tx) return std::unexpected(tx.error());
  for (const auto& k : keys) {
    if (auto st = tx->NewRovel(kCtx, k, "Owner = \"submit01.example.org\"\nKey = \"" + k + "\"\n"); !st) return st;
  }
  return tx->Commit(kCtx);
}

// How many of keys the table holds.
int present(const std::shared_ptr<dbrpc::Client>& c, const std::vector<std::string>& keys) {
  auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
  EXPECT_TRUE(tx.has_value()) << tx.error().message();
  if (!tx) return -1;
  int n = 0;
  for (const auto& k : keys) {
    auto got = tx->LookupRovel(kCtx, k);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (got && got->Found) n++;
  }
  (void)tx->Abort(kCtx);
  return n;
}

// Fills dir with files of 1 MiB until the disk has no room; their names.
std::vector<std::string> fillDisk(const std::string& dir) {
  std::vector<std::string> files;
  const std::string mib(1 << 20, 'f');
  for (int i = 0; i < 4096; i++) {
    const std::string path = dir + "/filler" + std::to_string(i);
    files.push_back(path);
    std::ofstream out(path, std::ios::binary);
    out << mib;
    out.flush();
    if (!out) break;
  }
  return files;
}

// Per shard directory of the table, the highest segment file number.
std::map<std::string, long> newestSegments(const std::string& dbDir) {
  std::map<std::string, long> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dbDir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("seg-") || !name.ends_with(".dat") || name.size() < 5 || !std::isdigit(static_cast<unsigned char>(name[4]))) continue;
    long& n = out[e.path().parent_path().string()];
    n = std::max(n, std::stol(name.substr(4)));
  }
  return out;
}

class DiskFull : public velmardb_home::ServerTest {};

TEST_F(DiskFull, ACommitWithoutRoomLeavesNothingAndWritesResumeWhenSpaceIsBack) {
  // Each shard's first segment reserves 8 MiB: 64 MiB less the filler holds
  // a few of the table's sixteen.
  SmallFs small(home_->dbDir(), "64m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string filler = home_->dbDir() + "/filler";
  std::ofstream(filler) << std::string(24 << 20, 'f');

  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());

  // Single-key commits until one finds no room.
  std::vector<std::string> acked;
  std::string refusedKey;
  std::string refusal;
  for (int i = 0; i < 400 && refusedKey.empty(); i++) {
    const std::string k = "job" + std::to_string(i);
    if (auto st = commitKeys(c, {k}); st) {
      acked.push_back(k);
    } else {
      refusedKey = k;
      refusal = st.error().message();
    }
  }
  ASSERT_FALSE(refusedKey.empty()) << "the disk never filled";
  EXPECT_NE(refusal.find("no space left on device"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("must not be retried"), std::string::npos) << refusal;

  // A commit over many shards: refused whole.
  std::vector<std::string> batch;
  for (int i = 0; i < 20; i++) batch.push_back("batch" + std::to_string(i));
  auto st = commitKeys(c, batch);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
  EXPECT_EQ(present(c, batch), 0);
  EXPECT_EQ(present(c, acked), static_cast<int>(acked.size()));
  EXPECT_GE(home_->countLines({"cannot make a new segment", "no space left on device"}), 1) << home_->log();

  // Space back: the shard that refused takes writes again, without a restart.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(commitKeys(c, {refusedKey}).has_value());
  acked.push_back(refusedKey);
  EXPECT_GE(home_->countLines({"makes new segments again"}), 1) << home_->log();

  // What was refused stays absent after a crash; what was acknowledged stays.
  p.kill();
  c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(present(c, batch), 0);
  EXPECT_EQ(present(c, acked), static_cast<int>(acked.size()));
}

TEST_F(DiskFull, WritesNeedOnlyTheRoomTheirShardsGrowByAndResumeOnceItIsBack) {
  SmallFs small(home_->dbDir(), "48m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
  std::vector<std::string> acked;
  for (int i = 0; i < 4; i++) acked.push_back("first" + std::to_string(i));
  ASSERT_TRUE(commitKeys(c, acked).has_value());

  std::vector<std::string> filler = fillDisk(home_->dbDir());
  const auto before = newestSegments(home_->dbDir());

  // Twenty keys over most shards: refused, and the refusal says how much
  // room the transaction needs.
  std::vector<std::string> batch;
  for (int i = 0; i < 20; i++) batch.push_back("batch" + std::to_string(i));
  std::string refusal;
  for (int attempt = 0; attempt < 5; attempt++) {
    auto st = commitKeys(c, batch);
    ASSERT_FALSE(st.has_value()) << "the disk never filled";
    refusal = st.error().message();
  }
  EXPECT_NE(refusal.find("no space left on device"), std::string::npos) << refusal;
  // The first figure is the whole transaction's, the shards' follow.
  const auto at = refusal.find(" byte(s) of free disk");
  ASSERT_NE(at, std::string::npos) << refusal;
  const auto from = refusal.rfind("needs ", at);
  ASSERT_NE(from, std::string::npos) << refusal;
  const long need = std::stol(refusal.substr(from + 6, at - from - 6));
  EXPECT_GT(need, 0);
  EXPECT_LT(need, 16L << 20) << "each growing shard should need far less than a full segment";
  EXPECT_EQ(present(c, batch), 0);
  EXPECT_GE(home_->countLines({"cannot make a new segment", "needs_bytes"}), 1) << home_->log();

  // Refused reservations took no segment numbers.
  EXPECT_EQ(newestSegments(home_->dbDir()), before);

  // The room named comes back, and a little for the filler cut short: the
  // transaction commits without a restart.
  long freed = 0;
  while (freed < need + (2 << 20) && !filler.empty()) {
    ASSERT_EQ(::unlink(filler.back().c_str()), 0);
    filler.pop_back();
    freed += 1 << 20;
  }
  auto st = commitKeys(c, batch);
  ASSERT_TRUE(st.has_value()) << st.error().message() << " after freeing " << freed << " byte(s)";
  acked.insert(acked.end(), batch.begin(), batch.end());
  EXPECT_EQ(present(c, acked), static_cast<int>(acked.size()));
  for (const auto& [dir, n] : newestSegments(home_->dbDir())) {
    auto was = before.find(dir);
    if (was != before.end()) {
      EXPECT_LE(n, was->second + 1) << dir;
    }
  }
}

}  // namespace
