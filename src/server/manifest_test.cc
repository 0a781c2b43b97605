/*
 * Checks the manifest text, its parsers and the file handling around them. Most tests walk a table
 * of cases and print the case's name or text on a mismatch, so a new rule usually needs only a new
 * row. sample() supplies the valid Manifest that the writing tests alter, and the tests that touch
 * files each work in a temporary directory of their own. Encoding is compared as exact text, while
 * the reading cases show which damage is tolerated and which is refused.
 */
#include "server/manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "base/read_file.h"
#include "base/temp_dir.h"

namespace server {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point at(std::int64_t unixSeconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// GoldenText spells out these values in its expected strings, so a change here must be made there
// too.
Manifest sample() {
  Manifest m;
  m.Format = 1;
  m.File = "velmardb-20240305T060708Z.zuva";
  m.Created = at(1709618828);  // 2024-03-05T06:07:08Z
  m.Bytes = 123456;
  m.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // Finer than the three decimals written, so it encodes as 1.235 and would not survive a round
  // trip.
  m.Duration = 1234567890ns;
  m.Tables = {"ads", "jobs"};
  m.SkippedArchives = {"history"};
  return m;
}

TEST(Manifest, GoldenText) {
  struct Case {
    const char* name;
    Manifest m;
    const char* want;
  };
  Manifest noArchives = sample();
  noArchives.SkippedArchives.clear();
  noArchives.Created = at(1709618828) + 900ms;  // fractions are dropped
  noArchives.Duration = 0ns;
  Manifest odd = sample();
  // Mixes the kinds of character that quoting treats differently: quote, backslash and tab get
  // short escapes, the control byte becomes \x01, and the two UTF-8 bytes of a printable letter
  // stay as they are.
  odd.File = "a\"b\\c\td\x01\xc3\xa9";
  odd.Tables = {"t\"q"};
  // 0.001999999 s must come out as 0.002, which shows that the encoder rounds instead of cutting
  // off.
  odd.Duration = 1999999ns;
  const Case cases[] = {
      {"full", sample(),
       "Format = 1\n"
       "File = \"velmardb-20240305T060708Z.zuva\"\n"
       "Created = \"2024-03-05T06:07:08Z\"\n"
       "Bytes = 123456\n"
       "SHA256 = \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
       "DurationSeconds = 1.235\n"
       "Tables = { \"ads\", \"jobs\" }\n"
       "SkippedArchives = { \"history\" }\n"},
      {"no archives", noArchives,
       "Format = 1\n"
       "File = \"velmardb-20240305T060708Z.zuva\"\n"
       "Created = \"2024-03-05T06:07:08Z\"\n"
       "Bytes = 123456\n"
       "SHA256 = \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
       "DurationSeconds = 0.000\n"
       "Tables = { \"ads\", \"jobs\" }\n"
       "SkippedArchives = {  }\n"},
      {"escapes", odd,
       "Format = 1\n"
       "File = \"a\\\"b\\\\c\\td\\x01\xc3\xa9\"\n"
       "Created = \"2024-03-05T06:07:08Z\"\n"
       "Bytes = 123456\n"
       "SHA256 = \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
       "DurationSeconds = 0.002\n"
       "Tables = { \"t\\\"q\" }\n"
       "SkippedArchives = { \"history\" }\n"},
  };
  // The whole text is compared, so key order, spacing and the final newline are fixed as well.
  for (const auto& c : cases) EXPECT_EQ(c.m.Encode(), c.want) << c.name;
}

TEST(Manifest, WriteReadRoundTrip) {
  base::TempDir dir;
  const std::string snap = dir.path() + "/velmardb-20240305T060708Z.zuva";
  Manifest m = sample();
  m.Duration = 1234000000ns;  // what three decimals keep
  m.File = "a\"b\\c\td\x01\xc3\xa9";
  m.Tables = {"ads", "jobs-2", "t\"q"};
  ASSERT_TRUE(writeManifest(snap, m).has_value());

  auto back = ReadManifest(snap);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The defaulted operator== compares every field, so a field added to Manifest but not to the
  // writer and reader fails here once the sample sets it.
  EXPECT_EQ(*back, m);

  struct stat sb {};
  ASSERT_EQ(::stat((snap + ".manifest").c_str(), &sb), 0);
  // Looks only for bits beyond 0640, because the process umask may have removed some of the
  // allowed ones.
  EXPECT_EQ(sb.st_mode & 0777 & ~0640u, 0u) << "more than owner read-write and group read";
  auto entries = base::PosixFs().ListDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  // The one entry is the manifest itself; the snapshot file is never created, as writeManifest
  // only uses its path.
  ASSERT_EQ(entries->size(), 1u) << "no temporary file left";
}

// "{  }" must read back as no names at all, not as one empty name.
TEST(Manifest, EmptyArchiveListReadsBackEmpty) {
  base::TempDir dir;
  const std::string snap = dir.path() + "/s.zuva";
  Manifest m = sample();
  m.SkippedArchives.clear();
  ASSERT_TRUE(writeManifest(snap, m).has_value());
  auto back = ReadManifest(snap);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->SkippedArchives.empty());
}

TEST(Manifest, ReadCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantErr;  // empty: reads
    std::int64_t bytes = 0;
    std::int64_t format = 0;
    // Set where the text holds no usable Created value, which must leave the field at the epoch.
    bool zeroCreated = false;
    std::chrono::nanoseconds duration{0};
  };
  // Values that are no number fall back to zero, and numbers too large stop at the nearest 64-bit
  // bound. The last row's line of 70,009 characters is longer than a 65,536-byte read, so the
  // limit has to hold across the joined pieces of a line.
  const Case cases[] = {
      {"no format line", "Bytes = 5\n", "is not a snapshot manifest"},
      {"format zero", "Format = 0\n", "is not a snapshot manifest"},
      {"bytes not decimal", "Format = 1\nBytes = 12ab\n", "", 0, 1},
      {"bytes out of range", "Format = 1\nBytes = 99999999999999999999\n", "", INT64_MAX, 1},
      {"negative out of range", "Format = -99999999999999999999\n", "", 0, INT64_MIN},
      {"created unparsable", "Format = 1\nCreated = \"yesterday\"\n", "", 0, 1, true},
      {"unknown keys and lines without '='", "junk\nFormat=2\nColour = blue\n", "", 0, 2, true},
      {"duration truncated to ns", "Format = 1\nDurationSeconds = 1.0000000019\n", "", 0, 1, true, 1000000001ns},
      {"duration not a number keeps zero", "Format = 1\nDurationSeconds = nan\n", "", 0, 1, true},
      {"crlf lines", "Format = 1\r\nBytes = 7\r\n", "", 7, 1, true},
      {"last line without newline", "Bytes = 3\nFormat = 1", "", 3, 1, true},
      {"line too long", "Format = 1\nTables = " + std::string(70000, 'x') + "\n", "line too long"},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    const std::string snap = dir.path() + "/s.zuva";
    // Each case reuses the same path; opening the stream truncates what the previous case wrote.
    writeText(snap + ".manifest", c.text);
    auto m = ReadManifest(snap);
    if (!c.wantErr.empty()) {
      // An ASSERT ends the whole test, so later rows do not run after this failure. It is needed
      // because error() is read next.
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_NE(m.error().message().find(c.wantErr), std::string::npos) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Bytes, c.bytes) << c.name;
    EXPECT_EQ(m->Format, c.format) << c.name;
    if (c.zeroCreated) {
      EXPECT_EQ(m->Created, std::chrono::system_clock::time_point{}) << c.name;
    }
    EXPECT_EQ(m->Duration, c.duration) << c.name;
  }
}

TEST(Manifest, WriterRefusesWhatTheReaderWould) {
  base::TempDir dir;
  const std::string snap = dir.path() + "/s.zuva";
  Manifest m = sample();
  // 600 names of at least 121 characters, with quotes and separators, make a Tables line of about
  // 75,000 characters, above the limit of 65,535.
  for (int i = 0; i < 600; ++i) m.Tables.push_back(std::string(120, 'a') + std::to_string(i));
  auto st = writeManifest(snap, m);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("line too long"), std::string::npos);
  auto entries = base::PosixFs().ListDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  // An empty directory shows that the length is checked before the temporary file is created.
  EXPECT_TRUE(entries->empty());
}

TEST(Manifest, MissingManifestIsNotFound) {
  base::TempDir dir;
  auto m = ReadManifest(dir.path() + "/none.zuva");
  ASSERT_FALSE(m.has_value());
  // Tests the cause and not the wording, so callers can tell a missing manifest from a damaged
  // one.
  EXPECT_TRUE(base::Is(m.error(), base::ErrNotFound)) << m.error().message();
}

TEST(Manifest, MissingFormatNamesThePath) {
  base::TempDir dir;
  const std::string snap = dir.path() + "/s.zuva";
  writeText(snap + ".manifest", "File = \"s.zuva\"\n");
  auto m = ReadManifest(snap);
  ASSERT_FALSE(m.has_value());
  // Compares the full message, so the path named must be the manifest's and not the snapshot's.
  EXPECT_EQ(m.error().message(), "server: " + snap + ".manifest is not a snapshot manifest");
}

TEST(Manifest, ParseAdList) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Braces are optional and empty pieces vanish. A piece that does not unquote is kept as it
  // stands, so the unterminated name still has its leading quote.
  const Case cases[] = {
      {"{  }", {}},
      {"", {}},
      {"{}", {}},
      {"{ \"a\", \"b\" }", {"a", "b"}},
      {"  { \"a\" ,, \"b\" }  ", {"a", "b"}},
      {"a, b", {"a", "b"}},
      {"{ \"x\\\"y\" }", {"x\"y"}},
      {"{ \"unterminated }", {"\"unterminated"}},
      {"{ `raw` }", {"raw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAdList(c.text), c.want) << c.text;
}

TEST(Manifest, Unquote) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;
  };
  // Every backslash is doubled for the C++ literal, so the parser sees \x41 and \101, both the
  // letter A. The refused rows cover a surrogate, an unknown escape, a bare inner quote, a missing
  // end quote, unquoted text and an octal value above 255.
  const Case cases[] = {
      {"\"plain\"", true, "plain"},
      {"\"a\\tb\\n\\\\\\\"\"", true, "a\tb\n\\\""},
      {"\"\\x41\\101\\u00e9\\U0001F600\"", true, "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\\xff\"", true, "\xff"},
      {"\"\\ud800\"", false, ""},
      {"\"\\q\"", false, ""},
      {"\"a\"b\"", false, ""},
      {"\"open", false, ""},
      {"plain", false, ""},
      {"\"\\400\"", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(unquoteText(c.text, out), c.ok) << c.text;
    // After a refusal out may hold part of the text, so its contents are compared only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

TEST(Manifest, ParseRFC3339) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t unixSeconds = 0;
  };
  // February 30 fails on the table of month lengths, February 29 of 2023 on the leap year check.
  // The row without a zone is only 19 characters long and fails on length.
  const Case cases[] = {
      {"2024-03-05T06:07:08Z", true, 1709618828},
      {"2024-03-05T07:07:08+01:00", true, 1709618828},
      {"2024-03-05T06:07:08.75Z", true, 1709618828},
      {"1970-01-01T00:00:00Z", true, 0},
      {"2024-02-30T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2024-03-05 06:07:08Z", false},
      {"2024-03-05T06:07:08", false},
      {"2024-03-05T24:00:00Z", false},
      {"2024-03-05T06:07:08Zjunk", false},
  };
  for (const auto& c : cases) {
    std::chrono::system_clock::time_point t{};
    EXPECT_EQ(parseRFC3339(c.text, t), c.ok) << c.text;
    if (c.ok) {
      // Flooring to seconds drops the .75 of the fraction case, so that row shows the fraction is
      // accepted but not its value.
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(), c.unixSeconds) << c.text;
    }
  }
}

// Both files exist at once and share a process id, so only the counter can keep their names apart.
TEST(Manifest, TempFilesAreExclusiveAndDistinct) {
  base::TempDir dir;
  const std::string target = dir.path() + "/p.zuva";
  auto a = createTempBeside(target, kSnapshotFileMode);
  auto b = createTempBeside(target, kSnapshotFileMode);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->path, b->path);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(a->path.rfind(target + ".tmp.", 0), 0u) << a->path;
  (void)base::PosixFs().Close(a->fd);
  (void)base::PosixFs().Close(b->fd);
}

}  // namespace
}  // namespace server
