/*
 * Runs passes on a thread of its own, which sleeps on cv_ until a deadline falls due. arm() sets
 * the deadline and starts the thread when needed; run() then either pushes the deadline back
 * because writes continue or runs the pass without the lock. stop() ends the loop and joins.
 */
#include "rovel/collections/store/catch_up.h"

#include <algorithm>
#include <chrono>

namespace rovel::collections {

namespace {

class steadyClock final : public catchUpClock {
 public:
  std::int64_t now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                 std::int64_t deadline) override {
    cv.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  }
};

}  // namespace

catchUpClock& steadyCatchUpClock() {
  static steadyClock c;
  return c;
}

void catchUpSched::arm(std::int64_t delay) {
  std::lock_guard l(mu_);
  // note() tests pending_ without the lock, so several writers may get here together; the first
  // one arms.
  if (closed_ || pending_.load(std::memory_order_relaxed)) return;
  const std::int64_t now = clock_.now();
  first_ = now;
  lastWrite_.store(now, std::memory_order_release);
  deadline_ = now + delay;
  // Set after lastWrite_, so that a writer seeing it cannot have its newer time overwritten here.
  pending_.store(true, std::memory_order_release);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void catchUpSched::stop() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    pending_.store(false, std::memory_order_release);
    // Moving the handle out lets a second stop(), such as the destructor's, find nothing to join.
    // The join happens unlocked because run() needs mu_ to finish.
    t = std::move(thread_);
    cv_.notify_all();
  }
  // A pass running now ends before the thread does.
  if (t.joinable()) t.join();
}

void catchUpSched::wake() {
  std::lock_guard l(mu_);
  wakes_++;
  cv_.notify_all();
}

std::int64_t catchUpSched::wakes() const {
  std::lock_guard l(mu_);
  return wakes_;
}

std::int64_t catchUpSched::seenWakes() const {
  std::lock_guard l(mu_);
  // Without a thread nothing waits to see them.
  if (!thread_.joinable() || closed_) return wakes_;
  // Reporting one less while the thread is busy keeps a test from taking it for settled.
  return waiting_ ? seen_ : seen_ - 1;
}

void catchUpSched::run() {
  std::unique_lock l(mu_);
  while (!closed_) {
    seen_ = wakes_;
    waiting_ = true;
    if (!pending_.load(std::memory_order_relaxed)) {
      cv_.wait(l);
      waiting_ = false;
      continue;
    }
    const std::int64_t now = clock_.now();
    if (now < deadline_) {
      clock_.waitUntil(cv_, l, deadline_);
      waiting_ = false;
      continue;
    }
    waiting_ = false;
    const std::int64_t sinceWrite = now - lastWrite_.load(std::memory_order_acquire);
    const std::int64_t sinceFirst = now - first_;
    // With the first write 190 ms ago and the last 5 ms ago, the new deadline is min(10, 15) = 10
    // ms away.
    if (sinceWrite < kQuiet && sinceFirst < kMaxDelay) {
      // Writes are still arriving: wait for a quiet spell, but not past the
      // maximum delay.
      deadline_ = now + std::min(kMaxDelay - sinceFirst, kQuiet - sinceWrite);
      continue;
    }
    // Cleared before the pass, so a write during it arms a new one.
    pending_.store(false, std::memory_order_release);
    l.unlock();
    const bool more = pass_();
    l.lock();
    passes_.fetch_add(1, std::memory_order_acq_rel);
    // A write that armed meanwhile keeps its own, shorter deadline.
    if (more && !closed_ && !pending_.load(std::memory_order_relaxed)) {
      const std::int64_t t = clock_.now();
      first_ = t;
      lastWrite_.store(t, std::memory_order_release);
      deadline_ = t + kMaxDelay;
      pending_.store(true, std::memory_order_release);
    }
  }
}

}  // namespace rovel::collections
