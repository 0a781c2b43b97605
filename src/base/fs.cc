/*
 * Implements the Fs interface on POSIX system calls and turns errno values into base errors, so
 * callers can test for a kind of failure with Is. Callers reach the one shared Posix instance
 * through PosixFs. Open hands out a descriptor that the other calls take and that the caller must
 * Close. Fs::Stat serves implementations that do not override it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

namespace base {

// An errno outside the list keeps only its strerror text, so recognising one more condition with
// Is takes a new case here.
Error ErrnoError(int e) {
  switch (e) {
    case EIO: return ErrIO;
    case ENOSPC: return ErrNoSpace;
    case EDQUOT: return ErrQuota;
    case EEXIST: return ErrExists;
    case ENOENT: return ErrNotFound;
    case EOPNOTSUPP: return ErrNotSupported;
    case ENOSYS: return ErrNotSupported;
    default: return Error::New(std::strerror(e));
  }
}

Error SysError(std::string_view context, int e) { return Error::Wrap(context, ErrnoError(e)); }

// Groups the failures after which written data may not be on disk: I/O error, full device and
// exhausted quota. Other errors, such as a missing file, give false.
bool IsDurabilityFailure(const Error& err) {
  return Is(err, ErrIO) || Is(err, ErrNoSpace) || Is(err, ErrQuota);
}

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// "a/b" gives "a", "f" gives "." and "/f" gives "/", so the result is never empty.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes go first: "a/b//" becomes "a/b" and gives "b". The root stays "/". The result
// points into path's text and must not outlive it.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

namespace {

std::string Ctx(std::string_view op, std::string_view path) {
  std::string s(op);
  s += ' ';
  s += path;
  return s;
}

class Posix final : public Fs {
 public:
  Result<int> Open(const std::string& path, unsigned flags, unsigned mode) override {
    int f = O_CLOEXEC;
    f |= (flags & kReadWrite) ? O_RDWR : O_RDONLY;
    if (flags & kCreate) f |= O_CREAT;
    if (flags & kExclusive) f |= O_EXCL;
    if (flags & kTruncate) f |= O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(SysError(Ctx("open", path), errno));
    return fd;
  }

  // On Linux the descriptor is already released when close reports EINTR. A retry could close one
  // that another thread has just opened, so EINTR counts as success.
  Status Close(int fd) override {
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(SysError("close", errno));
    return {};
  }

  // Loops because pread may return less than asked. A count below n means the end of the file was
  // reached and is not an error, so callers must check it.
  Result<std::size_t> ReadAt(int fd, std::uint64_t off, char* dst, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("read", errno));
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    return done;
  }

  // Continues after a partial pwrite at off + done; a failure midway leaves the earlier bytes in
  // the file.
  Status WriteAt(int fd, std::uint64_t off, std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t r = ::pwrite(fd, data.data() + done, data.size() - done,
                           static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("write", errno));
      }
      done += static_cast<std::size_t>(r);
    }
    return {};
  }

  Status Fallocate(int fd, std::uint64_t len) override {
    // fallocate refuses a zero length with EINVAL, so that case is answered here. Otherwise the
    // file grows to at least len and never shrinks.
    if (len == 0) return {};
    int r;
    do {
      r = ::fallocate(fd, 0, 0, static_cast<off_t>(len));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return std::unexpected(SysError("fallocate", errno));
    return {};
  }

  Status Truncate(int fd, std::uint64_t len) override {
    if (::ftruncate(fd, static_cast<off_t>(len)) != 0)
      return std::unexpected(SysError("ftruncate", errno));
    return {};
  }

  Result<std::uint64_t> FileSize(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(SysError("fstat", errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status Fsync(int fd) override {
    if (::fsync(fd) != 0) return std::unexpected(SysError("fsync", errno));
    return {};
  }

  Result<Mapping> Map(int fd, std::size_t len, bool writable) override {
    if (len == 0) return std::unexpected(SysError("mmap", EINVAL));
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void* p = ::mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(ErrnoError(errno));
    return Mapping{static_cast<char*>(p), len};
  }

  Status Unmap(Mapping m) override {
    if (m.addr == nullptr) return {};
    if (::munmap(m.addr, m.len) != 0) return std::unexpected(SysError("munmap", errno));
    return {};
  }

  // off must be a multiple of the page size, since msync refuses an unaligned address and nothing
  // is rounded here. MS_SYNC waits for the write to finish.
  Status Msync(Mapping m, std::size_t off, std::size_t len) override {
    if (len == 0) return {};
    if (::msync(m.addr + off, len, MS_SYNC) != 0)
      return std::unexpected(SysError("msync", errno));
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(SysError(Ctx("rename", from), errno));
    return {};
  }

  Status Unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(SysError(Ctx("remove", path), errno));
    return {};
  }

  // Makes created, renamed or removed entries of dir durable; an fsync of the file itself need not
  // cover its directory entry.
  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SysError(Ctx("open directory", dir), errno));
    int r = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (r != 0) return std::unexpected(SysError(Ctx("sync directory", dir), e));
    return {};
  }

  // Creates each prefix in turn: "a/b/c" makes "a", "a/b" and "a/b/c". Searching from pos + 1
  // steps over a leading slash. After the last slash pos is npos, so substr yields the whole path
  // and the loop ends.
  Status MkdirAll(const std::string& dir, unsigned mode) override {
    if (dir.empty()) return {};
    std::string part;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
      pos = dir.find('/', pos + 1);
      part = dir.substr(0, pos);
      if (part.empty()) continue;
      if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return std::unexpected(SysError(Ctx("mkdir", part), errno));
    }
    return {};
  }

  Result<FileStat> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError(Ctx("stat", path), errno));
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                    true, S_ISDIR(st.st_mode)};
  }

  // Any stat failure gives false, a denied search permission included, and a dangling symbolic
  // link counts as absent.
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(SysError(Ctx("list directory", dir), errno));
    std::vector<DirEntry> out;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems leave the type unknown; only then is a stat per entry needed.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::move(name), isDir});
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return std::unexpected(SysError(Ctx("list directory", dir), e));
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
};

}  // namespace

// A listing that succeeds marks a directory. It is tried first because a read-only open may accept
// a directory too. Its error is dropped, so a missing path reports the error of Open. The 0 and
// false stand where Posix gives an inode number and true.
Result<FileStat> Fs::Stat(const std::string& path) {
  if (ListDir(path)) return FileStat{0, 0, false, true};
  auto fd = Open(path, kRead);
  if (!fd) return std::unexpected(fd.error());
  auto size = FileSize(*fd);
  (void)Close(*fd);
  if (!size) return std::unexpected(size.error());
  return FileStat{*size, 0, false, false};
}

Fs& PosixFs() {
  static Posix fs;
  return fs;
}

}  // namespace base
