// The debounced timer behind index catch-up: every committed write notes
// itself; once the table has been quiet for the quiet period, or at the
// latest the maximum delay after the first write noted, one pass runs on the
// scheduler's own thread. A pass that leaves work re-arms with the maximum
// delay. One thread per store, started by the first arming, asleep in a timed
// wait while nothing is armed.
//
// Threads: note() and arm() from any writer; a write costs one atomic load
// (and one atomic store while armed). stop() from the closing thread (never
// from the pass); it returns once a running pass has ended, and nothing runs
// or arms afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace rovel::collections {

// Monotonic time in nanoseconds, and the scheduler's timed wait; tests
// replace it with a clock they move by hand.
class catchUpClock {
 public:
  virtual ~catchUpClock() = default;
  virtual std::int64_t now() const = 0;
  // Waits (l held on entry and exit) until now() reaches deadline or cv is
  // notified; may return early.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                         std::int64_t deadline) = 0;
};

// The steady clock.
catchUpClock& steadyCatchUpClock();

class catchUpSched {
 public:
  static constexpr std::int64_t kQuiet = 20'000'000;      // 20 ms
  static constexpr std::int64_t kMaxDelay = 200'000'000;  // 200 ms

  // pass runs one background pass and answers whether work was left.
  catchUpSched(catchUpClock& clock, std::function<bool()> pass)
      : clock_(clock), pass_(std::move(pass)) {}
  ~catchUpSched() { stop(); }
  catchUpSched(const catchUpSched&) = delete;
  catchUpSched& operator=(const catchUpSched&) = delete;

  // A committed write: while armed it only moves the last-write time;
  // otherwise it arms with the quiet period when enabled() says so (the
  // store has indexes and maintenance is not stopping).
  template <typename Enabled>
  void note(Enabled&& enabled) {
    if (pending_.load(std::memory_order_acquire)) {
      lastWrite_.store(clock_.now(), std::memory_order_release);
      return;
    }
    if (enabled()) arm(kQuiet);
  }
  // Arms the timer to fire after delay unless it is armed or stopped.
  void arm(std::int64_t delay);
  // Closes the scheduler: clears the timer, waits for a running pass.
  void stop();

  // For tests: passes run so far, and whether the thread is waiting having
  // seen every change of the clock up to epoch (see manualCatchUpClock).
  std::int64_t passes() const { return passes_.load(std::memory_order_acquire); }
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  // Wakes the thread so that it looks at the clock again.
  void wake();
  // The wake count the thread has last seen while waiting.
  std::int64_t seenWakes() const;
  std::int64_t wakes() const;

 private:
  void run();

  catchUpClock& clock_;
  const std::function<bool()> pass_;
  std::atomic<bool> pending_{false};
  std::atomic<std::int64_t> lastWrite_{0};
  std::atomic<std::int64_t> passes_{0};
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::thread thread_;
  std::int64_t first_ = 0;
  std::int64_t deadline_ = 0;
  bool closed_ = false;
  bool waiting_ = false;
  std::int64_t wakes_ = 0, seen_ = 0;
};

// A clock tests move by hand: advance() moves it and wakes the schedulers
// registered with it.
class manualCatchUpClock final : public catchUpClock {
 public:
  std::int64_t now() const override { return now_.load(std::memory_order_acquire); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                 std::int64_t deadline) override {
    if (now() < deadline) cv.wait(l);
  }
  void set(std::int64_t t) { now_.store(t, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000};
};

}  // namespace rovel::collections
