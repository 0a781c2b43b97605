// The sidecar container's tail, section table and damage section as the
// segment checks read them: what buildSidecar writes reads back unchanged, and
// every malformed container gives no extent.
#include "rovel/collections/fsck/sidecar_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// A key index header of the given version and flags, with no entries.
std::string KeyIndex(std::uint16_t version, std::uint16_t flags) {
  std::string b(16, '\0');
  std::memcpy(b.data(), "XDIK", 4);
  std::memcpy(b.data() + 4, &version, 2);
  std::memcpy(b.data() + 6, &flags, 2);
  StoreU32(b.data() + 8, 4096);
  // The checksum covers the 16 header bytes and sits right after them, for 20 in total. The
  // trailer reader needs just those first 16 and does not look at the checksum.
  std::string out = b;
  out.resize(20);
  StoreU32(out.data() + 16, base::Crc32(b));
  return out;
}

sidecarTrailer Read(const TempDir& dir, const std::string& bytes) {
  // Each call writes to the same name, so one directory serves a whole run of cases.
  WriteTestFile(dir / "seg.idx", bytes);
  return readSidecarTrailer(base::PosixFs(), dir / "seg.idx");
}

TEST(SidecarFile, RoundTrip) {
  TempDir dir;
  const std::vector<DamageSet::Span> spans = {{64, 128}, {256, 512}};
  const std::string dmg = encodeDamage(newDamageSet(spans).get());
  // The 40 filler bytes put the key index at offset 40 and the damage section at 60, so both are
  // found only if the reader sums the earlier lengths correctly.
  const std::string file = buildSidecar(
      {{1, std::string(40, 'a')}, {kSidecarSecKey, KeyIndex(2, 12)}, {kSidecarSecDamage, dmg}, {6, "p"}},
      4096, 24, 48);
  const sidecarTrailer t = Read(dir, file);
  EXPECT_TRUE(t.exists);
  EXPECT_EQ(t.used, 4096);
  EXPECT_EQ(t.dictOff, 24u);
  EXPECT_EQ(t.colOff, 48u);
  EXPECT_EQ(t.flags, 12);
  // Stops the test here on a wrong count, before damage[1] is indexed.
  ASSERT_EQ(t.damage.size(), 2u);
  EXPECT_EQ(t.damage[1].start, 256u);
  EXPECT_EQ(t.damage[1].end, 512u);

  // No sections at all, and a key index of version 1 whose flags are not taken.
  EXPECT_EQ(Read(dir, buildSidecar({}, 8, 0, 0)).used, 8);
  EXPECT_EQ(Read(dir, buildSidecar({{kSidecarSecKey, KeyIndex(1, 12)}}, 8, 0, 0)).flags, 0);
}

TEST(SidecarFile, Absent) {
  TempDir dir;
  const sidecarTrailer t = readSidecarTrailer(base::PosixFs(), dir / "none.idx");
  EXPECT_FALSE(t.exists);
  EXPECT_EQ(t.used, 0);
}

TEST(SidecarFile, MalformedGivesNoExtent) {
  const std::string good = buildSidecar({{1, "abcdefgh"}, {2, "ijkl"}}, 64, 0, 0);
  // The bodies take 12 bytes, the table 16 and the tail 24, so good is 52 bytes long and tableAt
  // is 12. The second entry's id is then at tableAt + 8, its length at tableAt + 12, and the
  // section count 8 bytes before the end.
  const std::size_t tableAt = good.size() - 24 - 16;
  auto patch32 = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    StoreU32(b.data() + at, v);
    return b;
  };
  auto patch16 = [&](std::size_t at, std::uint16_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 2);
    return b;
  };
  // Long enough to hold a tail, so it passes the size check and is turned away at the magic.
  std::string sixNCS(40, '\0');
  std::memcpy(sixNCS.data() + 36, "6NCS", 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry aims at one check. Seven sections would need 8 * 7 + 24 = 80 bytes of the 52; a
  // second length of 5 overruns the 4 bytes left, and 3 ends at 11 instead of 12. Cutting 4 bytes
  // off the front moves the table to 8, which leaves no room for the second section.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"shorter than the tail", good.substr(good.size() - 23)},
      {"an older layout", sixNCS},
      {"used extent zero", buildSidecar({}, 0, 0, 0)},
      {"used extent negative", buildSidecar({}, -8, 0, 0)},
      {"more than 64 sections", patch32(good.size() - 8, 65)},
      {"table larger than the file", patch32(good.size() - 8, 7)},
      {"a section past the table", patch32(tableAt + 12, 5)},
      {"sections short of the table", patch32(tableAt + 12, 3)},
      {"an id seen twice", patch16(tableAt + 8, 1)},
      {"damage that does not decode", buildSidecar({{kSidecarSecDamage, "DMG1junk"}}, 64, 0, 0)},
      {"sections cut off the front", good.substr(4)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sidecarTrailer t = Read(dir, c.bytes);
    // Even the empty file opens, so exists stays true and only the extent shows the rejection.
    EXPECT_TRUE(t.exists);
    EXPECT_LT(t.used, 1);
    EXPECT_TRUE(t.damage.empty());
  }
  // The unpatched bytes are accepted, which shows that the patched cases fail because of their
  // patches and not because of the base file.
  EXPECT_EQ(Read(dir, good).used, 64);
}

}  // namespace
}  // namespace rovel::collections
