/*
 * Checks a segment's life from creation to reaping: how frames are placed and counted, how bytes
 * reach the disk, and when the file goes away. Expected sizes follow from one sum, a 32-byte
 * header, the key, a 4-byte body length, the body and a 4-byte checksum, rounded up to a multiple
 * of 8. The file tests put a FaultFs over the real file system to make single operations fail,
 * count calls, or drop what was not synced. The pin tests cover who may delete or unmap a segment
 * while readers still hold it.
 */
#include "rovel/collections/shard/segment.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/fault_fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// 33 and 41 are rounded up to the next multiple of 8, while 0 and 32 are lifted to the minimum of
// 40.
TEST(SegmentTest, ArenaSizes) {
  for (auto [req, want] : {std::pair<int, int>{0, 40}, {32, 40}, {33, 40}, {41, 48}, {48, 48}}) {
    EXPECT_EQ(Segment::NewMemory(0, req, IdentityCodec())->capacity(), std::uint64_t(want))
        << req;
  }
}

// The first frame takes 32 + 1 + 4 + 0 + 4 = 41 bytes, rounded to 48, which leaves 48 of the 96.
// With key "key", six body bytes make 49 and so 56, one byte too many; five make exactly 48. The
// refused append must leave used and the seq range untouched.
TEST(SegmentTest, AppendThatEndsAtCapacityFitsOneByteMoreIsRefused) {
  auto s = Segment::NewMemory(0, 96, IdentityCodec());
  ASSERT_TRUE(s->appendFlagged(1, kNoSeg, 0, "k", 0, ""));           // 48
  EXPECT_FALSE(s->appendFlagged(2, kNoSeg, 0, "key", 0, "123456"));  // 56: too big
  EXPECT_EQ(s->used(), 48u);
  auto off = s->appendFlagged(2, kNoSeg, 0, "key", 0, "12345");  // 48: exactly fits
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, 48u);
  EXPECT_EQ(s->used(), 96u);
  EXPECT_EQ(s->minSeq(), 1u);
  // Header, one key byte and the body length are stepped over; the body is empty, so the checksum
  // field comes next.
  EXPECT_EQ(s->maxSeq(), 2u);
  // A memory arena stores no checksum.
  EXPECT_EQ(LoadU32(s->data() + 32 + 1 + 4), 0u);
}

// Markers and dictionary frames count as dead at once: the marker is 32 + 4 + 8 + 4 = 48 bytes,
// and "names" makes 45, rounded to 48. The dictionary frame leaves maxSeq at 4. Superseding the
// record adds its own 48 bytes, and a second attempt is refused, so neither dead nor maxSup moves
// again.
TEST(SegmentTest, SummaryFieldsFollowAppends) {
  auto s = Segment::NewMemory(0, 4096, IdentityCodec());
  ASSERT_TRUE(s->appendFlagged(4, kNoSeg, 0, "a", kFlagRaw, "x"));
  EXPECT_TRUE(s->holdsRaw());
  EXPECT_TRUE(s->appendMarkerBody(3, std::string(8, '\0')));
  EXPECT_EQ(s->dead(), 48);
  EXPECT_EQ(s->minSeq(), 3u);
  ASSERT_TRUE(s->appendDict("names"));
  EXPECT_EQ(s->dead(), 96);
  EXPECT_EQ(s->maxSeq(), 4u);
  EXPECT_TRUE(s->supersede(0, 9));
  EXPECT_FALSE(s->supersede(0, 10));
  EXPECT_EQ(s->maxSup(), 9u);
  EXPECT_EQ(s->dead(), 96 + 48);
}

// The same payload is accepted before the raw record and refused after it, and the refusal must
// not use up any arena bytes.
TEST(SegmentTest, ColumnarPayloadRefusedBesideRawRecords) {
  auto s = Segment::NewMemory(0, 4096, IdentityCodec());
  EXPECT_TRUE(s->appendCol("payload"));
  ASSERT_TRUE(s->appendFlagged(1, kNoSeg, 0, "a", kFlagRaw, "x"));
  const auto used = s->used();
  EXPECT_FALSE(s->appendCol("payload"));
  EXPECT_EQ(s->used(), used);
}

// The copy keeps seq 7 and sup 8 but loses its chain link, since segment 3 offset 96 was the
// source's neighbour. It arrives already superseded, so its whole frame is dead in dst: 32 + 3 + 4
// + 8 + 4 = 51 bytes, rounded to 56.
TEST(SegmentTest, RawCopyKeepsSupAndCountsDead) {
  TempDir dir;
  auto src = *Segment::NewMmap(base::PosixFs(), 0, 4096, IdentityCodec(), dir / "src");
  auto off = *src->appendFlagged(7, 3, 96, "key", 0, "body");
  src->supersede(off, 8);
  auto dst = *Segment::NewMmap(base::PosixFs(), 1, 4096, IdentityCodec(), dir / "dst");
  auto copy = dst->appendRawRecordFlags(src->arena(), off, "new body", kFlagRaw);
  ASSERT_TRUE(copy);
  EXPECT_EQ(LoadSup(dst->data(), *copy), 8u);
  EXPECT_EQ(LoadU64(dst->data() + *copy), 7u);
  EXPECT_EQ(LoadU32(dst->data() + *copy + kOffChainSeg), kNoSeg);
  EXPECT_EQ(recKey(dst->arena(), *copy).value_or("?"), "key");
  EXPECT_TRUE(recVerifyCRC(dst->arena(), *copy));
  EXPECT_EQ(dst->dead(), static_cast<std::int64_t>(FrameLen(3, 8)));
  EXPECT_EQ(dst->maxSup(), 8u);
}

// Both marker kinds are carried, the bare 8-byte body and the deletion that adds a key after its 8
// bytes. "Above" is strict: the deletion at seq 5 counts above 4 but not above 5, and the data
// record at 6 does not count.
TEST(SegmentTest, MarkersAreCarriedAndFound) {
  auto s = Segment::NewMemory(0, 4096, IdentityCodec());
  ASSERT_TRUE(s->appendMarkerBody(2, std::string(8, '\1')));
  std::string del(8, '\0');
  ASSERT_TRUE(s->appendFlagged(5, kNoSeg, 0, "", kFlagsMarker, del + "gone"));
  ASSERT_TRUE(s->appendFlagged(6, kNoSeg, 0, "a", 0, "data"));
  int markers = 0;
  s->forEachCarriedMarker([&](std::uint64_t, std::string_view) { markers++; });
  EXPECT_EQ(markers, 2);
  EXPECT_TRUE(s->holdsDeleteMarkerAbove(4));
  EXPECT_FALSE(s->holdsDeleteMarkerAbove(5));
}

// The failed second create must leave the first segment's file and mapping as they were, so its
// key is read again at the end.
TEST(SegmentFileTest, CreateRefusesAnExistingName) {
  TempDir dir;
  auto a = Segment::NewMmap(base::PosixFs(), 0, 4096, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->appendFlagged(1, kNoSeg, 0, "k", 0, "v"));
  auto b = Segment::NewMmap(base::PosixFs(), 0, 4096, IdentityCodec(), dir / "seg");
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), base::ErrExists));
  EXPECT_EQ(recKey((*a)->arena(), 0).value_or("?"), "k");
}

// A file system that cannot preallocate is no reason to fail. The 4000-byte body shows that the
// mapping is usable well past its first bytes.
TEST(SegmentFileTest, WithoutFallocateTheFileIsSizedByTruncate) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  fs.FailCalls(base::FaultFs::Op::kFallocate, EOPNOTSUPP);
  auto s = Segment::NewMmap(fs, 0, 5000, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->capacity(), 5000u);
  EXPECT_TRUE((*s)->appendFlagged(1, kNoSeg, 0, "k", 0, std::string(4000, 'x')));
  EXPECT_EQ(std::filesystem::file_size(dir / "seg"), 5000u);
}

// A create that fails after making the file has to remove it, or the leftover would block the name
// for the next attempt. Heal comes between the halves so that the second one fails in the mapping
// alone.
TEST(SegmentFileTest, ReserveAndMapFailuresRemoveTheFile) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  fs.FailCalls(base::FaultFs::Op::kFallocate, ENOSPC);
  auto a = Segment::NewMmap(fs, 0, 4096, IdentityCodec(), dir / "a");
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::ErrNoSpace));
  EXPECT_FALSE(fs.Exists(dir / "a"));
  fs.Heal();
  fs.FailCalls(base::FaultFs::Op::kMap, ENOSPC);
  auto b = Segment::NewMmap(fs, 0, 4096, IdentityCodec(), dir / "b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "mmap " + (dir / "b") + ": no space left on device");
  EXPECT_FALSE(fs.Exists(dir / "b"));
}

// A failed flush must leave synced at 0, so that the retry covers the whole 48-byte frame instead
// of starting after it.
TEST(SegmentFileTest, FlushAfterFailedMsyncRetriesTheSameRange) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto s = *Segment::NewMmap(fs, 0, 8192, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(s->appendFlagged(1, kNoSeg, 0, "k", 0, "v"));
  fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  auto st = s->flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsDurabilityFailure(st.error()));
  EXPECT_EQ(s->synced(), 0u);
  fs.Heal();
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(s->synced(), 48u);
  // What was flushed survives dropping unsynced data.
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  // SyncDir above made the file's name durable. Closing before the drop lets the reopened segment
  // show what the disk kept, not what the old mapping held.
  ASSERT_TRUE(s->closeUnmap());
  fs.DropUnsynced();
  int fd = *base::PosixFs().Open(dir / "seg", base::kReadWrite);
  auto again = *Segment::OpenMmap(base::PosixFs(), 0, IdentityCodec(), fd, 8192, dir / "seg");
  EXPECT_EQ(recKey(again->arena(), 0).value_or("?"), "k");
  EXPECT_TRUE(recVerifyCRC(again->arena(), 0));
  ASSERT_TRUE(again->closeUnmap());
}

// The directory is synced before the append, so the file itself survives the drop and can be
// reopened. Its first frame length then reads 0, which is how an empty tail looks.
TEST(SegmentFileTest, UnsyncedAppendsAreLostAfterADrop) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto s = *Segment::NewMmap(fs, 0, 8192, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  ASSERT_TRUE(s->appendFlagged(1, kNoSeg, 0, "k", 0, "v"));
  s.reset();  // unmapped without a flush
  fs.DropUnsynced();
  int fd = *base::PosixFs().Open(dir / "seg", base::kRead | base::kReadWrite);
  auto again = *Segment::OpenMmap(base::PosixFs(), 0, IdentityCodec(), fd, 8192, dir / "seg");
  EXPECT_EQ(LoadU32(again->data() + kOffFrameLen), 0u);
  ASSERT_TRUE(again->closeUnmap());
}

// A true from retire hands the caller the duty to reap, so it may be given once; a second true
// would let two callers delete the same file.
TEST(SegmentPinTest, RetireUnpinnedOnceThenNever) {
  TempDir dir;
  auto s = *Segment::NewMmap(base::PosixFs(), 0, 4096, IdentityCodec(), dir / "seg");
  EXPECT_TRUE(s->retire());
  EXPECT_FALSE(s->retire());
  ASSERT_TRUE(s->reapAndHook());
  EXPECT_FALSE(std::filesystem::exists(dir / "seg"));
}

// With a pin held, retire returns false and the deletion passes to the last unpin. That unpin also
// runs the hook and removes the index file beside the segment.
TEST(SegmentPinTest, PinnedRetiredSegmentIsDeletedByTheLastUnpin) {
  TempDir dir;
  auto s = *Segment::NewMmap(base::PosixFs(), 0, 4096, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(base::WriteFileAtomic(base::PosixFs(), dir / "seg.idx", "index"));
  ASSERT_TRUE(s->appendFlagged(1, kNoSeg, 0, "k", 0, "v"));
  bool hooked = false;
  s->setOnReap([&] { hooked = true; });
  s->pin();
  EXPECT_FALSE(s->retire());
  // The pinned bytes are still readable.
  EXPECT_EQ(recKey(s->arena(), 0).value_or("?"), "k");
  EXPECT_TRUE(std::filesystem::exists(dir / "seg"));
  EXPECT_FALSE(hooked);
  s->unpin();
  EXPECT_TRUE(s->isReaped());
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(std::filesystem::exists(dir / "seg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "seg.idx"));
}

// Closing is not retiring: the unmap waits for both pins, yet the file stays. The flush does not
// wait, so the 48-byte frame is synced.
TEST(SegmentPinTest, CloseWithPinsDefersUnmapAndKeepsTheFile) {
  TempDir dir;
  auto s = *Segment::NewMmap(base::PosixFs(), 0, 4096, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(s->appendFlagged(1, kNoSeg, 0, "k", 0, "v"));
  s->pin();
  s->pin();
  ASSERT_TRUE(s->closeUnmap());
  EXPECT_FALSE(s->isReaped());
  s->unpin();
  EXPECT_FALSE(s->isReaped());
  s->unpin();
  EXPECT_TRUE(s->isReaped());
  EXPECT_TRUE(std::filesystem::exists(dir / "seg"));
  EXPECT_EQ(s->synced(), 48u);  // the final flush ran
}

// The reader pinned the segment while the first hook was set, so that hook must wait for its
// unpin. Ending with 1 shows that the old hook ran then, and not the new one.
TEST(SegmentPinTest, SwappedHookRunsWhenTheReaderLetsGo) {
  auto s = Segment::NewMemory(0, 4096, IdentityCodec(), /*pinReap=*/true);
  int ran = 0;
  s->setOnReap([&] { ran = 1; });
  s->pin();
  s->swapSidecarHook([&] { ran = 2; }, false);
  EXPECT_EQ(ran, 0);
  s->unpin();
  EXPECT_EQ(ran, 1);
}

// Without pinReap, pins on a memory arena are not counted, and retire never hands out a reap.
TEST(SegmentPinTest, PlainMemoryArenasTakeNoPart) {
  auto s = Segment::NewMemory(0, 4096, IdentityCodec());
  s->pin();
  EXPECT_EQ(s->refs(), 0);
  EXPECT_FALSE(s->retire());
  EXPECT_TRUE(s->closeUnmap());
}

// The file's bytes, as far as they go.
std::string fileBytes(const std::string& path) {
  // A failed read gives "?", so a comparison fails with a message instead of dereferencing an
  // error.
  auto b = base::ReadSmallFile(base::PosixFs(), path, 1 << 20);
  return b ? *b : std::string("?");
}

// A staged segment collects frames in memory although its file already exists at full size, which
// is why a second create is refused. The sup set before the spill must be in the written bytes
// too.
TEST(SegmentFileTest, StagedFramesReachTheFileAtFlushAndLaterOnesThroughItsMapping) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto made = Segment::NewStaged(fs, 0, 4096, IdentityCodec(), dir / "seg");
  ASSERT_TRUE(made) << made.error().message();
  auto s = *made;
  EXPECT_TRUE(s->persistent());
  EXPECT_FALSE(Segment::NewStaged(fs, 0, 4096, IdentityCodec(), dir / "seg"));
  auto off = s->appendFlagged(3, kNoSeg, 0, "k", 0, "value");
  ASSERT_TRUE(off);
  s->supersede(*off, 9);
  // Nothing is written before the flush; the file is reserved whole.
  EXPECT_EQ(fileBytes(dir / "seg"), std::string(4096, '\0'));
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kWrite), 0);
  // A spill writes the frames and maps the file, unsynced.
  ASSERT_TRUE(s->spill());
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kWrite), 1);
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kFsync), 0);
  EXPECT_EQ(s->synced(), 0u);
  ASSERT_TRUE(s->flush());
  // The write count stays at 1: the flush syncs what the spill wrote and does not write it again.
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kWrite), 1);
  EXPECT_EQ(fs.Calls(base::FaultFs::Op::kFsync), 1);
  EXPECT_EQ(s->synced(), s->used());
  const std::string after = fileBytes(dir / "seg");
  ASSERT_EQ(after.size(), 4096u);
  EXPECT_EQ(after.substr(0, s->used()), std::string(s->data(), s->used()));
  EXPECT_TRUE(recVerifyCRC(after, *off));
  EXPECT_EQ(LoadSup(after.data(), *off), 9u);
  // From now on the segment is the file's mapping.
  auto second = s->appendFlagged(4, kNoSeg, 0, "j", 0, "more");
  ASSERT_TRUE(second);
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(recKey(fileBytes(dir / "seg"), *second).value_or("?"), "j");
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  EXPECT_EQ(fs.DurableImages()[dir / "seg"].substr(0, s->used()), std::string(s->data(), s->used()));
}

// Whichever step of the flush fails, the frames must stay readable from the arena, and the
// reserved file must still go at the reap. A new directory for each round lets the same file name
// be created again.
TEST(SegmentFileTest, AStagedSegmentWhoseWriteFailsStaysStagedAndItsFileGoesAtReap) {
  for (auto op : {base::FaultFs::Op::kWrite, base::FaultFs::Op::kFsync, base::FaultFs::Op::kMap}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto s = *Segment::NewStaged(fs, 0, 4096, IdentityCodec(), dir / "seg");
    ASSERT_TRUE(s->appendFlagged(3, kNoSeg, 0, "k", 0, "value"));
    fs.FailCalls(op, EIO);
    EXPECT_FALSE(s->flush());
    EXPECT_EQ(recKey(s->arena(), 0).value_or("?"), "k");
    fs.Heal();
    ASSERT_TRUE(s->retire());
    ASSERT_TRUE(s->reapAndHook());
    EXPECT_FALSE(fs.Exists(dir / "seg"));
  }
}

}  // namespace
}  // namespace rovel::collections
