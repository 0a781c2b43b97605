// The pull-replication manager: turns the VELMARDB_REPLICATE_ settings into
// running replication. For every listed source it creates the local target
// (a mutable table or an archive), a cursor store that survives restarts and
// a Runner that follows one table of another velmardb over a database
// session. It claims the targets for the owner "replication" so that no
// client and no other in-server writer modifies them, and it restarts every
// runner when a reconfiguration changes the settings; equal settings leave
// the runners and their sessions untouched.
//
// Thread safety: apply, Stop and SourcesFor hold the manager's lock for their
// whole run; apply and Stop wait for the old generation of runners to finish
// while holding it. Each generation has one task that builds the runners and
// one task per runner; a sink is used only by its runner's task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/replicate/replicate.h"
#include "server/table_owners.h"
#include "server/tolvansync/runner.h"
#include "velmarkit/config/config.h"

namespace rovel::db {
class Catalog;
}
namespace velmarkit::logging {
class Logger;
}

namespace server {

// The owner name of the replicated targets in the table-owner registry.
inline constexpr std::string_view kReplicationOwner = "replication";

// One configured source, defaults applied.
struct replicateSource {
  std::string Name;        // as listed in VELMARDB_REPLICATE_SOURCES
  std::string Address;     // _ADDRESS: the source server's Tolvan address
  std::string Source;      // _TABLE: the table watched there ("history")
  std::string Target;      // _TARGET: the local table or archive (Source)
  std::string Constraint;  // _CONSTRAINT: the filter of upserts (none)
  std::string Src;         // _SRC: the label of every change (Name)
  std::string Type;        // _TYPE lower-cased: "archive" or "table" ("archive")
};

struct tolvanSyncSettings {
  bool enabled = false;  // at least one source listed
  std::string posDir;    // the database directory; empty: memory-only
  // VELMARDB_REPLICATE_PROGRESS_DEADLINE (seconds): how long a source's
  // stream may give nothing usable before its session is cut and dialled
  // again; unset, zero or unparseable: the runner's default.
  std::chrono::seconds progressDeadline{0};
  std::vector<replicateSource> sources;
  std::string sig;  // one line per source; empty without sources

  // The distinct targets, in source order.
  [[nodiscard]] std::vector<std::string> targets() const;
};

// The settings of cfg.
[[nodiscard]] tolvanSyncSettings resolveTolvanSyncSettings(const velmarkit::config::Config& cfg);

// The archive configuration of a new archive target.
[[nodiscard]] rovel::db::ArchiveConfig replicationArchiveConfig();

// The cursor file of a source: <posDir>/tolvansync/<name>.cursor.
[[nodiscard]] std::string replicationCursorPath(const std::string& posDir, const std::string& name);

class tolvanSyncManager {
 public:
  // Makes the Dial of one source; dbSessionDial unless a test replaces it.
  using DialFactory =
      std::function<tolvansync::Dial(const velmarkit::config::Config& cfg, const std::string& address)>;

  struct Options {
    DialFactory dialFor;
    // Called with each source's runner before it runs (tests watch its status).
    std::function<void(const replicateSource&, const std::shared_ptr<tolvansync::Runner>&)> onRunner;
  };

  tolvanSyncManager(base::ContextPtr parent, rovel::db::Catalog& catalog,
                    std::shared_ptr<velmarkit::logging::Logger> logger, TableOwners owners, Options options = {});
  // Stops the runners.
  ~tolvanSyncManager();
  tolvanSyncManager(const tolvanSyncManager&) = delete;
  tolvanSyncManager& operator=(const tolvanSyncManager&) = delete;

  // Resolves cfg and brings the runners in line with it. Errors name the
  // offending setting, or are "tolvan-sync: " around an ownership refusal;
  // the running runners then stay as they are.
  [[nodiscard]] base::Status apply(const velmarkit::config::Config& cfg);
  // Stops the runners and drops the claim.
  void Stop();
  // The names of the running sources whose target is table (any letter case),
  // in source order.
  [[nodiscard]] std::vector<std::string> SourcesFor(std::string_view table);

 private:
  struct generation;

  void stopLocked();
  void run(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, const tolvanSyncSettings& s);
  [[nodiscard]] base::Result<std::shared_ptr<rovel::replicate::Sink>> sinkFor(const tolvanSyncSettings& s,
                                                                            const replicateSource& src);
  [[nodiscard]] base::Result<std::shared_ptr<rovel::replicate::CursorStore>> cursorStore(
      const tolvanSyncSettings& s, const replicateSource& src);

  base::ContextPtr parent_;
  rovel::db::Catalog& cat_;
  std::shared_ptr<velmarkit::logging::Logger> logger_;
  TableOwners owners_;
  Options options_;

  std::mutex mu_;  // guards the fields below and serialises every operation
  base::CancelFunc cancel_;
  std::shared_ptr<generation> gen_;  // the running generation; none when none runs
  std::string sig_;
  std::vector<replicateSource> sources_;
};

}  // namespace server
