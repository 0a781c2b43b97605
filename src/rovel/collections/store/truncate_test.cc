/*
 * Checks what Truncate does to a store, and what the record walks show of it. Most truncation
 * tests run on a store in memory and on one with segment files, where a fault-injecting file
 * system counts directory syncs and makes chosen calls fail. They follow the commit sequence of
 * each shard, since truncation must move it forward rather than reset it, and the snapshots that
 * keep old segments and their files alive. One test copies the directory while such segments are
 * held, to stand for a crash, and opens the copy. The walk tests cover the split of user and
 * system keys, early stops and reads at past sequences.
 */
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Returns null after a recorded failure, as ASSERT cannot be used in a function that returns a
// value.
ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

Options Shards(std::int64_t n) {
  Options o;
  o.Shards = n;
  return o;
}

// The record's one attribute is named N, and tests tell versions apart by that name: a later
// version written with M shows up as "M" in AllAds.
ast::RovelPtr Ad(int n) { return Parse("[ N = " + std::to_string(n) + " ]"); }

// A memory store, or one whose segments are files "<shard>-<id>" in dir.
struct Store {
  // Members are destroyed in reverse order, so the collection goes first, while the file system
  // its segments were made through and their directory still exist.
  TempDir dir;
  base::FaultFs fs{base::PosixFs()};
  std::unique_ptr<Collection> c;

  Store(bool onDisk, Options o = {}) {
    if (o.Shards == 0) o.Shards = 4;
    auto made = Collection::New(std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    c = std::move(*made);
    if (!onDisk) return;
    // The allocator captures this, so a Store must stay where it was built.
    c->setSegmentAllocForOpen([this](std::uint32_t shard) {
      return [this, shard](std::uint32_t id, std::uint64_t size,
                           const Codec* codec) -> base::Result<std::shared_ptr<Segment>> {
        auto seg = Segment::NewMmap(fs, id, size, codec,
                                    dir / (std::to_string(shard) + "-" + std::to_string(id)));
        // A new file's name is durable only once its directory is synced; if that fails, the
        // caller gets the error and no segment.
        if (seg) VELMAR_TRY(fs.SyncDir(dir.path()));
        return seg;
      };
    });
  }
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) n++;
    return n;
  }
};

// Maps each user key to the name of its record's first attribute, or to "" for a record without
// any. System records are not part of this walk.
std::map<std::string, std::string> AllAds(const Collection& c) {
  std::map<std::string, std::string> out;
  c.ForEachAd([&](std::string key, ast::RovelPtr ad) {
    out[key] = ad->Attributes.empty() ? "" : ad->Attributes[0]->Name;
    return true;
  });
  return out;
}

std::vector<std::uint64_t> Seqs(const Collection& c) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < c.shardCount(); i++) out.push_back(c.shard(i).commitSeq());
  return out;
}

// The parameter is true for a store with segment files, false for one in memory.
class TruncateTest : public ::testing::TestWithParam<bool> {};

TEST_P(TruncateTest, EmptiesEveryShardAndAdvancesItsSequence) {
  for (int records : {0, 50}) {
    Store s(GetParam());
    for (int i = 0; i < records; i++) ASSERT_TRUE(s.c->Put("k" + std::to_string(i), Ad(i)));
    // The length is given because the key starts with a NUL, which would end a C string at once.
    // This system record also means that the round with no user records still has a segment to
    // remove.
    ASSERT_TRUE(s.c->Put(std::string("\0sys", 4), Ad(-1)));
    const auto before = Seqs(*s.c);
    // Creating segments syncs the directory too, so the count is taken after the writes and the
    // difference below belongs to Truncate alone.
    const int dirSyncs = s.fs.Calls(base::FaultFs::Op::kSyncDir);
    const int segFiles = GetParam() ? static_cast<int>(s.files()) : 0;
    s.c->Truncate();
    // Every removed segment file is followed by a sync of its directory.
    if (GetParam()) {
      EXPECT_GT(segFiles, 0);
      EXPECT_GE(s.fs.Calls(base::FaultFs::Op::kSyncDir) - dirSyncs, segFiles);
    }
    const auto after = Seqs(*s.c);
    for (std::size_t i = 0; i < before.size(); i++) {
      // A shard that held nothing advances by one as well.
      EXPECT_EQ(after[i], before[i] + 1) << "shard " << i << " with " << records;
      EXPECT_EQ(s.c->shard(i).gcFloor(), after[i]);
    }
    EXPECT_EQ(s.c->Len(), 0);
    EXPECT_EQ(s.c->StoredLen(), 0);
    EXPECT_FALSE(s.c->Get("k1"));
    EXPECT_TRUE(AllAds(*s.c).empty());
    if (GetParam()) {
      EXPECT_EQ(s.files(), 0u);
    }
    // Writes go on from the new sequence.
    ASSERT_TRUE(s.c->Put("k1", Ad(7)));
    EXPECT_EQ(s.c->Len(), 1);
    auto got = s.c->Get("k1");
    ASSERT_TRUE(got);
    EXPECT_EQ(s.c->Keys(), std::vector<std::string>{"k1"});
    // Only the shard that k1 hashes to moves on: a shard at n before the truncation is at n + 1
    // after it and at n + 2 after this write.
    const std::size_t i = s.c->shardOf("k1", s.c->hash("k1"));
    EXPECT_EQ(s.c->shard(i).commitSeq(), after[i] + 1);
  }
}

TEST_P(TruncateTest, EarlierSnapshotKeepsItsViewAndItsFiles) {
  Store s(GetParam(), Shards(1));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(s.c->Put("k" + std::to_string(i), Ad(i)));
  const std::size_t filesBefore = GetParam() ? s.files() : 0;
  // Counts the records visible at a sequence within the given windows, so that a snapshot can be
  // read after the store has moved on.
  auto count = [&](std::uint64_t seq, const WindowSet& w) {
    int n = 0;
    s.c->forEachVisible(seq, w, [&](std::string_view, const Codec*, const SegDictHandle*) {
      n++;
      return true;
    });
    return n;
  };
  {
    // The inner scope bounds the life of both snapshots. Until it closes, the windows of the old
    // one keep the truncated segments readable and their files in place.
    Shard::Snapshot old = s.c->shard(0).snapshot();
    s.c->Truncate();
    EXPECT_EQ(count(old.seq, old.windows), 20);
    Shard::Snapshot now = s.c->shard(0).snapshot();
    EXPECT_EQ(count(now.seq, now.windows), 0);
    // The held segment's file stays until its window is let go.
    if (GetParam()) {
      EXPECT_EQ(s.files(), filesBefore);
    }
    // A new segment never takes the name of a held one.
    ASSERT_TRUE(s.c->Put("new", Ad(1)));
    if (GetParam()) {
      EXPECT_EQ(s.files(), filesBefore + 1);
    }
  }
  if (GetParam()) {
      // With the snapshots gone the held files are removed, which leaves the one segment made for
      // "new".
      EXPECT_EQ(s.files(), 1u);
    }
  EXPECT_EQ(AllAds(*s.c).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, TruncateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dir" : "Memory"; });

TEST(TruncateTest, WatchersAreMarkedLagged) {
  Options o;
  o.WatchHistory = 10;
  Store s(false, o);
  auto w = s.c->watchHub()->registerWatcher(16);
  ASSERT_TRUE(s.c->Put("a", Ad(1)));
  // The watcher keeps up with a plain write, so the mark seen below comes from Truncate.
  EXPECT_FALSE(w->lagged());
  s.c->Truncate();
  EXPECT_TRUE(w->lagged());
  s.c->watchHub()->deregister(w);
}

TEST(TruncateTest, ClearsAFailedSyncAndSurvivesAFailedRemoval) {
  // One shard, so that the later keys meet the shard whose sync failed.
  Store s(true, Shards(1));
  ASSERT_TRUE(s.c->Put("a", Ad(1)));
  s.fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  EXPECT_FALSE(s.c->Put("b", Ad(2)));
  EXPECT_FALSE(s.c->Put("c", Ad(3)));  // the shard refuses writes now
  // The disk works again before the truncation, yet the shard still remembers its failed sync;
  // Truncate has to clear that. The unlink fault set next lasts through the truncation, which must
  // empty the store even when its old file cannot be removed.
  s.fs.Heal();
  s.fs.FailCalls(base::FaultFs::Op::kUnlink, EIO);
  s.c->Truncate();
  s.fs.Heal();
  EXPECT_EQ(s.c->Len(), 0);
  ASSERT_TRUE(s.c->Put("d", Ad(4)));
  EXPECT_FALSE(s.c->writeError());
  // Equal sequences show that the new write was really synced, not just accepted.
  EXPECT_EQ(s.c->shard(0).syncedSeq(), s.c->shard(0).commitSeq());
  EXPECT_EQ(AllAds(*s.c).size(), 1u);
}

TEST_P(TruncateTest, RacesWritersAndWalksSafely) {
  Store s(GetParam(), Shards(4));
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int t = 0; t < 3; t++) {
    th.emplace_back([&, t] {
      // Each thread cycles through 50 keys of its own, which mixes new keys with overwrites. t is
      // captured by value because the loop variable changes while the threads run.
      for (int i = 0; !stop; i++) (void)s.c->Put("w" + std::to_string(t) + "-" + std::to_string(i % 50), Ad(i));
    });
  }
  th.emplace_back([&] {
    while (!stop) {
      s.c->ForEachAd([&](std::string, ast::RovelPtr ad) { return ad != nullptr; });
    }
  });
  for (int i = 0; i < 20; i++) {
    s.c->Truncate();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : th) t.join();
  // Writers may have stored records after the loop's last truncation, so the store is sure to be
  // empty only after one made once they are joined.
  s.c->Truncate();
  EXPECT_EQ(s.c->Len(), 0);
  EXPECT_TRUE(AllAds(*s.c).empty());
  EXPECT_FALSE(s.c->writeError());
}

TEST(TruncateTest, HeldSegmentsDoNotComeBackAfterACrash) {
  TempDir dir;
  Options o = Shards(2);
  o.Dir = dir / "store";
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 50; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i), Ad(i)));
  {
    // A reader holds every segment across the truncation; the process dies
    // before it lets go: the files as they are then are what the next open sees.
    Shard::Snapshot held0 = (*c)->shard(0).snapshot();
    Shard::Snapshot held1 = (*c)->shard(1).snapshot();
    (*c)->Truncate();
    ASSERT_TRUE((*c)->Put("after", Ad(1)));
    // Copied while both snapshots are still held, so the copy has the files as a crash at this
    // point would leave them.
    std::filesystem::copy(dir / "store", dir / "crashed", std::filesystem::copy_options::recursive);
  }
  o.Dir = dir / "crashed";
  auto again = Open(o);
  ASSERT_TRUE(again) << again.error().message();
  // None of the fifty earlier records may return, although their segments were still held when the
  // copy was made.
  EXPECT_EQ(AllAds(**again), (std::map<std::string, std::string>{{"after", "N"}}));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "crashed"))
    EXPECT_FALSE(e.path().string().ends_with(Segment::kRetiredSuffix)) << e.path();
  ASSERT_TRUE((*again)->Close());
  ASSERT_TRUE((*c)->Close());
}

TEST(WalkTest, UserAndSystemRecordsAreWalkedApart) {
  Store s(false);
  ASSERT_TRUE(s.c->Put("alice", Ad(1)));
  ASSERT_TRUE(s.c->Put("", Ad(2)));  // the empty key is a user key
  ASSERT_TRUE(s.c->Put(std::string("\0meta", 5), Ad(3)));
  std::vector<std::string> user, sys;
  s.c->ForEachAd([&](std::string k, ast::RovelPtr) {
    user.push_back(k);
    return true;
  });
  s.c->ForEachSystemAd([&](std::string k, ast::RovelPtr) {
    sys.push_back(k);
    return true;
  });
  // The walk promises no key order, so the keys are sorted before the comparison.
  std::sort(user.begin(), user.end());
  EXPECT_EQ(user, (std::vector<std::string>{"", "alice"}));
  EXPECT_EQ(sys, (std::vector<std::string>{std::string("\0meta", 5)}));
  int redacted = 0;
  // The condition is true on each visit, so the walk counts and goes on. It finds the two user
  // records and not the system one.
  s.c->ForEachAdRedacted([&](std::string, ast::RovelPtr) { return ++redacted > 0; });
  EXPECT_EQ(redacted, 2);
}

TEST(WalkTest, StopOnTheFirstRecordEndsTheWholeWalk) {
  Store s(false, Shards(2));
  for (int i = 0; i < 40; i++) ASSERT_TRUE(s.c->Put("k" + std::to_string(i), Ad(i)));
  // Both shards must hold records, or a walk that wrongly went on to the second one would go
  // unnoticed.
  ASSERT_GT(s.c->shard(0).count(), 0);
  ASSERT_GT(s.c->shard(1).count(), 0);
  int visits = 0;
  EXPECT_FALSE(s.c->forEachAdAs(
      [&](std::string, ast::RovelPtr) {
        visits++;
        return false;
      },
      false));
  // A single visit shows that the stop ends the walk over all shards, not just the current shard's
  // part.
  EXPECT_EQ(visits, 1);
  std::vector<std::size_t> asked;
  s.c->ForEachAdAt(
      [&](std::size_t i) {
        asked.push_back(i);
        return s.c->shard(i).commitSeq();
      },
      [&](std::string, ast::RovelPtr) { return false; });
  // A shard's sequence is asked for only when the walk reaches it, so shard 1 is never asked.
  EXPECT_EQ(asked, std::vector<std::size_t>{0});
}

TEST(WalkTest, AtGivenSequencesShowsThoseVersions) {
  Store s(false, Shards(2));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(s.c->Put("k" + std::to_string(i), Ad(i)));
  // One sequence per shard marks the state of ten records, all with N. The even keys are then
  // rewritten with M, k1 is deleted and "late" is added.
  const auto then = Seqs(*s.c);
  for (int i = 0; i < 10; i += 2) ASSERT_TRUE(s.c->Put("k" + std::to_string(i), Parse("[ M = 1 ]")));
  ASSERT_TRUE(s.c->Delete("k1"));
  ASSERT_TRUE(s.c->Put("late", Ad(0)));
  std::map<std::string, std::string> old;
  // Reading at the saved sequences must undo all three changes: k1 is back, "late" is absent and
  // the even keys show N again.
  s.c->ForEachAdAt([&](std::size_t i) { return then[i]; },
                   [&](std::string k, ast::RovelPtr ad) {
                     old[k] = ad->Attributes[0]->Name;
                     return true;
                   });
  EXPECT_EQ(old.size(), 10u);
  for (const auto& [k, name] : old) EXPECT_EQ(name, "N") << k;
  auto now = AllAds(*s.c);
  EXPECT_EQ(now.size(), 10u);  // k1 gone, late added
  EXPECT_EQ(now["k0"], "M");
  EXPECT_EQ(now["k3"], "N");
  EXPECT_FALSE(now.contains("k1"));
}

}  // namespace
}  // namespace rovel::collections
