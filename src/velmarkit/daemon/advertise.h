// Advertising the daemon to the pool's collectors: the options of the
// advertise loop, and the nudge queue through which a program asks for a
// cycle before the next tick.
//
// The loop runs in one thread of the caller's choosing (Daemon::Advertise);
// each cycle builds a fresh record (PublishAd, MyType, UpdateSequenceNumber,
// then the program's own attributes), checks the shutdown expressions against
// it and sends it to each collector in turn. When its context ends the record
// is invalidated at every collector within 5 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace rovel {
class Rovel;
}
namespace velmarkit::logging {
class Logger;
}

namespace velmarkit::daemon {

inline constexpr std::chrono::seconds kDefaultUpdateInterval{300};
inline constexpr std::chrono::seconds kInvalidateBudget{5};
inline constexpr std::int64_t kCommandInvalidateAd = 59;
inline constexpr std::string_view kAdvertisePurpose = "advertising this daemon to the collector";

// A queue of one empty slot: nudges that arrive while one is pending
// collapse into it. Safe from any thread.
class NudgeQueue {
 public:
  // Asks for a cycle; never blocks. False once closed.
  bool Nudge();
  // Ends nudging: the loop goes on at its interval only.
  void Close();

  enum class Wake { kNudged, kTimeout, kDone, kClosed };
  // Waits until a nudge, `until`, the end of ctx, or (once) the close.
  Wake waitUntil(const base::ContextPtr& ctx, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;  // guards pending_ and closed_
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

struct AdvertiseOptions {
  std::string AdType;                    // becomes MyType
  std::int64_t Command = 0;              // 0: by the record type
  std::chrono::nanoseconds Interval{0};  // 0 or below: the configured interval
  std::function<void(rovel::Rovel&)> Augment;
  std::shared_ptr<NudgeQueue> Nudge;
  std::shared_ptr<logging::Logger> Logger;  // null: the daemon log
};

// Get of the configuration, trimmed; "" for an undefined key.
template <typename Cfg>
[[nodiscard]] std::string configGet(const Cfg& cfg, std::string_view key) {
  auto v = cfg.Get(key);
  if (!v) return {};
  std::string_view s = *v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Items separated by spaces, tabs, commas and new lines; empty ones dropped.
[[nodiscard]] std::vector<std::string> splitConfigList(std::string_view text);

// The process's memory as the operating system reports it, in KiB: total
// address space obtained (VmSize) and resident (VmRSS); 0 when unknown.
struct MemoryFigures {
  std::int64_t imageKiB = 0;
  std::int64_t residentKiB = 0;
};
[[nodiscard]] MemoryFigures readMemoryFigures(std::string_view statusText);
[[nodiscard]] MemoryFigures ownMemoryFigures();

}  // namespace velmarkit::daemon
