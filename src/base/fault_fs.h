// A file system for tests that wraps a real one (normally PosixFs over a
// temporary directory) and can fail chosen calls and forget what was not made
// durable, so crash states are produced on purpose and then reopened.
//
// Durability model: a file's durable image is what the last Fsync saw, plus
// every range made durable by Msync since. A name created or renamed into since
// the last SyncDir of its directory is not durable. DropUnsynced puts every file
// it knows back to its durable image (bytes past the image are zeroed, the
// length is kept, as a reserved file keeps its blocks) and removes the names
// that were not durable. Call it with no mapping of those files open.
//
// Directories are not modelled unless TrackDirs is called: from then on a
// directory made by MkdirAll or removed by RemoveDir is durable only once its
// parent is synced, and DropUnsynced removes the made ones (with what they
// hold) and brings the removed ones back (empty: the files removed from them
// stay removed, as every Unlink does here).
//
// Thread-safe: one mutex guards the bookkeeping; the wrapped calls run outside it.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/fs_dirs.h"

namespace base {

class FaultFs final : public Fs, public DirRemover {
 public:
  enum class Op {
    kOpen, kRead, kWrite, kFallocate, kTruncate, kFsync, kMap, kMsync, kRename, kUnlink,
    kSyncDir, kRemoveDir, kCount
  };

  explicit FaultFs(Fs& base) : base_(base) {}

  // After `skip` more successful calls of op, every call of op fails with errno err
  // (EIO, ENOSPC, EOPNOTSUPP, ...) until Heal.
  void FailCalls(Op op, int err, int skip = 0);
  void Heal();
  // Calls of op made so far (failed ones included).
  int Calls(Op op) const;

  void DropUnsynced();
  // Models directory creation and removal from now on (see above).
  void TrackDirs();
  // The durable image of every file whose name is durable, by path: what a
  // crash at this instant would leave (consistent with every sync that has
  // returned). Nothing on disk changes.
  std::map<std::string, std::string> DurableImages() const;

  Result<int> Open(const std::string& path, unsigned flags, unsigned mode = 0644) override;
  Status Close(int fd) override;
  Result<std::size_t> ReadAt(int fd, std::uint64_t off, char* dst, std::size_t n) override;
  Status WriteAt(int fd, std::uint64_t off, std::string_view data) override;
  Status Fallocate(int fd, std::uint64_t len) override;
  Status Truncate(int fd, std::uint64_t len) override;
  Result<std::uint64_t> FileSize(int fd) override;
  Status Fsync(int fd) override;
  Result<Mapping> Map(int fd, std::size_t len, bool writable) override;
  Status Unmap(Mapping m) override;
  Status Msync(Mapping m, std::size_t off, std::size_t len) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Unlink(const std::string& path) override;
  Status SyncDir(const std::string& dir) override;
  Status MkdirAll(const std::string& dir, unsigned mode = 0755) override;
  Status RemoveDir(const std::string& dir) override;
  bool Exists(const std::string& path) override;
  Result<FileStat> Stat(const std::string& path) override;
  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override;

 private:
  struct Fault {
    int err = 0;
    int skip = 0;
  };
  // The injected errno for this call of op, or 0.
  int Check(Op op);
  std::string PathOf(int fd);
  void Track(const std::string& path);

  Fs& base_;
  // Guards every member below.
  mutable std::mutex mu_;
  std::array<Fault, static_cast<std::size_t>(Op::kCount)> faults_{};
  std::array<int, static_cast<std::size_t>(Op::kCount)> calls_{};
  std::map<int, std::string> fdPath_;
  std::map<const char*, std::string> mapPath_;
  std::map<std::string, std::string> durable_;  // path -> durable image
  std::set<std::string> pendingNames_;          // names not yet made durable
  // Durable names replaced by a rename whose directory is not synced yet, with
  // the image they held: a crash may keep them.
  std::map<std::string, std::string> replaced_;
  bool trackDirs_ = false;
  std::set<std::string> madeDirs_;     // made, parent not synced since
  std::set<std::string> removedDirs_;  // removed, parent not synced since
};

}  // namespace base
