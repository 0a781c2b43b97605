// The heartbeat row: a database that mirrors a jobqd daemon's queue keeps one
// row, key "status" in its table syncstatus, saying how current the mirror
// is: the jobqd mirrored, the versions, a sequence number and time of the
// last beat and, per source file, whether it is caught up, how far behind it
// is in bytes and seconds, and its last error. A federation hub copies the row
// from each spoke and judges the spoke's freshness by it. A Writer rewrites
// the row every interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/status_record.h"

namespace rovel::db {
class DB;
}
namespace velmarkit::logging {
class Logger;
}

namespace server {

class Ticker;  // beat.h

inline constexpr std::string_view kHeartbeatKey = "status";
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{5};
inline constexpr std::size_t kHeartbeatErrorMax = 512;

// Rewrites the heartbeat row. Fill the public fields, then call Run on a task
// of its own; seq_, started_ and caughtUpAt_ are touched only by that task.
class Writer {
 public:
  std::shared_ptr<rovel::db::DB> Table;  // the table syncstatus
  SourcesFunc Sources;                   // the running syncers' sources
  // The mirrored jobqd's current name and address; empty texts when absent.
  std::function<std::pair<std::string, std::string>()> Mirrored;
  std::chrono::nanoseconds Interval{0};  // 0 or less: kDefaultHeartbeatInterval
  std::string Version;
  std::string RovelVersion;
  std::shared_ptr<velmarkit::logging::Logger> Logger;  // may be null
  std::function<TimePoint()> Now;                      // the system clock when empty
  // Ticker factory for the interval; a Ticker of that interval when empty.
  std::function<std::shared_ptr<Ticker>(std::chrono::nanoseconds)> NewTicker;

  // Writes at once, then on every tick, until ctx ends. A failed write is
  // logged and the loop goes on.
  void Run(const base::ContextPtr& ctx);
  // Builds and stores one row, committed without waiting for durability.
  [[nodiscard]] base::Status WriteOnce();

 private:
  [[nodiscard]] std::chrono::nanoseconds interval() const;

  std::int64_t seq_ = 0;
  bool started_ = false;
  std::map<std::string, TimePoint, std::less<>> caughtUpAt_;  // source kind -> latest caught-up LastSync
};

// The row from plain values; missing[i] and caughtUpTimes[i] belong to
// statuses[i] (missing: its file does not exist; caught-up time: the reference
// for its LagSeconds when it is not caught up now).
[[nodiscard]] std::shared_ptr<rovel::Rovel> BuildAd(const std::string& mirroredName, const std::string& mirroredAddress,
                                                    const std::string& version, const std::string& rovelVersion,
                                                    std::int64_t seq, TimePoint now, std::chrono::nanoseconds interval,
                                                    const std::vector<SyncStatus>& statuses,
                                                    const std::vector<bool>& missing,
                                                    const std::vector<TimePoint>& caughtUpTimes);

// Whole seconds since the source was last seen caught up: its LastSync when
// it is caught up now and has synced, else caughtUpAt; none for a zero
// reference; 0 when the reference lies ahead of now.
[[nodiscard]] std::optional<std::int64_t> LagSeconds(TimePoint caughtUpAt, TimePoint now, const SyncStatus& status);

// text cut to at most max bytes, at the start of a UTF-8 character.
[[nodiscard]] std::string cutUTF8(std::string_view text, std::size_t max);

}  // namespace server
