#include "base/format.h"

#include <array>
#include <iterator>

#include <fmt/format.h>
#include <utf8proc.h>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of text (which is not empty).
// Returns the code point and its length, or length 0 when the first byte
// does not start a valid sequence: overlong forms, surrogates and values
// above U+10FFFF are invalid, and each of their bytes is escaped on its own.
struct Decoded {
  char32_t rune;
  std::size_t length;
};

Decoded DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  std::size_t length;
  char32_t rune;
  // The valid range of the second byte depends on the first; this is what
  // rules out overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return {0, 0};
  rune = (rune << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < 0x80 || b > 0xBF) return {0, 0};
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, length};
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// Writes v's lowest prec decimal digits as a fraction before end (moving end
// back), dropping trailing zeros and the point itself when all are zero.
// Returns v without those digits.
std::uint64_t PutFraction(char*& end, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return v;
}

void PutInt(char*& end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day count from 1970-01-01, by shifting
// the year to start in March (so the leap day ends it) and counting 400-year
// eras. Exact for every int64 day count the callers produce (|days| < 2^47).
CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;  // days since 0000-03-01
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);            // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);        // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                             // [0, 11], March = 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

void AppendQuote(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    if (d.length == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(text.substr(0, d.length));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x80) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(d.length);
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuote(out, text);
  return out;
}

std::string FormatDuration(std::int64_t nanoseconds) {
  // Built from the end backwards; the longest text,
  // "-2562047h47m16.854775808s", is 25 bytes.
  std::array<char, 32> buf;
  char* const bufEnd = buf.data() + buf.size();
  char* end = bufEnd;

  const bool negative = nanoseconds < 0;
  // Unsigned negation, so the minimum int64 needs no special case.
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (negative) u = 0 - u;

  constexpr std::uint64_t kMicrosecond = 1000;
  constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr std::uint64_t kSecond = 1000 * kMillisecond;
  if (u < kSecond) {
    *--end = 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      prec = 0;
      *--end = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      *--end = '\xB5';  // U+00B5 MICRO SIGN in UTF-8 is C2 B5.
      *--end = '\xC2';
    } else {
      prec = 6;
      *--end = 'm';
    }
    u = PutFraction(end, u, prec);
    PutInt(end, u);
  } else {
    *--end = 's';
    u = PutFraction(end, u, 9);
    PutInt(end, u % 60);
    u /= 60;
    if (u > 0) {
      *--end = 'm';
      PutInt(end, u % 60);
      u /= 60;
      if (u > 0) {
        *--end = 'h';
        PutInt(end, u);
      }
    }
  }
  if (negative) *--end = '-';
  return std::string(end, bufEnd);
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  return FormatDuration(static_cast<std::int64_t>(duration.count()));
}

std::string FormatRFC3339(std::int64_t unixSeconds, std::int32_t nanos) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

  // Split into days and second of day first, so that carrying nanos into the
  // seconds cannot overflow at the ends of the int64 range.
  std::int64_t days = unixSeconds / kSecondsPerDay;
  std::int64_t secondOfDay = unixSeconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  std::int32_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  secondOfDay += carry;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  } else if (secondOfDay >= kSecondsPerDay) {
    secondOfDay -= kSecondsPerDay;
    ++days;
  }

  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(32);
  auto it = std::back_inserter(out);
  if (date.year < 0) {
    // |year| < 2^39, so the negation cannot overflow.
    it = fmt::format_to(it, "-{:04}", -date.year);
  } else {
    it = fmt::format_to(it, "{:04}", date.year);
  }
  it = fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                      secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  if (nanos != 0) {
    std::array<char, 10> frac;
    char* end = frac.data() + frac.size();
    PutFraction(end, static_cast<std::uint64_t>(nanos), 9);
    out.append(end, frac.data() + frac.size());
  }
  out.push_back('Z');
  return out;
}

}  // namespace base
