/*
 * Scans single tokens out of the source text and words the errors about them. Punctuation and
 * identifiers advance the caller's position; numbers, strings and quoted names return a small
 * record with the end, the value and a fault code, which a separate function turns into a message.
 * Errors are then placed on a line and a column counted in UTF-8 characters, not bytes. No state
 * is kept between calls, so what came before a token has to be passed in.
 */
#include "rovel/parser/internal/scan.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "rovel/parser/tokens.h"

namespace rovel::parser::internal {

namespace {

bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctalDigit(int c) { return c >= '0' && c <= '7'; }
bool IsCont(std::string_view s, size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

bool EqualFoldAscii(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// The largest uint64_t has 20 digits, so the buffer always suffices and the error code can be
// ignored.
void AppendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// from_chars reports a range error only when the correctly rounded value is 0 or
// infinite; which of the two follows from where the first significant digit sits.
// `digits` is the mantissa text (one point at most), `exp` the exponent in powers
// of the base.
double OutOfRangeValue(std::string_view digits, int64_t exp) {
  int64_t lead = 0;  // exponent of the first significant digit, before `exp`
  size_t point = digits.find('.');
  size_t intLen = point == std::string_view::npos ? digits.size() : point;
  size_t i = 0;
  while (i < intLen && digits[i] == '0') ++i;
  if (i < intLen) {
    // For "0012" the first significant digit is at index 2 of 4, so lead is 1: the value is 1.2
    // times 10^1.
    lead = static_cast<int64_t>(intLen - i) - 1;
  } else {
    size_t j = intLen + 1;
    while (j < digits.size() && digits[j] == '0') ++j;
    // For "0.005" the 5 is at index 4 and the point at index 1, so lead is -3.
    lead = -static_cast<int64_t>(j - intLen);
  }
  // An out-of-range value lies hundreds of powers away from 1, so the sign of the sum is enough:
  // "1e400" gives infinity, while "0.001e-400" sums to -403 and gives 0.
  return lead + exp >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

double DecimalReal(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars leaves v untouched on a range error, so v would read 0 for an overflow as well as
  // for an underflow.
  if (ec != std::errc::result_out_of_range) return v;
  size_t e = text.find_first_of("eE");
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    size_t k = e + 1;
    bool neg = false;
    // Indexing without a bounds check relies on ScanNumber having accepted the text, which
    // guarantees a digit after the e and its sign.
    if (text[k] == '+' || text[k] == '-') neg = text[k++] == '-';
    for (; k < text.size(); ++k) {
      // Saturate: any exponent this large already decides the outcome.
      if (exp < 1'000'000'000) exp = exp * 10 + (text[k] - '0');
    }
    if (neg) exp = -exp;
  }
  return OutOfRangeValue(text.substr(0, e), exp);
}

// `part` follows the 0x: hexadecimal digits with at most one point are read, with a
// binary exponent of 0, and the rest is ignored.
double HexReal(std::string_view part) {
  size_t q = 0;
  bool point = false;
  while (q < part.size()) {
    if (IsHexDigit(static_cast<unsigned char>(part[q]))) {
      ++q;
    } else if (part[q] == '.' && !point) {
      point = true;
      ++q;
    } else {
      break;
    }
  }
  part = part.substr(0, q);
  double v = 0;
  // The hex format takes no 0x, which is why the caller cuts it off. "1.8" gives 1 + 8/16 = 1.5.
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v, std::chars_format::hex);
  if (ec == std::errc::result_out_of_range) {
    // Each hexadecimal digit is four binary places: scale the lead digit's position.
    size_t p = part.find('.');
    size_t intLen = p == std::string_view::npos ? part.size() : p;
    size_t i = 0;
    while (i < intLen && part[i] == '0') ++i;
    // With no exponent, a nonzero digit before the point means a value of at least 1, so only
    // overflow is possible; otherwise the value is below 1 and can only be too small.
    return i < intLen ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

}  // namespace

// Decodes one UTF-8 character at i. A byte that starts no complete, valid sequence comes back
// alone, with size 1 and a code from kInvalidByteBase up, so the caller moves on by one byte: E2
// 82 at the end of the text yields two invalid characters over two calls.
Char DecodeCharSlow(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t rem = s.size() - i;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (IsCont(s, i + 1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Overlong forms and surrogates are not valid.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    // The length is tested first because byte() does not check bounds.
    if (rem > 2 && byte(1) >= lo && byte(1) <= hi && IsCont(s, i + 2)) {
      return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs a second byte from 90 up to exclude values below 0x10000, and F4 one no higher than
    // 8F to stay within 0x10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (rem > 3 && byte(1) >= lo && byte(1) <= hi && IsCont(s, i + 2) && IsCont(s, i + 3)) {
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                    (byte(3) & 0x3F)),
              4};
    }
  }
  return {kInvalidByteBase + b0, 1};
}

// An invalid byte is written as U+FFFD, so the output never carries the bad byte itself. raw must
// start at the character that c was decoded from.
void AppendDisplayChar(std::string& out, Char c, std::string_view raw) {
  if (c.cp >= kInvalidByteBase) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(raw.substr(0, c.size));
  }
}

// Tells whether a minus after this kind subtracts. ScanPunct uses it to read "a-1" as a
// subtraction but the minus in "(-1" as a sign.
bool EndsOperand(int kind) {
  switch (kind) {
    case ')':
    case '.':
    case ']':
    case '}':
    case IDENTIFIER:
    case STRING_LITERAL:
    case INTEGER_LITERAL:
    case REAL_LITERAL:
    case BOOLEAN_LITERAL:
    case UNDEFINED:
    case ERROR:
    case INT64_MIN_MAGNITUDE:
      return true;
    default:
      return false;
  }
}

// Moves pos past the token and returns its kind, trying longer operators before shorter ones. For
// kNumberHere and kNotPunct pos stays where it was, so the caller can scan the same place with
// another routine.
int ScanPunct(std::string_view src, size_t& pos, int prevKind, bool& signedNum) {
  const int c = At(src, pos);
  const int n1 = At(src, pos + 1);
  switch (c) {
    case '!':
      if (n1 == '=') return pos += 2, NE;
      return ++pos, '!';
    case '&':
      if (n1 == '&') return pos += 2, AND;
      return ++pos, '&';
    case '|':
      if (n1 == '|') return pos += 2, OR;
      return ++pos, '|';
    case '<':
      if (n1 == '<') return pos += 2, LSHIFT;
      if (n1 == '=') return pos += 2, LE;
      return ++pos, '<';
    case '>':
      if (n1 == '=') return pos += 2, GE;
      if (n1 == '>') {
        // Must come before the two-character return, or ">>>" would split into ">>" and ">".
        if (At(src, pos + 2) == '>') return pos += 3, URSHIFT;
        return pos += 2, RSHIFT;
      }
      return ++pos, '>';
    case '=':
      if (n1 == '=') return pos += 2, EQ;
      // "=?" or "=!" without the closing '=' leaves the second character for the
      // next token.
      if ((n1 == '?' || n1 == '!') && At(src, pos + 2) == '=') return pos += 3, n1 == '?' ? IS : ISNT;
      return ++pos, '=';
    case '?':
      ++pos;
      while (IsBlank(At(src, pos))) ++pos;
      // Blanks between the two characters are allowed, so "a ? : b" gives ELVIS. Without a colon,
      // pos is left at the next nonblank character.
      if (At(src, pos) == ':') return ++pos, ELVIS;
      return '?';
    case '-':
      ++pos;
      if (EndsOperand(prevKind)) return '-';
      // n1 was read before pos moved, so it is the character after the minus. In "- 5" it is a
      // blank, and the minus becomes an ordinary operator.
      if (IsDigit(n1)) {
        signedNum = true;
        return NEG;
      }
      // pos is already past the minus, so pos + 1 is the character after the point: "-.5" gives
      // NEG, but leaves signedNum alone.
      if (n1 == '.' && IsDigit(At(src, pos + 1))) return NEG;
      return '-';
    case '.':
      if (IsDigit(n1)) return kNumberHere;
      if (n1 == '.') {
        if (IsDigit(At(src, pos + 2))) return kNumberHere;
        return pos += 2, '.';
      }
      return ++pos, '.';
    case '[':
    case ']':
    case '%':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '^':
    case '{':
    case '}':
    case '~':
      return ++pos, c;
    default:
      return kNotPunct;
  }
}

int ScanIdentifier(std::string_view src, size_t& pos, std::string_view& text, bool& boolean) {
  // The first character is taken unchecked; the caller must already know that it starts an
  // identifier.
  const size_t start = pos++;
  while (IsIdentChar(At(src, pos))) ++pos;
  const size_t len = pos - start;
  // A scope prefix joins the name after its point, one level only.
  if ((len == 2 || len == 6) && At(src, pos) == '.' && IsIdentStart(At(src, pos + 1))) {
    std::string_view word = src.substr(start, len);
    if (EqualFoldAscii(word, "my") || EqualFoldAscii(word, "target") || EqualFoldAscii(word, "parent")) {
      // Skips the point and the character just tested. "MY.x.y" stops after MY.x, and "MY." is not
      // joined at all.
      pos += 2;
      while (IsIdentChar(At(src, pos))) ++pos;
    }
  }
  text = src.substr(start, pos - start);
  // Keywords are compared with the whole text, so "MY.is" remains an identifier.
  switch (text.size()) {
    case 2:
      if (EqualFoldAscii(text, "is")) return IS;
      break;
    case 4:
      if (EqualFoldAscii(text, "isnt")) return ISNT;
      if (EqualFoldAscii(text, "true")) return boolean = true, BOOLEAN_LITERAL;
      break;
    case 5:
      if (EqualFoldAscii(text, "false")) return boolean = false, BOOLEAN_LITERAL;
      if (EqualFoldAscii(text, "error")) return ERROR;
      break;
    case 9:
      if (EqualFoldAscii(text, "undefined")) return UNDEFINED;
      break;
    default:
      break;
  }
  return IDENTIFIER;
}

ScannedNumber ScanNumber(std::string_view src, size_t start, bool afterNeg) {
  ScannedNumber r;
  size_t p = start;
  const int first = At(src, p);
  bool real = false;
  // Captures p by reference, so end records how far the scan had got when the fault was found.
  auto fault = [&](NumberFault f) {
    r.fault = f;
    r.end = p;
    return r;
  };

  if (first == '0') {
    ++p;
    if (At(src, p) == 'x' || At(src, p) == 'X') {
      ++p;
      if (!IsHexDigit(At(src, p))) return fault(NumberFault::InvalidHex);
      while (IsHexDigit(At(src, p))) ++p;
    } else {
      bool notOctal = false;
      while (IsDigit(At(src, p))) notOctal |= src[p++] >= '8';
      const int d = At(src, p);
      // After a leading zero, the digits 8 and 9 are accepted only in a real: "089.5" passes,
      // "089" is a fault.
      if (d == '.' || d == 'e' || d == 'E') {
        real = true;
      } else if (notOctal) {
        return fault(NumberFault::InvalidOctal);
      }
    }
  } else if (first == '.') {
    real = true;
  } else {
    ++p;
    while (IsDigit(At(src, p))) ++p;
    const int d = At(src, p);
    real = d == '.' || d == 'e' || d == 'E';
  }

  if (first == '.' || At(src, p) == '.') {
    ++p;
    if (first == '.' && At(src, p) == '.') ++p;
    if (!IsDigit(At(src, p))) return fault(NumberFault::NoDigitAfterPoint);
    while (IsDigit(At(src, p))) ++p;
    real = true;
  }
  if (real && (At(src, p) == 'e' || At(src, p) == 'E')) {
    ++p;
    if (At(src, p) == '+' || At(src, p) == '-') ++p;
    // "1e" and "1e+" are faults, not the integer 1 followed by a name.
    if (!IsDigit(At(src, p))) return fault(NumberFault::InvalidReal);
    while (IsDigit(At(src, p))) ++p;
  }

  r.end = p;
  const std::string_view text = src.substr(start, p - start);
  if (real) {
    r.kind = REAL_LITERAL;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      r.real = HexReal(text.substr(2));
    } else if (text.size() >= 2 && text[0] == '.' && text[1] == '.') {
      r.real = 0;
    } else {
      r.real = DecimalReal(text);
    }
    return r;
  }
  // Without a sign before them, "012" and "0x1F" are both refused here; a single "0" passes.
  if (!afterNeg && text.size() > 1 && text[0] == '0') return fault(NumberFault::LeadingZero);
  size_t q = 0;
  while (q < text.size() && IsDigit(static_cast<unsigned char>(text[q]))) ++q;
  const std::string_view run = text.substr(0, q);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  r.kind = INTEGER_LITERAL;
  if (ec == std::errc()) {
    r.integer = v;
  } else if (afterNeg && run == "9223372036854775808") {
    r.kind = INT64_MIN_MAGNITUDE;
  } else {
    r.integer = 0;  // too large: zero, not an error
  }
  return r;
}

std::string NumberFaultMessage(NumberFault fault, std::string_view text) {
  switch (fault) {
    case NumberFault::InvalidHex:
      return "invalid hexadecimal integer: " + std::string(text);
    case NumberFault::InvalidOctal:
      return "invalid octal integer: " + std::string(text);
    case NumberFault::NoDigitAfterPoint:
      return "expected digit after decimal point in " + base::Quote(text);
    case NumberFault::InvalidReal:
      return "invalid real number: " + std::string(text);
    case NumberFault::LeadingZero:
      return "leading zero in integer literal: " + std::string(text);
    case NumberFault::None:
      break;
  }
  return {};
}

// A string without escapes comes back in piece, a view that lives only as long as src. With
// escapes the value is built in out and escaped is set, so the caller must look at escaped to know
// where the value is. A line feed does not end the string.
ScannedQuoted ScanString(std::string_view src, size_t quote, std::string& out) {
  ScannedQuoted r;
  const size_t n = src.size();
  size_t i = quote + 1;
  size_t j = i;
  while (j < n && src[j] != '"' && src[j] != '\\') ++j;
  if (j >= n) {
    r.end = n;
    r.fault = QuotedFault::Unterminated;
    r.piece = src.substr(i);
    return r;
  }
  if (src[j] == '"') {
    r.end = j + 1;
    r.piece = src.substr(i, j - i);
    return r;
  }
  r.escaped = true;
  out.assign(src.substr(i, j - i));
  i = j;
  for (;;) {
    size_t k = i;
    while (k < n && src[k] != '"' && src[k] != '\\') ++k;
    out.append(src.substr(i, k - i));
    if (k >= n) {
      r.end = n;
      r.fault = QuotedFault::Unterminated;
      return r;
    }
    if (src[k] == '"') {
      r.end = k + 1;
      return r;
    }
    if (++k >= n) {
      r.end = n;
      r.fault = QuotedFault::UnterminatedEscape;
      return r;
    }
    const char e = src[k];
    i = k + 1;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Three digits at most from 0-3, two from 4-7: the value always fits a byte.
        const size_t maxDigits = e <= '3' ? 3 : 2;
        // d starts at the first digit itself. "\101" gives 65; in "\477" only 47 is read, giving
        // 39, and the last 7 is an ordinary character.
        size_t d = k;
        unsigned v = 0;
        while (d < n && d - k < maxDigits && IsOctalDigit(static_cast<unsigned char>(src[d]))) {
          v = v * 8 + static_cast<unsigned>(src[d] - '0');
          ++d;
        }
        // "\0", "\00" and "\000" all land here; the range of the digits is kept for the message.
        if (v == 0) {
          r.fault = QuotedFault::NullChar;
          r.digitsStart = k;
          r.end = d;
          return r;
        }
        out += static_cast<char>(v);
        i = d;
        break;
      }
      default:
        // Any other character stands for itself; the rest of a multi-byte character
        // follows as ordinary bytes.
        out += e;
        break;
    }
  }
}

// Returns the value in the same two ways as ScanString, but a bare line feed is a fault and there
// are no letter escapes: a backslash only makes the next character literal, so \n gives n and \'
// gives a quote.
ScannedQuoted ScanQuotedName(std::string_view src, size_t quote, std::string& out) {
  ScannedQuoted r;
  const size_t n = src.size();
  auto special = [](char c) { return c == '\'' || c == '\\' || c == '\n'; };
  size_t i = quote + 1;
  size_t k = i;
  while (k < n && !special(src[k])) ++k;
  if (k < n && src[k] == '\'') {
    r.end = k + 1;
    r.piece = src.substr(i, k - i);
    return r;
  }
  bool started = false;
  for (;;) {
    if (k >= n) {
      r.end = n;
      r.fault = QuotedFault::Unterminated;
      return r;
    }
    if (src[k] == '\n') {
      r.end = k + 1;  // the line feed has been read
      r.fault = QuotedFault::Newline;
      return r;
    }
    if (!started) {
      r.escaped = started = true;
      out.assign(src.substr(i, k - i));
    } else {
      out.append(src.substr(i, k - i));
    }
    if (src[k] == '\'') {
      r.end = k + 1;
      return r;
    }
    // A backslash takes the next character as it is: its first byte here, any
    // further bytes of it as ordinary bytes below.
    if (++k >= n) {
      r.end = n;
      r.fault = QuotedFault::Unterminated;
      return r;
    }
    out += src[k];
    i = ++k;
    while (k < n && !special(src[k])) ++k;
  }
}

std::string QuotedFaultMessage(bool name, const ScannedQuoted& scan, std::string_view src, size_t quote) {
  std::string m;
  switch (scan.fault) {
    case QuotedFault::Unterminated:
      m = name ? "unterminated quoted attribute name starting at byte " : "unterminated string starting at byte ";
      AppendDecimal(m, quote);
      break;
    case QuotedFault::UnterminatedEscape:
      m = "unterminated escape sequence in string starting at position ";
      AppendDecimal(m, quote);
      break;
    case QuotedFault::NullChar:
      m = "null character (\\";
      m.append(src.substr(scan.digitsStart, scan.end - scan.digitsStart));
      m += ") not allowed in string at position ";
      // end is the offset just past the digits, not the start of the string as in the other
      // messages.
      AppendDecimal(m, scan.end);
      break;
    case QuotedFault::Newline:
      m = "newline in quoted attribute name starting at byte ";
      AppendDecimal(m, quote);
      break;
    case QuotedFault::None:
      break;
  }
  return m;
}

std::string UnexpectedCharMessage(std::string_view src, size_t at) {
  std::string m = "unexpected character: ";
  AppendDisplayChar(m, DecodeChar(src, at), src.substr(at));
  return m;
}

namespace {

size_t CountChars(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += DecodeChar(s, i).size) ++count;
  return count;
}

std::string Positioned(size_t line, size_t col, std::string_view message, std::string_view lineText,
                       bool displayInvalid) {
  std::string out = "parse error at line ";
  AppendDecimal(out, line);
  out += ", col ";
  AppendDecimal(out, col);
  out += ": ";
  out.append(message);
  out += '\n';
  if (displayInvalid) {
    for (size_t i = 0; i < lineText.size();) {
      Char c = DecodeChar(lineText, i);
      AppendDisplayChar(out, c, lineText.substr(i));
      i += c.size;
    }
  } else {
    out.append(lineText);
  }
  out += '\n';
  // col can be 0, where col - 1 would wrap round to a huge size; columns 0 and 1 both put the
  // caret first.
  if (col > 1) out.append(col - 1, ' ');
  out += '^';
  return out;
}

}  // namespace

// pos is how much has been read, so the column is that of the last character read, and 0 right
// after a line feed. Only the part of the line already read is shown.
std::string FormatConsumedError(std::string_view src, size_t pos, std::string_view message) {
  const std::string_view consumed = src.substr(0, pos);
  size_t lines = 1;
  for (char c : consumed) lines += c == '\n';
  const size_t lf = consumed.rfind('\n');
  const size_t lineStart = lf == std::string_view::npos ? 0 : lf + 1;
  const std::string_view lineText = consumed.substr(lineStart);
  return Positioned(lines, CountChars(lineText), message, lineText, true);
}

std::string FormatOffsetError(std::string_view src, size_t offset, std::string_view message) {
  const std::string_view before = src.substr(0, offset);
  size_t lines = 1;
  for (char c : before) lines += c == '\n';
  const size_t lf = before.rfind('\n');
  const size_t lineStart = lf == std::string_view::npos ? 0 : lf + 1;
  size_t lineEnd = src.find('\n', offset);
  if (lineEnd == std::string_view::npos) lineEnd = src.size();
  return Positioned(lines, CountChars(before.substr(lineStart)) + 1, message,
                    src.substr(lineStart, lineEnd - lineStart), false);
}

}  // namespace rovel::parser::internal
