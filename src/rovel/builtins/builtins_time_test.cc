/*
 * Checks the time, interval and version built-ins mostly through tables that pair an expression
 * with the printed form of its result, so argument rules are covered along with values. Expected
 * strings keep their quotes, which tells the string "0" from the number 0. Direct calls to
 * AppendFormattedTime and versionCompare cover extreme times and raw bytes. Only the clock test
 * depends on the current time.
 */
#include "rovel/builtins/builtins_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rovel/builtins/builtins_test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::RunTable;

// Starts from an empty string each time, since AppendFormattedTime only appends.
std::string Format(int64_t t, std::string_view f) {
  std::string out;
  AppendFormattedTime(out, t, f);
  return out;
}

// The week cases sit at year ends, where the ISO week can belong to a neighbouring year. Saturday
// 2011-01-01 gives (1 - 6 + 10) / 7 = 0 and so takes the last week of 2010, which is 52.
TEST(BuiltinTime, FormatTime) {
  const EvalCase cases[] = {
      {"formattime(0)", R"("Thu Jan 1 00:00:00 1970")"},
      {R"(formattime(0, "%Y-%m-%d %H:%M:%S %Z"))", R"("1970-01-01 00:00:00 UTC")"},
      {R"(formattime(86399, "%I %p %j %w"))", R"("11 PM 001 4")"},
      {R"(formattime(43200, "%I %p|%x|%X"))", R"("12 PM|01/01/70|12:00:00")"},
      {R"(formattime(0, "%q%"))", R"("%q%")"},
      {R"(formattime(0, "%%%A %B %a %b %y"))", R"("%Thursday January Thu Jan 70")"},
      {R"(formattime(0, ""))", R"("")"},
      {R"(formattime(1609459200, "%U %W"))", R"("53 53")"},   // Friday 2021-01-01
      {R"(formattime(1230768000, "%U %Y"))", R"("01 2009")"},  // Thursday 2009-01-01
      {R"(formattime(1262217600, "%U %j"))", R"("53 365")"},   // Thursday 2009-12-31
      {R"(formattime(1293667200, "%U"))", R"("52")"},          // Thursday 2010-12-30
      {R"(formattime(1293840000, "%U"))", R"("52")"},          // Saturday 2011-01-01
      {R"(formattime(951782400, "%d %B %j"))", R"("29 February 060")"},
      {R"(formattime(-1, "%c"))", R"("Wed Dec 31 23:59:59 1969")"},
      {R"(formattime(-62135596800))", R"("Mon Jan 1 00:00:00 0001")"},
      {R"(formattime(253402300799))", R"("Fri Dec 31 23:59:59 9999")"},
      {"formattime(1.5)", "error"},
      {"formattime(\"0\")", "error"},
      {"formattime(0, undefined)", "error"},
      {"formattime(0, 1)", "error"},
      {"formattime(0, \"%Y\", 1)", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinTime, RangeEnds) {
  // Far outside what strftime or chrono handle; the calendar must still hold.
  EXPECT_EQ(Format(INT64_MAX, "%c %j %U"), "Sun Dec 4 15:30:07 292277026596 339 48");
  // This time is not a whole number of days, so its negative remainder exercises the borrowed day.
  EXPECT_EQ(Format(INT64_MIN, "%c %j %U"), "Sun Jan 27 08:29:52 -292277022657 027 04");
  // A truncating remainder of the year by 100 would be -57; the floored one is 43.
  EXPECT_EQ(Format(INT64_MIN, "%y %x"), "43 01/27/43");
  // Year 0 exists in this calendar, and the second before it falls in year -1.
  EXPECT_EQ(Format(-62167219200, "%Y-%m-%d %A"), "0000-01-01 Saturday");
  EXPECT_EQ(Format(-62167219201, "%Y-%m-%d"), "-0001-12-31");
}

TEST(BuiltinTime, Clock) {
  // Read before the call, so it is a lower bound; the upper bound below leaves an hour for a slow
  // run.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Value t = testing::Eval("time()");
  ASSERT_TRUE(t.IsInteger());
  EXPECT_GE(t.intVal, before);
  EXPECT_LE(t.intVal, before + 3600);
  EXPECT_EQ(testing::ShowEval("time(1)"), "error");
  // Without a time, formattime prints now.
  const std::string year = "\"" + Format(before, "%Y") + "\"";
  EXPECT_EQ(testing::ShowEval(R"(formattime(undefined, "%Y"))"), year);
  EXPECT_EQ(testing::ShowEval(R"(formattime())"), "\"" + Format(t.intVal, "%c") + "\"");
}

// 4294967301 is 2^32 + 5, so its low 32 bits are 5. 2147483648 reads as -2147483648 in 32 bits:
// 24855 days and 11648 seconds, which is 03:14:08.
TEST(BuiltinTime, Interval) {
  const EvalCase cases[] = {
      {"interval(0)", R"("0")"},
      {"interval(59)", R"("59")"},
      {"interval(60)", R"("1:00")"},
      {"interval(3600)", R"("1:00:00")"},
      {"interval(86400)", R"("1+00:00:00")"},
      {"interval(90061)", R"("1+01:01:01")"},
      {"interval(-90)", R"("-1:30")"},
      {R"(interval("90s"))", R"("1:30")"},
      {R"(interval("x"))", "error"},
      {"interval(true)", R"("1")"},
      {"interval(61.9)", R"("1:01")"},
      {"interval(undefined)", "error"},
      {"interval({1})", "error"},
      {"interval(4294967301)", R"("5")"},
      {"interval(2147483648)", R"("-24855+03:14:08")"},
      {"interval(real(\"nan\"))", R"("0")"},
      {"interval(1e300)", R"("-1")"},  // clamps to the largest integer, whose low bits are -1
  };
  RunTable(cases);
}

TEST(BuiltinTime, Versions) {
  EXPECT_GT(versionCompare("1.10", "1.9"), 0);
  EXPECT_EQ(versionCompare("1.0", "1.0"), 0);
  // The explicit length keeps the bytes after the zero byte in the view; without it the literal
  // would already end there.
  EXPECT_EQ(versionCompare(std::string_view("1\0x", 3), "1"), 0);  // byte 0 ends a text
  // The end of "x" reads as 0, so the result is 255 - 0. As a signed byte, 0xFF would be -1 and
  // the order would turn round.
  EXPECT_EQ(versionCompare("x\xFF", "x"), 255);                     // bytes compare unsigned
  // Exact numbers show which rule decided. "1.0" against "1.0.1" ends on bytes, 0 - 46 for the
  // dot. "1.0" against "1.00" ends on leading zeros: the lone 0 counts none and 00 counts one, so
  // 1 - 0 = 1.
  const EvalCase cases[] = {
      {R"(versioncmp("a", "c"))", "-2"},
      {R"(versioncmp("1.0", "1.0.1"))", "-46"},
      {R"(versioncmp("1.01", "1.1"))", "-1"},
      {R"(versioncmp("1.002", "1.01"))", "-1"},
      {R"(versioncmp("9", "10"))", "-1"},
      {R"(versioncmp("7.0", "7"))", "46"},
      {R"(versioncmp("", "a"))", "-97"},
      {R"(versioncmp("1.0", "1.00"))", "1"},
      {R"(versioncmp(8, "10"))", "-1"},
      {R"(versioncmp(1.5, "1.500000000000000E+00"))", "0"},
      {R"(versioncmp(undefined, error))", "undefined"},
      {R"(versioncmp(error, undefined))", "undefined"},
      {R"(versioncmp(error, "1"))", "error"},
      {R"(versioncmp([a = 1], "1"))", "error"},
      {R"(versioncmp("1"))", "error"},
      {R"(versionge("8.10.2", "8.9"))", "true"},
      {R"(versiongt("8.9", "8.9"))", "false"},
      {R"(versionle("8.9", "8.9"))", "true"},
      {R"(versionlt("8.9", "8.10"))", "true"},
      {R"(versioneq("8.9", "8.09"))", "false"},
      {R"(versionlt(undefined, "1"))", "undefined"},
      {R"(versioneq(error, "1"))", "error"},
      {R"(version_in_range("8.4", "8.0", "8.4"))", "true"},
      {R"(version_in_range("8.5", "8.0", "8.4"))", "false"},
      {R"(version_in_range("7.9", "8.0", "8.4"))", "false"},
      {R"(version_in_range("8.4", undefined, "9"))", "undefined"},
      {R"(version_in_range(undefined, "1", "2"))", "error"},
      {R"(version_in_range(error, "1", undefined))", "undefined"},
      {R"(version_in_range("1", "1", [a = 1]))", "error"},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace rovel
