// The federation manager: the server's one owner of the federation hub. Each
// apply resolves the federation settings; when they differ from those of the
// running hub (or no hub runs while they ask for one) it claims the hub's
// tables for the owner "federation", stops the old hub completely, creates
// the new one and runs it in a task of its own. Equal settings restart
// nothing, so an unrelated reload never interrupts the hub.
//
// The manager also answers the server's advertised record (Summary), an
// operator's retire request (Retire), and gives the hub's runners their
// connection function (dial), which reads the latest applied configuration
// at every connection so that a new token file needs no restart.
//
// Thread safety: every public operation from any thread. mu_ serialises
// apply, Stop, forget and the reads of the hub reference; apply holds it
// across a whole stop and start. The configuration pointer is swapped and
// read atomically without it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/federate/hub.h"
#include "server/federate/metrics.h"
#include "server/status_record.h"
#include "server/table_owners.h"
#include "server/tolvansync/runner.h"
#include "velmarkit/config/config.h"

namespace rovel::db {
class Catalog;
}
namespace velmarkit::logging {
class Logger;
}

namespace federate {

// The owner name of the hub's tables in the table-owner registry.
inline constexpr std::string_view kOwner = "federation";

// The refusal of a retire request on a server that runs no hub.
inline const base::Error ErrNotHub = base::Error::Sentinel("this daemon is not a federation hub");

// What the manager asks of a hub it runs: the real Hub, or a test's stand-in.
class runningHub {
 public:
  virtual ~runningHub() = default;
  // Runs until ctx ends or the hub fails.
  virtual base::Status Run(const base::ContextPtr& ctx) = 0;
  virtual base::Status Retire(const base::ContextPtr& ctx, const std::string& jobqd) = 0;
  // The latest published summary; none before the first state pass.
  virtual std::optional<server::Federation> Summary() = 0;
};

// Creates a hub from its configuration; New of Hub unless a test replaces it.
using hubFactory = std::function<base::Result<std::shared_ptr<runningHub>>(Config)>;

struct managerOptions {
  // Replaces hub creation (tests: a hub that is slow to stop, or fails).
  hubFactory newHub;
  // How long a stop waits for the hub's task before it says so in the log.
  std::chrono::nanoseconds windDownNotice = std::chrono::seconds(2);
};

class federationManager {
 public:
  using Options = managerOptions;

  federationManager(base::ContextPtr parent, rovel::db::Catalog& catalog, server::TableOwners owners,
                    std::shared_ptr<velmarkit::logging::Logger> logger, std::shared_ptr<federate::Metrics> metrics,
                    Options options = {});
  // Stops the hub and waits for every task the manager started.
  ~federationManager();
  federationManager(const federationManager&) = delete;
  federationManager& operator=(const federationManager&) = delete;

  // Brings the hub in line with cfg.
  [[nodiscard]] base::Status apply(const velmarkit::config::Config& cfg);
  // Stops the hub, if one runs, and drops the owner's claim.
  void Stop();
  // The running hub's summary; none without a hub or before it published.
  [[nodiscard]] std::optional<server::Federation> Summary();
  // The running hub's retire; ErrNotHub without one.
  [[nodiscard]] base::Status Retire(const base::ContextPtr& ctx, std::string_view jobqd);

  // The connection function of the runners that follow the spoke at address.
  [[nodiscard]] tolvansync::Dial dial(const std::string& address) const;

  // The signature of the running hub's settings; empty when none runs.
  [[nodiscard]] std::string signature();

  // The metric set given at construction.
  [[nodiscard]] std::shared_ptr<federate::Metrics> Metrics() const { return metrics_; }

 private:
  struct hubTask;

  void stopLocked();
  void forget(const std::shared_ptr<runningHub>& hub);
  void reapExitedTasks();

  base::ContextPtr parent_;
  rovel::db::Catalog& catalog_;
  server::TableOwners owners_;
  std::shared_ptr<velmarkit::logging::Logger> logger_;
  std::shared_ptr<federate::Metrics> metrics_;
  Options options_;
  // The configuration of the last apply that passed the exclusivity check.
  std::atomic<std::shared_ptr<const velmarkit::config::Config>> config_;

  std::mutex mu_;  // guards the fields below
  std::shared_ptr<runningHub> hub_;
  base::CancelFunc cancel_;
  std::shared_ptr<doneSignal> done_;
  std::string signature_;
  // Hub tasks, the running one and those that ended; joined once exited.
  std::vector<std::shared_ptr<hubTask>> tasks_;
};

}  // namespace federate
