// Supervision of exporter plug-ins. For every exporter definition in the
// catalog whose kind has a plug-in program, the manager runs that program as
// a child (an ordinary database client that connects back with a session
// minted for it), restarts it with back-off when it ends, stops it when it no
// longer beats, forwards its output into the daemon log, clears its cursor on
// a resync, and reports each child's state.
//
// The manager runs under the context it was made with; cancelling that
// context stops every supervisor and sends SIGTERM to every child.
// waitStopped lets shutdown wait for them and kill what is left. All public
// calls are safe from several threads; apply calls are serialized.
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/db/exporters.h"
#include "server/status_types.h"
#include "velmarkit/config/config.h"

namespace velmarkit::logging {
class Logger;
}
namespace rovel::db {
class Catalog;
}

namespace server {

// The service account's name, the drop-box exporter's default account.
inline constexpr std::string_view kServiceAccountName = "velmar";

struct exporterSettings {
  bool enabled = false;
  std::string kafkaBin;
  std::string opensearchBin;
  std::string dropboxBin;
  std::string runAsUser;
  std::string dropboxUser;
  std::chrono::nanoseconds pollInterval{0};
  std::chrono::nanoseconds livenessTimeout{0};
  std::chrono::nanoseconds gracefulTimeout{0};
  bool operator==(const exporterSettings&) const = default;
};

// The settings from the configuration; all zero when disabled.
[[nodiscard]] exporterSettings resolveExporterSettings(const velmarkit::config::Config& cfg);

// Setting rules the child supervisors share. A manager's switch is on when
// unset or exactly one of the nine true forms ("1", "t", "T", "true", "True",
// "TRUE", "yes", "Yes", "YES"; no trimming).
[[nodiscard]] bool managerSwitchOn(const velmarkit::config::Config& cfg, std::string_view key);
// A count of seconds by the integer reader; below 1 gives def.
[[nodiscard]] std::chrono::nanoseconds childSeconds(const velmarkit::config::Config& cfg, std::string_view key,
                                                    std::chrono::seconds def);
// The value when non-empty, else def.
[[nodiscard]] std::string nonEmptyOr(const velmarkit::config::Config& cfg, std::string_view key, std::string def);

// The plug-in program searched for a kind; empty for a kind without one.
[[nodiscard]] std::string_view pluginProgramName(std::string_view kind);
// The account a kind runs as under settings.
[[nodiscard]] std::string accountFor(const exporterSettings& s, std::string_view kind);
// A non-empty setting unchanged; else name on the search path (pathEnv),
// else the file of that name in selfDir when it is no directory; else empty.
[[nodiscard]] std::string resolveBinary(std::string_view setting, std::string_view name, std::string_view pathEnv,
                                        std::string_view selfDir);

// The "status" member of an exporter state.
struct childStatus {
  std::int64_t beat = 0;
  std::uint64_t docsIndexed = 0;
  std::uint64_t docsSkipped = 0;
  std::int64_t inFlight = 0;
};
// The status of a saved state; nullopt for an empty state, one that is no
// JSON object, or a beat of 0.
[[nodiscard]] std::optional<childStatus> parseChildStatus(std::string_view state);

// What the manager uses of the catalog.
class exporterCatalog {
 public:
  virtual ~exporterCatalog() = default;
  [[nodiscard]] virtual std::vector<rovel::db::ExporterDef> Exporters() const = 0;
  [[nodiscard]] virtual base::Result<rovel::db::ExporterState> LoadExporterState(std::string_view name) = 0;
  [[nodiscard]] virtual base::Status SaveExporterState(std::string_view name, std::string_view bytes) = 0;
};

class exporterManager {
 public:
  // selfDir: the directory of the server's own executable (the last place a
  // plug-in is looked for).
  exporterManager(base::ContextPtr parent, std::shared_ptr<exporterCatalog> catalog,
                  std::shared_ptr<velmarkit::logging::Logger> log, std::string addr, std::string selfDir);
  ~exporterManager();
  exporterManager(const exporterManager&) = delete;
  exporterManager& operator=(const exporterManager&) = delete;

  // Resolves the settings; when they changed, stops the old loop (waiting
  // for its children) and starts a new one. Never fails.
  [[nodiscard]] base::Status apply(const velmarkit::config::Config& cfg);
  // Clears the named exporter's cursor once its current run ends.
  [[nodiscard]] base::Status Resync(std::string_view name);
  [[nodiscard]] std::vector<ExporterStatus> Statuses() const;

  // After the parent context ended: waits up to the shutdown grace (and a
  // little more) for the loop and its children to end, then kills every
  // child still running and waits once more, briefly.
  void waitStopped();

 private:
  struct runtime;
  struct loop;

  void reconcileLoop(const std::shared_ptr<loop>& l);
  void reconcileRound(const std::shared_ptr<loop>& l);
  void supervise(const base::ContextPtr& ctx, const std::string& name, const std::string& kind,
                 const std::string& bin, const exporterSettings& s);
  [[nodiscard]] base::Status runOnce(const base::ContextPtr& ctx, const std::string& name, const std::string& kind,
                                     const std::string& bin, const exporterSettings& s);
  [[nodiscard]] std::optional<childStatus> loadChildStatus(const std::string& name);
  [[nodiscard]] bool consumeReset(const std::string& name);
  void stopLoop();

  const base::ContextPtr parent_;
  const std::shared_ptr<exporterCatalog> catalog_;
  const std::shared_ptr<velmarkit::logging::Logger> log_;
  const std::string addr_;
  const std::string selfDir_;

  std::mutex applyMu_;  // serializes apply and waitStopped
  mutable std::mutex mu_;  // guards loop_, settings_ and runtimes_
  std::shared_ptr<loop> loop_;
  exporterSettings settings_;
  std::map<std::string, std::shared_ptr<runtime>, std::less<>> runtimes_;
};

// The directory of this process's executable; empty when unknown.
[[nodiscard]] std::string executableDir();

// The catalog of a database, seen as the manager sees it.
[[nodiscard]] std::shared_ptr<exporterCatalog> exporterCatalogOf(rovel::db::Catalog& cat);

}  // namespace server
