/*
 * Commits small records to a Shard, takes windows from it and compares them with what the records
 * and the segments' slots say. Keys walks a window set at a given sequence, while OfWindow and
 * FromSlots reduce a window and a direct slot read to the same Held value, so the cached view
 * behind a snapshot is checked against the slots themselves. The walk tests change frames or
 * damage sets in place under the shard's exclusive lock, and do so before taking the snapshot that
 * is walked.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/shard/segment_sidecars.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::collections {
namespace {

// The segment size decides how soon writes seal: at 128 bytes one record with a 60-byte body fills
// a segment, so tests that need several pass a small size. The clock is a constant, so times read
// through it are the same in every run.
ShardConfig Mem(std::uint64_t segSize = 4096) {
  ShardConfig c;
  c.segSize = segSize;
  c.nowMillis = [] { return std::uint64_t{1700000000000}; };
  return c;
}

// Each call is one commit, so on a fresh shard the n-th Put has sequence n, which the literal
// sequences in the tests count on. ASSERT_TRUE returns only from this helper: a failed commit is
// reported and the calling test runs on.
void Put(Shard& s, std::string_view key, std::string_view body) {
  ASSERT_TRUE(s.commitOne(PendingPut{FnvHash(key), key, body, IdentityCodec(), 0, false}));
}

// Keys are copied out in visiting order, so a comparison with the result checks the order of the
// walk as well as what is visible.
std::vector<std::string> Keys(std::uint64_t seq, const WindowSet& ws, bool reverse = false) {
  std::vector<std::string> out;
  auto visit = [&](const SegWindow& w, std::uint32_t off) {
    out.emplace_back(*recKey(w.data, off));
    // True asks for the next record; false would end the walk here.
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
  // At sequence 4 the first a is superseded, and the rest come in the order written: b at 2, a at
  // 3, c at 4.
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
  // The same windows walked at 2 instead of 1. Both records have the key a, so the sequence is
  // read from the frame to tell them apart: the first drops out because its sup 2 is not above 2.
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
  // Segment 0 is left out: all its used bytes are dead and 3 reaches its maxSup. Segments 1 and 2
  // remain, and a later sequence such as 7 changes nothing.
  EXPECT_EQ(s.snapshotAt(3).size(), 2u);
  EXPECT_EQ(s.snapshotAt(7).size(), 2u);
  // At 2 the first a is still visible, since its segment's maxSup 3 is not reached, while segment
  // 2 begins at sequence 3 and is left out. The size is 2 again, so the id is what tells this set
  // from the one at 3.
  auto at2 = s.snapshotAt(2);
  EXPECT_EQ(at2.size(), 2u);
  EXPECT_EQ(at2[0].seg->id(), 0u);
}

TEST(SnapshotTest, PinSealedSkipsTheActiveSegment) {
  Shard s(Mem(128));
  Put(s, "a", std::string(60, 'x'));
  Put(s, "b", std::string(60, 'y'));
  // With no filter given, what is skipped here is the segment of b, which is still the active one.
  auto pinned = s.pinSealed();
  ASSERT_EQ(pinned.segments().size(), 1u);
  EXPECT_EQ(pinned.segments()[0]->id(), 0u);
}

TEST(SnapshotTest, RetiredSegmentIsReapedAtRelease) {
  testing::TempDir dir;
  base::FaultFs fs(base::PosixFs());
  ShardConfig c = Mem(4096);
  // Segments backed by files make reaping visible as a file that disappears. The lambda refers to
  // fs and dir, which are declared before the shard and so outlive it.
  c.alloc = [&](std::uint32_t id, std::uint64_t size, const Codec* codec) {
    return Segment::NewMmap(fs, id, size, codec, dir / ("seg-" + std::to_string(id)));
  };
  Shard s(std::move(c));
  Put(s, "a", "1");
  auto snap = s.snapshot();
  ASSERT_EQ(snap.windows.size(), 1u);
  // This pointer keeps the Segment object alive so that it can be asked after the release. It is a
  // reference and not a pin, so it does not hold back the reaping.
  std::shared_ptr<Segment> seg = snap.windows[0].seg;
  EXPECT_FALSE(seg->retire());  // pinned: reaped later
  EXPECT_TRUE(fs.Exists(dir / "seg-0"));
  snap.windows.release();
  EXPECT_TRUE(seg->isReaped());
  EXPECT_FALSE(fs.Exists(dir / "seg-0"));
}

// An index that only says which one it is: the tests below tell published
// values apart by it.
class taggedIndex final : public readIndex {
 public:
  // The tests hand out tags from 1 up, which leaves 0 free to mean that no tagged index was found.
  explicit taggedIndex(std::uint32_t tag) : tag_(tag) {}
  std::uint32_t tag() const { return tag_; }
  std::optional<Bitmap> candidateOffsets(const probeList&) const override { return std::nullopt; }
  std::optional<Bitmap> candidateOffsetsGroups(const probeGroups&) const override { return std::nullopt; }
  bool catCanonicalValues(std::uint32_t, const std::function<bool(std::string_view)>&) const override {
    return false;
  }
  std::optional<std::uint64_t> catValueCount(std::uint32_t, std::string_view) const override {
    return std::nullopt;
  }
  compositeChoice compositeCandidates(const probeList&) const override { return {}; }
  std::uint32_t coveredUpto() const override { return tag_; }
  bool covers(const probeList&) const override { return false; }
  bool coversGroups(const probeGroups&) const override { return false; }
  double estCandidates(const usableProbe&) const override { return 0; }
  std::uint64_t recordCount() const override { return 0; }
  bool skipsPrefix(const probeList&) const override { return false; }

 private:
  std::uint32_t tag_;
};

// Each call makes a new map, so two stores differ by address, which is what Held compares.
std::shared_ptr<const zoneMap> TaggedZones(std::uint32_t tag) {
  auto z = std::make_shared<zoneMap>();
  (*z)[tag] = zoneRange{};
  return z;
}

// What a window holds, and what the shard's slots hold for its segment.
struct Held {
  // Plain addresses, compared by identity and owning nothing. They mean something only while a
  // slot or a window keeps the object alive.
  const Segment* seg;
  const readIndex *idx, *tail;
  const zoneMap* zones;
  bool active;
  std::uint64_t used;
  bool operator==(const Held&) const = default;
};

// The order follows the fields of Held. idx and tail have the same type, so swapping them here
// would still compile.
Held OfWindow(const SegWindow& w) { return {w.seg.get(), w.idx.get(), w.tail.get(), w.zones.get(), w.active, w.used}; }

// The windows a snapshot would hold if it read every slot itself.
std::vector<Held> FromSlots(const Shard& s, std::uint64_t seq) {
  // The shared lock keeps the segment list, the active segment and the fill counts still while
  // they are read, as it does in snapshot.
  std::shared_lock l(s.mu());
  std::vector<Held> out;
  for (const auto& sg : s.segs()) {
    if (!sg) continue;
    const std::uint64_t used = sg->used();
    // These two tests repeat the exclusions of buildWindowsFromLocked; if the rule there changes,
    // this must follow.
    if (used == 0 || seq < sg->minSeq()) continue;
    if (sg->dead() >= static_cast<std::int64_t>(used) && seq >= sg->maxSup()) continue;
    out.push_back({sg.get(), sg->idx.load().get(), sg->tail.load().get(), sg->zones.load().get(), sg == s.act(), used});
  }
  return out;
}

std::vector<Held> OfSet(const WindowSet& ws) {
  std::vector<Held> out;
  for (const SegWindow& w : ws) out.push_back(OfWindow(w));
  return out;
}

// Random write histories with segments sealing and every kind of slot
// replaced or cleared between snapshots: each snapshot holds exactly what
// reading the slots gives, and a snapshot kept across later changes still
// holds, alive, what it held when taken.
TEST(SnapshotTest, WindowsHoldWhatTheSlotsHoldThroughRandomHistories) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Segments of 512 bytes seal after a few records; with 2048 more slot changes fall on the same
    // segment between seals.
    Shard s(Mem(seed % 2 ? 512 : 2048));
    std::uint32_t tag = 0;
    std::vector<std::pair<Shard::Snapshot, std::vector<Held>>> kept;
    for (int op = 0; op < 400; op++) {
      const int k = static_cast<int>(rng() % 10);
      // Half the draws write. The first operation writes whatever is drawn, because there is no
      // segment yet whose slots could be changed.
      if (k < 5 || s.segs().empty()) {
        Put(s, "k" + std::to_string(rng() % 40), std::string(20 + rng() % 90, 'v'));
      } else {
        Segment& sg = *s.segs()[rng() % s.segs().size()];
        // About one store in four clears its slot, so null values are compared as well.
        const bool clear = rng() % 4 == 0;
        switch (k) {
          case 5:
          case 6:
            sg.idx.store(clear ? nullptr : std::make_shared<const taggedIndex>(++tag));
            break;
          case 7:
          case 8:
            sg.tail.store(clear ? nullptr : std::make_shared<const taggedIndex>(++tag));
            break;
          default:
            sg.zones.store(clear ? nullptr : TaggedZones(++tag));
        }
      }
      auto snap = s.snapshot();
      // The view cached by the previous round is still around here. If viewCurrent missed the
      // store just made, the snapshot would hold the old address and differ from the slots.
      ASSERT_EQ(OfSet(snap.windows), FromSlots(s, snap.seq)) << "after op " << op;
      if (rng() % 8 == 0) {
        // Taken before snap is moved from on the next line.
        std::vector<Held> was = OfSet(snap.windows);
        kept.emplace_back(std::move(snap), std::move(was));
        if (kept.size() > 4) kept.erase(kept.begin());
      }
      for (const auto& [old, was] : kept) {
        ASSERT_EQ(OfSet(old.windows), was);
        // Read through them: the values must still be alive.
        for (const SegWindow& w : old.windows) {
          if (w.idx) (void)w.idx->coveredUpto();
          if (w.zones) (void)w.zones->size();
        }
      }
    }
  }
}

// One thread reading more shards than it keeps views of, in random order,
// while their segments seal and their slots change: each snapshot holds
// exactly what reading its own shard's slots gives.
TEST(SnapshotTest, ManyShardsReadInTurnHoldWhatTheirSlotsHold) {
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<Shard>> shards;
  // A thread has 64 places for views, so with 150 shards some must share a place and push each
  // other out.
  for (int i = 0; i < 150; i++) {
    shards.push_back(std::make_unique<Shard>(Mem(512)));
    // One record up front gives each shard a segment, which the random pick below needs.
    Put(*shards.back(), "k", "v");
  }
  std::uint32_t tag = 0;
  for (int op = 0; op < 3000; op++) {
    Shard& s = *shards[rng() % shards.size()];
    // Draws 2 and 3 change nothing, so unchanged shards are read again too.
    switch (rng() % 4) {
      case 0:
        Put(s, "k" + std::to_string(rng() % 20), std::string(20 + rng() % 90, 'v'));
        break;
      case 1:
        s.segs()[rng() % s.segs().size()]->idx.store(std::make_shared<const taggedIndex>(++tag));
        break;
      default:
        break;
    }
    auto snap = s.snapshot();
    ASSERT_EQ(OfSet(snap.windows), FromSlots(s, snap.seq)) << "after op " << op;
  }
}

// A value stored to a segment's slot and seen by another thread is seen by
// every snapshot taken after that thread says so, while writes seal
// segments and other slots change.
TEST(SnapshotTest, ASnapshotNeverHoldsAValueOlderThanOneSeenBefore) {
  Shard s(Mem(1024));
  Put(s, "first", "1");
  std::shared_ptr<Segment> first = s.segs()[0];
  constexpr std::uint32_t kStores = 3000;
  std::atomic<std::uint32_t> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      std::uint32_t last = 0;
      while (!stop.load()) {
        // Read before the snapshot: tag p was in the slot before published became p, so the
        // snapshot must hold p or later. Read afterwards, p could rightly be newer than the
        // snapshot.
        const std::uint32_t p = published.load();
        auto snap = s.snapshot();
        // The record of key first is never overwritten, so segment 0 never dies whole and stays
        // the first window.
        const SegWindow& w = snap.windows[0];
        const auto* idx = dynamic_cast<const taggedIndex*>(w.idx.get());
        const std::uint32_t seen = idx != nullptr ? idx->tag() : 0;
        if (w.seg.get() != first.get() || seen < p || seen < last) faults++;
        last = seen;
      }
    });
  }
  std::thread writer([&] {
    for (std::uint32_t i = 1; i <= kStores; i++) {
      // The slot is stored before the count is raised; the other way round a reader could be told
      // of a tag that is not there yet.
      first->idx.store(std::make_shared<const taggedIndex>(i));
      published.store(i);
      // That makes 375 records with 100-byte bodies, many times what a 1024-byte segment holds, so
      // the segment list grows while the readers run.
      if (i % 8 == 0) Put(s, "k" + std::to_string(i % 50), std::string(100, 'w'));
    }
  });
  // The readers are stopped only after the writer is done, so they run against all of its stores.
  writer.join();
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(s.segs().size(), 4u);
}

TEST(WalkTest, LostFramingMarksTheSegmentAndTheWalkGoesOn) {
  Shard s(Mem(128));
  Put(s, "a", std::string(10, 'x'));
  Put(s, "b", std::string(10, 'y'));
  Put(s, "c", std::string(60, 'z'));  // next segment
  {
    std::unique_lock lock(s.mu());
    Segment& seg0 = *s.segs()[0];
    // The first frame starts at offset 0, so its length is also the offset of the second.
    const std::uint32_t second = LoadU32(seg0.data() + kOffFrameLen);
    // A zero length leaves no way to find the next frame: b is lost, but c lies in another segment
    // and is still reached.
    StoreU32(seg0.data() + second + kOffFrameLen, 0);
  }
  auto snap = s.snapshot();
  EXPECT_EQ(Keys(snap.seq, snap.windows), (V{"a", "c"}));
  // The walk inside Keys sets this mark, so it has to run before the check.
  EXPECT_TRUE(snap.windows[0].seg->framingLost.load());
  EXPECT_FALSE(snap.windows[1].seg->framingLost.load());
}

TEST(WalkTest, AVisitorThatStopsMarksNothing) {
  Shard s(Mem());
  Put(s, "a", "1");
  Put(s, "b", "1");
  auto snap = s.snapshot();
  int seen = 0;
  // The walk returns false when its visitor stops it, which must not be taken for lost framing.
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
    // The span runs from the first byte of b's frame to its end. A window loads the damage set
    // when it is built, so the store has to come before the snapshot.
    seg.damage.store(std::make_unique<DamageSet>(
        std::vector<DamageSet::Span>{{second, second + len}}));
  }
  auto snap = s.snapshot();
  EXPECT_EQ(Keys(snap.seq, snap.windows), (V{"a"}));
  // The walk passes over the frame silently, while asking for the same offset directly gives an
  // error.
  auto refused = recordRefused(snap.windows[0].seg.get(), snap.windows[0].data, second, false);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Is(*refused, ErrRecordDamaged));
}

}  // namespace
}  // namespace rovel::collections
