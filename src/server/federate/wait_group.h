// A count of running background tasks that a caller can wait to reach zero.
// Add before a task starts, Done when it ends, Wait blocks until every task
// counted so far has ended.
//
// Threads: safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace federate {

class WaitGroup {
 public:
  void Add(std::int64_t n = 1) {
    std::lock_guard l(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace federate
