// Saved demand across a reopen of the store: after a clean close, after the
// saving process is killed mid-save, and at every crash point of a save on
// the fault-injecting file system the store comes back with the previous
// save or the new one; a damaged file never stops the open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/fault_fs.h"
#include "base/fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/demand_file.h"

namespace rovel::collections {
namespace {

using Op = base::FaultFs::Op;

Options StoreOptions(const std::string& dir) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 4096;
  o.Dir = dir;
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs = base::PosixFs()) {
  auto c = Open(o, fs);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

vm::Probe P(std::string attr, std::string op) {
  vm::Probe p;
  p.Attr = std::move(attr);
  p.Op = std::move(op);
  p.Vals.push_back(NewIntValue(1));
  return p;
}

std::int64_t Eq(const Collection& c, std::string_view name) {
  auto e = c.demand().countsFor(name);
  return e ? e->eq.load() : 0;
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(DemandReopen, CleanCloseKeepsTheDemand) {
  base::TempDir dir;
  {
    auto c = MustOpen(StoreOptions(dir.path()));
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; i++) c->RecordDemand({P("Owner", "=="), P("ClusterId", "==")});
    c->RecordDemand({P("QDate", ">")});
    c->demand().recordReads({"Cmd", "Cmd"});
    c->SaveDemand();
  }
  ASSERT_TRUE(std::filesystem::exists(dir.Join("demand.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("demand.json.tmp")));
  auto c = MustOpen(StoreOptions(dir.path()));
  ASSERT_TRUE(c);
  // A few milliseconds of a 7-day half-life fade nothing away.
  EXPECT_EQ(Eq(*c, "owner"), 3);
  EXPECT_EQ(Eq(*c, "clusterid"), 3);
  EXPECT_EQ(c->demand().countsFor("qdate")->rng.load(), 1);
  EXPECT_EQ(c->demand().countsFor("cmd")->reads.load(), 2);
  EXPECT_EQ(c->demand().compositeDemand({"clusterid", "owner"}), 3);
  EXPECT_EQ(c->demand().total(), 7);
  EXPECT_GT(c->demand().observedNanos.load(), 0);
  EXPECT_GT(c->demand().lastDecayUnix.load(), 0);

  // An in-memory store neither writes nor reads the file.
  auto mem = Collection::New(Options{});
  ASSERT_TRUE(mem);
  (*mem)->RecordDemand({P("a", "==")});
  (*mem)->SaveDemand();
  (*mem)->loadDemand();
  EXPECT_EQ(Eq(**mem, "a"), 1);
}

TEST(DemandReopen, DamagedFileNeverStopsTheOpen) {
  const std::string good =
      R"({"version":1,"saved_unix":1,"observed_nanos":0,"total":1,"attrs":{"a":{"eq":1,"rng":0,"reads":0}}})";
  const std::vector<std::string> damaged = {
      "",
      good.substr(0, 40),
      std::string(good.size(), '\0'),
      R"({"version":1,"saved_unix":1,"attrs":{"a":{"eq":1e999,"rng":-5,"reads":1e300}}})",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"version":1,"saved_unix":-9223372036854775808,"observed_nanos":9223372036854775807,"attrs":{"a":{"eq":1}}})",
  };
  for (const std::string& text : damaged) {
    base::TempDir dir;
    { ASSERT_TRUE(MustOpen(StoreOptions(dir.path()))); }
    ASSERT_TRUE(base::WriteFileAtomic(base::PosixFs(), dir.Join("demand.json"), text));
    auto c = MustOpen(StoreOptions(dir.path()));
    ASSERT_TRUE(c);
    EXPECT_EQ(Eq(*c, "a"), 0) << text.substr(0, 60);
    // The next save replaces it with a sound file.
    c->RecordDemand({P("b", "==")});
    c->SaveDemand();
    c.reset();
    c = MustOpen(StoreOptions(dir.path()));
    EXPECT_EQ(Eq(*c, "b"), 1);
  }
}

// Every call of a save failed in turn, then the machine "crashes" (what was
// not made durable is dropped): the reopened store has the previous save or
// the new one, never less.
TEST(DemandReopen, EveryCrashPointOfASaveKeepsOldOrNew) {
  // The calls one save makes, by kind.
  std::map<Op, int> calls;
  {
    base::TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto c = MustOpen(StoreOptions(dir.path()), fs);
    ASSERT_TRUE(c);
    c->RecordDemand({P("a", "==")});
    std::map<Op, int> before;
    const std::vector<Op> ops = {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kSyncDir};
    for (Op op : ops) before[op] = fs.Calls(op);
    c->SaveDemand();
    for (Op op : ops) calls[op] = fs.Calls(op) - before[op];
  }
  ASSERT_GE(calls[Op::kRename], 1);
  int points = 0;
  for (const auto& [op, n] : calls) {
    for (int skip = 0; skip <= n; skip++) {  // skip == n: the save completes
      base::TempDir dir;
      base::FaultFs fs(base::PosixFs());
      {
        auto c = MustOpen(StoreOptions(dir.path()), fs);
        ASSERT_TRUE(c);
        for (int i = 0; i < 3; i++) c->RecordDemand({P("a", "==")});
        c->SaveDemand();
        for (int i = 0; i < 4; i++) c->RecordDemand({P("a", "==")});
        fs.FailCalls(op, EIO, skip);
        c->SaveDemand();
        fs.Heal();
        fs.DropUnsynced();
      }
      auto c = MustOpen(StoreOptions(dir.path()));
      ASSERT_TRUE(c);
      const std::int64_t a = Eq(*c, "a");
      EXPECT_TRUE(a == 3 || a == 7) << "op " << static_cast<int>(op) << " skip " << skip << ": " << a;
      if (skip == n) {
        EXPECT_EQ(a, 7) << "op " << static_cast<int>(op);
      }
      points++;
    }
  }
  EXPECT_GE(points, 10);
}

// The saving process of SaverProcess below, killed at random moments while
// it saves in a loop: every reopen finds a whole save, never one older than
// a save seen before.
TEST(DemandReopen, KilledWhileSavingKeepsAWholeSave) {
  base::TempDir dir;
  { ASSERT_TRUE(MustOpen(StoreOptions(dir.path()))); }
  const std::string file = dir.Join("demand.json");
  std::int64_t seen = 0;
  for (int round = 0; round < 8; round++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("VELMAR_DEMAND_SAVER_DIR", dir.path().c_str(), 1);
      ::execl("/proc/self/exe", "demand-saver", "--gtest_filter=DemandReopen.SaverProcess", nullptr);
      ::_exit(127);
    }
    // Let it save a few times (the first save of a round may take long on a
    // loaded machine), then kill it wherever it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::int64_t mtime0 = std::filesystem::exists(file)
                              ? std::filesystem::last_write_time(file).time_since_epoch().count()
                              : 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(file) &&
          std::filesystem::last_write_time(file).time_since_epoch().count() != mtime0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

    auto c = MustOpen(StoreOptions(dir.path()));
    ASSERT_TRUE(c);
    const std::int64_t a = Eq(*c, "a");
    EXPECT_GE(a, seen) << "round " << round;
    EXPECT_GT(a, 0) << "round " << round;
    seen = std::max(seen, a);
  }
}

// Not a test of its own: the child of the test above. Loads the file, then
// records and saves without end.
TEST(DemandReopen, SaverProcess) {
  const char* dir = std::getenv("VELMAR_DEMAND_SAVER_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "runs only as the child of KilledWhileSavingKeepsAWholeSave";
  demandTracker d(NowNanos());
  loadDemandFile(base::PosixFs(), dir, d, 0, NowNanos());
  for (;;) {
    for (int i = 0; i < 10; i++) d.record({P("a", "=="), P("b", "==")});
    for (int i = 0; i < 200; i++) d.recordReads({"r" + std::to_string(i)});
    saveDemandFile(base::PosixFs(), dir, d, 0, NowNanos());
  }
}

}  // namespace
}  // namespace rovel::collections
