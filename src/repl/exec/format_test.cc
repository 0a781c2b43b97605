/*
 * Checks the text forms of a statement result: format names, the table, JSON lines, both record
 * syntaxes, display widths, real cells written in plain digits, durations and repeated headings.
 * Most tests build a `Result` by hand, render it to a string and compare that with the full
 * expected text, so padding, trailing spaces and final newlines are part of the contract. Several
 * tests alter one result between renderings to show which of its parts the writer prefers. Hard
 * cell texts are instead parsed back and compared with the original.
 */
#include "repl/exec/format.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rovel/json.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {
namespace {

using ::testing::ElementsAre;

// Taking r by const reference selects the overload that leaves the result intact, so a test can
// print it again in another format. The overload taking an rvalue would empty the rows and
// records.
std::string print(const Result& r, Format f) {
  std::ostringstream os;
  FormatResult(os, r, f);
  return os.str();
}

// IsSelect has to be set, since without it FormatResult prints the note and ignores the rows. Row
// lengths are not checked against the headings, which lets tests pass short rows.
Result rows(std::vector<std::string> cols, std::vector<std::vector<std::string>> rs) {
  Result r;
  r.IsSelect = true;
  r.Columns = std::move(cols);
  r.Rows = std::move(rs);
  return r;
}

// Text that does not parse fails the test but yields an empty record, so the caller goes on
// without dereferencing an error. The streamed message is evaluated only on failure, when there is
// an error to read.
rovel::RovelPtr rec(std::string_view text) {
  auto r = rovel::Parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? *r : rovel::Rovel::New();
}

TEST(ParseFormat, Names) {
  struct Case {
    const char* text;
    Format f;
  };
  const Case cases[] = {
      {"", Format::Table},         {"  \t", Format::Table},      {"table", Format::Table},
      {"TABLE", Format::Table},    {"json", Format::JSON},       {"JSONL", Format::JSON},
      {"rovel", Format::Rovel},    {"rovel-old", Format::Rovel}, {"Old", Format::Rovel},
      {" Rovel-NEW\n", Format::RovelNew}, {"new", Format::RovelNew}, {"arrow", Format::Arrow},
      {"Arrows", Format::Arrow},   {"ipc", Format::Arrow},
  };
  for (const auto& c : cases) {
    auto f = ParseFormat(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(*f, c.f) << c.text;
  }
  // The message quotes the text as given, with its blanks and capitals, not the trimmed lower-case
  // copy used for matching.
  auto bad = ParseFormat(" CSV\t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown format \" CSV\\t\" (want table, json, rovel, rovel-new, or arrow)");
}

TEST(FormatString, Names) {
  EXPECT_STREQ(String(Format::Table), "table");
  EXPECT_STREQ(String(Format::JSON), "json");
  EXPECT_STREQ(String(Format::Rovel), "rovel");
  EXPECT_STREQ(String(Format::RovelNew), "rovel-new");
  EXPECT_STREQ(String(Format::Arrow), "arrow");
  // Format has a fixed underlying type of int, so these casts are well defined and reach the
  // default label.
  EXPECT_STREQ(String(static_cast<Format>(7)), "table");
  EXPECT_STREQ(String(static_cast<Format>(-1)), "table");
}

// The widths are 8 (longname) and 4 (Cpus). The last column is padded too, hence the trailing
// blanks in the expected text.
TEST(FormatTable, Golden) {
  Result r = rows({"Name", "Cpus"}, {{"a", "4"}, {"longname", "16"}});
  const std::string want =
      "Name     | Cpus\n"
      "---------+-----\n"
      "a        | 4   \n"
      "longname | 16  \n"
      "(2 rows)\n";
  EXPECT_EQ(print(r, Format::Table), want);
  EXPECT_EQ(print(r, Format::Arrow), want);  // Arrow asked of the text writer: a table
  EXPECT_EQ(print(r, static_cast<Format>(9)), want);
}

TEST(FormatTable, EdgeCases) {
  EXPECT_EQ(print(rows({}, {}), Format::Table), "(no columns)\n");
  EXPECT_EQ(print(rows({"Key"}, {}), Format::Table), "Key\n---\n(0 rows)\n");
  Result one = rows({"Heading", "b"}, {{"x", "y"}});
  // Under a second but at least a millisecond, the time is rounded to a multiple of 10000 ns:
  // 1234567 becomes 1230000, shown as 1.23ms.
  one.Duration = 1234567;
  EXPECT_EQ(print(one, Format::Table), "Heading | b\n--------+--\nx       | y\n(1 row in 1.23ms)\n");
  // Widths count the columns a terminal gives: "é" is one.
  EXPECT_EQ(print(rows({"n"}, {{"\xC3\xA9\xC3\xA9"}, {"a"}}), Format::Table), "n \n--\n\xC3\xA9\xC3\xA9\na \n(2 rows)\n");
  // A short row prints only its cells.
  EXPECT_EQ(print(rows({"a", "b"}, {{"1"}}), Format::Table), "a | b\n--+--\n1\n(1 row)\n");
}

TEST(DisplayWidth, ByTerminalColumns) {
  struct Case {
    std::string text;
    size_t width;
  };
  // The literal holding \xFF is split in two because a hex escape takes in every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", 12},  // "Zoë Ångström"
      {"12\xC2\xB5s", 4},                            // "12µs"
      {"e\xCC\x81", 1},                              // "e" and a combining acute accent
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},                // two wide characters
      {"a\xFF" "b", 3},                               // an invalid byte counts one
      {"\xE6\x97", 2},                               // so does a cut-off sequence, byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

// The owner name takes 12 columns but 15 bytes, as three of its letters need two bytes each.
// Padding by bytes would widen the column to 15 and break the alignment.
TEST(FormatTable, AlignsByDisplayWidth) {
  const std::string want =
      "Owner        | t    \n"
      "-------------+------\n"
      "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m | 12\xC2\xB5s \n"
      "plain        | 1.5ms\n"
      "(2 rows)\n";
  EXPECT_EQ(print(rows({"Owner", "t"}, {{"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "12\xC2\xB5s"}, {"plain", "1.5ms"}}),
                  Format::Table),
            want);
}

// The point moves right by the exponent. 1.2345675e+06 has eight digits and 1 + 6 = 7 of them are
// whole, giving 1234567.5; 3.29472e+06 has six digits, so one zero is added.
TEST(TableCell, ExponentFormWrittenOut) {
  struct Case {
    std::string cell;
    std::string shown;
  };
  const Case cases[] = {
      {"1.2345679e+07", "12345679"},
      {"3.29472e+06", "3294720"},
      {"-1e+06", "-1000000"},
      {"1.2345675e+06", "1234567.5"},
      {"9.007199254740993e+15", "9007199254740993"},
      {"1.5e+20", "150000000000000000000"},
      // Left as they are: beyond 1e21, negative exponents, and what is not such a number.
      {"1e+21", "1e+21"},
      {"1.5e-07", "1.5e-07"},
      {"12345", "12345"},
      {"abc", "abc"},
      {"e+5", "e+5"},
      {"1.e+5", "1.e+5"},
      {"12e+5", "12e+5"},
      {"1e+", "1e+"},
      {"1e+5x", "1e+5x"},
      {"NaN", "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(tableCell(c.cell), c.shown) << c.cell;
}

// The owner 1e+05 looks like a real but is a string in its record, so it stays. Widths come from
// the rewritten cells: the second column is 8 wide for 12345679, not 13 for its exponent form.
TEST(FormatTable, RealsInPlainDigitsStringsUnchanged) {
  Result r = rows({"Owner", "SUM(v)"}, {{"1e+05", "1.2345679e+07"}, {"o2", "3.29472e+06"}});
  // Records are matched to rows by index, so one is pushed for each row, in the same order.
  r.Projected.emplace();
  for (size_t i = 0; i < 2; ++i) {
    auto out = rovel::Rovel::New();
    out->InsertAttrString("Owner", r.Rows[i][0]);
    out->InsertAttrFloat("SUM(v)", i == 0 ? 12345679.0 : 3294720.0);
    r.Projected->push_back(out);
  }
  EXPECT_EQ(print(r, Format::Table),
            "Owner | SUM(v)  \n"
            "------+---------\n"
            "1e+05 | 12345679\n"
            "o2    | 3294720 \n"
            "(2 rows)\n");
  // Without records behind the rows nothing says a cell is a number: it stays.
  r.Projected.reset();
  EXPECT_NE(print(r, Format::Table).find("1.2345679e+07"), std::string::npos);
}

TEST(FormatMessage, NoteAndDuration) {
  Result r;
  r.Note = "DELETE 3";
  EXPECT_EQ(print(r, Format::Table), "DELETE 3\n");
  EXPECT_EQ(print(r, Format::JSON), "DELETE 3\n");
  r.Duration = 1234567;
  EXPECT_EQ(print(r, Format::Rovel), "DELETE 3 (1.23ms)\n");
}

// Keys are compared by byte, case included: B and b are separate members and B sorts first, while
// the second b replaces the cell of the first. A short row gives only the members it has cells
// for.
TEST(FormatJSON, RowsGolden) {
  Result r = rows({"b", "a", "B", "b", "html", "ctl"},
                  {{"1", "x", "2", "last", "<a href='x'>&amp;</a> \xE2\x80\xA8 \xE2\x80\xA9", "t\tn\nq\"s\\ \x01 \x7f"},
                   {"bad \xFF\xC3 end", "2"},
                   {}});
  EXPECT_EQ(print(r, Format::JSON),
            "{\"B\":\"2\",\"a\":\"x\",\"b\":\"last\",\"ctl\":\"t\\tn\\nq\\\"s\\\\ \\u0001 \x7f\","
            "\"html\":\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e \\u2028 \\u2029\"}\n"
            "{\"a\":\"2\",\"b\":\"bad \\ufffd\\ufffd end\"}\n"
            "{}\n");
}

TEST(FormatJSON, RecordsBeforeRows) {
  Result r = rows({"n"}, {{"1"}});
  r.Ads = std::vector<rovel::RovelPtr>{rec("[n = 1; s = \"<\"; _velmar_priv_x = 2]")};
  EXPECT_EQ(print(r, Format::JSON), "{\"_velmar_priv_x\":2,\"n\":1,\"s\":\"\\u003c\"}\n");
  r.Projected = std::vector<rovel::RovelPtr>{};
  EXPECT_EQ(print(r, Format::JSON), "");  // present and empty wins over Ads and Rows
  EXPECT_EQ(print(r, Format::Rovel), "");
  EXPECT_EQ(print(r, Format::RovelNew), "");
  auto nan = rovel::Rovel::New();
  // JSON has no NaN, so this record's line becomes an error object and the next record is still
  // written.
  nan->InsertAttrFloat("x", std::nan(""));
  r.Projected = std::vector<rovel::RovelPtr>{nan, rec("[y = 1]")};
  EXPECT_EQ(print(r, Format::JSON),
            "{\"error\":\"json: unsupported value: NaN\"}\n{\"y\":1}\n");
}

// Unlike the JSON members, headings here are matched without regard to case, so Name and name
// become one attribute in the place of the first.
TEST(FormatRovel, RowsGolden) {
  Result r = rows({"Name", "Cpus", "name"}, {{"alice", "4", "carol"}, {"bob"}});
  // Column order; a heading repeated in any case keeps its first spelling, last cell.
  EXPECT_EQ(print(r, Format::RovelNew), "[Name = \"carol\"; Cpus = \"4\"]\n[Name = \"bob\"]\n");
  EXPECT_EQ(print(r, Format::Rovel), "Name = \"carol\"\nCpus = \"4\"\n\nName = \"bob\"\n\n");
}

TEST(FormatRovel, RecordsWithPrivateAttributes) {
  Result r = rows({"n"}, {{"1"}});
  // The records win over the row, and their values keep their types: 2.5 is printed as a number,
  // where a row's cell would be a quoted string.
  r.Ads = std::vector<rovel::RovelPtr>{rec("[n = 1; _velmar_priv_x = 2]"), rec("[m = 2.5]")};
  EXPECT_EQ(print(r, Format::RovelNew), "[_velmar_priv_x = 2; n = 1]\n[m = 2.5]\n");
  EXPECT_EQ(print(r, Format::Rovel), "_velmar_priv_x = 2\nn = 1\n\nm = 2.5\n\n");
}

// Cell texts with quotes, backslashes, braces, && and line breaks come back unchanged
// from the record text and the JSON forms.
TEST(FormatRovel, HardTextsReadBack) {
  const std::vector<std::string> texts = {"say \"hi\"", "back\\slash", "{a, b}", "x && y", "two\nlines",
                                          "tab\tand \\\" both", "[a = 1]", "ends in \\"};
  for (const auto& t : texts) {
    Result r = rows({"v"}, {{t}});
    std::string nw = print(r, Format::RovelNew);
    ASSERT_FALSE(nw.empty());
    // Drops the newline the writer puts after each record, leaving only the record for the parser.
    nw.pop_back();
    auto back = rovel::Parse(nw);
    ASSERT_TRUE(back) << nw << ": " << back.error().message();
    EXPECT_EQ(*(*back)->EvaluateAttrString("v"), t) << nw;

    std::string old = print(r, Format::Rovel);
    if (old.starts_with("# ")) {
      // Refused with the reason rather than written so that it would read back wrong.
      EXPECT_TRUE(t.find('\n') != std::string::npos || t.ends_with("\\")) << old;
      continue;
    }
    ASSERT_TRUE(old.ends_with("\n\n")) << old;
    // In the old syntax a record ends with its own line break and a blank line, so two characters
    // go.
    old.resize(old.size() - 2);
    auto oldBack = rovel::ParseOld(old);
    ASSERT_TRUE(oldBack) << old << ": " << oldBack.error().message();
    EXPECT_EQ(*(*oldBack)->EvaluateAttrString("v"), t) << old;

    auto rr = rovel::Rovel::New();
    std::string json = print(r, Format::JSON);
    json.pop_back();
    ASSERT_TRUE(rovel::UnmarshalJSON(*rr, json)) << json;
    EXPECT_EQ(*rr->EvaluateAttrString("v"), t) << json;
  }
}

// The step is chosen by size before rounding, and halves go up: 999500 is rounded to a multiple of
// 1000 and becomes 1ms. 12344999 is 4999 past a multiple of 10000 and goes down to 12.34ms.
// Rounding the largest value up would overflow, so it stays as it is.
TEST(FmtDuration, Rounding) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1499, "1µs"},
      {1500, "2µs"},
      {12345, "12µs"},
      {999499, "999µs"},
      {999500, "1ms"},
      {1234567, "1.23ms"},
      {12345678, "12.35ms"},
      {12344999, "12.34ms"},
      {999999999, "1s"},
      {1000000000, "1s"},
      {1234567890, "1.235s"},
      {1500000000, "1.5s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.ns), c.text) << c.ns;
}

// The result is a set in byte order, so B comes before a, and a heading repeated in the same
// spelling appears once.
TEST(RepeatedHeaders, Cases) {
  auto r = repeatedHeaders({"Owner", "owner", "Cpus"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre("Owner", "owner"));
  auto same = repeatedHeaders({"a", "a", "b", "B", "c"});
  ASSERT_TRUE(same.has_value());
  EXPECT_THAT(*same, ElementsAre("B", "a", "b"));
  EXPECT_FALSE(repeatedHeaders({"a", "b", "c"}).has_value());
  EXPECT_FALSE(repeatedHeaders({}).has_value());
}

}  // namespace
}  // namespace repl
