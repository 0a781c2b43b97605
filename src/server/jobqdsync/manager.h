// The jobqd-sync manager: the server's owner of job queue mirroring. From the
// configuration it resolves one settings record; when that differs from the
// running one it stops everything it started (waiting for it), claims the
// mirrored tables for the in-daemon writer "jobqd-sync", creates the tables
// and archives, gives them their indexes and limits, and starts one task per
// syncer (queue log, history, epoch history) and the heartbeat writer of the
// syncstatus row. Equal settings restart nothing, so unrelated reloads never
// interrupt mirroring. It also serves the operator's resync and truncate,
// hands out the syncers' status sources, and names the mirrored jobqd.
//
// Thread safety: every public operation from any thread; mu_ serialises them,
// and apply holds it across a whole stop and launch.
#pragma once

#include <sys/types.h>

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
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/federate/settings.h"
#include "server/jobqdsync/job_metrics.h"
#include "server/jobqdsync/mirrored.h"
#include "server/status_record.h"
#include "server/table_owners.h"
#include "velmarkit/config/config.h"

namespace rovel::db {
class Catalog;
class DB;
class ArchiveTable;
}  // namespace rovel::db
namespace velmarkit::logging {
class Logger;
}

namespace jobqdsync {

class HistorySync;
using NameList = std::vector<std::string>;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kOwner = "jobqd-sync";

struct jobqdSyncSettings {
  bool enabled = false;
  std::string jobLog;
  std::string histFile;
  std::string epochFile;
  std::string posDir;
  Duration saveInterval{0};
  Duration pollInterval{0};
  Duration idleMaxInterval{0};
  bool disableNotify = false;
  std::int64_t archiveSegSize = 0;
  std::int64_t archiveRowGroupBytes = 0;
  std::string archiveCatAttrs;
  std::string archiveValAttrs;
  std::string schemaRequireAttrs;
  std::string historySchemaRequireAttrs;
  std::string epochSchemaRequireAttrs;
  std::int64_t historyMaxBytes = 0;
  std::int64_t epochMaxBytes = 0;
  mirroredJobqd mirrored;
  Duration syncStatusInterval{0};
  bool metricsEnabled = false;
  std::string metricsAttrs;
  std::string metricsCatAttrs;
  std::int64_t metricsSegSize = 0;
  Duration metricsMinInterval{0};
  std::int64_t metricsMaxBytes = 0;
  double metricsMaxAge = 0;
  bool metricsGroupSchemas = false;
  std::string metricsDerived;

  friend bool operator==(const jobqdSyncSettings&, const jobqdSyncSettings&) = default;
};

// The tables the owner "jobqd-sync" holds under these settings, in order.
[[nodiscard]] NameList ownedTables(const jobqdSyncSettings& s);

// Items split like an attribute list and joined with ",".
[[nodiscard]] std::string canonicalAttrList(std::string_view text);

// The derived metric columns the configuration names, and the names without
// an expression.
[[nodiscard]] std::pair<std::vector<DerivedColumn>, std::vector<std::string>> resolveDerivedColumns(
    const velmarkit::config::Config& cfg);
// One "name=expression" line per column.
[[nodiscard]] std::string canonicalDerived(const std::vector<DerivedColumn>& columns);
[[nodiscard]] std::vector<DerivedColumn> parseDerived(std::string_view text);

// The settings and the configuration entries that did not parse.
[[nodiscard]] std::pair<jobqdSyncSettings, std::vector<std::string>> resolveJobqdSyncSettings(
    const velmarkit::config::Config& cfg);
[[nodiscard]] std::pair<jobqdSyncSettings, std::vector<std::string>> resolveJobqdSyncSettings(
    const velmarkit::config::Config& cfg, const processIdentity& id);

// ---- indexes and archive limits ----

struct tableIndexSet {
  NameList categorical;
  NameList value;
  // The set with configured additions: a configured name moves a default one
  // from the other kind to its own; a name in both lists is in both.
  [[nodiscard]] tableIndexSet with(const NameList& extraCat, const NameList& extraVal) const;
  friend bool operator==(const tableIndexSet&, const tableIndexSet&) = default;
};
[[nodiscard]] tableIndexSet jobsIndexSet(const jobqdSyncSettings& s);
[[nodiscard]] tableIndexSet historyIndexSet(const jobqdSyncSettings& s);
[[nodiscard]] tableIndexSet epochHistoryIndexSet(const jobqdSyncSettings& s);
[[nodiscard]] tableIndexSet jobMetricsIndexSet(const jobqdSyncSettings& s);

// What to add so that the wanted names are indexed: an existing index keeps
// its kind, and one made by automatic indexing is added again under it.
[[nodiscard]] tableIndexSet indexAdditions(const NameList& existingCat, const NameList& existingVal,
                                           const NameList& automatic, const NameList& wantedCat,
                                           const NameList& wantedVal);

// The eviction target of a size cap: three quarters, rounded up.
[[nodiscard]] std::int64_t evictionTarget(std::int64_t cap);

// ---- the manager ----

class jobqdSyncManager {
 public:
  struct Options {
    // The effective user id (geteuid when empty).
    std::function<uid_t()> euid;
    // The federation resolver (federate::resolveFederationSettings when
    // empty); a failure to resolve lets mirroring start.
    std::function<base::Result<federate::federationSettings>(const velmarkit::config::Config&)> federation;
    // The process's identity for the mirrored jobqd's name (the system's when empty).
    std::optional<processIdentity> identity;
    // Sources the heartbeat row lists after the manager's own (the mirror-out's).
    std::function<std::vector<server::StatusSourcePtr>()> moreSources;
  };

  jobqdSyncManager(base::ContextPtr parent, rovel::db::Catalog& catalog, server::TableOwners owners,
                   std::shared_ptr<velmarkit::logging::Logger> logger, Options options = {});
  ~jobqdSyncManager();
  jobqdSyncManager(const jobqdSyncManager&) = delete;
  jobqdSyncManager& operator=(const jobqdSyncManager&) = delete;

  [[nodiscard]] base::Status apply(const velmarkit::config::Config& cfg);
  void Stop();
  [[nodiscard]] std::vector<server::StatusSourcePtr> Sources();
  [[nodiscard]] std::optional<server::Mirrored> Mirrored();
  [[nodiscard]] base::Status Resync(std::string_view target);
  [[nodiscard]] base::Result<std::string> Truncate(const base::ContextPtr& ctx, std::string_view table);
  [[nodiscard]] Duration heartbeatInterval();

  // The settings of the running launch (all zero when nothing runs).
  [[nodiscard]] jobqdSyncSettings current();

 private:
  struct launched;
  class taskCounter;

  [[nodiscard]] base::Result<launched> launch(const base::ContextPtr& ctx, const base::CancelFunc& cancel,
                                              const jobqdSyncSettings& s);
  void stopLocked();
  void runGuardedTailer(const std::shared_ptr<taskCounter>& tasks, const base::ContextPtr& ctx,
                        const std::string& name, std::function<base::Status(const base::ContextPtr&)> run);
  void startTask(const std::shared_ptr<taskCounter>& tasks, std::function<void()> body);

  // Indexes and limits (indexes.cc).
  void reconcileTableIndexes(const base::ContextPtr& ctx, const std::shared_ptr<rovel::db::DB>& table,
                             const std::string& name, const tableIndexSet& wanted,
                             const std::shared_ptr<taskCounter>& tasks);
  void reconcileArchiveIndexes(const base::ContextPtr& ctx, const std::shared_ptr<rovel::db::ArchiveTable>& archive,
                               const std::string& name, const tableIndexSet& wanted,
                               const std::shared_ptr<taskCounter>& tasks);
  void reportArchiveIndexCoverage(rovel::db::ArchiveTable& archive, const std::string& name,
                                  const NameList& attributes);
  void applyArchiveRowGroupBytes(rovel::db::ArchiveTable& archive, const std::string& name,
                                 const jobqdSyncSettings& s);
  void applySchemaRequire(const std::string& name, const NameList& attrs,
                          const std::function<base::Result<bool>(const NameList&)>& setter);
  void applyArchiveMaxBytes(rovel::db::ArchiveTable& archive, const std::string& name, std::int64_t cap,
                            const std::string& evictBy);
  void applyArchiveMaxAge(rovel::db::ArchiveTable& archive, const std::string& name, double age);

  base::ContextPtr parent_;
  rovel::db::Catalog& catalog_;
  server::TableOwners owners_;
  std::shared_ptr<velmarkit::logging::Logger> logger_;
  Options options_;

  std::mutex mu_;  // guards everything below
  base::CancelFunc cancel_;
  std::shared_ptr<taskCounter> done_;
  jobqdSyncSettings current_;
  std::vector<server::StatusSourcePtr> sources_;
  std::map<std::string, std::function<void()>, std::less<>> resyncers_;
  std::map<std::string, std::shared_ptr<HistorySync>, std::less<>> histSyncs_;
};

// The number of segments per attribute that an index does not cover, as the
// archive's plans see them; attributes without an index or an indexed plan
// are left out.
[[nodiscard]] std::map<std::string, std::int64_t> archiveIndexCoverage(rovel::db::ArchiveTable& archive,
                                                                      const NameList& attributes);

}  // namespace jobqdsync
