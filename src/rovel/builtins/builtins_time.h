// The clock, time and version built-ins: time, formattime, interval, versioncmp,
// version_in_range and the five relational version tests, with the two pieces they
// share with other callers: the directive printer of formattime and the version
// ordering. Times are Unix seconds printed in UTC with English names; every signed
// 64-bit time prints (proleptic Gregorian calendar, no library range limits).
//
// Pure functions apart from the wall-clock reads, safe from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rovel/value.h"

namespace rovel {

class Evaluator;

// Appends `unixSeconds` printed by `format`'s % directives (%a %A %b %B %c %d %H %I
// %j %m %M %p %S %U %w %W %x %X %y %Y %Z %%; %U and %W are the ISO 8601 week); every
// other byte, and a % before any other byte or at the end, is copied unchanged.
void AppendFormattedTime(std::string& out, int64_t unixSeconds, std::string_view format);

// The version ordering: negative, 0 or positive as `left` sorts before, with or
// after `right`, as the exact difference the comparison ends on. Digit runs compare
// as numbers, a run with more leading zeros as a smaller fraction.
int64_t versionCompare(std::string_view left, std::string_view right);

// Bodies of the built-ins (see functions.h).
Value BuiltinTime(Evaluator& ev, std::span<const Value> args);
Value BuiltinFormatTime(Evaluator& ev, std::span<const Value> args);
Value BuiltinInterval(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionCmp(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionInRange(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionGe(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionGt(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionLe(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionLt(Evaluator& ev, std::span<const Value> args);
Value BuiltinVersionEq(Evaluator& ev, std::span<const Value> args);

}  // namespace rovel
