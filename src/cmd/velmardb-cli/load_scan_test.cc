// The load scanner against the full parse: over generated job records and
// mutations of them (random bytes, quotes, escapes, comments, blank lines,
// duplicate, missing and recased key attributes, expressions in place of
// literals), every record the scanner decides is decided exactly as the full
// parse decides it: the same write or skip, key, table, message and text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/velmardb-cli/load.h"
#include "cmd/velmardb-cli/load_scan.h"
#include "rovel/record.h"

namespace cli {
namespace {

std::string jobRecord(std::mt19937_64& rng, int i) {
  static const char* owners[] = {"alice", "bob", "carol"};
  const char* o = owners[rng() % 3];
  std::string s;
  s += "MyType = \"Job\"\n";
  s += fmt::format("GlobalJobId = \"submit01.example.org#{}.{}#1767000000\"\n", 1000 + i / 10, i % 10);
  s += fmt::format("ClusterId = {}\nProcId = {}\n", 1000 + i / 10, i % 10);
  s += fmt::format("Owner = \"{}\"\nCmd = \"/home/{}/bin/simulate\"\n", o, o);
  s += fmt::format("QDate = {}\nRequestMemory = {}\nDiskUsage = {}.5\nNiceUser = false\n", 1767000000 + i,
                   1024 << (i % 4), i % 100);
  s += "Requirements = TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory\n";
  s += "Rank = TARGET.KFlops\n";
  return s;
}

// Whole lines put in, each hard for one rule of the scanner.
const char* const kLines[] = {
    "globaljobid = \"other.example.org#1\"",  // the key again, in another case
    "GLOBALJOBID = 17",
    "Key = \"given\"",
    "key = 5",
    "KEY = \"a\" + \"b\"",
    "GlobalJobId = \"with \\\"escaped\\\" quotes\"",
    "GlobalJobId = \"\"",
    "GlobalJobId = strcat(\"a\", \"b\")",
    "MyType = \"Machine\"",
    "mytype = 3",
    "MyType = \"9lives\"",
    "# a comment line",
    "   ",
    "// a line comment",
    "/* a block comment",
    "*/",
    "A = 1 /* inline */ + 2",
    "A = 1 // trailing",
    "B = \"unterminated",
    "C = 'quoted name'",
    "D == 3",
    "= 4",
    "no equals sign here",
    "E = ;",
    "F = 1; G = 2",
    "H = [ x = 1 ]",
    "I = { 1, 2 }",
    "J = TARGET.Memory >= RequestMemory &&",
    "K = (1 + 2",
    "L = 1 + + 2",
    "M = ifThenElse(x, 1, 2)",
    "N = x ? 1 : 2",
    "O = -5",
    "P = 0x1F",
    "Q = 007",
    "R = 99999999999999999999",
    "S = 1e400",
    "T = undefined",
    "U = error",
    "true = 1",
    "V = \"tab\there\"",
    "W = \xc3\xa9t\xc3\xa9",
    "X = a.b.c",
    "Y = MY.Owner =?= \"alice\"",
    "Z = \"back\\\\slash\"",
    "Requirements = TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory",
};

const char kBytes[] = "\"'\\/*#=;[]{}\t\r  abcXYZ019-+.()!<>&|?:\n\xc3";

std::string mutate(std::string s, std::mt19937_64& rng) {
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < n; ++k) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 1: s.erase(at, rng() % 6); break;
      case 2: {
        // A whole line in, at a line start.
        const size_t nl = s.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t start = nl == std::string::npos || at == 0 ? 0 : nl + 1;
        s.insert(start, std::string(kLines[rng() % std::size(kLines)]) + "\n");
        break;
      }
      case 3: {
        // The key line out.
        const size_t p = s.find("GlobalJobId");
        if (p != std::string::npos) s.erase(p, s.find('\n', p) - p + 1);
        break;
      }
      case 4: {
        // A line doubled.
        const size_t nl = s.find('\n', at);
        const size_t start = s.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t b = start == std::string::npos || at == 0 ? 0 : start + 1;
        if (nl != std::string::npos && nl > b) s.insert(b, s.substr(b, nl - b + 1));
        break;
      }
      case 5: s[at < s.size() ? at : 0] = static_cast<char>(rng() % 256); break;
      default: {
        // A random case change of a name.
        const size_t p = s.find("GlobalJobId");
        if (p != std::string::npos) s[p + rng() % 11] ^= 0x20;
        break;
      }
    }
  }
  return s;
}

struct outcome {
  bool decided = false;
  preparedRecord p;
  std::string text;
};

outcome byParse(const std::string& text, const std::string& keyAttr, bool byType) {
  TableChooser choose = [&](const rovel::Rovel& r) { return byType ? tableForType(r, "ads") : std::string("ads"); };
  outcome o;
  recordText r{text, 1, false};
  prepareRecord(r, keyAttr, choose, nullptr, o.p);
  o.decided = true;
  o.text = r.text;
  return o;
}

outcome byScan(const std::string& text, const std::string& keyAttr, bool byType) {
  outcome o;
  recordText r{text, 1, false};
  o.decided = scanOldRecord(r, keyAttr, scanRouting{byType, "ads"}, o.p);
  o.text = r.text;
  return o;
}

// Counts of records the scanner decided; a difference fails the test.
int compare(const std::string& text, const std::string& keyAttr, bool byType) {
  const outcome s = byScan(text, keyAttr, byType);
  if (!s.decided) {
    EXPECT_EQ(s.text, text) << "a declined record was changed";
    return 0;
  }
  const outcome f = byParse(text, keyAttr, byType);
  EXPECT_EQ(static_cast<int>(s.p.what), static_cast<int>(f.p.what)) << text;
  EXPECT_EQ(s.p.why, f.p.why) << text;
  EXPECT_EQ(s.p.key, f.p.key) << text;
  EXPECT_EQ(s.p.table, f.p.table) << text;
  EXPECT_EQ(s.text, f.text) << text;
  return 1;
}

TEST(LoadScan, DecidesEveryPlainJobRecordAsTheParseDoes) {
  std::mt19937_64 rng(7);
  for (bool byType : {false, true}) {
    int decided = 0;
    for (int i = 0; i < 300; ++i) decided += compare(jobRecord(rng, i), "GlobalJobId", byType);
    // The usual record is the scanner's: none of them left to the parse.
    EXPECT_EQ(decided, 300) << byType;
  }
}

TEST(LoadScan, EveryLineKindDecidedAsTheParseDecides) {
  std::mt19937_64 rng(11);
  const std::string base = jobRecord(rng, 3);
  for (const char* keyAttr : {"GlobalJobId", "Key", "MyType", "Name", "Global Job"}) {
    for (bool byType : {false, true}) {
      for (const char* line : kLines) {
        // At the start, in the middle and at the end of the record.
        const size_t mid = base.find("Owner");
        for (const std::string& t : {std::string(line) + "\n" + base, base.substr(0, mid) + line + "\n" + base.substr(mid),
                                     base + line + "\n"})
          compare(t, keyAttr, byType);
        if (HasFailure()) return;
      }
    }
  }
}

TEST(LoadScan, MutatedRecordsDecidedAsTheParseDecides) {
  std::mt19937_64 rng(2027);
  int decided = 0, total = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string t = mutate(jobRecord(rng, i), rng);
    const bool byType = (i % 3) == 0;
    decided += compare(t, i % 5 == 0 ? "key" : "GlobalJobId", byType);
    ++total;
    if (HasFailure()) return;
  }
  // Mutations leave many records plain: the comparison covered the scanner's
  // decisions, not only its refusals to decide.
  EXPECT_GT(decided, total / 5);
  EXPECT_LT(decided, total);
}

}  // namespace
}  // namespace cli
