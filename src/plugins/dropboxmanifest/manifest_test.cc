/*
 * Pins down the text form of a batch manifest and how tolerant its reader is. sample() supplies
 * the filled Manifest that both the golden text and the file round trip start from, so a value
 * changed there must change in the golden text too. Quoting, parsing and hashing are then checked
 * with literal inputs. The cases that touch the disk each work under a TempDir of their own.
 */
#include "plugins/dropboxmanifest/manifest.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/temp_dir.h"

namespace dropboxmanifest {
namespace {

// The negative LastTime, the quotes in Exporter and the line feed in Table bring out the encoder's
// sign and escape handling. RecordFormat stays empty, which the golden text relies on.
Manifest sample() {
  Manifest m;
  m.Format = 1;
  m.File = "batch-00000007-1700000000.tar.gz";
  m.Seq = 7;
  m.PrevSeq = 6;
  m.Records = 3;
  m.FirstTime = 1700000000;
  m.LastTime = -5;
  m.Bytes = 10;
  m.SHA256 = std::string(64, 'a');
  m.Container = "targz";
  m.Exporter = "drop \"one\"";
  m.Table = "history\n";
  return m;
}

// The whole text is compared, so key names, field order and spacing are all fixed, and an empty
// RecordFormat must yield no line.
TEST(Manifest, GoldenText) {
  Manifest m = sample();
  const std::string want =
      "MyType = \"ArchiveDropboxBatch\"\n"
      "Format = 1\n"
      "File = \"batch-00000007-1700000000.tar.gz\"\n"
      "Seq = 7\n"
      "PrevSeq = 6\n"
      "Records = 3\n"
      "FirstRecordTime = 1700000000\n"
      "LastRecordTime = -5\n"
      "Bytes = 10\n"
      "SHA256 = \"" + std::string(64, 'a') + "\"\n"
      "Container = \"targz\"\n"
      "Exporter = \"drop \\\"one\\\"\"\n"
      "Table = \"history\\n\"\n";
  EXPECT_EQ(m.Encode(), want);  // 13 lines without a record format
  m.RecordFormat = "rovel";
  EXPECT_EQ(m.Encode(), want + "RecordFormat = \"rovel\"\n");
}

TEST(Manifest, Quoting) {
  struct tc {
    std::string text, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  // Each row is checked in both directions. Printable UTF-8 stays as it is, a byte that is not
  // valid UTF-8 becomes a hex escape, and unprintable code points are written by number: the bytes
  // c2 85 decode to U+0085, and f3 a0 80 81 to U+E0001, which needs the eight-digit form.
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.text;
    EXPECT_EQ(unquote(c.quoted), c.text) << c.quoted;
  }
  // Backquoted text is raw: the backslash and the n stay two characters.
  EXPECT_EQ(unquote("`raw\\n`"), "raw\\n");
  EXPECT_EQ(unquote("\"open"), std::nullopt);
  EXPECT_EQ(unquote("\"\\q\""), std::nullopt);
}

TEST(Manifest, WriteAndRead) {
  base::TempDir dir;
  const std::string batch = dir.path() + "/batch-1-2.tar.gz";
  Manifest m = sample();
  m.RecordFormat = "json";
  std::string synced;
  ASSERT_TRUE(Write(batch, m,
                    [&](const std::string& d) -> base::Status {
                      synced = d;
                      return {};
                    })
                  .has_value());
  EXPECT_EQ(synced, dir.path());
  EXPECT_FALSE(std::filesystem::exists(batch + ".manifest.tmp"));
  auto back = Read(batch);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(Path("x/b"), "x/b.manifest");

  auto missing = Read(dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));

  // A failed rename (the target is a non-empty directory) leaves neither the
  // temporary file nor a changed manifest.
  const std::string blocked = dir.path() + "/blocked";
  std::filesystem::create_directories(Path(blocked) + "/inside");
  EXPECT_FALSE(Write(blocked, m, nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(Path(blocked) + ".tmp"));
}

TEST(Manifest, LenientRead) {
  struct tc {
    std::string name, text;
    bool ok;
    Manifest want;
  };
  // Starts from a default Manifest with Format 1, so comparing whole objects also proves that
  // ignored lines left the other fields alone.
  auto with = [](auto f) {
    Manifest m;
    m.Format = 1;
    f(m);
    return m;
  };
  std::vector<tc> cases = {
      {"no Format", "Seq = 5\n", false, {}},
      {"Format 0", "Format = 0\n", false, {}},
      {"Format not a number", "Format = one\n", false, {}},
      {"any MyType", "MyType = \"Other\"\nFormat = 1\n", true, with([](Manifest&) {})},
      {"bare File", "Format = 1\nFile = batch.tar.gz\n", true, with([](Manifest& m) { m.File = "batch.tar.gz"; })},
      {"File with an opening quote only", "Format = 1\nFile = \"batch\n", true,
       with([](Manifest& m) { m.File = "\"batch"; })},
      {"exact key spelling", "Format = 1\nseq = 5\n", true, with([](Manifest&) {})},
      {"later line wins, CR dropped, no = ignored", "Format = 1\r\nSeq = 5\nSeq = 6\r\njunk\n", true,
       with([](Manifest& m) { m.Seq = 6; })},
      {"out of range clamps", "Format = 1\nSeq = 99999999999999999999999\nBytes = -99999999999999999999\n", true,
       with([](Manifest& m) {
         // The Seq text is above 2^64 - 1 and the Bytes text below -2^63, so each lands on its
         // type's limit instead of failing the parse.
         m.Seq = UINT64_MAX;
         m.Bytes = INT64_MIN;
       })},
      {"negative unsigned reads 0", "Format = 1\nPrevSeq = -3\nRecords = +4\n", true,
       with([](Manifest& m) { m.Records = 4; })},
      {"no final line feed", "Format = 1\nTable = \"t\"", true, with([](Manifest& m) { m.Table = "t"; })},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text, "/d/x.manifest");
    // This must stop the test on a mismatch, because the branches below read the value or the
    // error.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), "dropboxmanifest: /d/x.manifest is not a batch manifest") << c.name;
    }
  }
  // Leniency ends at size: Format is valid here, yet a 70000-character value fails the whole
  // parse.
  EXPECT_FALSE(Parse("Format = 1\nFile = " + std::string(70000, 'x') + "\n", "p").has_value());
}

TEST(Manifest, HashFile) {
  base::TempDir dir;
  const std::string p = dir.path() + "/f";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is hashed.
  std::ofstream(p) << "abc";
  auto h = HashFile(p);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h->size, 3);
  EXPECT_FALSE(HashFile(dir.path() + "/none").has_value());
}

}  // namespace
}  // namespace dropboxmanifest
