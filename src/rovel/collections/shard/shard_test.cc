/*
 * Exercises one shard directly: superseding, deletes, hash chains, rollover, sealed lookup,
 * eviction and read failures, in memory and on files in a temporary directory. The helpers of
 * TestShard take the shard's lock and hand out commit sequences from 1 upwards, so a test that
 * holds mu() itself calls the shard instead of put, del or current. Small segment sizes make a few
 * puts fill a segment, which fixes the segment each frame lands in. Disk faults are injected
 * through FaultFs, while damage is made by altering arena bytes or the damage set. Failure
 * counters outlive a single test, so tests reset them or compare with an earlier reading.
 */
#include "rovel/collections/shard/shard.h"

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/log.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// A shard with its test conveniences: each write runs as one operation with
// the next commit sequence.
struct TestShard {
  explicit TestShard(ShardConfig cfg) : shard(std::move(cfg)) {}

  // A hash of 0 stands for FnvHash(key); any other value is used as given, which lets a test force
  // collisions. The sequence is committed only on success, so a refused put leaves its number for
  // the next write.
  base::Status put(std::string_view key, std::string_view body, std::uint64_t hash = 0,
                   const Codec* codec = IdentityCodec()) {
    std::unique_lock lock(shard.mu());
    const std::uint64_t seq = shard.commitSeq() + 1;
    auto st = shard.put(hash ? hash : FnvHash(key), key, body, seq, codec, {});
    if (st) shard.setCommitSeq(seq);
    return st;
  }
  // Deleting a missing key uses up no sequence: the number is committed only when a version was
  // really removed.
  DelResult del(std::string_view key, std::uint64_t hash = 0) {
    std::unique_lock lock(shard.mu());
    const std::uint64_t seq = shard.commitSeq() + 1;
    auto r = shard.del(hash ? hash : FnvHash(key), key, seq, IdentityCodec());
    if (r.deleted) shard.setCommitSeq(seq);
    return r;
  }
  // Returns nullopt for whatever the shard will not read, be it a missing key, a deleted one or a
  // frame that fails its check. With verify false an altered body comes back as it stands.
  std::optional<std::string> get(std::string_view key, std::uint64_t hash = 0,
                                 bool verify = true) {
    std::string out;
    if (!shard.get(hash ? hash : FnvHash(key), key, out, nullptr, verify)) return std::nullopt;
    return out;
  }
  // Gives the segment and offset of the current version, for tests that look at or alter its
  // frame. It locks mu(), so the caller must not hold it.
  std::optional<Loc> current(std::string_view key, std::uint64_t hash = 0) {
    std::shared_lock lock(shard.mu());
    return shard.currentLocked(hash ? hash : FnvHash(key), key);
  }
  // Reads the sequence that superseded the frame at l, straight from the segment's bytes.
  std::uint64_t supAt(Loc l) { return LoadSup(shard.segs()[l.seg]->data(), l.off); }

  Shard shard;
};

// With no alloc set the segments live in memory. The clock stands still, so results do not depend
// on when the test runs.
ShardConfig MemConfig(std::uint64_t segSize = 4096) {
  ShardConfig c;
  c.segSize = segSize;
  c.nowMillis = [] { return std::uint64_t{1700000000000}; };
  return c;
}

// The allocator keeps references to fs and dir, so both must outlive the shard; tests declare them
// before their TestShard, which is then destroyed first.
ShardConfig FileConfig(base::Fs& fs, const TempDir& dir, std::uint64_t segSize = 4096) {
  ShardConfig c = MemConfig(segSize);
  c.alloc = [&fs, &dir](std::uint32_t id, std::uint64_t size, const Codec* codec) {
    return Segment::NewMmap(fs, id, size, codec, dir / ("seg-" + std::to_string(id)));
  };
  return c;
}

TEST(ShardTest, ReplacingAKeySupersedesTheOldVersion) {
  TestShard t(MemConfig());
  ASSERT_TRUE(t.put("a", "one"));
  auto first = *t.current("a");
  ASSERT_TRUE(t.put("a", "two"));
  // The first version has sequence 1 and is stamped with 2, the sequence of the put that replaced
  // it.
  EXPECT_EQ(t.supAt(first), 2u);
  EXPECT_EQ(t.shard.count(), 1);
  EXPECT_EQ(t.get("a").value_or("?"), "two");
  EXPECT_EQ(t.shard.commitSeq(), 2u);
}

// The forced hash 42 puts both keys under one directory entry, so a lookup must compare keys and
// not just hashes. Three puts leave two live keys, and b is still found although a newer version
// of a was added after it.
TEST(ShardTest, KeysWithEqualHashesShareAChain) {
  TestShard t(MemConfig());
  ASSERT_TRUE(t.put("a", "1", 42));
  ASSERT_TRUE(t.put("b", "2", 42));
  ASSERT_TRUE(t.put("a", "3", 42));
  EXPECT_EQ(t.shard.dirSize(), 1u);
  EXPECT_EQ(t.get("a", 42).value_or("?"), "3");
  EXPECT_EQ(t.get("b", 42).value_or("?"), "2");
  EXPECT_EQ(t.shard.count(), 2);
}

TEST(ShardTest, DeletesInAMemoryStoreWriteNoFrame) {
  TestShard t(MemConfig());
  // A delete reports false both for a key never stored and, at the end of the test, for one
  // already deleted.
  EXPECT_FALSE(t.del("a").deleted);
  ASSERT_TRUE(t.put("a", "1"));
  const auto used = t.shard.act()->used();
  EXPECT_TRUE(t.del("a").deleted);
  EXPECT_EQ(t.shard.act()->used(), used);
  EXPECT_FALSE(t.get("a"));
  // The directory keeps its entry; the chain has no current version.
  EXPECT_TRUE(t.shard.dirEntry(FnvHash("a")));
  EXPECT_EQ(t.shard.count(), 0);
  EXPECT_FALSE(t.del("a").deleted);
}

TEST(ShardTest, DeletesInADirectoryStoreWriteACountedDeadMarker) {
  TempDir dir;
  TestShard t(FileConfig(base::PosixFs(), dir));
  ASSERT_TRUE(t.put("a", "1"));
  // The marker will be appended at this offset, so it is noted before the delete.
  const auto used = t.shard.act()->used();
  EXPECT_FALSE(t.del("zz").deleted);
  EXPECT_EQ(t.shard.act()->used(), used);  // no marker for a missing key
  const auto dead = t.shard.act()->dead();
  EXPECT_TRUE(t.del("a").deleted);
  auto marker = recDeleteMarkerKey(t.shard.act()->arena(), static_cast<std::uint32_t>(used));
  EXPECT_EQ(marker.value_or("?"), "a");
  // The marker and the deleted version are both dead.
  EXPECT_EQ(t.shard.act()->dead(), dead + 56 + 48);
  EXPECT_EQ(t.shard.dirtySup().size(), 1u);
}

// An empty key alone cannot tell a delete marker from a time marker, so the flags decide.
// recDeleteMarkerKey answers with an engaged optional holding "" for the deletion and with nullopt
// for a time marker; callers must test the optional, not the length of the key.
TEST(ShardTest, DeleteOfTheEmptyKeyIsNotMistakenForATimeMarker) {
  TempDir dir;
  TestShard t(FileConfig(base::PosixFs(), dir));
  ASSERT_TRUE(t.put("", "empty key's record"));
  const auto used = static_cast<std::uint32_t>(t.shard.act()->used());
  ASSERT_TRUE(t.del("").deleted);
  const std::string_view arena = t.shard.act()->arena();
  EXPECT_EQ(LoadU32(arena.data() + used + kOffFlags), kFlagsEmptyKeyDelete);
  auto key = recDeleteMarkerKey(arena, used);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "");
  EXPECT_TRUE(t.shard.act()->holdsDeleteMarkerAbove(0));
  // A time marker still reads as one.
  {
    std::unique_lock lock(t.shard.mu());
    ASSERT_TRUE(t.shard.writeMarker(t.shard.commitSeq(), 5));
  }
  // The delete marker takes 48 bytes, so the time marker begins at used + 48.
  EXPECT_FALSE(recDeleteMarkerKey(t.shard.act()->arena(), used + 48));
}

// The segment was opened for RawCodec and the delete arrives with IdentityCodec. The marker still
// goes into that segment, so a delete does not force a rollover just because the codecs differ.
TEST(ShardTest, DeleteMarkerKeepsTheActiveSegmentsCodec) {
  TempDir dir;
  TestShard t(FileConfig(base::PosixFs(), dir));
  ASSERT_TRUE(t.put("a", "1", 0, RawCodec()));
  const auto segs = t.shard.segs().size();
  std::unique_lock lock(t.shard.mu());
  EXPECT_TRUE(t.shard.del(FnvHash("a"), "a", 2, IdentityCodec()).deleted);
  EXPECT_EQ(t.shard.segs().size(), segs);
}

// writeMarker opens no segment to make room; it returns false instead. maybeCheckpointLocked
// depends on that answer to keep its index in step with the markers written.
TEST(ShardTest, TimeMarkerThatDoesNotFitIsNotWritten) {
  TestShard t(MemConfig(96));
  std::unique_lock lock(t.shard.mu());
  EXPECT_FALSE(t.shard.writeMarker(1, 5));  // no active segment
  ASSERT_TRUE(t.shard.put(FnvHash("k"), "k", std::string(16, 'x'), 1, IdentityCodec(), {}));
  EXPECT_FALSE(t.shard.writeMarker(1, 5));  // 56 used + 48 > 96
  EXPECT_EQ(t.shard.segs().size(), 1u);
}

// A 1000-byte body cannot fit the configured 256 bytes, so the new segment is made exactly as
// large as the one frame.
TEST(ShardTest, OversizedRecordGetsASegmentOfItsOwnSize) {
  TestShard t(MemConfig(256));
  ASSERT_TRUE(t.put("k", std::string(1000, 'x')));
  EXPECT_EQ(t.shard.act()->capacity(), FrameLen(1, 1000));
}

TEST(ShardTest, SystemKeysAndChildren) {
  ShardConfig c = MemConfig();
  // Ties "p/1" and "p/2" to the hash of "p"; a key without a slash has no parent and is left out
  // of the child counts.
  c.childParentHash = [](std::string_view key) -> std::optional<std::uint64_t> {
    auto slash = key.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return FnvHash(key.substr(0, slash));
  };
  TestShard t(std::move(c));
  // The length is given because the literal starts with a NUL and would otherwise end there as an
  // empty string. The empty key put next is not a system key, so sysCount stays at 1.
  ASSERT_TRUE(t.put(std::string("\0sys", 4), "1"));
  ASSERT_TRUE(t.put("", "2"));
  EXPECT_EQ(t.shard.sysCount(), 1);
  ASSERT_TRUE(t.put("p/1", "x"));
  ASSERT_TRUE(t.put("p/2", "x"));
  EXPECT_FALSE(t.del("p/1").lastChild);
  auto r = t.del("p/2");
  EXPECT_TRUE(r.deleted);
  EXPECT_TRUE(r.lastChild);
  // When the last child goes, the parent's entry is erased rather than left at zero.
  EXPECT_TRUE(t.shard.childCount().empty());
}

TEST(ShardTest, RefusesKeysAndRecordsTheFrameCannotHold) {
  TestShard t(MemConfig());
  // 1 << 27 is 134217728, one byte over the longest key allowed. The refusal comes before a
  // segment is allocated or a sequence is used.
  std::string key(std::size_t{1} << 27, 'k');
  auto st = t.put(key, "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "collections: key of 134217728 bytes is longer than the limit of 134217727 bytes");
  EXPECT_EQ(t.shard.segs().size(), 0u);
  EXPECT_EQ(t.shard.commitSeq(), 0u);
}

TEST(ShardTest, ClosedShardRefusesWritesAndCountsLockTimes) {
  TestShard t(MemConfig());
  // close() runs with the write lock held. The pair lockWrite and unlockWrite yields one sample
  // each for the waiting and the holding time, and the refused put in between does not disturb
  // them.
  auto times = t.shard.lockWrite();
  t.shard.close();
  auto st = t.shard.put(1, "a", "b", 1, IdentityCodec(), {});
  t.shard.unlockWrite(times);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrStoreClosed));
  EXPECT_EQ(t.shard.writeWait.count(), 1u);
  EXPECT_EQ(t.shard.writeHold.count(), 1u);
  EXPECT_FALSE(t.del("a").deleted);
}

// 150 puts over 50 keys spread across many 512-byte segments. The last round wrote 200 to 249, so
// an older value would show a lookup that stopped at a superseded version.
TEST(ShardTest, RolloverKeepsEveryKeyReachable) {
  TestShard t(MemConfig(512));
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 50; i++) {
      ASSERT_TRUE(t.put("key" + std::to_string(i), "v" + std::to_string(round * 100 + i)));
    }
  }
  EXPECT_GT(t.shard.segs().size(), 10u);
  // Each segment but the active one waits to be sealed.
  EXPECT_EQ(t.shard.pendingSeal().size(), t.shard.segs().size() - 1);
  EXPECT_EQ(t.shard.count(), 50);
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(t.get("key" + std::to_string(i)).value_or("?"), "v" + std::to_string(200 + i));
  std::shared_lock lock(t.shard.mu());
  // Sequence 1 was superseded in the second round, yet its frame still counts: superseding stamps
  // a record and does not remove it.
  EXPECT_EQ(t.shard.oldestRecordSeqLocked(), 1u);
}

// A full disk refuses the write that needs a new segment, changes nothing and
// is not kept: the first write after space comes back goes in. The log says
// so once when it starts and once when it ends.
TEST(ShardTest, FailedSegmentCreationChangesNothingAndIsNotKept) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  std::vector<base::LogRecord> logged;
  std::mutex logMu;
  auto previous = base::SetLogSink([&](const base::LogRecord& r) {
    std::lock_guard l(logMu);
    logged.push_back(r);
  });
  TestShard t(FileConfig(fs, dir, 256));
  ASSERT_TRUE(t.put("a", "1"));
  const std::size_t segs = t.shard.segs().size();
  // The 300-byte body exceeds the 256-byte segments, so each put of b needs a new file and meets
  // the failing allocation.
  fs.FailCalls(base::FaultFs::Op::kFallocate, ENOSPC);
  for (int i = 0; i < 3; i++) {
    auto st = t.put("b", std::string(300, 'x'));
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrNoSpace)) << st.error().message();
    EXPECT_NE(st.error().message().find(dir.path()), std::string::npos) << st.error().message();
  }
  // Lack of space is not recorded in writeErr, which is why the same put succeeds after Heal.
  EXPECT_FALSE(t.shard.writeErr());
  EXPECT_EQ(t.shard.segs().size(), segs);
  EXPECT_EQ(t.shard.count(), 1);
  EXPECT_FALSE(t.get("b"));
  fs.Heal();
  ASSERT_TRUE(t.put("b", std::string(300, 'x')));
  ASSERT_TRUE(t.put("c", "3"));
  EXPECT_EQ(t.shard.count(), 3);
  EXPECT_TRUE(t.shard.sync());
  base::SetLogSink(previous);
  std::lock_guard l(logMu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, base::LogLevel::kError);
  EXPECT_NE(base::FormatLogRecord(logged[0]).find("no space left"), std::string::npos);
  EXPECT_EQ(logged[1].level, base::LogLevel::kInfo);
}

// Two 150-byte bodies cannot share 256 bytes, so the second put rolls over and still succeeds. The
// failure surfaces in sync() and then sticks: healing the disk does not let commitOne through.
TEST(ShardTest, RolloverSyncFailureIsKeptAsTheSyncError) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  TestShard t(FileConfig(fs, dir, 256));
  ASSERT_TRUE(t.put("a", std::string(150, 'x')));
  fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  ASSERT_TRUE(t.put("b", std::string(150, 'x')));  // rolls over
  EXPECT_FALSE(t.shard.syncErr());  // the whole-segment msync waits for the pass
  EXPECT_FALSE(t.shard.sync());
  auto err = t.shard.syncErr();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsDurabilityFailure(*err));
  // Later writers are refused with what happened and what reopens the shard.
  fs.Heal();
  auto refused = t.shard.commitOne(PendingPut{FnvHash("c"), "c", "3", IdentityCodec(), 0, false});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("restart the server"), std::string::npos) << refused.error().message();
}

TEST(ShardLookupTest, BrokenChainHeadFallsBackToTheSealedSearch) {
  TestShard t(MemConfig(128));
  ASSERT_TRUE(t.put("a", "1", 7));
  ASSERT_TRUE(t.put("b", std::string(60, 'x'), 7));  // rolls over; b's chain names a
  auto b = *t.current("b", 7);
  ASSERT_NE(b.seg, 0u);
  // Only segments 0 and 1 exist, so 99 leads nowhere. The walk counts one corrupt link, and a is
  // then found by searching the sealed segments.
  StoreU32(t.shard.segs()[b.seg]->data() + b.off + kOffChainSeg, 99);
  const auto before = CorruptChainLinks();
  auto a = t.current("a", 7);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seg, 0u);
  EXPECT_EQ(CorruptChainLinks(), before + 1);
}

// Links lead to older frames, so one that does not go back is treated as corrupt; without that
// rule this cycle would never end. Key b is found at the head, whereas c, sharing hash 7, has to
// walk on to the bad link.
TEST(ShardLookupTest, ALinkThatDoesNotGoBackEndsTheWalk) {
  TestShard t(MemConfig());
  ASSERT_TRUE(t.put("a", "1", 7));
  ASSERT_TRUE(t.put("b", "2", 7));
  auto b = *t.current("b", 7);
  // Point b's link at itself: a cycle.
  StoreU32(t.shard.segs()[0]->data() + b.off + kOffChainSeg, b.seg);
  StoreU32(t.shard.segs()[0]->data() + b.off + kOffChainOff, b.off);
  const auto before = CorruptChainLinks();
  EXPECT_EQ(t.get("b", 7).value_or("?"), "2");
  EXPECT_FALSE(t.current("c", 7));
  EXPECT_GE(CorruptChainLinks(), before + 1);
}

// A version is visible from its own sequence up to, but not including, the one that superseded it.
// At 1 the first version shows; at 2 its sup equals 2, so it is hidden and the second shows; at 0
// there is nothing yet.
TEST(ShardLookupTest, SealedSearchHonoursVisibilityAndSkipsTheActiveSegment) {
  TestShard t(MemConfig(96));
  ASSERT_TRUE(t.put("a", std::string(40, '1')));  // seq 1 in segment 0
  ASSERT_TRUE(t.put("a", std::string(40, '2')));  // seq 2 in segment 1, supersedes seq 1
  ASSERT_TRUE(t.put("z", std::string(40, '3')));  // seq 3 in segment 2 (active)
  std::shared_lock lock(t.shard.mu());
  const auto h = FnvHash("a");
  auto at1 = t.shard.lookupSealedAt("a", h, 1);
  ASSERT_TRUE(at1);
  EXPECT_EQ(at1->seg, 0u);
  auto at2 = t.shard.lookupSealedAt("a", h, 2);  // seq 2 == sup of the first
  ASSERT_TRUE(at2);
  EXPECT_EQ(at2->seg, 1u);
  EXPECT_FALSE(t.shard.lookupSealedAt("a", h, 0));
  EXPECT_EQ(t.shard.lookupSealed("a", h)->seg, 1u);
  EXPECT_FALSE(t.shard.lookupSealed("z", FnvHash("z")));
  std::uint64_t scans = 0;
  t.shard.forEachSealedRecordCounting("a", h, &scans, [](Segment&, std::uint32_t) { return true; });
  // Two sealed segments are scanned; the active one, holding z, is left out.
  EXPECT_EQ(scans, 2u);
}

TEST(ShardLookupTest, SpliceDeadFromChain) {
  TestShard t(MemConfig(96));
  // One bucket, three frames in segments 0, 1, 2 (newest first in the chain).
  ASSERT_TRUE(t.put("a", std::string(40, '1'), 9));
  ASSERT_TRUE(t.put("b", std::string(40, '2'), 9));
  ASSERT_TRUE(t.put("c", std::string(40, '3'), 9));
  fnvHasher fnv;
  // The puts forced hash 9, so the hasher given to the splice has to agree with it for every key.
  struct Fixed : Hasher {
    std::uint64_t Hash(std::string_view) const override { return 9; }
  } nine;
  {
    std::unique_lock lock(t.shard.mu());
    t.shard.spliceDeadFromChain(9, {1}, nine);  // the middle frame's segment dies
    EXPECT_EQ(t.shard.dirEntry(9)->seg, 2u);
    const char* head = t.shard.segs()[2]->data();
    // The chain ran from segment 2 through 1 to 0. With 1 dead, the head's link is rewritten to
    // name 0 directly.
    EXPECT_EQ(LoadU32(head + kOffChainSeg), 0u);
    t.shard.spliceDeadFromChain(9, {0, 2}, nine);
    // Once no live frame remains, the directory entry goes too, instead of naming a dead segment.
    EXPECT_FALSE(t.shard.dirEntry(9));
  }
  (void)fnv;
}

TEST(ShardLookupTest, EvictedKeysAreFoundThroughTheKeyIndex) {
  TestShard t(MemConfig(96));
  ASSERT_TRUE(t.put("a", std::string(40, '1')));  // segment 0
  ASSERT_TRUE(t.put("b", std::string(40, '2')));  // segment 1
  ASSERT_TRUE(t.put("c", std::string(40, '3')));  // segment 2 (active)
  Segment& s0 = *t.shard.segs()[0];
  Segment& s1 = *t.shard.segs()[1];
  // Each pair is a key's hash and its frame offset, 0 here because each segment holds a single
  // frame. The index must be in place before eviction, since it is then the only way to reach a.
  s0.keyIdx.store(std::make_unique<const KeyIndex>(KeyIndex::FromPairs({{FnvHash("a"), 0}})));
  // b's directory entry heads in segment 1, so evicting segment 0's keys keeps it.
  s1.keyIdx.store(std::make_unique<const KeyIndex>(KeyIndex::FromPairs({{FnvHash("b"), 0}})));
  {
    std::unique_lock lock(t.shard.mu());
    t.shard.evictSegKeys(s0);
    EXPECT_FALSE(t.shard.dirEntry(FnvHash("a")));
    EXPECT_TRUE(t.shard.dirEntry(FnvHash("b")));
    EXPECT_TRUE(s0.keysEvicted.load());
  }
  EXPECT_EQ(t.get("a").value_or("?"), std::string(40, '1'));
  EXPECT_FALSE(t.get("nope"));
  ASSERT_TRUE(t.put("a", "new"));
  // The put has to find the evicted version through the index to stamp it. Had it been missed, a
  // would count as a new key and the count would be 4.
  EXPECT_EQ(LoadSup(s0.data(), 0), t.shard.commitSeq());
  EXPECT_EQ(t.shard.count(), 3);
  EXPECT_EQ(t.get("a").value_or("?"), "new");
}

TEST(ShardReadTest, ChecksumFailureReadsAsAbsentAndIsCounted) {
  resetReadFailuresForTest();
  TempDir dir;
  TestShard t(FileConfig(base::PosixFs(), dir));
  ASSERT_TRUE(t.put("a", "body"));
  // Flipping one bit makes the checksum disagree with the body.
  t.shard.act()->data()[37] ^= 1;  // a body byte
  EXPECT_FALSE(t.get("a"));
  EXPECT_EQ(UnreadableRecordReasons(), (std::map<std::string, std::uint64_t>{{"record-crc", 1}}));
  // Without verification the altered frame is read.
  EXPECT_TRUE(t.get("a", 0, false));
}

TEST(ShardReadTest, DamagedFrameReadsAsAbsent) {
  TestShard t(MemConfig());
  ASSERT_TRUE(t.put("a", "body"));
  // The bytes are intact and would pass their checksum; the damage span covering the frame is
  // enough to hide it.
  t.shard.act()->damage.store(
      std::make_unique<const DamageSet>(std::vector<DamageSet::Span>{{0, 48}}));
  EXPECT_FALSE(t.get("a"));
}

// Base and record failures are counted apart, and a reason appears in the map only once its count
// is above zero.
TEST(ReadFailuresTest, CountersAndLastDecodeFailure) {
  resetReadFailuresForTest();
  EXPECT_TRUE(UnreadableBaseReasons().empty());
  countUnreadableBase(kReasonRecordCRC);
  countUnreadableBase(kReasonDeltaChainBroken);
  EXPECT_EQ(UnreadableBaseReasons(),
            (std::map<std::string, std::uint64_t>{{"record-crc", 1}, {"delta-chain-broken", 1}}));
  for (std::size_t i = 0; i < kReadReasonCount; i++) countUnreadableRecord(ReadReason(i));
  EXPECT_EQ(UnreadableRecordReasons().size(), kReadReasonCount);
  EXPECT_EQ(ReadReasonName(15), "seal-failed");
  noteDecodeFailure("scan", base::Error::New("bad"));
  // Noting nullopt leaves the last failure in place, so a later success does not wipe it out.
  noteDecodeFailure("scan", std::nullopt);
  ASSERT_TRUE(lastDecodeFailure());
  EXPECT_EQ(lastDecodeFailure()->Err, "bad");
  EXPECT_EQ(lastDecodeFailure()->Stage, "scan");
}

}  // namespace
}  // namespace rovel::collections
