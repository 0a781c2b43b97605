/*
 * Runs at most one background thread that regenerates the job queue log, and swaps it when the
 * settings change. apply resolves the configuration, compares it with the settings in force, ends
 * the old task, opens the tables and starts a new one. The thread, its cancel function, the status
 * source and the current settings change together under one mutex, so Sources never sees a
 * half-made switch.
 */
#include "server/mirror_out_manager.h"

#include "base/format.h"
#include "rovel/db/catalog.h"
#include "server/jobqdsync/log_sink.h"
#include "server/jobqdsync/mirror_out.h"
#include "server/settings.h"

namespace server {

namespace {
constexpr std::chrono::seconds kDefaultInterval{30};
}  // namespace

mirrorOutSettings resolveMirrorOutSettings(const velmarkit::config::Config& cfg) {
  mirrorOutSettings s;
  s.outPath = cfg.Get("VELMARDB_MIRROR_JOB_QUEUE_LOG").value_or("");
  s.enabled = !s.outPath.empty();
  const std::int64_t secs = configInt(cfg, "VELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS");
  // A count beyond a year is taken as a year, so that the period stays a sane duration.
  constexpr std::int64_t kMaxSeconds = 366LL * 24 * 3600;
  // 45 gives 45 s; 0 and -5 fall back to 30 s. The cap applies before the conversion to
  // nanoseconds, which a huge count would overflow.
  s.interval = secs > 0 ? std::chrono::seconds(std::min(secs, kMaxSeconds))
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultInterval);
  return s;
}

mirrorOutManager::mirrorOutManager(base::ContextPtr parent, rovel::db::Catalog& catalog, base::LogSink log)
    : parent_(std::move(parent)), catalog_(catalog), log_(std::move(log)) {}

mirrorOutManager::~mirrorOutManager() { stop(); }

void mirrorOutManager::stop() {
  std::lock_guard l(mu_);
  stopLocked();
}

// The caller holds mu_. Cancelling comes before joining, or the join would wait for a task nobody
// told to end. Does nothing harmful when no task runs.
void mirrorOutManager::stopLocked() {
  if (cancel_) cancel_();
  if (task_ && task_->joinable()) task_->join();
  cancel_ = nullptr;
  task_.reset();
  source_.reset();
  // Blank settings let a later apply with the same enabled configuration start the task again.
  current_ = {};
}

std::vector<StatusSourcePtr> mirrorOutManager::Sources() const {
  std::lock_guard l(mu_);
  if (!source_) return {};
  return {source_};
}

base::Status mirrorOutManager::apply(const velmarkit::config::Config& cfg) {
  const mirrorOutSettings next = resolveMirrorOutSettings(cfg);
  std::lock_guard l(mu_);
  if (next == current_) return {};
  stopLocked();
  if (!next.enabled) return {};
  jobqdsync::QueueLogWriter w;
  std::shared_ptr<rovel::db::DB>* slots[] = {&w.Jobs,   &w.Users,          &w.Jobsets, &w.Clusters,
                                             &w.Header, &w.ClusterPrivate, &w.LogMeta};
  const char* names[] = {"jobs", "users", "jobsets", "clusters", "header", "clusterprivate", "logmeta"};
  for (size_t i = 0; i < std::size(names); i++) {
    // names and slots are paired by index. On failure the old task is already gone and current_ is
    // blank, so the next apply tries again.
    VELMAR_ASSIGN_OR_RETURN(*slots[i], catalog_.CreateTableOpts(names[i], rovel::db::TableOptions{}));
  }
  auto m = std::make_shared<jobqdsync::MirrorOut>(std::move(w), next.outPath, next.interval, log_);
  auto [ctx, cancel] = base::Context::WithCancel(parent_);
  // The thread shares ownership of m, so the object outlives Run.
  task_ = std::make_unique<std::thread>([m, ctx = ctx] { (void)m->Run(ctx); });
  cancel_ = cancel;
  source_ = m;
  current_ = next;
  jobqdsync::logTo(log_, base::LogLevel::kInfo, "mirror-out: regenerating job_queue.log",
                   {{"out", next.outPath}, {"interval", base::FormatDuration(next.interval)}});
  return {};
}

}  // namespace server
