// The time the sessions' ticks follow: the roll, flush and beat timers read
// now() and wait for their next deadline through until(). The real clock is
// the steady clock; tests drive a ManualClock, so that ticks come only when
// the test moves time on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/context.h"

namespace plugins {

class SessionClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SessionClock() = default;
  virtual time_point now() = 0;
  // A context that ends at the deadline or with parent.
  virtual std::pair<base::ContextPtr, base::CancelFunc> until(const base::ContextPtr& parent,
                                                              time_point deadline) = 0;
};

// A wait that ends at a deadline of clock (or with its parent), kept for
// every wait until the deadline moves; released when it goes.
class TickWait {
 public:
  TickWait(SessionClock& clock, base::ContextPtr parent) : clock_(clock), parent_(std::move(parent)) {}
  ~TickWait() { release(); }
  TickWait(const TickWait&) = delete;
  TickWait& operator=(const TickWait&) = delete;
  void rearm(SessionClock::time_point deadline) {
    release();
    std::tie(ctx_, cancel_) = clock_.until(parent_, deadline);
  }
  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  void release() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }
  SessionClock& clock_;
  base::ContextPtr parent_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

// The steady clock; shared, stateless.
SessionClock& steadyClock();

// Time that moves only by advance(). Safe from several threads.
class ManualClock final : public SessionClock {
 public:
  time_point now() override;
  std::pair<base::ContextPtr, base::CancelFunc> until(const base::ContextPtr& parent, time_point deadline) override;
  // Moves time on and ends the waits whose deadline it reaches.
  void advance(std::chrono::nanoseconds d);
  // True while some wait has a deadline still ahead: its waiter is idle
  // until time moves.
  bool waiting();

 private:
  std::mutex mu_;
  time_point now_{};  // guarded by mu_
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::pair<time_point, base::CancelFunc>> waits_;  // guarded by mu_
};

}  // namespace plugins
