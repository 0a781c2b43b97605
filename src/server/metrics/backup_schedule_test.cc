/*
 * Checks both collectors without a running server. Each test hands in a stats function, mostly
 * built from literals, and the schedule tests add a fixed or counting clock. The helper series
 * runs Collect and flattens the samples into tuples, while scheduleSeries and activeThen build the
 * expected list, so that one comparison covers names, labels, values and order. Two tests also
 * register collectors with a Registry, to check gathering and the text output.
 */
#include "server/metrics/backup_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

namespace metrics {
namespace {

using namespace std::chrono_literals;

// The injected clock of every schedule test.
const Time kNow = Time{1767000000s};

// One collected series: name, label values, value.
using Series = std::tuple<std::string, std::vector<std::string>, double>;

// Keeps the order in which Collect appended the samples, so comparing two lists also checks the
// order. Values are compared as exact doubles, which works because the figures in these tests,
// such as 2.5 or -30.5, have exact binary forms.
std::vector<Series> series(const Collector& c) {
  std::vector<Sample> got;
  c.Collect(got);
  std::vector<Series> out;
  for (const auto& s : got) out.emplace_back(s.Desc->FqName, s.LabelValues, s.Value);
  return out;
}

// Gathers what Describe declares. The tests expect an empty list, since that is what lets a
// collector be registered unchecked.
std::vector<DescPtr> described(const Collector& c) {
  std::vector<DescPtr> out;
  c.Describe(out);
  return out;
}

// Captures t by value, so the clock stays valid after the caller's variable is gone. The lambda
// returns a Time that std::function converts implicitly, which compiles only where the system
// clock's tick is a nanosecond or finer.
std::function<std::chrono::system_clock::time_point()> clockAt(Time t) {
  return [t] { return t; };
}

TEST(BackupCollector, Families) {
  struct Case {
    const char* name;
    BackupStats stats;
    // Expected values in the order Collect emits them and in exported units: whole Unix seconds
    // for the two times, bytes, and seconds with their fraction.
    double total, failures, success, failure, bytes, seconds;
  } cases[] = {
      {"before the first snapshot", {}, 0, 0, 0, 0, 0, 0},
      {"a failure after a success",
       {.Total = 2,
        .Failures = 1,
        .LastSuccess = Time{1767000000s},
        .LastFailure = Time{1767003600s},
        .LastBytes = 4096,
        .LastDuration = 3s},
       2, 1, 1767000000, 1767003600, 4096, 3},
      {"2.5 seconds", {.Total = 1, .LastSuccess = Time{1767000000s}, .LastDuration = 2500ms}, 1, 0, 1767000000, 0, 0,
       2.5},
      {"timestamps drop their fractions",
       {.Total = 2, .Failures = 1, .LastSuccess = Time{1767000000s + 999ms}, .LastFailure = Time{1767000001s + 1ns}},
       2, 1, 1767000000, 1767000001, 0, 0},
      {"a time before 1970 rounds towards the past", {.LastSuccess = Time{-1500ms}}, 0, 0, -2, 0, 0, 0},
      {"the epoch itself is 0", {.LastSuccess = Time{}}, 0, 0, 0, 0, 0, 0},
  };
  // The rows pin the conversions at their edges. An unset time and the epoch both export 0, 999 ms
  // past a second is dropped, and -1500 ms becomes -2 rather than -1.
  for (const auto& c : cases) {
    // The lambda holds its own copy of the figures, so the collector does not depend on the table
    // row.
    const auto col = newBackupCollector([s = c.stats] { return s; });
    EXPECT_TRUE(described(*col).empty()) << c.name;
    const std::vector<Series> want{
        {"velmardb_backup_attempts_total", {}, c.total},
        {"velmardb_backup_failures_total", {}, c.failures},
        {"velmardb_backup_last_success_timestamp_seconds", {}, c.success},
        {"velmardb_backup_last_failure_timestamp_seconds", {}, c.failure},
        {"velmardb_backup_last_bytes", {}, c.bytes},
        {"velmardb_backup_last_duration_seconds", {}, c.seconds},
    };
    // Compares the whole list, so a missing, extra or reordered family fails as well as a wrong
    // value.
    EXPECT_EQ(series(*col), want) << c.name;
  }
}

// The stats function returns its own call count as Total, which makes an additional call visible
// both in the exported value and in the counter.
TEST(BackupCollector, ReadsStatsOncePerScrape) {
  int calls = 0;
  const auto col = newBackupCollector([&] {
    ++calls;
    return BackupStats{.Total = static_cast<std::uint64_t>(calls)};
  });
  // Element 0 is the attempts series. It shows 1 and then 2: the second scrape asks again instead
  // of reusing the first answer, and the final count of 2 rules out a further call within either
  // scrape.
  EXPECT_EQ(std::get<2>(series(*col)[0]), 1);
  EXPECT_EQ(std::get<2>(series(*col)[0]), 2);
  EXPECT_EQ(calls, 2);
}

// nullptr becomes an empty std::function, which would throw std::bad_function_call if it were
// called. The collectors have to return before that, without emitting even the active series or
// zeros.
TEST(BackupScheduleCollectors, AbsentStatsYieldNothing) {
  const auto backup = newBackupCollector(nullptr);
  const auto sched = newScheduleCollector(nullptr, clockAt(kNow));
  EXPECT_TRUE(series(*backup).empty());
  EXPECT_TRUE(series(*sched).empty());
  EXPECT_TRUE(described(*backup).empty());
  EXPECT_TRUE(described(*sched).empty());
}

// The eight series of one schedule, in the order the collector yields them.
std::vector<Series> scheduleSeries(const std::string& name, const std::string& target, double running,
                                   double runs, double failures, double skips, double duration, double covered,
                                   double lag, double retention) {
  // Name first, then target, matching the label order of the descriptors. All eight series share
  // this vector.
  const std::vector<std::string> l{name, target};
  return {
      {"velmardb_schedule_running", l, running},
      {"velmardb_schedule_runs_total", l, runs},
      {"velmardb_schedule_failures_total", l, failures},
      {"velmardb_schedule_skips_total", l, skips},
      {"velmardb_schedule_last_duration_seconds", l, duration},
      {"velmardb_schedule_covered_through_timestamp_seconds", l, covered},
      {"velmardb_schedule_lag_seconds", l, lag},
      {"velmardb_schedule_retention_exceeded", l, retention},
  };
}

// Puts the active series in front with the value 1, so it fits only stats whose Active is true.
// The case with Active false spells out its 0 by hand.
std::vector<Series> activeThen(std::vector<Series> rest) {
  rest.insert(rest.begin(), Series{"velmardb_schedule_active", {}, 1});
  return rest;
}

TEST(ScheduleCollector, Series) {
  // kNow in seconds as a double, for the expected coverage timestamps. The two roundings differ:
  // coverage 30.5 s ahead of the clock is exported as now + 30, because timestamps are floored,
  // while the lag keeps the half second as -30.5.
  const double now = 1767000000;
  struct Case {
    const char* name;
    ScheduleStats stats;
    // The complete output, active series included, so a case also fails on a series it does not
    // expect.
    std::vector<Series> want;
  } cases[] = {
      {"a server that does not run schedules", {}, {{"velmardb_schedule_active", {}, 0}}},
      {"never succeeded, created 90 s ago",
       {.Active = true, .Schedules = {{.Name = "hourly", .Target = "summary", .CreatedAt = kNow - 90s}}},
       activeThen(scheduleSeries("hourly", "summary", 0, 0, 0, 0, 0, 0, 90, 0))},
      {"last success started 10 s ago, created a day ago",
       {.Active = true,
        .Schedules = {{.Name = "hourly",
                       .Target = "summary",
                       .Runs = 3,
                       .CoveredThrough = kNow - 10s,
                       .CreatedAt = kNow - 24h}}},
       activeThen(scheduleSeries("hourly", "summary", 0, 3, 0, 0, 0, now - 10, 10, 0))},
      {"last success started 10 s ago, created later still",
       {.Active = true,
        .Schedules = {{.Name = "hourly",
                       .Target = "summary",
                       .Runs = 1,
                       .CoveredThrough = kNow - 10s,
                       .CreatedAt = kNow + 1h}}},
       activeThen(scheduleSeries("hourly", "summary", 0, 1, 0, 0, 0, now - 10, 10, 0))},
      {"the clock stands behind the covered time",
       {.Active = true,
        .Schedules = {{.Name = "hourly", .Target = "summary", .CoveredThrough = kNow + 30s + 500ms}}},
       activeThen(scheduleSeries("hourly", "summary", 0, 0, 0, 0, 0, now + 30, -30.5, 0))},
      {"no creation time and no success", {.Active = true, .Schedules = {{.Name = "a", .Target = "t"}}},
       activeThen(scheduleSeries("a", "t", 0, 0, 0, 0, 0, 0, 0, 0))},
      {"a run in progress after failures, skips and a refusal",
       {.Active = true,
        .Schedules = {{.Name = "daily",
                       .Target = "rollup",
                       .Running = true,
                       .Runs = 7,
                       .Failures = 2,
                       .Skips = 4,
                       .LastDuration = 1500ms,
                       .CoveredThrough = kNow - 60s,
                       .CreatedAt = kNow - 600s,
                       .RetentionExceeded = true}}},
       activeThen(scheduleSeries("daily", "rollup", 1, 7, 2, 4, 1.5, now - 60, 60, 1))},
      {"schedules in the list's order",
       {.Active = true,
        .Schedules = {{.Name = "zeta", .Target = "t1", .CreatedAt = kNow - 1s},
                      {.Name = "alpha", .Target = "t2", .CreatedAt = kNow - 2s}}},
       [] {
         // zeta stands before alpha in both the input and the expected list, which would fail if
         // the collector sorted by name. The series of one schedule stay together: all eight of
         // zeta come before the first of alpha.
         auto all = activeThen(scheduleSeries("zeta", "t1", 0, 0, 0, 0, 0, 0, 1, 0));
         auto second = scheduleSeries("alpha", "t2", 0, 0, 0, 0, 0, 0, 2, 0);
         all.insert(all.end(), second.begin(), second.end());
         return all;
       }()},
      {"the class maps, unusable first",
       {.Active = true,
        .Unusable = std::map<std::string, std::int64_t>{{"interval", 2}, {"name", 0}},
        .NotAdopted = std::map<std::string, std::int64_t>{{"foreign", 0}, {"mismatch", 1}}},
       activeThen({{"velmardb_schedule_unusable", {"interval"}, 2},
                   {"velmardb_schedule_unusable", {"name"}, 0},
                   {"velmardb_schedule_not_adopted", {"foreign"}, 0},
                   {"velmardb_schedule_not_adopted", {"mismatch"}, 1}})},
      {"empty class maps", {.Active = true, .Unusable = std::map<std::string, std::int64_t>{}}, activeThen({})},
  };
  // The cases separate the sources of the lag: creation time when nothing has succeeded (90),
  // coverage when it is set (10, whether creation is a day older or an hour ahead), and 0 when
  // neither is known. Absent and empty class maps both add no series.
  for (const auto& c : cases) {
    const auto col = newScheduleCollector([s = c.stats] { return s; }, clockAt(kNow));
    EXPECT_TRUE(described(*col).empty()) << c.name;
    EXPECT_EQ(series(*col), c.want) << c.name;
  }
}

// Guards the overflow branch of secondsBetween. Time::max() less Time::min() + 1ns is 2^64 - 2 ns;
// wrapped to 64 bits that would be -2 ns, a lag of practically zero with the wrong sign.
TEST(ScheduleCollector, LagOfFarApartTimes) {
  // Times whose nanosecond difference overflows still give a lag of the
  // right sign and size.
  struct Case {
    // The early end is Time::min() + 1ns because Time::min() itself means unset. As a creation
    // time it would give a lag of 0 and never reach the subtraction.
    Time now, created;
    // A bound instead of an exact value, since this path rounds through doubles. The true size is
    // about 1.845e10 s, and the sign of the bound also says which way to compare.
    double atLeast;
  } cases[] = {
      {Time::max(), Time::min() + 1ns, 1.8e10},
      {Time::min() + 1ns, Time::max(), -1.8e10},
  };
  for (const auto& c : cases) {
    // Captures c by reference, which is enough because the collector is used and destroyed within
    // the same pass of the loop.
    const auto col = newScheduleCollector(
        [&] { return ScheduleStats{.Active = true, .Schedules = {{.Name = "s", .Target = "t", .CreatedAt = c.created}}}; },
        clockAt(c.now));
    const auto got = series(*col);
    // One active series plus eight for the single schedule. ASSERT stops the test here, so the
    // index below cannot run past the end of a shorter list.
    ASSERT_EQ(got.size(), 9u);
    // Index 7 is the lag: the active series takes 0, and lag is the seventh of the eight series
    // that start at 1.
    const double lag = std::get<2>(got[7]);
    // A negative bound has to be met from below: -1.845e10 passes against -1.8e10, while a wrapped
    // value near 0 fails.
    if (c.atLeast > 0) {
      EXPECT_GE(lag, c.atLeast);
    } else {
      EXPECT_LE(lag, c.atLeast);
    }
  }
}

// Both schedules were created at kNow, so their lags equal the number of clock reads made before
// each was computed.
TEST(ScheduleCollector, ReadsTheClockOncePerScrape) {
  int reads = 0;
  const auto col = newScheduleCollector(
      [] {
        return ScheduleStats{.Active = true,
                             .Schedules = {{.Name = "a", .Target = "t", .CreatedAt = kNow},
                                           {.Name = "b", .Target = "t", .CreatedAt = kNow}}};
      },
      [&] {
        // Each read moves the clock on by one second. A read per schedule would give lags of 1 and
        // 2 instead of 1 and 1.
        ++reads;
        return kNow + std::chrono::seconds(reads);
      });
  const auto got = series(*col);
  // One active series and two groups of eight.
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(std::get<2>(got[7]), 1);
  // The lag of the second schedule sits eight places after that of the first: 7 + 8 = 15.
  EXPECT_EQ(std::get<2>(got[15]), 1);
}

// Covers a bad value in each place a label can come from: a schedule name, a target and a reason.
// The valid entry between the two bad schedules shows that a dropped series does not end the loop.
TEST(ScheduleCollector, NamesThatAreNotUTF8AreDropped) {
  const auto col = newScheduleCollector(
      [] {
        // The bytes are malformed in different ways: 0xff never occurs in UTF-8, 0xc3 needs a
        // continuation byte but is followed by a parenthesis, and 0xe2 0x82 is a three-byte
        // sequence cut short.
        return ScheduleStats{.Active = true,
                             .Schedules = {{.Name = "bad\xff", .Target = "t", .CreatedAt = kNow - 5s},
                                           {.Name = "good", .Target = "t", .CreatedAt = kNow - 5s},
                                           {.Name = "also", .Target = "\xc3(", .CreatedAt = kNow - 5s}},
                             .Unusable = std::map<std::string, std::int64_t>{{"\xe2\x82", 1}, {"name", 1}}};
      },
      clockAt(kNow));
  // What remains is the active series, one reason and the eight series of the good schedule, ten
  // in all. No not_adopted series is expected because that map is absent.
  auto want = activeThen({{"velmardb_schedule_unusable", {"name"}, 1}});
  const auto good = scheduleSeries("good", "t", 0, 0, 0, 0, 0, 0, 5, 0);
  want.insert(want.end(), good.begin(), good.end());
  EXPECT_EQ(series(*col), want);

  // Repeats the check through a Registry: bad labels must not make the whole gathering fail, which
  // would cost the valid series too.
  Registry reg;
  ASSERT_TRUE(reg.Register(col));
  const auto gathered = reg.Gather();
  ASSERT_TRUE(gathered) << gathered.error().message();
  // Each family that is left holds exactly one series, so the expected number of families equals
  // the number of series: 1 + 1 + 8 = 10.
  EXPECT_EQ(gathered->size(), want.size());
}

// Pins the complete text output of both collectors in one registry, including the help texts. A
// change to a help string, name, type or label in the collectors has to be repeated here.
TEST(BackupScheduleCollectors, Exposition) {
  Registry reg;
  ASSERT_TRUE(reg.Register(newBackupCollector([] {
    // The 250 ms must vanish from the exported timestamp, while the half second of the duration
    // has to survive as 2.5.
    return BackupStats{.Total = 3,
                       .Failures = 1,
                       .LastSuccess = Time{1767000000s + 250ms},
                       .LastFailure = Time{1767000300s},
                       .LastBytes = 1048576,
                       .LastDuration = 2500ms};
  })));
  // The same fixed clock makes the time-based lines predictable: coverage 12 s before 1767000000
  // is exported as 1766999988, with a lag of 12. The creation time four hours back has no effect,
  // since a run has succeeded.
  ASSERT_TRUE(reg.Register(newScheduleCollector(
      [] {
        // Reasons at 0 are listed on purpose: each must still appear in the output, next to the
        // one unusable schedule under statement.
        return ScheduleStats{
            .Active = true,
            .Schedules = {{.Name = "hourly",
                           .Target = "summary",
                           .Runs = 4,
                           .Failures = 1,
                           .LastDuration = 750ms,
                           .CoveredThrough = kNow - 12s,
                           .CreatedAt = kNow - 4h}},
            .Unusable = std::map<std::string, std::int64_t>{{"dialect", 0}, {"interval", 0}, {"mismatch", 0},
                                                              {"name", 0}, {"statement", 1}},
            .NotAdopted = std::map<std::string, std::int64_t>{
                {"foreign", 0}, {"mismatch", 0}, {"no_token", 0}, {"trust_file", 0}}};
      },
      clockAt(kNow))));
  // Families appear sorted by name and not in the order Collect emits them, so last_bytes precedes
  // last_success and unusable comes last. Large values are written as plain digits, 1048576 and
  // 1767000300, without an exponent.
  EXPECT_EQ(reg.Text(),
            "# HELP velmardb_backup_attempts_total Snapshots attempted since daemon start (periodic and on-demand).\n"
            "# TYPE velmardb_backup_attempts_total counter\n"
            "velmardb_backup_attempts_total 3\n"
            "# HELP velmardb_backup_failures_total Snapshots that returned an error since daemon start.\n"
            "# TYPE velmardb_backup_failures_total counter\n"
            "velmardb_backup_failures_total 1\n"
            "# HELP velmardb_backup_last_bytes Size in bytes of the last successful snapshot. A sharp drop can "
            "mean tables went missing.\n"
            "# TYPE velmardb_backup_last_bytes gauge\n"
            "velmardb_backup_last_bytes 1048576\n"
            "# HELP velmardb_backup_last_duration_seconds Wall-clock seconds the last successful snapshot took.\n"
            "# TYPE velmardb_backup_last_duration_seconds gauge\n"
            "velmardb_backup_last_duration_seconds 2.5\n"
            "# HELP velmardb_backup_last_failure_timestamp_seconds Unix time of the last failed snapshot; 0 if "
            "none since start.\n"
            "# TYPE velmardb_backup_last_failure_timestamp_seconds gauge\n"
            "velmardb_backup_last_failure_timestamp_seconds 1767000300\n"
            "# HELP velmardb_backup_last_success_timestamp_seconds Unix time of the last successful snapshot; 0 "
            "if none since start. Alert on its age, not on the failure counter.\n"
            "# TYPE velmardb_backup_last_success_timestamp_seconds gauge\n"
            "velmardb_backup_last_success_timestamp_seconds 1767000000\n"
            "# HELP velmardb_schedule_active 1 if this node runs schedules (it accepts writes under its HA mode), "
            "else 0.\n"
            "# TYPE velmardb_schedule_active gauge\n"
            "velmardb_schedule_active 1\n"
            "# HELP velmardb_schedule_covered_through_timestamp_seconds Unix time of the latest successful run's "
            "start; every source row written before it was visible to that run. 0 if no run has succeeded.\n"
            "# TYPE velmardb_schedule_covered_through_timestamp_seconds gauge\n"
            "velmardb_schedule_covered_through_timestamp_seconds{schedule=\"hourly\",target=\"summary\"} "
            "1766999988\n"
            "# HELP velmardb_schedule_failures_total Runs that returned an error since the schedule was created.\n"
            "# TYPE velmardb_schedule_failures_total counter\n"
            "velmardb_schedule_failures_total{schedule=\"hourly\",target=\"summary\"} 1\n"
            "# HELP velmardb_schedule_lag_seconds Seconds between now and covered_through (or the schedule's "
            "creation, if no run has succeeded). Alert on it exceeding a few intervals.\n"
            "# TYPE velmardb_schedule_lag_seconds gauge\n"
            "velmardb_schedule_lag_seconds{schedule=\"hourly\",target=\"summary\"} 12\n"
            "# HELP velmardb_schedule_last_duration_seconds Wall-clock seconds the latest finished run took.\n"
            "# TYPE velmardb_schedule_last_duration_seconds gauge\n"
            "velmardb_schedule_last_duration_seconds{schedule=\"hourly\",target=\"summary\"} 0.75\n"
            "# HELP velmardb_schedule_not_adopted 1 for the reason the existing schedules table is not this "
            "scheduler's and none of its rows run (foreign: no schedule_meta record; no_token: recorded by "
            "v0.33/v0.34; trust_file: the daemon's trust file is missing or unreadable; mismatch: the record's "
            "token is not the trust file's), else 0. ADOPT SCHEDULES takes a table that is this daemon's.\n"
            "# TYPE velmardb_schedule_not_adopted gauge\n"
            "velmardb_schedule_not_adopted{reason=\"foreign\"} 0\n"
            "velmardb_schedule_not_adopted{reason=\"mismatch\"} 0\n"
            "velmardb_schedule_not_adopted{reason=\"no_token\"} 0\n"
            "velmardb_schedule_not_adopted{reason=\"trust_file\"} 0\n"
            "# HELP velmardb_schedule_retention_exceeded 1 if the latest run was refused because the schedule's "
            "window reaches further back than the source archive's retention now keeps, else 0.\n"
            "# TYPE velmardb_schedule_retention_exceeded gauge\n"
            "velmardb_schedule_retention_exceeded{schedule=\"hourly\",target=\"summary\"} 0\n"
            "# HELP velmardb_schedule_running 1 while a run of the schedule is in progress.\n"
            "# TYPE velmardb_schedule_running gauge\n"
            "velmardb_schedule_running{schedule=\"hourly\",target=\"summary\"} 0\n"
            "# HELP velmardb_schedule_runs_total Runs started since the schedule was created.\n"
            "# TYPE velmardb_schedule_runs_total counter\n"
            "velmardb_schedule_runs_total{schedule=\"hourly\",target=\"summary\"} 4\n"
            "# HELP velmardb_schedule_skips_total Intervals that came due while the previous run was still "
            "going, and were skipped.\n"
            "# TYPE velmardb_schedule_skips_total counter\n"
            "velmardb_schedule_skips_total{schedule=\"hourly\",target=\"summary\"} 0\n"
            "# HELP velmardb_schedule_unusable Stored schedules that will not run because their row failed its "
            "check, by class of reason. DROP SCHEDULE removes one.\n"
            "# TYPE velmardb_schedule_unusable gauge\n"
            "velmardb_schedule_unusable{reason=\"dialect\"} 0\n"
            "velmardb_schedule_unusable{reason=\"interval\"} 0\n"
            "velmardb_schedule_unusable{reason=\"mismatch\"} 0\n"
            "velmardb_schedule_unusable{reason=\"name\"} 0\n"
            "velmardb_schedule_unusable{reason=\"statement\"} 1\n");
}

}  // namespace
}  // namespace metrics
