#include "server/advertise.h"

#include "base/ascii.h"
#include "server/settings.h"
#include "velmarkit/daemon/advertise.h"
#include "velmarkit/daemon/daemon.h"

namespace server {

bool caughtUpTrigger::observe(const std::vector<SyncStatus>& statuses, TimePoint now) {
  for (const SyncStatus& s : statuses) {
    if (s.Kind.empty()) continue;
    std::string key = s.Kind;
    key.push_back('\0');
    key += s.Source;
    auto it = caughtUp_.try_emplace(std::move(key), false).first;
    if (it->second != s.CaughtUp) pending_ = true;
    it->second = s.CaughtUp;
  }
  if (!pending_) return false;
  if (nudged_ && now - lastNudge_ < kNudgeSpacing) return false;
  pending_ = false;
  nudged_ = true;
  lastNudge_ = now;
  return true;
}

void runCaughtUpTrigger(const base::ContextPtr& ctx, const SourcesFunc& sources,
                        velmarkit::daemon::NudgeQueue& nudge) {
  caughtUpTrigger trigger;
  do {
    const TimePoint now = std::chrono::system_clock::now();
    if (trigger.observe(liveStatusesAt(sources, now), now)) (void)nudge.Nudge();
  } while (!ctx->WaitFor(kCaughtUpPoll));
}

bool advertiseEnabled(const velmarkit::config::Config& cfg) {
  auto v = cfg.Get("VELMARDB_ADVERTISE");
  if (!v || base::TrimSpace(*v).empty()) return true;
  return configBool(cfg, "VELMARDB_ADVERTISE");
}

std::unique_ptr<collectorAdvertising> startCollectorAdvertise(const base::ContextPtr& ctx,
                                                             velmarkit::daemon::Daemon& daemon,
                                                             const velmarkit::config::Config& config,
                                                             SourcesFunc sources, AugmentFunc augment) {
  if (!advertiseEnabled(config)) return nullptr;
  auto nudge = std::make_shared<velmarkit::daemon::NudgeQueue>();
  std::jthread trigger([ctx, sources = std::move(sources), nudge] { runCaughtUpTrigger(ctx, sources, *nudge); });
  velmarkit::daemon::AdvertiseOptions opts;
  opts.AdType = std::string(kAdType);
  opts.Command = 0;
  opts.Interval = std::chrono::nanoseconds::zero();
  opts.Augment = std::move(augment);
  opts.Nudge = nudge;
  // No logger of its own: the framework writes into the daemon log.
  std::jthread advertiser([ctx, &daemon, opts = std::move(opts)] { daemon.Advertise(ctx, opts); });
  return std::make_unique<collectorAdvertising>(std::move(nudge), std::move(trigger), std::move(advertiser));
}

}  // namespace server
