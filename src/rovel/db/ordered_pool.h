// A few worker threads that run jobs side by side and hand their results back
// in the order the jobs were submitted, with a bound on the jobs in flight.
// The snapshot writer and reader use it to compress, seal and decode frames
// while the stream is walked or read on the caller's thread.
//
// One thread submits and takes results; the workers end with the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rovel::db {

template <typename R>
class OrderedPool {
 public:
  // workers below 1 run every job on the submitting thread.
  OrderedPool(int workers, std::size_t maxInFlight) : max_(maxInFlight < 1 ? 1 : maxInFlight) {
    for (int i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
  }
  ~OrderedPool() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    jobCv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Whether the next submit would have to wait for a result to be taken.
  bool full() const {
    std::lock_guard l(mu_);
    return slots_.size() >= max_;
  }
  bool empty() const {
    std::lock_guard l(mu_);
    return slots_.empty();
  }
  // Queues job; the caller takes a result first when full() says so.
  void submit(std::function<R()> job) {
    if (threads_.empty()) {
      std::lock_guard l(mu_);
      slots_.push_back(Slot{nullptr, job(), true});
      return;
    }
    {
      std::lock_guard l(mu_);
      slots_.push_back(Slot{std::move(job), std::nullopt, false});
    }
    jobCv_.notify_one();
  }
  // The oldest job's result, waiting for it when wait is set; none when no
  // job is pending or (without wait) the oldest has not finished.
  std::optional<R> take(bool wait) {
    std::unique_lock l(mu_);
    if (slots_.empty()) return std::nullopt;
    if (!slots_.front().result) {
      if (!wait) return std::nullopt;
      doneCv_.wait(l, [&] { return slots_.front().result.has_value(); });
    }
    R r = std::move(*slots_.front().result);
    slots_.pop_front();
    if (taken_ > 0) taken_--;
    return r;
  }

 private:
  struct Slot {
    std::function<R()> job;
    std::optional<R> result;
    bool started = false;
  };
  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      jobCv_.wait(l, [&] { return stop_ || taken_ < slots_.size(); });
      if (stop_) return;
      // Slots before taken_ have been started; the deque does not move its
      // elements on push_back or pop_front, so the reference stays good.
      Slot& s = slots_[taken_++];
      s.started = true;
      auto job = std::move(s.job);
      l.unlock();
      R r = job();
      l.lock();
      s.result = std::move(r);
      doneCv_.notify_all();
    }
  }

  const std::size_t max_;
  mutable std::mutex mu_;  // guards slots_, taken_ and stop_
  std::condition_variable jobCv_, doneCv_;
  std::deque<Slot> slots_;
  std::size_t taken_ = 0;  // slots at the front already started
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace rovel::db
