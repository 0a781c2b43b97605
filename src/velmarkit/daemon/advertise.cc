#include "velmarkit/daemon/advertise.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/read_file.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "velmarkit/collector/collector.h"
#include "velmarkit/config/config.h"
#include "velmarkit/credentials.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/logging/logger.h"
#include "velmarkit/version/version.h"

namespace velmarkit::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kGeneral = logging::General;
constexpr const char* kPlatform = "$VelmarPlatform: amd64_linux $";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string osHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A positive decimal number of seconds, or nullopt.
std::optional<int64_t> positiveSeconds(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

// ---- Nudges ----

bool NudgeQueue::Nudge() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

void NudgeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

NudgeQueue::Wake NudgeQueue::waitUntil(const base::ContextPtr& ctx, std::chrono::steady_clock::time_point until) {
  auto id = ctx->AddCallback([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  Wake w;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return pending_ || closed_ || ctx->Done(); });
    if (ctx->Done()) {
      w = Wake::kDone;
    } else if (pending_) {
      pending_ = false;
      w = Wake::kNudged;
    } else if (closed_) {
      w = Wake::kClosed;
    } else {
      w = Wake::kTimeout;
    }
  }
  ctx->RemoveCallback(id);
  return w;
}

// ---- Helpers ----

std::vector<std::string> splitConfigList(std::string_view text) { return config::SplitConfigList(text); }

MemoryFigures readMemoryFigures(std::string_view status) {
  MemoryFigures m;
  auto field = [&](std::string_view name) -> int64_t {
    size_t at = 0;
    while ((at = status.find(name, at)) != std::string_view::npos) {
      if (at == 0 || status[at - 1] == '\n') break;
      at += name.size();
    }
    if (at == std::string_view::npos) return 0;
    size_t i = at + name.size();
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) i++;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(status.data() + i, status.data() + status.size(), v);
    return ec == std::errc() && v >= 0 ? v : 0;
  };
  m.imageKiB = field("VmSize:");
  m.residentKiB = field("VmRSS:");
  return m;
}

MemoryFigures ownMemoryFigures() {
  auto text = base::ReadFile("/proc/self/status");
  return text ? readMemoryFigures(*text) : MemoryFigures{};
}

// ---- The record ----

std::string Daemon::adName(const config::Config& cfg) const {
  std::string own = configGet(cfg, subsys_ + "_NAME");
  if (!own.empty()) return own;
  std::string host = configGet(cfg, "FULL_HOSTNAME");
  if (host.empty()) host = osHostName();
  return lower(subsys_) + "@" + host;
}

void Daemon::publishMonitorSelf(rovel::Rovel& record, std::chrono::system_clock::time_point now) const {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startTime_).count();
  auto mem = ownMemoryFigures();
  record.InsertAttr("MonitorSelfTime", unixSeconds(now));
  record.InsertAttr("MonitorSelfAge", age);
  record.InsertAttr("MonitorSelfImageSize", mem.imageKiB);
  record.InsertAttr("MonitorSelfResidentSetSize", mem.residentKiB);
}

void Daemon::fillConfigAttrs(rovel::Rovel& record, const config::Config& cfg) const {
  std::vector<std::string> keys = {subsys_ + "_ATTRS", subsys_ + "_EXPRS", "SYSTEM_" + subsys_ + "_ATTRS"};
  const std::string& local = cfg.Options().LocalName;
  if (!local.empty()) {
    keys.push_back(local + "_" + subsys_ + "_ATTRS");
    keys.push_back(local + "_" + subsys_ + "_EXPRS");
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& k : keys) {
    for (auto& n : splitConfigList(configGet(cfg, k))) {
      if (seen.insert(n).second) names.push_back(std::move(n));
    }
  }
  for (const auto& n : names) {
    std::string v = configGet(cfg, n);
    if (v.empty()) continue;
    if (auto e = rovel::ParseExpr(v)) {
      record.Insert(n, e->AST());
    } else {
      record.InsertAttrString(n, v);
    }
  }
}

void Daemon::PublishAd(rovel::Rovel& record) {
  auto cfg = Config();
  const auto& build = version::GetBuild();
  auto now = std::chrono::system_clock::now();
  record.InsertAttr("MyCurrentTime", unixSeconds(now));
  record.InsertAttrString("VelmarVersion", VelmarVersion());
  record.InsertAttrString("VelmarPlatform", kPlatform);
  record.InsertAttrString("VelmarBuildStack", build.Stack.String());
  if (!build.Stack.Velmarkit.empty()) record.InsertAttrString("VelmarkitVersion", build.Stack.Velmarkit);
  if (!build.Stack.Rovel.empty()) record.InsertAttrString("RovelVersion", build.Stack.Rovel);
  if (!build.Stack.Tolvan.empty()) record.InsertAttrString("TolvanVersion", build.Stack.Tolvan);
  record.InsertAttrString("ToolchainVersion", build.Stack.Toolchain.empty() ? std::string("g++ " __VERSION__)
                                                                            : build.Stack.Toolchain);
  if (!build.Module.empty()) record.InsertAttrString("DaemonModule", build.Module);
  auto started = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - startTime_);
  record.InsertAttr("DaemonStartTime", unixSeconds(started));
  if (int64_t r = lastReconfig(); r > 0) record.InsertAttr("DaemonLastReconfigTime", r);
  std::string host = configGet(*cfg, "FULL_HOSTNAME");
  if (!host.empty()) record.InsertAttrString("Machine", host);
  std::string addr = AdvertisedAddress();
  if (!addr.empty()) record.InsertAttrString("MyAddress", addr.starts_with("<") ? addr : "<" + addr + ">");
  std::string net = configGet(*cfg, "PRIVATE_NETWORK_NAME");
  if (!net.empty()) record.InsertAttrString("PrivateNetworkName", net);
  record.InsertAttrString("Name", adName(*cfg));
  publishMonitorSelf(record, now);
  fillConfigAttrs(record, *cfg);
}

std::shared_ptr<rovel::Rovel> Daemon::buildAdvertisement(const AdvertiseOptions& opts, int64_t cycle) {
  auto r = rovel::Rovel::New();
  PublishAd(*r);
  r->InsertAttrString("MyType", opts.AdType);
  r->InsertAttr("UpdateSequenceNumber", cycle);
  if (opts.Augment) opts.Augment(*r);
  return r;
}

std::pair<std::string, bool> Daemon::daemonShutdownTriggered(const rovel::Rovel& record) {
  auto cfg = Config();
  for (const char* key : {"DAEMON_SHUTDOWN_FAST", "DAEMON_SHUTDOWN"}) {
    std::string text = configGet(*cfg, key);
    if (text.empty()) continue;
    auto e = rovel::ParseExpr(text);
    if (!e) continue;
    auto v = e->Eval(&record);
    if (!v.IsBool()) continue;
    if (v.BoolValue().value_or(false)) return {key, true};
  }
  return {"", false};
}

std::chrono::nanoseconds Daemon::updateInterval() const {
  auto cfg = Config();
  for (const std::string& key : {subsys_ + "_UPDATE_INTERVAL", std::string("UPDATE_INTERVAL")}) {
    if (auto s = positiveSeconds(configGet(*cfg, key))) return std::chrono::seconds(*s);
  }
  return kDefaultUpdateInterval;
}

// ---- The loop ----

void Daemon::invalidate(const std::vector<std::shared_ptr<collector::Collector>>& collectors,
                        const std::vector<std::string>& names, logging::Logger& log, const AdvertiseOptions& opts) {
  // Not derived from the ended context: the withdrawal must still go out.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kInvalidateBudget);
  ctx = WithDaemonCredential(ctx, std::string(kAdvertisePurpose));
  auto record = rovel::Rovel::New();
  record->InsertAttrString("MyType", "Query");
  record->InsertAttrString("TargetType", opts.AdType);
  record->InsertAttrString("Name", adName(*Config()));
  for (size_t i = 0; i < collectors.size(); i++) {
    collector::AdvertiseOptions o;
    o.Command = kCommandInvalidateAd;
    if (auto s = collectors[i]->Advertise(ctx, record, &o); !s) {
      log.Warn(kGeneral, "collector invalidate failed", "collector", names[i], "err", s.error().message());
    }
  }
  cancel();
}

void Daemon::Advertise(const base::ContextPtr& parent, const AdvertiseOptions& opts) {
  auto ctx = WithDaemonCredential(parent, std::string(kAdvertisePurpose));
  logging::Logger& log = opts.Logger ? *opts.Logger : *log_;
  auto cfg = Config();
  auto names = splitConfigList(configGet(*cfg, "COLLECTOR_HOST"));
  if (names.empty()) {
    log.Info(kGeneral, "no COLLECTOR_HOST configured; not advertising", "ad_type", opts.AdType);
    return;
  }
  std::vector<std::shared_ptr<collector::Collector>> collectors;
  for (const auto& n : names) {
    auto c = collector::Collector::NewCollector(n);
    c->WithConfig(cfg);
    collectors.push_back(std::move(c));
  }
  auto interval = opts.Interval > std::chrono::nanoseconds::zero() ? opts.Interval : updateInterval();
  log.Info(kGeneral, "advertising to collector", "ad_type", opts.AdType, "collectors",
           static_cast<int64_t>(names.size()), "interval", base::FormatDuration(interval));

  int64_t cycle = 0;
  auto runCycle = [&] {
    cycle++;
    auto record = buildAdvertisement(opts, cycle);
    auto [knob, stop] = daemonShutdownTriggered(*record);
    if (stop) log.Info(kGeneral, "daemon shutdown expression is true; requesting shutdown", "knob", knob);
    for (size_t i = 0; i < collectors.size(); i++) {
      collector::AdvertiseOptions o;
      o.Command = opts.Command;
      if (auto s = collectors[i]->Advertise(ctx, record, &o); !s) {
        log.Warn(kGeneral, "collector advertise failed", "collector", names[i], "err", s.error().message());
      }
    }
    // Requested once the record is out: a stopping daemon ends this loop's
    // context, which would cut the sends short.
    if (stop) Shutdown();
  };
  runCycle();
  auto nudge = opts.Nudge;
  auto next = Clock::now() + interval;
  while (!ctx->Done()) {
    NudgeQueue::Wake w;
    if (nudge) {
      w = nudge->waitUntil(ctx, next);
    } else {
      w = ctx->WaitFor(next - Clock::now()) ? NudgeQueue::Wake::kDone : NudgeQueue::Wake::kTimeout;
    }
    if (w == NudgeQueue::Wake::kDone) break;
    if (w == NudgeQueue::Wake::kClosed) {
      // A closed queue nudges no more; ticks go on.
      nudge.reset();
      continue;
    }
    runCycle();
    // A nudge restarts the ticker with the full interval; a tick keeps the
    // pace without making up ticks missed during a slow cycle.
    if (w == NudgeQueue::Wake::kNudged) {
      next = Clock::now() + interval;
    } else {
      next += interval;
      if (auto now = Clock::now(); next <= now) next = now + interval;
    }
  }
  invalidate(collectors, names, log, opts);
}

}  // namespace velmarkit::daemon
