/*
 * Checks the segment trailer code at two levels. The first tests build trailer images in memory,
 * compare them byte for byte with hand-assembled ones, then damage chosen fields to see whether
 * one section or the whole trailer is lost. The later tests run against real files in a temporary
 * directory, where updates to one path build on each other, so their order decides the expected
 * sections and sizes. Section bodies are views throughout, so the string behind a body must
 * outlive its use.
 */
#include "rovel/collections/format/seg_trailer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/crc.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::Hex;

using testing::TempDir;

// Sets only the view and leaves owned empty, so the caller's bytes must stay alive until the
// trailer is built.
segTrailerSection Sec(std::uint16_t id, std::string_view body) {
  segTrailerSection s;
  s.id = id;
  s.body = body;
  return s;
}

// The stream is a temporary: it truncates an existing file, and its destructor flushes and closes
// it before the function returns, so the code under test sees all the bytes.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SegTrailer, GoldenEmpty) {
  std::string t = buildSegTrailer({Sec(1, "")});
  // T = 20, n = 0, crc32c(T, n), "1TGS".
  std::string want = Hex(std::string("\x14\0\0\0\0\0\0\0\0\0\0\0", 12));
  // The explicit length is needed because a plain literal would end at its first zero byte.
  std::string tn(std::string("\x14\0\0\0\0\0\0\0\0\0\0\0", 12));
  std::uint32_t crc = base::Crc32c(tn);
  std::string crcb(4, '\0');
  StoreU32(crcb.data(), crc);
  // The magic 0x53475431 stored little-endian gives the bytes 31 54 47 53, which read as "1TGS".
  EXPECT_EQ(Hex(t), want + Hex(crcb) + "31544753");
  segTrailer p;
  ASSERT_TRUE(parseSegTrailer(t, p));
  EXPECT_TRUE(p.sections.empty());
  EXPECT_EQ(p.size, 20u);
}

TEST(SegTrailer, GoldenTwoSections) {
  std::string t = buildSegTrailer({Sec(2, "abc"), Sec(7, "xy")});
  // Bodies of 3 and 2 bytes, two 12-byte entries and the fixed 20 bytes make 49, the 0x31 stored
  // as T below.
  ASSERT_EQ(t.size(), 5u + 24 + 20);
  std::string crcA(4, '\0'), crcB(4, '\0'), crcT(4, '\0');
  StoreU32(crcA.data(), base::Crc32c("abc"));
  StoreU32(crcB.data(), base::Crc32c("xy"));
  std::string table = std::string("\x02\0\0\0\x03\0\0\0", 8) + crcA +
                      std::string("\x07\0\0\0\x02\0\0\0", 8) + crcB +
                      std::string("\x31\0\0\0\0\0\0\0\x02\0\0\0", 12);
  StoreU32(crcT.data(), base::Crc32c(table));
  EXPECT_EQ(Hex(t), Hex("abcxy" + table + crcT + "1TGS"));
  segTrailer p;
  ASSERT_TRUE(parseSegTrailer(t, p));
  // Id 7 has no constant in the header, yet its section is still returned, in stored order.
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[0].id, 2);
  EXPECT_EQ(p.sections[0].body, "abc");
  EXPECT_EQ(p.sections[1].body, "xy");
}

TEST(SegTrailer, ParseRefusals) {
  std::string good = buildSegTrailer({Sec(1, "hello world")});
  segTrailer p;
  // A flipped bit in a body keeps the trailer with that section failed.
  std::string body = good;
  // The table checksum does not cover the bodies, so only this section's own checksum fails.
  body[0] ^= 1;
  ASSERT_TRUE(parseSegTrailer(body, p));
  EXPECT_TRUE(p.sections.empty());
  ASSERT_EQ(p.failed.size(), 1u);
  // A flipped bit in the table, T or n damages the whole trailer.
  for (std::size_t at : {good.size() - 32, good.size() - 20, good.size() - 12}) {
    // good is 43 bytes: 11 of body, 12 of table entry, 20 fixed. The offsets 11, 23 and 31 are the
    // lowest bytes of the entry's id, T and n, all under the table checksum.
    std::string b = good;
    b[at] ^= 1;
    EXPECT_FALSE(parseSegTrailer(b, p)) << at;
  }
  // A count above 64 is refused even with a matching checksum.
  std::string many = good;
  StoreU32(many.data() + many.size() - 12, 65);
  EXPECT_FALSE(parseSegTrailer(many, p));
  // A body running into the table damages the trailer.
  std::string over = buildSegTrailer({Sec(1, "abcd")});
  // The entry starts at 4, behind the body, and its length field 4 bytes further on. A length of 5
  // claims one byte of the table as body.
  StoreU32(over.data() + 4 + 4, 5);
  std::string table = over.substr(4, 12 + 12);
  // The checksum is renewed over the entry, T and n, so the refusal must come from the lengths,
  // not from a checksum mismatch.
  StoreU32(over.data() + over.size() - 8, base::Crc32c(table));
  EXPECT_FALSE(parseSegTrailer(over, p));
}

TEST(SegTrailer, SixtyFourSectionsAccepted) {
  std::vector<std::string> bodies(64, "b");
  std::vector<segTrailerSection> secs;
  // Iterates by reference because each section views the string in bodies; a copied b would die
  // with its iteration.
  for (auto& b : bodies) secs.push_back(Sec(9, b));
  segTrailer p;
  // The views in p point into a temporary that is gone after this statement, so only the section
  // count is looked at below.
  ASSERT_TRUE(parseSegTrailer(buildSegTrailer(secs), p));
  EXPECT_EQ(p.sections.size(), 64u);
}

TEST(SegTrailer, FileStates) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  const std::string path = dir / "seg-1.d0.dat";
  // Ten bytes are fewer than the smallest trailer of 20, so the whole file counts as arena.
  WriteFile(path, std::string(10, 'x'));
  segTrailer t;
  EXPECT_EQ(readSegTrailerState(fs, path, t), TrailerState::kNone);
  EXPECT_EQ(*segArenaEnd(fs, path), 10u);
  // Tails claiming T of 19, 4 MiB + 1, or beyond the file are damaged.
  for (std::uint64_t claim : {std::uint64_t{19}, kTrailerMax + 1, std::uint64_t{1000}}) {
    std::string tail(20, '\0');
    StoreU64(tail.data(), claim);
    StoreU32(tail.data() + 16, kTrailerMagic);
    // The file is 120 bytes long, so a claim of 1000 lies within the allowed range of T but
    // reaches back past the start of the file.
    WriteFile(path, std::string(100, '\0') + tail);
    EXPECT_EQ(readSegTrailerState(fs, path, t), TrailerState::kDamaged) << claim;
    auto end = segArenaEnd(fs, path);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), ErrTrailerDamaged));
  }
}

TEST(SegTrailer, ReplicaAndFingerprintUpdates) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  const std::string path = dir / "seg-1.d3.dat";
  WriteFile(path, std::string(8000, '\0'));
  std::string dict(1000, 'd');
  ASSERT_TRUE(addDictReplica(fs, path, 100, 3, dict));
  ASSERT_TRUE(addDictReplica(fs, path, 100, 4, std::string(10, 'e')));
  ASSERT_TRUE(addDictReplica(fs, path, 100, 3, dict));  // replaces, moves to the end
  ASSERT_TRUE(addDictFingerprint(fs, path, 100, 4, "x"));
  ASSERT_TRUE(addDictFingerprint(fs, path, 100, 3, dict));
  segTrailer t;
  ASSERT_EQ(readSegTrailerState(fs, path, t), TrailerState::kValid);
  // Replica 4 stays, the second replica 3 follows it, and the fingerprint of dictionary 3 has
  // replaced that of 4, since a segment has one fingerprint.
  ASSERT_EQ(t.sections.size(), 3u);
  EXPECT_EQ(t.sections[0].id, kSecDictReplica);
  EXPECT_EQ(LoadU32(t.sections[0].body.data()), 4u);
  EXPECT_EQ(LoadU32(t.sections[1].body.data()), 3u);
  EXPECT_EQ(t.sections[2].id, kSecDictFingerprint);
  EXPECT_EQ(LoadU32(t.sections[2].body.data() + 8), base::Crc32c(dict));
  // The ids come out sorted although the sections are stored as 4, then 3.
  EXPECT_EQ(t.dictReplicaIDs(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(*segArenaEnd(fs, path), 8000u);
  EXPECT_EQ(ReadFile(path).size(), 8000u + t.size);
  // A shorter trailer still leaves the file exactly arena + T.
  ASSERT_TRUE(updateSegTrailer(fs, path, 100, [](std::vector<segTrailerSection>) {
    return std::vector<segTrailerSection>{};
  }));
  // With no sections left a trailer is still written: 8000 arena bytes plus the fixed 20.
  EXPECT_EQ(ReadFile(path).size(), 8020u);
}

TEST(SegTrailer, RoomChecks) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  const std::string path = dir / "seg-1.d3.dat";
  WriteFile(path, std::string(8000, '\0'));
  auto keep = [](std::vector<segTrailerSection> s) { return s; };
  // 7968 written bytes leave exactly the 32 that must stay free; one more is refused.
  EXPECT_TRUE(updateSegTrailer(fs, path, 8000 - 32, keep));
  auto st = updateSegTrailer(fs, path, 8000 - 31, keep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCannotCarry));
  EXPECT_EQ(st.error().message(),
            "collections: segment cannot carry a dictionary replica: 7969 of 8000 bytes written "
            "leaves no room before the trailer");
  // 1000 bytes are an eighth of 8000, the largest share accepted here; the same dictionary is
  // refused by the 7999 byte segment below.
  EXPECT_TRUE(addDictReplica(fs, path, 0, 1, std::string(1000, 'a')));
  const std::string small = dir / "seg-2.d3.dat";
  WriteFile(small, std::string(7999, '\0'));
  auto r = addDictReplica(fs, small, 0, 1, std::string(1000, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "collections: segment cannot carry a dictionary replica: 1000 bytes into a 7999 byte "
            "segment");
  EXPECT_EQ(addDictReplica(fs, small, 0, 0, "x").error().message(),
            "collections: dictionary 0 has nothing to replicate");
}

}  // namespace
}  // namespace rovel::collections
