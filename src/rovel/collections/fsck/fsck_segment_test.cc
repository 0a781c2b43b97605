// The segment walk of the offline checker over hand-built segment files: damaged
// runs and their classes, the sidecar states and the open forecast, the
// superseded-by test, the columnar payload checks and the directory snapshots.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/testing/test_sidecar.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_seg_bytes.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {
namespace {

using testing::SegBytes;
using testing::TempDir;
using testing::WriteTestFile;

base::Fs& Fs() { return base::PosixFs(); }

// The segment is written under one fixed name, so a test can run fsckSegment again on the same
// path after Check and read the same bytes, as ReadsWithoutAMapping does. A null sidecar means
// that the checker finds no .idx file.
FsckSegment Check(const TempDir& dir, const std::string& seg, const std::string* sidecar = nullptr,
                  const dictProbeKit* kit = nullptr) {
  const std::string path = dir / "seg-1.d0.dat";
  WriteTestFile(path, seg);
  // The tests reuse one directory for several cases. Without this, a case with no sidecar would be
  // checked against the .idx of the case before it. Removing a file that does not exist is no
  // error here.
  std::filesystem::remove(path + ".idx");
  if (sidecar != nullptr) WriteTestFile(path + ".idx", *sidecar);
  auto s = fsckSegment(Fs(), path, 0, kit);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. The
  // failure is recorded here, and the empty segment below lets the test go on without reading a
  // missing value.
  EXPECT_TRUE(s.has_value());
  return s.value_or(FsckSegment{});
}

// The arguments follow the member order of FsckDamage. A framing run has recs 0, because without a
// length word that can be believed there are no frames to count.
FsckDamage Dmg(std::int64_t off, std::int64_t len, std::int64_t recs, bool trailing,
               const char* reason) {
  return FsckDamage{off, len, recs, trailing, reason};
}

// Each builder appends frames and returns the runs it expects, using the offsets it was given
// while building, so the cases hold whatever the padding of a frame. Records counts only frames
// whose checksum verifies; bad ones are counted in their run instead.
TEST(FsckSegment, DamagedRuns) {
  struct Case {
    const char* name;
    std::function<std::vector<FsckDamage>(SegBytes&)> build;  // gives the expected runs
    std::int64_t records;
  };
  const std::vector<Case> cases = {
      {"zero tail after the frames",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         s.frame(2, "b", "y");
         s.frame(3, "c", "z");
         // A zero length word is not plausible, so the walk asks fsckResync for the next frame. It
         // finds none in the zeros, and as the tail is not dirty it adds no run.
         s.fill(4096, '\0');
         return std::vector<FsckDamage>{};
       },
       3},
      {"fewer than 32 trailing bytes are never examined",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         // The walk goes on only while a whole 32-byte header is left. With 31 bytes it stops
         // before reading a length word, so even non-zero bytes give no run.
         s.fill(31, '\x7f');
         return std::vector<FsckDamage>{};
       },
       1},
      {"two adjacent bad frames form one run",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         const auto b1 = s.bad(2, "b");
         const auto b2 = s.bad(3, "c");
         // The sound frame closes the run and also keeps it from being a torn tail: Trailing is
         // set on the last run only when nothing but a clean tail follows it.
         s.frame(4, "d", "y");
         return std::vector<FsckDamage>{Dmg(b1, s.len(b1) + s.len(b2), 2, false, "crc")};
       },
       2},
      {"a good frame splits two runs",
       [](SegBytes& s) {
         const auto b1 = s.bad(2, "b");
         // A verified frame clears the walk's open-run mark, so the next bad frame starts a run of
         // its own instead of lengthening the first.
         s.frame(1, "a", "x");
         const auto b2 = s.bad(3, "c");
         s.frame(4, "d", "y");
         return std::vector<FsckDamage>{Dmg(b1, s.len(b1), 1, false, "crc"),
                                        Dmg(b2, s.len(b2), 1, false, "crc")};
       },
       2},
      {"unframed tail",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         const auto at = static_cast<std::int64_t>(s.b.size());
         // The word 0xabababab is odd, so it is no multiple of 8 and not plausible. No later
         // offset gives a frame either, and the run reaches from here to the end of the file.
         s.fill(64, '\xab');
         return std::vector<FsckDamage>{Dmg(at, 64, 0, true, "framing")};
       },
       1},
      {"lost framing between frames",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         const auto at = static_cast<std::int64_t>(s.b.size());
         // The resync steps by 8 bytes from the start of the lost stretch until a frame verifies,
         // here after 48 bytes. The run's length is that distance, and the walk resumes at the
         // frame it found.
         s.fill(48, '\xff');
         s.frame(2, "b", "y");
         s.fill(64, '\0');
         return std::vector<FsckDamage>{Dmg(at, 48, 0, false, "framing")};
       },
       2},
      {"torn tail of bad frames",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         const auto b1 = s.bad(2, "b");
         // Only zeros follow the bad frame, so the run counts as a tail that a crash tore. The
         // same frame followed by data would be plain damage, as the last case shows.
         s.fill(100, '\0');
         return std::vector<FsckDamage>{Dmg(b1, s.len(b1), 1, true, "crc")};
       },
       1},
      {"torn tail holding the damaged dictionary is damage",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         // The frame's length word is still plausible, so its flags are believed and it is taken
         // for the dictionary. A last run that holds the dictionary has Trailing cleared even
         // though only zeros follow.
         const auto b1 = s.bad(0, "", kFlagsDict);
         s.fill(64, '\0');
         return std::vector<FsckDamage>{Dmg(b1, s.len(b1), 1, false, "crc")};
       },
       1},
      {"a bad last run followed by data is damage",
       [](SegBytes& s) {
         s.frame(1, "a", "x");
         const auto b1 = s.bad(2, "b");
         s.fill(8, '\0');
         // Together with the 8 zeros this makes 28 bytes, too few for the walk to examine. The
         // check for a torn tail looks at them all the same, and finding them non-zero it keeps
         // the run as damage.
         s.fill(20, '\x01');
         return std::vector<FsckDamage>{Dmg(b1, s.len(b1), 1, false, "crc")};
       },
       1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegBytes s;
    const std::vector<FsckDamage> want = c.build(s);
    const FsckSegment got = Check(dir, s.b);
    EXPECT_EQ(got.Damage, want);
    EXPECT_EQ(got.Records, c.records);
    EXPECT_EQ(got.Size, static_cast<std::int64_t>(s.b.size()));
    EXPECT_EQ(got.Sidecar, "absent");
  }
}

// What a frame that fails its checksum was is judged from its flags, as long as its length word is
// plausible. The dictionary bit means the dictionary only together with the not-data flag or a
// zero sequence; on a data frame with sequence 5 it does not.
TEST(FsckSegment, DamagedFrameKinds) {
  struct Case {
    const char* name;
    std::uint64_t seq;
    std::uint32_t flags;
    bool dictDamaged, columnarized;
  };
  const std::vector<Case> cases = {
      {"the dictionary frame", 5, kFlagsDict, true, false},
      {"the dictionary bit with a zero sequence", 0, kFlagDictBit, true, false},
      {"the dictionary bit on a record", 5, kFlagDictBit, false, false},
      {"a columnarized record", 5, kFlagColumnar, false, true},
      {"a plain record", 0, 0, false, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegBytes s;
    s.bad(c.seq, "", c.flags);
    // This sound frame is the one verified record, so Records must be 1 whatever the damaged frame
    // before it was.
    s.frame(1, "a", "x");
    const FsckSegment got = Check(dir, s.b);
    EXPECT_EQ(got.DictDamaged, c.dictDamaged);
    EXPECT_EQ(got.Columnarized, c.columnarized);
    EXPECT_EQ(got.Records, 1);
    ASSERT_EQ(got.Damage.size(), 1u);
    EXPECT_EQ(got.Damage[0].Records, 1);
  }
  // A verified dictionary frame is no damage.
  SegBytes ok;
  ok.frame(0, "", "names", kFlagsDict);
  ok.frame(1, "a", "x");
  const FsckSegment got = Check(dir, ok.b);
  EXPECT_FALSE(got.DictDamaged);
  // The dictionary frame counts as a record here; of the verified frames only transaction marks
  // are left out of Records.
  EXPECT_EQ(got.Records, 2);
}

TEST(FsckSegment, RecordsBytesAndMarkers) {
  TempDir dir;
  SegBytes s;
  s.frame(1, "a", "x");
  s.frame(2, "", "12345678", kFlagsMarker);
  s.fill(64, '\0');
  const FsckSegment got = Check(dir, s.b);
  EXPECT_EQ(got.Records, 2);
  // Bytes adds up the length words of verified frames, padding and markers included, so just the
  // 64 zero bytes of the tail are missing from it.
  EXPECT_EQ(got.Bytes, static_cast<std::int64_t>(s.b.size() - 64));
  EXPECT_EQ(got.maxSeq, 1u);  // a marker's sequence is no record's
  EXPECT_FALSE(got.Columnarized);
}

// The segment holds a sound frame, a bad one and another sound one, then 64 zero bytes. The cases
// change only the sidecar, so the differences in the result come from how its extent and its
// recorded damage are judged.
TEST(FsckSegment, SidecarStates) {
  SegBytes base;
  base.frame(1, "a", "x");
  const auto bad = base.bad(2, "b");
  const auto after = base.frame(3, "c", "y");
  const auto end = static_cast<std::int64_t>(base.b.size());
  base.fill(64, '\0');
  const std::string seg = base.b;
  const std::string dmg = encodeDamage(newDamageSet({{static_cast<std::uint32_t>(bad),
                                                      static_cast<std::uint32_t>(after)}}).get());
  // This span ends 8 bytes into the bad frame rather than at the frame after it, so it does not
  // fit the segment's framing and the extent is refused.
  const std::string dmgBad = encodeDamage(
      newDamageSet({{static_cast<std::uint32_t>(bad), static_cast<std::uint32_t>(bad + 8)}}).get());
  const char* mismatch = "extent does not match the segment; recovery will rewalk";
  const char* unsound = "frames inside its extent fail their checksums; recovery will rewalk";

  struct Case {
    const char* name;
    std::optional<std::string> sidecar;
    std::string want;
    bool trusted;
    std::int64_t sidecarDamage;
  };
  // To be trusted an extent must be a multiple of 8 within the file, and either end with it or be
  // followed by at least 32 bytes that begin with a zero length word. So end - 4 fails the first
  // test, the size + 8 passes the file, the size - 16 leaves only 16 bytes, and at after a real
  // frame's length word follows. The two unsound cases pass this shape test and are refused later,
  // when the frames inside are checked.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "absent", false, 0},
      {"unreadable", std::string("not a sidecar at all, not even close"),
       "unreadable trailer; recovery will rewalk and rebuild", false, 0},
      // The shape fits, but the bad frame inside is not recorded: the open
      // does not take such an extent, so neither does the forecast.
      {"followed by a zero length word, unrecorded damage inside", testing::TestSidecar({}, end, 0, 0), unsound,
       false, 0},
      {"at the file's end, unrecorded damage inside",
       testing::TestSidecar({}, static_cast<std::int64_t>(seg.size()), 0, 0), unsound, false, 0},
      {"trusted with fitting damage", testing::TestSidecar({{kSidecarSecDamage, dmg}}, end, 0, 0), "ok", true, 1},
      {"damage that does not fit", testing::TestSidecar({{kSidecarSecDamage, dmgBad}}, end, 0, 0), mismatch,
       false, 0},
      {"extent not a multiple of 8", testing::TestSidecar({}, end - 4, 0, 0), mismatch, false, 0},
      {"a frame follows the extent", testing::TestSidecar({}, after, 0, 0), mismatch, false, 0},
      {"extent past the file", testing::TestSidecar({}, static_cast<std::int64_t>(seg.size()) + 8, 0, 0),
       mismatch, false, 0},
      {"fewer than 32 bytes after the extent",
       testing::TestSidecar({}, static_cast<std::int64_t>(seg.size()) - 16, 0, 0), mismatch, false, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FsckSegment got = Check(dir, seg, c.sidecar ? &*c.sidecar : nullptr);
    EXPECT_EQ(got.Sidecar, c.want);
    EXPECT_EQ(got.ExtentTrusted, c.trusted);
    EXPECT_EQ(got.SidecarDamage, c.sidecarDamage);
    // The forecast is made exactly when the extent is not trusted: a normal
    // open stops at the bad frame with one readable record after it.
    ASSERT_EQ(got.OpenStop.has_value(), !c.trusted);
    if (got.OpenStop) {
      EXPECT_EQ(got.OpenStop->Path, dir / "seg-1.d0.dat");
      // The stop is where verified frames counted from offset 0 first give out, so the intact
      // frame past it does not move it.
      EXPECT_EQ(got.OpenStop->Offset, bad);
      // The one record is the frame after the damage. Were the framing past the damage proven,
      // forecastOpen would move this count to Loaded and leave Records at 0.
      EXPECT_EQ(got.OpenStop->Records, 1);
      EXPECT_EQ(got.OpenStop->Damaged, 1);
      EXPECT_FALSE(got.OpenStop->Recovered);
    }
    // The walk reports the bad frame whether or not the sidecar has it recorded; trust in the
    // extent changes only the sidecar fields and the forecast.
    ASSERT_EQ(got.Damage.size(), 1u);
  }
}

TEST(FsckSegment, TrustedDictionaryOffset) {
  TempDir dir;
  SegBytes s;
  s.frame(1, "a", "x");
  const auto rec = s.frame(2, "b", "y");
  const auto end = static_cast<std::int64_t>(s.b.size());
  // 32 bytes is the least that may follow an extent which does not end with the file. With fewer
  // the sidecar would not be trusted and its dictionary offset would be ignored.
  s.fill(32, '\0');
  // The sidecar names a dictionary record where none is: the dictionary is missing.
  std::string sc = testing::TestSidecar({}, end, static_cast<std::uint32_t>(rec), 0);
  FsckSegment got = Check(dir, s.b, &sc);
  EXPECT_TRUE(got.ExtentTrusted);
  // The frame at the named offset verifies but lacks the dictionary bit, and no other verified
  // frame has it, so the walk itself finds nothing wrong. The flag is set after the walk, from the
  // sidecar's offset alone.
  EXPECT_TRUE(got.DictDamaged);
  // A damaged frame at that offset is the dictionary whatever its flags, and it
  // keeps the torn tail it lies in counted as damage.
  SegBytes t;
  t.frame(1, "a", "x");
  const auto dict = t.bad(2, "b");
  const auto tend = static_cast<std::int64_t>(t.b.size());
  t.fill(32, '\0');
  // This sidecar records no damage, so its extent loses trust in the end. That check comes after
  // the walk, which has by then used the dictionary offset; the order matters for the result
  // below.
  sc = testing::TestSidecar({}, tend, static_cast<std::uint32_t>(dict), 0);
  got = Check(dir, t.b, &sc);
  EXPECT_TRUE(got.DictDamaged);
  ASSERT_EQ(got.Damage.size(), 1u);
  EXPECT_FALSE(got.Damage[0].Trailing);
  // As the extent is no longer trusted a forecast is made, but only zeros lie past the bad frame,
  // so there is nothing to report.
  EXPECT_FALSE(got.OpenStop.has_value());
}

TEST(FsckSegment, ForecastWithoutRecordsPastTheStop) {
  TempDir dir;
  SegBytes s;
  s.frame(1, "a", "x");
  s.bad(2, "b");
  s.fill(64, '\0');
  // The bad frame has a non-zero length word and so does end the sound prefix, but a stop is
  // reported only if a record, a dictionary or a columnar payload lies past it.
  EXPECT_FALSE(Check(dir, s.b).OpenStop.has_value());
  // A dictionary past the damage is reported even without records.
  SegBytes d;
  d.frame(1, "a", "x");
  const auto bad = d.bad(2, "b");
  d.frame(0, "", "names", kFlagsDict);
  const FsckSegment got = Check(dir, d.b);
  ASSERT_TRUE(got.OpenStop.has_value());
  EXPECT_EQ(got.OpenStop->Offset, bad);
  EXPECT_TRUE(got.OpenStop->Dictionary);
  EXPECT_EQ(got.OpenStop->Records, 0);
}

TEST(FsckSegment, SegmentTrailerIsNotATornTail) {
  TempDir dir;
  SegBytes s;
  s.frame(1, "a", "x");
  s.fill(32, '\0');
  const std::string fp(12, '\x05');
  // The trailer is cut off before the walk, which then sees just the frame and 32 zeros. Walked as
  // frames, the trailer's non-zero bytes would show up as lost framing.
  s.b += buildSegTrailer({{kSecDictFingerprint, fp, {}}});
  const FsckSegment got = Check(dir, s.b);
  EXPECT_TRUE(got.Damage.empty());
  EXPECT_EQ(got.Records, 1);
  // Size is taken from the whole file, trailer included, while the offsets of frames and runs
  // refer to the part before it.
  EXPECT_EQ(got.Size, static_cast<std::int64_t>(s.b.size()));
  EXPECT_FALSE(got.OpenStop.has_value());
}

TEST(FsckSegment, Supersede) {
  TempDir dir;
  SegBytes s;
  s.frame(5, "live", "x");
  // A frame that names its own sequence as the one superseding it is already a finding, since the
  // test is seq >= sup.
  const auto same = s.frame(7, "same", "x", 0, 7);
  const auto early = s.frame(9, "early", "x", 0, 3);
  s.frame(10, "ahead", "x", 0, 11);  // 11 is above maxSeq 10 at that point
  // Candidates are judged as the walk reaches them, against the highest sequence seen so far.
  // Raising it to 30 here does not take back the finding for 11 above.
  s.frame(30, "top", "x");
  s.frame(12, "fine", "x", 0, 20);  // 20 is below maxSeq 30
  // With sup 0 and sequence 13 this frame would be a finding if it were data, which shows that the
  // not-data flag is tested first.
  s.frame(13, "", "12345678", kFlagsMarker, 0);  // markers are never candidates
  const FsckSegment got = Check(dir, s.b);
  EXPECT_EQ(got.maxSeq, 30u);
  const std::string path = dir / "seg-1.d0.dat";
  const std::vector<FsckSupersede> want = {
      {path, same, "same", 7, 7, "superseded at or before the commit that wrote it"},
      {path, early, "early", 9, 3, "superseded at or before the commit that wrote it"},
      {path, early + s.len(early), "ahead", 10, 11, "superseded by a commit that never happened"},
  };
  EXPECT_EQ(got.supersede, want);

  SegBytes many;
  // All 70 frames qualify, since 9 >= 9. The list stops growing at its limit, which bounds the
  // result for a badly damaged segment.
  for (int i = 0; i < 70; i++) many.frame(9, "k" + std::to_string(i), "x", 0, 9);
  EXPECT_EQ(Check(dir, many.b).supersede.size(), kFsckSupersedeMax);
}

TEST(FsckSegment, CannotRead) {
  TempDir dir;
  // No such file was written, so opening it fails. A file that cannot be read gives an error and
  // no FsckSegment, unlike a damaged one, which gives a result listing its runs.
  auto s = fsckSegment(Fs(), dir / "seg-9.d0.dat", 0, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("cannot read: ")) << s.error().message();
}

TEST(FsckSegment, ReadsWithoutAMapping) {
  TempDir dir;
  SegBytes s;
  s.frame(1, "a", "x");
  s.bad(2, "b");
  s.frame(3, "c", "y");
  // Past the size that is read whole, so that the plain file system maps it;
  // the zero tail adds no run.
  std::string big = s.b;
  // 17 MiB is above the 16 MiB limit for reading whole, so the file is mapped when the file system
  // allows it.
  big.resize(17u << 20, '\0');
  const FsckSegment mapped = Check(dir, big);
  EXPECT_EQ(mapped.Records, 2);
  EXPECT_EQ(mapped.Damage.size(), 1u);
  base::FaultFs fs(Fs());
  // A failed mapping is not an error: the load goes on to read the file into a buffer, and the
  // result must not differ.
  fs.FailCalls(base::FaultFs::Op::kMap, ENOTSUP);
  auto read = fsckSegment(fs, dir / "seg-1.d0.dat", 0, nullptr);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Records, mapped.Records);
  EXPECT_EQ(read->Damage, mapped.Damage);
  ASSERT_TRUE(read->OpenStop.has_value());
  EXPECT_EQ(read->OpenStop->Offset, mapped.OpenStop->Offset);
  // This relies on mapping still failing. If the file could be mapped, the load would make no read
  // at this size and would succeed.
  fs.FailCalls(base::FaultFs::Op::kRead, EIO);
  auto failed = fsckSegment(fs, dir / "seg-1.d0.dat", 0, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("cannot read: ")) << failed.error().message();
  // The added prefix must not hide the cause, so that a caller can still tell an I/O error from
  // others.
  EXPECT_TRUE(base::Is(failed.error(), base::ErrIO));
}

TEST(FsckSegment, SamplesFeedTheProbe) {
  TempDir dir;
  const std::string dict = *stampDictID(testing::TrainTestDict(3), 1);
  std::filesystem::create_directories(dir / "dicts");
  WriteTestFile(dir / "dicts/1.zst", dict);
  const dictProbeKits kits = newDictProbeKits(Fs(), dir / "dicts", {1});
  ASSERT_TRUE(kits.contains(1));
  const ZstdCodec& codec = *kits.at(1).codec;
  SegBytes s;
  // Six compressed bodies are offered but only four are kept: the first four, with the shortest
  // giving way when a longer one comes. Hence probed is 4 below.
  for (int i = 0; i < 6; i++) {
    std::string body;
    codec.Compress(body, "[ Owner = \"user" + std::to_string(i) + "\"; Cpus = " + std::to_string(i) + " ]");
    s.frame(static_cast<std::uint64_t>(i + 1), "k" + std::to_string(i), body);
  }
  s.frame(7, "raw", "not zstd at all", kFlagRaw);  // raw bodies are not offered
  FsckSegment got = Check(dir, s.b, nullptr, &kits.at(1));
  EXPECT_EQ(got.probed, 4);
  EXPECT_EQ(got.probeFailures, 0);
  // The longest body replaces a kept one: undecodable, it fails the probe.
  s.frame(8, "junk", std::string(400, 'j'));
  got = Check(dir, s.b, nullptr, &kits.at(1));
  EXPECT_EQ(got.probed, 4);
  EXPECT_EQ(got.probeFailures, 1);
  EXPECT_EQ(Check(dir, s.b).probed, 0);
}

TEST(FsckSegment, ResyncBudget) {
  SegBytes s;
  const auto at = static_cast<std::int64_t>(s.b.size());
  s.fill(32, '\xff');
  const auto next = s.frame(1, "a", "x");
  FsckSegment seg;
  // The budget is the number of bytes that may be checksummed while looking for frames. This file
  // has 32 + 48 = 80 bytes, so it is 4 x 80 + 1048576 = 1048896.
  std::uint64_t budget = fsckResyncBudget(s.b);
  EXPECT_EQ(fsckResync(seg, s.b, at, budget), next);
  EXPECT_EQ(seg.Damage, std::vector<FsckDamage>{Dmg(at, 32, 0, false, "framing")});
  // With the budget spent, no verified frame is looked for.
  FsckSegment spent;
  budget = 0;
  // The sound frame's length is more than the budget left, so the search gives up at it and the
  // run takes in the rest of the file, that frame included. Trailing is true as fsckResync sets
  // it; fsckSegment decides it anew for the last run.
  EXPECT_EQ(fsckResync(spent, s.b, at, budget), -1);
  EXPECT_EQ(spent.Damage,
            std::vector<FsckDamage>{Dmg(at, static_cast<std::int64_t>(s.b.size()), 0, true, "framing")});
  // A plausible length word at every 8th offset still ends within the budget.
  std::string hostile(1 << 16, '\0');
  // A length of 8 is non-zero, a multiple of 8 and within the file, so each offset costs a try.
  // The 8188 tries from 8 to 65504 cost 8 bytes each, 65504 in all, well below the budget of
  // 1310720.
  for (std::size_t p = 0; p + 32 <= hostile.size(); p += 8) StoreU32(hostile.data() + p + kOffFrameLen, 8);
  FsckSegment h;
  budget = fsckResyncBudget(hostile);
  EXPECT_EQ(fsckResync(h, hostile, 0, budget), -1);
  ASSERT_EQ(h.Damage.size(), 1u);
  EXPECT_TRUE(h.Damage[0].Trailing);
}

TEST(FsckSegment, FrameVerifiedAgreesWithTheStore) {
  SegBytes s;
  // The sizes lie on both sides of the 64 KiB limit of the inline checksum. Where the CPU has the
  // instruction, the small frames take that path, and the 70000-byte one goes to recVerifyCRC.
  for (std::size_t body : {0, 7, 600, 70000}) {
    s.frame(1, "key", std::string(body, 'v'));
    s.bad(2, std::string(body % 50, 'k'));
  }
  s.fill(40, '\0');
  // The last cut falls inside the 70000-byte body, so that frame's lengths reach past the file and
  // both functions must refuse it by their bounds.
  for (std::size_t cut : {s.b.size(), s.b.size() - 40, s.b.size() / 2 + 3}) {
    const std::string_view file = std::string_view(s.b).substr(0, cut);
    // Offsets in the middle of frames are tried too. There, arbitrary bytes are read as key and
    // body lengths, which must not lead either function past the end or to a different answer.
    for (std::int64_t off = 0; off + 32 <= static_cast<std::int64_t>(file.size()); off += 8) {
      SCOPED_TRACE(off);
      EXPECT_EQ(fsckFrameVerified(file, off), recVerifyCRC(file.substr(static_cast<std::size_t>(off)), 0));
    }
  }
}

// ---- columnar ----

std::string Headed(std::uint32_t version, std::string_view rest = "rest") {
  std::string p(8, '\0');
  StoreU32(p.data(), kColPayloadMagic);
  StoreU32(p.data() + 4, version);
  return p + std::string(rest);
}

TEST(ColPayload, Split) {
  struct Case {
    std::string in;
    std::optional<std::uint32_t> version;  // none: an error
    std::string err;
  };
  const std::string v6 =
      "collections: columnar payload format version is not one this build reads: version 6, this "
      "build reads 0-5";
  // Input without the magic is version 0 and is passed on whole. The magic without a full 8-byte
  // header is malformed. A header that itself says 0 is refused, although the message gives 0-5 as
  // readable: version 0 is the form that has no header.
  const std::vector<Case> cases = {
      {"plain", 0, ""},
      {"", 0, ""},
      {"COLN", std::nullopt, "collections: columnar payload is malformed"},
      {Headed(1), 1, ""},
      {Headed(5), 5, ""},
      {Headed(6), std::nullopt, v6},
      {Headed(0), std::nullopt,
       "collections: columnar payload format version is not one this build reads: version 0, this "
       "build reads 0-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitColPayload(c.in);
    if (c.version) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->version, *c.version);
      EXPECT_EQ(got->payload, *c.version == 0 ? std::string_view(c.in) : std::string_view("rest"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      // The checker tells a format it cannot read from a broken payload by this error alone, so a
      // malformed header must not match it.
      EXPECT_EQ(base::Is(got.error(), ErrColPayloadVersion), c.err != "collections: columnar payload is malformed");
    }
  }
}

TEST(FsckSegment, ColumnarPayloadFrames) {
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t version;
    bool unsupported;
    std::string reason;    // ColumnarUnsupportedReason
    std::string mismatch;  // ColumnarMismatch
  };
  // A payload of one row that names the record at 0.
  auto names = wire::NewInternTable();
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(layoutStoredSchema({adField{names->Intern("Cpus"), kFieldInt, 4}}));
  colBuild build(IdentityCodec(), o);
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one.
  build.feed(0, std::string("\xCA\x01\x00\x00\x00", 5));
  colSegment form = makeColSegment(build.finish(), {});
  const colNamer nameOf = [&](std::uint32_t id) {
    auto [n, ok] = names->Name(id);
    return ok ? std::optional<std::string_view>(n) : std::nullopt;
  };
  const std::string sound = marshalColPayload(form, nameOf);
  // The same columns marked as compressed with the region codec.
  form.regionCodec = true;
  const std::string soundRegion = marshalColPayload(form, nameOf);
  // If the two forms were the same bytes, the region case below would test nothing new.
  ASSERT_NE(soundRegion, sound);
  // The payload follows a frame with a one-byte key and body: 32 + 1 + 4 + 1 + 4 = 42 bytes,
  // padded to 48.
  const std::string malformed =
      "the payload at 48 verifies but does not parse: collections: columnar payload is malformed";
  // Version 6 is noticed during the walk, so fsckColOffsets is not called and both texts stay
  // empty. Version 3 passes the split and fails only in the parse, which makes it a mismatch. The
  // sound payloads have one row, naming the record at 0, so rows and frames agree.
  const std::vector<Case> cases = {
      {"version 6 is not read and not compared", Headed(6), 6, true, "", ""},
      {"version 3 that does not parse", Headed(3), 3, false, "", malformed},
      {"a payload without a header that does not parse", "payload", 0, false, "", malformed},
      {"a sound payload", sound, 5, false, "", ""},
      {"a sound payload in the region codec", soundRegion, 5, false, "", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegBytes s;
    s.frame(1, "a", "x", kFlagColumnar);
    s.frame(0, "", c.body, kFlagsColPayload);
    const FsckSegment got = Check(dir, s.b);
    EXPECT_TRUE(got.Columnar);
    EXPECT_TRUE(got.Columnarized);
    EXPECT_EQ(got.ColumnarUnsupported, c.unsupported);
    EXPECT_EQ(got.ColumnarVersion, c.version);
    EXPECT_EQ(got.ColumnarUnsupportedReason, c.reason);
    EXPECT_EQ(got.ColumnarMismatch, c.mismatch);
    EXPECT_EQ(got.Records, 2);
  }
  // A header cut short is no unsupported version: it does not parse.
  SegBytes s;
  // Five bytes do not hold a version, so ColumnarVersion falls back to 0 and the frame is handed
  // to the parse, which reports it.
  const auto at = s.frame(0, "", "COLN\x01", kFlagsColPayload);
  const FsckSegment got = Check(dir, s.b);
  EXPECT_TRUE(got.Columnar);
  EXPECT_FALSE(got.ColumnarUnsupported);
  EXPECT_EQ(got.ColumnarMismatch, "the payload at " + std::to_string(at) +
                                      " verifies but does not parse: collections: columnar payload "
                                      "is malformed");
  EXPECT_EQ(got.ColumnarMismatchRows, 1);
}

TEST(FsckColRows, Problems) {
  // Frames: a record at 0, a marker, a bad record, a record, then lost framing.
  SegBytes s;
  const auto r0 = s.frame(1, "r0", "x");
  const auto marker = s.frame(2, "", "12345678", kFlagsMarker);
  const auto badRec = s.bad(3, "r2");
  const auto r3 = s.frame(4, "r3", "x");
  const auto lost = static_cast<std::int64_t>(s.b.size());
  s.fill(64, '\xee');
  FsckSegment walked;
  walked.Damage = {Dmg(badRec, s.len(badRec), 1, false, "crc"), Dmg(lost, 64, 0, true, "framing")};
  // The map has the shape the walk gives it: data frames in ascending order, false for one that
  // failed its checksum, and no entry for markers. The binary search in fsckColRows needs that
  // order.
  const fsckFrameStarts starts = {{r0, true}, {badRec, false}, {r3, true}};
  auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };

  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::string first;
    std::int64_t count;
  };
  // The bad record needs no row, so its absence is not counted, and a row naming it passes. With
  // the rows out of order only the order is a problem: the search for records without a row uses a
  // sorted copy, which finds both.
  const std::vector<Case> cases = {
      {"every record has its row", {u(r0), u(r3)}, "", 0},
      {"a bad frame and lost framing pass", {u(r0), u(badRec), u(r3), u(lost + 16)}, "", 0},
      {"two rows naming the same offset", {u(r0), u(r0), u(r3)},
       "row 1 names offset 0, not after row 0's 0", 1},
      {"a marker", {u(r0), u(marker), u(r3)},
       "row 1 names offset " + std::to_string(marker) + ", which is a marker, not a record", 1},
      // Offset 16 of the first frame holds its zero padding at +28.
      {"not a frame start", {u(r0), u(r0 + 16), u(r3)},
       "row 1 names offset 16, which is not the start of a record", 1},
      {"past the file", {u(r0), u(r3), 1u << 30},
       "row 2 names offset 1073741824, which is not the start of a record", 1},
      {"a record without a row", {u(r0)},
       "the record at " + std::to_string(r3) + " (key \"r3\") has no row", 1},
      {"rows out of order", {u(r3), u(r0)},
       "row 1 names offset 0, not after row 0's " + std::to_string(r3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, because fsckColRows writes the mismatch fields only when
    // it finds a problem and would otherwise leave the previous case's text.
    FsckSegment seg = walked;
    colCheckView col;
    col.offsets = c.rows;
    fsckColRows(seg, s.b, col, starts);
    EXPECT_EQ(seg.ColumnarMismatch, c.first);
    EXPECT_EQ(seg.ColumnarMismatchRows, c.count);
  }
  // The edge case of two first rows naming 64.
  SegBytes t;
  // 32 + 5 + 4 + 12 + 4 = 57 bytes, padded to 64, which puts the second frame exactly at the
  // offset that both rows name.
  t.frame(1, "first", std::string(12, 'x'));
  ASSERT_EQ(t.b.size(), 64u);
  t.frame(2, "second", "x");
  FsckSegment seg;
  colCheckView col;
  col.offsets = {64, 64};
  fsckColRows(seg, t.b, col, {{0, true}, {64, true}});
  EXPECT_EQ(seg.ColumnarMismatch, "row 1 names offset 64, not after row 0's 64");
  EXPECT_EQ(seg.ColumnarMismatchRows, 2);  // and the record at 0 has no row
}

TEST(FsckListSection, Blocks) {
  auto plain = NewZSTDCodec({});
  ASSERT_TRUE(plain.has_value());
  std::string good;
  (*plain)->Compress(good, "list bytes");
  colBlock none;
  colBlock garbage{{1}, "not zstd", {"a"}};
  // This is sound zstd, but its content is no list field, so it gets past the decompression and
  // fails in the parse.
  colBlock valid{{1, 2}, good, {"Tags", "Hosts"}};
  // One integer list field of a row that holds no list.
  std::string field("\x02\x00\x00\x00\x04\x00\x00\x00", 8), soundBytes;
  (*plain)->Compress(soundBytes, field);
  colBlock sound{{1}, soundBytes, {"Tags"}, 1};

  struct Case {
    const char* name;
    bool inBody;
    std::vector<colBlock> blocks;
    std::string wantPrefix;
  };
  // The check stops at the first damaged block, so with valid before garbage only block 0 is
  // named. Blocks without list columns are skipped but still count in the index, hence block 1 in
  // the third case.
  const std::vector<Case> cases = {
      {"lists not in the body", false, {garbage}, ""},
      {"no list columns", true, {none, none}, ""},
      {"do not decompress", true, {none, garbage}, "block 1's list columns do not decompress: "},
      // Bytes that decompress but hold no list fields do not parse.
      {"do not parse", true, {valid, garbage}, "block 0's list columns (Tags, Hosts) do not parse"},
      {"sound fields", true, {sound, none}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsckSegment seg;
    colCheckView col;
    col.listsInBody = c.inBody;
    col.blocks = c.blocks;
    fsckListSection(seg, col);
    EXPECT_TRUE(seg.ListSectionDamage.starts_with(c.wantPrefix)) << seg.ListSectionDamage;
    // An empty prefix matches any text, so the line above proves nothing for the sound cases; this
    // one makes sure that no damage is reported for them.
    EXPECT_EQ(seg.ListSectionDamage.empty(), c.wantPrefix.empty());
  }
}

// List columns of the older form are in the segment's codec, those of the
// region form in plain zstd, whatever the segment's codec.
TEST(FsckListSection, EachFormInItsCodec) {
  auto plain = NewZSTDCodec({});
  ASSERT_TRUE(plain.has_value());
  // One integer list field of a row that holds no list, stored as it is
  // (the identity codec) and compressed.
  const std::string field("\x02\x00\x00\x00\x04\x00\x00\x00", 8);
  std::string packed;
  (*plain)->Compress(packed, field);
  struct Case {
    const char* name;
    bool region;
    const Codec* segCodec;
    std::string lists;
    std::string wantPrefix;
  };
  // The identity codec returns the bytes as they are, so compressed lists reach the parse and fail
  // there. With no segment codec the older form is read as plain zstd. The region form ignores the
  // segment's codec, so the uncompressed field fails in decompression.
  const std::vector<Case> cases = {
      {"older form in the segment's codec", false, IdentityCodec(), field, ""},
      {"older form without the segment's codec at hand", false, nullptr, packed, ""},
      {"older form read as its segment's codec says", false, IdentityCodec(), packed,
       "block 0's list columns (Tags) do not parse"},
      {"region form in a segment of another codec", true, IdentityCodec(), packed, ""},
      {"region form not in plain zstd", true, IdentityCodec(), field, "block 0's list columns do not decompress: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsckSegment seg;
    colCheckView col;
    col.listsInBody = true;
    col.regionCodec = c.region;
    col.blocks = {colBlock{{1}, c.lists, {"Tags"}, 1}};
    fsckListSection(seg, col, c.segCodec);
    EXPECT_TRUE(seg.ListSectionDamage.starts_with(c.wantPrefix)) << seg.ListSectionDamage;
    EXPECT_EQ(seg.ListSectionDamage.empty(), c.wantPrefix.empty()) << seg.ListSectionDamage;
  }
}

TEST(FsckInterner, LowersAndNumbers) {
  fsckInterner in;
  EXPECT_EQ(in("Owner"), 0u);
  EXPECT_EQ(in("cpus"), 1u);
  EXPECT_EQ(in("OWNER"), 0u);
  EXPECT_EQ(in("Cpus"), 1u);
  // A number is the count of distinct names before it. The repeated names above used none up, so
  // the third distinct name gets 2.
  EXPECT_EQ(in("Memory"), 2u);
}

// ---- directory snapshots ----

std::string Snap(std::uint32_t version, std::uint64_t seq, bool goodCrc = true) {
  std::string b(24, '\0');
  StoreU32(b.data(), 0x53524944);
  StoreU32(b.data() + 4, version);
  StoreU64(b.data() + 8, seq);
  // The checksum covers these 20 bytes: 16 of magic, version and sequence, then 4 zero bytes. It
  // is stored right after them, giving a file of 24 bytes.
  b.resize(20);
  std::string out = b;
  out.resize(24);
  StoreU32(out.data() + 20, base::Crc32(b) ^ (goodCrc ? 0u : 1u));
  return out;
}

TEST(FsckCommitSeq, Snapshots) {
  TempDir dir;
  // A table directory that cannot be listed is not an error; the sequence is just not known.
  EXPECT_FALSE(fsckCommitSeq(Fs(), dir / "missing").known);
  auto put = [&](const std::string& shard, const std::string& bytes) {
    std::filesystem::create_directories(dir / shard);
    WriteTestFile(dir / (shard + "/dir.snap"), bytes);
  };
  std::filesystem::create_directories(dir / "3");  // no snapshot
  EXPECT_FALSE(fsckCommitSeq(Fs(), dir.path()).known);
  put("0", Snap(1, 5));
  put("1", Snap(4, 9));
  // The snapshots to be ignored all carry sequences above 9, so accepting one by mistake would
  // change the maximum. They fail by a wrong checksum, by version 5, by being under 20 bytes, or
  // by not lying in a shard's directory.
  put("2", Snap(3, 100, false));
  put("4", Snap(5, 200));
  put("7", Snap(3, 8));
  put("5", Snap(2, 300).substr(0, 19));
  put("dicts", Snap(3, 400));
  put("quarantine", Snap(3, 500));
  WriteTestFile(dir / "dir.snap", Snap(3, 600));
  const fsckCommitSeqResult r = fsckCommitSeq(Fs(), dir.path());
  EXPECT_TRUE(r.known);
  EXPECT_EQ(r.seq, 9u);
  // A long snapshot is checked whole.
  std::string longSnap = Snap(2, 77).substr(0, 20) + std::string(200000, 'z');
  // The four characters only make room for the checksum. With 200020 bytes before it, the snapshot
  // takes at least four reads through the 64 KiB buffer, so the checksum must be carried from one
  // read to the next.
  std::string withCrc = longSnap + "1234";
  StoreU32(withCrc.data() + longSnap.size(), base::Crc32(longSnap));
  put("6", withCrc);
  EXPECT_EQ(fsckCommitSeq(Fs(), dir.path()).seq, 77u);
}

}  // namespace
}  // namespace rovel::collections
