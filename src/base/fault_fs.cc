/*
 * Forwards file calls to a wrapped Fs while counting them, failing chosen ones, and recording
 * which bytes and names would survive a crash. Open and Rename record files as they are first met,
 * Fsync and Msync update their durable images, and SyncDir settles names and directories.
 * DropUnsynced then forces the disk back to that record, while DurableImages only reports it. The
 * maps are shared by all of these and guarded by one mutex, which is released around calls to the
 * wrapped Fs, so the order of bookkeeping and real call matters in many methods.
 */
#include "base/fault_fs.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace base {

// Replaces any earlier fault for op, and skip counts from this call on, whatever Calls says. For
// example, err EIO with skip 2 lets the next two calls pass and fails the third and later ones.
void FaultFs::FailCalls(Op op, int err, int skip) {
  std::lock_guard lock(mu_);
  faults_[static_cast<std::size_t>(op)] = Fault{err, skip};
}

// Clears the faults but keeps the call counts.
void FaultFs::Heal() {
  std::lock_guard lock(mu_);
  faults_.fill(Fault{});
}

int FaultFs::Calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

// Counts the call before deciding its fate, so injected failures are included. The skip is used up
// under the same lock, so concurrent callers cannot share one.
int FaultFs::Check(Op op) {
  std::lock_guard lock(mu_);
  auto i = static_cast<std::size_t>(op);
  calls_[i]++;
  Fault& f = faults_[i];
  if (f.err == 0) return 0;
  if (f.skip > 0) {
    f.skip--;
    return 0;
  }
  return f.err;
}

// Returns a copy, since the entry may change once the lock is released. An empty string means the
// descriptor was not opened through this object.
std::string FaultFs::PathOf(int fd) {
  std::lock_guard lock(mu_);
  auto it = fdPath_.find(fd);
  return it == fdPath_.end() ? std::string() : it->second;
}

// Reads the current bytes of a file that existed before this Fs saw it: they
// count as durable.
void FaultFs::Track(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // A name already known keeps its image; re-reading it here would count unsynced bytes as
    // durable.
    if (durable_.count(path) || pendingNames_.count(path)) return;
  }
  std::string image;
  auto fd = base_.Open(path, kRead);
  if (fd) {
    if (auto size = base_.FileSize(*fd)) {
      image.resize(*size);
      auto n = base_.ReadAt(*fd, 0, image.data(), image.size());
      // Cuts the image to what was actually read; a failed read leaves it empty.
      image.resize(n ? *n : 0);
    }
    (void)base_.Close(*fd);
  }
  std::lock_guard lock(mu_);
  // The lock was released during the read, so another thread may have recorded the path meanwhile;
  // emplace then keeps that entry.
  durable_.emplace(path, std::move(image));
}

Result<int> FaultFs::Open(const std::string& path, unsigned flags, unsigned mode) {
  if (int e = Check(Op::kOpen)) return std::unexpected(SysError("open " + path, e));
  // Existence and old contents must be taken before the real open, which may create the file or
  // truncate it.
  bool existed = base_.Exists(path);
  if (existed) Track(path);
  auto fd = base_.Open(path, flags, mode);
  if (!fd) return fd;
  std::lock_guard lock(mu_);
  fdPath_[*fd] = path;
  if (!existed) {
    // A new file starts with an empty image and a pending name. Fsync alone makes its bytes
    // durable, but the name still waits for SyncDir.
    durable_[path] = std::string();
    pendingNames_.insert(path);
  }
  return fd;
}

Status FaultFs::Close(int fd) {
  {
    // Forget the descriptor before closing it: once closed, its number may be handed to another
    // thread's Open, and a late erase would remove that new entry.
    std::lock_guard lock(mu_);
    fdPath_.erase(fd);
  }
  return base_.Close(fd);
}

Result<std::size_t> FaultFs::ReadAt(int fd, std::uint64_t off, char* dst, std::size_t n) {
  if (int e = Check(Op::kRead)) return std::unexpected(SysError("read", e));
  return base_.ReadAt(fd, off, dst, n);
}

Status FaultFs::WriteAt(int fd, std::uint64_t off, std::string_view data) {
  if (int e = Check(Op::kWrite)) return std::unexpected(SysError("write", e));
  // The durable image is left alone here; it takes in these bytes at a later Fsync or Msync.
  return base_.WriteAt(fd, off, data);
}

Status FaultFs::Fallocate(int fd, std::uint64_t len) {
  if (int e = Check(Op::kFallocate)) return std::unexpected(SysError("fallocate", e));
  return base_.Fallocate(fd, len);
}

Status FaultFs::Truncate(int fd, std::uint64_t len) {
  if (int e = Check(Op::kTruncate)) return std::unexpected(SysError("ftruncate", e));
  return base_.Truncate(fd, len);
}

Result<std::uint64_t> FaultFs::FileSize(int fd) { return base_.FileSize(fd); }

Status FaultFs::Fsync(int fd) {
  if (int e = Check(Op::kFsync)) return std::unexpected(SysError("fsync", e));
  // The real sync must succeed first, or the image would claim bytes that were never made durable.
  VELMAR_TRY(base_.Fsync(fd));
  std::string path = PathOf(fd);
  if (path.empty()) return {};
  VELMAR_ASSIGN_OR_RETURN(auto size, base_.FileSize(fd));
  std::string image(size, '\0');
  VELMAR_ASSIGN_OR_RETURN(auto n, base_.ReadAt(fd, 0, image.data(), image.size()));
  image.resize(n);
  std::lock_guard lock(mu_);
  durable_[path] = std::move(image);
  return {};
}

Result<Mapping> FaultFs::Map(int fd, std::size_t len, bool writable) {
  if (int e = Check(Op::kMap)) return std::unexpected(ErrnoError(e));
  VELMAR_ASSIGN_OR_RETURN(auto m, base_.Map(fd, len, writable));
  std::string path = PathOf(fd);
  std::lock_guard lock(mu_);
  // Mappings are found again by address. An unknown descriptor gives an empty path, which Msync
  // takes as nothing to record.
  mapPath_[m.addr] = path;
  return m;
}

Status FaultFs::Unmap(Mapping m) {
  {
    // As in Close, the entry goes first because the address can be reused as soon as it is
    // unmapped.
    std::lock_guard lock(mu_);
    mapPath_.erase(m.addr);
  }
  return base_.Unmap(m);
}

Status FaultFs::Msync(Mapping m, std::size_t off, std::size_t len) {
  if (int e = Check(Op::kMsync)) return std::unexpected(SysError("msync", e));
  VELMAR_TRY(base_.Msync(m, off, len));
  std::lock_guard lock(mu_);
  auto it = mapPath_.find(m.addr);
  if (it == mapPath_.end() || it->second.empty()) return {};
  std::string& image = durable_[it->second];
  // Grows the image with zeros when the range lies past its end: a 4096-byte image synced at
  // offset 8192 for 4096 bytes becomes 12288 long, with zeros from 4096 to 8191.
  if (image.size() < off + len) image.resize(off + len, '\0');
  std::memcpy(image.data() + off, m.addr + off, len);
  return {};
}

// Moves the image along with the name and keeps what the target durably held. If a is durable and
// b, then c, are renamed onto it with no SyncDir between, replaced_ still holds the first a,
// because the name is pending by the second rename.
Status FaultFs::Rename(const std::string& from, const std::string& to) {
  if (int e = Check(Op::kRename)) return std::unexpected(SysError("rename " + from, e));
  // Both files must be read before the rename, while their old bytes can still be reached by name.
  Track(from);
  if (base_.Exists(to)) Track(to);
  VELMAR_TRY(base_.Rename(from, to));
  std::lock_guard lock(mu_);
  // Until the directory is synced a crash may leave the name it replaced.
  if (auto old = durable_.find(to); old != durable_.end() && !pendingNames_.count(to) &&
                                    !replaced_.count(to))
    replaced_[to] = old->second;
  auto node = durable_.extract(from);
  if (node) {
    node.key() = to;
    // insert does not overwrite an existing key, so the target's old entry has to go first.
    durable_.erase(to);
    durable_.insert(std::move(node));
  }
  pendingNames_.erase(from);
  pendingNames_.insert(to);
  // Open descriptors and mappings follow the file to its new name: what they
  // make durable later is the renamed file's.
  for (auto& [fd, p] : fdPath_)
    if (p == from) p = to;
  for (auto& [addr, p] : mapPath_)
    if (p == from) p = to;
  return {};
}

Status FaultFs::Unlink(const std::string& path) {
  if (int e = Check(Op::kUnlink)) return std::unexpected(SysError("remove " + path, e));
  VELMAR_TRY(base_.Unlink(path));
  std::lock_guard lock(mu_);
  durable_.erase(path);
  pendingNames_.erase(path);
  replaced_.erase(path);
  return {};
}

Status FaultFs::SyncDir(const std::string& dir) {
  if (int e = Check(Op::kSyncDir)) return std::unexpected(SysError("sync directory " + dir, e));
  VELMAR_TRY(base_.SyncDir(dir));
  std::lock_guard lock(mu_);
  // The parent's name is compared as text, so dir must be spelled the way the recorded paths are.
  for (auto* dirs : {&madeDirs_, &removedDirs_})
    for (auto it = dirs->begin(); it != dirs->end();) it = DirName(*it) == dir ? dirs->erase(it) : std::next(it);
  for (auto it = pendingNames_.begin(); it != pendingNames_.end();) {
    if (DirName(*it) == dir) {
      replaced_.erase(*it);
      it = pendingNames_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

void FaultFs::TrackDirs() {
  std::lock_guard lock(mu_);
  trackDirs_ = true;
}

Status FaultFs::MkdirAll(const std::string& dir, unsigned mode) {
  bool track;
  {
    std::lock_guard lock(mu_);
    track = trackDirs_;
  }
  if (!track) return base_.MkdirAll(dir, mode);
  // The levels that do not exist yet are the ones this call makes.
  std::vector<std::string> missing;
  // Must run before the directories are made. With only /t present, /t/a/b yields /t/a/b and then
  // /t/a.
  for (std::string d = dir; !d.empty() && d != "/" && d != "." && !base_.Exists(d); d = DirName(d))
    missing.push_back(d);
  VELMAR_TRY(base_.MkdirAll(dir, mode));
  std::lock_guard lock(mu_);
  for (auto& d : missing) {
    // Making a directory whose removal was never synced restores its durable state, so it belongs
    // in neither set.
    if (!removedDirs_.erase(d)) madeDirs_.insert(std::move(d));
  }
  return {};
}

Status FaultFs::RemoveDir(const std::string& dir) {
  if (int e = Check(Op::kRemoveDir)) return std::unexpected(SysError("remove directory " + dir, e));
  // The qualified name picks the free function; unqualified, it would find this member.
  VELMAR_TRY(base::RemoveDir(base_, dir));
  std::lock_guard lock(mu_);
  // A directory both made and removed since the last sync leaves nothing to undo.
  if (trackDirs_ && !madeDirs_.erase(dir)) removedDirs_.insert(dir);
  return {};
}

bool FaultFs::Exists(const std::string& path) { return base_.Exists(path); }

Result<FileStat> FaultFs::Stat(const std::string& path) { return base_.Stat(path); }

Result<std::vector<DirEntry>> FaultFs::ListDir(const std::string& dir) { return base_.ListDir(dir); }



namespace {
bool under(const std::string& path, const std::string& dir) {
  // The slash check keeps /t/ab from counting as below /t/a, and a directory is not below itself.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}
}  // namespace

std::map<std::string, std::string> FaultFs::DurableImages() const {
  std::lock_guard lock(mu_);
  auto lost = [&](const std::string& path) {
    for (const auto& d : madeDirs_)
      if (under(path, d)) return true;
    return false;
  };
  std::map<std::string, std::string> out;
  for (const auto& [path, image] : durable_)
    if (!pendingNames_.count(path) && !lost(path)) out.emplace(path, image);
  // Rename marks a replaced name pending, so the loop above skipped its new bytes and the old ones
  // are added here.
  for (const auto& [path, image] : replaced_)
    if (!lost(path)) out.emplace(path, image);
  return out;
}

// Takes the pending state out under the lock, repairs the disk without it, then updates durable_
// to match. Failures of single disk steps are ignored and the rest goes on.
void FaultFs::DropUnsynced() {
  std::map<std::string, std::string> durable;
  std::set<std::string> pending;
  std::map<std::string, std::string> replaced;
  std::set<std::string> made;
  std::set<std::string> removed;
  {
    std::lock_guard lock(mu_);
    made.swap(madeDirs_);
    removed.swap(removedDirs_);
    // A directory whose entry is lost takes everything below it along.
    for (const auto& d : made) {
      for (auto* m : {&durable_, &replaced_})
        for (auto it = m->begin(); it != m->end();) it = under(it->first, d) ? m->erase(it) : std::next(it);
      for (auto it = pendingNames_.begin(); it != pendingNames_.end();)
        it = under(*it, d) ? pendingNames_.erase(it) : std::next(it);
    }
    durable = durable_;
    pending.swap(pendingNames_);
    replaced.swap(replaced_);
  }
  // The set is sorted, so a parent comes before its children and takes them along.
  for (const auto& d : made) (void)RemoveAll(base_, d);
  for (const auto& d : removed) (void)base_.MkdirAll(d);
  for (const auto& path : pending) {
    (void)base_.Unlink(path);
    // Otherwise the last loop would write the renamed-in image over a replaced name's restored
    // bytes.
    durable.erase(path);
  }
  // A replaced name comes back with the bytes it held.
  for (auto& [path, image] : replaced) {
    auto fd = base_.Open(path, kReadWrite | kCreate | kTruncate);
    if (!fd) continue;
    (void)base_.WriteAt(*fd, 0, image);
    (void)base_.Fsync(*fd);
    (void)base_.Close(*fd);
  }
  for (const auto& [path, image] : durable) {
    // Opened without kCreate, so a file no longer on disk is not brought back.
    auto fd = base_.Open(path, kReadWrite);
    if (!fd) continue;
    std::uint64_t size = base_.FileSize(*fd).value_or(0);
    std::string bytes = image;
    // An image "abc" for an 8-byte file is written as abc and five zeros, so the length stays 8.
    if (bytes.size() < size) bytes.resize(size, '\0');
    (void)base_.WriteAt(*fd, 0, bytes);
    if (bytes.size() > size) (void)base_.Truncate(*fd, bytes.size());
    (void)base_.Fsync(*fd);
    (void)base_.Close(*fd);
  }
  std::lock_guard lock(mu_);
  // Replaced names are pending too, so this erase must precede the loop that puts their old images
  // back.
  for (const auto& path : pending) durable_.erase(path);
  for (auto& [path, image] : replaced) durable_[path] = std::move(image);
}

}  // namespace base
