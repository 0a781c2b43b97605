#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::collections {
namespace {

ShardConfig Mem(std::uint64_t segSize = 4096) {
  ShardConfig c;
  c.segSize = segSize;
  c.nowMillis = [] { return std::uint64_t{1700000000000}; };
  return c;
}

void Put(Shard& s, std::string_view key, std::string_view body) {
  ASSERT_TRUE(s.commitOne(PendingPut{FnvHash(key), key, body, IdentityCodec(), 0, false}));
}

std::vector<std::string> Keys(std::uint64_t seq, const WindowSet& ws, bool reverse = false) {
  std::vector<std::string> out;
  auto visit = [&](const SegWindow& w, std::uint32_t off) {
    out.emplace_back(*recKey(w.data, off));
    return true;
  };
  if (reverse) {
    forEachVisibleRefReverse(seq, ws, visit);
  } else {
    forEachVisibleRef(seq, ws, visit);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(SnapshotTest, IsolatedFromLaterWrites) {
  Shard s(Mem());
  Put(s, "a", "1");
  Put(s, "b", "1");
  auto snap = s.snapshot();
  EXPECT_EQ(snap.seq, 2u);
  Put(s, "a", "2");  // supersedes a at 3
  Put(s, "c", "1");  // below the new fill mark, past the window's
  EXPECT_EQ(Keys(snap.seq, snap.windows), (V{"a", "b"}));
  auto now = s.snapshot();
  EXPECT_EQ(Keys(now.seq, now.windows), (V{"b", "a", "c"}));
  EXPECT_EQ(Keys(now.seq, now.windows, true), (V{"c", "a", "b"}));
}

TEST(SnapshotTest, VisibilityBoundsAreSeqInclusiveSupExclusive) {
  Shard s(Mem());
  Put(s, "a", "1");  // seq 1, sup 2
  Put(s, "a", "2");  // seq 2
  auto ws = s.snapshotAt(1);
  EXPECT_EQ(Keys(1, ws), (V{"a"}));
  std::vector<std::uint64_t> seqs;
  forEachVisibleRef(2, ws, [&](const SegWindow& w, std::uint32_t off) {
    seqs.push_back(LoadU64(w.data.data() + off + kOffSeq));
    return true;
  });
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(s.snapshotAt(0).empty());  // older than every record
}

TEST(SnapshotTest, DeadSegmentsGetNoWindowOnceEverythingIsSuperseded) {
  Shard s(Mem(128));
  Put(s, "a", std::string(60, 'x'));  // seg 0, seq 1
  Put(s, "b", std::string(60, 'y'));  // seg 1, seq 2
  Put(s, "a", std::string(60, 'z'));  // seg 2, seq 3: seg 0 all dead, maxSup 3
  EXPECT_EQ(s.snapshotAt(3).size(), 2u);
  EXPECT_EQ(s.snapshotAt(7).size(), 2u);
  auto at2 = s.snapshotAt(2);
  EXPECT_EQ(at2.size(), 2u);
  EXPECT_EQ(at2[0].seg->id(), 0u);
}

TEST(SnapshotTest, PinSealedSkipsTheActiveSegment) {
  Shard s(Mem(128));
  Put(s, "a", std::string(60, 'x'));
  Put(s, "b", std::string(60, 'y'));
  auto pinned = s.pinSealed();
  ASSERT_EQ(pinned.segments().size(), 1u);
  EXPECT_EQ(pinned.segments()[0]->id(), 0u);
}

TEST(SnapshotTest, RetiredSegmentIsReapedAtRelease) {
  testing::TempDir dir;
  base::FaultFs fs(base::PosixFs());
  ShardConfig c = Mem(4096);
  c.alloc = [&](std::uint32_t id, std::uint64_t size, const Codec* codec) {
    return Segment::NewMmap(fs, id, size, codec, dir / ("seg-" + std::to_string(id)));
  };
  Shard s(std::move(c));
  Put(s, "a", "1");
  auto snap = s.snapshot();
  ASSERT_EQ(snap.windows.size(), 1u);
  std::shared_ptr<Segment> seg = snap.windows[0].seg;
  EXPECT_FALSE(seg->retire());  // pinned: reaped later
  EXPECT_TRUE(fs.Exists(dir / "seg-0"));
  snap.windows.release();
  EXPECT_TRUE(seg->isReaped());
  EXPECT_FALSE(fs.Exists(dir / "seg-0"));
}

TEST(WalkTest, LostFramingMarksTheSegmentAndTheWalkGoesOn) {
  Shard s(Mem(128));
  Put(s, "a", std::string(10, 'x'));
  Put(s, "b", std::string(10, 'y'));
  Put(s, "c", std::string(60, 'z'));  // next segment
  {
    std::unique_lock lock(s.mu());
    Segment& seg0 = *s.segs()[0];
    const std::uint32_t second = LoadU32(seg0.data() + kOffFrameLen);
    StoreU32(seg0.data() + second + kOffFrameLen, 0);
  }
  auto snap = s.snapshot();
  EXPECT_EQ(Keys(snap.seq, snap.windows), (V{"a", "c"}));
  EXPECT_TRUE(snap.windows[0].seg->framingLost.load());
  EXPECT_FALSE(snap.windows[1].seg->framingLost.load());
}

TEST(WalkTest, AVisitorThatStopsMarksNothing) {
  Shard s(Mem());
  Put(s, "a", "1");
  Put(s, "b", "1");
  auto snap = s.snapshot();
  int seen = 0;
  EXPECT_FALSE(forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow&, std::uint32_t) {
    seen++;
    return false;
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(snap.windows[0].seg->framingLost.load());
}

TEST(WalkTest, DamagedFramesAreSkippedAndRefused) {
  Shard s(Mem());
  Put(s, "a", "1");
  Put(s, "b", "2");
  std::uint32_t second;
  {
    std::unique_lock lock(s.mu());
    Segment& seg = *s.segs()[0];
    second = LoadU32(seg.data() + kOffFrameLen);
    const std::uint32_t len = LoadU32(seg.data() + second + kOffFrameLen);
    seg.damage.store(std::make_unique<DamageSet>(
        std::vector<DamageSet::Span>{{second, second + len}}));
  }
  auto snap = s.snapshot();
  EXPECT_EQ(Keys(snap.seq, snap.windows), (V{"a"}));
  auto refused = recordRefused(snap.windows[0].seg.get(), snap.windows[0].data, second, false);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Is(*refused, ErrRecordDamaged));
}

}  // namespace
}  // namespace rovel::collections
