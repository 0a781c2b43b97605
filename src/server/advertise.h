// Advertising the server's status record to the pool's collectors: the
// daemon framework's advertise loop with the database part added to every
// record, and the caught-up trigger, which asks the loop for an advertisement
// before the next interval whenever a sync source turns caught up or falls
// behind, so the pool learns of it at once. Nudges caused by flapping sources
// are spaced at least kNudgeSpacing apart.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "server/status_record.h"
#include "velmarkit/config/config.h"

namespace velmarkit::daemon {
class Daemon;
class NudgeQueue;
}  // namespace velmarkit::daemon

namespace server {

inline constexpr std::chrono::seconds kCaughtUpPoll{2};
inline constexpr std::chrono::seconds kNudgeSpacing{15};
inline constexpr std::string_view kAdType = "VelmarDB";

// What the trigger remembers between polls. Used by one task at a time.
class caughtUpTrigger {
 public:
  // Whether to nudge now: a source's caught-up flag changed since the last
  // poll (a source not seen before counts as not caught up) and the last
  // nudge, if any, is at least kNudgeSpacing before now. A change that must
  // wait for the spacing is announced at a later poll.
  [[nodiscard]] bool observe(const std::vector<SyncStatus>& statuses, TimePoint now);

 private:
  std::map<std::string, bool, std::less<>> caughtUp_;  // Kind NUL Source -> last flag
  bool pending_ = false;
  bool nudged_ = false;
  TimePoint lastNudge_{};
};

// Polls the sources' live statuses at once and then every kCaughtUpPoll until
// ctx ends, offering nudge a signal (collapsed with one already waiting)
// whenever observe answers true.
void runCaughtUpTrigger(const base::ContextPtr& ctx, const SourcesFunc& sources,
                        velmarkit::daemon::NudgeQueue& nudge);

// The two tasks of collector advertising. Destroying it waits for them: the
// trigger ends with its context, the advertiser once it has withdrawn the
// record from the collectors (bounded by the framework's invalidate budget).
class collectorAdvertising {
 public:
  collectorAdvertising(std::shared_ptr<velmarkit::daemon::NudgeQueue> nudge, std::jthread trigger,
                       std::jthread advertiser)
      : nudge_(std::move(nudge)), trigger_(std::move(trigger)), advertiser_(std::move(advertiser)) {}
  collectorAdvertising(const collectorAdvertising&) = delete;
  collectorAdvertising& operator=(const collectorAdvertising&) = delete;
  ~collectorAdvertising() = default;  // the jthreads join

 private:
  std::shared_ptr<velmarkit::daemon::NudgeQueue> nudge_;
  std::jthread trigger_;
  std::jthread advertiser_;
};

// Whether VELMARDB_ADVERTISE leaves advertising on: unset or blank, or a true
// form of configBool.
[[nodiscard]] bool advertiseEnabled(const velmarkit::config::Config& cfg);

// Starts the caught-up trigger and the advertise loop on ctx, with records of
// type kAdType and the framework's default command and interval; null (and
// nothing started) when advertiseEnabled is false. daemon must outlive the
// result; augment is called on the advertiser's task.
[[nodiscard]] std::unique_ptr<collectorAdvertising> startCollectorAdvertise(const base::ContextPtr& ctx,
                                                                           velmarkit::daemon::Daemon& daemon,
                                                                           const velmarkit::config::Config& config,
                                                                           SourcesFunc sources, AugmentFunc augment);

}  // namespace server
