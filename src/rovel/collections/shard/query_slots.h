// A table's query-slot semaphore: parallel reads of one table take worker
// slots from it one at a time and never wait; a read that gets fewer than two
// runs serially instead.
#pragma once

#include <atomic>
#include <cstdint>

namespace rovel::collections {

class QuerySlots {
 public:
  void setCapacity(std::int64_t n) { cap_ = n; }
  std::int64_t capacity() const { return cap_; }
  // One slot, or false when all are taken.
  bool tryTake() {
    std::int64_t t = taken_.load(std::memory_order_relaxed);
    while (t < cap_) {
      if (taken_.compare_exchange_weak(t, t + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void give(std::int64_t n) { taken_.fetch_sub(n, std::memory_order_release); }
  std::int64_t taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::int64_t cap_ = 0;  // set once when the table is made
  std::atomic<std::int64_t> taken_{0};
};

}  // namespace rovel::collections
