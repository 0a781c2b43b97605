/*
 * Checks the byte lexer alone and against the streaming lexer. Most tests render a whole token
 * stream as text and compare strings; others call Next step by step to see where a token's text is
 * stored and how errors persist. Error cases compare complete messages with line, column and
 * caret, while the agreement tests compare only what both lexers must share, the tokens and the
 * wording of errors.
 */
#include "rovel/parser/byte_lexer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/format.h"
#include "rovel/parser/internal/test_util.h"

namespace rovel::parser {
namespace {

using testing::ByteTokens;
using testing::StreamTokens;

// Compares addresses and not contents: true only when the view lies inside the bytes of `whole`,
// which shows that the token was not copied.
bool Within(std::string_view piece, std::string_view whole) {
  return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
}

// A minus is binary after a token that ends an operand, such as a name, a number or ')'. In
// "(-5)-5" the first follows '(' and is NEG, the second follows ')' and is '-'. The magnitude 2^63
// is one above the highest 64-bit integer, so after NEG it gets a kind of its own.
TEST(ParserByteLexer, MinusDependsOnThePreviousToken) {
  EXPECT_EQ(ByteTokens("-5"), "NEG INT(5)");
  EXPECT_EQ(ByteTokens("a -5"), "IDENT(a) '-' INT(5)");
  EXPECT_EQ(ByteTokens("(-5)-5"), "'(' NEG INT(5) ')' '-' INT(5)");
  EXPECT_EQ(ByteTokens("-9223372036854775808"), "NEG INT64_MIN_MAGNITUDE");
}

// Tokens are checked one by one before the next call, because text with escapes lives in storage
// that later calls reuse. `text` is declared before the lexer and so outlives the views.
TEST(ParserByteLexer, PlainTextsArePiecesOfTheInput) {
  const std::string text = R"(MY.name "plain" 'quoted' "esc\tape" 'back\'slash')";
  ByteLexer lex(text);
  auto ident = lex.Next();
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->Str, "MY.name");
  EXPECT_TRUE(Within(ident->Str, text));
  auto plain = lex.Next();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Str, "plain");
  EXPECT_TRUE(Within(plain->Str, text));
  auto quoted = lex.Next();
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Kind, IDENTIFIER);
  EXPECT_TRUE(Within(quoted->Str, text));
  auto esc = lex.Next();
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->Str, "esc\tape");
  EXPECT_FALSE(Within(esc->Str, text));
  auto back = lex.Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Str, "back'slash");
  EXPECT_FALSE(Within(back->Str, text));
}

// An unclosed bracket is no error here; the tokens simply end.
TEST(ParserByteLexer, BracketsAreNotCounted) {
  EXPECT_EQ(ByteTokens("[a]"), "'[' IDENT(a) ']'");
  EXPECT_EQ(ByteTokens("[a"), "'[' IDENT(a)");
}

// The second failing call must repeat the stored message, and Reset must drop it so that new text
// lexes normally.
TEST(ParserByteLexer, ErrorStaysAndResetClearsIt) {
  ByteLexer lex = NewByteLexer("a #");
  ASSERT_TRUE(lex.Next());
  auto first = lex.Next();
  ASSERT_FALSE(first);
  auto again = lex.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  lex.Reset("b");
  auto b = lex.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Str, "b");
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};
// GoogleTest finds this by its name and uses it to print a case readably, with line feeds and
// control bytes quoted.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << base::Quote(c.text); }
class ParserByteErrors : public ::testing::TestWithParam<ErrorCase> {};

// Reads to the first error; reaching the end of the input without one fails the test. Columns
// count characters from 1, not bytes: in "'é' #" the '#' is at byte offset 5 but in column 5,
// since é takes two bytes.
TEST_P(ParserByteErrors, Reports) {
  ByteLexer lex(GetParam().text);
  base::Result<LexToken> t;
  do {
    t = lex.Next();
  } while (t && t->Kind != 0);
  ASSERT_FALSE(t) << "input: " << GetParam().text;
  EXPECT_EQ(t.error().message(), GetParam().message) << "input: " << GetParam().text;
}

// The byte lexer places each error at an offset and shows the whole line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserByteErrors,
    ::testing::Values(
        ErrorCase{"#", "parse error at line 1, col 1: unexpected character: #\n#\n^"},
        ErrorCase{"a\n#b", "parse error at line 2, col 1: unexpected character: #\n#b\n^"},
        ErrorCase{"abc \"de", "parse error at line 1, col 5: unterminated string starting at byte 4\nabc \"de\n    ^"},
        ErrorCase{"x \"a\\",
                  "parse error at line 1, col 3: unterminated escape sequence in string starting at position 2\n"
                  "x \"a\\\n  ^"},
        ErrorCase{"\"a\\0b\" + 1",
                  "parse error at line 1, col 5: null character (\\0) not allowed in string at position 4\n"
                  "\"a\\0b\" + 1\n    ^"},
        ErrorCase{"x 'a\nb'",
                  "parse error at line 1, col 3: newline in quoted attribute name starting at byte 2\nx 'a\n  ^"},
        ErrorCase{"'a\\",
                  "parse error at line 1, col 1: unterminated quoted attribute name starting at byte 0\n'a\\\n^"},
        ErrorCase{"a /* x\nyz", "parse error at line 2, col 3: unterminated block comment\nyz\n  ^"},
        ErrorCase{"y = 1.e5 + 2",
                  "parse error at line 1, col 5: expected digit after decimal point in \"1.\"\ny = 1.e5 + 2\n    ^"},
        ErrorCase{"007 + 1", "parse error at line 1, col 1: leading zero in integer literal: 007\n007 + 1\n^"},
        ErrorCase{"\xc3\xa9 \xc3\xa9", "parse error at line 1, col 1: unexpected character: \xc3\xa9\n\xc3\xa9 \xc3\xa9\n^"},
        ErrorCase{"'\xc3\xa9' #", "parse error at line 1, col 5: unexpected character: #\n'\xc3\xa9' #\n    ^"},
        ErrorCase{"a \xff", "parse error at line 1, col 3: unexpected character: \xef\xbf\xbd\na \xff\n  ^"},
        ErrorCase{"\x01", "parse error at line 1, col 1: unexpected character: \x01\n\x01\n^"}));

// Both lexers read the bracketed syntax alike: the same tokens with the same values.
TEST(ParserLexerAgreement, SameTokenStreams) {
  const char* corpus[] = {
      "[ a = 1; b = \"x\\ty\"; 'c d' = { 1, 2.5, -3, -.5 }; ]",
      "a--1 (-1) x - 1 -9223372036854775808 9223372036854775808",
      "(-007) (-0x1F) 0x1.8 0X1.8e+1 09.5 1e400 1e-400 ..5 a..b ...5",
      "MY.x my.X Parent.y MY.9 MY .x MY.a.b TRUE False UNDEFINED Error IS isNT MY.true",
      "=?= =!= is =! x >>>= ? : ?\n: == != ! && & || | << <= < >= > >>",
      "% ( ) * + , / : ; ^ { } ~ [ ] . /",
      "a // c\nb /* x */ c",
      "\"\\101\\477\\a\\q\" '\\'' 'TARGET.x' \"\xc3\xa9\xff\"",
      "f(x).y ?: g[0] ? h : i",
      "x.'a b' . 'c'",
  };
  // Comparing the rendered streams covers kinds, values and order in one check.
  for (const char* text : corpus) {
    EXPECT_EQ(ByteTokens(text), StreamTokens(text)) << "input: " << text;
  }
}

// And they refuse the same inputs with the same message (the positions differ by
// design: consumed text against error offset).
TEST(ParserLexerAgreement, SameErrorMessages) {
  const char* corpus[] = {"a #", "007", "09", "0x", "1.", "1e", "\"ab", "\"a\\", "\"a\\00\"",
                          "'a\nb'", "'ab", "/* x", "\xc3\xa9", "\xff"};
  auto headline = [](const std::string& m) {
    const size_t colon = m.find(": ");
    return m.substr(colon + 2, m.find('\n') - colon - 2);
  };
  for (const char* text : corpus) {
    StreamingLexer s;
    s.ResetForExpr(text);
    base::Result<LexToken> a;
    // Each lexer runs until it fails or reaches kind 0, so an error after valid tokens, as in "a
    // #", is found too.
    do {
      a = s.Next();
    } while (a && a->Kind != 0);
    ByteLexer b(text);
    base::Result<LexToken> c;
    do {
      c = b.Next();
    } while (c && c->Kind != 0);
    // Both must have failed before error() may be read, which is why these checks stop the test.
    ASSERT_FALSE(a) << text;
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(headline(a.error().message()), headline(c.error().message())) << "input: " << text;
  }
}

}  // namespace
}  // namespace rovel::parser
