// The sync control command: an administrator acts on the tables that writers
// inside the server maintain and on exporters — start a resync, empty a
// mirrored table, rotate an archive or set its retention, ask who owns a
// table, retire a federated source. Every refusal is a full sentence saying
// who maintains the table and how to proceed instead.
//
// The writers are reached through syncDeps; a writer this server does not run
// is an empty function, and the actions that need it answer that it is not
// configured.
//
// Thread safety: handle may be called from many connection threads at once;
// it holds no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/shard/options.h"
#include "server/table_owners.h"

namespace rovel {
class Rovel;
}
namespace rovel::db {
class Catalog;
}
namespace tolvan::security {
struct SecurityConfig;
}
namespace tolvan::server {
class Server;
}

namespace server {

inline constexpr std::int64_t kSyncControlCommand = 74004;

// What the command can reach. Empty functions stand for writers that are not
// running in this server.
struct syncDeps {
  // jobqd mirroring: restart the mirror "jobs", "history" or "epoch" from its
  // files; empty a mirrored table within the context's deadline (its note).
  std::function<base::Status(std::string_view target)> resyncJobqd;
  std::function<base::Result<std::string>(const base::ContextPtr& ctx, std::string_view table)> truncateJobqd;
  // Whether mirroring runs now; empty: whenever resyncJobqd is set.
  std::function<bool()> jobqdRunning;
  // The exporter manager: reset the named exporter's cursor.
  std::function<base::Status(std::string_view name)> resyncExporter;
  // Pull replication: the sources that target a table.
  std::function<std::vector<std::string>(std::string_view table)> replicationSourcesFor;
  // The importer manager: the import jobs that target a table.
  std::function<std::vector<std::string>(std::string_view table)> importJobsFor;
  // The federation hub: retire a federated jobqd within the context's deadline.
  std::function<base::Status(const base::ContextPtr& ctx, std::string_view name)> retireFederated;
  TableOwners owners;
  rovel::db::Catalog* catalog = nullptr;
  // The deadline of a routed truncate or retire.
  std::chrono::nanoseconds deadline = std::chrono::seconds(20);
};

// Parts trimmed, empty ones dropped, "." added where a part does not end with
// one, joined with one blank.
[[nodiscard]] std::string joinSentences(const std::vector<std::string>& parts);

// The new retention of "retention.set": <maxSegments> <maxBytes> and
// optionally <maxAgeAttr> <maxAgeSeconds>; maxAgeSeconds must be a finite,
// non-negative number.
[[nodiscard]] base::Result<rovel::collections::Retention> parseRetention(std::string_view args);

class syncController {
 public:
  explicit syncController(syncDeps deps) : d_(std::move(deps)) {}

  // The reply to one request: Action (absent, empty or not a string:
  // "resync"), Target and Args.
  [[nodiscard]] std::shared_ptr<rovel::Rovel> handle(const rovel::Rovel& request) const;

  // The action's success note or its refusal.
  [[nodiscard]] base::Result<std::string> act(const std::string& action, const std::string& target,
                                              const std::string& args) const;

 private:
  [[nodiscard]] std::string describe(const std::string& table, const std::vector<std::string>& owners) const;
  [[nodiscard]] std::string releaseHint(const std::string& table, const std::vector<std::string>& owners) const;
  [[nodiscard]] std::string insteadHint(const std::string& table, const std::vector<std::string>& owners) const;
  [[nodiscard]] base::Result<std::vector<std::string>> ownedBy(const std::string& table, std::string_view verb) const;
  [[nodiscard]] base::Result<std::string> resync(const std::string& target) const;
  [[nodiscard]] base::Result<std::string> truncate(const std::string& table) const;
  [[nodiscard]] base::Result<std::string> rotate(const std::string& table) const;
  [[nodiscard]] base::Result<std::string> retentionSet(const std::string& table, const std::string& args) const;
  [[nodiscard]] std::string ownerNote(const std::string& table) const;
  [[nodiscard]] base::Result<std::string> retire(const std::string& name) const;

  syncDeps d_;
};

// Registers the sync control command on server for DAEMON.
void registerSyncControl(tolvan::server::Server& server, syncDeps deps);

// ---- the client side ----

// The request record of action (empty: the server's default), target and
// args (each left out when empty).
[[nodiscard]] std::shared_ptr<rovel::Rovel> syncRequest(const std::string& action, const std::string& target,
                                                        const std::string& args);

// Sends a sync control request to the server at addr; the reply record.
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> askSync(const base::ContextPtr& ctx,
                                                                  const std::string& addr,
                                                                  const tolvan::security::SecurityConfig& security,
                                                                  const std::string& action,
                                                                  const std::string& target,
                                                                  const std::string& args);

}  // namespace server
