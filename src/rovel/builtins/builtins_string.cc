/*
 * Computes the string built-ins from a span of argument values, giving back a string, integer or
 * list, or undefined or error when the arguments do not qualify. Values other than strings get
 * their text from appendRovelString, directly or through TextOf. CaseMap, Compare and SplitAt each
 * serve a pair of built-ins told apart by one flag, and split runs SplitDelimited twice, to count
 * and then to build. Nothing is kept between calls. The order of the undefined and error checks
 * decides the result, so it must stay as it is in each body.
 */
#include "rovel/builtins/builtins_string.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/builtins/builtins_case.h"
#include "rovel/builtins/builtins_convert.h"
#include "rovel/builtins/builtins_internal.h"

namespace rovel {

namespace {

using builtins_internal::ListWalker;
using builtins_internal::SubstringOf;
using builtins_internal::TooBig;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The rovelString text of `v`: a string's own bytes in place, any other kind
// written into `buf`. Nullopt when it has none (undefined, error, records).
std::optional<std::string_view> TextOf(const Value& v, std::string& buf) {
  // The view points into the value itself here, so the value must outlive it; the last path ties
  // the view to `buf`, which must then stay alive and unchanged.
  if (v.IsString()) return v.StringView();
  if (!appendRovelString(buf, v)) return std::nullopt;
  return std::string_view(buf);
}

Value CaseMap(std::span<const Value> args, bool upper) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  // Undefined is settled before TextOf, which has no text for it and would turn the result into an
  // error.
  if (v.IsUndefined()) return NewUndefinedValue();
  std::string buf;
  std::optional<std::string_view> text = TextOf(v, buf);
  if (!text) return NewErrorValue();
  // When no byte would change, a string argument is handed back as it is, and any other kind moves
  // its finished text out of `buf`; `text` may view `buf`, so it is not read after the move.
  if (!caseMapChanges(*text, upper)) return v.IsString() ? v : NewStringValue(std::move(buf));
  std::string out;
  out.reserve(text->size());
  appendCaseMapped(out, *text, upper);  // at most half as long again
  // Mapping can lengthen the text: 34 copies of U+023A take 68 bytes and lower-case to 102.
  if (TooBig(out.size())) return NewErrorValue();
  return NewStringValue(std::move(out));
}

Value Compare(std::span<const Value> args, bool fold) {
  if (args.size() != 2) return NewErrorValue();
  const Value& a = args[0];
  const Value& b = args[1];
  // Undefined on either side wins over an error on the other: strcmp(error, undefined) is
  // undefined.
  if (a.IsUndefined() || b.IsUndefined()) return NewUndefinedValue();
  std::string bufA, bufB;
  std::optional<std::string_view> ta = TextOf(a, bufA);
  std::optional<std::string_view> tb = TextOf(b, bufB);
  if (!ta || !tb) return NewErrorValue();
  int c;
  if (!fold) {
    c = ta->compare(*tb);  // char_traits<char> orders bytes as unsigned
  } else {
    LowerBytes la(*ta), lb(*tb);
    while (true) {
      int x = la.Next(), y = lb.Next();
      // Stops at the first difference or once both sides have run out. A side that ends first
      // gives a negative number, below any byte, so "ab" sorts before "abc".
      if (x != y || x < 0) {
        c = x - y;
        break;
      }
    }
  }
  return NewIntValue(c < 0 ? -1 : (c > 0 ? 1 : 0));
}

// Splits at the first '@'; without one the whole text goes first or second.
Value SplitAt(std::span<const Value> args, bool wholeFirst) {
  if (args.size() != 1 || !args[0].IsString()) return NewErrorValue();
  const Value& s = args[0];
  std::string_view t = s.StringView();
  size_t at = t.find('@');
  std::vector<Value> parts;
  parts.reserve(2);
  if (at == std::string_view::npos) {
    Value empty = NewStringValue(std::string_view());
    parts.push_back(wholeFirst ? s : empty);
    parts.push_back(wholeFirst ? empty : s);
  } else {
    parts.push_back(SubstringOf(s, 0, at));
    // Later '@' signs stay in the second part, so "a@b@c" gives "a" and "b@c"; for "@" alone, at +
    // 1 equals the size and both parts are empty.
    parts.push_back(SubstringOf(s, at + 1, t.size() - at - 1));
  }
  return NewListValue(std::move(parts));
}

// The items of split: `emit(pos, len)` for each, len 0 for the empty items that
// runs of several non-blank delimiters stand for.
template <typename Emit>
void SplitDelimited(std::string_view s, const std::array<bool, 256>& delim, Emit&& emit) {
  size_t i = 0;
  const size_t n = s.size();
  auto isDelim = [&](size_t k) { return delim[static_cast<unsigned char>(s[k])]; };
  while (i < n) {
    size_t j = i;
    if (!isDelim(i)) {
      while (j < n && !isDelim(j)) j++;
      emit(i, j - i);
    } else {
      int64_t hard = 0;
      for (; j < n && isDelim(j); j++) hard += IsSpace(static_cast<unsigned char>(s[j])) ? 0 : 1;
      // One non-blank delimiter merely separates, so n of them make n - 1 empty items: ",," gives
      // one and a single leading "," none. Blanks in the run add nothing.
      for (int64_t k = 1; k < hard; k++) emit(j, 0);
    }
    i = j;
  }
}

}  // namespace

Value BuiltinStrcat(Evaluator&, std::span<const Value> args) {
  if (args.size() == 1 && args[0].IsString()) return args[0];
  // Settle undefined and error, in argument order, before building anything.
  size_t reserve = 0;
  for (const Value& v : args) {
    switch (v.valueType) {
      case ValueType::Error:
      case ValueType::Rovel:
        return NewErrorValue();
      case ValueType::Undefined:
        return NewUndefinedValue();
      case ValueType::String:
        reserve += static_cast<size_t>(v.intVal);
        break;
      case ValueType::Boolean:
      case ValueType::Integer:
      case ValueType::Real:
        reserve += 24;
        break;
      case ValueType::List:
        // A list's text length is not known until it is written, so it is left out here and
        // checked after the append below.
        break;
      default:
        return NewErrorValue();
    }
  }
  if (TooBig(reserve)) return NewErrorValue();
  std::string out;
  out.reserve(reserve);
  for (const Value& v : args) {
    if (!appendRovelString(out, v)) return NewErrorValue();  // a list element without text
    if (TooBig(out.size())) return NewErrorValue();          // a list's text
  }
  return NewStringValue(std::move(out));
}

Value BuiltinSubstr(Evaluator&, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  // Undefined in any position beats an error, so all arguments are scanned for it first.
  for (const Value& v : args) {
    if (v.IsUndefined()) return NewUndefinedValue();
  }
  for (const Value& v : args) {
    if (v.IsError()) return NewErrorValue();
  }
  const Value& s = args[0];
  if (!s.IsString() || !args[1].IsInteger() || (args.size() == 3 && !args[2].IsInteger())) return NewErrorValue();
  // Offsets and lengths are 32-bit: the low 32 bits of the integer, signed.
  auto low32 = [](int64_t v) -> int64_t { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  const int64_t n = s.intVal;
  const int64_t offset = low32(args[1].intVal);
  // A negative offset counts from the end: -2 over 6 bytes starts at 4, and -100 is held at 0.
  // `start` stays within 0..n, so `count` below cannot be negative.
  const int64_t start = offset < 0 ? std::max<int64_t>(0, offset + n) : std::min(offset, n);
  int64_t count = n - start;
  if (args.size() == 3) {
    const int64_t length = low32(args[2].intVal);
    if (length >= 0) {
      count = std::min(length, count);
    } else {
      // A negative length drops bytes from the end: from 1 in "abcdef", -2 leaves 5 - 2 = 3 bytes,
      // "bcd".
      count = std::max<int64_t>(0, count + length);
    }
  }
  return SubstringOf(s, static_cast<size_t>(start), static_cast<size_t>(count));
}

Value BuiltinSize(Evaluator&, std::span<const Value> args) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  if (v.IsUndefined()) return NewUndefinedValue();
  if (v.IsString()) return NewIntValue(v.intVal);
  if (v.IsList()) return NewIntValue(v.ListLen());
  return NewErrorValue();
}

Value BuiltinToLower(Evaluator&, std::span<const Value> args) { return CaseMap(args, false); }
Value BuiltinToUpper(Evaluator&, std::span<const Value> args) { return CaseMap(args, true); }

Value BuiltinJoin(Evaluator& ev, std::span<const Value> args) {
  const size_t n = args.size();
  if (n == 0) return NewErrorValue();
  const Value* sep = &args[0];
  const Value* list = nullptr;
  std::span<const Value> items = args.subspan(1);
  // With one or two arguments, a list in last place supplies the items. With three or more, a list
  // after the separator is an item like the others and is joined as its text.
  if (n <= 2) {
    if (args[n - 1].IsError()) return NewErrorValue();
    if (args[n - 1].IsList()) {
      list = &args[n - 1];
      sep = n == 2 ? &args[0] : nullptr;  // one argument: no separator
      items = {};
    }
  }
  bool undefinedMet = false;
  std::string sepBuf;
  std::string_view sepText;
  if (sep) {
    if (sep->IsError()) return NewErrorValue();
    if (sep->IsUndefined()) {
      undefinedMet = true;
    } else {
      std::optional<std::string_view> t = TextOf(*sep, sepBuf);
      if (!t) return NewErrorValue();
      sepText = *t;
    }
  }
  std::string out;
  bool written = false;
  // False when the item refuses (error, or a value without text).
  auto add = [&](const Value& item) {
    // An undefined item is skipped together with its separator and remembered for the case where
    // nothing gets written.
    if (item.IsUndefined()) {
      undefinedMet = true;
      return true;
    }
    if (item.IsError()) return false;
    // Tested before appending, so a long separator cannot push the text past the limit first; the
    // text length of a non-string item is known only afterwards, hence the second test below.
    if (TooBig(out.size(), (written ? sepText.size() : 0) + (item.IsString() ? item.StringView().size() : 0))) {
      return false;
    }
    if (written) out.append(sepText);
    written = true;
    return appendRovelString(out, item) && !TooBig(out.size());
  };
  if (list) {
    ListWalker w(&ev, *list);
    Value scratch;
    for (int64_t i = 0; i < w.size(); i++) {
      if (!add(w.at(i, scratch))) return NewErrorValue();
    }
  } else {
    for (const Value& item : items) {
      if (!add(item)) return NewErrorValue();
    }
  }
  // Undefined needs both an undefined met and nothing written: join(",", {undefined}) is
  // undefined, join(",", {}) an empty string.
  if (!written && undefinedMet) return NewUndefinedValue();
  return NewStringValue(std::move(out));
}

Value BuiltinSplit(Evaluator&, std::span<const Value> args) {
  if (args.empty() || args.size() > 2) return NewErrorValue();
  const Value& s = args[0];
  if (!s.IsString() || (args.size() == 2 && !args[1].IsString())) return NewErrorValue();
  std::string_view delims = args.size() == 2 ? args[1].StringView() : std::string_view(", \t\r\n\v\f");
  std::array<bool, 256> delim{};
  for (unsigned char c : delims) delim[c] = true;
  std::string_view text = s.StringView();
  size_t count = 0;
  // Counting first lets the vector reserve its exact size; both passes must use the same text and
  // table.
  SplitDelimited(text, delim, [&](size_t, size_t) { count++; });
  std::vector<Value> items;
  items.reserve(count);
  SplitDelimited(text, delim, [&](size_t pos, size_t len) { items.push_back(SubstringOf(s, pos, len)); });
  return NewListValue(std::move(items));
}

Value BuiltinSplitUserName(Evaluator&, std::span<const Value> args) { return SplitAt(args, true); }
Value BuiltinSplitSlotName(Evaluator&, std::span<const Value> args) { return SplitAt(args, false); }

Value BuiltinStrcmp(Evaluator&, std::span<const Value> args) { return Compare(args, false); }
Value BuiltinStricmp(Evaluator&, std::span<const Value> args) { return Compare(args, true); }

}  // namespace rovel
