/*
 * Takes an flock on a file in the database directory and hands the caller a function that gives it
 * back. lockDatabaseDir creates the directories, opens the file, locks it and then writes the
 * process id, so a refused attempt leaves the holder's id alone. The descriptor then belongs to a
 * HeldLock shared by the returned function and its copies.
 */
#include "server/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/fs.h"

namespace server {
namespace {

// mkdir -p with the given mode for every directory it creates.
int makeDirs(const std::string& path, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 passes over a leading slash: "/a/b" gives "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    // Saved before stat can overwrite errno.
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return ENOTDIR;
    }
    return e;
  }
  return 0;
}

// The held lock file; closing the descriptor ends the lock.
struct HeldLock {
  std::mutex mu;  // guards fd
  int fd = -1;
  void release() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
  }
  // Dropping the last copy of the release function also frees the lock, so the caller must keep it
  // while the database is in use.
  ~HeldLock() { release(); }
};

}  // namespace

base::Result<ReleaseFunc> lockDatabaseDir(const std::string& directory) {
  if (directory.empty()) return ReleaseFunc([] {});
  if (int e = makeDirs(directory, 0750); e != 0) {
    return std::unexpected(base::Error::Wrap(fmt::format("preparing database dir {}", base::Quote(directory)),
                                             base::ErrnoError(e)));
  }
  std::string lockPath = directory;
  if (!lockPath.ends_with('/')) lockPath += '/';
  lockPath += kLockFileName;
  // Opened without O_TRUNC because the lock is not held yet: truncating here would erase the
  // current holder's id.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(
        base::Error::Wrap(fmt::format("opening database lock {}", base::Quote(lockPath)), base::ErrnoError(e)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return std::unexpected(base::Errorf(
          "another velmardb process is already using database dir {} (lock {} is held); refusing to start a "
          "second instance (two daemons on one directory would corrupt it)",
          base::Quote(directory), kLockFileName));
    }
    return std::unexpected(
        base::Error::Wrap(fmt::format("locking database dir {}", base::Quote(directory)), base::ErrnoError(e)));
  }
  // The id is only a hint for the operator; failing to write it does not
  // weaken the lock.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Without the cut a shorter id would leave old digits behind: 99 written over 12345 would keep
  // 45 on a second line.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  auto held = std::make_shared<HeldLock>();
  held->fd = fd;
  return ReleaseFunc([held] { held->release(); });
}

}  // namespace server
