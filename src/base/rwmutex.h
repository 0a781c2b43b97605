// A read-write lock that prefers writers: once a writer asks for the lock, new
// readers wait until it has had its turn, so a stream of long readers cannot
// starve writers (glibc's std::shared_mutex lets them). Writers queue among
// themselves on a plain mutex. Uncontended shared locking is one atomic add and
// one atomic subtract. Meets the Lockable and SharedLockable requirements, so it
// works with std::unique_lock and std::shared_lock. Not recursive. Counts the
// writers' turns, so that a reader can tell that nothing was written under the
// lock since it last looked.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace base {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() {
    writers_.lock();
    std::uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
    while (s != kWriter) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
  }

  void unlock() {
    // Before the readers may enter: one that reads the count and then takes
    // the lock sees every change of the turns counted in it.
    writes_.fetch_add(1, std::memory_order_release);
    state_.fetch_and(~kWriter, std::memory_order_release);
    state_.notify_all();
    writers_.unlock();
  }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
    }
  }

  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while (!(s & kWriter)) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  void unlock_shared() {
    std::uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes a writer that is waiting for the readers to drain.
    if (prev == (kWriter | 1u)) state_.notify_all();
  }

  // The writers' turns ended so far.
  std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  // Bit 31: a writer holds the lock or waits for readers to leave; bits 0-30:
  // readers holding the lock.
  std::atomic<std::uint32_t> state_{0};
  // Serializes writers, so at most one sets kWriter at a time.
  std::mutex writers_;
  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace base
