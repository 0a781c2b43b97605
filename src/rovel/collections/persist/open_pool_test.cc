/*
 * Checks the worker-count limits, the pool's full and stopped runs, the spacing of progress
 * reports and the caps on the diagnostic lists, with a hand-moved clock in place of real waiting.
 */
#include "rovel/collections/persist/open_pool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace rovel::collections {
namespace {

TEST(OpenPool, Workers) {
  EXPECT_EQ(openPoolWorkers(63, 32), 1);
  // Twice four processors is 8, below both the 64 items and the cap of 16.
  EXPECT_EQ(openPoolWorkers(64, 4), 8);
  EXPECT_EQ(openPoolWorkers(1000, 32), 16);
  EXPECT_EQ(openPoolWorkers(0, 32), 1);
}

TEST(OpenPool, RunsEveryItemAndStops) {
  for (int workers : {1, 8}) {
    std::vector<int> slots(200, 0);
    runOpenPool(200, workers, nullptr, nullptr, [&](int i) { slots[i] = i + 1; });
    for (int i = 0; i < 200; ++i) ASSERT_EQ(slots[i], i + 1);
  }
  std::atomic<int> failedAt{1 << 30};
  std::vector<std::atomic<bool>> ran(100);
  // One worker takes the items in order, so the cut after item 5 is exact; with several, later
  // items could already have started.
  runOpenPool(100, 1, nullptr, [&] { return failedAt.load(); }, [&](int i) {
    ran[i] = true;
    if (i == 5) failedAt = 5;
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i].load(), i <= 5) << i;
}

TEST(OpenPool, ProgressIsThrottled) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<OpenProgress> seen;
  openProgressReporter rep([&](const OpenProgress& p) { seen.push_back(p); }, "/d",
                           kPhaseMapSegments, 10, [&] { return now; });
  rep.step(1);
  now += std::chrono::seconds(4);
  rep.step(2);
  EXPECT_TRUE(seen.empty());
  // This brings the clock to exactly five seconds, which is enough for a report because only
  // shorter gaps are dropped.
  now += std::chrono::seconds(1);
  rep.step(3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Done, 3);
  EXPECT_EQ(seen[0].Total, 10);
  EXPECT_EQ(seen[0].Phase, "map_segments");
  EXPECT_EQ(seen[0].Elapsed, std::chrono::seconds(5));
  now += std::chrono::seconds(1);
  rep.step(4);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(OpenPool, BoundedDiagLists) {
  OpenIndexDiag d;
  for (int i = 0; i < 40; ++i) {
    d.addIgnoredFile("f" + std::to_string(i));
    d.addDamageStop({});
  }
  EXPECT_EQ(d.IgnoredFiles.size(), 32u);
  EXPECT_EQ(d.IgnoredFiles.back(), "f31");
  EXPECT_EQ(d.DamageStops.size(), 32u);
}

}  // namespace
}  // namespace rovel::collections
