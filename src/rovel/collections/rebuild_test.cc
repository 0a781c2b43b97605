/*
 * Writes stores to a temporary directory, spoils chosen frames or sup words in the mapped frames,
 * then reloads the directory and checks both what the keys answer and what the rebuild counters
 * report. The writing store's scope ends before Reopened loads the same directory, so writer and
 * reader never overlap. Sequences count from 1 and each put or delete takes one, so an expected
 * commitSeq can be read off the writes above it. The last test needs no store and works on a plain
 * byte string.
 */
#include "rovel/collections/rebuild.h"

#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/codec.h"
#include "rovel/collections/frame.h"
#include "rovel/collections/shard.h"
#include "rovel/collections/shard_load.h"
#include "rovel/collections/test_dir.h"
#include "rovel/collections/test_shard.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

using Store = testing::FileShard;
using Reopened = testing::ReloadedShard;
const testing::CollidingHasher& kHasher = testing::kCollidingHasher;

class RebuildTest : public ::testing::Test {
 protected:
  base::Fs& fs = base::PosixFs();
  TempDir dir;
};

TEST_F(RebuildTest, ACleanStoreComesBackAsItWas) {
  {
    Store w(fs, dir);
    // Three rounds over 40 keys: k7 gets v7, v47 and v87, so the newest value of key i is v(80 +
    // i).
    for (int i = 0; i < 120; i++) w.put("k" + std::to_string(i % 40), "v" + std::to_string(i));
    for (int i = 0; i < 10; i++) w.del("k" + std::to_string(i));
    w.put("a", "A");
    w.put("b", "B");
    ASSERT_TRUE(w.shard.sync());
    // With at least two segments, the reload has to match versions with their successors across a
    // segment boundary.
    ASSERT_GE(w.shard.segs().size(), 2u);
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.res.rebuild.SupersessionsUndone, 0u);
  EXPECT_EQ(r.res.rebuild.MarksRecomputed, 0u);
  EXPECT_EQ(r.res.rebuild.DeletesReplayed, 0u);
  EXPECT_EQ(r.res.rebuild.OrphansSuperseded, 0u);
  EXPECT_EQ(r.res.rebuild.DamagedRecords, 0u);
  EXPECT_EQ(r.res.rebuild.Passes, 1u);
  EXPECT_FALSE(r.res.rebuild.NewSegmentStarted);
  // 120 puts, 10 deletes and 2 more puts make 132 commits; 40 keys less 10 deleted plus a and b
  // leave 32 live.
  EXPECT_EQ(r.s.shard.commitSeq(), 132u);
  EXPECT_EQ(r.s.shard.count(), 32);
  for (int i = 0; i < 10; i++) EXPECT_FALSE(r.s.get("k" + std::to_string(i)));
  for (int i = 10; i < 40; i++)
    EXPECT_EQ(r.s.get("k" + std::to_string(i)).value_or("?"), "v" + std::to_string(80 + i));
  EXPECT_EQ(r.s.get("a").value_or("?"), "A");
  EXPECT_EQ(r.s.get("b").value_or("?"), "B");
  // Writes go on after the recovered sequence and are found with the old keys.
  EXPECT_EQ(r.s.put("k20", "new"), 133u);
  EXPECT_EQ(r.s.get("k20").value_or("?"), "new");
  EXPECT_EQ(r.s.shard.count(), 32);
}

TEST_F(RebuildTest, AKeyWhoseNewestCommitWasLostKeepsItsOlderVersion) {
  {
    Store w(fs, dir);
    w.put("x", "1");
    w.put("k", "old");
    // Taken before the next put, because afterwards current names the new frame.
    auto at = *w.current("k");
    w.put("k", "new");
    auto lost = *w.current("k");
    ASSERT_TRUE(w.shard.sync());
    // The sup word of the old version reached the disk, the new frame did not.
    std::memset(w.frame(lost), 0, LoadU32(w.frame(lost) + kOffFrameLen));
    // The commits are x = 1, old = 2, new = 3; the sup word holds the sequence of the commit that
    // replaced the version.
    EXPECT_EQ(LoadU64(w.frame(at) + kOffSup), 3u);
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("k").value_or("?"), "old");
  EXPECT_EQ(r.res.rebuild.SupersessionsUndone, 1u);
  EXPECT_EQ(r.s.shard.count(), 2);
  // The zeroed frame leaves no trace of sequence 3, so the highest one found is 2.
  EXPECT_EQ(r.s.shard.commitSeq(), 2u);
}

TEST_F(RebuildTest, FlippedSupWordsNeitherHideNorRevive) {
  {
    Store w(fs, dir);
    w.put("k", "old");
    auto old = *w.current("k");
    w.put("k", "new");
    w.put("j", "live");
    auto live = *w.current("j");
    ASSERT_TRUE(w.shard.sync());
    // A live version's sup gains a bit; a superseded one's names no frame.
    StoreU64(w.frame(live) + kOffSup, ~std::uint64_t{0} ^ (std::uint64_t{1} << 40));
    // The right value is 2, the sequence of the newer k; the extra bit turns it into one far above
    // the last commit, 3.
    StoreU64(w.frame(old) + kOffSup, 2 | (std::uint64_t{1} << 33));
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("j").value_or("?"), "live");
  EXPECT_EQ(r.s.get("k").value_or("?"), "new");
  // The version of j becomes current again, while the old k stays superseded and only has its word
  // put right.
  EXPECT_EQ(r.res.rebuild.SupersessionsUndone, 1u);
  EXPECT_EQ(r.res.rebuild.MarksRecomputed, 1u);
  EXPECT_EQ(r.s.shard.commitSeq(), 3u);
  EXPECT_EQ(r.s.shard.count(), 2);
}

TEST_F(RebuildTest, ALostDeleteEffectIsReplayedAndALostSupersessionIsRedone) {
  {
    Store w(fs, dir);
    w.put("d", "gone");
    auto deleted = *w.current("d");
    w.del("d");
    w.put("o", "first");
    auto orphan = *w.current("o");
    w.put("o", "second");
    ASSERT_TRUE(w.shard.sync());
    // Both words go back to current, as if the marks had not reached the disk, while the delete
    // and the newer o stay written.
    StoreU64(w.frame(deleted) + kOffSup, kSupCurrent);
    StoreU64(w.frame(orphan) + kOffSup, kSupCurrent);
  }
  Reopened r(fs, dir);
  EXPECT_FALSE(r.s.get("d"));
  EXPECT_EQ(r.s.get("o").value_or("?"), "second");
  EXPECT_EQ(r.res.rebuild.DeletesReplayed, 1u);
  EXPECT_EQ(r.res.rebuild.OrphansSuperseded, 1u);
  EXPECT_EQ(r.s.shard.count(), 1);
}

TEST_F(RebuildTest, KeysSharingAHashStayReachableAcrossSegments) {
  {
    Store w(fs, dir);
    w.put("a", "A");
    // The filler moves b into a later segment than a, which the assertion on their segments
    // confirms.
    for (int i = 0; i < 80; i++) w.put("f" + std::to_string(i), std::string(40, 'x'));
    w.put("b", "B");
    ASSERT_TRUE(w.shard.sync());
    ASSERT_NE(w.current("a")->seg, w.current("b")->seg);
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("a").value_or("?"), "A");
  EXPECT_EQ(r.s.get("b").value_or("?"), "B");
  // Replacing a after the reload must leave b alone, so the lookup has to tell keys apart beyond
  // their hash.
  r.s.put("a", "A2");
  EXPECT_EQ(r.s.get("a").value_or("?"), "A2");
  EXPECT_EQ(r.s.get("b").value_or("?"), "B");
}

TEST_F(RebuildTest, FramesPastATornFrameAreNeverAppendedOver) {
  std::uint64_t segsBefore = 0;
  {
    Store w(fs, dir);
    w.put("a1", "1");
    w.put("a2", "2");
    auto torn = *w.current("a2");
    w.put("a3", "3");
    ASSERT_TRUE(w.shard.sync());
    w.frame(torn)[kFrameHeader + 2 + 4] ^= 1;  // a body byte: the checksum fails
    segsBefore = w.shard.segs().size();
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("a1").value_or("?"), "1");
  EXPECT_FALSE(r.s.get("a2"));
  // a3 itself is intact, but it lies behind the torn frame, where recovery stops taking frames.
  EXPECT_FALSE(r.s.get("a3"));
  EXPECT_TRUE(r.res.rebuild.NewSegmentStarted);
  // The surveyed frame at 3 keeps its sequence from being given again.
  EXPECT_EQ(r.s.shard.commitSeq(), 3u);
  EXPECT_EQ(r.s.put("a4", "4"), 4u);
  // One segment more shows that a4 did not go into the torn segment, where it could have
  // overwritten a3.
  EXPECT_EQ(r.s.shard.segs().size(), segsBefore + 1);
  EXPECT_EQ(r.s.get("a4").value_or("?"), "4");
}

TEST(RecoveryExtentTest, CleanTornAndEmptyArenas) {
  std::string arena(1024, '\0');
  std::uint32_t off = 0;
  for (int i = 1; i <= 3; i++)
    off += WriteFrame(arena.data() + off, i, kNoSeg, 0, "k", 0, "body", true);
  auto clean = recoveryExtent(arena);
  EXPECT_EQ(clean.len, off);
  EXPECT_EQ(clean.frames, 3u);
  EXPECT_FALSE(clean.badFrame);
  EXPECT_FALSE(tailDirty(arena, off));
  // This byte lies in the third frame, so its checksum fails and two frames remain.
  arena[off - 10] ^= 0x40;
  auto torn = recoveryExtent(arena);
  EXPECT_TRUE(torn.badFrame);
  EXPECT_EQ(torn.frames, 2u);
  EXPECT_TRUE(tailDirty(arena, torn.len));
  // Behind the torn point there is only the broken frame and zeros, so the survey finds no
  // sequence to reserve.
  EXPECT_EQ(surveyMaxSeq(arena, torn.len), 0u);
  EXPECT_EQ(recoveryExtent(std::string(31, '\x7f')).len, 0u);
}

}  // namespace
}  // namespace rovel::collections
