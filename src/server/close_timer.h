// Close progress of the server's store: the close is timed in named phases,
// and while it lasts a progress line is logged every beat, so an operator can
// tell a slow close from a hung one. closeStoreStep is the shutdown step that
// closes the database service under such a timer.
//
// begin, record and finish may be called from any thread; the beat runs on
// a task of its own and never logs after finish has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/beat.h"

namespace velmarkit::logging {
class Logger;
}

namespace server {

// A finished close phase.
using closedPhase = phaseTime;

class closeTimer {
 public:
  // Use newCloseTimer.
  closeTimer(std::shared_ptr<velmarkit::logging::Logger> log, TimerOptions options);
  ~closeTimer();  // finishes the beat if finish was not called
  closeTimer(const closeTimer&) = delete;
  closeTimer& operator=(const closeTimer&) = delete;

  // The phase name starts now.
  void begin(std::string_view name);
  // The phase name finished after d; no phase runs any more.
  void record(std::string_view name, std::chrono::nanoseconds d);
  // Ends the beat task, waits for it, and returns the fields of the final
  // line: "seconds" then one field per finished phase, in finishing order.
  // A second call returns the same kind of fields again.
  [[nodiscard]] LogFields finish();

 private:
  void beat(std::stop_token stop);

  std::shared_ptr<velmarkit::logging::Logger> log_;
  Clock now_;
  std::unique_ptr<Ticker> ownTicker_;
  Ticker* ticker_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;  // guards phase_, phaseAt_ and done_
  std::string phase_;
  std::chrono::steady_clock::time_point phaseAt_;
  std::vector<closedPhase> done_;
  std::jthread beatTask_;  // stop is its stop request, stopped its end
};

// A timer whose start is now, with its beat task already running.
[[nodiscard]] std::shared_ptr<closeTimer> newCloseTimer(std::shared_ptr<velmarkit::logging::Logger> log,
                                                        TimerOptions options = {});

// Where the close timer of the running close is kept, so the service's close
// phase hooks reach it. begin and record do nothing while the cell is empty.
// Safe from any thread.
class closeTimerCell {
 public:
  void set(std::shared_ptr<closeTimer> t);
  [[nodiscard]] std::shared_ptr<closeTimer> get() const;
  void begin(std::string_view name);
  void record(std::string_view name, std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;  // guards timer_
  std::shared_ptr<closeTimer> timer_;
};

// The shutdown step that closes the store: a close timer goes into the cell,
// "closing store" is logged, close runs (the caller drops its error), and
// "store closed" is logged with the timer's final fields.
void closeStoreStep(closeTimerCell& cell, const std::shared_ptr<velmarkit::logging::Logger>& log,
                    const std::function<void()>& close, TimerOptions options = {});

}  // namespace server
