/*
 * Checks the streaming lexer from text to token stream, in the bracketed and in the old-syntax
 * rules. The table tests run an input to its end or first error and compare the whole rendered
 * stream, or the whole error message, so a token too many or too few also fails. The single tests
 * step a lexer by hand where the position, the order of setter calls or the state after an error
 * matters.
 */
#include "rovel/parser/lexer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/format.h"
#include "rovel/parser/internal/test_util.h"

namespace rovel::parser {
namespace {

using testing::StreamTokens;

// The expected stream is in Render's notation, joined by single blanks: literals and identifiers
// with their value, other kinds by TokenName. A minus taken as a sign thus shows as NEG, an
// operator as '-'.
struct TokenCase {
  std::string_view text;
  std::string_view tokens;
};
// GoogleTest finds this through the parameter's type and uses it to show a failing case by its
// input instead of the raw bytes of the struct.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << base::Quote(c.text); }

class ParserStreamTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ParserStreamTokens, Lexes) {
  EXPECT_EQ(StreamTokens(GetParam().text), GetParam().tokens) << "input: " << GetParam().text;
}

// In a--1 the first minus follows the operand a and is an operator; the second follows an operator
// and starts a number. An integer beyond the range reads as 0 without an error. 0X1.8e1 is 1 +
// 0x8e1 / 4096 = 1 + 2273 / 4096. In \477 the octal escape stops after 47, which is 39, the
// apostrophe, and the 7 stays as text; all three digits would make 319, more than a byte holds.
INSTANTIATE_TEST_SUITE_P(
    Bracketed, ParserStreamTokens,
    ::testing::Values(
        // A minus sign belongs to the number unless it follows an operand.
        TokenCase{"a--1", "IDENT(a) '-' NEG INT(1)"},
        TokenCase{"(-1)", "'(' NEG INT(1) ')'"},
        TokenCase{"x - 1", "IDENT(x) '-' INT(1)"},
        TokenCase{"- 5", "'-' INT(5)"},
        TokenCase{"-.5", "NEG REAL(0.5)"},
        TokenCase{"-a", "'-' IDENT(a)"},
        TokenCase{"a.-1", "IDENT(a) '.' '-' INT(1)"},
        TokenCase{"error -1", "ERROR '-' INT(1)"},
        TokenCase{"f(1) -1 [1]-2 {}-3", "IDENT(f) '(' INT(1) ')' '-' INT(1) '[' INT(1) ']' '-' INT(2) '{' '}' '-' INT(3)"},
        // Integer range.
        TokenCase{"-9223372036854775808", "NEG INT64_MIN_MAGNITUDE"},
        TokenCase{"-9223372036854775807", "NEG INT(9223372036854775807)"},
        TokenCase{"9223372036854775808", "INT(0)"},
        TokenCase{"12345678901234567890", "INT(0)"},
        TokenCase{"-9223372036854775809", "NEG INT(0)"},
        TokenCase{"-9223372036854775808 -1", "NEG INT64_MIN_MAGNITUDE '-' INT(1)"},
        // Leading zeros, octal-looking and hexadecimal numbers.
        TokenCase{"-007", "NEG INT(7)"},
        TokenCase{"09.5", "REAL(9.5)"},
        TokenCase{"09e1", "REAL(90)"},
        TokenCase{"0", "INT(0)"},
        TokenCase{"-0x1F", "NEG INT(0)"},
        TokenCase{"0x1.8", "REAL(1.5)"},
        TokenCase{"0X1.8e1", "REAL(1.554931640625)"},  // 'e' and '1' are hexadecimal digits here
        TokenCase{"0x1.8g", "REAL(1.5) IDENT(g)"},
        // Reals.
        TokenCase{"1.5e+3 2E-1 7e0", "REAL(1500) REAL(0.2) REAL(7)"},
        TokenCase{"1e400", "REAL(+Inf)"},
        TokenCase{"1e-400", "REAL(0)"},
        TokenCase{"0.001e312", "REAL(+Inf)"},
        TokenCase{"1000e-326", "REAL(1e-323)"},  // a subnormal
        TokenCase{"..5", "REAL(0)"},
        TokenCase{"a..b", "IDENT(a) '.' IDENT(b)"},
        TokenCase{"...5", "'.' REAL(0.5)"},
        TokenCase{"1x", "INT(1) IDENT(x)"},
        // Identifiers, scopes, keywords.
        TokenCase{"MY.x my.X Parent.y target._z", "IDENT(MY.x) IDENT(my.X) IDENT(Parent.y) IDENT(target._z)"},
        TokenCase{"MY.9", "IDENT(MY) REAL(0.9)"},
        TokenCase{"MY .x", "IDENT(MY) '.' IDENT(x)"},
        TokenCase{"MY.a.b", "IDENT(MY.a) '.' IDENT(b)"},
        TokenCase{"MYSELF.x", "IDENT(MYSELF) '.' IDENT(x)"},
        TokenCase{"TRUE False UNDEFINED Error IS isNT", "BOOL(true) BOOL(false) UNDEFINED ERROR IS ISNT"},
        TokenCase{"MY.true parent my target", "IDENT(MY.true) IDENT(parent) IDENT(my) IDENT(target)"},
        TokenCase{"_a1 isnot", "IDENT(_a1) IDENT(isnot)"},
        // Operators.
        TokenCase{"=?= =!= is", "IS ISNT IS"},
        TokenCase{"=! x", "'=' '!' IDENT(x)"},
        TokenCase{"=?x", "'=' '?' IDENT(x)"},
        TokenCase{"== != ! && & || |", "EQ NE '!' AND '&' OR '|'"},
        TokenCase{"<< <= < >= > >> >>>=", "LSHIFT LE '<' GE '>' RSHIFT URSHIFT '='"},
        TokenCase{"? :", "ELVIS"},
        TokenCase{"?\n\t:", "ELVIS"},
        TokenCase{"? /**/ :", "'?' ':'"},  // no comments between the two characters
        TokenCase{"% ( ) * + , / : ; ^ { } ~ [ ]", "'%' '(' ')' '*' '+' ',' '/' ':' ';' '^' '{' '}' '~' '[' ']'"},
        TokenCase{"/", "'/'"},
        // Blanks and comments.
        TokenCase{"a // c\nb /* x\n*/ c //", "IDENT(a) IDENT(b) IDENT(c)"},
        TokenCase{"/**/a/*/ */b", "IDENT(a) IDENT(b)"},
        TokenCase{"\v\f\r\n", ""},
        // Bracketed strings and quoted names.
        TokenCase{R"("a\qb")", "STR(aqb)"},
        TokenCase{R"("\101\477")", "STR(A'7)"},
        TokenCase{R"("\a\b\f\n\r\t\v\\\"\'\?")", "STR(\a\b\f\n\r\t\v\\\"'?)"},
        TokenCase{"\"\xff\xc3\xa9\"", "STR(\xff\xc3\xa9)"},
        TokenCase{R"("x" "y")", "STR(x) STR(y)"},
        TokenCase{R"('a\'b' 'TARGET.x' '' 'is')", "IDENT(a'b) IDENT(TARGET.x) IDENT() IDENT(is)"},
        TokenCase{"'a\\\nb'", "IDENT(a\nb)"}));

// Old-syntax mode has its own table: quotes escape only themselves.
struct OldCase {
  std::string_view text;
  std::string_view tokens;
};
void PrintTo(const OldCase& c, std::ostream* os) { *os << base::Quote(c.text); }
class ParserOldTokens : public ::testing::TestWithParam<OldCase> {};
TEST_P(ParserOldTokens, Lexes) {
  EXPECT_EQ(StreamTokens(GetParam().text, /*old=*/true), GetParam().tokens) << "input: " << GetParam().text;
}
// Here \n stays two characters, because a backslash is kept before anything but the kind of quote
// that opened the text; so is the one in \" inside single quotes. In "C:\dir\" the last quote ends
// the input, so it closes the string and the backslash before it stays. A doubled backslash is no
// escape either: both remain in the value of "a\\". A real line feed inside quotes is plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserOldTokens,
    ::testing::Values(OldCase{R"("a\nb")", R"(STR(a\nb))"},
                      OldCase{R"("a\"b")", R"(STR(a"b))"},
                      OldCase{R"("C:\dir\")", R"(STR(C:\dir\))"},
                      OldCase{"\"x\\\"\ny", R"(STR(x\) IDENT(y))"},
                      OldCase{R"("a\\")", R"(STR(a\\))"},
                      OldCase{"\"two\nlines\"", "STR(two\nlines)"},
                      OldCase{"'a b' 'it\\'s'", "IDENT(a b) IDENT(it's)"},
                      OldCase{R"('a\"b')", R"(IDENT(a\"b))"},
                      OldCase{R"("x" "y")", "STR(x) STR(y)"}));

TEST(ParserStreamingLexer, OldQuoteBeforeLineFeedConsumesIt) {
  StreamingLexer lex;
  lex.SetLenientEscapes(true);
  // By offset: quote 0, x 1, backslash 2, quote 3, line feed 4. The blanks before y are left for
  // the next token.
  lex.ResetForExpr("\"x\\\"\n  y");
  auto t = lex.Next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Kind, STRING_LITERAL);
  EXPECT_EQ(lex.Pos(), 5);  // the quote and the line feed after it
}

// The lexer has to look past blanks for a colon before it knows that ? stands alone. The blanks at
// 3 and 4 stay consumed, so the position is 5, at b.
TEST(ParserStreamingLexer, ElvisTakesTheBlanksAfterTheQuestionMark) {
  StreamingLexer lex;
  lex.ResetForExpr("a ?  b");
  ASSERT_TRUE(lex.Next());
  auto q = lex.Next();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Kind, '?');
  EXPECT_EQ(lex.Pos(), 5);
}

TEST(ParserStreamingLexer, AdjacentStringsRefusedOnlyWhenAsked) {
  // The second string is scanned in full before Lex compares it with the previous kind, so the
  // stream shows the first string and then the error.
  EXPECT_EQ(StreamTokens(R"("a" "b")", false, /*noConcat=*/true), "STR(a) ERR");
  // The identifier becomes the previous token, so the second string no longer follows a string.
  EXPECT_EQ(StreamTokens(R"("a" x "b")", false, /*noConcat=*/true), "STR(a) IDENT(x) STR(b)");
}

TEST(ParserStreamingLexer, ExprStartComesFirstAndResetClearsIt) {
  StreamingLexer lex;
  lex.ResetForExpr("-1");
  // Has to follow the reset, which clears the flag; the second half of the test shows the opposite
  // order.
  lex.SetExprStart(true);
  LexValue v;
  EXPECT_EQ(lex.Lex(v), EXPR_START);
  EXPECT_EQ(lex.Pos(), 0);
  EXPECT_EQ(lex.Lex(v), NEG);  // EXPR_START ends no operand
  EXPECT_EQ(lex.Lex(v), INTEGER_LITERAL);
  EXPECT_EQ(lex.Lex(v), 0);

  lex.SetExprStart(true);
  lex.SetLenientEscapes(true);
  lex.ResetForExpr("'a'");
  EXPECT_TRUE(lex.LenientEscapes());  // kept across the reset
  EXPECT_EQ(lex.Lex(v), IDENTIFIER);  // no EXPR_START after a reset
}

TEST(ParserStreamingLexer, StringLiteralSurvivesItsOwnError) {
  StreamingLexer lex;
  lex.ResetForExpr(R"("abc)");
  // Lex rather than Next, since Next would return the recorded error in place of the token and its
  // text.
  LexValue v;
  EXPECT_EQ(lex.Lex(v), STRING_LITERAL);
  EXPECT_EQ(v.str, "abc");
  EXPECT_TRUE(lex.Err());
  EXPECT_EQ(lex.Lex(v), 0);
}

TEST(ParserStreamingLexer, FirstErrorStays) {
  StreamingLexer lex;
  lex.ResetForExpr("a #");
  LexValue v;
  EXPECT_EQ(lex.Lex(v), IDENTIFIER);
  EXPECT_EQ(lex.Lex(v), 0);
  ASSERT_TRUE(lex.Err());
  const std::string first = lex.Err()->message();
  // Offset 1 is the end of a, where the scan that met # began, not offset 2 of # itself.
  EXPECT_EQ(lex.ErrAt(), 1);
  // Plays the part of a grammar that reports its own error after a lexical one; the lexical cause
  // must survive.
  lex.Error("syntax error");
  EXPECT_EQ(lex.Err()->message(), first);
  EXPECT_EQ(lex.ErrAt(), 1);
  // Lex yields 0 here, but Next checks the recorded error afterwards and returns it again instead
  // of an end token.
  auto next = lex.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), first);
}

TEST(ParserStreamingLexer, BracketDepthNeverBelowZero) {
  // Extra closing brackets do not make a later opening one balanced.
  EXPECT_EQ(StreamTokens("] ] [ ]"), "']' ']' '[' ']'");
  // The depth stays 0 at ], rises to 1 at [ and is still 1 at the end, which gives the error.
  // Counting down to -1 first would end the stream without one.
  EXPECT_EQ(StreamTokens("] [ a"), "']' '[' IDENT(a) ERR");
}

// Errors: the full positioned text.
struct ErrorCase {
  std::string_view text;
  bool old;
  // The full text: position and reason, then the current line as far as it was consumed, then the
  // caret line. For 1.e5 only "1." is shown.
  std::string_view message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << base::Quote(c.text); }
class ParserStreamErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParserStreamErrors, Reports) {
  const ErrorCase& c = GetParam();
  StreamingLexer lex;
  lex.SetLenientEscapes(c.old);
  lex.ResetForExpr(c.text);
  base::Result<LexToken> t;
  do {
    t = lex.Next();
  } while (t && t->Kind != 0);
  // Fatal, because error() must not be read from a result that holds a value.
  ASSERT_FALSE(t) << "input: " << c.text;
  EXPECT_EQ(t.error().message(), c.message) << "input: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParserStreamErrors,
    ::testing::Values(
        ErrorCase{"[ a = #", false, "parse error at line 1, col 7: unexpected character: #\n[ a = #\n      ^"},
        ErrorCase{"[ a = 1", false, "parse error at line 1, col 7: unexpected EOF while parsing Rovel\n[ a = 1\n      ^"},
        ErrorCase{"[ a = 1\n", false, "parse error at line 2, col 0: unexpected EOF while parsing Rovel\n\n^"},
        ErrorCase{"007", false, "parse error at line 1, col 3: leading zero in integer literal: 007\n007\n  ^"},
        ErrorCase{"0x1F", false, "parse error at line 1, col 4: leading zero in integer literal: 0x1F\n0x1F\n   ^"},
        ErrorCase{"09", false, "parse error at line 1, col 2: invalid octal integer: 09\n09\n ^"},
        ErrorCase{"0x", false, "parse error at line 1, col 2: invalid hexadecimal integer: 0x\n0x\n ^"},
        ErrorCase{"1.", false, "parse error at line 1, col 2: expected digit after decimal point in \"1.\"\n1.\n ^"},
        ErrorCase{"1.e5", false, "parse error at line 1, col 2: expected digit after decimal point in \"1.\"\n1.\n ^"},
        ErrorCase{"x 1e+", false, "parse error at line 1, col 5: invalid real number: 1e+\nx 1e+\n    ^"},
        ErrorCase{"\"ab", false, "parse error at line 1, col 3: unterminated string starting at byte 0\n\"ab\n  ^"},
        ErrorCase{"x \"a\\", false,
                  "parse error at line 1, col 5: unterminated escape sequence in string starting at position 2\n"
                  "x \"a\\\n    ^"},
        ErrorCase{"\"a\\0b\"", false,
                  "parse error at line 1, col 4: null character (\\0) not allowed in string at position 4\n"
                  "\"a\\0\n   ^"},
        ErrorCase{"\"\\000\"", false,
                  "parse error at line 1, col 5: null character (\\000) not allowed in string at position 5\n"
                  "\"\\000\n    ^"},
        ErrorCase{"'ab\ncd'", false,
                  "parse error at line 2, col 0: newline in quoted attribute name starting at byte 0\n\n^"},
        ErrorCase{"x 'ab\\", false,
                  "parse error at line 1, col 6: unterminated quoted attribute name starting at byte 2\n"
                  "x 'ab\\\n     ^"},
        ErrorCase{"a /* x", false, "parse error at line 1, col 6: unterminated block comment\na /* x\n     ^"},
        // Columns count characters: a tab is one, and so is a two-byte letter.
        ErrorCase{"a\n\tb \"\xc3\xa9\" #", false,
                  "parse error at line 2, col 8: unexpected character: #\n\tb \"\xc3\xa9\" #\n       ^"},
        ErrorCase{"\xc3\xa9", false, "parse error at line 1, col 1: unexpected character: \xc3\xa9\n\xc3\xa9\n^"},
        // An invalid byte is one character, shown as U+FFFD.
        ErrorCase{"\"\xff\" \xff", false,
                  "parse error at line 1, col 5: unexpected character: \xef\xbf\xbd\n"
                  "\"\xef\xbf\xbd\" \xef\xbf\xbd\n    ^"},
        ErrorCase{"a $", false, "parse error at line 1, col 3: unexpected character: $\na $\n  ^"},
        ErrorCase{"\"abc", true, "parse error at line 1, col 4: unterminated string starting at byte 0\n\"abc\n   ^"},
        ErrorCase{"x 'a\nb", true,
                  "parse error at line 2, col 1: unterminated string starting at byte 2\nb\n^"}));

}  // namespace
}  // namespace rovel::parser
