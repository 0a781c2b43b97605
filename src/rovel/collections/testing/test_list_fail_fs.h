// A file system for tests that reads the real disk but refuses to list chosen
// directories, as a directory without read permission would (tests run as
// root, whom permissions do not stop).
#pragma once

#include <cerrno>
#include <set>
#include <string>

#include "base/fs.h"

namespace rovel::collections::testing {

// Wraps another base::Fs and answers ListDir itself for the paths in a fixed set; the other calls
// go to the wrapped file system with their arguments and results unchanged. File descriptors and
// mappings therefore belong to the wrapped file system. A refused directory is otherwise
// untouched: opening, renaming or unlinking a file in it by path still reaches the wrapped file
// system.
class ListFailFs final : public base::Fs {
 public:
  // The wrapped file system is held by reference and must outlive this object; the set is taken by
  // value and does not change afterwards.
  explicit ListFailFs(std::set<std::string> refused, base::Fs& real = base::PosixFs())
      : refused_(std::move(refused)), real_(real) {}

  base::Result<std::vector<base::DirEntry>> ListDir(const std::string& dir) override {
    // Paths match as exact strings: with "/s/0" refused, "/s/0/" and "/s/0/x" are still passed on.
    // EACCES lets a caller tell this failure from a missing directory.
    if (refused_.contains(dir)) return std::unexpected(base::SysError("open " + dir, EACCES));
    return real_.ListDir(dir);
  }

  base::Result<int> Open(const std::string& path, unsigned flags, unsigned mode) override {
    return real_.Open(path, flags, mode);
  }
  base::Status Close(int fd) override { return real_.Close(fd); }
  base::Result<std::size_t> ReadAt(int fd, std::uint64_t off, char* dst, std::size_t n) override {
    return real_.ReadAt(fd, off, dst, n);
  }
  base::Status WriteAt(int fd, std::uint64_t off, std::string_view data) override {
    return real_.WriteAt(fd, off, data);
  }
  base::Status Fallocate(int fd, std::uint64_t len) override { return real_.Fallocate(fd, len); }
  base::Status Truncate(int fd, std::uint64_t len) override { return real_.Truncate(fd, len); }
  base::Result<std::uint64_t> FileSize(int fd) override { return real_.FileSize(fd); }
  base::Status Fsync(int fd) override { return real_.Fsync(fd); }
  base::Result<base::Mapping> Map(int fd, std::size_t len, bool writable) override {
    return real_.Map(fd, len, writable);
  }
  base::Status Unmap(base::Mapping m) override { return real_.Unmap(m); }
  base::Status Msync(base::Mapping m, std::size_t off, std::size_t len) override {
    return real_.Msync(m, off, len);
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    return real_.Rename(from, to);
  }
  base::Status Unlink(const std::string& path) override { return real_.Unlink(path); }
  base::Status SyncDir(const std::string& dir) override { return real_.SyncDir(dir); }
  base::Status MkdirAll(const std::string& dir, unsigned mode) override { return real_.MkdirAll(dir, mode); }
  // Ignores the refused set, so a directory that cannot be listed is still reported as present.
  bool Exists(const std::string& path) override { return real_.Exists(path); }
  base::Result<base::FileStat> Stat(const std::string& path) override { return real_.Stat(path); }

 private:
  std::set<std::string> refused_;
  base::Fs& real_;
};

}  // namespace rovel::collections::testing
