// The backup command: an administrator takes an on-demand snapshot of the
// whole database, or verifies snapshots against their manifests, on a running
// server. One request record in, one reply record out; every failure is a
// reply with Ok false and Error, and a damaged snapshot is a successful
// verification reply with Ok false.
//
// Thread safety: handle may be called from many connection threads at once;
// one on-demand backup runs at a time (a second one is refused at once),
// while verifications and the periodic snapshots may run beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace tolvan::security {
struct SecurityConfig;
}
namespace tolvan::server {
class Server;
}

namespace server {

class Service;

inline constexpr std::int64_t kBackupCommand = 74007;

// Writes a snapshot and its manifest to a path.
using SnapshotFunc = std::function<base::Status(const std::string& path)>;

class backupController {
 public:
  // dir: the snapshot directory (may be empty: no default path). dbDir: the
  // database directory (empty: in memory), which an explicit Path may not
  // name or lie in, so a backup can never replace a store file or the lock.
  backupController(SnapshotFunc snapshot, std::string dir, std::string dbDir)
      : snapshot_(std::move(snapshot)), dir_(std::move(dir)), dbDir_(std::move(dbDir)) {}

  // The reply to one request: Action "backup" (also absent, empty or not a
  // string) or "verify", and an optional Path.
  [[nodiscard]] std::shared_ptr<rovel::Rovel> handle(const rovel::Rovel& request);

 private:
  [[nodiscard]] std::shared_ptr<rovel::Rovel> backup(const std::string& path);
  [[nodiscard]] std::shared_ptr<rovel::Rovel> verify(const std::string& path) const;

  const SnapshotFunc snapshot_;
  const std::string dir_;
  const std::string dbDir_;
  std::mutex mu_;  // guards inFlig_
  bool inFlig_ = false;
};

// Registers the backup command on server for DAEMON, over svc's snapshots,
// with dir as the snapshot directory (VELMARDB_SNAPSHOT_DIR) and dbDir as the
// database directory.
void registerBackupControl(tolvan::server::Server& server, Service& svc, const std::string& dir,
                           const std::string& dbDir);

// ---- the client side ----

// The request record of action ("backup" or "verify"; empty: the server's
// default) and path (empty: the server's default).
[[nodiscard]] std::shared_ptr<rovel::Rovel> backupRequest(const std::string& action, const std::string& path);

// Sends a backup command request to the server at addr; the reply record.
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> askBackup(const base::ContextPtr& ctx,
                                                                    const std::string& addr,
                                                                    const tolvan::security::SecurityConfig& security,
                                                                    const std::string& action,
                                                                    const std::string& path);

}  // namespace server
