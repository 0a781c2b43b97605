/*
 * Checks the rebuild by damaging stored bytes and looking at what is served afterwards. The shard
 * tests share one cycle: write through a Store in an inner scope, sync, patch frames or files
 * behind its back, let the Store go out of scope, then load the same directory through Reopened
 * and compare values, counts, commit sequence and report counters. The offsets to patch have to be
 * taken with current() before a later write moves the key on. The remaining tests drop the shard
 * and hand hand-built arenas to the extent walkers, the damage survey and the key index proof
 * directly.
 */
#include "rovel/collections/persist/rebuild.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/persist/shard_load.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_shard.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

using Store = testing::FileShard;
using Reopened = testing::ReloadedShard;
// Both the key index built in PastDamage and the calls that check it have to use this one hasher,
// since an index entry is compared with the hash of the key found in its frame.
const testing::CollidingHasher& kHasher = testing::kCollidingHasher;

class RebuildTest : public ::testing::Test {
 protected:
  base::Fs& fs = base::PosixFs();
  TempDir dir;
};

// The expected numbers follow from the writes. The 120 puts take sequences 1 to 120 and cover k0
// to k39 three times, the ten deletes take 121 to 130, and a and b take 131 and 132. That leaves
// 40 - 10 + 2 = 32 live keys, and the last round wrote v80 to v119, so k10 must read v90.
TEST_F(RebuildTest, ACleanStoreComesBackAsItWas) {
  {
    Store w(fs, dir);
    for (int i = 0; i < 120; i++) w.put("k" + std::to_string(i % 40), "v" + std::to_string(i));
    for (int i = 0; i < 10; i++) w.del("k" + std::to_string(i));
    w.put("a", "A");
    w.put("b", "B");
    ASSERT_TRUE(w.shard.sync());
    // With a single segment the rebuild would not have to follow marks from one segment into
    // another, so the test insists on at least two.
    ASSERT_GE(w.shard.segs().size(), 2u);
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.res.rebuild.SupersessionsUndone, 0u);
  EXPECT_EQ(r.res.rebuild.MarksRecomputed, 0u);
  EXPECT_EQ(r.res.rebuild.DeletesReplayed, 0u);
  EXPECT_EQ(r.res.rebuild.OrphansSuperseded, 0u);
  EXPECT_EQ(r.res.rebuild.DamagedRecords, 0u);
  // An undamaged store must settle in one pass with every repair counter at zero; a nonzero
  // counter here would mean that the rebuild rewrites marks that were right.
  EXPECT_EQ(r.res.rebuild.Passes, 1u);
  EXPECT_FALSE(r.res.rebuild.NewSegmentStarted);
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
    // Sequences: x is 1, the old version of k is 2 and the new one is 3, which is the value the
    // old version's sup word holds below.
    w.put("x", "1");
    w.put("k", "old");
    // Taken before the second put, because current() answers with the newest version and would no
    // longer lead to this frame.
    auto at = *w.current("k");
    w.put("k", "new");
    auto lost = *w.current("k");
    ASSERT_TRUE(w.shard.sync());
    // The sup word of the old version reached the disk, the new frame did not.
    std::memset(w.frame(lost), 0, LoadU32(w.frame(lost) + kOffFrameLen));
    EXPECT_EQ(LoadU64(w.frame(at) + kOffSup), 3u);
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("k").value_or("?"), "old");
  EXPECT_EQ(r.res.rebuild.SupersessionsUndone, 1u);
  EXPECT_EQ(r.s.shard.count(), 2);
  // The zeroed frame ends the walk as a plain end of data and leaves no sequence to survey, so the
  // commit sequence falls back from 3 to 2 and the next write may use 3 again.
  EXPECT_EQ(r.s.shard.commitSeq(), 2u);
}

TEST_F(RebuildTest, FlippedSupWordsNeitherHideNorRevive) {
  {
    Store w(fs, dir);
    // The old version of k is 1, the new one 2 and j is 3. Both sup words are broken below, but
    // with different outcomes: j has no newer frame, so its mark is undone, while k has one at 2,
    // so its mark is recomputed to name that frame.
    w.put("k", "old");
    auto old = *w.current("k");
    w.put("k", "new");
    w.put("j", "live");
    auto live = *w.current("j");
    ASSERT_TRUE(w.shard.sync());
    // A live version's sup gains a bit; a superseded one's names no frame.
    StoreU64(w.frame(live) + kOffSup, ~std::uint64_t{0} ^ (std::uint64_t{1} << 40));
    StoreU64(w.frame(old) + kOffSup, 2 | (std::uint64_t{1} << 33));
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("j").value_or("?"), "live");
  EXPECT_EQ(r.s.get("k").value_or("?"), "new");
  EXPECT_EQ(r.res.rebuild.SupersessionsUndone, 1u);
  EXPECT_EQ(r.res.rebuild.MarksRecomputed, 1u);
  EXPECT_EQ(r.s.shard.commitSeq(), 3u);
  EXPECT_EQ(r.s.shard.count(), 2);
}

// A rewrite that drops a delete marker (its segment held nothing else live)
// leaves the deleted version elsewhere with a mark naming no frame. The mark
// was durable when the horizon passed it, so below the horizon it stands; above
// it, or with no horizon, it is checked against the frames like any other.
TEST_F(RebuildTest, AMarkBelowTheHorizonStandsWithoutTheFrameItNames) {
  struct Case {
    const char* name;
    // A mark smaller than this is accepted without looking for its frame; kSupCurrent stands for
    // having no horizon.
    std::uint64_t horizon;
    bool deletedStaysDeleted;
  };
  const Case cases[] = {
      {"horizon past the dropped marker", 3, true},
      {"horizon far past it", 1000, true},
      {"horizon before it", 1, false},
      {"no horizon", kSupCurrent, false},
  };
  for (const Case& c : cases) {
    // A directory of its own for each case, since the fixture's would carry the segments of one
    // case into the next.
    TempDir d;
    {
      Store w(fs, d);
      w.put("d", "gone");  // 1
      auto deleted = *w.current("d");
      w.put("x", "X");  // 2: the marker's sequence, its frame gone
      w.put("j", "live");  // 3
      auto live = *w.current("j");
      ASSERT_TRUE(w.shard.sync());
      // Sequence 2 does exist on disk but belongs to x, so a check against the frames finds no
      // newer frame of d. With horizon 3 the mark 2 is below it and d stays deleted; with horizon
      // 1 the mark is checked, undone, and d reads as present again.
      StoreU64(w.frame(deleted) + kOffSup, 2);
      // A flipped bit in a live version's word is still caught.
      StoreU64(w.frame(live) + kOffSup, kSupCurrent ^ (std::uint64_t{1} << 50));
    }
    Reopened r(fs, d, c.horizon);
    EXPECT_EQ(r.s.get("d").has_value(), !c.deletedStaysDeleted) << c.name;
    EXPECT_EQ(r.s.get("j").value_or("?"), "live") << c.name;
    EXPECT_EQ(r.s.get("x").value_or("?"), "X") << c.name;
    // x and j are live in every case, so the count is 2 when d stays deleted and 3 when it comes
    // back.
    EXPECT_EQ(r.s.shard.count(), c.deletedStaysDeleted ? 2 : 3) << c.name;
  }
}

TEST_F(RebuildTest, ALostDeleteEffectIsReplayedAndALostSupersessionIsRedone) {
  {
    Store w(fs, dir);
    // d is written at 1 and deleted at 2, o is written at 3 and again at 4. Resetting the sup
    // words of frames 1 and 3 makes both look live, as if the later commits had reached the disk
    // without their effect on the older frames.
    w.put("d", "gone");
    auto deleted = *w.current("d");
    w.del("d");
    w.put("o", "first");
    auto orphan = *w.current("o");
    w.put("o", "second");
    ASSERT_TRUE(w.shard.sync());
    StoreU64(w.frame(deleted) + kOffSup, kSupCurrent);
    StoreU64(w.frame(orphan) + kOffSup, kSupCurrent);
  }
  Reopened r(fs, dir);
  EXPECT_FALSE(r.s.get("d"));
  EXPECT_EQ(r.s.get("o").value_or("?"), "second");
  // The two losses are counted apart: d is hidden again by its delete marker, while the first
  // version of o loses to an ordinary newer record. Only o is left to count.
  EXPECT_EQ(r.res.rebuild.DeletesReplayed, 1u);
  EXPECT_EQ(r.res.rebuild.OrphansSuperseded, 1u);
  EXPECT_EQ(r.s.shard.count(), 1);
}

TEST_F(RebuildTest, KeysSharingAHashStayReachableAcrossSegments) {
  {
    Store w(fs, dir);
    w.put("a", "A");
    // Filler whose sole purpose is to push b into a later segment than a; the assertion below
    // checks that it was enough.
    for (int i = 0; i < 80; i++) w.put("f" + std::to_string(i), std::string(40, 'x'));
    w.put("b", "B");
    ASSERT_TRUE(w.shard.sync());
    ASSERT_NE(w.current("a")->seg, w.current("b")->seg);
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("a").value_or("?"), "A");
  EXPECT_EQ(r.s.get("b").value_or("?"), "B");
  // A write after the reopen becomes the newest record of the shared hash. It must link on to the
  // other key's record, or b would drop out of reach although its frame is intact.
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
    // Damages the middle one of three frames, so that a sound frame, a3, lies beyond the break. It
    // is not served either, because nothing here proves the framing across the damage.
    w.frame(torn)[kFrameHeader + 2 + 4] ^= 1;  // a body byte: the checksum fails
    segsBefore = w.shard.segs().size();
  }
  Reopened r(fs, dir);
  EXPECT_EQ(r.s.get("a1").value_or("?"), "1");
  EXPECT_FALSE(r.s.get("a2"));
  EXPECT_FALSE(r.s.get("a3"));
  // Appending to the old segment would put new frames among the leftovers of a2 and a3, so the
  // unclean tail forces the next write, at sequence 4, into a segment of its own.
  EXPECT_TRUE(r.res.rebuild.NewSegmentStarted);
  // The surveyed frame at 3 keeps its sequence from being given again.
  EXPECT_EQ(r.s.shard.commitSeq(), 3u);
  EXPECT_EQ(r.s.put("a4", "4"), 4u);
  EXPECT_EQ(r.s.shard.segs().size(), segsBefore + 1);
  EXPECT_EQ(r.s.get("a4").value_or("?"), "4");
}

TEST_F(RebuildTest, LoadingFinishesOrRollsBackAnInterruptedRewrite) {
  struct Case {
    const char* name;
    // Whether the file that marks the output as complete exists; it lists the input segments that
    // the output replaces.
    bool marker;
    bool forward;
  };
  const Case cases[] = {{"marker written: rolled forward", true, true},
                        {"no marker: output removed", false, false}};
  for (const Case& c : cases) {
    TempDir d;
    {
      Store w(fs, d);
      // Sixty distinct keys with no overwrites, so the count must be 60 whichever way the rewrite
      // is resolved; 120 would mean that input and output were both counted.
      for (int i = 0; i < 60; i++) w.put("k" + std::to_string(i), std::string(40, 'a' + i % 26));
      ASSERT_TRUE(w.shard.sync());
      ASSERT_GE(w.shard.segs().size(), 2u);
    }
    // The rewrite's output of the first segment (here: the same frames).
    std::filesystem::copy_file(d / "seg-100.d0.dat", d / "tmp-merge-200.d0.dat");
    if (c.marker) {
      std::ofstream(d / "tmp-merge-200.d0.dat.merging", std::ios::binary)
          << encodeRewriteMarker({"seg-100.d0.dat"});
    }
    Reopened r(fs, d);
    // Exactly one of input and output may survive. Rolling forward puts the output in place as
    // seg-200 and removes seg-100; without the marker the output may be incomplete, so it goes and
    // seg-100 stays. The temporary names are gone either way.
    EXPECT_EQ(std::filesystem::exists(d / "seg-100.d0.dat"), !c.forward) << c.name;
    EXPECT_EQ(std::filesystem::exists(d / "seg-200.d0.dat"), c.forward) << c.name;
    EXPECT_FALSE(std::filesystem::exists(d / "tmp-merge-200.d0.dat")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(d / "tmp-merge-200.d0.dat.merging")) << c.name;
    EXPECT_EQ(r.res.merges.rolledForward.size(), c.forward ? 1u : 0u) << c.name;
    EXPECT_EQ(r.s.shard.count(), 60) << c.name;
    for (int i = 0; i < 60; i += 7)
      EXPECT_EQ(r.s.get("k" + std::to_string(i)).value_or("?"), std::string(40, 'a' + i % 26));
  }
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
  // Ten bytes before the end of the written data is inside the third frame, so the walk keeps two
  // frames and stops at the start of the third. That frame was the last, so the survey past the
  // stop finds no sound sequence and returns 0.
  arena[off - 10] ^= 0x40;
  auto torn = recoveryExtent(arena);
  EXPECT_TRUE(torn.badFrame);
  EXPECT_EQ(torn.frames, 2u);
  EXPECT_TRUE(tailDirty(arena, torn.len));
  EXPECT_EQ(surveyMaxSeq(arena, torn.len), 0u);
  EXPECT_EQ(recoveryExtent(std::string(31, '\x7f')).len, 0u);
}

// The time markers the verifying walk of a recorded extent finds are the ones
// a walk of the time index's own would find; a damaged frame anywhere fails
// the walk.
TEST(RecoveryExtentTest, TheVerifyingWalkFindsTheTimeMarkers) {
  std::string arena(2048, '\0');
  std::uint32_t off = 0;
  // Returns the offset just past the frame it wrote, so the value kept as last is the end of the
  // sixth frame, and last - 10 falls inside it.
  auto add = [&](std::uint64_t seq, std::string_view key, std::uint32_t flags, std::string body) {
    off += WriteFrame(arena.data() + off, seq, kNoSeg, 0, key, flags, body, true);
    return off;
  };
  auto millis = [](std::uint64_t ms) {
    std::string b(8, '\0');
    StoreU64(b.data(), ms);
    return b;
  };
  add(1, "", kFlagsMarker, millis(1000));
  add(2, "alice", 0, "record");
  add(3, "", kFlagsMarker, millis(2000) + "alice");  // a delete marker, not a checkpoint
  add(4, "", kFlagsEmptyKeyDelete, millis(3000));    // the empty key's delete marker
  add(5, "", kFlagsMarker, millis(900));
  // A checkpoint earlier in time than the one before it (900 after 1000) is still expected in the
  // result, which follows the order of the frames and not the order of the times.
  const std::uint32_t last = add(6, "bob", 0, "record");
  std::vector<TimeSeqEntry> walked, want;
  collectTimeMarkers(std::string_view(arena.data(), off), true, want);
  ASSERT_EQ(want, (std::vector<TimeSeqEntry>{{1, 1000}, {5, 900}}));
  auto collect = [&](std::uint64_t at, std::uint32_t len) {
    if (auto m = timeMarkerOf(arena.data() + at, len)) walked.push_back(*m);
  };
  ASSERT_TRUE(extentFramesSound(arena, off, {}, collect));
  EXPECT_EQ(walked, want);
  // Damages the final frame, after the markers at 1 and 5. The callback runs as frames verify, so
  // it may already have collected entries when the walk fails; what it gathered counts only if the
  // walk returns true.
  arena[last - 10] ^= 0x40;
  walked.clear();
  EXPECT_FALSE(extentFramesSound(arena, off, {}, collect));
}

// A segment of six records k1..k6; damage is applied by each case.
struct PastDamage {
  // An in-memory segment, so each case gets fresh bytes to damage without a directory or a shard.
  // The space after the sixth frame is left for a case that appends a late record.
  PastDamage() : seg(Segment::NewMemory(0, 2048, IdentityCodec())) {
    std::uint32_t off = 0;
    for (int i = 1; i <= 6; i++) {
      offs.push_back(off);
      off += WriteFrame(seg->data() + off, i, kNoSeg, 0, "k" + std::to_string(i), 0,
                        std::string(20, static_cast<char>('a' + i)), true);
    }
    end = off;
  }
  // Built from the offsets noted while writing and not from the arena, so the index stays right
  // after a case has damaged the frames, as a sidecar written earlier would.
  keyIndexView index() const {
    keyIndexView ki;
    for (int i = 0; i < 6; i++)
      ki.entries.emplace_back(kHasher.Hash("k" + std::to_string(i + 1)), offs[i]);
    ki.upto = end;
    return ki;
  }
  std::shared_ptr<Segment> seg;
  // offs[i] is the start of the frame of k(i+1), so offs[2] is where k3 begins and offs[3] where
  // it ends.
  std::vector<std::uint32_t> offs;
  std::uint32_t end = 0;
};

TEST(PastDamageTest, WhatIsServedPastADamagedFrame) {
  struct Case {
    const char* name;
    std::function<void(PastDamage&)> damage;
    bool withIndex;
    // Also serves as an index into offs: 2 means that the extent ends where the third frame
    // starts. 6 has no entry there and stands for the end of the written data.
    int extentFrames;  // frames served (6 past the proven damage)
    // In order: a damage stop is reported, the key index bridged it, and the segment is marked as
    // cut there.
    bool stop, recovered, stopped;
    // Counts in the reported stop: sound records left unserved past the damage, damaged records,
    // and records served past the damage thanks to the index.
    int records, damaged, loaded;
  };
  auto flipBody = [](int i) {
    return [i](PastDamage& p) { p.seg->data()[p.offs[i] + 40] ^= 1; };
  };
  // With k3 damaged, k4 to k6 lie beyond it. Without an index they are 3 records not served; with
  // one they are 3 loaded and none left out. A damaged last frame has nothing sound after it and
  // passes for a torn tail, so no stop is reported. A broken length hides where k3 ends, so the
  // survey finds the 3 records after it but counts no damaged one.
  const Case cases[] = {
      {"clean", [](PastDamage&) {}, false, 6, false, false, false, 0, 0, 0},
      {"torn last frame", flipBody(5), false, 5, false, false, false, 0, 0, 0},
      {"damaged middle, nothing proves", flipBody(2), false, 2, true, false, true, 3, 1, 0},
      {"damaged middle, key index proves", flipBody(2), true, 6, true, true, false, 0, 1, 3},
      {"bad length in the middle resynchronises",
       [](PastDamage& p) { StoreU32(p.seg->data() + p.offs[2] + kOffFrameLen, 12); }, false, 2,
       true, false, true, 3, 0, 0},
      {"key index over records written after it",
       [](PastDamage& p) {
         // The index ends at p.end and says nothing of k7 written there, so it cannot prove the
         // framing up to the real end. The segment is cut at k3, and the sound records past it are
         // k4 to k7, hence 4.
         p.seg->data()[p.offs[2] + 40] ^= 1;
         (void)WriteFrame(p.seg->data() + p.end, 7, kNoSeg, 0, "k7", 0, "late", true);
       },
       true, 2, true, false, true, 4, 1, 0},
  };
  for (const Case& c : cases) {
    PastDamage p;
    c.damage(p);
    const keyIndexView ki = p.index();
    RebuildReport rep;
    const std::uint64_t got = recoverExtent(*p.seg, c.withIndex ? &ki : nullptr, kHasher, rep);
    const std::uint64_t want = c.extentFrames == 6 ? p.end : p.offs[c.extentFrames];
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(p.seg->stoppedAtDamage.load(), c.stopped) << c.name;
    ASSERT_EQ(rep.DamageStops.size(), c.stop ? 1u : 0u) << c.name;
    if (!c.stop) continue;
    const DamageStop& st = rep.DamageStops[0];
    EXPECT_EQ(st.Offset, p.offs[2]) << c.name;
    EXPECT_EQ(st.Recovered, c.recovered) << c.name;
    EXPECT_EQ(st.Records, c.records) << c.name;
    EXPECT_EQ(st.Damaged, c.damaged) << c.name;
    EXPECT_EQ(st.Loaded, c.loaded) << c.name;
    if (c.recovered) {
      ASSERT_NE(p.seg->damage.load(), nullptr);
      ASSERT_EQ(p.seg->damage.load()->spans().size(), 1u);
      // The damage span covers the one bad frame and no more; a wider span would hide k2 or k4.
      EXPECT_EQ(p.seg->damage.load()->spans()[0].start, p.offs[2]);
      EXPECT_EQ(p.seg->damage.load()->spans()[0].end, p.offs[3]);
    }
  }
}

TEST(PastDamageTest, AKeyIndexProvesOnlyWhatItAccountsFor) {
  PastDamage p;
  // Damages k5 alone. The index names offsets on both sides of it, so the gap between them, from
  // offs[4] to offs[5], is accepted as one damaged record.
  p.seg->data()[p.offs[4] + 40] ^= 1;
  const std::string_view a = p.seg->arena();
  auto spans = keyIndexDamage(a, p.end, p.index(), kHasher, nullptr);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].start, p.offs[4]);
  EXPECT_EQ((*spans)[0].end, p.offs[5]);

  keyIndexView wrongHash = p.index();
  // Entry 1 belongs to k2, whose frame is sound. One hash that disagrees with a sound frame
  // refuses the whole index, not just that entry.
  wrongHash.entries[1].first ^= 1;
  EXPECT_FALSE(keyIndexDamage(a, p.end, wrongHash, kHasher, nullptr));
  keyIndexView otherExtent = p.index();
  // An index that covers less than the extent asked for proves nothing, even for the part that it
  // does cover.
  otherExtent.upto = p.offs[5];
  EXPECT_FALSE(keyIndexDamage(a, p.end, otherExtent, kHasher, nullptr));
  keyIndexView misaligned = p.index();
  misaligned.entries[3].second += 4;
  EXPECT_FALSE(keyIndexDamage(a, p.end, misaligned, kHasher, nullptr));
  EXPECT_FALSE(keyIndexDamage(a, p.end, keyIndexView{}, kHasher, nullptr));
  // An index missing its first entry needs known damage over the bytes before.
  keyIndexView noFirst = p.index();
  noFirst.entries.erase(noFirst.entries.begin());
  EXPECT_FALSE(keyIndexDamage(a, p.end, noFirst, kHasher, nullptr));
  auto known = newDamageSet({{0, p.offs[1]}});
  auto withKnown = keyIndexDamage(a, p.end, noFirst, kHasher, known.get());
  ASSERT_TRUE(withKnown);
  // The two spans are the known one over k1 and the one found for k5.
  EXPECT_EQ(withKnown->size(), 2u);
  // Every entry damaged: nothing verifies.
  PastDamage all;
  // With no sound frame left to compare with, there is no evidence that the index belongs to this
  // arena, so it is refused although its offsets are right.
  for (std::uint32_t off : all.offs) all.seg->data()[off + 40] ^= 1;
  EXPECT_FALSE(keyIndexDamage(all.seg->arena(), all.end, all.index(), kHasher, nullptr));
}

TEST(PastDamageTest, ASurveyCountsWhatLiesBeyond) {
  PastDamage p;
  p.seg->data()[p.offs[1] + 40] ^= 1;
  p.seg->data()[p.offs[3] + 40] ^= 1;
  // The survey starts on the damaged k2 itself and goes on past k4, so it counts those two as
  // damaged and k3, k5 and k6 as sound.
  OpenDamageStop s = surveyPastDamage(p.seg->arena(), p.offs[1]);
  EXPECT_EQ(s.Records, 3);
  EXPECT_EQ(s.Damaged, 2);
  EXPECT_FALSE(s.Dictionary);
  EXPECT_FALSE(s.ColumnarPayload);
  // Work stays bounded when every position claims a frame to the arena's end
  // (a checksum per position would be quadratic).
  std::string hostile(1 << 20, '\0');
  // Each multiple of 8 claims a frame reaching to the arena's end, rounded down to a multiple of 8
  // so that the length looks plausible. That makes about 131,000 claims of half a MiB on average;
  // checksumming each in full would read some 64 GiB from a 1 MiB arena.
  for (std::size_t p = 0; p + kFrameHeader <= hostile.size(); p += 8)
    StoreU32(hostile.data() + p + kOffFrameLen,
             static_cast<std::uint32_t>((hostile.size() - p) & ~std::size_t{7}));
  StoreU32(hostile.data() + kOffFrameLen, 12);  // broken framing first: resynchronise
  EXPECT_EQ(surveyPastDamage(hostile, 0).Records, 0);
  EXPECT_EQ(surveyMaxSeq(hostile, 0), 0u);
  // Reading never runs past the arena, whatever it holds.
  std::string junk(301, '\xff');
  (void)surveyPastDamage(junk, 0);
  (void)surveyPastDamage(junk, 999);
}

}  // namespace
}  // namespace rovel::collections
