// The periodic retraining task: its interval, its passes and its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rovel/collections/maintain/auto_retrain.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"

namespace rovel::collections {
namespace {

using namespace std::chrono_literals;

// Polls for at least two minutes (12000 sleeps of 10 ms) before giving up. done runs once more
// after the loop, so it must bear repeated calls.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 12000 && !done(); i++) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(AutoRetrain, AnIntervalOfZeroOrLessIsFifteenMinutes) {
  EXPECT_EQ(autoRetrainInterval(Duration::zero()), std::chrono::minutes(15));
  EXPECT_EQ(autoRetrainInterval(-1s), std::chrono::minutes(15));
  EXPECT_EQ(autoRetrainInterval(2s), 2s);
}

// Stopping here also has to wake a ticker that is waiting out a 15-minute interval.
TEST(AutoRetrain, NoPassBeforeTheFirstInterval) {
  std::atomic<int> passes{0};
  auto stop = startTicker(autoRetrainInterval(Duration::zero()), [&] { passes++; });
  std::this_thread::sleep_for(50ms);
  stop();
  EXPECT_EQ(passes.load(), 0);
}

TEST(AutoRetrain, StopWaitsForTheRunningPassAlsoWhenCalledTwice) {
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> release{false};
  auto stop = startTicker(1ms, [&] {
    started++;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ended++;
  });
  // A pass must be held inside the callback before the stops begin, or they could find the ticker
  // idle.
  ASSERT_TRUE(waitFor([&] { return started.load() > 0; }));
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread first([&] {
    stop();
    firstDone = true;
  });
  std::thread second([&] {
    stop();
    secondDone = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(firstDone.load()) << "a running pass is completed first";
  EXPECT_FALSE(secondDone.load());
  // Has to come before the joins: both stops wait for the ticker to end, and it cannot while the
  // pass still spins on release.
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(started.load(), ended.load());
  const int after = ended.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), after) << "no pass after the stop returned";
  stop();  // a third call returns at once
}

// A 30 ms pass on a 1 ms interval misses about 30 ticks. startTicker then moves the next due time
// up to now, so one pass follows at once instead of thirty.
TEST(AutoRetrain, MissedTicksAreNotMadeUp) {
  std::atomic<int> passes{0};
  auto stop = startTicker(1ms, [&] {
    // Each pass overruns many intervals.
    if (passes++ < 3) std::this_thread::sleep_for(30ms);
  });
  ASSERT_TRUE(waitFor([&] { return passes.load() >= 3; }));
  stop();
  // The bound leaves room for short passes that run before the stop takes effect.
  EXPECT_LT(passes.load(), 30);
}

TEST(AutoRetrain, WithoutHotNamesItOnlyRetrainsTheDictionary) {
  testing::TempDir dir;
  Options o;
  o.Dir = dir.path();
  o.Shards = 1;
  auto got = Open(o);
  ASSERT_TRUE(got) << got.error().message();
  Collection& c = **got;
  for (int i = 0; i < 400; i++)
    ASSERT_TRUE(c.Put("k" + std::to_string(i), testing::ParseAd("[ Owner = \"alice\"; Cmd = \"/bin/job" +
                                                                 std::to_string(i % 37) + "\"; N = " +
                                                                 std::to_string(i) + " ]")));
  c.demand().recordReads({"owner"});
  const NameList before = c.HotAttrNames();
  // A retrained dictionary shows as a different codec pointer, which the wait below looks for.
  const Codec* codec = c.codec();
  auto stop = c.StartAutoRetrain(5ms, 400, 0);
  ASSERT_TRUE(waitFor([&] { return c.codec() != codec; }));
  stop();
  stop();
  // A maxHot of 0 makes the pass skip RefreshHotSet.
  EXPECT_EQ(c.HotAttrNames(), before);
  // Records written before the codec changed must still be found; steps of 41 sample ten of the
  // 400.
  for (int i = 0; i < 400; i += 41) EXPECT_TRUE(c.Get("k" + std::to_string(i))) << i;

  // With maxHot above 0 each pass refreshes the hot set before it retrains the dictionary.
  auto stop2 = c.StartAutoRetrain(5ms, 400, 2);
  ASSERT_TRUE(waitFor([&] { return c.HotAttrNames() != before; }));
  // The pass holds a plain pointer to the collection, so the ticker must end before the collection
  // goes away.
  stop2();
  EXPECT_EQ(c.HotAttrNames(), (NameList{"Owner", "Rank", "Requirements"}));
  ASSERT_TRUE(c.Close());
}

}  // namespace
}  // namespace rovel::collections
