// The bounded queue that carries a parallel scan's records from a worker to
// the calling thread: a full queue holds the worker back until there is room
// or the read stops; the consumer takes until the queue is closed and empty.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace rovel::collections {

template <typename T>
class scanQueue {
 public:
  using Item = T;
  explicit scanQueue(std::size_t cap) : cap_(cap) {}
  // False when stop was set meanwhile; the item is then dropped.
  bool push(T v, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> l(mu_);
    notFull_.wait(l, [&] { return q_.size() < cap_ || stop.load(std::memory_order_acquire); });
    if (stop.load(std::memory_order_acquire)) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // None once closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  // The next item when one is waiting; none otherwise. Never waits.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // Wakes producers waiting for room after the stop flag was set.
  void wake() {
    std::lock_guard<std::mutex> l(mu_);
    notFull_.notify_all();
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;  // guards q_ and closed_
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Items a worker made, handed back to it once delivered so that their memory
// is released on the thread that allocated it. With glibc's per-thread arenas,
// records freed by the consumer would otherwise make its frees and the
// workers' allocations take turns on the workers' arena locks, which costs
// more than the scan itself when many records match.
template <typename T>
class returnBin {
 public:
  void put(T v) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(std::move(v));
  }
  // Destroys what was handed back, on the calling thread.
  void release() {
    std::vector<T> got;
    {
      std::lock_guard<std::mutex> l(mu_);
      got.swap(items_);
    }
  }

 private:
  std::mutex mu_;  // guards items_
  std::vector<T> items_;
};

}  // namespace rovel::collections
