/*
 * Checks how a store close is timed and logged: the rounding helpers first, then the timer, the
 * cell that shares it with the closing code, and the step that wraps them. Tests that need exact
 * times move a FakeClock by hand and fire the Ticker themselves, so whole lines can be compared.
 * Their expected values need each Fire to log before the next Advance. Two tests run on real time
 * and check just counts and prefixes.
 */
#include "server/close_timer.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/timer_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeClock;

// 1500ms is exactly half a unit and goes to 2s; -1500ms goes to -2s, where rounding half up would
// give -1s. Values just short of a half, 1499ms and 2499999ns, go to the unit nearer zero.
TEST(RoundTo, HalvesGoAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds d, unit, want;
  };
  for (const Case& c : std::vector<Case>{
           {1499ms, 1s, 1s},
           {1500ms, 1s, 2s},
           {-1500ms, 1s, -2s},
           {-1499ms, 1s, -1s},
           {2500us, 1ms, 3ms},
           {2499999ns, 1ms, 2ms},
           {0ns, 1s, 0ns},
       }) {
    EXPECT_EQ(roundTo(c.d, c.unit), c.want) << c.d.count();
  }
}

// Phases keep the order given, not that of their names. Each is rounded to a millisecond before
// printing, so 1234567891ns becomes 1.235s.
TEST(PhaseList, MillisecondsJoinedInOrder) {
  EXPECT_EQ(phaseList({}), "");
  EXPECT_EQ(phaseList({{"drain-rpc", 1500us}}), "drain-rpc=2ms");
  EXPECT_EQ(phaseList({{"b", 1234567891ns}, {"a", 0ns}, {"c", 2min}}), "b=1.235s, a=0s, c=2m0s");
}

// A close of 40 s that spends it all closing the catalog: two progress lines
// at 15 s and 30 s, then "store closed" with every phase in finishing order.
TEST(CloseStoreStep, FortySecondCloseBeatsTwice) {
  CapturedLog log;
  FakeClock clock;
  Ticker ticker(0ns);
  closeTimerCell cell;
  closeStoreStep(
      cell, log.log(),
      [&] {
        cell.begin("stop-reaper");
        clock.Advance(1ms);
        cell.record("stop-reaper", 1ms);
        cell.begin("drain-rpc");
        clock.Advance(2ms);
        cell.record("drain-rpc", 2ms);
        cell.begin("close-catalog");
        // With 3ms already spent this brings the clock to exactly 15s. The phase itself has run
        // 14.997s, which the line shows as 15s.
        clock.Advance(15s - 3ms);
        ticker.Fire();
        clock.Advance(15s);
        ticker.Fire();
        clock.Advance(10s);
        cell.record("close-catalog", 40s - 3ms);
      },
      {clock.clock(), &ticker});
  const std::string finished = "finished=\"stop-reaper=1ms, drain-rpc=2ms\"";
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{
                "level=INFO msg=\"closing store\"",
                "level=INFO msg=\"still closing the store\" elapsed=15s phase=close-catalog phase_elapsed=15s " +
                    finished,
                "level=INFO msg=\"still closing the store\" elapsed=30s phase=close-catalog phase_elapsed=30s " +
                    finished,
                "level=INFO msg=\"store closed\" seconds=40 stop-reaper=1ms drain-rpc=2ms close-catalog=39.997s",
            }));

  // The cell keeps the finished timer; nothing reaches the log any more.
  ASSERT_NE(cell.get(), nullptr);
  ticker.Fire();
  cell.begin("late");
  EXPECT_EQ(log.Records().size(), 4u);
}

TEST(CloseTimer, ProgressLineFields) {
  struct Case {
    const char* name;
    std::function<void(closeTimer&, FakeClock&)> setUp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing begun", [](closeTimer&, FakeClock& c) { c.Advance(15s); }, "elapsed=15s"},
      {"between two phases",
       [](closeTimer& t, FakeClock& c) {
         t.begin("drain-rpc");
         // The total is rounded to whole seconds, 16.4s to 16s, while a finished phase keeps its
         // milliseconds.
         c.Advance(16400ms);
         t.record("drain-rpc", 16400ms);
       },
       "elapsed=16s finished=\"drain-rpc=16.4s\""},
      {"first phase running",
       [](closeTimer& t, FakeClock& c) {
         // The phase starts 2s in, so the total of 15.5s shows as 16s and the phase's own 13.5s as
         // 14s.
         c.Advance(2s);
         t.begin("drain-rpc");
         c.Advance(13500ms);
       },
       "elapsed=16s phase=drain-rpc phase_elapsed=14s"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    FakeClock clock;
    Ticker ticker(0ns);
    auto t = newCloseTimer(log.log(), {clock.clock(), &ticker});
    c.setUp(*t, clock);
    ticker.Fire();
    (void)t->finish();
    auto records = log.Records();
    // A single record also shows that finish logs nothing itself; the closing line comes from
    // closeStoreStep.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0], "level=INFO msg=\"still closing the store\" " + c.want) << c.name;
  }
}

TEST(CloseTimer, FinishKeepsFinishingOrder) {
  FakeClock clock;
  Ticker ticker(0ns);
  auto t = newCloseTimer(nullptr, {clock.clock(), &ticker});
  t->record("drain-rpc", 2500us);
  t->record("stop-reaper", 1s);
  clock.Advance(12345678ns);
  EXPECT_EQ(t->finish(), (LogFields{{"seconds", "0.012"}, {"drain-rpc", "3ms"}, {"stop-reaper", "1s"}}));
  // A second finish reads the clock again instead of repeating its first answer: 1.012345678s
  // gives 1.012.
  clock.Advance(1s);
  EXPECT_EQ(t->finish()[0], (LogField{"seconds", "1.012"}));
}

TEST(CloseTimer, AShortCloseLogsOnlyItsTwoLines) {
  CapturedLog log;
  closeTimerCell cell;
  bool closed = false;
  closeStoreStep(cell, log.log(), [&] { closed = true; });
  EXPECT_TRUE(closed);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "level=INFO msg=\"closing store\"");
  // Real time passes here, so the value of seconds is left out of the comparison.
  EXPECT_TRUE(records[1].starts_with("level=INFO msg=\"store closed\" seconds=")) << records[1];
}

// The ticker on real time: lines come at the interval and stop with finish.
TEST(CloseTimer, RealIntervalBeatsUntilFinish) {
  CapturedLog log;
  Ticker ticker(1ms);
  auto t = newCloseTimer(log.log(), {nullptr, &ticker});
  // Waits for the first line through at most 5000 sleeps of 1ms or more, which gives a loaded
  // machine five seconds or longer.
  for (int i = 0; i < 5000 && log.Records().empty(); ++i) std::this_thread::sleep_for(1ms);
  (void)t->finish();
  // Counted after finish, so a line logged during the 10ms wait, about ten intervals, would show
  // as a difference.
  auto n = log.Records().size();
  EXPECT_GE(n, 1u);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.Records().size(), n);
}

// A phase reported while no timer is set is dropped and does not create one.
TEST(CloseTimerCell, EmptyCellIgnoresPhases) {
  closeTimerCell cell;
  cell.begin("drain-rpc");
  cell.record("drain-rpc", 1ms);
  EXPECT_EQ(cell.get(), nullptr);
}

}  // namespace
}  // namespace server
