// A bounded blocking queue with close, whose waits also end with a context:
// the form in which one task hands a stream of items to another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace base {

// Waits on cv under l (a lock of mu) until ready holds or ctx ends; the
// context's end wakes the wait. A context that cannot end is not watched.
template <typename Pred>
void WaitOrDone(const ContextPtr& ctx, std::mutex& mu, std::condition_variable& cv,
                std::unique_lock<std::mutex>& l, Pred ready) {
  const bool watch = ctx && ctx->CanEnd();
  if (!watch) return cv.wait(l, ready);
  // Most waits need not wait: no callback for them.
  if (ready()) return;
  l.unlock();
  const auto cb = ctx->AddCallback([&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  l.lock();
  cv.wait(l, [&] { return ready() || ctx->Done(); });
  l.unlock();
  ctx->RemoveCallback(cb);
  l.lock();
}

// Up to cap items wait for their reader. Safe from any threads.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t cap) : cap_(cap) {}

  // The next item; false once the queue is closed and drained, or ctx ended.
  bool Next(const ContextPtr& ctx, T& out) {
    std::unique_lock l(mu_);
    WaitOrDone(ctx, mu_, cv_, l, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    cv_.notify_all();
    return true;
  }
  // Queues v once there is room; false (v dropped) when the queue was
  // closed or ctx ended first.
  bool Put(const ContextPtr& ctx, T v) {
    std::unique_lock l(mu_);
    WaitOrDone(ctx, mu_, cv_, l, [&] { return q_.size() < cap_ || closed_; });
    if (q_.size() >= cap_ || closed_ || (ctx && ctx->Done())) return false;
    q_.push_back(std::move(v));
    l.unlock();
    cv_.notify_all();
    return true;
  }
  // Closes once; fn, when given, runs under the queue's lock with the first close.
  template <typename Fn>
  void Close(Fn&& fn) {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      fn();
    }
    cv_.notify_all();
  }
  void Close() {
    Close([] {});
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;  // guards q_ and closed_
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace base
