// Whole-database snapshot files of the server: their names (which sort by
// time), the pruning of a snapshot directory down to the newest ones, and the
// SHA-256 digest their manifests record.
//
// Every function here is safe to call from several threads at once; a
// Sha256 is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "velmarkit/logging/logger.h"

namespace server {

inline constexpr std::string_view kSnapshotPrefix = "velmardb-";
inline constexpr std::string_view kSnapshotSuffix = ".zuva";
// Snapshot directories are created with this mode.
inline constexpr unsigned kSnapshotDirMode = 0750;

// t in UTC as "20240305T060708Z" (fractions of a second dropped).
[[nodiscard]] std::string compactUTC(std::chrono::system_clock::time_point t);
// "velmardb-" + compactUTC(t) + ".zuva".
[[nodiscard]] std::string SnapshotName(std::chrono::system_clock::time_point t);
// Whether a directory entry's name is a snapshot file's.
[[nodiscard]] bool isSnapshotName(std::string_view name);

// dir joined with SnapshotName(t), or when something exists there (or another
// writer of this process has claimed it) the first free of the names with
// "-1" ... "-999" before ".zuva"; the plain name when all are taken.
[[nodiscard]] std::string uniqueSnapshotPath(const std::string& dir, std::chrono::system_clock::time_point t);

// A snapshot path held for one writer until it is released: the periodic
// snapshots and on-demand backups of one second get names of their own, so
// neither renames its file over the other's and leaves a manifest that does
// not match.
class snapshotPathClaim {
 public:
  snapshotPathClaim() = default;
  snapshotPathClaim(snapshotPathClaim&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  snapshotPathClaim& operator=(snapshotPathClaim&& o) noexcept;
  snapshotPathClaim(const snapshotPathClaim&) = delete;
  snapshotPathClaim& operator=(const snapshotPathClaim&) = delete;
  ~snapshotPathClaim();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend snapshotPathClaim claimSnapshotPath(const std::string&, std::chrono::system_clock::time_point);
  std::string path_;
};

// The path uniqueSnapshotPath chooses, claimed until the result is destroyed.
[[nodiscard]] snapshotPathClaim claimSnapshotPath(const std::string& dir, std::chrono::system_clock::time_point t);

// A record at level on log, or through the process's default log when log is
// null.
template <class... A>
void snapshotLog(velmarkit::logging::Logger* log, int level, std::string_view msg, const A&... kv) {
  if (log != nullptr) {
    if (level >= velmarkit::logging::kLevelWarn) {
      log->Warn(velmarkit::logging::General, msg, kv...);
    } else {
      log->Info(velmarkit::logging::General, msg, kv...);
    }
    return;
  }
  const velmarkit::logging::Arg args[] = {velmarkit::logging::Arg(kv)...};
  velmarkit::logging::EmitDefault(level, msg, args);
}

// The process id in the name of a snapshot's or manifest's temporary file
// ("<snapshot name>[.manifest].tmp.<pid>-<n>"), or none for any other name.
[[nodiscard]] std::optional<std::int64_t> snapshotTempOwner(std::string_view name);
// Removes the temporary files of snapshots and manifests in dir that another
// process (an earlier run stopped mid-write) left; this process's own may be
// in use. Failed removals are logged on log (null: the default log).
void removeSnapshotTemps(const std::string& dir, velmarkit::logging::Logger* log);

// Removes what removeSnapshotTemps removes, then the oldest snapshot files of
// dir (by name) and their manifests until keep remain. The directory is synced first, so no removal can become
// durable before the snapshot that replaces it; a listing or sync failure
// prunes nothing. Failed removals are logged on log (null: the default log).
void pruneSnapshots(const std::string& dir, std::int64_t keep, velmarkit::logging::Logger* log);

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; call once.
  [[nodiscard]] std::string hexDigest();

 private:
  struct ctx;
  std::unique_ptr<ctx> ctx_;
};

// The size and SHA-256 of the file at path, read in large blocks.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};
[[nodiscard]] base::Result<FileDigest> digestFile(const std::string& path);

}  // namespace server
