/*
 * Carries out backup and verify requests on a running server and turns each outcome into a reply
 * record. A request goes through handle, which picks the action: backup chooses or checks a target
 * path, runs the snapshot function and reports what the manifest says, while verify checks one
 * file or the whole snapshot directory and counts the results. The one piece of changing state is
 * a flag that admits a single backup at a time. The last functions register the handler on a
 * server and build and send the same request from the client side.
 */
#include "server/backup_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/fs.h"
#include "rovel/record.h"
#include "server/control_record.h"
#include "server/manifest.h"
#include "server/service.h"
#include "server/snapshot.h"
#include "server/verify.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<rovel::Rovel> fail(const std::string& message) {
  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", false);
  r->InsertAttrString("Error", message);
  return r;
}

std::string lastElement(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether something exists at path; a failure to tell other than "does not
// exist" counts as existing, so it is never taken as free.
// path with symbolic links of its existing part resolved and "." and ".."
// folded; empty when that fails.
std::filesystem::path resolved(const std::string& path) {
  // weakly_canonical accepts a path whose last parts do not exist yet, as is usual for a backup
  // about to be written.
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return {};
  return p.lexically_normal();
}

// Whether path is dir or lies under it, after resolving both.
bool within(const std::string& path, const std::string& dir) {
  const auto d = resolved(dir);
  const auto p = resolved(path);
  if (d.empty() || p.empty()) return true;  // cannot tell: refuse rather than risk a store file
  auto di = d.begin();
  auto pi = p.begin();
  // Compares whole path components, not characters: with dir /data/db, the path /data/db/x matches
  // to the end of dir and is inside, while /data/db2/x differs at db2 and is not.
  for (; di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

std::string joinComma(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

}  // namespace

std::shared_ptr<rovel::Rovel> backupController::handle(const rovel::Rovel& request) {
  // A missing Action, or one that is not a string, becomes empty here and then "backup". The
  // comparison is exact, so "Backup" is refused.
  std::string action = request.EvaluateAttrString("Action").value_or("");
  if (action.empty()) action = "backup";
  // Trimming comes first, so a Path of blanks counts as no path and selects the default.
  const std::string path(base::TrimSpace(request.EvaluateAttrString("Path").value_or("")));
  if (action == "backup") return backup(path);
  if (action == "verify") return verify(path);
  return fail(fmt::format("unknown backup action {} (want backup or verify)", base::Quote(action)));
}

std::shared_ptr<rovel::Rovel> backupController::backup(const std::string& explicitPath) {
  std::string path = explicitPath;
  // Declared outside the branch so that the claim lasts until the function returns: the name stays
  // taken while the snapshot is being written, and a periodic snapshot in the same second gets
  // another.
  snapshotPathClaim claim;
  if (path.empty()) {
    if (dir_.empty()) return fail("no snapshot directory is configured (VELMARDB_SNAPSHOT_DIR); pass an explicit Path");
    claim = claimSnapshotPath(dir_, std::chrono::system_clock::now());
    path = claim.path();
  }
  if (!path.starts_with('/')) return fail(fmt::format("Path must be absolute, got {}", base::Quote(path)));
  // An explicit path replaces whatever is there: never a file of the store.
  if (!explicitPath.empty() && !dbDir_.empty() && within(path, dbDir_)) {
    return fail(fmt::format("Path {} is inside the database directory {}; choose a path outside it",
                            base::Quote(path), base::Quote(dbDir_)));
  }
  // Runs after the path checks, so a refused path leaves no new directory behind.
  if (auto st = base::PosixFs().MkdirAll(base::DirName(path), kSnapshotDirMode); !st) return fail(st.error().message());

  {
    // The lock covers only the flag, not the snapshot itself. A second request therefore gets its
    // refusal at once instead of waiting for the first to finish.
    std::lock_guard lock(mu_);
    if (inFlig_) return fail("a backup is already running on this daemon");
    inFlig_ = true;
  }
  const auto start = Clock::now();
  base::Status st = snapshot_(path);
  const auto took = Clock::now() - start;
  {
    std::lock_guard lock(mu_);
    // Cleared before the status is looked at, so a failed snapshot does not block the next backup.
    inFlig_ = false;
  }
  if (!st) return fail(st.error().message());

  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", true);
  r->InsertAttrString("File", path);
  r->InsertAttrFloat("DurationSeconds", std::chrono::duration<double>(took).count());
  // The snapshot has already succeeded, so an unreadable manifest only leaves these attributes
  // out; Ok stays true.
  if (auto m = ReadManifest(path)) {
    r->InsertAttr("Bytes", m->Bytes);
    r->InsertAttrString("SHA256", m->SHA256);
    r->InsertAttrString("Tables", joinComma(m->Tables));
    r->InsertAttrString("SkippedArchives", joinComma(m->SkippedArchives));
  }
  return r;
}

// Takes no lock and leaves the flag alone, so it can run during a backup.
std::shared_ptr<rovel::Rovel> backupController::verify(const std::string& path) const {
  std::vector<VerifyResult> results;
  if (!path.empty()) {
    if (!path.starts_with('/')) return fail(fmt::format("Path must be absolute, got {}", base::Quote(path)));
    // Set only when the check itself could not be made. Damage is reported in the result instead
    // and leads to a normal reply.
    base::Status err;
    VerifyResult one = VerifySnapshot(path, err);
    if (!err) return fail(err.error().message());
    results.push_back(std::move(one));
  } else {
    if (dir_.empty()) return fail("no snapshot directory is configured (VELMARDB_SNAPSHOT_DIR); pass an explicit Path");
    auto all = VerifyDir(dir_);
    if (!all) return fail(all.error().message());
    results = std::move(*all);
  }

  std::int64_t good = 0, bad = 0, unverifiable = 0;
  std::string detail;
  for (const auto& v : results) {
    const std::string name = lastElement(v.File);
    // Without a manifest there is nothing to compare with, so such a file is unverifiable, not
    // damaged. The labels are padded to 13 characters to line up the names.
    if (v.Ok) {
      detail += fmt::format("ok           {} ({} bytes)\n", name, v.Bytes);
      ++good;
    } else if (v.HasManifest) {
      detail += fmt::format("DAMAGED      {}: {}\n", name, v.Problem);
      ++bad;
    } else {
      detail += fmt::format("unverifiable {}: {}\n", name, v.Problem);
      ++unverifiable;
    }
  }
  auto r = rovel::Rovel::New();
  // Only damage makes the reply false: an empty directory, or one with nothing but unverifiable
  // files, gives Ok true.
  r->InsertAttrBool("Ok", bad == 0);
  r->InsertAttr("Checked", static_cast<std::int64_t>(results.size()));
  r->InsertAttr("Good", good);
  r->InsertAttr("Bad", bad);
  r->InsertAttr("Unverifiable", unverifiable);
  r->InsertAttrString("Detail", detail);
  return r;
}

void registerBackupControl(tolvan::server::Server& server, Service& svc, const std::string& dir,
                           const std::string& dbDir) {
  // The handler shares ownership of this one controller, so all requests meet the same flag. svc
  // is held by reference and must outlive the handler's use.
  auto c = std::make_shared<backupController>([&svc](const std::string& p) { return svc.SnapshotToFile(p); }, dir,
                                              dbDir);
  registerControlRecord(server, kBackupCommand, {"DAEMON"}, "backup",
                        [c](const rovel::Rovel& request) { return c->handle(request); });
}

std::shared_ptr<rovel::Rovel> backupRequest(const std::string& action, const std::string& path) {
  auto r = rovel::Rovel::New();
  // Empty arguments are left out of the record, which leaves the choice to the server's defaults.
  if (!action.empty()) r->InsertAttrString("Action", action);
  if (!path.empty()) r->InsertAttrString("Path", path);
  return r;
}

base::Result<std::shared_ptr<rovel::Rovel>> askBackup(const base::ContextPtr& ctx, const std::string& addr,
                                                      const tolvan::security::SecurityConfig& security,
                                                      const std::string& action, const std::string& path) {
  return askControl(ctx, addr, kBackupCommand, security, *backupRequest(action, path));
}

}  // namespace server
