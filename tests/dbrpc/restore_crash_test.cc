// A server killed with SIGKILL at moments spread over a table restore it is
// applying: after each kill the table reopens with either its old contents or
// the uploaded ones, never a mix of the two.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/snapshot_client.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"
#include "child_server.h"

namespace rovel::dbrpc {
namespace {

using testing::Child;

// Restores a table through a child server process, kills that process at a chosen moment, then
// opens the table directory in the test process to see what survived. Two in-memory databases
// supply the "old" and "new" snapshots, and one full restore is timed to set the scale for the
// kill delays. Each later run uploads whichever generation the table does not hold, and the
// generation found after the kill decides the next target.
testing::ChildOptions restoring(const std::string& spoolDir) {
  testing::ChildOptions o;
  o.serve.Privileged = true;
  o.tmpDir = spoolDir;
  return o;
}

// The sizes differ so that a count exposes a partial restore: 3200 records, all "new", would pass
// a check on generation alone.
constexpr int kOld = 3000, kNew = 5000;

// A snapshot of n records, every one of generation gen.
std::string snapshotOf(int n, std::string_view gen) {
  auto d = db::DB::OpenConfig(db::TableConfig{});
  EXPECT_TRUE(d.has_value());
  for (int i = 0; i < n; ++i) {
    auto r = parser::ParseRovel("[ Owner = \"alice\"; N = " + std::to_string(i) + "; Gen = \"" + std::string(gen) +
                                "\"; Pad = \"" + std::string(100, 'x') + "\" ]");
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE((*d)->Put("job" + std::to_string(i), *r));
  }
  std::ostringstream out;
  EXPECT_TRUE((*d)->Snapshot(out));
  return out.str();
}

// The generation of every record in dir, by count.
std::map<std::string, int> generations(const std::string& dir) {
  db::TableConfig cfg;
  cfg.Dir = dir;
  auto d = db::DB::OpenConfig(std::move(cfg));
  EXPECT_TRUE(d.has_value()) << d.error().message();
  std::map<std::string, int> gens;
  // EXPECT does not return, so this guards the dereferences below; the empty map then fails the
  // caller's checks.
  if (!d) return gens;
  (*d)->store().ForEachAd([&](std::string, ast::RovelPtr ad) {
    const std::string text = db::v1Text(ad);
    const bool o = text.find("\"old\"") != std::string::npos, n = text.find("\"new\"") != std::string::npos;
    // A record with both markers or neither counts as "?", which the test rejects as a generation.
    gens[o == n ? "?" : o ? "old" : "new"]++;
    return true;
  });
  EXPECT_TRUE((*d)->Close());
  return gens;
}

TEST(RestoreCrash, KilledRestoreLeavesOldOrNew) {
  base::TempDir dir, spool;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_FALSE(spool.path().empty());
  const std::map<std::string, std::string> snaps = {{"old", snapshotOf(kOld, "old")}, {"new", snapshotOf(kNew, "new")}};
  const std::map<std::string, int> sizes = {{"old", kOld}, {"new", kNew}};
  {
    db::TableConfig cfg;
    cfg.Dir = dir.path();
    auto d = db::DB::OpenConfig(std::move(cfg));
    ASSERT_TRUE(d.has_value());
    std::istringstream in(snaps.at("old"));
    ASSERT_TRUE((*d)->Restore(in));
    ASSERT_TRUE((*d)->Close());
  }
  std::string current = "old";
  auto bg = base::Context::Background();
  // One restore run to its end gives the time the kills are spread over.
  std::chrono::nanoseconds full{0};
  {
    Child child(dir.path(), restoring(spool.path()));
    ASSERT_GT(child.port(), 0);
    auto c = child.connect();
    ASSERT_TRUE(c);
    std::istringstream in(snaps.at("new"));
    const auto t0 = std::chrono::steady_clock::now();
    auto st = RestoreTable(c, bg, "ads", in);
    full = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st.has_value()) << st.error().message();
    (void)c->Close();
    // The kill follows a restore already reported as successful, so the new records must survive
    // without a clean shutdown.
    child.kill();
    current = "new";
    EXPECT_EQ(generations(dir.path()), (std::map<std::string, int>{{"new", kNew}}));
  }
  constexpr int kRuns = 12;
  int sawOld = 0, sawNew = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string target = current == "old" ? "new" : "old";
    // Delays run from an eighth of the measured time to one and a half times it. If a restore took
    // 800 ms, run 0 kills after 100 ms, run 7 after 800 ms and run 11 after 1200 ms.
    const auto delay = full * (i + 1) / kRuns * 3 / 2;
    SCOPED_TRACE("run " + std::to_string(i) + ", kill after " + std::to_string(delay.count() / 1000) + " us");
    Child child(dir.path(), restoring(spool.path()));
    ASSERT_GT(child.port(), 0);
    auto c = child.connect();
    ASSERT_TRUE(c);
    // The upload blocks, so it needs its own thread. Its result is ignored because the kill may
    // cut it off. It borrows locals by reference and must be joined before they go out of scope.
    std::thread upload([&] {
      std::istringstream in(snaps.at(target));
      (void)RestoreTable(c, bg, "ads", in);
    });
    std::this_thread::sleep_for(delay);
    child.kill();
    upload.join();
    (void)c->Close();
    auto gens = generations(dir.path());
    // An empty table fails here too, with zero generations.
    ASSERT_EQ(gens.size(), 1u) << "a mix of generations";
    const std::string got = gens.begin()->first;
    ASSERT_TRUE(got == "old" || got == "new") << got;
    // Follows what was found, not what was uploaded, since an interrupted restore may leave the
    // old table.
    current = got;
    EXPECT_EQ(gens.begin()->second, sizes.at(current));
    (current == "old" ? sawOld : sawNew)++;
  }
  std::cout << "restore took " << full.count() / 1000 << " us; after the kills: " << sawOld << " old, " << sawNew
            << " new\n";
}

}  // namespace
}  // namespace rovel::dbrpc
