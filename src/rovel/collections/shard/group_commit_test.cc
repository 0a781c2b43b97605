/*
 * Drives a shard's commit and sync paths and checks what would survive a crash. Config builds
 * either a memory shard or one whose segments are mapped files opened through a FaultFs, which
 * counts calls, fails chosen ones until healed and drops bytes no sync covered. Durability tests
 * commit inside a scope, let the shard go, call DropUnsynced and then search the segment files for
 * the bodies. The queueing tests instead park the first leader in the onSync hook, so that later
 * writers are known to be queued before it goes on. The allocator holds plain pointers to the
 * directory and the FaultFs, so both must be declared before the shard and outlive it.
 */
#include <cerrno>
#include <fstream>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// With a null fs no allocator is set and the shard keeps its segments in memory, so dir may be
// null too. Tests that need a rollover pass a small segSize such as 256.
ShardConfig Config(base::Fs* fs, const TempDir* dir, std::uint64_t segSize = 4096) {
  ShardConfig c;
  c.segSize = segSize;
  c.nowMillis = [] { return std::uint64_t{1700000000000}; };
  if (fs != nullptr) {
    c.alloc = [fs, dir](std::uint32_t id, std::uint64_t size,
                        const Codec* codec) -> base::Result<std::shared_ptr<Segment>> {
      // As the directory opener's allocator does: the new name is made durable.
      auto seg = Segment::NewMmap(*fs, id, size, codec, *dir / ("seg-" + std::to_string(id)));
      if (seg) VELMAR_TRY(fs->SyncDir(dir->path()));
      return seg;
    };
  }
  return c;
}

PendingPut Write(std::string_view key, std::string_view body) {
  return PendingPut{FnvHash(key), key, body, IdentityCodec(), 0, false};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the shard's lock in shared mode itself, so the caller must not hold it exclusively.
// Commits number from 1, which leaves 0 free to mean that the key has no current record.
std::uint64_t SeqOf(Shard& s, std::string_view key) {
  std::shared_lock lock(s.mu());
  auto at = s.currentLocked(FnvHash(key), key);
  if (!at) return 0;
  return LoadU64(s.segs()[at->seg]->data() + at->off + kOffSeq);
}

// syncFor calls onSync before it asks whether the shard is persistent. The hook therefore runs
// once for the commit and once for the direct call, while syncedSeq stays 0 and no pass is timed
// in syncOp.
TEST(GroupCommitTest, MemoryShardOnlyCallsOnSync) {
  int calls = 0;
  ShardConfig c = Config(nullptr, nullptr);
  c.onSync = [&] { calls++; };
  Shard s(std::move(c));
  ASSERT_TRUE(s.commitOne(Write("a", "1")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.commitSeq(), 1u);
  EXPECT_EQ(s.syncedSeq(), 0u);
  EXPECT_EQ(s.syncOp.count(), 0u);
  ASSERT_TRUE(s.syncFor(1));
  EXPECT_EQ(calls, 2);
}

// The shard goes out of scope before the unsynced bytes are dropped, so what is read back is only
// what the commit itself made durable.
TEST(GroupCommitTest, CommitIsDurableWhenItReturns) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  {
    Shard s(Config(&fs, &dir));
    ASSERT_TRUE(s.commitOne(Write("alice", "first-body")));
    EXPECT_EQ(s.syncedSeq(), 1u);
    const int passes = fs.Calls(base::FaultFs::Op::kMsync);
    ASSERT_TRUE(s.syncFor(1));  // already covered: no pass of its own
    EXPECT_EQ(fs.Calls(base::FaultFs::Op::kMsync), passes);
  }
  fs.DropUnsynced();
  EXPECT_NE(ReadFile(dir / "seg-0").find("first-body"), std::string::npos);
}

TEST(GroupCommitTest, UnsyncedWritesAreLostByTheFaultFs) {
  // The check above means something: a write that no sync covered is dropped.
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  {
    Shard s(Config(&fs, &dir));
    ASSERT_TRUE(s.commitOne(Write("alice", "first-body")));
    std::unique_lock lock(s.mu());
    // Calling put directly skips the syncFor that a commit would run. The result also depends on
    // the shard's destruction not syncing the tail.
    ASSERT_TRUE(s.put(FnvHash("bob"), "bob", "second-body", 2, IdentityCodec(), {}));
  }
  fs.DropUnsynced();
  const std::string image = ReadFile(dir / "seg-0");
  EXPECT_NE(image.find("first-body"), std::string::npos);
  EXPECT_EQ(image.find("second-body"), std::string::npos);
}

// After the failure durableSeq_ is still 1, so syncFor(1) returns early, whereas syncFor(2) has to
// run a new pass and gets its error. Once the fault is healed the same call succeeds, because the
// failed range went back on the dirty list and syncFor does not check the kept sync failure.
TEST(GroupCommitTest, SyncForWhatIsDurableNeedsNoPassEvenAfterAFailure) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Shard s(Config(&fs, &dir));
  ASSERT_TRUE(s.commitOne(Write("a", "body-one")));
  fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  ASSERT_FALSE(s.commitOne(Write("b", "body-two")));
  const int calls = fs.Calls(base::FaultFs::Op::kMsync);
  // What was durable before the failure stays so, without a pass.
  EXPECT_TRUE(s.syncFor(1));
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kMsync), calls);
  // What the failed pass left is never reported durable while syncs fail.
  auto st = s.syncFor(2);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("collections: sync"), std::string::npos);
  EXPECT_EQ(s.syncedSeq(), 1u);
  fs.Heal();
  EXPECT_TRUE(s.syncFor(2));
  EXPECT_EQ(s.syncedSeq(), 2u);
}

// The name becomes the suffix of the generated test, so it has to be unique and made of characters
// gtest accepts there; err is the errno injected into msync.
struct FailCase {
  const char* name;
  int err;
};

class SyncFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(SyncFailureTest, FailedMsyncIsReportedRetriedAndNeverCountedDurable) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  {
    Shard s(Config(&fs, &dir));
    ASSERT_TRUE(s.commitOne(Write("a", "body-one")));
    fs.FailCalls(base::FaultFs::Op::kMsync, GetParam().err);
    auto st = s.commitOne(Write("b", "body-two"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("collections: sync"), std::string::npos);
    EXPECT_EQ(s.syncedSeq(), 1u);       // not past the failed pass
    EXPECT_EQ(s.commitSeq(), 2u);       // the write stays applied
    EXPECT_TRUE(s.syncErr().has_value());
    // A failed shard refuses further writes.
    EXPECT_FALSE(s.commitOne(Write("c", "body-three")));
    // The failed range is retried by the next pass.
    fs.Heal();
    // The pass covers commit 2 although the shard refuses new writes: the refusal is checked when
    // a batch is applied, not when it is synced.
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.syncedSeq(), 2u);
  }
  fs.DropUnsynced();
  const std::string image = ReadFile(dir / "seg-0");
  EXPECT_NE(image.find("body-two"), std::string::npos);
  // The refused write was turned away before put, so its bytes never reached the segment and the
  // later sync could not carry them along.
  EXPECT_EQ(image.find("body-three"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Errnos, SyncFailureTest,
                         ::testing::Values(FailCase{"EIO", EIO}, FailCase{"ENOSPC", ENOSPC},
                                           FailCase{"EDQUOT", EDQUOT},
                                           FailCase{"EBUSY", EBUSY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GroupCommitTest, FailedSupWordIsRetried) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  // Two 150-byte bodies cannot share 256 bytes, so each commit here opens a segment and the old
  // record of "a" lies in a different one from its replacement.
  Shard s(Config(&fs, &dir, 256));
  ASSERT_TRUE(s.commitOne(Write("a", std::string(150, 'x'))));
  ASSERT_TRUE(s.commitOne(Write("b", std::string(150, 'y'))));  // new segment
  fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  ASSERT_FALSE(s.commitOne(Write("a", std::string(150, 'z'))));  // supersedes in seg 0
  {
    std::shared_lock lock(s.mu());
    EXPECT_FALSE(s.dirtySup().empty());
  }
  fs.Heal();
  ASSERT_TRUE(s.sync());
  std::shared_lock lock(s.mu());
  // A pass takes sup words only when horizon_ is at its maximum or at least 4096 are waiting. With
  // so few here, the empty list depends on the first condition.
  EXPECT_TRUE(s.dirtySup().empty());
  EXPECT_TRUE(s.dirty().empty());
}

TEST(GroupCommitTest, RolloverLeavesTheWholeSegmentMsyncToTheNextPass) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Shard s(Config(&fs, &dir, 256));
  ASSERT_TRUE(s.commitOne(Write("a", std::string(150, 'x'))));
  const int before = fs.Calls(base::FaultFs::Op::kMsync);
  {
    std::unique_lock lock(s.mu());
    // put is called under the lock in place of a commit, so the rollover can be observed before
    // any sync runs. The sequence must then be set by hand, since syncPass reports commitSeq as
    // what it covered.
    ASSERT_TRUE(s.put(FnvHash("b"), "b", std::string(150, 'y'), 2, IdentityCodec(), {}));
    s.setCommitSeq(2);
  }
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kMsync), before);  // nothing under the lock
  ASSERT_TRUE(s.sync());
  // Segment 0 was synced by the first commit, yet it costs an msync again: an outgoing segment is
  // flushed from offset 0 whatever synced() says.
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kMsync), before + 2);  // old segment whole, new range
  std::shared_lock lock(s.mu());
  EXPECT_EQ(s.segs()[0]->synced(), s.segs()[0]->used());
}

TEST(GroupCommitTest, ClosedShardRefusesAndReleasesEveryWriter) {
  Shard s(Config(nullptr, nullptr));
  {
    std::unique_lock lock(s.mu());
    s.close();
  }
  auto st = s.commitOne(Write("a", "1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrStoreClosed));
  // The closed check comes before a sequence is chosen, so a refused batch uses up no number.
  EXPECT_EQ(s.commitSeq(), 0u);
}

// While the first leader waits in onSync, flushing_ stays set and the other two writers queue. On
// release, the front one is made leader and takes the whole queue, so "b" and "c" both get
// sequence 2 and share one syncFor call.
TEST(GroupCommitTest, QueuedWritersShareOneSequenceAndOneSync) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  std::latch release(1);
  std::atomic<int> syncs{0};
  ShardConfig c = Config(&fs, &dir);
  c.onSync = [&] {
    // Only the call that sees 0 waits. The second leader sees 1 and passes, and the counter also
    // tells the test thread that the first leader has got here.
    if (syncs.fetch_add(1) == 0) release.wait();  // the first leader waits here
  };
  Shard s(std::move(c));
  std::thread first([&] { EXPECT_TRUE(s.commitOne(Write("a", "1"))); });
  while (syncs.load() == 0) std::this_thread::yield();
  std::thread second([&] { EXPECT_TRUE(s.commitOne(Write("b", "2"))); });
  std::thread third([&] { EXPECT_TRUE(s.commitOne(Write("c", "3"))); });
  while (s.queued() < 2) std::this_thread::yield();
  release.count_down();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(s.commitSeq(), 2u);
  EXPECT_EQ(SeqOf(s, "b"), 2u);
  EXPECT_EQ(SeqOf(s, "c"), 2u);
  EXPECT_EQ(syncs.load(), 2);
  EXPECT_EQ(s.syncedSeq(), 2u);
}

TEST(GroupCommitTest, QueuedWritersOfAShardClosedMeanwhileAreRefusedAndReleased) {
  std::latch release(1);
  std::atomic<int> syncs{0};
  ShardConfig c = Config(nullptr, nullptr);
  c.onSync = [&] {
    if (syncs.fetch_add(1) == 0) release.wait();
  };
  Shard s(std::move(c));
  std::thread first([&] { EXPECT_TRUE(s.commitOne(Write("a", "1"))); });
  while (syncs.load() == 0) std::this_thread::yield();
  base::Status second, third;
  std::thread t2([&] { second = s.commitOne(Write("b", "2")); });
  std::thread t3([&] { third = s.commitOne(Write("c", "3")); });
  while (s.queued() < 2) std::this_thread::yield();
  {
    std::unique_lock lock(s.mu());
    // The parked leader has already given up the write lock, so close can go ahead. It must come
    // before the latch is released, or the queued writers could be applied first.
    s.close();
  }
  release.count_down();
  first.join();
  t2.join();
  t3.join();
  ASSERT_FALSE(second);
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(second.error(), ErrStoreClosed));
  EXPECT_TRUE(Is(third.error(), ErrStoreClosed));
  // Only "a" was applied before the close. The second batch is refused as a whole, and each of its
  // requests gets the error and is signalled.
  EXPECT_EQ(s.commitSeq(), 1u);
  EXPECT_EQ(s.queued(), 0u);
}

TEST(GroupCommitTest, ManyWritersAcrossRolloversAllLandDurably) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  constexpr int kThreads = 8, kEach = 100;
  {
    Shard s(Config(&fs, &dir, 2048));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&s, t] {
        for (int i = 0; i < kEach; i++) {
          const std::string key = "w" + std::to_string(t) + "-" + std::to_string(i);
          const std::string body = "body-" + key + std::string(40, 'p');
          // A failed ASSERT in this lambda ends only this thread's loop; the others go on and the
          // joins still return.
          ASSERT_TRUE(s.commitOne(Write(key, body)));
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(s.syncedSeq(), s.commitSeq());
    // Writers batched together share a sequence, so 800 commits give at most 800 numbers and
    // usually fewer can be expected under contention.
    EXPECT_LE(s.commitSeq(), static_cast<std::uint64_t>(kThreads * kEach));
    std::string out;
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kEach; i++) {
        const std::string key = "w" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(s.get(FnvHash(key), key, out, nullptr, true)) << key;
      }
    }
  }
  fs.DropUnsynced();
  std::string all;
  // Segment files are numbered from 0 without gaps here, so the first missing name ends the scan.
  for (int id = 0;; id++) {
    const std::string p = dir / ("seg-" + std::to_string(id));
    if (!fs.Exists(p)) break;
    all += ReadFile(p);
  }
  EXPECT_NE(all.find("body-w7-99"), std::string::npos);
  EXPECT_NE(all.find("body-w0-0"), std::string::npos);
}

// A writer's writes that need a new segment which the full disk refuses all
// fail: none is applied, although the first would have fitted the old one.
TEST(GroupCommitTest, AWriterWhoseBatchFindsNoRoomAppliesNothing) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Shard s(Config(&fs, &dir, 256));
  // The three bodies come to 80 + 60 + 60 = 200 bytes, so it is the keys and frame headers that
  // push the batch past 256 and force a new segment.
  ASSERT_TRUE(s.commitOne(Write("a", std::string(80, 'a'))));
  fs.FailCalls(base::FaultFs::Op::kFallocate, ENOSPC);
  const std::string b1(60, 'b'), b2(60, 'c');
  const PendingPut batch[] = {Write("b1", b1), Write("b2", b2)};
  auto st = s.commit(batch, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrNoSpace));
  EXPECT_EQ(s.commitSeq(), 1u);
  std::string out;
  EXPECT_FALSE(s.get(FnvHash("b1"), "b1", out, nullptr, true));
  fs.Heal();
  // Failing to reserve room does not put the shard into its refusing state, so the same batch goes
  // in once space is back.
  ASSERT_TRUE(s.commit(batch, 2));
  EXPECT_TRUE(s.get(FnvHash("b1"), "b1", out, nullptr, true));
  EXPECT_TRUE(s.get(FnvHash("b2"), "b2", out, nullptr, true));
}

TEST(GroupCommitTest, DeferredCommitWaitsForALaterSync) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  ShardConfig c = Config(&fs, &dir, 256);
  c.appendOnly = true;
  Shard s(std::move(c));
  ASSERT_TRUE(s.commitDeferred(Write("", std::string(100, 'a'))));
  EXPECT_EQ(s.commitSeq(), 1u);
  EXPECT_EQ(s.syncedSeq(), 0u);
  // The next write does not fit: the open segment is synced first.
  ASSERT_TRUE(s.commitDeferred(Write("", std::string(180, 'b'))));
  // The bodies alone need 100 + 180 = 280 of 256 bytes, so commitDeferred syncs sequence 1 before
  // it rolls. The second write then takes sequence 2 and stays unsynced until the explicit sync.
  EXPECT_EQ(s.syncedSeq(), 1u);
  ASSERT_TRUE(s.sync());
  EXPECT_EQ(s.syncedSeq(), 2u);
}

}  // namespace
}  // namespace rovel::collections
