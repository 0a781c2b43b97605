/*
 * Pins the exact text of Quote, FormatDuration and FormatRFC3339, mostly through tables that pair
 * an input with the wanted output. The loops use EXPECT_EQ, so a wrong row is reported and the
 * remaining rows still run. Many rows sit at the edges: malformed UTF-8, unit changes, calendar
 * limits and the ends of the int64 range.
 */
#include "base/format.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base {
namespace {

// Views made with the sv suffix keep their full length, so an input may hold a NUL byte:
// "\x00\x01"sv is two bytes, where a plain C string would end at once.
struct QuoteCase {
  std::string_view input;
  std::string_view want;
};

TEST(BaseQuote, Golden) {
  using namespace std::string_view_literals;
  // The literal split before "b" is needed, since a hex escape takes every hex digit that follows
  // and b is one. The malformed rows expect one \x escape per byte, because DecodeRune fails again
  // at each following byte.
  const QuoteCase cases[] = {
      {""sv, R"("")"sv},
      {"plain text"sv, R"("plain text")"sv},
      {"a\tb"sv, R"("a\tb")"sv},
      {"\a\b\f\n\r\v"sv, R"("\a\b\f\n\r\v")"sv},
      {"say \"hi\""sv, R"("say \"hi\"")"sv},
      {"back\\slash"sv, R"("back\\slash")"sv},
      {"\x00\x01"sv, R"("\x00\x01")"sv},
      {"\x7f"sv, R"("\x7f")"sv},
      {"\xff"sv, R"("\xff")"sv},
      {"caf\xc3\xa9"sv, "\"caf\xc3\xa9\""sv},                   // é kept
      {"a\xe2\x80\x8b" "b"sv, R"("a\u200bb")"sv},               // zero-width space
      {"\xc2\xa0"sv, R"("\u00a0")"sv},                          // no-break space
      {"\xc2\x85"sv, R"("\u0085")"sv},                          // C1 control
      {"\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},         // emoji kept
      {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},              // language tag
      {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},                 // U+FFFD itself is printable
      {"\xe2\x82"sv, R"("\xe2\x82")"sv},                        // truncated sequence
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},                // encoded surrogate
      {"\xc0\xaf"sv, R"("\xc0\xaf")"sv},                        // overlong '/'
      {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},        // beyond U+10FFFF
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << "input bytes: " << Quote(c.input);
  }
}

TEST(BaseQuote, AppendQuoteAppends) {
  std::string out = "name=";
  AppendQuote(out, "a\"b");
  EXPECT_EQ(out, R"(name="a\"b")");
}

struct DurationCase {
  std::int64_t nanos;
  std::string_view want;
};

TEST(BaseDuration, Golden) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // 3723 s is 3600 + 120 + 3, hence 1h2m3 with the half second as .5. The smallest int64 is one
  // nanosecond further from zero than the largest, so its text ends in 808 rather than 807.
  const DurationCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\xc2\xb5s"},
      {1'500'000, "1.5ms"},
      {kSecond, "1s"},
      {3723 * kSecond + kSecond / 2, "1h2m3.5s"},
      {120 * kSecond, "2m0s"},
      {3600 * kSecond, "1h0m0s"},
      {kSecond + 1, "1.000000001s"},
      {-kSecond, "-1s"},
      {-1'500, "-1.5\xc2\xb5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(FormatDuration(c.nanos), c.want) << c.nanos;
  }
}

// Milliseconds and minutes convert implicitly to nanoseconds, which selects the chrono overload.
TEST(BaseDuration, ChronoOverload) {
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(-90)), "-1h30m0s");
}

struct TimeCase {
  std::int64_t seconds;
  std::int32_t nanos;
  std::string_view want;
};

TEST(BaseRfc3339, Golden) {
  // With nanos -1 at second 0, the carry takes one second and leaves 999999999, and the second of
  // day wraps to 86399 on the day before. -62198755200 lies 365 days before the start of year 0,
  // which makes it the first day of year -1.
  const TimeCase cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1709208000, 0, "2024-02-29T12:00:00Z"},
      {951868799, 0, "2000-02-29T23:59:59Z"},
      {0, 500'000'000, "1970-01-01T00:00:00.5Z"},
      {0, 1, "1970-01-01T00:00:00.000000001Z"},
      {1709208000, 123'456'789, "2024-02-29T12:00:00.123456789Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-14182940, 0, "1969-07-20T20:17:40Z"},
      {-1, 250'000'000, "1969-12-31T23:59:59.25Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      // nanos outside one second carry into the seconds.
      {0, 1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {0, -1, "1969-12-31T23:59:59.999999999Z"},
      // Beyond four-digit years.
      {253402300800, 0, "10000-01-01T00:00:00Z"},
      {-62198755200, 0, "-0001-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), 0, "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), 0, "-292277022657-01-27T08:29:52Z"},
      {std::numeric_limits<std::int64_t>::max(), 999'999'999,
       "292277026596-12-04T15:30:07.999999999Z"},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
  }
}

}  // namespace
}  // namespace base
