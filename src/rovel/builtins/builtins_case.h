// Unicode case mapping of byte strings that keeps every byte which does not belong to a
// valid UTF-8 sequence: the mapping behind tolower, toupper and stricmp, and behind
// the string-list and regular-expression built-ins. Code points take their simple
// (one-to-one) lower- or upper-case mapping; invalid bytes are copied unchanged one
// at a time, so a text that is not UTF-8 keeps its bytes.
//
// Pure functions, safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace rovel {

// The decoded code point at the front of `s` and its length in bytes, by the strict
// rules (no overlong forms, no surrogates, nothing above U+10FFFF). A length of 0
// means the first byte begins no valid sequence (or `s` is empty).
struct DecodedRune {
  char32_t cp = 0;
  int len = 0;
};
DecodedRune decodeRune(std::string_view s);
// Writes the UTF-8 form of a valid code point into `out` (room for 4); its length.
int encodeRune(char32_t cp, char* out);

// Every code point mapped to its simple lower (upper) case; invalid bytes kept.
std::string toLowerKeepBytes(std::string_view s);
std::string toUpperKeepBytes(std::string_view s);
void appendCaseMapped(std::string& out, std::string_view s, bool upper);
// Whether the mapping would change `s` (so callers can keep the original).
bool caseMapChanges(std::string_view s, bool upper);

// Whether `s` equals the lower-case ASCII `word` under simple case folding (so the
// long s U+017F matches s, the Kelvin sign U+212A matches k).
bool equalFoldAsciiWord(std::string_view s, std::string_view word);

// The bytes of toLowerKeepBytes(s) one at a time, without building the text.
class LowerBytes {
 public:
  explicit LowerBytes(std::string_view s) : s_(s) {}
  // The next byte (0..255), or -1 at the end.
  int Next();

 private:
  std::string_view s_;
  char buf_[4] = {};
  int len_ = 0;
  int pos_ = 0;
};

}  // namespace rovel
