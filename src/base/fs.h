// The storage engine's one door to the disk. Everything the store does to files
// (open, read, write, reserve, map, msync, fsync, rename, unlink, directory sync)
// goes through an Fs, so tests can swap in FaultFs (fault_fs.h), which fails
// chosen calls and can throw away whatever was not made durable.
//
// Errors carry the failing operation and path; the cause is one of the errno
// sentinels below when the errno is one the store acts on (IsDurabilityFailure,
// "file exists", "not supported"), else a plain error with strerror's text.
//
// Every descriptor is opened close-on-exec: the server starts child programs.
// An Fs is safe to use from several threads at once; a descriptor or mapping is
// used by one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Causes for the errno values the store tells apart.
inline const Error ErrIO = Error::Sentinel("input/output error");
inline const Error ErrNoSpace = Error::Sentinel("no space left on device");
inline const Error ErrQuota = Error::Sentinel("disk quota exceeded");
inline const Error ErrExists = Error::Sentinel("file exists");
inline const Error ErrNotFound = Error::Sentinel("no such file or directory");
inline const Error ErrNotSupported = Error::Sentinel("operation not supported");

// The cause for errno value e: a sentinel above, or a new error with strerror's text.
[[nodiscard]] Error ErrnoError(int e);
// context + ": " + the cause for e, e.g. "open /x/seg-1: file exists".
[[nodiscard]] Error SysError(std::string_view context, int e);
// EIO, ENOSPC or EDQUOT anywhere in err's causes: a failed sync that loses data.
[[nodiscard]] bool IsDurabilityFailure(const Error& err);

// A shared mapping of a file's bytes [0, len).
struct Mapping {
  char* addr = nullptr;
  std::size_t len = 0;
};

// Flags of Open, combined with |.
enum OpenFlags : unsigned {
  kRead = 0,            // read-only
  kReadWrite = 1u << 0, // read and write
  kCreate = 1u << 1,    // create when missing
  kExclusive = 1u << 2, // with kCreate: fail with ErrExists when present
  kTruncate = 1u << 3,  // cut to length 0
};

// What a path names, as stat reports it.
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t ino = 0;
  bool hasIno = false;  // the file system gave an inode number
  bool isDir = false;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool isDir = false;
};

class Fs {
 public:
  virtual ~Fs() = default;

  // A descriptor (close-on-exec always).
  [[nodiscard]] virtual Result<int> Open(const std::string& path, unsigned flags,
                                         unsigned mode = 0644) = 0;
  [[nodiscard]] virtual Status Close(int fd) = 0;
  // Reads up to n bytes at off; fewer only at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> ReadAt(int fd, std::uint64_t off, char* dst,
                                                   std::size_t n) = 0;
  // Writes all of data at off.
  [[nodiscard]] virtual Status WriteAt(int fd, std::uint64_t off, std::string_view data) = 0;
  // Reserves blocks for [0, len) (fallocate mode 0); ErrNotSupported when the
  // file system cannot (callers then fall back to Truncate).
  [[nodiscard]] virtual Status Fallocate(int fd, std::uint64_t len) = 0;
  [[nodiscard]] virtual Status Truncate(int fd, std::uint64_t len) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> FileSize(int fd) = 0;
  [[nodiscard]] virtual Status Fsync(int fd) = 0;
  // Maps [0, len) shared, read-write when writable.
  [[nodiscard]] virtual Result<Mapping> Map(int fd, std::size_t len, bool writable) = 0;
  [[nodiscard]] virtual Status Unmap(Mapping m) = 0;
  // Synchronous msync of [off, off + len) of m; off must be page-aligned.
  [[nodiscard]] virtual Status Msync(Mapping m, std::size_t off, std::size_t len) = 0;
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Status Unlink(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  [[nodiscard]] virtual Status SyncDir(const std::string& dir) = 0;
  [[nodiscard]] virtual Status MkdirAll(const std::string& dir, unsigned mode = 0755) = 0;
  [[nodiscard]] virtual bool Exists(const std::string& path) = 0;
  // Size and inode of path; ErrNotFound in the cause when it does not exist.
  // The default opens the file and gives no inode number.
  [[nodiscard]] virtual Result<FileStat> Stat(const std::string& path);
  // The entries of dir other than "." and "..", in name order; ErrNotFound in
  // the cause when dir does not exist.
  [[nodiscard]] virtual Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
    (void)dir;
    return std::unexpected(ErrNotSupported);
  }
};

// The real file system. Process-wide, stateless.
Fs& PosixFs();

// The system page size; msync ranges start at a multiple of it.
std::size_t PageSize();

// The directory part of path ("." when it has none).
std::string DirName(const std::string& path);

// The last part of path, trailing slashes aside (all of it when it has no
// slash; "/" stays "/").
std::string_view BaseName(std::string_view path);

}  // namespace base
