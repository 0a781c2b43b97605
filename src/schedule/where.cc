// The scans of a schedule's WHERE text that find how far back its window reaches.
#include "schedule/where.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace schedule {

namespace {

// A whole number of seconds, cut towards zero and kept within int64.
int64_t wholeSeconds(double s) {
  // NaN and values outside int64 must be caught before the cast, which is undefined for them. The
  // limits lie slightly inside the real range of about 9.22e18.
  if (std::isnan(s)) return 0;
  s = std::trunc(s);
  if (s >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (s <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

}  // namespace

std::vector<lowerBound> windowLowerBounds(std::string_view where) {
  // Only an attribute on the left of > or >= counts; a bound written the other way round is not
  // recognised.
  static const RE2 bound(R"(^([A-Za-z_][A-Za-z0-9_]*)\s*(>=|>)\s*(.+)$)");
  std::vector<lowerBound> out;
  // An empty record is enough, since clockArithmetic has already ruled out references to other
  // attributes.
  const auto empty = rovel::Rovel::New();
  for (const std::string& piece : topLevelConjuncts(where)) {
    const std::string text = stripParens(piece);
    std::string attr, op, expr;
    if (!RE2::FullMatch(text, bound, &attr, &op, &expr)) continue;
    if (!clockArithmetic(expr)) continue;
    // Now minus the bound is the reach: for time() - 60 it is 60. Without the added parentheses
    // the subtraction would run left to right and give -60.
    auto parsed = rovel::parser::ParseExpr("time() - (" + expr + ")");
    if (!parsed) continue;
    const rovel::Value v = empty->EvaluateExpr(*parsed);
    if (!v.IsNumber()) continue;
    auto reach = v.NumberValue();
    if (!reach) continue;
    out.push_back(lowerBound{std::move(attr), *reach});
  }
  return out;
}

bool clockArithmetic(std::string_view expr) {
  static const RE2 clock(R"((?i)\btime\(\s*\)|\bCurrentTime\b)");
  static const RE2 rest(R"(^[\s0-9.eE+\-*/()]*$)");
  std::string s(expr);
  // Looks at characters, not syntax: once the clock terms are removed, any other letter except e
  // or E fails. Text such as "(((" passes and is left to the parser.
  RE2::GlobalReplace(&s, clock, "");
  return RE2::FullMatch(s, rest);
}

std::vector<std::string> topLevelConjuncts(std::string_view where) {
  std::vector<std::string> out;
  int64_t depth = 0;
  bool inString = false;
  size_t start = 0;
  for (size_t i = 0; i < where.size(); ++i) {
    const char c = where[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      // One counter serves all bracket kinds; they are not matched by kind.
      case '(': case '[': case '{': ++depth; break;
      case ')': case ']': case '}': --depth; break;
      case '&':
        if (depth == 0 && i + 1 < where.size() && where[i + 1] == '&') {
          out.emplace_back(where.substr(start, i - start));
          // Steps over the second & so that it cannot start another separator.
          ++i;
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  out.emplace_back(where.substr(std::min(start, where.size())));
  return out;
}

std::string stripParens(std::string_view text) {
  // Where each ( closes, found once, so peeling any number of pairs stays linear.
  std::vector<size_t> closes(text.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      open.push_back(i);
    } else if (text[i] == ')' && !open.empty()) {
      closes[open.back()] = i;
      open.pop_back();
    }
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t lo = 0, hi = text.size();  // the text is [lo, hi)
  auto trim = [&] {
    while (lo < hi && blank(text[lo])) ++lo;
    while (hi > lo && blank(text[hi - 1])) --hi;
  };
  trim();
  // An unmatched ( keeps npos in closes, which never equals hi - 1, so it is not peeled.
  while (hi - lo >= 2 && text[lo] == '(' && text[hi - 1] == ')' && closes[lo] == hi - 1) {
    ++lo;
    --hi;
    trim();
  }
  return std::string(text.substr(lo, hi - lo));
}

std::string fmtSeconds(double s) {
  const int64_t whole = wholeSeconds(s);
  // Zero is excluded here so that it prints as 0s, not 0d.
  if (whole > 0 && whole % 86400 == 0) return fmt::format("{}d", whole / 86400);
  constexpr int64_t kMaxNanoSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (whole >= -kMaxNanoSeconds && whole <= kMaxNanoSeconds)
    return base::FormatDuration(std::chrono::seconds(whole));
  // Beyond what nanoseconds hold: the same text, written here.
  const bool negative = whole < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
  return fmt::format("{}{}h{}m{}s", negative ? "-" : "", u / 3600, u / 60 % 60, u % 60);
}

}  // namespace schedule
