/*
 * Sets file modes by opening each path and changing the mode through the descriptor, so the file
 * that was checked is the file that is changed. Ensure and EnsureSQLite both go through
 * restrictPath; they differ in whether it may create the file and whether absence is an error.
 * EnsureSQLite carries on after a failure and merges the errors it collected.
 */
#include "velmarkit/privatefile/privatefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarkit::privatefile {
namespace {

// Sets the mode through an open descriptor of a regular file. O_NONBLOCK keeps
// a planted FIFO from hanging the open.
base::Status restrictPath(const std::string& path, mode_t mode, int extraFlags, bool missingOk) {
  // With O_CREAT the umask still cuts the mode given here, and an existing file ignores it; the
  // fchmod below settles both cases.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, mode);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT && missingOk) return {};
    // A directory fails the open only with O_CREAT; without it the open succeeds and the S_ISREG
    // check refuses it.
    if (e == EISDIR) {
      return std::unexpected(
          base::Error::WithCauses("privatefile: " + path + " is not a regular file; refusing it", {ErrNotRegular}));
    }
    if (e == ELOOP) {
      return std::unexpected(base::Error::WithCauses(
          "privatefile: " + path + " is a symbolic link; refusing it", {ErrNotRegular}));
    }
    return std::unexpected(base::Error::New("privatefile: open " + path + ": " + std::strerror(e)));
  }
  struct stat st {};
  // Starts as success. The branches below assign it instead of returning, so the descriptor is
  // closed on each path, after errno has been read.
  base::Status result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(base::Error::New("privatefile: stat " + path + ": " + std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(
        base::Error::WithCauses("privatefile: " + path + " is not a regular file; refusing it", {ErrNotRegular}));
  } else if (::fchmod(fd, mode) != 0) {
    result = std::unexpected(base::Error::New("privatefile: chmod " + path + ": " + std::strerror(errno)));
  }
  ::close(fd);
  return result;
}

}  // namespace

base::Status Ensure(const std::string& path, mode_t mode) { return restrictPath(path, mode, O_CREAT, false); }

std::vector<std::string> SQLiteFiles(const std::string& path) {
  return {path, path + "-wal", path + "-shm", path + "-journal"};
}

base::Status EnsureSQLite(const std::string& path, mode_t mode) {
  std::vector<base::Error> errs;
  if (auto s = Ensure(path, mode); !s) errs.push_back(s.error());
  auto files = SQLiteFiles(path);
  // Index 0 is the database, handled above.
  for (size_t i = 1; i < files.size(); i++) {
    if (auto s = restrictPath(files[i], mode, 0, true); !s) errs.push_back(s.error());
  }
  if (errs.empty()) return {};
  // A lone error goes back unchanged, with its own causes.
  if (errs.size() == 1) return std::unexpected(errs[0]);
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.message();
  }
  // Keep ErrNotRegular findable when any part was refused as not regular.
  for (const auto& e : errs) {
    if (base::Is(e, ErrNotRegular)) return std::unexpected(base::Error::WithCauses(text, {e}));
  }
  return std::unexpected(base::Error::New(text));
}

}  // namespace velmarkit::privatefile
