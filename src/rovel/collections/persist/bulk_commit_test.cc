// Large transactions over many shards, whose parts are applied and made
// durable each on a thread of its own: what a commit acknowledged survives a
// crash, and a commit whose sync failed on some shards is reported as failed
// and after the crash is there whole or not at all. Watch cursors taken while
// commits go on name only what survives a crash.
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/open_store.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::MustOpen;
using testing::TempDir;
using Op = base::FaultFs::Op;

constexpr int kShards = 8;
// Past the size from which a commit's parts go to threads of their own.
constexpr int kRecords = 2000;

Options StoreOptions(const std::string& dir) {
  Options o;
  o.Shards = kShards;
  o.SegmentSize = 64 << 10;
  o.Dir = dir;
  return o;
}

std::string Key(const std::string& batch, int i) { return batch + "-" + std::to_string(i); }

ast::RovelPtr Record(const std::string& batch, int i) {
  auto ad = parser::ParseRovel("[ Batch = \"" + batch + "\"; N = " + std::to_string(i) +
                               "; Host = \"submit01.example.org\" ]");
  EXPECT_TRUE(ad);
  return ad ? *ad : nullptr;
}

CommitResult CommitBatch(Collection& c, const std::string& batch) {
  auto t = c.Begin();
  t->SetAtomic(true);
  for (int i = 0; i < kRecords; i++) t->Put(Key(batch, i), Record(batch, i));
  return t->Commit();
}

int Present(const Collection& c, const std::string& batch) {
  int n = 0;
  for (int i = 0; i < kRecords; i++) n += c.Get(Key(batch, i)).has_value() ? 1 : 0;
  return n;
}

// A crash right after the last acknowledged commit: nothing may be written
// after it, so the close syncs nothing that the commits had not; the open then
// sees only what was durable.
std::unique_ptr<Collection> CrashAndReopen(std::unique_ptr<Collection> c, base::FaultFs& fs,
                                           const Options& o) {
  fs.FailCalls(Op::kMsync, EIO);
  fs.FailCalls(Op::kFsync, EIO);
  (void)c->Close();
  c.reset();
  fs.Heal();
  fs.DropUnsynced();
  return MustOpen(o, fs);
}

// Each case fails every msync after `skip` more have succeeded, while the
// second batch commits: with a few skipped, some of its parts reach the disk
// and others do not.
TEST(BulkCommit, AFailedSyncLosesNothingAcknowledgedAndLeavesNoHalfCommit) {
  for (const int skip : {0, 1, 3, kShards / 2, kShards - 1, 4 * kShards}) {
    SCOPED_TRACE("msyncs before the failure: " + std::to_string(skip));
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    const Options o = StoreOptions(dir / "store");
    auto c = MustOpen(o, fs);
    ASSERT_NE(c, nullptr);
    CommitResult first = CommitBatch(*c, "a");
    ASSERT_FALSE(first.Err) << first.Err->message();
    ASSERT_EQ(first.Committed, kRecords);

    fs.FailCalls(Op::kMsync, EIO, skip);
    CommitResult second = CommitBatch(*c, "b");
    const bool acknowledged = !second.Err;
    if (second.Err) {
      EXPECT_TRUE(base::IsDurabilityFailure(*second.Err)) << second.Err->message();
    }
    // A crash now: nothing is synced any more, and what was not made durable goes.
    (void)c->Close();
    c.reset();
    fs.Heal();
    fs.DropUnsynced();

    auto again = MustOpen(o, fs);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Present(*again, "a"), kRecords);
    const int b = Present(*again, "b");
    if (acknowledged) {
      EXPECT_EQ(b, kRecords);
    } else {
      EXPECT_TRUE(b == 0 || b == kRecords) << b << " of " << kRecords;
    }
    ASSERT_TRUE(again->Close());
  }
}

// Commits in a row, each over every shard, then a crash without a close: all
// of them are there after the open, and none is half there.
TEST(BulkCommit, AcknowledgedCommitsInARowSurviveACrash) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir / "store");
  std::unique_ptr<Collection> again;
  {
    auto c = MustOpen(o, fs);
    ASSERT_NE(c, nullptr);
    for (const char* batch : {"a", "b", "c"}) {
      CommitResult r = CommitBatch(*c, batch);
      ASSERT_FALSE(r.Err) << r.Err->message();
      ASSERT_EQ(r.Committed, kRecords);
    }
    // The synced pages were dropped from the mapping; they read back whole.
    for (const char* batch : {"a", "b", "c"}) EXPECT_EQ(Present(*c, batch), kRecords) << batch;
    auto rec = c->Get(Key("b", 1999));
    ASSERT_TRUE(rec && *rec);
    std::vector<std::string> names;
    for (const auto& a : (*rec)->Attributes) names.push_back(a->Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Batch", "N", "Host"}));
    again = CrashAndReopen(std::move(c), fs, o);
  }
  ASSERT_NE(again, nullptr);
  for (const char* batch : {"a", "b", "c"}) EXPECT_EQ(Present(*again, batch), kRecords) << batch;
  ASSERT_TRUE(again->Close());
}

// Writers commit one record at a time while a reader takes watch cursors; every
// cursor names, for each shard, a sequence already durable when it returned,
// and after a crash the last cursor names nothing the store lost and every
// acknowledged record is there.
TEST(BulkCommit, CursorsTakenDuringCommitsNameOnlyWhatSurvivesACrash) {
  constexpr int kWriters = 4, kEach = 60;
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = StoreOptions(dir / "store");
  o.WatchHistory = 100;
  std::vector<std::uint64_t> last;
  std::unique_ptr<Collection> again;
  {
    auto c = MustOpen(o, fs);
    ASSERT_NE(c, nullptr);
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        const std::string batch = "w" + std::to_string(w);
        for (int i = 0; i < kEach; i++) EXPECT_TRUE(c->Put(Key(batch, i), Record(batch, i)));
        running--;
      });
    }
    int cursors = 0;
    while (running.load() > 0 || cursors == 0) {
      auto cur = c->WatchCursor();
      ASSERT_TRUE(cur) << cur.error().message();
      auto d = decodeCursor(*cur);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->seqs.size(), static_cast<std::size_t>(kShards));
      for (int i = 0; i < kShards; i++) ASSERT_LE(d->seqs[i], c->shard(i).syncedSeq()) << "shard " << i;
      last = d->seqs;
      cursors++;
    }
    for (auto& t : writers) t.join();
    again = CrashAndReopen(std::move(c), fs, o);
  }
  ASSERT_NE(again, nullptr);
  for (int i = 0; i < kShards; i++) EXPECT_LE(last[i], again->shard(i).commitSeq()) << "shard " << i;
  for (int w = 0; w < kWriters; w++) {
    const std::string batch = "w" + std::to_string(w);
    int n = 0;
    for (int i = 0; i < kEach; i++) n += again->Get(Key(batch, i)).has_value() ? 1 : 0;
    EXPECT_EQ(n, kEach) << batch;
  }
  ASSERT_TRUE(again->Close());
}

}  // namespace
}  // namespace rovel::collections
