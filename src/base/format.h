// The text forms that user-visible messages share, so every layer prints
// quoted strings, durations and times the same way:
//   Quote            "a\tb\xff" — a double-quoted text with backslash escapes
//   FormatDuration   1h2m3.5s, 1.5ms, 0s
//   FormatRFC3339    2006-01-02T15:04:05Z, 2006-01-02T15:04:05.5Z (always UTC)
// Each function is pure and safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// text in double quotes. Printable characters (Unicode letters, marks,
// numbers, punctuation, symbols and the ASCII space) are copied as they are;
// '"' and '\\' get a backslash; \a \b \f \n \r \t \v use their short escapes;
// any other character below U+0080 is written \xNN, below U+10000 \uNNNN and
// otherwise \UNNNNNNNN; a byte that does not start a valid UTF-8 sequence is
// written \xNN. Hex digits are lower case.
[[nodiscard]] std::string Quote(std::string_view text);

// Appends Quote(text) to out.
void AppendQuote(std::string& out, std::string_view text);

// A duration as hours, minutes and seconds ("1h2m3.5s", "2m0s", "1h0m0s"), or
// below one second in the largest of ns, µs (U+00B5) and ms that keeps the
// integer part non-zero ("1.5ms", "250ns"). Fractions carry no trailing
// zeros; zero is "0s"; negative durations start with '-'. Every int64 value,
// including the minimum, is formatted exactly.
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds duration);
[[nodiscard]] std::string FormatDuration(std::int64_t nanoseconds);

// The UTC time unixSeconds + nanos / 1e9 as RFC 3339 text:
// "2006-01-02T15:04:05Z", or with a fraction of at most nine digits and no
// trailing zeros when the sub-second part is not zero ("...T15:04:05.5Z").
// nanos outside [0, 1e9) is carried into the seconds. A year outside
// 0000..9999 prints with as many digits as it needs and a leading '-' when
// negative (at least four digits either way).
[[nodiscard]] std::string FormatRFC3339(std::int64_t unixSeconds, std::int32_t nanos = 0);

}  // namespace base
