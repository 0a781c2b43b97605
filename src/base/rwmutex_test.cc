#include "base/rwmutex.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(RWMutexTest, ReadersShareWritersExclude) {
  RWMutex mu;
  int value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        if (i % 10 == 0) {
          std::unique_lock lock(mu);
          value++;
        } else {
          std::shared_lock lock(mu);
          (void)value;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 4000);
}

// A waiting writer blocks readers that arrive after it, so it gets the lock as
// soon as the readers already inside leave.
TEST(RWMutexTest, WaitingWriterShutsOutNewReaders) {
  RWMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  // Wait until the writer has announced itself.
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(wrote.load());
  std::atomic<bool> lateRead{false};
  std::thread reader([&] {
    std::shared_lock lock(mu);
    EXPECT_TRUE(wrote.load());
    lateRead = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lateRead.load());
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(lateRead.load());
}

}  // namespace
}  // namespace base
