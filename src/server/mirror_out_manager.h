// The mirror-out manager: reads the mirror-out settings at start and at every
// reconfiguration, and starts, restarts or stops the task that regenerates
// the job queue log from the mirrored queue tables. Its running mirror-out is
// one of the daemon's status sources.
//
// apply and Sources are serialised; stop (shutdown) ends the running task and
// waits for it, so that no regeneration reads the tables after they close.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "server/status_types.h"
#include "velmarkit/config/config.h"

namespace rovel::db {
class Catalog;
}
namespace jobqdsync {
class MirrorOut;
}

namespace server {

struct mirrorOutSettings {
  bool enabled = false;
  std::string outPath;
  std::chrono::nanoseconds interval{0};
  bool operator==(const mirrorOutSettings&) const = default;
};

// VELMARDB_MIRROR_JOB_QUEUE_LOG (on exactly when not empty) and
// VELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS (30 s unless a positive count).
[[nodiscard]] mirrorOutSettings resolveMirrorOutSettings(const velmarkit::config::Config& cfg);

class mirrorOutManager {
 public:
  // An empty log sink means the process's logger.
  mirrorOutManager(base::ContextPtr parent, rovel::db::Catalog& catalog, base::LogSink log = {});
  ~mirrorOutManager();
  mirrorOutManager(const mirrorOutManager&) = delete;
  mirrorOutManager& operator=(const mirrorOutManager&) = delete;

  // Brings the running state in line with cfg; equal settings change nothing.
  [[nodiscard]] base::Status apply(const velmarkit::config::Config& cfg);
  // The running mirror-out, or none.
  [[nodiscard]] std::vector<StatusSourcePtr> Sources() const;
  // Ends the running mirror-out and waits for it.
  void stop();

 private:
  void stopLocked();

  base::ContextPtr parent_;
  rovel::db::Catalog& catalog_;
  base::LogSink log_;
  mutable std::mutex mu_;  // guards the fields below
  base::CancelFunc cancel_;
  std::unique_ptr<std::thread> task_;
  mirrorOutSettings current_;
  std::shared_ptr<jobqdsync::MirrorOut> source_;
};

}  // namespace server
