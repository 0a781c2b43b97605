// The daemon's link to the master process that started it. The master names
// itself in VELMAR_INHERIT, expects one ready message once the daemon serves,
// and treats a daemon as hung when it stays silent past its hang timeout; the
// keep-alive loop here sends the child-alive message well within that time.
// Every message travels on a fresh authenticated Tolvan connection to the
// master's command address (through the command trace hook) and is closed
// after sending; no reply is read.
//
// Threads: a Master may be used from any thread. A keep-alive loop is one
// thread of its own; its first message is sent in the caller's thread. A ready
// message and a keep-alive may be in flight at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/value.h"
#include "tolvan/security/security.h"

namespace velmarkit::config {
class Config;
}

namespace velmarkit {

inline constexpr int64_t kCommandChildAlive = 60008;  // QV_CHILDALIVE
inline constexpr int64_t kCommandSetReady = 60043;    // QV_SET_READY
inline constexpr std::chrono::seconds kDefaultHangTimeout{600};

struct KeepAliveOptions {
  std::chrono::nanoseconds HangTimeout{0};  // 0 or below: 600 s
  std::chrono::nanoseconds Interval{0};     // 0 or below: from the hang timeout
};

struct ReadyOptions {
  std::string State;  // empty: "Ready"
  std::string Name;   // empty: the link's daemon name
  // Extra attributes of the ready record; one may replace DaemonPID,
  // DaemonName or DaemonState.
  std::map<std::string, rovel::Value> Attributes;
};

struct KeepAliveRequest {
  std::string Address;
  int64_t PID = 0;
  std::chrono::nanoseconds HangTimeout{0};
};

struct ReadyRequest {
  std::string Address;
  int64_t PID = 0;
  std::string Name;
  std::string State;
  std::map<std::string, rovel::Value> Attributes;
};

// How one message reaches the master.
class masterSender {
 public:
  virtual ~masterSender() = default;
  [[nodiscard]] virtual base::Status sendKeepAlive(const base::ContextPtr& ctx, const KeepAliveRequest& req) = 0;
  [[nodiscard]] virtual base::Status sendReady(const base::ContextPtr& ctx, const ReadyRequest& req) = 0;
};

// Each message on a new connection through the command trace hook (the Tolvan
// client unless the program installed another connector).
class tolvanMasterSender final : public masterSender {
 public:
  // cfg: the security settings' configuration; null for the process default.
  // It must outlive the sender.
  explicit tolvanMasterSender(const config::Config* cfg = nullptr) : cfg_(cfg) {}
  [[nodiscard]] base::Status sendKeepAlive(const base::ContextPtr& ctx, const KeepAliveRequest& req) override;
  [[nodiscard]] base::Status sendReady(const base::ContextPtr& ctx, const ReadyRequest& req) override;

 private:
  const config::Config* cfg_;
};

// The keep-alive loop's failures: one slot, never blocking the loop (a
// failure arriving while the slot is full is dropped), closed when the loop
// ends. Safe from any thread.
class KeepAliveErrors {
 public:
  // The next failure; nullopt once closed and empty.
  [[nodiscard]] std::optional<base::Error> Receive();
  // As Receive, giving up after timeout (nullopt; see closed()).
  [[nodiscard]] std::optional<base::Error> ReceiveFor(std::chrono::nanoseconds timeout);
  [[nodiscard]] bool closed() const;

  // The loop's side.
  bool offer(base::Error err);
  void close();

 private:
  mutable std::mutex mu_;  // guards slot_ and closed_
  std::condition_variable cv_;
  std::optional<base::Error> slot_;
  bool closed_ = false;
};

using StopFunc = std::function<void()>;

struct KeepAlive {
  StopFunc Stop;  // ends the loop; harmless to call more than once
  std::shared_ptr<KeepAliveErrors> Errors;
};

class Master {
 public:
  Master(std::string address, std::string daemonName, int64_t parentPID, std::shared_ptr<masterSender> sender);
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  [[nodiscard]] const std::string& Address() const { return address_; }
  [[nodiscard]] std::string DaemonName() const;
  [[nodiscard]] int64_t ParentPID() const { return parentPID_; }
  void SetDaemonName(std::string name);

  // Sends the first keep-alive now (its failure is the result and no loop
  // runs), then one every interval until Stop or the end of ctx.
  [[nodiscard]] base::Result<KeepAlive> StartKeepAlive(const base::ContextPtr& ctx,
                                                       std::optional<KeepAliveOptions> opts = std::nullopt);
  [[nodiscard]] base::Status SendReady(const base::ContextPtr& ctx, std::optional<ReadyOptions> opts = std::nullopt);

 private:
  std::string address_;
  int64_t parentPID_;
  std::shared_ptr<masterSender> sender_;
  mutable std::mutex mu_;  // guards daemonName_ and loops_
  std::string daemonName_;
  struct Loop {
    StopFunc stop;
    std::unique_ptr<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> done;  // the thread has finished
  };
  // Keep-alive loops not yet joined; each is stopped and joined with the link.
  std::vector<Loop> loops_;
};

// The link from VELMAR_INHERIT and _VELMAR_DAEMON_NAME; obtains the process
// session cache first, so the sessions the parent passed are there before
// the first message.
[[nodiscard]] base::Result<std::unique_ptr<Master>> MasterFromEnv();
// The fields of the inherit variable, separated by white space.
[[nodiscard]] std::vector<std::string_view> splitInheritFields(std::string_view inherit);
// Parent pid and master address from the inherit variable's text.
[[nodiscard]] base::Result<std::pair<int64_t, std::string>> parseVelmarInherit(std::string_view inherit);
// Hang timeout and interval as StartKeepAlive uses them.
[[nodiscard]] std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> keepAliveTiming(
    std::optional<KeepAliveOptions> opts);

// The client security settings of one master command, as the daemon itself.
[[nodiscard]] base::Result<tolvan::security::SecurityConfig> secConfigForMasterCommand(const base::ContextPtr& ctx,
                                                                                      const config::Config* cfg,
                                                                                      int64_t command,
                                                                                      const std::string& address);
// Whether the process session cache holds a session for the master and command.
[[nodiscard]] bool hasInheritedSessionForCommand(const std::string& address, int64_t command);

}  // namespace velmarkit
