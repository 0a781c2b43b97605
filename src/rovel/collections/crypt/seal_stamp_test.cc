/*
 * Checks stamps and progress records first as plain text, then through stores opened in temporary
 * directories. The store tests change the encrypted set with SetEncryptedAttrs and read the marker
 * and progress files back from disk. Their steps depend on order, because each one starts from the
 * files and the set the previous one left.
 */
#include "rovel/collections/crypt/seal_stamp.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Pins the exact bytes of each stamp and then parses them back. The names are compared as a set
// because parsing drops order and duplicates.
TEST(SealStampTest, GoldenStamps) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "sealed v2\n"},
      {{"a", "b"}, "sealed v2\na\nb\n"},
      {{"owner"}, "sealed v2\nowner\n"},
      // Names that could not stand on a line as they are, escaped as %q does.
      {{"a\nb"}, "sealed v2\n\"a\\nb\"\n"},
      {{"say \"hi\""}, "sealed v2\n\"say \\\"hi\\\"\"\n"},
      {{"back\\slash"}, "sealed v2\n\"back\\\\slash\"\n"},
      {{"\"quoted\""}, "sealed v2\n\"\\\"quoted\\\"\"\n"},
      {{""}, "sealed v2\n\"\"\n"},
      {{"tab\there", "\x01"}, "sealed v2\n\"tab\\there\"\n\"\\x01\"\n"},
      {{"\xff"}, "sealed v2\n\"\\xff\"\n"},
      {{"größe"}, "sealed v2\ngröße\n"},
  };
  for (const auto& c : cases) {
    const std::string stamp = sealStampFor(c.names);
    EXPECT_EQ(stamp, c.want);
    const parsedSealStamp p = parseSealStamp(stamp);
    EXPECT_EQ(p.header, "sealed v2");
    const std::set<std::string> want(c.names.begin(), c.names.end());
    EXPECT_EQ(p.names, want) << stamp;
  }
}

TEST(SealStampTest, ANameWithALineFeedDoesNotSplit) {
  const std::string stamp = sealStampFor({"x\nsecret", "y"});
  const parsedSealStamp p = parseSealStamp(stamp);
  EXPECT_EQ(p.names, (std::set<std::string>{"x\nsecret", "y"}));
  // Written raw, "x\nsecret" would leave "secret" on a line of its own, and the stamp would cover
  // a name it was not built from.
  EXPECT_FALSE(sealStampCovers(stamp, sealStampFor({"secret"})));
  EXPECT_TRUE(sealStampCovers(stamp, sealStampFor({"x\nsecret"})));
}

TEST(SealStampTest, Coverage) {
  const std::string ab = sealStampFor({"a", "b"});
  const std::string a = sealStampFor({"a"});
  const std::string ac = sealStampFor({"a", "c"});
  const std::string none = sealStampFor({});
  EXPECT_TRUE(sealStampCovers(ab, a));
  EXPECT_TRUE(sealStampCovers(ab, ab));
  // A stamp without names asks for nothing beyond an equal header, so it is covered by ab.
  EXPECT_TRUE(sealStampCovers(ab, none));
  EXPECT_FALSE(sealStampCovers(ab, ac));
  EXPECT_FALSE(sealStampCovers(a, ab));
  // The names would suffice here, but the headers differ.
  EXPECT_FALSE(sealStampCovers("sealed v1\na\nb\n", a));
  EXPECT_FALSE(sealStampCovers("", none));
  // Both texts are identical and still do not cover each other, because their first line is empty.
  EXPECT_FALSE(sealStampCovers("\na\n", "\na\n"));
}

TEST(SealStampTest, ProgressGoldenAndRefusals) {
  sealProgress p;
  p.stamp = sealStampFor({"owner"});
  p.retiredBelow = 3;
  EXPECT_EQ(encodeSealProgress(p),
            R"({"version":1,"stamp":"sealed v2\nowner\n","retired_below":3,"verified":null})");
  p.verified = {"0/seg-4.d2.dat", "1/seg-9.d0.dat"};
  const std::string enc = encodeSealProgress(p);
  EXPECT_EQ(enc, R"({"version":1,"stamp":"sealed v2\nowner\n","retired_below":3,)"
                 R"("verified":["0/seg-4.d2.dat","1/seg-9.d0.dat"]})");
  auto back = decodeSealProgress(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, p.stamp);
  EXPECT_EQ(back->retiredBelow, 3u);
  EXPECT_EQ(back->verified, p.verified);

  // Absent optional members keep their defaults, and an unknown member such as "extra" is ignored.
  auto noVerified = decodeSealProgress(R"({"version":1,"stamp":"sealed v2\n","extra":5})");
  ASSERT_TRUE(noVerified);
  EXPECT_TRUE(noVerified->verified.empty());
  EXPECT_EQ(noVerified->retiredBelow, 0u);
  // Each text breaks one check of the decoder. 4294967296 is one more than a 32-bit retiredBelow
  // can hold.
  for (const char* bad : {
           R"({"version":2,"stamp":"sealed v2\n"})",
           R"({"version":1,"stamp":""})",
           R"({"version":1})",
           "not json",
           "[1,2]",
           R"({"version":1,"stamp":"sealed v2\n","retired_below":-1})",
           R"({"version":1,"stamp":"sealed v2\n","retired_below":4294967296})",
           R"({"version":1,"stamp":"sealed v2\n","verified":[1]})",
       }) {
    EXPECT_FALSE(decodeSealProgress(bad)) << bad;
  }
}

// Binary mode keeps line feeds as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with a non-empty stamp fails.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows one store through a chain of set changes. After each change the marker holds the names
// common to the old marker and the new set, so it can shrink but does not grow by configuration
// alone.
TEST(SealMarkerTest, ReplacingTheSetNarrowsMarkerAndProgress) {
  TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 1;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"a", "b"};
  auto opened = Open(o, base::PosixFs());
  ASSERT_TRUE(opened) << opened.error().message();
  Collection& c = **opened;
  const std::filesystem::path marker = dir / ("s/" + std::string(kSealDoneFile));
  const std::filesystem::path progress = dir / ("s/" + std::string(kSealProgressFile));

  const std::string ab = c.sealMigrationStamp();
  EXPECT_EQ(ab, "sealed v2\na\nb\n");
  ASSERT_TRUE(c.markSealMigrationDone(ab));
  EXPECT_EQ(ReadFile(marker), ab);
  EXPECT_TRUE(c.sealMarkerCertifies(ab));

  // Removing a name narrows the marker; the store stays certified.
  ASSERT_TRUE(c.SetEncryptedAttrs({"a"}));
  EXPECT_EQ(ReadFile(marker), "sealed v2\na\n");
  EXPECT_TRUE(c.sealMarkerCertifies(c.sealMigrationStamp()));

  // a and c: the marker keeps only what both seal.
  ASSERT_TRUE(c.SetEncryptedAttrs({"a", "b"}));
  // Adding b back does not restore it in the marker. The store's stamp now asks for a and b while
  // the marker lists only a, so certification fails until the migration is marked done again.
  EXPECT_EQ(ReadFile(marker), "sealed v2\na\n");
  EXPECT_FALSE(c.sealMarkerCertifies(c.sealMigrationStamp()));
  ASSERT_TRUE(c.SetEncryptedAttrs({"a", "c"}));
  EXPECT_EQ(ReadFile(marker), "sealed v2\na\n");

  // A progress file toward a larger set is narrowed with the verified list kept.
  sealProgress p;
  // Narrowing {a, c, d} to the new set {c} leaves c in the progress stamp. The marker held only a,
  // so the same call leaves it with the bare header.
  p.stamp = sealStampFor({"a", "c", "d"});
  p.verified = {"0/seg-1.d0.dat"};
  c.saveSealProgress(p);
  ASSERT_TRUE(c.SetEncryptedAttrs({"c"}));
  auto back = c.loadSealProgress();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, "sealed v2\nc\n");
  EXPECT_EQ(back->verified, p.verified);
  EXPECT_TRUE(std::filesystem::exists(progress));
  EXPECT_EQ(ReadFile(marker), "sealed v2\n");

  // A marker that covers more certifies and is narrowed on the way.
  ASSERT_TRUE(c.SetEncryptedAttrs({"a"}));
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "sealed v2\na\nz\n";
  }
  EXPECT_TRUE(c.sealMarkerCertifies(c.sealMigrationStamp()));
  EXPECT_EQ(ReadFile(marker), "sealed v2\na\n");
  ASSERT_TRUE(c.Close());
}

TEST(SealMarkerTest, UnsealedValuesAreFound) {
  TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 1;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  auto opened = Open(o, base::PosixFs());
  ASSERT_TRUE(opened);
  Collection& c = **opened;
  auto rec = parser::ParseRovel("[Owner = \"alice\"; Cpus = 2]");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(c.Put("k", *rec));
  // The shard lock is held only while the last segment's handle is copied out, and the checks
  // below use that copy.
  auto segOf = [&]() {
    std::shared_lock l(c.shard(0).mu());
    return c.shard(0).segs().back();
  };
  auto seg = segOf();
  // Owner is not in the encrypted set yet, so its plain value does not count as unsealed.
  EXPECT_FALSE(c.segmentHasUnsealedValue(*seg, seg->used()));
  ASSERT_TRUE(c.SetEncryptedAttrs({"owner"}));
  // The record was written before the set named owner, so the same bytes now count as an unsealed
  // value.
  EXPECT_TRUE(c.segmentHasUnsealedValue(*seg, seg->used()));
  // With a bound of 0 in place of used(), the value is not found although the segment still holds
  // it.
  EXPECT_FALSE(c.segmentHasUnsealedValue(*seg, 0));
  ASSERT_TRUE(c.Close());
}

}  // namespace
}  // namespace rovel::collections
