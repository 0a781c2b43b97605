// Supervision of the history importers. The configuration names import jobs
// (see importer_jobs.h); the manager runs one importer child per job, each an
// ordinary database client that connects back with a session minted for it,
// restarts it with back-off when it ends (except after exit status 3, which
// says its table is owned by another writer), stops it when its status file
// no longer beats, and forwards its output into the daemon log. The jobs'
// target tables are claimed for the in-server writer "history-import", and
// each child's session is granted that writer's rights for its run, so that
// the importer may write tables other clients may only read.
//
// The manager runs under the context it was made with; cancelling that
// context stops every supervisor and sends SIGTERM to every child.
// waitStopped lets shutdown wait for them and kill what is left. All public
// calls are safe from several threads; apply calls are serialized.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/supervise/importer_jobs.h"
#include "server/status_types.h"
#include "server/table_owners.h"

namespace velmarkit::logging {
class Logger;
}
namespace velmarkit::config {
class Config;
}

namespace server {

// The in-server writer that owns the import jobs' tables.
inline constexpr std::string_view kHistoryImportOwner = "history-import";
// The program searched for when no program is configured.
inline constexpr std::string_view kHistoryImportProgram = "velmardb-history-import";

struct importerSettings {
  bool enabled = false;
  std::string user;
  std::string binOverride;
  std::string logDir;
  std::vector<std::string> jobs;     // job names, sorted
  std::vector<std::string> targets;  // "<job>=<table>", sorted
  std::chrono::nanoseconds livenessTimeout{0};
  std::chrono::nanoseconds gracefulTimeout{0};
  bool operator==(const importerSettings&) const = default;

  // The target tables, each once, in order of first appearance in targets.
  [[nodiscard]] std::vector<std::string> tables() const;
};

// The settings from the configuration and its import jobs; all zero when
// the switch is off, the job list failed or there are no jobs.
[[nodiscard]] importerSettings resolveImporterSettings(const velmarkit::config::Config& cfg,
                                                       const base::Result<std::vector<Job>>& jobs);
// The directory of the jobs' files: LOG when non-empty, else tmpdir when
// non-empty (null counts as empty), else "/tmp".
[[nodiscard]] std::string importLogDir(const velmarkit::config::Config& cfg, const char* tmpdir);
[[nodiscard]] std::string cursorFilePath(std::string_view logDir, std::string_view job);
[[nodiscard]] std::string statusFilePath(std::string_view logDir, std::string_view job);

class importerManager {
 public:
  // selfDir: the directory of the server's own executable (the last place
  // the importer is looked for).
  importerManager(base::ContextPtr parent, std::shared_ptr<velmarkit::logging::Logger> log, std::string addr,
                  TableOwners owners, std::string selfDir);
  ~importerManager();
  importerManager(const importerManager&) = delete;
  importerManager& operator=(const importerManager&) = delete;

  // Resolves the settings; when they changed, claims the new tables, stops
  // the running jobs (waiting for their children) and starts the new ones.
  // Fails, changing nothing, when another writer holds one of the tables.
  [[nodiscard]] base::Status apply(const velmarkit::config::Config& cfg);
  [[nodiscard]] std::vector<ImporterStatus> Statuses() const;
  // The current jobs whose target table is table (ignoring case), in the
  // order of the settings' targets.
  [[nodiscard]] std::vector<std::string> JobsFor(std::string_view table) const;

  // After the parent context ended: waits up to the shutdown grace (and a
  // little more) for the jobs and their children to end, then kills every
  // child still running and waits for its supervisor.
  void waitStopped();

 private:
  struct runtime;
  struct runner;

  void runJobs(const std::shared_ptr<runner>& r, const std::string& bin);
  void supervise(const base::ContextPtr& ctx, const std::string& name, const std::string& bin,
                 const importerSettings& s);
  [[nodiscard]] base::Status runOnce(const base::ContextPtr& ctx, const std::string& name, const std::string& bin,
                                     const importerSettings& s);
  void stopRunner();

  const base::ContextPtr parent_;
  const std::shared_ptr<velmarkit::logging::Logger> log_;
  const std::string addr_;
  const TableOwners owners_;
  const std::string selfDir_;

  std::mutex applyMu_;     // serializes apply and waitStopped
  mutable std::mutex mu_;  // guards runner_, settings_ and runtimes_
  std::shared_ptr<runner> runner_;
  importerSettings settings_;
  std::map<std::string, std::shared_ptr<runtime>, std::less<>> runtimes_;
};

}  // namespace server
