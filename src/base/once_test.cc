#include "base/once.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Every caller, racing or late, sees the one value built, built once.
TEST(OnceTest, RacingCallersSeeOneBuild) {
  for (int round = 0; round < 50; round++) {
    Once once;
    std::atomic<int> builds{0};
    int value = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<int> seen(8, -1);
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        once.Call([&] {
          builds.fetch_add(1);
          value = 42 + round;
        });
        seen[t] = value;
      });
    go.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(builds.load(), 1);
    for (int v : seen) EXPECT_EQ(v, 42 + round);
  }
}

// A build that throws leaves the guard unset, as std::call_once does.
TEST(OnceTest, ThrowingBuildRunsAgain) {
  Once once;
  int runs = 0;
  EXPECT_THROW(once.Call([&] {
    runs++;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  once.Call([&] { runs++; });
  once.Call([&] { runs++; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace base
