// The daemon frame: turns a program into a Velmar daemon. New loads the
// configuration when none is given, drops root privileges, opens the daemon
// log, links to a parent master named in VELMAR_INHERIT and writes the start
// banner. Listener picks the command listener (inherited, shared-port, or the
// caller's own bind). ServeListeners serves until TERM or INT, Shutdown, the
// parent master's exit, the caller's cancellation or a serving failure; it
// answers HUP with a reconfiguration, tells the master the daemon is ready,
// keeps it alive, persists security sessions, drains the serving tasks within
// a grace period on the way out and writes a stop line.
//
// Signals: New blocks TERM, INT and HUP in the calling thread, and threads
// started afterwards inherit the mask; while ServeListeners runs, one thread
// of its own takes them (signalfd). A program that starts threads before New
// calls BlockDaemonSignals first, so that no thread is left to which the
// kernel could deliver them with their default action.
//
// Threads: Shutdown, Reconfigure, Config and the accessors are safe from any
// thread. Reconfigurations are serialised, so the configuration in force is
// always the last one read; callbacks run in the reconfiguring thread, one
// reconfiguration at a time, and must not call Reconfigure themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmarkit::config {
class Config;
}
namespace velmarkit::logging {
class Logger;
class SlogHandle;
}
namespace tolvan::stream {
class NetListener;
}
namespace tolvan::server {
class Server;
}
namespace rovel {
class Rovel;
}
namespace velmarkit::collector {
class Collector;
}

namespace velmarkit::daemon {

class SessionPersistence;
struct ListenerIdentity;
struct AdvertiseOptions;  // advertise.h

// The keep-alive loop of a master link: stop ends it (more than once is
// harmless); nextError blocks for the next failed keep-alive and returns
// nullopt once the loop has ended.
struct KeepAliveHandle {
  std::function<void()> stop;
  std::function<std::optional<base::Error>()> nextError;
};

// What the daemon needs of its link to the parent master.
class MasterLink {
 public:
  virtual ~MasterLink() = default;
  [[nodiscard]] virtual std::string Address() const = 0;
  [[nodiscard]] virtual std::string DaemonName() const = 0;
  [[nodiscard]] virtual std::int64_t ParentPID() const = 0;
  virtual void SetDaemonName(std::string name) = 0;
  // The ready record, default options.
  [[nodiscard]] virtual base::Status SendReady(const base::ContextPtr& ctx) = 0;
  // Sends the first keep-alive in the caller's thread and, when it went out,
  // starts the loop; default options.
  [[nodiscard]] virtual base::Result<KeepAliveHandle> StartKeepAlive(const base::ContextPtr& ctx) = 0;
};

using MasterFromEnvFunc = std::function<base::Result<std::unique_ptr<MasterLink>>()>;
using ListenerPtr = std::shared_ptr<tolvan::stream::NetListener>;
using ServeFunc = std::function<base::Status(const base::ContextPtr&, tolvan::stream::NetListener&)>;
using FallbackFunc = std::function<base::Result<ListenerPtr>()>;
using ReconfigFunc = std::function<void(const config::Config&)>;

// An inherited or self-registered command listener, with what Listener
// records about it.
struct ResolvedListener {
  ListenerPtr listener;
  std::string sharedPortName;
  std::string sharedPortAdvertised;
};

// The listener sources before the caller's fallback, in the order Listener
// tries them. Each returns nullopt when it has nothing (after logging why).
struct ListenerSources {
  // An inherited shared-port endpoint; its error is fatal.
  std::function<base::Result<std::optional<ResolvedListener>>(logging::Logger&)> sharedPort;
  // An inherited command socket.
  std::function<std::optional<ResolvedListener>(logging::Logger&)> inheritedCommand;
  // Self-registration with the local shared-port server; its error is logged.
  std::function<base::Result<std::optional<ResolvedListener>>(const config::Config&, std::string_view subsys,
                                                              logging::Logger&)>
      selfRegister;
};

struct Options {
  std::string Subsys;  // required
  std::string LocalName;
  std::shared_ptr<const config::Config> Config;   // loaded with default options when null
  std::shared_ptr<logging::Logger> Logger;        // built from the configuration when null
  std::chrono::nanoseconds Grace{0};              // 0: 15 s
  // How the master link is made from the environment (null: the standard link).
  MasterFromEnvFunc MasterFromEnv;
  // Where Listener looks before the fallback (empty members: the standard sources).
  std::optional<ListenerSources> Sources;
};

inline constexpr std::chrono::seconds kDefaultGrace{15};
inline constexpr std::chrono::seconds kMasterPollInterval{2};

// Whether VELMAR_INHERIT is set and not empty.
[[nodiscard]] bool UnderVelmarMaster();
// Blocks TERM, INT and HUP in the calling thread (inherited by threads it
// starts afterwards).
void BlockDaemonSignals();
// "$VelmarVersion: <release> BuildID: velmarkit-<build id> $".
[[nodiscard]] std::string VelmarVersion();
// A pid of 0 or below is not alive; else signal 0 tells (EPERM: alive).
[[nodiscard]] bool pidAlive(std::int64_t pid);
// "<set, N bytes>" or "<unset>" for an empty value.
[[nodiscard]] std::string presenceString(std::string_view value);

class Daemon {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Daemon>> New(Options opts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Appends a callback run after every successful reconfiguration, in
  // registration order.
  void OnReconfig(ReconfigFunc callback);
  // Chooses the command listener and records it.
  [[nodiscard]] base::Result<ListenerPtr> Listener(const FallbackFunc& fallback);
  [[nodiscard]] base::Status ServeListeners(const base::ContextPtr& ctx, const ServeFunc& serve,
                                            std::vector<ListenerPtr> listeners);
  [[nodiscard]] base::Status Serve(const base::ContextPtr& ctx, const ServeFunc& serve, ListenerPtr listener);
  // Requests shutdown; later calls do nothing. Any thread, any time.
  void Shutdown();
  // Reloads the configuration with the options it was first loaded with.
  void Reconfigure();

  [[nodiscard]] std::shared_ptr<const config::Config> Config() const { return cfg_.load(); }
  [[nodiscard]] const std::string& Subsys() const { return subsys_; }
  [[nodiscard]] const std::string& LocalName() const { return localName_; }
  [[nodiscard]] bool UnderMaster() const { return master_ != nullptr; }
  [[nodiscard]] MasterLink* Master() const { return master_.get(); }
  [[nodiscard]] bool AdoptedInheritedListener() const;
  [[nodiscard]] bool BoundFallbackListener() const;
  [[nodiscard]] std::string SharedPortName() const;
  // The shared-port address to publish, when behind the shared port.
  [[nodiscard]] std::optional<std::string> AdvertisedDaemonAddress() const;
  // That address, else the command listener's made publishable; else empty.
  [[nodiscard]] std::string AdvertisedAddress() const;
  [[nodiscard]] logging::SlogHandle Slog();
  [[nodiscard]] const std::shared_ptr<logging::Logger>& Logger() const { return log_; }
  [[nodiscard]] std::chrono::nanoseconds grace() const { return grace_; }
  // Unix seconds of the last successful reconfiguration; 0 = never.
  [[nodiscard]] std::int64_t lastReconfig() const { return lastReconfig_.load(); }

  // Sets persistence to a store the program opened itself (see
  // SessionPersistence::EnableSessionPersistence).
  [[nodiscard]] SessionPersistence& sessionPersistence();

  // ---- Advertising (advertise.h) ----
  // Sends the daemon record to every collector of COLLECTOR_HOST at once,
  // every interval and on each nudge, until ctx ends; then invalidates it.
  void Advertise(const base::ContextPtr& ctx, const AdvertiseOptions& opts);
  // Adds the generic daemon attributes to record. Safe from any thread.
  void PublishAd(rovel::Rovel& record);
  [[nodiscard]] std::shared_ptr<rovel::Rovel> buildAdvertisement(const AdvertiseOptions& opts, std::int64_t cycle);
  // The first of DAEMON_SHUTDOWN_FAST and DAEMON_SHUTDOWN whose expression
  // yields true over record: (key, true); else ("", false).
  [[nodiscard]] std::pair<std::string, bool> daemonShutdownTriggered(const rovel::Rovel& record);
  [[nodiscard]] std::chrono::nanoseconds updateInterval() const;
  [[nodiscard]] std::string adName(const config::Config& cfg) const;
  void publishMonitorSelf(rovel::Rovel& record, std::chrono::system_clock::time_point now) const;
  void fillConfigAttrs(rovel::Rovel& record, const config::Config& cfg) const;
  void invalidate(const std::vector<std::shared_ptr<collector::Collector>>& collectors,
                  const std::vector<std::string>& names, logging::Logger& log, const AdvertiseOptions& opts);

  // ---- Default commands ----
  // The no-op commands of each level, reconfigure and shut down.
  void RegisterDefaultCommands(tolvan::server::Server& server);

 private:
  struct Wait;  // one ServeListeners' wake-up state
  Daemon() = default;

  [[nodiscard]] ListenerIdentity listenerIdentity() const;
  void reconfigure();
  void signalReady();
  void startKeepAlive();
  void stopKeepAlive();
  void logStopped(std::string_view reason);
  void waitServe(Wait& w, std::size_t pending);

  std::string subsys_;
  std::string localName_;
  std::atomic<std::shared_ptr<const config::Config>> cfg_;
  std::shared_ptr<logging::Logger> log_;
  std::chrono::nanoseconds grace_{kDefaultGrace};
  std::unique_ptr<MasterLink> master_;
  std::unique_ptr<SessionPersistence> persistence_;
  ListenerSources sources_;
  std::chrono::steady_clock::time_point startTime_;
  std::atomic<std::int64_t> lastReconfig_{0};

  std::once_flag shutdownOnce_;
  std::atomic<bool> shutdownRequested_{false};

  mutable std::mutex mu_;  // guards the fields below up to onReconfig_
  std::string sharedPortName_;
  std::string sharedPortAdvertised_;
  bool adoptedInherited_ = false;
  bool boundFallback_ = false;
  ListenerPtr commandListener_;
  std::function<void()> stopAlive_;
  std::vector<ReconfigFunc> onReconfig_;
  std::shared_ptr<Wait> serving_;  // the running ServeListeners' wake-up, for Shutdown

  std::mutex reconfigMu_;  // held for a whole reconfiguration: one at a time
};

}  // namespace velmarkit::daemon
