#pragma once

#include <atomic>
#include <mutex>

namespace base {

// A compute-once guard for values built lazily inside objects made per
// request. std::call_once ends every first call with a futex wake-up system
// call, waiters or not; this one enters the kernel only when a second thread
// really waits. As with std::call_once, a throwing fn leaves the guard unset,
// and the next caller runs it again.
class Once {
 public:
  template <typename Fn>
  void Call(Fn&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    fn();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace base
