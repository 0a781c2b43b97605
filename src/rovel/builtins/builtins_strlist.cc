/*
 * Reads a string as a list of items and tests, counts or does arithmetic on them.
 * ForEachStringListItem drives the work by passing items to a callback, whose return of false ends
 * the walk early. The numeric built-ins go from ListArgs to ForEachNumber and ItemNumber, where
 * one item read as a real makes the whole result real. Items are views into the argument text, so
 * nothing that holds them may outlive it. Membership and subset tests take undefined as empty text
 * through StringListArg, while the intersection answers undefined.
 */
#include "rovel/builtins/builtins_strlist.h"

#include <absl/container/flat_hash_set.h>
#include <utf8proc.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "rovel/builtins/builtins_case.h"
#include "rovel/builtins/builtins_convert.h"

namespace rovel {

namespace strlist_internal {

// `s` must not be empty. A byte that does not decode comes out as U+FFFD with length 1, so a
// caller that drops `len` bytes moves forward on invalid text too.
Rune FrontRune(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  DecodedRune d = decodeRune(s);
  if (d.len == 0) return {0xFFFD, 1};
  return {d.cp, static_cast<size_t>(d.len)};
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = FrontRune(s);
    if (!IsUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  // From the back: find the start of the last code point by walking back over
  // continuation bytes (at most three), then check it decodes to a space whole.
  while (!s.empty()) {
    size_t k = s.size() - 1;
    size_t stop = s.size() > 4 ? s.size() - 4 : 0;
    while (k > stop && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    Rune r = FrontRune(s.substr(k));
    // The code point must reach exactly to the end. In a blank followed by a stray 0x80, the walk
    // back lands on the blank, whose one byte falls short of the end, and trimming stops there.
    if (k + r.len != s.size() || !IsUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// Keeps a view of `delims`, whose bytes must outlive the set. Delimiters below 128 become bits in
// 64-bit words: ',' is 44, so bit 44 of word 0, and '|' is 124, bit 60 of word 1. Others are
// looked up by HasWide in the kept text.
DelimiterSet::DelimiterSet(std::string_view delims) : delims_(delims) {
  while (!delims.empty()) {
    Rune r = FrontRune(delims);
    if (r.cp < 128) {
      ascii_[r.cp >> 6] |= 1ULL << (r.cp & 63);
    } else {
      hasWide_ = true;
    }
    delims.remove_prefix(r.len);
  }
}

bool DelimiterSet::HasWide(char32_t cp) const {
  std::string_view d = delims_;
  while (!d.empty()) {
    Rune r = FrontRune(d);
    if (r.cp == cp) return true;
    d.remove_prefix(r.len);
  }
  return false;
}

}  // namespace strlist_internal

namespace {

using strlist_internal::FrontRune;
using strlist_internal::Rune;

// Simple case folding as one representative per orbit: upper then lower maps the
// members of an orbit (k, K, U+212A; s, S, U+017F; sigma's three forms) together.
char32_t FoldRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  if (cp == 0x130 || cp == 0x131) return cp;  // the Turkish dotted and dotless i fold only to themselves
  auto c = static_cast<utf8proc_int32_t>(cp);
  // Lower-casing alone would leave U+017F as it is; upper first turns it into S and then s.
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(c)));
}

// Whole decimal 64-bit integer: optional sign, digits only.
std::optional<int64_t> WholeInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t mag = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(s[i] - '0');
    // The test is arranged so that nothing overflows: with mag 922337203685477580 and the positive
    // limit, a next digit of 7 passes and 8 is refused.
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // Negating while unsigned lets a magnitude of 2^63 become the smallest integer without signed
  // overflow.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// The number of one item; false when it holds none.
bool ItemNumber(std::string_view item, double* out, bool* realMet) {
  // Integers are tried first, so realMet is set just by numbers outside that form, such as "2.5"
  // or an integer too large for 64 bits.
  if (std::optional<int64_t> i = WholeInteger(item)) {
    *out = static_cast<double>(*i);
    return true;
  }
  std::optional<double> f = parseLeadingFloat(item);
  if (!f) return false;
  *out = *f;
  *realMet = true;
  return true;
}

// Calls fn(number) for each number of the list; false when an item holds none.
template <typename Fn>
bool ForEachNumber(std::string_view text, std::string_view delims, bool* realMet, Fn&& fn) {
  // Blank items are skipped. On failure `fn` has already seen the numbers before the bad item, so
  // callers must drop what they gathered.
  bool ok = true;
  ForEachStringListItem(text, delims, [&](std::string_view item) {
    item = strlist_internal::TrimUnicodeSpace(item);
    if (item.empty()) return true;
    double x;
    if (!ItemNumber(item, &x, realMet)) {
      ok = false;
      return false;
    }
    fn(x);
    return true;
  });
  return ok;
}

// Truncation where NaN and values outside the signed 64-bit range have no integer.
int64_t TruncOrMin(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is exact as a double but one past the largest integer, hence >= at the top and < at the
  // bottom. Converting an out-of-range double is undefined behaviour, so the test must come first.
  if (std::isnan(x) || x >= kTwo63 || x < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The outputs are written only on success. Undefined is refused like other non-strings, so the
// built-ins that use this answer error for it.
bool ListArgs(std::span<const Value> args, std::string_view* list, std::string_view* delims) {
  if (args.empty() || args.size() > 2 || !args[0].IsString()) return false;
  if (args.size() == 2 && !args[1].IsString()) return false;
  *list = args[0].StringView();
  *delims = args.size() == 2 ? args[1].StringView() : std::string_view();
  return true;
}

Value Member(std::span<const Value> args, bool fold) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  // Undefined needs both the item and the list undefined; a single one is read as empty text by
  // StringListArg.
  if (args[0].IsUndefined() && args[1].IsUndefined()) return NewUndefinedValue();
  std::optional<std::string_view> x = StringListArg(args[0]);
  std::optional<std::string_view> list = StringListArg(args[1]);
  std::optional<std::string_view> delims =
      args.size() == 3 ? StringListArg(args[2]) : std::optional<std::string_view>("");
  if (!x || !list || !delims) return NewErrorValue();
  bool found = false;
  ForEachStringListItem(*list, *delims, [&](std::string_view item) {
    // The walk ends at the first match, so `found` still holds that item's answer afterwards.
    found = fold ? equalFoldKeepBytes(item, *x) : item == *x;
    return !found;
  });
  return NewBoolValue(found);
}

enum class Extreme { Min, Max };

Value MinMax(std::span<const Value> args, Extreme which) {
  std::string_view list, delims;
  if (!ListArgs(args, &list, &delims)) return NewErrorValue();
  bool realMet = false, any = false;
  double best = 0;
  bool ok = ForEachNumber(list, delims, &realMet, [&](double x) {
    // `any` makes the first number win outright, so the starting 0 does not take part: the minimum
    // of 3 and 5 is 3.
    if (!any || (which == Extreme::Min ? x < best : x > best)) best = x;
    any = true;
  });
  if (!ok) return NewErrorValue();
  // No numbers gives undefined here, while the sum and the average give 0.0.
  if (!any) return NewUndefinedValue();
  return realMet ? NewRealValue(best) : NewIntValue(TruncOrMin(best));
}

}  // namespace

std::vector<std::string_view> SplitStringList(std::string_view text, std::string_view delims) {
  std::vector<std::string_view> items;
  ForEachStringListItem(text, delims, [&](std::string_view item) {
    items.push_back(item);
    return true;
  });
  return items;
}

std::optional<std::string_view> StringListArg(const Value& v) {
  if (v.IsString()) return v.StringView();
  if (v.IsUndefined()) return std::string_view();
  return std::nullopt;
}

NumericStringList parseNumericStringList(std::string_view text, std::string_view delims) {
  NumericStringList out;
  out.ok = ForEachNumber(text, delims, &out.realMet, [&](double x) { out.numbers.push_back(x); });
  if (!out.ok) out.numbers.clear();
  return out;
}

bool equalFoldKeepBytes(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a[0]);
    auto cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (FoldRune(ca) != FoldRune(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    DecodedRune ra = decodeRune(a);
    DecodedRune rb = decodeRune(b);
    if (ra.len == 0 || rb.len == 0) {
      if (ra.len != rb.len || ca != cb) return false;  // invalid equals only the same byte
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (ra.cp != rb.cp && FoldRune(ra.cp) != FoldRune(rb.cp)) return false;
    // Each side steps by its own length, as equal letters may differ in size: U+212A takes three
    // bytes and k one.
    a.remove_prefix(static_cast<size_t>(ra.len));
    b.remove_prefix(static_cast<size_t>(rb.len));
  }
  return a.empty() && b.empty();
}

Value BuiltinStringListMember(Evaluator&, std::span<const Value> args) { return Member(args, false); }
Value BuiltinStringListIMember(Evaluator&, std::span<const Value> args) { return Member(args, true); }

Value BuiltinStringListSize(Evaluator&, std::span<const Value> args) {
  std::string_view list, delims;
  if (!ListArgs(args, &list, &delims)) return NewErrorValue();
  int64_t n = 0;
  ForEachStringListItem(list, delims, [&](std::string_view item) {
    n += item.empty() ? 0 : 1;
    return true;
  });
  return NewIntValue(n);
}

Value BuiltinStringListSum(Evaluator&, std::span<const Value> args) {
  std::string_view list, delims;
  if (!ListArgs(args, &list, &delims)) return NewErrorValue();
  bool realMet = false, any = false;
  double sum = 0;
  if (!ForEachNumber(list, delims, &realMet, [&](double x) { sum += x, any = true; })) {
    return NewErrorValue();
  }
  if (!any) return NewRealValue(0.0);
  return realMet ? NewRealValue(sum) : NewIntValue(TruncOrMin(sum));
}

Value BuiltinStringListAvg(Evaluator&, std::span<const Value> args) {
  std::string_view list, delims;
  if (!ListArgs(args, &list, &delims)) return NewErrorValue();
  bool realMet = false;
  double sum = 0;
  int64_t count = 0;
  if (!ForEachNumber(list, delims, &realMet, [&](double x) { sum += x, count++; })) {
    return NewErrorValue();
  }
  if (count == 0) return NewRealValue(0.0);
  if (realMet) return NewRealValue(sum / static_cast<double>(count));
  // Whole integers divide as integers, dropping the fraction: 1 and 2 average to 3 / 2 = 1, while
  // 1 and 2.0 give 1.5.
  return NewIntValue(TruncOrMin(sum) / count);  // count >= 1, so no overflow
}

Value BuiltinStringListMin(Evaluator&, std::span<const Value> args) { return MinMax(args, Extreme::Min); }
Value BuiltinStringListMax(Evaluator&, std::span<const Value> args) { return MinMax(args, Extreme::Max); }

namespace {

// The items of a string list, for membership tests: a short list is scanned, a
// long one hashed once, so that testing every item of another list stays linear.
class StringListItems {
 public:
  StringListItems(std::string_view list, std::string_view delims) {
    ForEachStringListItem(list, delims, [&](std::string_view y) {
      items_.push_back(y);
      return true;
    });
    if (items_.size() > kScanned) set_.insert(items_.begin(), items_.end());
  }

  bool Contains(std::string_view x) const {
    // Must be the same test as in the constructor, since the set stays empty for lists of up to 16
    // items.
    if (items_.size() > kScanned) return set_.contains(x);
    for (std::string_view y : items_) {
      if (x == y) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kScanned = 16;
  std::vector<std::string_view> items_;
  absl::flat_hash_set<std::string_view> set_;
};

}  // namespace

Value BuiltinStringListsIntersect(Evaluator&, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  const Value& a = args[0];
  const Value& b = args[1];
  // An error on either side is settled before undefined, the reverse of strcmp.
  if (a.IsError() || b.IsError()) return NewErrorValue();
  if (a.IsUndefined() || b.IsUndefined()) return NewUndefinedValue();
  if (!a.IsString() || !b.IsString()) return NewErrorValue();
  std::string_view delims;
  if (args.size() == 3) {
    if (args[2].IsUndefined()) return NewUndefinedValue();
    if (!args[2].IsString()) return NewErrorValue();
    delims = args[2].StringView();
  }
  const StringListItems inB(b.StringView(), delims);
  bool found = false;
  ForEachStringListItem(a.StringView(), delims, [&](std::string_view x) {
    // Empty items do not count as shared, even when both lists hold one.
    found = !x.empty() && inB.Contains(x);
    return !found;
  });
  return NewBoolValue(found);
}

Value BuiltinStringListSubsetMatch(Evaluator&, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  if (args[0].IsUndefined() && args[1].IsUndefined()) return NewUndefinedValue();
  std::optional<std::string_view> a = StringListArg(args[0]);
  std::optional<std::string_view> b = StringListArg(args[1]);
  std::optional<std::string_view> delims =
      args.size() == 3 ? StringListArg(args[2]) : std::optional<std::string_view>("");
  if (!a || !b || !delims) return NewErrorValue();
  const StringListItems inB(*b, *delims);
  bool anyItem = false, all = true;
  ForEachStringListItem(*a, *delims, [&](std::string_view x) {
    anyItem = true;
    // An empty item cannot fail the match, but it has already counted as an item, so a list of
    // nothing but empty items is a subset.
    if (x.empty()) return true;
    all = inB.Contains(x);
    return all;
  });
  // With no items at all, the answer is true for an empty text and false for one that held
  // characters but gave no item.
  if (!anyItem) return NewBoolValue(a->empty());
  return NewBoolValue(all);
}

}  // namespace rovel
