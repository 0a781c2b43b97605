#include "server/archive_maintenance.h"

#include <algorithm>

#include "rovel/db/archive.h"
#include "rovel/db/archive_store.h"
#include "rovel/db/catalog.h"
#include "rovel/db/features.h"
#include "server/service.h"
#include "server/snapshot.h"
#include "velmarkit/logging/logger.h"

namespace server {

namespace {

using velmarkit::logging::kLevelInfo;
using velmarkit::logging::kLevelWarn;

// Ten years: longer periods would overflow the schedule's clock arithmetic.
constexpr std::chrono::nanoseconds kMaxPeriod = std::chrono::hours(24 * 365 * 10);

class catalogArchive final : public MaintainedArchive {
 public:
  explicit catalogArchive(rovel::db::ArchivePtr t) : t_(std::move(t)) {}

  base::Result<std::int64_t> Rotate(double now) override { return t_->Rotate(now); }
  void Reindex() override { t_->archive().features().Reindex(); }
  std::vector<rovel::db::SchemaRequireSkip> RequireSkipped() override { return t_->SchemaScanInfo().RequireSkipped; }
  base::Result<std::int64_t> RetrainDict(std::int64_t limit) override { return t_->RetrainDict(limit); }

 private:
  rovel::db::ArchivePtr t_;
};

}  // namespace

ArchiveSource catalogArchives(rovel::db::Catalog& cat) {
  ArchiveSource s;
  s.names = [&cat] {
    std::vector<std::string> names = cat.ArchiveTables();
    std::sort(names.begin(), names.end());
    return names;
  };
  s.find = [&cat](const std::string& name) -> std::shared_ptr<MaintainedArchive> {
    auto [t, found] = cat.ArchiveTable(name);
    if (!found || !t) return nullptr;
    return std::make_shared<catalogArchive>(std::move(t));
  };
  return s;
}

MaintenanceClock realMaintenanceClock() {
  MaintenanceClock c;
  c.wall = [] { return std::chrono::system_clock::now(); };
  c.steady = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](const base::ContextPtr& ctx, std::chrono::nanoseconds d) { return ctx->WaitFor(d); };
  return c;
}

std::string refusedAttributesText(const std::vector<rovel::db::SchemaRequireSkip>& skipped) {
  std::string out;
  for (const auto& s : skipped) {
    if (!out.empty()) out += "; ";
    out += s.Name;
    out += ": ";
    out += s.Reason;
  }
  return out;
}

ArchiveMaintainer::ArchiveMaintainer(ArchiveSource archives, std::shared_ptr<velmarkit::logging::Logger> log,
                                     MaintenanceClock clock)
    : archives_(std::move(archives)), log_(std::move(log)), clock_(std::move(clock)) {
  MaintenanceClock real = realMaintenanceClock();
  if (!clock_.wall) clock_.wall = real.wall;
  if (!clock_.steady) clock_.steady = real.steady;
  if (!clock_.sleep) clock_.sleep = real.sleep;
}

void ArchiveMaintainer::RunPeriodicArchiveMaintenanceEvery(const base::ContextPtr& ctx,
                                                           std::chrono::nanoseconds interval,
                                                           std::chrono::nanoseconds retrain) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  {
    std::lock_guard lock(retrainMu_);
    archiveRetrainEvery_ = retrain;
    archiveRetrainSeed_ = clock_.wall();
  }
  interval = std::min(interval, kMaxPeriod);
  auto next = clock_.steady() + interval;
  for (;;) {
    const auto wait = std::max<std::chrono::nanoseconds>(next - clock_.steady(), std::chrono::nanoseconds::zero());
    if (clock_.sleep(ctx, wait) || stopped(ctx)) return;
    const auto wallNow = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall().time_since_epoch());
    pass(static_cast<double>(wallNow.count()), ctx);
    // At most one tick is pending after a long pass; the schedule stays
    // measured from the start.
    const auto now = clock_.steady();
    next += interval;
    if (next <= now) next += ((now - next) / interval) * interval;
  }
}

void ArchiveMaintainer::maintainArchivesOnce(double now) { pass(now, nullptr); }

bool ArchiveMaintainer::stopped(const base::ContextPtr& ctx) const {
  return stopping_.load(std::memory_order_acquire) || (ctx && ctx->Done());
}

void ArchiveMaintainer::pass(double now, const base::ContextPtr& ctx) {
  {
    std::unique_lock lock(passMu_);
    passCv_.wait(lock, [this] { return !running_ || stopping_.load(std::memory_order_relaxed); });
    if (stopping_.load(std::memory_order_relaxed)) return;
    running_ = true;
  }
  for (const std::string& name : archives_.names()) {
    if (stopped(ctx)) break;
    std::shared_ptr<MaintainedArchive> a = archives_.find(name);
    if (!a) continue;
    if (auto dropped = a->Rotate(now); !dropped) {
      snapshotLog(log_.get(), kLevelWarn, "archive rotation failed", "archive", name, "err", dropped.error());
    } else if (*dropped > 0) {
      snapshotLog(log_.get(), kLevelInfo, "rotated archive", "archive", name, "segments_dropped", *dropped);
    }
    a->Reindex();
    reportRequireSkips(name, a->RequireSkipped());
    maybeRetrainArchive(name);
  }
  std::lock_guard lock(passMu_);
  running_ = false;
  passCv_.notify_all();
}

void ArchiveMaintainer::reportRequireSkips(const std::string& archive,
                                           const std::vector<rovel::db::SchemaRequireSkip>& skipped) {
  const std::string text = refusedAttributesText(skipped);
  bool hadText = false;
  {
    std::lock_guard lock(skipMu_);
    auto it = lastRequireSkips_.find(archive);
    if (it != lastRequireSkips_.end()) {
      if (it->second == text) return;
      hadText = true;
      it->second = text;
    } else {
      lastRequireSkips_.emplace(archive, text);
    }
  }
  if (!text.empty()) {
    snapshotLog(log_.get(), kLevelWarn, "archive required attributes refused: they are read from whole records, not columns",
                "archive", archive, "refused", text);
  } else if (hadText) {
    snapshotLog(log_.get(), kLevelInfo, "archive required attributes: all admitted as columns", "archive", archive);
  }
}

void ArchiveMaintainer::maybeRetrainArchive(const std::string& archive) {
  {
    std::lock_guard lock(retrainMu_);
    if (archiveRetrainEvery_ <= std::chrono::nanoseconds::zero()) return;
    const auto now = clock_.wall();
    auto it = lastArchiveRetrain_.find(archive);
    const auto last = it != lastArchiveRetrain_.end() ? it->second : archiveRetrainSeed_;
    if (now - last < archiveRetrainEvery_) return;
    // Recorded before trying, so a declined or failed retraining waits a
    // full period too.
    lastArchiveRetrain_[archive] = now;
  }
  std::shared_ptr<MaintainedArchive> a = archives_.find(archive);
  if (!a) return;
  const auto start = clock_.steady();
  auto bytes = a->RetrainDict(0);
  if (!bytes) {
    snapshotLog(log_.get(), kLevelInfo, "archive dictionary retrain declined", "archive", archive, "err", bytes.error());
    return;
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(clock_.steady() - start);
  snapshotLog(log_.get(), kLevelInfo, "retrained archive dictionary", "archive", archive, "dict_bytes", *bytes, "took",
              took);
}

void ArchiveMaintainer::stop() {
  std::unique_lock lock(passMu_);
  stopping_.store(true, std::memory_order_release);
  passCv_.notify_all();
  passCv_.wait(lock, [this] { return !running_; });
}

// ---- the service's task ----

ArchiveMaintainer& Service::archiveMaintainer() {
  std::call_once(archiveMaintOnce_,
                 [this] { archiveMaint_ = std::make_shared<ArchiveMaintainer>(catalogArchives(*cat_), log_); });
  return *archiveMaint_;
}

void Service::RunPeriodicArchiveMaintenanceEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds interval,
                                                 std::chrono::nanoseconds retrain) {
  archiveMaintainer().RunPeriodicArchiveMaintenanceEvery(ctx, interval, retrain);
}

void Service::maintainArchivesOnce(double now) { archiveMaintainer().maintainArchivesOnce(now); }

void Service::stopArchiveMaintenance() { archiveMaintainer().stop(); }

}  // namespace server
