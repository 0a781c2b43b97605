// The instances of one function or aggregate: at most `tokens` exist, each
// used by one call at a time; idle ones are kept for the next call.
//
// Every record of a parallel scan takes and returns an instance, so the
// common path shares nothing between threads: idle instances sit in an array
// of atomic slots, one cache line each, and a caller looks first in the slot
// of its thread's own index, where it put its last instance back. The count of
// instances made changes only when one is made or dropped. Only a caller that
// finds no idle instance when every instance exists waits, on the mutex and
// condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace rovel::wasmudf {

// A small number of this thread's own, given out in order of first use, so
// that the threads of a scan map to different slots.
inline size_t threadIndex() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// A count that many threads add to: one cache line per shard, summed when read.
class ShardedCount {
 public:
  void add(uint64_t n) { shards_[threadIndex() % kShards].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t load() const {
    uint64_t sum = 0;
    for (const auto& s : shards_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) shard {
    std::atomic<uint64_t> v{0};
  };
  shard shards_[kShards];
};

template <class T>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { clear(); }

  // Before the first Acquire.
  void SetTokens(int64_t n) {
    clear();
    n_ = n > 0 ? size_t(n) : 1;
    slots_ = std::make_unique<slot[]>(n_);
    made_.store(0);
  }
  // Takes an idle instance, or makes one while fewer than `tokens` exist, or
  // waits for one to come back.
  template <class Make>
  base::Result<std::unique_ptr<T>> Acquire(Make make) {
    for (;;) {
      if (T* p = grab()) return std::unique_ptr<T>(p);
      if (reserve()) {
        base::Result<std::unique_ptr<T>> in = make();
        if (!in) Release(nullptr, true);
        return in;
      }
      std::unique_lock l(mu_);
      // Every operation on the slots, the count and the waiters is
      // sequentially consistent: either this caller sees the instance
      // returned, or the returner sees this caller waiting.
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      T* p = nullptr;
      cv_.wait(l, [&] { return (p = grab()) != nullptr || made_.load(std::memory_order_seq_cst) < int64_t(n_); });
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
      if (p != nullptr) return std::unique_ptr<T>(p);
    }
  }
  // Returns an instance taken by Acquire; a discarded one (or none, after a
  // failed make) no longer counts as made.
  void Release(std::unique_ptr<T> in, bool discard) {
    if (in && !discard) {
      put(std::move(in));
    } else {
      in.reset();
      made_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (waiters_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard l(mu_);
      cv_.notify_one();
    }
  }
  // An instance made outside Acquire, kept idle; dropped when `tokens`
  // instances exist already.
  void Keep(std::unique_ptr<T> in) {
    if (slots_ && reserve()) put(std::move(in));
  }

 private:
  struct alignas(64) slot {
    std::atomic<T*> p{nullptr};
  };

  size_t home() const { return threadIndex() % n_; }
  T* grab() {
    const size_t start = home();
    for (size_t k = 0; k < n_; ++k) {
      std::atomic<T*>& s = slots_[(start + k) % n_].p;
      if (s.load(std::memory_order_seq_cst) == nullptr) continue;
      if (T* p = s.exchange(nullptr, std::memory_order_seq_cst)) return p;
    }
    return nullptr;
  }
  // Idle instances never outnumber the slots, so one is always free.
  void put(std::unique_ptr<T> in) {
    const size_t start = home();
    for (size_t k = 0; k < n_; ++k) {
      T* expected = nullptr;
      if (slots_[(start + k) % n_].p.compare_exchange_strong(expected, in.get(), std::memory_order_seq_cst)) {
        in.release();
        return;
      }
    }
    made_.fetch_sub(1, std::memory_order_seq_cst);
  }
  bool reserve() {
    int64_t m = made_.load(std::memory_order_relaxed);
    while (m < int64_t(n_)) {
      if (made_.compare_exchange_weak(m, m + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void clear() {
    for (size_t i = 0; slots_ && i < n_; ++i) delete slots_[i].p.exchange(nullptr);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> made_{0};
  std::atomic<int64_t> waiters_{0};
  size_t n_ = 0;
  std::unique_ptr<slot[]> slots_;
};

}  // namespace rovel::wasmudf
