// Scanning rules shared by the streaming lexer and the byte lexer, so that the two
// cannot drift apart: character decoding, operators, identifiers and keywords,
// numbers, bracketed string literals and quoted attribute names, and the positioned
// error text. Every function is pure and works on text held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rovel::parser::internal {

// One decoded character. A byte that does not begin a valid UTF-8 sequence is one
// character of its own, carried above the Unicode range so it never matches one.
struct Char {
  char32_t cp;
  uint32_t size;
};
inline constexpr char32_t kInvalidByteBase = 0x110000;

Char DecodeCharSlow(std::string_view s, size_t i);
inline Char DecodeChar(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  return DecodeCharSlow(s, i);
}

// Appends the character as UTF-8; an invalid byte shows as U+FFFD.
void AppendDisplayChar(std::string& out, Char c, std::string_view raw);

inline bool IsBlank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Moves pos past white space and comments. False when a block comment has no end:
// pos is then the end of the input.
inline bool SkipBlanksAndComments(std::string_view src, size_t& pos) {
  const size_t n = src.size();
  while (pos < n) {
    const char c = src[pos];
    if (IsBlank(static_cast<unsigned char>(c))) {
      ++pos;
      continue;
    }
    if (c != '/' || pos + 1 >= n) return true;
    if (src[pos + 1] == '*') {
      const size_t close = src.find("*/", pos + 2);
      if (close == std::string_view::npos) {
        pos = n;
        return false;
      }
      pos = close + 2;
    } else if (src[pos + 1] == '/') {
      const size_t lf = src.find('\n', pos + 2);
      pos = lf == std::string_view::npos ? n : lf;  // the line feed is a blank
    } else {
      return true;
    }
  }
  return true;
}
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsIdentStart(int c) { return IsLetter(c) || c == '_'; }
inline bool IsIdentChar(int c) { return IsIdentStart(c) || IsDigit(c); }

// The byte at i, or -1 past the end.
inline int At(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
}

// Whether a minus sign after a token of this kind is the binary operator.
bool EndsOperand(int kind);

// Result of scanning one operator or punctuation token.
inline constexpr int kNotPunct = -1;    // the byte starts no operator token
inline constexpr int kNumberHere = -2;  // a point that begins a number: scan one at `start`

// Scans the operator or punctuation token whose first byte is at `pos` and moves
// `pos` past it. `prevKind` decides what a minus sign is; `signedNum` is set when a
// NEG is returned before a digit. Brackets are returned as themselves.
int ScanPunct(std::string_view src, size_t& pos, int prevKind, bool& signedNum);

// Scans an identifier or keyword whose first byte (a letter or '_') is at `pos`,
// joining a scope prefix and its name. Returns the kind; `text` is the token text
// and `boolean` the value of a BOOLEAN_LITERAL.
int ScanIdentifier(std::string_view src, size_t& pos, std::string_view& text, bool& boolean);

// Numbers.
enum class NumberFault : uint8_t { None, InvalidHex, InvalidOctal, NoDigitAfterPoint, InvalidReal, LeadingZero };
struct ScannedNumber {
  int kind = 0;  // INTEGER_LITERAL, REAL_LITERAL or INT64_MIN_MAGNITUDE; 0 on a fault
  int64_t integer = 0;
  double real = 0;
  size_t end = 0;  // just past the scanned text (up to the fault)
  NumberFault fault = NumberFault::None;
};
// Scans the number that starts at `start` (a digit, or the point that begins it)
// and converts it; `afterNeg` tells whether a NEG came right before it.
ScannedNumber ScanNumber(std::string_view src, size_t start, bool afterNeg);
std::string NumberFaultMessage(NumberFault fault, std::string_view text);

// Bracketed string literals and quoted attribute names. The scan starts at the
// opening quote. When the literal holds no escape the value is the piece of `src`
// between the quotes and `out` is not touched; otherwise `out` receives the value.
enum class QuotedFault : uint8_t { None, Unterminated, UnterminatedEscape, NullChar, Newline };
struct ScannedQuoted {
  size_t end = 0;  // just past the closing quote, or where the fault was met
  bool escaped = false;
  std::string_view piece;  // the value when not escaped
  QuotedFault fault = QuotedFault::None;
  size_t digitsStart = 0;  // NullChar: the octal digits as written
};
ScannedQuoted ScanString(std::string_view src, size_t quote, std::string& out);
ScannedQuoted ScanQuotedName(std::string_view src, size_t quote, std::string& out);
// The message of a fault of ScanString or ScanQuotedName.
std::string QuotedFaultMessage(bool name, const ScannedQuoted& scan, std::string_view src, size_t quote);

// "unexpected character: %c" for the character at `at`.
std::string UnexpectedCharMessage(std::string_view src, size_t at);

// The positioned error text when the characters before `pos` have been consumed:
// the column is that of the last consumed character (0 right after a line feed) and
// the line shown is what was consumed of it.
std::string FormatConsumedError(std::string_view src, size_t pos, std::string_view message);
// The positioned error text for the character at byte `offset`: its column, and the
// whole line holding it.
std::string FormatOffsetError(std::string_view src, size_t offset, std::string_view message);

}  // namespace rovel::parser::internal
