// One-shot timers run on a single process-wide timer thread. A timer's function
// must be short and must not block (it typically shuts a socket down or cancels
// a context). Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

using TimerId = std::uint64_t;

// Runs fn on the timer thread at `when` (at once when it has passed).
TimerId StartTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn);
inline TimerId StartTimerAfter(std::chrono::nanoseconds d, std::function<void()> fn) {
  return StartTimer(std::chrono::steady_clock::now() + d, std::move(fn));
}

// Withdraws a timer. True when it had not yet started to run: it never will. False
// when it has run or is running; StopTimer then waits until it has finished, so
// after the call the function no longer runs anywhere.
bool StopTimer(TimerId id);

}  // namespace base
