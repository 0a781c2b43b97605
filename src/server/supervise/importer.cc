/*
 * Runs configured import jobs as supervised child processes. apply resolves the settings, claims
 * the target tables and swaps in a new runner; the runner's thread starts one supervisor thread
 * per job, and each supervisor calls runOnce in a loop until its context ends or the child exits
 * with status 3. Children report progress through status files, which the liveness check reads
 * into the runtimes that Statuses copies out. Where both locks are needed, applyMu_ is taken
 * before mu_, and mu_ is never held while joining threads, because the supervisors take it
 * themselves.
 */
#include "server/supervise/importer.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "server/supervise/child_run.h"
#include "server/supervise/exporters.h"
#include "server/identity_owners.h"
#include "server/settings.h"
#include "tolvan/security/session_cache.h"
#include "velmarkit/config/config.h"
#include "velmarkit/logging/logger.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::int64_t kDatabaseCommand = 74000;

bool sameTable(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    // The cast matters: passing tolower a negative char, as bytes above 127 can be, is undefined
    // behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Zero or a negative value, as before the first beat, becomes the default time point.
TimePoint unixTime(std::int64_t secs) {
  return secs > 0 ? TimePoint{seconds(secs)} : TimePoint{};
}

// Caps instead of wrapping: a counter of 2^63 is reported as 2^63 - 1, not as a negative number.
std::int64_t clamped(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace

// One job's state; guarded by the manager's mutex.
struct importerManager::runtime {
  // Lives across runs, and across settings changes that keep the job, so its restart count and
  // last status carry on.
  childRecord child;
  importStatus status;
};

// The jobs of one set of settings: their context, and the runner thread
// with its end signal.
struct importerManager::runner {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  importerSettings settings;
  std::thread thread;
  std::mutex doneMu;  // guards done
  std::condition_variable doneCv;
  // Becomes true once every supervisor has returned. waitStopped needs it because a thread join
  // cannot time out.
  bool done = false;
};

// Cuts each target at its first '='. Targets "a=t1", "b=t2", "c=t1" give t1, t2.
std::vector<std::string> importerSettings::tables() const {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    std::string table = t.substr(t.find('=') + 1);
    if (std::find(out.begin(), out.end(), table) == out.end()) out.push_back(std::move(table));
  }
  return out;
}

std::string importLogDir(const velmarkit::config::Config& cfg, const char* tmpdir) {
  if (std::string log = cfg.Get("LOG").value_or(""); !log.empty()) return log;
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// Depends only on the directory and the job name, so a restarted child is given the same file as
// the one before it.
std::string cursorFilePath(std::string_view logDir, std::string_view job) {
  return fmt::format("{}/history-import-{}.cursors.json", logDir, job);
}

// The child is told to write this path and readBeat reads it, so both must get it from here.
std::string statusFilePath(std::string_view logDir, std::string_view job) {
  return fmt::format("{}/history-import-{}.status.json", logDir, job);
}

importerSettings resolveImporterSettings(const velmarkit::config::Config& cfg,
                                         const base::Result<std::vector<Job>>& jobs) {
  importerSettings s;
  // Every disabled case returns the same default value, so apply sees no change between two of
  // them and does not log "disabled" again.
  if (!managerSwitchOn(cfg, "VELMARDB_MANAGE_HISTORY_IMPORT") || !jobs || jobs->empty()) return s;
  s.enabled = true;
  s.user = nonEmptyOr(cfg, "VELMARDB_HISTORY_IMPORT_USER", "velmar");
  s.binOverride = binOverride(cfg, "VELMARDB_HISTORY_IMPORT_BINARY", "HISTORY_IMPORT").value_or("");
  s.logDir = importLogDir(cfg, std::getenv("TMPDIR"));
  for (const auto& j : *jobs) {
    s.jobs.push_back(j.Name);
    s.targets.push_back(j.Name + "=" + j.Table);
  }
  // Sorting keeps a mere reordering of the configuration from restarting children, and apply's
  // binary search over jobs relies on it. The two lists need not line up by index: jobs sort as
  // "a", "a-b", but targets as "a-b=t", "a=t", since '-' sorts before '='.
  std::sort(s.jobs.begin(), s.jobs.end());
  std::sort(s.targets.begin(), s.targets.end());
  s.livenessTimeout = childSeconds(cfg, "VELMARDB_HISTORY_IMPORT_LIVENESS_SECONDS", seconds(90));
  s.gracefulTimeout = childSeconds(cfg, "VELMARDB_HISTORY_IMPORT_SHUTDOWN_SECONDS", seconds(30));
  return s;
}

importerManager::importerManager(base::ContextPtr parent, std::shared_ptr<velmarkit::logging::Logger> log,
                                 std::string addr, TableOwners owners, std::string selfDir)
    : parent_(std::move(parent)),
      log_(std::move(log)),
      addr_(std::move(addr)),
      owners_(std::move(owners)),
      selfDir_(std::move(selfDir)) {}

// Blocks until the children have ended, since the supervisor threads use this object.
importerManager::~importerManager() {
  std::lock_guard a(applyMu_);
  stopRunner();
}

// The caller holds applyMu_. The runner is taken out under mu_ but joined without it, because a
// supervisor may need mu_ to finish.
void importerManager::stopRunner() {
  std::shared_ptr<runner> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(runner_);
    runner_.reset();
  }
  if (!r) return;
  r->cancel();
  if (r->thread.joinable()) r->thread.join();
  std::lock_guard lock(mu_);
  // With the settings back to default, a later apply of the same configuration counts as a change
  // and starts the jobs again.
  settings_ = importerSettings{};
}

base::Status importerManager::apply(const velmarkit::config::Config& cfg) {
  auto jobs = JobsFromConfig([&cfg](std::string_view key) { return cfg.Get(key); });
  if (!jobs) log_->Warn(0, "importer manager: invalid VELMARDB_HISTORY_IMPORT config; disabled", "err", jobs.error());
  importerSettings s = resolveImporterSettings(cfg, jobs);

  std::lock_guard a(applyMu_);
  {
    std::lock_guard lock(mu_);
    // Unchanged settings leave running children undisturbed.
    if (s == settings_) return {};
  }
  const std::string owner(kHistoryImportOwner);
  std::string bin;
  if (s.enabled) {
    const char* pathEnv = std::getenv("PATH");
    bin = resolveBinary(s.binOverride, kHistoryImportProgram, pathEnv != nullptr ? pathEnv : "", selfDir_);
  }
  if (!bin.empty()) {
    // Claims old and new tables together while the old children still run. Going from t1 to t2
    // holds both here, and t1 is given up only after stopRunner. A refused claim returns before
    // anything is stopped.
    if (auto claimed = owners_.Claim(owner, unionTables(owners_.Held(owner), s.tables())); !claimed) {
      return std::unexpected(base::Error::Wrap("importer manager", claimed.error()));
    }
  }
  stopRunner();
  if (!s.enabled) {
    owners_.Set(owner, {});
    log_->Info(0, "importer manager: disabled");
    return {};
  }
  if (bin.empty()) {
    owners_.Set(owner, {});
    log_->Warn(0, "importer manager: history-import binary not found; leaving import jobs to an external runner",
               "jobs", joined(s.jobs));
    // settings_ stays at its default here, so the next apply looks for the program again even if
    // the configuration is the same.
    return {};
  }
  owners_.Set(owner, s.tables());
  auto r = std::make_shared<runner>();
  // Derived from parent_, so either the parent's end or this runner's own cancel stops the jobs.
  std::tie(r->ctx, r->cancel) = base::Context::WithCancel(parent_);
  r->settings = s;
  {
    std::lock_guard lock(mu_);
    for (auto it = runtimes_.begin(); it != runtimes_.end();) {
      // Forgets jobs that are no longer configured. The disabled and missing-program paths return
      // earlier, so there the last statuses stay reported.
      it = std::binary_search(s.jobs.begin(), s.jobs.end(), it->first) ? std::next(it) : runtimes_.erase(it);
    }
    runner_ = r;
    settings_ = s;
  }
  // applyMu_ is still held, so neither stopRunner nor waitStopped can look at the thread while it
  // is being assigned.
  r->thread = std::thread([this, r, bin] { runJobs(r, bin); });
  log_->Info(0, "importer manager: enabled", "user", s.user, "bin", bin, "jobs", joined(s.jobs));
  return {};
}

void importerManager::runJobs(const std::shared_ptr<runner>& r, const std::string& bin) {
  std::vector<std::thread> supervisors;
  for (const auto& name : r->settings.jobs) {
    // Logged here rather than on the supervisor's thread, so the log shows
    // the jobs in the order they are started.
    log_->Info(0, "importer manager: supervising import job", "name", name, "bin", bin);
    supervisors.emplace_back([this, r, name, bin] { supervise(r->ctx, name, bin, r->settings); });
  }
  for (auto& t : supervisors) t.join();
  std::lock_guard lock(r->doneMu);
  r->done = true;
  r->doneCv.notify_all();
}

void importerManager::supervise(const base::ContextPtr& ctx, const std::string& name, const std::string& bin,
                                const importerSettings& s) {
  Backoff backoff;
  while (!ctx->Done()) {
    auto start = Clock::now();
    base::Status st = runOnce(ctx, name, bin, s);
    // A run ended by cancellation is neither logged as a restart nor delayed.
    if (ctx->Done()) return;
    // Ends only this job's supervisor; the other jobs carry on. A new one starts when apply builds
    // another runner.
    if (exitCode(st) == 3) {
      log_->Error(0,
                  "importer manager: import job's target table is owned by another writer; not restarting it "
                  "until its configuration changes",
                  "name", name, "err", st.error());
      return;
    }
    seconds delay = backoff.afterRun(Clock::now() - start);
    if (st) {
      log_->Info(0, "importer manager: import job exited; restarting", "name", name, "backoff", delay);
    } else {
      log_->Warn(0, "importer manager: import job exited; restarting", "name", name, "err", st.error(), "backoff",
                 delay);
    }
    // Cancellation cuts the back-off short, so shutdown does not have to sit it out.
    if (ctx->WaitFor(delay)) return;
  }
}

base::Status importerManager::runOnce(const base::ContextPtr& ctx, const std::string& name, const std::string& bin,
                                      const importerSettings& s) {
  auto minted = tolvan::security::MintInheritableSessionWithLimits(addr_, std::nullopt, {kDatabaseCommand});
  if (!minted) return std::unexpected(base::Error::Wrap("minting session", minted.error()));
  owners_.GrantSession(minted->ID, std::string(kHistoryImportOwner));
  // A context per run lets an unresponsive child be stopped without ending the supervisor's loop.
  auto [runCtx, stopRun] = base::Context::WithCancel(ctx);
  // Every way out: stop the run, take the writer's rights back, and
  // invalidate the session so no later child can use it.
  struct cleanup {
    base::CancelFunc stop;
    TableOwners owners;
    std::string session;
    ~cleanup() {
      stop();
      owners.RevokeSession(session);
      (void)tolvan::security::GetSessionCache()->Invalidate(session);
    }
  } done{stopRun, owners_, minted->ID};

  std::shared_ptr<runtime> rt;
  {
    std::lock_guard lock(mu_);
    auto& slot = runtimes_[name];
    if (!slot) slot = std::make_shared<runtime>();
    rt = slot;
  }
  const std::string statusFile = statusFilePath(s.logDir, name);
  ChildCommand cmd;
  cmd.program = bin;
  cmd.args = {"run", "-name", name, "-addr", addr_, "-cursor-file", cursorFilePath(s.logDir, name),
              "-status-file", statusFile};
  cmd.user = s.user;
  cmd.inherit = minted->Claim;
  cmd.grace = s.gracefulTimeout;

  livenessRule live;
  live.timeout = s.livenessTimeout;
  // Without a readable status file the previous status is kept. The file is read before mu_ is
  // taken, so slow disk access does not hold up Statuses.
  live.readBeat = [this, rt, statusFile]() -> std::optional<std::int64_t> {
    auto status = ReadStatusFile(statusFile);
    if (!status) return std::nullopt;
    std::lock_guard lock(mu_);
    rt->status = *status;
    return status->beat;
  };
  live.unresponsive = [this, name](seconds up, bool beatSeen) {
    log_->Warn(0, "importer manager: runner unresponsive (no status beat); restarting", "name", name, "up", up,
               "beat_seen", beatSeen);
  };
  // mu_ is passed along because it guards rt->child, which Statuses reads during the run.
  return runSupervised(runCtx, stopRun, cmd, mu_, rt->child, live, nullptr,
                       [&](std::string_view stream, std::string_view line) {
                         log_->Info(0, "history-import child", "job", name, "stream", stream, "line", line);
                       });
}

// Copies everything under one lock, in order of job name.
std::vector<ImporterStatus> importerManager::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<ImporterStatus> out;
  out.reserve(runtimes_.size());
  for (const auto& [name, rt] : runtimes_) {
    ImporterStatus s;
    s.Name = name;
    s.Running = rt->child.running;
    s.Restarts = rt->child.restarts;
    s.LastBeat = unixTime(rt->status.beat);
    s.LastCycle = unixTime(rt->status.lastCycle);
    s.Jobqds = rt->status.jobqds;
    s.Failures = rt->status.failures;
    s.ImportedTotal = clamped(rt->status.importedTotal);
    s.SkippedTooDeepTotal = clamped(rt->status.skippedTooDeepTotal);
    s.SkippedNotExactTotal = clamped(rt->status.skippedNotExactTotal);
    // An error the importer wrote to its status file takes precedence over the one recorded for
    // the child process.
    s.LastErr = rt->status.lastError.empty() ? rt->child.lastErr : rt->status.lastError;
    out.push_back(std::move(s));
  }
  return out;
}

// Empty when no runner is active, since stopRunner resets the settings. With target
// "orders=Sales", asking for "sales" returns "orders".
std::vector<std::string> importerManager::JobsFor(std::string_view table) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (!settings_.enabled) return out;
  for (const auto& t : settings_.targets) {
    const std::size_t eq = t.find('=');
    if (sameTable(std::string_view(t).substr(eq + 1), table)) out.push_back(t.substr(0, eq));
  }
  return out;
}

void importerManager::waitStopped() {
  // Held to the end, so no apply can start new children while the old ones are being waited for.
  std::lock_guard a(applyMu_);
  std::shared_ptr<runner> r;
  {
    std::lock_guard lock(mu_);
    // Copied, not moved out, because stopRunner below still has to find and join it.
    r = runner_;
  }
  if (!r) return;
  r->cancel();
  // The runs send SIGKILL themselves after the grace; the extra second covers
  // their reaping. Whatever is left after that is killed here.
  {
    std::unique_lock lock(r->doneMu);
    // With a grace of 30 s this waits at most 31 s, and returns at once if done is already set.
    r->doneCv.wait_for(lock, r->settings.gracefulTimeout + seconds(1), [&] { return r->done; });
  }
  // Must come before stopRunner, whose join has no time limit and would otherwise wait on a child
  // that does not end.
  killRunning(mu_, runtimes_, [](const auto& rt) -> const childRecord& { return rt->child; });
  stopRunner();
}

}  // namespace server
