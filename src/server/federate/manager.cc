/*
 * Starts, replaces and stops the one federation hub that a configuration asks for. apply resolves
 * the settings, claims the tables, winds down the old hub and runs the new one on its own thread;
 * Stop and the destructor end it. The lock mu_ guards the current hub, its cancel function, its
 * done signal, its signature and the list of tasks. A hub thread closes done before it may take
 * that lock, which lets a stop wait for it while holding the lock. Table ownership is widened
 * before a change and narrowed or released after it, so the old hub never runs without its claim.
 */
#include "server/federate/manager.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "server/federate/discovery.h"
#include "server/federate/hub_tables.h"
#include "server/federate/log.h"
#include "server/federate/settings.h"
#include "server/identity_owners.h"
#include "server/tolvansync/dial.h"

namespace federate {

// One hub's task. exited is set as its very last step, after which joining
// never waits for the manager's lock.
struct federationManager::hubTask {
  std::thread thread;
  std::atomic<bool> exited{false};
};

namespace {

// The default hub factory: the real hub behind the manager's interface.
class hubAdapter final : public runningHub {
 public:
  // Owns the hub and forwards each call, so the manager can work with any runningHub.
  explicit hubAdapter(std::unique_ptr<Hub> hub) : hub_(std::move(hub)) {}
  base::Status Run(const base::ContextPtr& ctx) override { return hub_->Run(ctx); }
  base::Status Retire(const base::ContextPtr& ctx, const std::string& jobqd) override {
    return hub_->Retire(ctx, jobqd);
  }
  std::optional<server::Federation> Summary() override { return hub_->Summary(); }

 private:
  std::unique_ptr<Hub> hub_;
};

// Passes a construction error on unchanged; apply then releases the tables.
base::Result<std::shared_ptr<runningHub>> newRealHub(Config cfg) {
  auto hub = Hub::New(std::move(cfg));
  if (!hub) return std::unexpected(hub.error());
  return std::shared_ptr<runningHub>(std::make_shared<hubAdapter>(std::move(*hub)));
}

// d rounded to the millisecond, halves up.
std::chrono::milliseconds toMillis(std::chrono::nanoseconds d) {
  // Adding half a millisecond before the truncating cast does the rounding: 1500 microseconds
  // become 2 ms, 1499 become 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500));
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

}  // namespace

federationManager::federationManager(base::ContextPtr parent, rovel::db::Catalog& catalog, server::TableOwners owners,
                                     std::shared_ptr<velmarkit::logging::Logger> logger,
                                     std::shared_ptr<federate::Metrics> metrics, Options options)
    : parent_(std::move(parent)),
      catalog_(catalog),
      owners_(std::move(owners)),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      options_(std::move(options)) {
  // An empty factory means the real hub; a caller can supply another one through the options.
  if (!options_.newHub) options_.newHub = newRealHub;
}

federationManager::~federationManager() {
  // Stop cancels the current hub and waits for its Run to return, so the joins below wait just for
  // the last steps of each thread.
  Stop();
  std::vector<std::shared_ptr<hubTask>> tasks;
  {
    std::lock_guard l(mu_);
    // The list is taken out under the lock and joined after it is released.
    tasks.swap(tasks_);
  }
  // Outside the lock: a task that ended by itself may still be in forget.
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
}

base::Status federationManager::apply(const velmarkit::config::Config& cfg) {
  // 1-3. Settings, their fallbacks, and the refusal of federation beside
  // jobqd sync; none of these touches a running hub.
  auto resolved = resolveFederationSettings(cfg);
  if (!resolved) return std::unexpected(resolved.error());
  const federationSettings& s = resolved->settings;
  // A value that cannot be parsed is logged and replaced by its default; it does not fail the
  // reconfiguration.
  for (const auto& knob : resolved->unparseable) {
    logError(logger_, "federate: unparseable configuration value, using the default", "knob", knob);
  }
  if (auto st = checkFederationExclusive(s, cfg); !st) return st;
  // 4.
  config_.store(std::make_shared<const velmarkit::config::Config>(cfg));

  // Held to the end of apply, so two reconfigurations cannot both start a hub, and a new thread
  // that calls forget waits until the fields below are set.
  std::lock_guard l(mu_);
  reapExitedTasks();
  // 6.
  if (s.signature == signature_ && (hub_ != nullptr) == s.enabled) return {};

  // 7. The old and the new tables both stay held while the old hub winds
  // down, so no other writer slips in between.
  std::vector<std::string> wanted{std::string(kSourcesTable)};
  for (const auto& t : s.tables) wanted.push_back(t);
  if (s.enabled) {
    // Claims the tables already held together with the wanted ones. When the claim fails, the old
    // hub keeps running and signature_ is unchanged, so a later apply tries again.
    if (auto st = owners_.Claim(std::string(kOwner), server::unionTables(owners_.Held(std::string(kOwner)), wanted));
        !st) {
      return std::unexpected(base::Error::Wrap("federate", st.error()));
    }
  }
  // 8-9.
  stopLocked();
  if (!s.enabled) {
    // The tables are given up only here, after stopLocked has seen the old hub's Run return.
    owners_.Set(std::string(kOwner), {});
    return {};
  }
  // 10.
  if (s.databaseDir.empty()) {
    // The old hub is already stopped at this point, so its tables are released along with the
    // error.
    owners_.Set(std::string(kOwner), {});
    return std::unexpected(base::Error::New(
        "a federation hub needs a persistent database (set VELMARDB_DIR or SPOOL): its archives and cursors live on "
        "disk"));
  }

  // 11-12.
  auto discovery = std::make_shared<Discovery>();
  discovery->JobqdConstraint = s.jobqdConstraint;
  discovery->Static = s.staticSpokes;
  // Without a constraint no collector is set, and the static spokes are the only source configured
  // here.
  if (!s.jobqdConstraint.empty()) {
    discovery->Collector = std::make_shared<PoolCollector>(s.collectorHost, config_.load());
  }

  Config hc;
  hc.Catalog = &catalog_;
  hc.Tables = s.tables;
  hc.Archive = s.archive;
  hc.Discovery = discovery;
  // The callback uses this manager, so the hub's thread must not outlive it; the destructor joins
  // each task for that reason.
  hc.Dial = [this](const std::string& address) { return dial(address); };
  hc.CursorDir = (std::filesystem::path(s.databaseDir) / "federate").string();
  hc.DiscoverInterval = s.discoverInterval;
  hc.StateInterval = s.stateInterval;
  hc.ProgressDeadline = s.progressDeadline;
  hc.FreshThreshold = s.freshThreshold;
  hc.RetireAfter = s.retireAfter;
  hc.Metrics = metrics_;
  hc.Logger = logger_;

  // 13.
  auto made = options_.newHub(std::move(hc));
  // stopLocked has cleared signature_, so the next apply does not take the failed settings for
  // running ones.
  if (!made) {
    owners_.Set(std::string(kOwner), {});
    return std::unexpected(made.error());
  }
  std::shared_ptr<runningHub> hub = std::move(*made);
  // 14.
  owners_.Set(std::string(kOwner), wanted);

  // 15-16.
  auto [ctx, cancel] = base::Context::WithCancel(parent_);
  auto done = std::make_shared<doneSignal>();
  auto task = std::make_shared<hubTask>();
  // The thread holds its own reference to the hub, so dropping hub_ does not destroy it during
  // Run. The task is passed as a plain pointer; tasks_ keeps it alive until it has been joined.
  task->thread = std::thread([this, hub, ctx = ctx, done, task = task.get()] {
    base::Status st = hub->Run(ctx);
    // Must come before forget: stopLocked waits for this signal while holding mu_, and forget
    // needs mu_, so the reverse order would deadlock.
    done->close();
    // An error after cancellation belongs to an ordinary stop and is not reported. An error
    // without one clears the current hub, so that the same settings start a new one at the next
    // apply.
    if (!st && !ctx->Done()) {
      logError(logger_, "federate: hub stopped; the next reconfigure restarts it", "err", st.error());
      forget(hub);
    }
    task->exited.store(true);
  });
  tasks_.push_back(std::move(task));
  hub_ = std::move(hub);
  cancel_ = std::move(cancel);
  done_ = std::move(done);
  signature_ = s.signature;

  // 17.
  logInfo(logger_, "federate: running as a federation hub", "constraint", s.jobqdConstraint, "static_spokes",
          static_cast<std::int64_t>(s.staticSpokes.size()), "tables", joined(s.tables), "retire_after",
          base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(s.retireAfter)), "fresh_seconds",
          static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.freshThreshold).count()));
  return {};
}

// The caller holds mu_. Does nothing but clear the fields when no hub was started, so it can be
// called again at any time.
void federationManager::stopLocked() {
  if (cancel_) {
    const auto start = std::chrono::steady_clock::now();
    cancel_();
    // The first wait is bounded just so that a slow stop gets a log line; the second has no limit,
    // because the tables and the store must not be touched while Run is still active.
    if (!done_->waitFor(options_.windDownNotice)) {
      const auto waited = std::chrono::steady_clock::now() - start;
      logInfo(logger_, "federate: waiting for the hub to wind down before the store closes", "waited",
              base::FormatDuration(toMillis(waited)));
      done_->wait();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The closing line appears only for a stop that took longer than the notice period, with the
    // time in seconds: 2500 ms is logged as 2.5.
    if (took > options_.windDownNotice) {
      logInfo(logger_, "federate: hub stopped", "seconds", static_cast<double>(toMillis(took).count()) / 1000.0);
    }
  }
  hub_.reset();
  cancel_ = nullptr;
  done_.reset();
  signature_.clear();
}

void federationManager::Stop() {
  std::lock_guard l(mu_);
  stopLocked();
  // Comes after the wind-down, so another owner cannot take a table the hub is still writing.
  owners_.Set(std::string(kOwner), {});
}

void federationManager::forget(const std::shared_ptr<runningHub>& hub) {
  std::lock_guard l(mu_);
  // cancel and done stay: a later stop cancels a finished context and finds
  // done closed. The claim stays until the next apply or Stop.
  if (hub_ == hub) {
    hub_.reset();
    signature_.clear();
  }
}

// The caller holds mu_. Joining under the lock is possible here because exited is set after forget
// has returned, so the thread no longer needs the lock. Tasks still running are left for a later
// call or the destructor.
void federationManager::reapExitedTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->exited.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Copies the pointer under the lock and calls the hub outside it, so a slow summary does not hold
// up a reconfiguration and the hub stays alive even if it is replaced meanwhile. None when no hub
// is current.
std::optional<server::Federation> federationManager::Summary() {
  std::shared_ptr<runningHub> hub;
  {
    std::lock_guard l(mu_);
    hub = hub_;
  }
  if (!hub) return std::nullopt;
  return hub->Summary();
}

// Uses the same copy-then-call pattern as Summary, and gives ErrNotHub when no hub is current.
base::Status federationManager::Retire(const base::ContextPtr& ctx, std::string_view jobqd) {
  std::shared_ptr<runningHub> hub;
  {
    std::lock_guard l(mu_);
    hub = hub_;
  }
  if (!hub) return std::unexpected(ErrNotHub);
  return hub->Retire(ctx, std::string(jobqd));
}

std::string federationManager::signature() {
  std::lock_guard l(mu_);
  return signature_;
}

tolvansync::Dial federationManager::dial(const std::string& address) const {
  // The address is copied into the returned function, but the manager is held by plain pointer and
  // must outlive it.
  return [this, address](const base::ContextPtr& ctx) -> base::Result<tolvansync::DialSession> {
    // The latest configuration at every connection: a new token file takes
    // effect at a runner's next session without restarting the hub.
    std::shared_ptr<const velmarkit::config::Config> cfg = config_.load();
    // Before the first apply has stored a configuration, a default one is used.
    if (!cfg) cfg = std::make_shared<const velmarkit::config::Config>();
    return server::dbSessionDial(parent_, *cfg, address, "federate", federateTokenFile(cfg.get()))(ctx);
  };
}

}  // namespace federate
