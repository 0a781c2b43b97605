/*
 * Paces and formats progress lines: a reporting task loops on Wait, builds text fields with the
 * rounding helpers and hands them to logFields. Wait and Fire meet through three counters under
 * one mutex, where a tick is fired, then taken, then handled once the task comes back to Wait.
 */
#include "server/beat.h"

#include "base/format.h"
#include "velmarkit/logging/logger.h"

namespace server {

Clock clockOr(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  if (unit.count() <= 0) return d;
  std::int64_t n = d.count(), u = unit.count();
  // Division truncates toward zero, so r has the sign of d and each sign needs its own test: 1500
  // ms to the second gives q 1, r 500 and becomes 2 s, while -1500 ms becomes -2 s.
  std::int64_t q = n / u, r = n % u;
  // Compare the remainder with the half without overflowing.
  if (r > 0 && r >= u - r) ++q;
  if (r < 0 && -r >= u + r) --q;
  std::int64_t out = 0;
  // Near the range limits the rounded value may not fit; d then comes back unrounded.
  if (__builtin_mul_overflow(q, u, &out)) return d;
  return std::chrono::nanoseconds(out);
}

std::string secondsText(std::chrono::nanoseconds d) {
  return base::FormatDuration(roundTo(d, std::chrono::seconds(1)));
}

std::string millisText(std::chrono::nanoseconds d) {
  return base::FormatDuration(roundTo(d, std::chrono::milliseconds(1)));
}

std::string phaseList(const std::vector<phaseTime>& phases) {
  std::string out;
  for (const phaseTime& p : phases) {
    if (!out.empty()) out += ", ";
    out += p.name;
    out += '=';
    out += millisText(p.d);
  }
  return out;
}

void logFields(velmarkit::logging::Logger* log, int level, std::string_view msg, const LogFields& fields) {
  if (log == nullptr) return;
  std::vector<velmarkit::logging::Arg> pairs;
  pairs.reserve(2 * fields.size());
  for (const LogField& f : fields) {
    pairs.emplace_back(f.key);
    pairs.emplace_back(f.value);
  }
  log->Emit(level, velmarkit::logging::General, msg, pairs);
}

bool Ticker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ended_ = false;
  handled_ = taken_;
  cv_.notify_all();
  auto fired = [&] { return fired_ > taken_; };
  // A timeout leaves got false yet still counts as a tick, so taken_ moves only for fired ones.
  bool got = interval_.count() > 0 ? cv_.wait_for(lock, stop, interval_, fired) : cv_.wait(lock, stop, fired);
  if (stop.stop_requested()) {
    // Ticks fired but not taken will not be handled by this task.
    ended_ = true;
    fired_ = taken_;
    handled_ = taken_;
    cv_.notify_all();
    return false;
  }
  if (got) ++taken_;
  return true;  // a fired tick or a timed one
}

void Ticker::Fire() {
  std::unique_lock lock(mu_);
  if (ended_) return;
  std::uint64_t mine = ++fired_;
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= mine; });
}

}  // namespace server
