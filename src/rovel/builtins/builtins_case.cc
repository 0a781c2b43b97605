/*
 * Maps the case of UTF-8 text rune by rune and keeps bytes that are not valid UTF-8 as they are.
 * ASCII bytes take a short path without decoding; others are decoded strictly, mapped through
 * utf8proc and encoded again. A decoded length of 0 marks an invalid sequence, and the mapping
 * loops then step over one byte, so they always advance. The same mapping is offered as a test for
 * change, as an append, and as a byte-by-byte reader that needs no output string.
 */
#include "rovel/builtins/builtins_case.h"

#include <utf8proc.h>

namespace rovel {

namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

char32_t MapRune(char32_t cp, bool upper) {
  // utf8proc upper-cases U+00DF to U+1E9E; the simple mapping leaves it alone.
  if (upper && cp == 0xDF) return cp;
  auto c = static_cast<utf8proc_int32_t>(cp);
  return static_cast<char32_t>(upper ? utf8proc_toupper(c) : utf8proc_tolower(c));
}

unsigned char MapAscii(unsigned char c, bool upper) {
  if (upper) return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

// Gives a length of 0 for empty, truncated or malformed input, so callers must check it before
// advancing by it.
DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The second byte's range depends on the first: it excludes overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  int len;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (s.size() < static_cast<size_t>(len)) return {};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E2 84 AA it leaves 2, then 0x84 after the second byte and 0x212A after the third.
  char32_t cp = b0 & (0x7F >> len);
  cp = (cp << 6) | (b1 & 0x3F);
  for (int i = 2; i < len; i++) {
    auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (!IsCont(b)) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Writes up to four bytes without a terminator, so out needs room for four. U+017F gives C5 BF.
// The code point is not checked.
int encodeRune(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Must step through the text just as appendCaseMapped does, so that false means the mapped text
// would equal s byte for byte.
bool caseMapChanges(std::string_view s, bool upper) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (MapAscii(c, upper) != c) return true;
      i++;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.len == 0) {
      i++;
      continue;
    }
    if (MapRune(r.cp, upper) != r.cp) return true;
    i += static_cast<size_t>(r.len);
  }
  return false;
}

// The result can differ in length from s: lower-casing U+212A turns three bytes into the single
// byte k. The reserve calls in the two wrappers below are therefore only estimates.
void appendCaseMapped(std::string& out, std::string_view s, bool upper) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(MapAscii(c, upper)));
      i++;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.len == 0) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    char enc[4];
    out.append(enc, static_cast<size_t>(encodeRune(MapRune(r.cp, upper), enc)));
    i += static_cast<size_t>(r.len);
  }
}

std::string toLowerKeepBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendCaseMapped(out, s, false);
  return out;
}

std::string toUpperKeepBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendCaseMapped(out, s, true);
  return out;
}

// The word must be lower-case ASCII, since only s is folded. This is folding, not lower-casing:
// U+017F matches s here, although it is a lower-case letter already.
bool equalFoldAsciiWord(std::string_view s, std::string_view word) {
  size_t w = 0;
  while (!s.empty()) {
    // Text is left over but the word is used up, so s is longer.
    if (w == word.size()) return false;
    auto c = static_cast<unsigned char>(s[0]);
    char32_t folded;
    if (c < 0x80) {
      folded = MapAscii(c, false);
      s.remove_prefix(1);
    } else {
      // Only two code points above ASCII fold to an ASCII letter.
      DecodedRune r = decodeRune(s);
      if (r.cp == 0x17F) {
        folded = 's';
      } else if (r.cp == 0x212A) {
        folded = 'k';
      } else {
        return false;
      }
      s.remove_prefix(static_cast<size_t>(r.len));
    }
    if (folded != static_cast<unsigned char>(word[w])) return false;
    w++;
  }
  return w == word.size();
}

// Returns 0 to 255, or -1 at the end. A mapped rune is encoded into buf_ and handed out over
// several calls: C3 89 gives C3 now and A9 on the next call.
int LowerBytes::Next() {
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
  if (s_.empty()) return -1;
  auto c = static_cast<unsigned char>(s_[0]);
  if (c < 0x80) {
    s_.remove_prefix(1);
    return MapAscii(c, false);
  }
  DecodedRune r = decodeRune(s_);
  if (r.len == 0) {
    s_.remove_prefix(1);
    return c;
  }
  s_.remove_prefix(static_cast<size_t>(r.len));
  len_ = encodeRune(MapRune(r.cp, false), buf_);
  // The first byte is returned right here, so the next call goes on at index 1; with a one-byte
  // result nothing is left pending.
  pos_ = 1;
  return static_cast<unsigned char>(buf_[0]);
}

}  // namespace rovel
