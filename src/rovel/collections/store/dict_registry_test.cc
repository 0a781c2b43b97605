/*
 * Runs the dictionary registry against real files in a temporary directory, wrapping the file
 * system in a fault injector where durability matters. Small helpers train a dictionary and plant
 * files by hand, so a test can set up store directories that registration alone would not produce.
 * The tests then load, register, prune or check coverage, and compare ids, exact error texts and
 * the files left on disk.
 */
#include "rovel/collections/store/dict_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fault_fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Trains on 200 records that share their layout and differ in owner and job id. The result is
// unstamped: Stamping reads the value 1 from its bytes 4..7, below kDictStampBase.
std::string Dict() {
  std::vector<std::string> s;
  for (int i = 0; i < 200; ++i) {
    s.push_back("[ Owner = \"bob" + std::to_string(i % 5) + "\"; JobId = " + std::to_string(i) +
                "; Site = \"submit01.example.org\" ]");
  }
  return *TrainDictSize(s, 2048);
}

// Creates missing parent directories and replaces existing content. It writes no ".sum" file, so
// dictionaries planted this way load without a recorded checksum.
void Touch(const std::string& path, const std::string& data = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(DictRegistry, Stamping) {
  std::string d = Dict();
  auto s = stampDictID(d, 5);
  ASSERT_TRUE(s);
  // 5 + 0x01000000 is 0x01000005, stored low byte first. The explicit length 4 is needed because
  // the literal contains zero bytes.
  EXPECT_EQ(s->substr(4, 4), std::string("\x05\0\0\x01", 4));
  EXPECT_EQ(LoadU32(d.data() + 4), 1u);  // input untouched
  // The largest id gives 0xFEFFFFFF + 0x01000000 = 0xFFFFFFFF; one more would wrap the 32-bit
  // stamp to 0.
  EXPECT_EQ(stampDictID(d, kMaxDictID)->substr(4, 4), std::string(4, '\xff'));
  EXPECT_EQ(stampDictID(d, 0xFF000000).error().message(),
            "collections: dictionary id 4278190080 is too large to stamp");
  EXPECT_EQ(stampDictID(d, 0).error().message(),
            "collections: dictionary id 0 is the base codec, which has no dictionary");
  // Seven bytes cannot hold the eight-byte header of magic and id.
  EXPECT_EQ(stampDictID("1234567", 1).error().message(), "collections: not a ZSTD dictionary");
}

TEST(DictRegistry, RegisterInMemoryAndOnDisk) {
  // Without a loadDicts call this registry has no directory, so registering stays in memory.
  dictReg mem(base::PosixFs(), IdentityCodec());
  auto r = mem.registerDict(Dict());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(mem.codecFor(1), r->codec);
  EXPECT_EQ(*mem.idFor(r->codec), 1u);
  EXPECT_EQ(*mem.idFor(IdentityCodec()), 0u);

  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  dictReg reg(fs, IdentityCodec());
  ASSERT_EQ(*reg.loadDicts(dir / "dicts"), 0u);
  auto a = reg.registerDict(Dict());
  ASSERT_TRUE(a);
  // The file is durable once registered and no temporary is left.
  fs.DropUnsynced();
  EXPECT_TRUE(std::filesystem::exists(dir / "dicts/1.zst"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dicts/1.zst.tmp"));
  // A failed write registers nothing, leaves no torn file, and burns the id.
  fs.FailCalls(base::FaultFs::Op::kFsync, EIO);
  EXPECT_FALSE(reg.registerDict(Dict()));
  fs.Heal();
  EXPECT_FALSE(std::filesystem::exists(dir / "dicts/2.zst"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dicts/2.zst.tmp"));
  EXPECT_EQ(reg.codecFor(2), nullptr);
  // Id 2 was taken before the write failed, so the next registration gets 3.
  EXPECT_EQ(reg.registerDict(Dict())->id, 3u);

  // Reloading finds both, and retiring moves a file to the attic.
  dictReg again(fs, IdentityCodec());
  ASSERT_EQ(*again.loadDicts(dir / "dicts"), 3u);
  EXPECT_NE(again.codecFor(1), nullptr);
  // The predicate says what to keep: it refuses id 1 alone, so id 3 stays registered.
  auto gone = again.prune([](std::uint32_t id, const Codec*) { return id != 1; });
  EXPECT_EQ(gone, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(std::filesystem::exists(dir / "dicts/attic/1.zst"));
  EXPECT_EQ(again.codecFor(1), nullptr);
}

TEST(DictRegistry, LoadEdgeCases) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  Touch(dir / "dicts/0.zst", Dict());
  Touch(dir / "dicts/notes.txt", "x");
  std::filesystem::create_directories(dir / "dicts/attic");
  dictReg a(fs, IdentityCodec());
  // Nothing here counts as a trained dictionary: 0 is the base codec's id, notes.txt has no id,
  // and attic is a directory.
  EXPECT_EQ(*a.loadDicts(dir / "dicts"), 0u);

  Touch(dir / "dicts/9.zst", Dict());  // unstamped: any id
  Touch(dir / "dicts/attic/12.zst", "x");
  Touch(dir / "dicts/backup/15-0000abcd.zst", "x");
  Touch(dir / "dicts/3.zst", *stampDictID(Dict(), 3));
  dictReg b(fs, IdentityCodec());
  EXPECT_EQ(*b.loadDicts(dir / "dicts"), 9u);
  // The highest id loaded is 9, but the backup named 15 also uses up its id, as does 12 in the
  // attic, so the next is 15 + 1.
  EXPECT_EQ(b.next(), 16u);

  Touch(dir / "dicts/5.zst", *stampDictID(Dict(), 7));
  dictReg c(fs, IdentityCodec());
  DictIDMismatchError m;
  auto r = c.loadDicts(dir / "dicts", &m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDictIDMismatch));
  EXPECT_EQ(m.Slot, 5u);
  EXPECT_EQ(m.Found, 7u);
  EXPECT_EQ(r.error().message(),
            "collections: a dictionary file does not match the id it is stored under: " +
                (dir / "dicts/5.zst") +
                " carries dictionary id 7, not 5; every record in the segments naming "
                "dictionary 5 would be skipped");
}

TEST(DictRegistry, Coverage) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  // Empty files are enough, since coverage is judged from segment names.
  Touch(dir / "0/seg-12.d3.dat");
  Touch(dir / "0/seg-13.d3.dat");
  Touch(dir / "1/seg-40.d5.dat");
  Touch(dir / "1/seg-41.d0.dat");
  Touch(dir / "1/tmp-merge-7.d4.dat");
  dictReg reg(fs, IdentityCodec());
  auto m = verifyDictCoverage(fs, dir.path(), 2, reg);
  ASSERT_TRUE(m);
  // Id 0 needs no file, and the unfinished merge output naming 4 is not counted as a segment. The
  // three segments are two for id 3 and one for id 5.
  EXPECT_EQ(m->IDs, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(m->Segments, 3);
  EXPECT_EQ(m->text(),
            "collections: segment files name dictionaries this store does not have: missing "
            "dicts/{3,5}.zst, needed by 3 segment file(s): 3 (e.g. seg-12.d3.dat), 5 (e.g. "
            "seg-40.d5.dat)");
  EXPECT_TRUE(base::Is(m->error(), ErrMissingDictionary));
  std::set<std::uint32_t> ids;
  collectSegmentDictIDs(fs, dir / "1", ids);
  // Unlike the coverage check, this collection includes the temporary merge file's id 4 and the
  // base id 0.
  EXPECT_EQ(ids, (std::set<std::uint32_t>{0, 4, 5}));
  EXPECT_EQ(plural({3}), "3");
}

TEST(DictRegistry, SegmentNames) {
  EXPECT_EQ(recoveredSegmentDictID("seg-12.d3.dat"), 3u);
  EXPECT_FALSE(recoveredSegmentDictID("tmp-merge-12.d3.dat"));
  EXPECT_FALSE(recoveredSegmentDictID("seg-12.d3.dat.idx"));
  EXPECT_EQ(dictIDFromSegmentName("tmp-merge-7.d4.dat"), 4u);
  // The parser accepts the full 32-bit range, even ids above kMaxDictID; one more overflows and
  // gives no id.
  EXPECT_EQ(dictIDFromSegmentName("x.d4294967295.dat"), 4294967295u);
  EXPECT_FALSE(dictIDFromSegmentName("x.d4294967296.dat"));
  EXPECT_FALSE(dictIDFromSegmentName("x.d.dat"));
}

}  // namespace
}  // namespace rovel::collections
