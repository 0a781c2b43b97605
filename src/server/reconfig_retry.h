// The reconfiguration retry queue. After a reload the managers re-apply their
// settings one after another, so a table moving from one manager to another
// is still held by the giver when the taker applies first. Such an apply is
// queued instead of failing and retried once by the reload's last hook, after
// every manager has let go of what it gave up.
//
// Thread safety: run and flush from any thread; the lock guards only the
// pending list, the applies run outside it on the caller's thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarkit::config {
class Config;
}

namespace server {

using ReconfigApply = std::function<base::Status(const velmarkit::config::Config&)>;

// An apply waiting for the end of the reload, with the manager's name for the
// log.
struct deferredApply {
  std::string name;
  ReconfigApply apply;
};

class reconfigRetry {
 public:
  // Calls apply(cfg). A failure because a table is held by another writer is
  // queued under name and reported as success; any other result is returned
  // unchanged.
  [[nodiscard]] base::Status run(const std::string& name, const velmarkit::config::Config& cfg,
                                 const ReconfigApply& apply);

  // Takes every queued apply and calls it once more with cfg, in the order
  // queued; the failures by name, empty when all succeeded. Nothing is queued
  // again.
  [[nodiscard]] std::map<std::string, base::Error> flush(const velmarkit::config::Config& cfg);

  // The number of applies waiting.
  [[nodiscard]] std::size_t pending() const;

 private:
  mutable std::mutex mu_;  // guards pending_
  std::vector<deferredApply> pending_;
};

// The log message of an apply that failed on reconfiguration:
// "reconfigure: <name> not reapplied".
[[nodiscard]] std::string notReappliedMessage(std::string_view name);

}  // namespace server
