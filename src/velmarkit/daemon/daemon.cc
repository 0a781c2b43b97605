#include "velmarkit/daemon/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "tolvan/stream/net.h"
#include "velmarkit/certmap.h"
#include "velmarkit/config/config.h"
#include "velmarkit/credentials.h"
#include "velmarkit/daemon/inherit.h"
#include "velmarkit/daemon/session_persistence.h"
#include "velmarkit/droppriv/droppriv.h"
#include "velmarkit/logging/logger.h"
#include "velmarkit/master.h"
#include "velmarkit/sharedport/sharedport.h"
#include "velmarkit/version/version.h"

namespace velmarkit::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGeneral = logging::General;
// The batch-system release this daemon claims in its version text.
constexpr const char* kVelmarRelease = "25.13.0";
constexpr std::size_t kSignalQueue = 4;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

sigset_t daemonSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(sig);
  }
}

struct DropOutcome {
  bool dropped = false;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::string warning;
};

base::Result<DropOutcome> maybeDropPrivileges(const config::Config& cfg) {
  DropOutcome out;
  if (::geteuid() != 0) return out;
  droppriv::Settings s = droppriv::ConfigFromVelmar(&cfg);
  if (auto raw = cfg.Get("DROP_PRIVILEGES"); raw && !s.enabled) {
    out.warning = "running as root with DROP_PRIVILEGES=" + base::Quote(*raw) + "; not dropping privileges";
    return out;
  }
  auto unresolved = [](base::Error cause) {
    return std::unexpected(base::Error::Wrap(
        "cannot resolve the user to drop privileges to (set VELMAR_USER/VELMAR_IDS or create the velmar user; "
        "refusing to run as root)",
        std::move(cause)));
  };
  auto m = droppriv::Manager::NewManager(true, s.user, s.ids);
  if (!m) return unresolved(m.error());
  // The manager falls back to the current identity for an unknown account;
  // the daemon names the account it could not find instead.
  if (!s.ids) {
    if (auto id = (*m)->resolveUser(s.user); !id) return unresolved(id.error());
  }
  if (auto st = (*m)->Start(); !st) return std::unexpected(base::Error::Wrap("dropping privileges", st.error()));
  out.dropped = true;
  out.euid = static_cast<std::uint32_t>(::geteuid());
  out.egid = static_cast<std::uint32_t>(::getegid());
  return out;
}

void captureStdoutStderr(logging::Logger& log) {
  auto file = log.File();
  if (!file || !file->owned()) return;
  auto aim = [](int fd) {
    (void)::dup3(fd, STDOUT_FILENO, 0);
    (void)::dup3(fd, STDERR_FILENO, 0);
  };
  aim(file->fd());
  log.OnRotate(aim);
  log.Info(kGeneral, "captured stdout/stderr into the log file", "path", log.path());
}

void logEnvDiagnostic(logging::Logger& log) {
  std::string inherit = envOrEmpty("VELMAR_INHERIT");
  if (inherit.empty()) {
    log.Info(kGeneral, "kestrun env: VELMAR_INHERIT not set; running standalone");
    return;
  }
  log.Info(kGeneral, "kestrun env", "VELMAR_INHERIT", presenceString(inherit), "VELMAR_PARENT_ID",
           presenceString(envOrEmpty("VELMAR_PARENT_ID")), "VELMAR_PRIVATE_INHERIT",
           presenceString(envOrEmpty("VELMAR_PRIVATE_INHERIT")), "shared_port_token",
           inherit.find("SharedPort:") != std::string::npos);
}

void logBanner(logging::Logger& log, std::string_view subsys, bool underMaster) {
  const auto& b = version::GetBuild();
  log.Info(kGeneral, "** " + upper(subsys) + " starting", "subsystem", subsys, "module", b.Module);
  std::string v = VelmarVersion();
  log.Info(kGeneral, "** " + v, "version", v, "revision", b.Revision.substr(0, 12), "dirty", b.Dirty);
  log.Info(kGeneral, "** $VelmarPlatform: amd64_linux $", "goos", "linux", "goarch", "amd64");
  std::vector<logging::Arg> stack;
  std::string toolchain = "g++";
  std::string toolchainVersion = __VERSION__;
  stack.emplace_back(toolchain);
  stack.emplace_back(toolchainVersion);
  if (!b.Stack.Velmarkit.empty()) stack.insert(stack.end(), {logging::Arg("velmarkit"), logging::Arg(b.Stack.Velmarkit)});
  if (!b.Stack.Rovel.empty()) stack.insert(stack.end(), {logging::Arg("rovel"), logging::Arg(b.Stack.Rovel)});
  if (!b.Stack.Tolvan.empty()) stack.insert(stack.end(), {logging::Arg("tolvan"), logging::Arg(b.Stack.Tolvan)});
  log.Emit(logging::kLevelInfo, kGeneral, "** " + toolchain + " stack: " + b.Stack.String(), stack);
  log.Info(kGeneral, fmt::format("** PID = {} RealUID = {}", ::getpid(), ::getuid()), "uid",
           static_cast<std::uint32_t>(::getuid()), "under_master", underMaster);
}

// Records of the process logger go to the daemon log.
void routeProcessLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)base::SetLogSink([](const base::LogRecord& r) {
      std::vector<logging::Arg> pairs;
      pairs.reserve(r.attrs.size() * 2);
      for (const auto& a : r.attrs) {
        pairs.emplace_back(a.key);
        pairs.emplace_back(a.value);
      }
      logging::EmitDefault(static_cast<int>(r.level), r.message, pairs);
    });
  });
}

// A function that writes base log records into the daemon log.
std::function<void(const base::LogRecord&)> logFuncFor(std::shared_ptr<logging::Logger> log) {
  return [log = std::move(log)](const base::LogRecord& r) {
    std::vector<logging::Arg> pairs;
    pairs.reserve(r.attrs.size() * 2);
    for (const auto& a : r.attrs) {
      pairs.emplace_back(a.key);
      pairs.emplace_back(a.value);
    }
    log->Emit(static_cast<int>(r.level), kGeneral, r.message, pairs);
  };
}

// The master link of the client library behind the daemon's interface.
class StandardMaster final : public MasterLink {
 public:
  explicit StandardMaster(std::unique_ptr<velmarkit::Master> m) : m_(std::move(m)) {}
  std::string Address() const override { return m_->Address(); }
  std::string DaemonName() const override { return m_->DaemonName(); }
  std::int64_t ParentPID() const override { return m_->ParentPID(); }
  void SetDaemonName(std::string name) override { m_->SetDaemonName(std::move(name)); }
  base::Status SendReady(const base::ContextPtr& ctx) override { return m_->SendReady(ctx); }
  base::Result<KeepAliveHandle> StartKeepAlive(const base::ContextPtr& ctx) override {
    auto ka = m_->StartKeepAlive(ctx);
    if (!ka) return std::unexpected(ka.error());
    auto errors = ka->Errors;
    return KeepAliveHandle{ka->Stop, [errors] { return errors ? errors->Receive() : std::nullopt; }};
  }

 private:
  std::unique_ptr<velmarkit::Master> m_;
};

base::Result<std::unique_ptr<MasterLink>> standardMasterFromEnv() {
  auto m = velmarkit::MasterFromEnv();
  if (!m) return std::unexpected(m.error());
  return std::make_unique<StandardMaster>(std::move(*m));
}

ResolvedListener fromSharedPort(SharedPortSource&& s) {
  ResolvedListener r;
  r.listener = ListenerPtr(std::move(s.listener));
  r.sharedPortName = std::move(s.endpoint);
  r.sharedPortAdvertised = std::move(s.advertised);
  return r;
}

// The inherited and self-registered sources, in the order Listener tries them.
ListenerSources standardSources() {
  ListenerSources s;
  s.sharedPort = [](logging::Logger& log) -> base::Result<std::optional<ResolvedListener>> {
    auto r = resolveSharedPortListener(logFuncFor(log.shared_from_this()));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    return fromSharedPort(std::move(**r));
  };
  s.inheritedCommand = [](logging::Logger& log) -> std::optional<ResolvedListener> {
    auto l = resolveInheritedListener(logFuncFor(log.shared_from_this()));
    if (!l) return std::nullopt;
    ResolvedListener r;
    r.listener = ListenerPtr(std::move(l));
    return r;
  };
  s.selfRegister = [](const config::Config& cfg, std::string_view subsys,
                      logging::Logger& log) -> base::Result<std::optional<ResolvedListener>> {
    auto r = selfRegisterSharedPort(&cfg, subsys, logFuncFor(log.shared_from_this()));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    return fromSharedPort(std::move(**r));
  };
  return s;
}

}  // namespace

bool UnderVelmarMaster() { return !envOrEmpty("VELMAR_INHERIT").empty(); }

void BlockDaemonSignals() {
  sigset_t set = daemonSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string VelmarVersion() {
  std::string id(base::TrimSpace(version::GetBuild().BuildID()));
  if (id.empty()) id = "unknown";
  return fmt::format("$VelmarVersion: {} BuildID: velmarkit-{} $", kVelmarRelease, id);
}

bool pidAlive(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::string presenceString(std::string_view value) {
  if (value.empty()) return "<unset>";
  return fmt::format("<set, {} bytes>", value.size());
}

// The wake-up state of one ServeListeners: every source it waits for puts its
// event here. Shared with the serving tasks, which may outlive the call when
// abandoned after the grace.
struct Daemon::Wait {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<int> signals;
  bool parentGone = false;
  bool shutdown = false;
  bool ctxDone = false;
  std::deque<base::Status> results;

  template <class F>
  void post(F&& change) {
    {
      std::lock_guard<std::mutex> l(mu);
      change();
    }
    cv.notify_all();
  }
};

namespace {

// Takes TERM, INT and HUP for one ServeListeners: the signals stay blocked in
// every thread and one thread reads them from a signalfd. A full queue drops
// the signal, as a busy reader would miss it anyway.
class SignalTaker {
 public:
  template <class Post>
  explicit SignalTaker(Post post) {
    sigset_t set = daemonSignals();
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    efd_ = ::eventfd(0, EFD_CLOEXEC);
    if (sfd_ < 0 || efd_ < 0) return;
    thread_ = std::thread([this, post] {
      while (true) {
        pollfd p[2] = {{sfd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents != 0) return;
        signalfd_siginfo si;
        while (::read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) post(static_cast<int>(si.ssi_signo));
      }
    });
  }
  ~SignalTaker() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(efd_, &one, sizeof one);
      thread_.join();
    }
    if (sfd_ >= 0) ::close(sfd_);
    if (efd_ >= 0) ::close(efd_);
  }
  SignalTaker(const SignalTaker&) = delete;
  SignalTaker& operator=(const SignalTaker&) = delete;
  [[nodiscard]] bool ok() const { return thread_.joinable(); }

 private:
  int sfd_ = -1;
  int efd_ = -1;
  std::thread thread_;
};

// Watches the parent master: every kMasterPollInterval it compares the
// current parent pid with the monitored one and tests that one with signal 0.
class MasterMonitor {
 public:
  MasterMonitor(std::int64_t pid, logging::Logger& log, std::function<void()> gone) {
    thread_ = std::thread([this, pid, &log, gone = std::move(gone)] {
      std::unique_lock<std::mutex> l(mu_);
      while (!stop_) {
        if (cv_.wait_for(l, kMasterPollInterval, [this] { return stop_; })) return;
        std::int64_t ppid = ::getppid();
        if (ppid == pid && pidAlive(pid)) continue;
        log.Info(kGeneral, "velmar_master parent exited; shutting down", "master_pid", pid, "current_ppid", ppid);
        gone();
        return;
      }
    });
  }
  ~MasterMonitor() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  MasterMonitor(const MasterMonitor&) = delete;
  MasterMonitor& operator=(const MasterMonitor&) = delete;

 private:
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Daemon::~Daemon() = default;

base::Result<std::unique_ptr<Daemon>> Daemon::New(Options opts) {
  if (opts.Subsys.empty()) return std::unexpected(base::Error::New("daemon: Subsys is required"));
  BlockDaemonSignals();
  std::shared_ptr<const config::Config> cfg = opts.Config;
  if (!cfg) {
    auto loaded = config::New();
    if (!loaded) return std::unexpected(base::Error::Wrap("daemon: loading config", loaded.error()));
    cfg = std::make_shared<const config::Config>(std::move(*loaded));
  }
  auto drop = maybeDropPrivileges(*cfg);
  if (!drop) return std::unexpected(base::Error::Wrap("daemon", drop.error()));
  std::shared_ptr<logging::Logger> log = opts.Logger;
  if (!log) {
    auto built = logging::FromConfigWithDaemon(opts.Subsys, cfg.get());
    if (!built) return std::unexpected(base::Error::Wrap("daemon: building logger", built.error()));
    log = std::move(*built);
  }
  routeProcessLog();
  bool underMaster = UnderVelmarMaster();
  if (underMaster) captureStdoutStderr(*log);
  if (drop->dropped) {
    log->Info(kGeneral, "dropped privileges", "euid", drop->euid, "egid", drop->egid);
  } else if (!drop->warning.empty()) {
    log->Warn(kGeneral, drop->warning);
  }

  std::unique_ptr<Daemon> d(new Daemon());
  d->subsys_ = std::move(opts.Subsys);
  d->localName_ = std::move(opts.LocalName);
  d->log_ = log;
  d->grace_ = opts.Grace.count() > 0 ? opts.Grace : std::chrono::nanoseconds(kDefaultGrace);
  d->startTime_ = Clock::now();
  d->cfg_.store(cfg);
  d->sources_ = opts.Sources ? std::move(*opts.Sources) : standardSources();

  logEnvDiagnostic(*log);
  if (underMaster) {
    auto m = opts.MasterFromEnv ? opts.MasterFromEnv() : standardMasterFromEnv();
    if (!m) {
      log->Warn(kGeneral, "running under velmar_master but master env unusable; readiness/keepalive disabled", "error",
                m.error());
    } else {
      if ((*m)->DaemonName().empty()) (*m)->SetDaemonName(d->subsys_);
      log->Info(kGeneral, "detected velmar_master parent", "parent_pid", (*m)->ParentPID(), "master_addr",
                (*m)->Address());
      d->master_ = std::move(*m);
    }
  }
  log->ApplyLevels(logging::ParseDestinationLevels(d->subsys_, cfg.get()), 2);
  logBanner(*log, d->subsys_, underMaster);
  return d;
}

void Daemon::OnReconfig(ReconfigFunc callback) {
  std::lock_guard<std::mutex> l(mu_);
  onReconfig_.push_back(std::move(callback));
}

bool Daemon::AdoptedInheritedListener() const {
  std::lock_guard<std::mutex> l(mu_);
  return adoptedInherited_;
}

bool Daemon::BoundFallbackListener() const {
  std::lock_guard<std::mutex> l(mu_);
  return boundFallback_;
}

std::string Daemon::SharedPortName() const {
  std::lock_guard<std::mutex> l(mu_);
  return sharedPortName_;
}

ListenerIdentity Daemon::listenerIdentity() const {
  ListenerIdentity id;
  if (master_) id.masterAddress = master_->Address();
  std::lock_guard<std::mutex> l(mu_);
  id.sharedPortName = sharedPortName_;
  id.sharedPortAdvertised = sharedPortAdvertised_;
  if (commandListener_) id.commandListenerAddr = commandListener_->Addr();
  return id;
}

std::optional<std::string> Daemon::AdvertisedDaemonAddress() const {
  auto cfg = cfg_.load();
  return daemon::AdvertisedDaemonAddress(listenerIdentity(), cfg.get());
}

std::string Daemon::AdvertisedAddress() const {
  auto cfg = cfg_.load();
  return daemon::AdvertisedAddress(listenerIdentity(), cfg.get());
}

logging::SlogHandle Daemon::Slog() { return log_->Slog(kGeneral); }

SessionPersistence& Daemon::sessionPersistence() {
  if (!persistence_) {
    auto cfg = cfg_.load();
    // The persistence object reads the configuration it was made with for as
    // long as it lives; the log function keeps that configuration alive.
    auto log = logFuncFor(log_);
    persistence_ = std::make_unique<SessionPersistence>(subsys_, localName_, cfg.get(), nullptr,
                                                        [log, cfg](const base::LogRecord& r) { log(r); });
  }
  return *persistence_;
}

base::Result<ListenerPtr> Daemon::Listener(const FallbackFunc& fallback) {
  auto record = [&](const ResolvedListener& r, bool inherited) {
    std::lock_guard<std::mutex> l(mu_);
    if (!r.sharedPortName.empty()) sharedPortName_ = r.sharedPortName;
    if (!r.sharedPortAdvertised.empty()) sharedPortAdvertised_ = r.sharedPortAdvertised;
    if (inherited) adoptedInherited_ = true;
    commandListener_ = r.listener;
    return r.listener;
  };
  if (sources_.sharedPort) {
    auto r = sources_.sharedPort(*log_);
    if (!r) return std::unexpected(r.error());
    if (*r && (*r)->listener) return record(**r, true);
  }
  if (sources_.inheritedCommand) {
    if (auto r = sources_.inheritedCommand(*log_); r && r->listener) return record(*r, true);
  }
  if (sources_.selfRegister) {
    auto r = sources_.selfRegister(*cfg_.load(), subsys_, *log_);
    if (!r) {
      log_->Warn(kGeneral, "shared-port self-registration failed; falling back to standalone bind", "err", r.error());
    } else if (*r && (*r)->listener) {
      log_->Info(kGeneral, "self-registered shared-port endpoint", "sock", (*r)->sharedPortName, "address",
                 (*r)->sharedPortAdvertised);
      return record(**r, false);
    }
  }
  if (!fallback) {
    return std::unexpected(base::Error::New("daemon: no shared-port listener inherited and no fallback provided"));
  }
  auto l = fallback();
  if (!l) return std::unexpected(l.error());
  std::lock_guard<std::mutex> g(mu_);
  boundFallback_ = true;
  commandListener_ = *l;
  return *l;
}

void Daemon::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    std::shared_ptr<Wait> w;
    {
      std::lock_guard<std::mutex> l(mu_);
      shutdownRequested_ = true;
      w = serving_;
    }
    if (w) w->post([&] { w->shutdown = true; });
  });
}

void Daemon::Reconfigure() { reconfigure(); }

void Daemon::reconfigure() {
  std::lock_guard<std::mutex> serial(reconfigMu_);
  log_->Info(kGeneral, "received SIGHUP; reloading configuration");
  auto current = cfg_.load();
  auto fresh = config::NewWithOptions(current->Options());
  if (!fresh) {
    log_->Warn(kGeneral, "reconfigure: reloading config failed; keeping current", "error", fresh.error());
    return;
  }
  auto next = std::make_shared<const config::Config>(std::move(*fresh));
  cfg_.store(next);
  lastReconfig_.store(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  ReloadCertificateMapFile();
  ReloadCredentials();
  log_->ApplyLevels(logging::ParseDestinationLevels(subsys_, next.get()), 2);
  std::vector<ReconfigFunc> callbacks;
  {
    std::lock_guard<std::mutex> l(mu_);
    callbacks = onReconfig_;
  }
  for (const auto& cb : callbacks) cb(*next);
}

void Daemon::signalReady() {
  if (!master_) return;
  if (auto st = master_->SendReady(base::Context::Background()); !st) {
    log_->Warn(kGeneral, "QV_SET_READY failed", "error", st.error(), "master_addr", master_->Address());
  } else {
    log_->Info(kGeneral, "QV_SET_READY sent", "master_addr", master_->Address());
  }
}

void Daemon::logStopped(std::string_view reason) {
  auto up = std::chrono::round<std::chrono::seconds>(Clock::now() - startTime_);
  std::string uptime = base::FormatDuration(up);
  log_->Info(kGeneral, fmt::format("** {} stopped after {} ({})", upper(subsys_), uptime, reason), "subsystem",
             subsys_, "uptime", uptime, "reason", reason);
}

void Daemon::waitServe(Wait& w, std::size_t pending) {
  if (pending > 0) {
    log_->Info(kGeneral, "draining active work before shutdown", "grace", grace_, "pending", pending);
  }
  auto deadline = Clock::now() + grace_;
  std::size_t got = 0;
  std::unique_lock<std::mutex> l(w.mu);
  while (got < pending) {
    if (!w.results.empty()) {
      w.results.pop_front();
      got++;
      continue;
    }
    if (w.cv.wait_until(l, deadline) == std::cv_status::timeout && w.results.empty()) {
      l.unlock();
      log_->Warn(kGeneral, "served handler(s) did not stop within grace period", "grace", grace_, "pending",
                 pending - got);
      return;
    }
  }
  l.unlock();
  if (pending > 0) log_->Info(kGeneral, "shutdown drain complete");
}

base::Status Daemon::Serve(const base::ContextPtr& ctx, const ServeFunc& serve, ListenerPtr listener) {
  std::vector<ListenerPtr> v;
  v.push_back(std::move(listener));
  return ServeListeners(ctx, serve, std::move(v));
}

base::Status Daemon::ServeListeners(const base::ContextPtr& ctx, const ServeFunc& serve,
                                    std::vector<ListenerPtr> listeners) {
  if (listeners.empty()) {
    return std::unexpected(base::Error::New("daemon: ServeListeners requires at least one listener"));
  }
  SessionPersistence& persistence = sessionPersistence();
  auto closeStore = persistence.sessionPersistenceFromConfig();
  if (!closeStore) return std::unexpected(closeStore.error());

  auto [child, cancel] = base::Context::WithCancel(ctx);
  BlockDaemonSignals();
  auto w = std::make_shared<Wait>();
  {
    std::lock_guard<std::mutex> l(mu_);
    serving_ = w;
    if (shutdownRequested_) w->shutdown = true;
  }
  auto ctxCallback = ctx->AddCallback([w] { w->post([&] { w->ctxDone = true; }); });
  auto signals = std::make_unique<SignalTaker>([w](int sig) {
    w->post([&] {
      if (w->signals.size() < kSignalQueue) w->signals.push_back(sig);
    });
  });
  if (!signals->ok()) log_->Warn(kGeneral, "cannot take termination signals", "error", std::strerror(errno));

  // One task per listener; a task still running after the grace is left to
  // finish on its own, holding what it uses.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::vector<Task> tasks(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); i++) {
    tasks[i].thread = std::thread([w, serve, l = listeners[i], c = child, done = tasks[i].done] {
      base::Status r = serve(c, *l);
      w->post([&] { w->results.push_back(std::move(r)); });
      done->store(true);
    });
  }

  signalReady();
  startKeepAlive();
  std::unique_ptr<MasterMonitor> monitor;
  if (master_) {
    std::int64_t pid = master_->ParentPID();
    if (pid < 1) pid = ::getppid();
    monitor = std::make_unique<MasterMonitor>(pid, *log_, [w] { w->post([&] { w->parentGone = true; }); });
  }
  std::thread snapshotTask;
  base::CancelFunc stopSnapshots;
  if (persistence.enabled()) {
    base::ContextPtr sctx;
    std::tie(sctx, stopSnapshots) = base::Context::WithCancel(base::Context::Background());
    snapshotTask = std::thread([&persistence, sctx] { persistence.sessionSnapshotLoop(sctx); });
  }

  std::size_t running = listeners.size();
  base::Status result;
  while (true) {
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait(l, [&] {
      return !w->signals.empty() || w->parentGone || w->shutdown || w->ctxDone || !w->results.empty();
    });
    if (!w->signals.empty()) {
      int sig = w->signals.front();
      w->signals.pop_front();
      l.unlock();
      if (sig == SIGHUP) {
        reconfigure();
        continue;
      }
      log_->Info(kGeneral, "received termination signal; shutting down", "signal", signalName(sig));
      cancel();
      waitServe(*w, running);
      logStopped("signal " + signalName(sig));
      break;
    }
    if (w->parentGone) {
      l.unlock();
      cancel();
      waitServe(*w, running);
      break;
    }
    if (w->shutdown) {
      l.unlock();
      log_->Info(kGeneral, "shutdown requested; shutting down");
      cancel();
      waitServe(*w, running);
      logStopped("shutdown requested");
      break;
    }
    if (w->ctxDone) {
      l.unlock();
      waitServe(*w, running);
      result = std::unexpected(ctx->Err().value_or(base::ErrCanceled));
      break;
    }
    result = std::move(w->results.front());
    w->results.pop_front();
    l.unlock();
    cancel();
    waitServe(*w, running - 1);
    // A serve function that ended because the caller cancelled is the
    // caller's exit, whichever of the two was seen first.
    if (ctx->Done()) result = std::unexpected(ctx->Err().value_or(base::ErrCanceled));
    break;
  }

  if (snapshotTask.joinable()) {
    stopSnapshots();
    snapshotTask.join();
    persistence.finalSessionSnapshot();
  }
  monitor.reset();
  stopKeepAlive();
  signals.reset();
  cancel();
  ctx->RemoveCallback(ctxCallback);
  {
    std::lock_guard<std::mutex> l(mu_);
    serving_.reset();
  }
  for (auto& t : tasks) {
    if (t.done->load()) {
      t.thread.join();
    } else {
      t.thread.detach();
    }
  }
  if (*closeStore) (*closeStore)();
  return result;
}

void Daemon::startKeepAlive() {
  if (!master_) return;
  auto h = master_->StartKeepAlive(base::Context::Background());
  if (!h) {
    log_->Warn(kGeneral, "initial QV_CHILDALIVE failed; keepalive loop not started", "error", h.error());
    return;
  }
  auto next = h->nextError;
  auto log = log_;
  std::thread reader([next, log] {
    while (auto e = next ? next() : std::nullopt) log->Warn(kGeneral, "QV_CHILDALIVE error", "error", *e);
  });
  std::lock_guard<std::mutex> l(mu_);
  stopAlive_ = [stop = h->stop, r = std::make_shared<std::thread>(std::move(reader))] {
    if (stop) stop();
    if (r->joinable()) r->join();
  };
}

void Daemon::stopKeepAlive() {
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop = std::move(stopAlive_);
    stopAlive_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace velmarkit::daemon
