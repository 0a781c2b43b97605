/*
 * Turns Unix seconds into UTC dates or into lengths of time, and puts version texts in order. For
 * a date, AppendFormattedTime splits the time once into a Broken and prints the directives from
 * its fields, so no locale or time zone takes part. The version built-ins settle error and
 * undefined results first, then hand two texts to versionCompare; versioncmp returns its number
 * and the relational tests reduce it to a boolean. Nothing is kept between calls: output grows in
 * strings local to the call, and text views borrow from the arguments or from buffers in the
 * calling frame.
 */
#include "rovel/builtins/builtins_time.h"

#include <chrono>
#include <optional>

#include "rovel/builtins/builtins_convert.h"

namespace rovel {

namespace {

constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};

// Rounds toward minus infinity, where C++ division truncates toward zero; b must be positive.
// FloorDiv(-1, 4) is 0 - 1 = -1, so FloorMod(-1, 4) is -1 + 4 = 3. Days before 1970 and years
// below 0 rely on this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

bool IsLeap(int64_t y) { return FloorMod(y, 4) == 0 && (FloorMod(y, 100) != 0 || FloorMod(y, 400) == 0); }

// The fields of a Unix time in UTC. Exact over the whole int64 range: the day count
// stays below 2^47 and years below 2^39.
struct Broken {
  int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int yday;     // 1..366
  int weekday;  // 0..6, Sunday 0
  int hour, minute, second;
};

Broken BreakDown(int64_t t) {
  // Seconds of the day first, so that no product of the day count can overflow.
  int64_t secs = t % 86400;
  int64_t days = t / 86400;
  // A C++ remainder takes the sign of the dividend, so a time before 1970 borrows a day: t = -1
  // becomes second 86399 of day -1.
  if (secs < 0) secs += 86400, days--;
  Broken b{};
  b.hour = static_cast<int>(secs / 3600);
  b.minute = static_cast<int>(secs / 60 % 60);
  b.second = static_cast<int>(secs % 60);
  b.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  // Civil date from the day count, with years starting in March so the leap day ends
  // them, counted in 400-year eras.
  const int64_t z = days + 719468;
  // z counts days from 0000-03-01, and 400 Gregorian years hold exactly 146097 days. For t = 0, z
  // is 719468, era 4 and doe 135080; then yoe is 369, doyMarch 306 and mp 10, which gives day 1,
  // month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Taking the leap days out before dividing keeps yoe in 0..399. The last day of an era, doe
  // 146096, gives (146096 - 100 + 4 - 1) / 365 = 399, where a plain division by 365 would give
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doyMarch = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat 31, 30, 31, 30, 31, which is 153 days in five months, so a
  // linear formula finds the month. doyMarch 31 gives 157 / 153 = 1, April, and then day 31 - 31 +
  // 1 = 1.
  const int64_t mp = (5 * doyMarch + 2) / 153;
  b.day = static_cast<int>(doyMarch - (153 * mp + 2) / 5 + 1);
  b.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that starts in March, so they belong to the next calendar
  // year.
  b.year = yoe + era * 400 + (b.month <= 2 ? 1 : 0);
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  b.yday = kBefore[b.month - 1] + b.day + (b.month > 2 && IsLeap(b.year) ? 1 : 0);
  return b;
}

// ISO 8601 years have 53 weeks when they start on a Thursday, or on a Wednesday in a
// leap year.
int IsoWeeksIn(int64_t y) {
  // The weekday of 31 December of year x, Sunday 0. p(2020) is 2510 mod 7 = 4, a Thursday, so 2020
  // has 53 weeks.
  auto p = [](int64_t x) { return FloorMod(x + FloorDiv(x, 4) - FloorDiv(x, 100) + FloorDiv(x, 400), 7); };
  return p(y) == 4 || p(y - 1) == 3 ? 53 : 52;
}

int IsoWeek(const Broken& b) {
  int iso = b.weekday == 0 ? 7 : b.weekday;
  // The dividend is at least 1 - 7 + 10 = 4, so truncation is no concern. Friday 2021-01-01 gives
  // (1 - 5 + 10) / 7 = 0 and falls in the last week of 2020. Wednesday 2008-12-31 gives 53 in a
  // year of 52 weeks and so is in week 1 of 2009.
  int week = (b.yday - iso + 10) / 7;
  if (week < 1) return IsoWeeksIn(b.year - 1);
  if (week > IsoWeeksIn(b.year)) return 1;
  return week;
}

// A non-negative number with at least `width` digits.
void AppendNum(std::string& out, uint64_t v, int width) {
  // Filled lowest digit first and written out backwards. A uint64_t has at most 20 digits, and the
  // do loop makes 0 print one digit.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; i++) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) out.push_back('-');
  // Negating as unsigned is defined even for the smallest int64. The sign does not count toward
  // the width: -1 prints as -0001.
  AppendNum(out, y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y), 4);
}

void AppendClock(std::string& out, const Broken& b) {
  AppendNum(out, static_cast<uint64_t>(b.hour), 2);
  out.push_back(':');
  AppendNum(out, static_cast<uint64_t>(b.minute), 2);
  out.push_back(':');
  AppendNum(out, static_cast<uint64_t>(b.second), 2);
}

int64_t WallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text of a value for the version functions: a string's bytes in place, other
// kinds written into `buf`; nullopt when the value has none.
std::optional<std::string_view> TextOf(const Value& v, std::string& buf) {
  // The view borrows from `v` or from `buf`, so both must outlive it unchanged. `buf` must arrive
  // empty, because text is appended to it.
  if (v.IsString()) return v.StringView();
  if (!appendRovelString(buf, v)) return std::nullopt;
  return std::string_view(buf);
}

// versioncmp's argument rules; the comparison, or the value the call ends with.
struct Compared {
  // When set, the result is already decided and c carries no meaning.
  std::optional<Value> early;
  int64_t c = 0;
};

Compared CompareArgs(std::span<const Value> args) {
  if (args.size() != 2) return {NewErrorValue()};
  // Tested before error, so undefined against error is undefined in either order.
  if (args[0].IsUndefined() || args[1].IsUndefined()) return {NewUndefinedValue()};
  if (args[0].IsError() || args[1].IsError()) return {NewErrorValue()};
  std::string bufA, bufB;
  std::optional<std::string_view> a = TextOf(args[0], bufA);
  std::optional<std::string_view> b = TextOf(args[1], bufB);
  if (!a || !b) return {NewErrorValue()};
  return {std::nullopt, versionCompare(*a, *b)};
}

template <typename Pred>
Value VersionTest(std::span<const Value> args, Pred pred) {
  Compared r = CompareArgs(args);
  if (r.early) return *r.early;
  return NewBoolValue(pred(r.c));
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void AppendFormattedTime(std::string& out, int64_t unixSeconds, std::string_view format) {
  const Broken b = BreakDown(unixSeconds);
  // The cast would make a negative value huge, so years reach the output through AppendYear or
  // FloorMod instead.
  auto num = [&out](int64_t v, int width) { AppendNum(out, static_cast<uint64_t>(v), width); };
  const std::string_view weekday = kWeekdays[b.weekday];
  const std::string_view month = kMonths[b.month - 1];
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    char d = format[++i];
    switch (d) {
      case '%': out.push_back('%'); break;
      case 'A': out.append(weekday); break;
      case 'a': out.append(weekday.substr(0, 3)); break;
      case 'B': out.append(month); break;
      case 'b': out.append(month.substr(0, 3)); break;
      case 'H': num(b.hour, 2); break;
      case 'I': num(b.hour % 12 == 0 ? 12 : b.hour % 12, 2); break;
      case 'M': num(b.minute, 2); break;
      case 'S': num(b.second, 2); break;
      case 'U':
      case 'W': num(IsoWeek(b), 2); break;
      case 'X': AppendClock(out, b); break;
      case 'Y': AppendYear(out, b.year); break;
      case 'Z': out.append("UTC"); break;
      case 'c':
        out.append(weekday.substr(0, 3)).append(" ").append(month.substr(0, 3)).append(" ");
        num(b.day, 1);
        out.push_back(' ');
        AppendClock(out, b);
        out.push_back(' ');
        AppendYear(out, b.year);
        break;
      case 'd': num(b.day, 2); break;
      case 'j': num(b.yday, 3); break;
      case 'm': num(b.month, 2); break;
      case 'p': out.append(b.hour < 12 ? "AM" : "PM"); break;
      case 'w': num(b.weekday, 1); break;
      case 'x':
        num(b.month, 2);
        out.push_back('/');
        num(b.day, 2);
        out.push_back('/');
        num(FloorMod(b.year, 100), 2);
        break;
      case 'y': num(FloorMod(b.year, 100), 2); break;
      default:
        out.push_back('%');
        out.push_back(d);
    }
  }
}

int64_t versionCompare(std::string_view left, std::string_view right) {
  auto at = [](std::string_view s, size_t i) -> int {
    // Bytes read as unsigned, and the end of a text reads as 0 just like an embedded zero byte, so
    // either one ends the text.
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  size_t i = 0;
  while (at(left, i) != 0 && at(left, i) == at(right, i)) i++;
  const int l = at(left, i), r = at(right, i);
  if (l == r) return 0;
  // The difference may lie inside a number that began earlier, so go back to the start of its
  // digit run. The texts agree before i, so the start found in `left` holds for `right` too.
  size_t b = i;
  while (b > 0 && IsDigit(at(left, b - 1))) b--;
  if (b == i && (!IsDigit(l) || !IsDigit(r))) return l - r;
  // A lone 0 is a digit, not a leading zero.
  auto zeros = [&](std::string_view s) {
    int64_t z = 0;
    while (at(s, b + static_cast<size_t>(z)) == '0') z++;
    if (z > 0 && !IsDigit(at(s, b + static_cast<size_t>(z)))) z--;
    return z;
  };
  const int64_t zl = zeros(left), zr = zeros(right);
  // More leading zeros sort first: "1.01" against "1.1" counts 1 and 0, which gives 0 - 1 = -1.
  if (zl != zr) return zr - zl;
  // With equally many leading zeros both runs are fractions, so the first differing digit decides
  // and length does not: "1.012" sorts before "1.02".
  if (zl > 0) return l - r;
  auto run = [&](std::string_view s) {
    int64_t n = 0;
    while (IsDigit(at(s, b + static_cast<size_t>(n)))) n++;
    return n;
  };
  const int64_t nl = run(left), nr = run(right);
  // Without leading zeros the longer run is the larger number: "1.10" against "1.9" gives 2 - 1 =
  // 1.
  if (nl != nr) return nl - nr;
  return l - r;
}

Value BuiltinTime(Evaluator&, std::span<const Value> args) {
  if (!args.empty()) return NewErrorValue();
  return NewIntValue(WallClock());
}

Value BuiltinFormatTime(Evaluator&, std::span<const Value> args) {
  if (args.size() > 2) return NewErrorValue();
  int64_t t;
  if (args.empty() || args[0].IsUndefined()) {
    t = WallClock();
  } else if (args[0].IsInteger()) {
    t = args[0].intVal;
  } else {
    return NewErrorValue();
  }
  std::string_view format = "%c";
  if (args.size() == 2) {
    if (!args[1].IsString()) return NewErrorValue();
    format = args[1].StringView();
  }
  std::string out;
  out.reserve(format.size() + 16);
  AppendFormattedTime(out, t, format);
  return NewStringValue(std::move(out));
}

Value BuiltinInterval(Evaluator&, std::span<const Value> args) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  int64_t secs;
  switch (v.valueType) {
    case ValueType::Boolean:
    case ValueType::Integer:
      secs = v.intVal;
      break;
    case ValueType::Real:
      secs = floatToInt64(v.AsReal());
      break;
    case ValueType::String: {
      std::optional<double> f = parseLeadingFloat(v.StringView());
      if (!f) return NewErrorValue();
      secs = floatToInt64(*f);
      break;
    }
    default:
      return NewErrorValue();
  }
  // Durations are 32-bit: only the low 32 bits count.
  const auto s32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
  // Widened before negating, because the magnitude of -2147483648 does not fit in 32 bits.
  const int64_t m = s32 < 0 ? -static_cast<int64_t>(s32) : s32;
  const int64_t d = m / 86400, h = m % 86400 / 3600, n = m % 3600 / 60, s = m % 60;
  std::string out;
  if (s32 < 0) out.push_back('-');
  auto num = [&out](int64_t x, int width) { AppendNum(out, static_cast<uint64_t>(x), width); };
  // The largest nonzero unit prints unpadded and the units below it with two digits: 90061 is one
  // of each unit and prints as 1+01:01:01.
  if (d != 0) {
    num(d, 1);
    out.push_back('+');
    num(h, 2);
    out.push_back(':');
    num(n, 2);
    out.push_back(':');
    num(s, 2);
  } else if (h >= 1) {
    num(h, 1);
    out.push_back(':');
    num(n, 2);
    out.push_back(':');
    num(s, 2);
  } else if (n > 0) {
    num(n, 1);
    out.push_back(':');
    num(s, 2);
  } else {
    num(s, 1);
  }
  return NewStringValue(std::move(out));
}

Value BuiltinVersionCmp(Evaluator&, std::span<const Value> args) {
  Compared r = CompareArgs(args);
  if (r.early) return *r.early;
  return NewIntValue(r.c);
}

Value BuiltinVersionGe(Evaluator&, std::span<const Value> args) {
  return VersionTest(args, [](int64_t c) { return c >= 0; });
}
Value BuiltinVersionGt(Evaluator&, std::span<const Value> args) {
  return VersionTest(args, [](int64_t c) { return c > 0; });
}
Value BuiltinVersionLe(Evaluator&, std::span<const Value> args) {
  return VersionTest(args, [](int64_t c) { return c <= 0; });
}
Value BuiltinVersionLt(Evaluator&, std::span<const Value> args) {
  return VersionTest(args, [](int64_t c) { return c < 0; });
}
Value BuiltinVersionEq(Evaluator&, std::span<const Value> args) {
  return VersionTest(args, [](int64_t c) { return c == 0; });
}

Value BuiltinVersionInRange(Evaluator&, std::span<const Value> args) {
  if (args.size() != 3) return NewErrorValue();
  // Only an undefined bound makes the result undefined, and it wins over an error in another
  // argument.
  if (args[1].IsUndefined() || args[2].IsUndefined()) return NewUndefinedValue();
  std::string bufV, bufL, bufH;
  std::optional<std::string_view> v = TextOf(args[0], bufV);
  std::optional<std::string_view> lo = TextOf(args[1], bufL);
  std::optional<std::string_view> hi = TextOf(args[2], bufH);
  if (!v || !lo || !hi) return NewErrorValue();
  return NewBoolValue(versionCompare(*lo, *v) <= 0 && versionCompare(*v, *hi) <= 0);
}

}  // namespace rovel
