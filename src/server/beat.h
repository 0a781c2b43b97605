// The beat that the server's start-up and close progress reports share: one
// interval for the whole program, a ticker a reporting task waits on, and the
// roundings its log fields use. The ticker's interval and the clock the
// reports read are injectable, so tests drive the beats by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmarkit::logging {
class Logger;
}

namespace server {

// How often a long start-up or close logs its progress.
inline constexpr std::chrono::seconds kBeatInterval{15};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The clock a timer reads: the given one, or the steady clock when empty.
[[nodiscard]] Clock clockOr(Clock clock);

// d rounded to a whole multiple of unit, halves away from zero.
[[nodiscard]] std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);
// FormatDuration of d rounded to the second / to the millisecond.
[[nodiscard]] std::string secondsText(std::chrono::nanoseconds d);
[[nodiscard]] std::string millisText(std::chrono::nanoseconds d);

// A named span: a start-up phase or step, a table open, a close phase.
struct phaseTime {
  std::string name;
  std::chrono::nanoseconds d{0};
  bool operator==(const phaseTime&) const = default;
};

// name=duration for each phase (rounded to the millisecond), joined by ", ".
[[nodiscard]] std::string phaseList(const std::vector<phaseTime>& phases);

// One key/value pair of a log record, its value already text.
struct LogField {
  std::string key;
  std::string value;
  bool operator==(const LogField&) const = default;
};
using LogFields = std::vector<LogField>;

// Writes msg with fields to the general destination of log at level (the
// logging levels: info 0, warn 4); nothing without a log.
void logFields(velmarkit::logging::Logger* log, int level, std::string_view msg, const LogFields& fields);

// Ticks for one waiting task at a time: every interval of real time, or, with
// an interval of zero, only when Fire is called. Safe from any thread.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds interval = kBeatInterval) : interval_(interval) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick: true on a tick, false once stop is requested.
  // Coming back to Wait tells Fire that the previous tick has been handled.
  [[nodiscard]] bool Wait(std::stop_token stop);

  // One tick, returning when the waiting task has handled it (is back in
  // Wait or has ended), or after 10 s when no task takes it. After the
  // task has ended it does nothing.
  void Fire();

 private:
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;  // guards the counters and ended_
  std::condition_variable_any cv_;
  std::uint64_t fired_ = 0;    // Fire calls
  std::uint64_t taken_ = 0;    // fired ticks handed to the task
  std::uint64_t handled_ = 0;  // fired ticks the task has finished with
  bool ended_ = false;         // the last task's Wait returned false
};

// What a timer is driven by. Empty members take the defaults: the steady
// clock and a ticker of kBeatInterval made by the timer itself.
struct TimerOptions {
  Clock now;
  Ticker* ticker = nullptr;  // borrowed; must outlive the timer's beat task
};

}  // namespace server
