/*
 * Runs one supervised child process per exporter in the catalog. apply turns the configuration
 * into settings and starts a loop thread; on every poll that thread compares the catalog with what
 * it supervises, and starts or cancels one supervisor thread per exporter name. A supervisor calls
 * runOnce again and again, with back-off between runs, and each run gets its own session.
 * Supervisors, Resync and Statuses meet in runtimes_, guarded by mu_. applyMu_ is taken before
 * mu_, and no thread is joined while mu_ is held, because the supervisors need mu_ to finish.
 */
#include "server/supervise/exporters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "rovel/db/catalog.h"
#include "server/supervise/child_run.h"
#include "server/settings.h"
#include "tolvan/security/session_cache.h"
#include "velmarkit/logging/logger.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The command each minted session is limited to. It has to match the number under which the server
// registers its database session handler, or the children could not open a session.
constexpr int kDatabaseCommand = 74000;

// stat follows symbolic links, so a link to a program counts. A path that cannot be examined
// counts as absent.
bool isFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

bool isExecutableFile(const std::string& path) { return isFile(path) && ::access(path.c_str(), X_OK) == 0; }

// An empty directory stands for the current one, as an empty element of PATH does. Both "/usr/bin"
// and "/usr/bin/" give "/usr/bin/NAME".
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) dir = ".";
  std::string p(dir);
  if (!p.ends_with('/')) p += '/';
  p += name;
  return p;
}

// Holds only a reference, so the catalog must outlive the adapter and every manager that shares
// it.
class catalogAdapter final : public exporterCatalog {
 public:
  explicit catalogAdapter(rovel::db::Catalog& cat) : cat_(cat) {}
  std::vector<rovel::db::ExporterDef> Exporters() const override { return cat_.Exporters(); }
  base::Result<rovel::db::ExporterState> LoadExporterState(std::string_view name) override {
    return cat_.LoadExporterState(name);
  }
  base::Status SaveExporterState(std::string_view name, std::string_view bytes) override {
    return cat_.SaveExporterState(name, bytes);
  }

 private:
  rovel::db::Catalog& cat_;
};

}  // namespace

// One exporter's state; guarded by the manager's mutex.
struct exporterManager::runtime {
  // Empty until runSupervised calls the callback that runOnce hands it.
  std::string kind;
  childRecord child;
  childStatus status;
  // Set only while runOnce is under way and null between runs, so a caller must test it first.
  base::CancelFunc cancelChild;
  // Raised by Resync and taken back by consumeReset after a run has ended.
  bool resetReq = false;
};

// One reconcile loop: its context, settings and end signal.
struct exporterManager::loop {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // The loop's own copy, never changed while it runs; new settings get a new loop, so its threads
  // read them without a lock.
  exporterSettings settings;
  std::thread thread;
  // Owned by the loop thread alone.
  std::map<std::string, base::CancelFunc> supervised;
  // Also keeps the threads of exporters removed in the meantime; they are joined when the loop
  // ends.
  std::vector<std::thread> supervisors;
};

// A value that is set but not in the list switches the manager off, so "on" and "tRUE" both mean
// off.
bool managerSwitchOn(const velmarkit::config::Config& cfg, std::string_view key) {
  auto v = cfg.Get(key);
  if (!v) return true;
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE", "yes", "Yes", "YES"}) {
    if (*v == t) return true;
  }
  return false;
}

// The cap of 100 years is 3,153,600,000 seconds, about 3.15e18 nanoseconds. That still fits the
// signed 64-bit result, whose limit is about 9.22e18; a larger setting could overflow in the
// conversion from seconds.
std::chrono::nanoseconds childSeconds(const velmarkit::config::Config& cfg, std::string_view key, seconds def) {
  std::int64_t n = configInt(cfg, key);
  if (n < 1) return def;
  // Far beyond any sensible setting, and short of the clock's range.
  return seconds(std::min<std::int64_t>(n, std::int64_t{100} * 365 * 86400));
}

std::string nonEmptyOr(const velmarkit::config::Config& cfg, std::string_view key, std::string def) {
  std::string v = cfg.Get(key).value_or("");
  return v.empty() ? def : v;
}

exporterSettings resolveExporterSettings(const velmarkit::config::Config& cfg) {
  exporterSettings s;
  // Disabled settings keep every field at its default, so any two disabled configurations compare
  // equal and apply sees no change between them.
  if (!managerSwitchOn(cfg, "VELMARDB_MANAGE_EXPORTERS")) return s;
  s.enabled = true;
  s.kafkaBin = binOverride(cfg, "VELMARDB_EXPORTER_KAFKA_BINARY", "KAFKASYNC").value_or("");
  s.opensearchBin = binOverride(cfg, "VELMARDB_EXPORTER_OPENSEARCH_BINARY", "OPENSEARCHSYNC").value_or("");
  s.dropboxBin = binOverride(cfg, "VELMARDB_EXPORTER_DROPBOX_BINARY", "ARCHIVEDROPBOX").value_or("");
  s.runAsUser = nonEmptyOr(cfg, "VELMARDB_EXPORTER_USER", "nobody");
  s.dropboxUser = nonEmptyOr(cfg, "VELMARDB_EXPORTER_DROPBOX_USER", std::string(kServiceAccountName));
  s.pollInterval = childSeconds(cfg, "VELMARDB_EXPORTER_POLL_SECONDS", seconds(30));
  s.livenessTimeout = childSeconds(cfg, "VELMARDB_EXPORTER_LIVENESS_SECONDS", seconds(90));
  s.gracefulTimeout = childSeconds(cfg, "VELMARDB_EXPORTER_SHUTDOWN_SECONDS", seconds(30));
  return s;
}

std::string_view pluginProgramName(std::string_view kind) {
  if (kind == "kafka") return "velmardb-plugin-kafka";
  if (kind == "opensearch") return "velmardb-plugin-opensearch";
  if (kind == "dropbox") return "velmardb-plugin-dropbox";
  return {};
}

std::string accountFor(const exporterSettings& s, std::string_view kind) {
  return kind == "dropbox" ? s.dropboxUser : s.runAsUser;
}

namespace {
// Returns a reference into s, or to a static empty string for an unknown kind, so the result must
// not outlive s.
const std::string& programSetting(const exporterSettings& s, std::string_view kind) {
  static const std::string none;
  if (kind == "kafka") return s.kafkaBin;
  if (kind == "opensearch") return s.opensearchBin;
  if (kind == "dropbox") return s.dropboxBin;
  return none;
}
}  // namespace

// A configured path is returned unchecked, so a wrong one only shows when the child is started.
// With "/a::/b" the search tries /a, the current directory and then /b, and the first executable
// match wins. selfDir comes last and needs only a file that is not a directory.
std::string resolveBinary(std::string_view setting, std::string_view name, std::string_view pathEnv,
                          std::string_view selfDir) {
  if (!setting.empty()) return std::string(setting);
  if (name.empty()) return {};
  while (true) {
    std::size_t colon = pathEnv.find(':');
    std::string_view dir = pathEnv.substr(0, colon);
    if (std::string p = joinPath(dir, name); isExecutableFile(p)) return p;
    // The last element has no colon after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    pathEnv.remove_prefix(colon + 1);
  }
  if (!selfDir.empty()) {
    if (std::string p = joinPath(selfDir, name); isFile(p)) return p;
  }
  return {};
}

std::optional<childStatus> parseChildStatus(std::string_view state) {
  if (state.empty()) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(state, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("status");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  childStatus s;
  // Reads one integer member into out. A missing or null member keeps the default and succeeds; a
  // string, a fraction such as 3.0 or a number out of range fails, and with it the whole status.
  auto num = [&](const char* key, auto& out) -> bool {
    auto m = it->find(key);
    if (m == it->end() || m->is_null()) return true;
    using T = std::remove_reference_t<decltype(out)>;
    if (m->is_number_integer()) {
      if constexpr (std::is_unsigned_v<T>) {
        // The parser stores non-negative integers as unsigned and negative ones as signed. So 5 is
        // taken here, while -1 reaches the check below and is refused for an unsigned field.
        if (m->is_number_unsigned()) {
          out = m->template get<std::uint64_t>();
          return true;
        }
        return m->template get<std::int64_t>() >= 0 && (out = static_cast<T>(m->template get<std::int64_t>()), true);
      } else {
        if (m->is_number_unsigned() && m->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
          return false;
        out = m->template get<std::int64_t>();
        return true;
      }
    }
    return false;
  };
  if (!num("beat", s.beat) || !num("docsIndexed", s.docsIndexed) || !num("docsSkipped", s.docsSkipped) ||
      !num("inFlight", s.inFlight))
    return std::nullopt;
  // A missing beat ends here too, since its default is 0.
  if (s.beat == 0) return std::nullopt;
  return s;
}

// readlink adds no terminator and cuts a long path without an error, so a result that fills the
// buffer is treated as unknown.
std::string executableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  std::size_t slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

std::shared_ptr<exporterCatalog> exporterCatalogOf(rovel::db::Catalog& cat) {
  return std::make_shared<catalogAdapter>(cat);
}

exporterManager::exporterManager(base::ContextPtr parent, std::shared_ptr<exporterCatalog> catalog,
                                 std::shared_ptr<velmarkit::logging::Logger> log, std::string addr,
                                 std::string selfDir)
    : parent_(std::move(parent)),
      catalog_(std::move(catalog)),
      log_(std::move(log)),
      addr_(std::move(addr)),
      selfDir_(std::move(selfDir)) {}

// The loop and supervisor threads use this object, so they must have ended before its members go
// away.
exporterManager::~exporterManager() {
  std::lock_guard a(applyMu_);
  stopLoop();
}

// The caller holds applyMu_. The loop is taken out under mu_ but joined without it. The loop
// thread joins its supervisors before it ends, so no run of that loop is left on return. Clearing
// settings_ lets a later apply with the same settings start again.
void exporterManager::stopLoop() {
  std::shared_ptr<loop> l;
  {
    std::lock_guard lock(mu_);
    l = std::move(loop_);
    loop_.reset();
  }
  if (!l) return;
  l->cancel();
  if (l->thread.joinable()) l->thread.join();
  std::lock_guard lock(mu_);
  settings_ = exporterSettings{};
}

base::Status exporterManager::apply(const velmarkit::config::Config& cfg) {
  exporterSettings s = resolveExporterSettings(cfg);
  std::lock_guard a(applyMu_);
  {
    std::lock_guard lock(mu_);
    // Applying an unchanged configuration must not restart the running children.
    if (s == settings_) return {};
  }
  stopLoop();
  if (!s.enabled) {
    log_->Info(0, "exporter manager: disabled");
    return {};
  }
  auto l = std::make_shared<loop>();
  // Derived from parent_, so cancelling the parent ends this loop and, through it, every
  // supervisor and run.
  std::tie(l->ctx, l->cancel) = base::Context::WithCancel(parent_);
  l->settings = s;
  {
    std::lock_guard lock(mu_);
    loop_ = l;
    settings_ = s;
  }
  // loop_ is already visible before the thread is assigned. That is harmless to waitStopped, which
  // takes applyMu_ and so waits until apply is done.
  l->thread = std::thread([this, l] { reconcileLoop(l); });
  log_->Info(0, "exporter manager: enabled", "runAs", s.runAsUser, "poll", s.pollInterval);
  return {};
}

void exporterManager::reconcileLoop(const std::shared_ptr<loop>& l) {
  // The first round runs at once, without waiting for a poll interval. WaitFor returns true when
  // the context has ended.
  do {
    reconcileRound(l);
  } while (!l->ctx->WaitFor(l->settings.pollInterval));
  // Cancel all supervisors before joining any, so that their shutdown graces run side by side
  // instead of adding up.
  for (auto& [name, stop] : l->supervised) stop();
  for (auto& t : l->supervisors) t.join();
  l->supervisors.clear();
  l->supervised.clear();
}

void exporterManager::reconcileRound(const std::shared_ptr<loop>& l) {
  // The program search is repeated each round, so a plug-in installed later is picked up at the
  // next poll.
  const char* pathEnv = std::getenv("PATH");
  std::map<std::string, std::pair<rovel::db::ExporterDef, std::string>> wanted;
  for (auto& def : catalog_->Exporters()) {
    std::string bin = resolveBinary(programSetting(l->settings, def.Kind), pluginProgramName(def.Kind),
                                    pathEnv != nullptr ? pathEnv : "", selfDir_);
    // An exporter without a program is left out of wanted. If it was supervised until now, the
    // loop below stops it just like one removed from the catalog.
    if (bin.empty()) continue;
    wanted.insert_or_assign(def.Name, std::pair{def, std::move(bin)});
  }
  for (auto it = l->supervised.begin(); it != l->supervised.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    log_->Info(0, "exporter manager: exporter removed; stopping", "name", it->first);
    // Cancel before erasing the entry: runOnce checks its context under mu_ before it creates an
    // entry, so a cancelled supervisor cannot put the name back.
    it->second();
    {
      std::lock_guard lock(mu_);
      runtimes_.erase(it->first);
    }
    it = l->supervised.erase(it);
  }
  for (auto& [name, want] : wanted) {
    if (l->supervised.contains(name)) continue;
    auto [ctx, cancel] = base::Context::WithCancel(l->ctx);
    l->supervised.emplace(name, cancel);
    const std::string kind = want.first.Kind;
    const std::string bin = want.second;
    // The thread gets its own copies, because wanted is gone once this round returns.
    l->supervisors.emplace_back(
        [this, ctx = ctx, name = name, kind, bin, s = l->settings] { supervise(ctx, name, kind, bin, s); });
    log_->Info(0, "exporter manager: supervising exporter", "name", name, "kind", kind, "bin", bin);
  }
}

// Ends only when its context does. That is checked straight after each run, so a shutdown is
// neither logged as an exit nor followed by a restart.
void exporterManager::supervise(const base::ContextPtr& ctx, const std::string& name, const std::string& kind,
                                const std::string& bin, const exporterSettings& s) {
  Backoff backoff;
  while (!ctx->Done()) {
    auto start = Clock::now();
    base::Status st = runOnce(ctx, name, kind, bin, s);
    if (ctx->Done()) return;
    if (consumeReset(name)) {
      // The cursor is cleared between runs, when no child of this supervisor is left that could
      // save its old position over the empty state.
      if (auto saved = catalog_->SaveExporterState(name, ""); saved) {
        log_->Info(0, "exporter manager: resync -- cleared cursor; re-exporting from the start", "name", name);
      } else {
        log_->Warn(0, "exporter manager: clearing exporter cursor for resync failed", "name", name, "err",
                   saved.error());
      }
      // A resync ended the run on purpose, so it counts as no failure and the next run starts
      // without delay.
      backoff.reset();
      continue;
    }
    seconds delay = backoff.afterRun(Clock::now() - start);
    if (st) {
      log_->Info(0, "exporter manager: exporter exited; restarting", "name", name, "backoff", delay);
    } else {
      log_->Warn(0, "exporter manager: exporter exited; restarting", "name", name, "err", st.error(), "backoff",
                 delay);
    }
    // A stop during the back-off cuts the wait short.
    if (ctx->WaitFor(delay)) return;
  }
}

base::Status exporterManager::runOnce(const base::ContextPtr& ctx, const std::string& name, const std::string& kind,
                                      const std::string& bin, const exporterSettings& s) {
  auto minted = tolvan::security::MintInheritableSessionWithLimits(addr_, std::nullopt, {kDatabaseCommand});
  if (!minted) return std::unexpected(base::Error::Wrap("minting session", minted.error()));
  // A context of its own lets a resync or the liveness check end this run alone; ctx stays live,
  // so supervise starts the next one.
  auto [runCtx, stopRun] = base::Context::WithCancel(ctx);
  std::shared_ptr<runtime> rt;
  {
    std::lock_guard lock(mu_);
    // A supervisor stopped by a removal never brings its entry back.
    if (ctx->Done()) {
      (void)tolvan::security::GetSessionCache()->Invalidate(minted->ID);
      return std::unexpected(base::ErrCanceled);
    }
    auto& slot = runtimes_[name];
    // An existing entry is reused, so its child record carries on from run to run.
    if (!slot) slot = std::make_shared<runtime>();
    rt = slot;
    rt->cancelChild = stopRun;
  }
  // Every way out: stop the run, forget its stop function, and invalidate the
  // session so no later child can use it.
  struct cleanup {
    exporterManager* m;
    // Shared ownership keeps the record valid for this run even after reconcileRound has erased
    // the entry from runtimes_.
    std::shared_ptr<runtime> rt;
    base::CancelFunc stop;
    std::string session;
    ~cleanup() {
      stop();
      {
        std::lock_guard lock(m->mu_);
        rt->cancelChild = nullptr;
      }
      (void)tolvan::security::GetSessionCache()->Invalidate(session);
    }
  } done{this, rt, stopRun, minted->ID};

  ChildCommand cmd;
  cmd.program = bin;
  cmd.args = {"run", "-name", name, "-addr", addr_};
  cmd.user = accountFor(s, kind);
  // The drop-box's default names the service account, which the account
  // check keeps for the privilege manager: start the child as that account.
  if (cmd.user == kServiceAccountName) {
    cmd.serviceAccount = true;
    cmd.user.clear();
  }
  cmd.inherit = minted->Claim;
  cmd.grace = s.gracefulTimeout;
  livenessRule live;
  live.timeout = s.livenessTimeout;
  // Loads from the catalog before taking mu_, so a slow load does not hold up Statuses. The entry
  // is looked up by name because it may have been removed during the run; the beat is returned
  // even then.
  live.readBeat = [this, name]() -> std::optional<std::int64_t> {
    auto status = loadChildStatus(name);
    if (!status) return std::nullopt;
    std::lock_guard lock(mu_);
    if (auto it = runtimes_.find(name); it != runtimes_.end()) it->second->status = *status;
    return status->beat;
  };
  live.unresponsive = [this, name](seconds up, bool beatSeen) {
    log_->Warn(0, "exporter manager: child unresponsive (no status beat); restarting", "name", name, "up", up,
               "beat_seen", beatSeen);
  };
  // runSupervised gets mu_ along with the child record, which is shared with Statuses and
  // waitStopped. The callbacks capture locals by reference and so are valid only until it returns.
  return runSupervised(runCtx, stopRun, cmd, mu_, rt->child, live, [&] { rt->kind = kind; },
                       [&](std::string_view stream, std::string_view line) {
                         log_->Info(0, "exporter", "name", name, "stream", stream, "line", line);
                       });
}

// A failed load, a missing state and an unreadable status all look the same to the caller: no
// beat.
std::optional<childStatus> exporterManager::loadChildStatus(const std::string& name) {
  auto st = catalog_->LoadExporterState(name);
  if (!st || !st->Found) return std::nullopt;
  return parseChildStatus(st->Bytes);
}

// Tests and clears the request under one lock, so each request is acted on once.
bool exporterManager::consumeReset(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(name);
  if (it == runtimes_.end() || !it->second->resetReq) return false;
  it->second->resetReq = false;
  return true;
}

// Returns once the request is noted, before the cursor is cleared. The flag is set before the
// cancel; otherwise the run could end and consumeReset miss it. The cancel function is copied and
// called after mu_ is released, so nothing it sets off runs under the lock.
base::Status exporterManager::Resync(std::string_view name) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = runtimes_.find(name);
    if (it == runtimes_.end()) {
      return std::unexpected(base::Errorf(
          "no such managed exporter {} (is it registered and managed by this daemon?)", base::Quote(name)));
    }
    it->second->resetReq = true;
    cancel = it->second->cancelChild;
  }
  if (cancel) cancel();
  log_->Info(0, "exporter manager: resync requested", "name", name);
  return {};
}

// A copy taken under one lock, ordered by name.
std::vector<ExporterStatus> exporterManager::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<ExporterStatus> out;
  out.reserve(runtimes_.size());
  for (const auto& [name, rt] : runtimes_) {
    ExporterStatus s;
    s.Name = name;
    s.Kind = rt->kind;
    s.Running = rt->child.running;
    s.Restarts = rt->child.restarts;
    // The beat counts seconds since the system clock's epoch. Without a beat, LastBeat keeps its
    // default.
    if (rt->status.beat > 0) s.LastBeat = std::chrono::system_clock::time_point{seconds(rt->status.beat)};
    // Caps the unsigned count so that it cannot turn negative: 2^63 is reported as 2^63 - 1.
    s.DocsIndexed = static_cast<std::int64_t>(std::min<std::uint64_t>(rt->status.docsIndexed, INT64_MAX));
    s.DocsSkipped = static_cast<std::int64_t>(std::min<std::uint64_t>(rt->status.docsSkipped, INT64_MAX));
    s.InFlight = rt->status.inFlight;
    s.LastErr = rt->child.lastErr;
    out.push_back(std::move(s));
  }
  return out;
}

// Holds applyMu_ to the end, so no apply can start a new loop meanwhile.
void exporterManager::waitStopped() {
  std::lock_guard a(applyMu_);
  std::shared_ptr<loop> l;
  {
    std::lock_guard lock(mu_);
    l = loop_;
  }
  if (!l) return;
  l->cancel();
  // The runs send SIGKILL themselves after the grace; the extra second covers
  // their reaping. Whatever is left after that is killed here.
  auto deadline = Clock::now() + l->settings.gracefulTimeout + seconds(1);
  // std::thread has no join with a time limit, so a helper does the join while this thread watches
  // the deadline.
  std::thread joiner([l] {
    if (l->thread.joinable()) l->thread.join();
  });
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      bool any = false;
      for (const auto& [name, rt] : runtimes_) any = any || rt->child.running;
      // Stops waiting as soon as no child runs, which is usually well before the deadline.
      if (!any) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  killRunning(mu_, runtimes_, [](const auto& rt) -> const childRecord& { return rt->child; });
  // Joined without mu_, which the supervisors need for their cleanup. Only after this may loop_ be
  // dropped, since destroying a thread that is still joinable ends the process.
  joiner.join();
  std::lock_guard lock(mu_);
  loop_.reset();
  settings_ = exporterSettings{};
}

}  // namespace server
