/*
 * Names, claims, prunes and digests snapshot files. A writer takes a path with claimSnapshotPath,
 * which picks a name neither on disk nor in a process-wide set of claimed paths, and the claim's
 * destructor takes it out of the set again. Pruning first clears temporaries left by other
 * processes, then deletes by sorted name. One mutex guards the claimed set; the pruning functions
 * do not consult that set.
 */
#include "server/snapshot.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/hex.h"
#include "server/manifest.h"
#include "velmarkit/logging/logger.h"

namespace server {

std::string compactUTC(std::chrono::system_clock::time_point t) {
  // floor, not a truncating cast, so times before 1970 also round down: half a second before the
  // epoch becomes -1, that is 19691231T235959Z.
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2. The zero
  // padding gives each field a fixed width, which makes text order match time order.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string SnapshotName(std::chrono::system_clock::time_point t) {
  return std::string(kSnapshotPrefix) + compactUTC(t) + std::string(kSnapshotSuffix);
}

bool isSnapshotName(std::string_view name) {
  // The text between prefix and suffix is not checked, so numbered names such as
  // "velmardb-20240305T060708Z-1.zuva" count as snapshots too.
  return name.size() >= kSnapshotPrefix.size() + kSnapshotSuffix.size() && name.starts_with(kSnapshotPrefix) &&
         name.ends_with(kSnapshotSuffix);
}

namespace {

bool existsAt(const std::string& path) {
  struct stat sb {};
  // lstat does not follow links, so a dangling symlink counts as existing. Errors other than
  // ENOENT also count, so a path that cannot be examined is treated as taken.
  return ::lstat(path.c_str(), &sb) == 0 || errno != ENOENT;
}

std::mutex gClaimMu;  // guards gClaimed
std::set<std::string>& claimed() {
  static auto* s = new std::set<std::string>;  // never freed: writers may end during exit
  return *s;
}

// Holds gClaimMu.
std::string freePath(const std::string& dir, std::chrono::system_clock::time_point t) {
  // The set is needed besides the disk check, because a claimed path may have no file under its
  // final name yet.
  auto taken = [](const std::string& p) { return claimed().count(p) != 0 || existsAt(p); };
  const std::string name = SnapshotName(t);
  const std::string p0 = dir + "/" + name;
  if (!taken(p0)) return p0;
  // The suffix is cut off so that the number goes before it, which keeps the result a name
  // isSnapshotName accepts.
  const std::string stem = name.substr(0, name.size() - kSnapshotSuffix.size());
  for (int i = 1; i <= 999; ++i) {
    std::string p = fmt::format("{}/{}-{}{}", dir, stem, i, kSnapshotSuffix);
    if (!taken(p)) return p;
  }
  return p0;
}

}  // namespace

// Nothing is reserved here: two calls before a file appears return the same path. Concurrent
// writers need claimSnapshotPath.
std::string uniqueSnapshotPath(const std::string& dir, std::chrono::system_clock::time_point t) {
  std::lock_guard lock(gClaimMu);
  return freePath(dir, t);
}

snapshotPathClaim claimSnapshotPath(const std::string& dir, std::chrono::system_clock::time_point t) {
  snapshotPathClaim c;
  // Choosing and inserting happen under one lock, so two callers cannot pick the same free name.
  // The lock is declared after c so that, if insert throws, it is released before c's destructor
  // locks the same non-recursive mutex.
  std::lock_guard lock(gClaimMu);
  c.path_ = freePath(dir, t);
  claimed().insert(c.path_);
  return c;
}

snapshotPathClaim& snapshotPathClaim::operator=(snapshotPathClaim&& o) noexcept {
  if (this != &o) {
    // The path held so far moves into gone, whose destructor gives up that claim at the end of the
    // block. o is cleared explicitly because a moved-from string need not be empty, and a leftover
    // path would be erased twice.
    snapshotPathClaim gone(std::move(*this));
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

snapshotPathClaim::~snapshotPathClaim() {
  // Default-constructed and moved-from claims have an empty path and own nothing.
  if (path_.empty()) return;
  std::lock_guard lock(gClaimMu);
  claimed().erase(path_);
}

std::optional<std::int64_t> snapshotTempOwner(std::string_view name) {
  const std::size_t at = name.rfind(".tmp.");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view target = name.substr(0, at);
  if (target.ends_with(kManifestSuffix)) target.remove_suffix(kManifestSuffix.size());
  if (!isSnapshotName(target)) return std::nullopt;
  const std::string_view tail = name.substr(at + 5);
  const std::size_t dash = tail.find('-');
  // Digits are required on both sides of the first dash. "12" and "-3" fail here; a second dash
  // fails the digit check in the loop.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size()) return std::nullopt;
  std::int64_t pid = 0;
  // Both numbers must be all digits, but only those before the dash build the pid: "4321-7" gives
  // 4321. The limit is tested after each digit, so pid cannot overflow however long the name is.
  for (std::size_t i = 0; i < tail.size(); i++) {
    if (i == dash) continue;
    if (tail[i] < '0' || tail[i] > '9') return std::nullopt;
    // More digits than a process id has: not a name this server makes.
    if (i < dash && (pid = pid * 10 + (tail[i] - '0')) > 0x7FFFFFFF) return std::nullopt;
  }
  return pid;
}

void removeSnapshotTemps(const std::string& dir, velmarkit::logging::Logger* log) {
  base::Fs& fs = base::PosixFs();
  auto entries = fs.ListDir(dir);
  if (!entries) return;
  const std::int64_t self = ::getpid();
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    auto owner = snapshotTempOwner(e.name);
    // This process's own may belong to a snapshot being written now.
    if (!owner || *owner == self) continue;
    // A file already gone is no failure, since another process may be clearing the same directory.
    if (auto st = fs.Unlink(dir + "/" + e.name); !st && !base::Is(st.error(), base::ErrNotFound)) {
      snapshotLog(log, velmarkit::logging::kLevelWarn, "could not remove an interrupted snapshot's temporary file",
                  "file", e.name, "err", st.error());
    }
  }
}

void pruneSnapshots(const std::string& dir, std::int64_t keep, velmarkit::logging::Logger* log) {
  removeSnapshotTemps(dir, log);
  base::Fs& fs = base::PosixFs();
  auto entries = fs.ListDir(dir);
  if (!entries) return;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.isDir && isSnapshotName(e.name)) names.push_back(e.name);
  }
  // A negative keep acts as 0, which removes all snapshots. It also has to be non-negative before
  // the unsigned cast below.
  if (keep < 0) keep = 0;
  if (names.size() <= static_cast<std::uint64_t>(keep)) return;
  if (auto st = fs.SyncDir(dir); !st) {
    snapshotLog(log, velmarkit::logging::kLevelWarn, "could not prune old snapshots", "dir", dir, "err", st.error());
    return;
  }
  std::sort(names.begin(), names.end());
  // Cuts the newest keep names off the end, leaving the ones to delete: with 9 names and keep 7,
  // the first 2 remain in the list.
  names.resize(names.size() - static_cast<std::size_t>(keep));
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (auto st = fs.Unlink(path); !st) {
      snapshotLog(log, velmarkit::logging::kLevelWarn, "could not prune old snapshot", "file", name, "err", st.error());
      // Leaves the manifest in place, so a snapshot that could not be removed still has its own.
      continue;
    }
    if (auto st = fs.Unlink(path + std::string(kManifestSuffix)); !st && !base::Is(st.error(), base::ErrNotFound)) {
      snapshotLog(log, velmarkit::logging::kLevelWarn, "could not prune old snapshot manifest", "file", name, "err", st.error());
    }
  }
  (void)fs.SyncDir(dir);
}

struct Sha256::ctx {
  // Starts as null so that the destructor is valid even when allocation failed; EVP_MD_CTX_free
  // accepts null.
  EVP_MD_CTX* md = nullptr;
  ~ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Defined here because unique_ptr needs the complete ctx type to delete it, and the header only
// declares it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) (void)EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  (void)EVP_DigestFinal_ex(ctx_->md, out, &n);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(out), n));
}

base::Result<FileDigest> digestFile(const std::string& path) {
  base::Fs& fs = base::PosixFs();
  VELMAR_ASSIGN_OR_RETURN(int fd, fs.Open(path, base::kRead));
  Sha256 sha;
  FileDigest d;
  std::string buf(1 << 20, '\0');
  for (;;) {
    // d.bytes serves as both the running size and the next read offset, so short reads are
    // handled. A read of 0 bytes marks the end of the file.
    auto n = fs.ReadAt(fd, d.bytes, buf.data(), buf.size());
    if (!n) {
      (void)fs.Close(fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    sha.update(std::string_view(buf.data(), *n));
    d.bytes += *n;
  }
  (void)fs.Close(fd);
  d.sha256 = sha.hexDigest();
  return d;
}

}  // namespace server
