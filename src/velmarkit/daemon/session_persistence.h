// Whether a daemon's security sessions outlive it: set up from the
// configuration at the start of serving (the encrypted session store opened,
// the process session cache filled from it), a save of the cache at every
// snapshot interval while serving, and one last save when serving ends.
//
// One daemon owns one SessionPersistence. Set-up, the final snapshot and
// Close run in the serving task; the snapshot loop runs in a task of its own
// and is the only other user, and ends before the final snapshot.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmarkit::config {
class ConfigGetter;
}
namespace velmarkit::droppriv {
class Manager;
}
namespace velmarkit::sessioncache {
class SessionStore;
}

namespace velmarkit::daemon {

// "sessions_" + lower-case subsystem [+ "_" + lower-case local name] + ".db".
[[nodiscard]] std::string SessionDBFileName(std::string_view subsys, std::string_view localName);
// Trimmed and upper-cased: 1, T, ON, YES or TRUE.
[[nodiscard]] bool configTruthy(std::string_view text);

inline constexpr std::chrono::seconds kDefaultSnapshotInterval{30};
inline constexpr std::chrono::seconds kFinalSnapshotTimeout{5};

class SessionPersistence {
 public:
  using LogFunc = std::function<void(const base::LogRecord&)>;

  // cfg must outlive this object; privs may be null (the process-wide
  // manager); log may be empty (the process logger).
  SessionPersistence(std::string subsys, std::string localName, const config::ConfigGetter* cfg,
                     droppriv::Manager* privs, LogFunc log);
  ~SessionPersistence();

  // A store opened by the program itself: set-up from the configuration then
  // does nothing and nothing is restored; snapshots still run.
  void EnableSessionPersistence(std::shared_ptr<sessioncache::SessionStore> store, std::chrono::seconds interval);
  // Sets persistence up from the configuration. The result closes the store
  // (empty when persistence is off or was already set up).
  [[nodiscard]] base::Result<std::function<void()>> sessionPersistenceFromConfig();
  [[nodiscard]] base::Status restoreSessions();
  // Saves the cache at every interval until ctx ends.
  void sessionSnapshotLoop(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status snapshotSessions(const base::ContextPtr& ctx);
  // The last save, bounded by kFinalSnapshotTimeout.
  void finalSessionSnapshot();

  [[nodiscard]] bool enabled() const { return sessionStore_ != nullptr; }
  [[nodiscard]] std::chrono::seconds interval() const { return sessionInterval_; }

 private:
  void logAt(base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs);

  std::string subsys_;
  std::string localName_;
  const config::ConfigGetter* cfg_;
  droppriv::Manager* privs_;
  LogFunc log_;
  std::shared_ptr<sessioncache::SessionStore> sessionStore_;
  std::chrono::seconds sessionInterval_{0};
};

}  // namespace velmarkit::daemon
