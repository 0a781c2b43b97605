// String lists: one string value holding several items separated by delimiter
// characters ("a, b,c"), as records of the batch system carry them. The splitting
// rule shared with compiled evaluation (SplitStringList, StringListArg), the case-fold
// equality that keeps invalid bytes, and the bodies of the string-list built-ins
// other than stringlistregexpmember (builtins_regex.h). Items are compared byte by
// byte unless stated otherwise.
//
// Pure functions, safe from any number of threads.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rovel/value.h"

namespace rovel {

class Evaluator;

// Delimiters used when a call gives none (or the empty text): comma and space.
inline constexpr std::string_view kDefaultStringListDelimiters = ", ";

// Calls fn(item) for each item of `text`: the text is cut at every run of
// characters whose code point occurs in `delims` (empty: the default), empty fields
// are dropped, and each field is trimmed of Unicode white space (a field of blanks
// becomes an empty item and stays). A byte that begins no valid UTF-8 sequence is
// one character, U+FFFD. Items are views into `text`. fn returns false to stop.
template <typename Fn>
void ForEachStringListItem(std::string_view text, std::string_view delims, Fn&& fn);

// All items of `text`, as ForEachStringListItem gives them (views into `text`).
std::vector<std::string_view> SplitStringList(std::string_view text, std::string_view delims);

// A string's text, the empty text for undefined; nullopt for every other kind.
std::optional<std::string_view> StringListArg(const Value& v);

// The numbers of a string list: items trimmed and empty ones skipped; an item that
// is wholly a decimal 64-bit integer counts as that integer, any other is read with
// parseLeadingFloat and marks that a real was met. `ok` false when an item holds no
// number.
struct NumericStringList {
  std::vector<double> numbers;
  bool realMet = false;
  bool ok = true;
};
NumericStringList parseNumericStringList(std::string_view text, std::string_view delims);

// Equality under Unicode simple case folding; a byte that begins no valid UTF-8
// sequence equals only the same byte.
bool equalFoldKeepBytes(std::string_view a, std::string_view b);

// Bodies of the built-ins (see functions.h).
Value BuiltinStringListMember(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListIMember(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListSize(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListSum(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListAvg(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListMin(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListMax(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListsIntersect(Evaluator& ev, std::span<const Value> args);
Value BuiltinStringListSubsetMatch(Evaluator& ev, std::span<const Value> args);

// ---- implementation ----

namespace strlist_internal {

// The code point at the front of `s` and its length; an invalid byte is U+FFFD of
// length 1. `s` is not empty.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune FrontRune(std::string_view s);
bool IsUnicodeSpace(char32_t cp);
std::string_view TrimUnicodeSpace(std::string_view s);

// Membership of code points in a delimiter text, with a table for ASCII.
class DelimiterSet {
 public:
  explicit DelimiterSet(std::string_view delims);
  bool Has(char32_t cp) const {
    if (cp < 128) return (ascii_[cp >> 6] >> (cp & 63)) & 1;
    return hasWide_ && HasWide(cp);
  }

 private:
  bool HasWide(char32_t cp) const;
  std::string_view delims_;
  unsigned long long ascii_[2] = {0, 0};
  bool hasWide_ = false;
};

}  // namespace strlist_internal

template <typename Fn>
void ForEachStringListItem(std::string_view text, std::string_view delims, Fn&& fn) {
  using namespace strlist_internal;
  const DelimiterSet set(delims.empty() ? kDefaultStringListDelimiters : delims);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    Rune r = FrontRune(text.substr(i));
    if (set.Has(r.cp)) {
      i += r.len;
      continue;
    }
    size_t start = i;
    i += r.len;
    while (i < n) {
      r = FrontRune(text.substr(i));
      if (set.Has(r.cp)) break;
      i += r.len;
    }
    if (!fn(TrimUnicodeSpace(text.substr(start, i - start)))) return;
  }
}

}  // namespace rovel
