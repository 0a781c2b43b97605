/*
 * Checks old-syntax parsing from the outside in: tables of whole records and single expressions
 * are parsed and compared as compact tree text, with failures turned into strings of the same
 * form. Direct tests then pin the rewritten text, the error wrapping, the line scanner and the
 * lone-string reader, whose details the tree text would hide.
 */
#include "rovel/parser/old_syntax.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/format.h"

namespace rovel::parser {
namespace {

// The tree record's compact text, or "ERROR: message".
std::string OldRecord(std::string_view text) {
  auto r = ParseOldRovel(text);
  if (!r) return "ERROR: " + r.error().message();
  return (*r)->String();
}

std::string OldExpr(std::string_view text) {
  auto e = ParseExprOld(text);
  if (!e) return "ERROR: " + e.error().message();
  return (*e)->String();
}

// The views point at string literals, which live for the whole program, so the cases stay valid
// after the tables are registered.
struct Case {
  std::string_view text;
  std::string_view want;  // compact tree text, or a prefix of "ERROR: ..."
};
// GoogleTest finds this by argument-dependent lookup and uses it to show a case's parameter, with
// the text quoted.
void PrintTo(const Case& c, std::ostream* os) { *os << base::Quote(c.text); }

// An expected error is compared as a prefix, so a case can stop at "parse error" and leave out the
// details after it. Trees must match in full.
bool Matches(const std::string& got, std::string_view want) {
  if (want.starts_with("ERROR: ")) return got.starts_with(want);
  return got == want;
}

class OldRecordCase : public ::testing::TestWithParam<Case> {};
TEST_P(OldRecordCase, Parses) {
  const std::string got = OldRecord(GetParam().text);
  EXPECT_TRUE(Matches(got, GetParam().want)) << "got: " << got;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OldRecordCase,
    ::testing::Values(
        Case{"", "[]"},
        Case{"\n\n  \n# comment\n// only\n/* c */\n", "[]"},
        Case{"A = 1\nB = \"x\"", "[A = 1; B = \"x\"]"},
        Case{"A = 1\r\nB = 2\r\n", "[A = 1; B = 2]"},
        Case{"A = 1 // note", "[A = 1]"},
        Case{"A = \"a//b\"", "[A = \"a//b\"]"},
        Case{"A = 'x//y'", "[A = 'x//y']"},
        Case{"A = 1 /* c */ + 2", "[A = (1 + 2)]"},
        Case{"A = 1 /* open\nB = 2", "[A = 1; B = 2]"},
        Case{"/* start\nA = 1\n*/\nB = 2", "[B = 2]"},
        Case{"/* start\nA = 1\n*/ C = 3\nB = 2", "ERROR: error parsing old Rovel format: parse error"},
        Case{"  # A = 1\nB = 2", "[B = 2]"},
        Case{"A = \"C:\\dir\\\"\nB = 1", "[A = \"C:\\\\dir\\\\\"; B = 1]"},
        Case{"A = \"a\\\"b\"", "[A = \"a\\\"b\"]"},
        Case{"A = \"a\\b\"", "[A = \"a\\\\b\"]"},
        Case{"1x = 5", "['1x' = 5]"},
        Case{"  Spaced   =  2  ", "[Spaced = 2]"},
        Case{"A = 1;", "[A = 1]"},
        Case{"A = \"x\" \"y\"", "[A = \"xy\"]"},
        Case{"A = a == b", "[A = (a == b)]"},
        Case{"A = [ b = 1; c = 2 ]", "[A = [b = 1; c = 2]]"},
        Case{"A = \"abc", "ERROR: error parsing old Rovel format: line 1: a string literal is not closed by the end of the line"},
        Case{"B = 1\nA = 'abc", "ERROR: error parsing old Rovel format: line 2: a string literal is not closed by the end of the line"},
        Case{"/* a */ /* b", "ERROR: error parsing old Rovel format: line 1: a comment is not closed by the end of the line"},
        Case{"Name=", "ERROR: error parsing old Rovel format: parse error"},
        Case{"=5", "ERROR: error parsing old Rovel format: parse error"},
        Case{"foo", "ERROR: error parsing old Rovel format: parse error"}));

TEST(OldRecord, ConversionKeepsOneAssignmentPerLine) {
  auto c = convertOldToNewFormat("a = 1\n\n# x\nb=\"q\\\"\n/* b\nz\n*/\nc = 2 // t");
  ASSERT_TRUE(c.has_value());
  // The space in `b =` comes from the rewriting, as the input has none. The lone `;` line keeps
  // the separator away from the backslash and quote that end b's value.
  EXPECT_EQ(*c, "[\na = 1;\nb =\"q\\\"\n;\n/* b\nz\n*/\nc = 2;\n]");
}

TEST(OldRecord, ErrorWrapsCause) {
  auto r = ParseOldRovel("a = 1\nb = +");
  ASSERT_FALSE(r.has_value());
  // The cause must survive as an object of its own, not just as words in the message.
  ASSERT_TRUE(r.error().cause().has_value());
  EXPECT_EQ(r.error().message(), "error parsing old Rovel format: " + r.error().cause()->message());
  // Lines of the rewritten text: "[" is line 1, so b is line 3.
  EXPECT_NE(r.error().message().find("line 3"), std::string::npos) << r.error().message();
}

TEST(OldLineScan, PassesPlainLinesThroughUncopied) {
  std::string scratch;
  std::string_view line = "A = 1 + 2";
  ScannedOldLine s = scanOldLine(line, scratch);
  // Equal data pointers show that the view is into the line itself; equal text alone would also
  // pass for a copy.
  EXPECT_EQ(s.text.data(), line.data());
  EXPECT_EQ(s.text, line);

  s = scanOldLine("A = 1 /* x */ + /* y */ 2", scratch);
  // Three spaces on each side of the plus: the two around each comment and the one that replaces
  // it.
  EXPECT_EQ(s.text, "A = 1   +   2");
  s = scanOldLine("A = \"x /* y */\" // z", scratch);
  // The marker inside the quotes stays, and the cut at `//` leaves the blank before it.
  EXPECT_EQ(s.text, "A = \"x /* y */\" ");
  s = scanOldLine("A = \"C:\\\"", scratch);
  EXPECT_TRUE(s.endsInEscapedQuote);
  EXPECT_FALSE(s.stringNotClosed);
  s = scanOldLine("A = 'x", scratch);
  EXPECT_TRUE(s.stringNotClosed);
  s = scanOldLine("A = 1 /* x", scratch);
  EXPECT_TRUE(s.commentNotClosed);
  EXPECT_EQ(s.text, "A = 1 ");
  // A lone slash ends the quick check for plain lines but must come through the full scan
  // unchanged.
  s = scanOldLine("A = 4 / 2", scratch);
  EXPECT_EQ(s.text, "A = 4 / 2");
}

class OldExprCase : public ::testing::TestWithParam<Case> {};
TEST_P(OldExprCase, Parses) {
  const std::string got = OldExpr(GetParam().text);
  EXPECT_TRUE(Matches(got, GetParam().want)) << "got: " << got;
}

// Two adjacent strings are an error here, although the record table joins them into one value.
// Only the conditional case survives its stray text; `x + 1 y` keeps the error.
INSTANTIATE_TEST_SUITE_P(
    Exprs, OldExprCase,
    ::testing::Values(
        Case{"  \"abc\"  ", "\"abc\""},
        Case{"\"a\\\"b\"", "\"a\\\"b\""},
        Case{"\"a\\b\"", "\"a\\\\b\""},
        Case{"\"C:\\\"", "\"C:\\\\\""},
        Case{"\"C:\\\"\n  ", "\"C:\\\\\""},
        Case{"\"\"", "\"\""},
        Case{"\"a\" + 1", "(\"a\" + 1)"},
        Case{"\"a\" \"b\"", "ERROR: parse error"},
        Case{"x ? 1 : 2 y", "(x ? 1 : 2)"},
        Case{"x + 1 y", "ERROR: parse error"},
        Case{"", "ERROR: parse error"},
        Case{"\"open", "ERROR: parse error"},
        Case{"1 + 2", "(1 + 2)"}));

TEST(OldExpr, LoneStringFastPath) {
  EXPECT_EQ(loneOldStringLiteral(" \"x\"\t\n"), "x");
  // The escaped quote loses its backslash, while the two backslashes before c both remain.
  EXPECT_EQ(loneOldStringLiteral("\"a\\\"b\\\\c\""), "a\"b\\\\c");
  EXPECT_EQ(loneOldStringLiteral("\"a\" x"), std::nullopt);
  // With x after it, the escaped quote is part of the value, so the string is never closed. The
  // next check shows that a newline in between does not change that.
  EXPECT_EQ(loneOldStringLiteral("\"a\\\" x"), std::nullopt);
  EXPECT_EQ(loneOldStringLiteral("\"a\\\"\n x"), std::nullopt);
  // An escaped quote before a newline inside a longer value stays a quote.
  EXPECT_EQ(loneOldStringLiteral("\"def sq(x):\n  return \\\"a\\\"\n\""), "def sq(x):\n  return \"a\"\n");
  EXPECT_EQ(loneOldStringLiteral("x"), std::nullopt);
  // The explicit lengths carry the zero byte past the point where a C string would end; it must
  // come through as an ordinary byte of the value.
  EXPECT_EQ(loneOldStringLiteral(std::string_view("\"a\0b\"", 5)), std::string("a\0b", 3));
  EXPECT_TRUE(onlyCSpace(""));
  EXPECT_TRUE(onlyCSpace(" \t\n\v\f\r"));
  EXPECT_FALSE(onlyCSpace(" x"));
}

}  // namespace
}  // namespace rovel::parser
