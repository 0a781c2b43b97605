/*
 * Times a store close and reports on it while it runs. closeStoreStep puts a new timer in the cell
 * before calling close, so begin and record calls made through the cell reach it. They update the
 * phase state under the timer's mutex, the beat task copies and logs that state on each tick, and
 * finish stops the task and builds the closing fields.
 */
#include "server/close_timer.h"

#include <fmt/format.h>

#include "velmarkit/logging/logger.h"

namespace server {

namespace logging = velmarkit::logging;

closeTimer::closeTimer(std::shared_ptr<logging::Logger> log, TimerOptions options)
    : log_(std::move(log)), now_(clockOr(std::move(options.now))), ticker_(options.ticker) {
  if (ticker_ == nullptr) {
    ownTicker_ = std::make_unique<Ticker>(kBeatInterval);
    ticker_ = ownTicker_.get();
  }
  start_ = now_();
  phaseAt_ = start_;
  // Started last, since beat reads the clock, ticker and start times set above. From here on the
  // clock is called from more than one thread, so an injected one must allow that.
  beatTask_ = std::jthread([this](std::stop_token stop) { beat(stop); });
}

closeTimer::~closeTimer() {
  beatTask_.request_stop();
  if (beatTask_.joinable()) beatTask_.join();
}

void closeTimer::begin(std::string_view name) {
  std::lock_guard lock(mu_);
  phase_ = name;
  phaseAt_ = now_();
}

void closeTimer::record(std::string_view name, std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  done_.push_back({std::string(name), d});
  // Cleared whatever name is passed, so a beat between two phases carries no phase field.
  phase_.clear();
}

void closeTimer::beat(std::stop_token stop) {
  while (ticker_->Wait(stop)) {
    std::vector<closedPhase> finished;
    std::string phase;
    std::chrono::steady_clock::time_point phaseAt;
    {
      std::lock_guard lock(mu_);
      finished = done_;
      phase = phase_;
      phaseAt = phaseAt_;
    }
    auto now = now_();
    LogFields f{{"elapsed", secondsText(now - start_)}};
    if (!phase.empty()) {
      f.push_back({"phase", phase});
      f.push_back({"phase_elapsed", secondsText(now - phaseAt)});
    }
    if (!finished.empty()) f.push_back({"finished", phaseList(finished)});
    logFields(log_.get(), logging::kLevelInfo, "still closing the store", f);
  }
}

LogFields closeTimer::finish() {
  // Joined before mu_ is taken: beat locks mu_ too, and holding it here could leave both waiting.
  beatTask_.request_stop();
  if (beatTask_.joinable()) beatTask_.join();
  std::lock_guard lock(mu_);
  // For example, 1234567890 ns rounds to 1235 ms and prints as 1.235.
  auto took = roundTo(now_() - start_, std::chrono::milliseconds(1));
  LogFields f{{"seconds", fmt::format("{}", static_cast<double>(took.count()) / 1e9)}};
  for (const closedPhase& p : done_) f.push_back({p.name, millisText(p.d)});
  return f;
}

std::shared_ptr<closeTimer> newCloseTimer(std::shared_ptr<logging::Logger> log, TimerOptions options) {
  return std::make_shared<closeTimer>(std::move(log), std::move(options));
}

void closeTimerCell::set(std::shared_ptr<closeTimer> t) {
  std::lock_guard lock(mu_);
  timer_ = std::move(t);
}

std::shared_ptr<closeTimer> closeTimerCell::get() const {
  std::lock_guard lock(mu_);
  return timer_;
}

void closeTimerCell::begin(std::string_view name) {
  // get returns its own reference, so the timer survives a set from another thread and the cell's
  // lock is free during the call.
  if (auto t = get()) t->begin(name);
}

void closeTimerCell::record(std::string_view name, std::chrono::nanoseconds d) {
  if (auto t = get()) t->record(name, d);
}

void closeStoreStep(closeTimerCell& cell, const std::shared_ptr<logging::Logger>& log,
                    const std::function<void()>& close, TimerOptions options) {
  auto timer = newCloseTimer(log, std::move(options));
  cell.set(timer);
  logFields(log.get(), logging::kLevelInfo, "closing store", {});
  if (close) close();
  // finish runs before this line is written, so no progress line can follow it.
  logFields(log.get(), logging::kLevelInfo, "store closed", timer->finish());
}

}  // namespace server
