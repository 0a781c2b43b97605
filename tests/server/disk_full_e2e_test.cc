// The velmardb program on a full disk: its database directory is a small
// tmpfs the test mounts (skipped where mounting is not allowed), with a filler
// file that is removed later to give space back. Checked: a commit that finds
// no room applies nothing, before and after a SIGKILL and restart; its error
// names the full disk; the server logs it; and once space is back, writes
// succeed again without a restart. Every process started is killed and the
// file system unmounted also when a check fails.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
