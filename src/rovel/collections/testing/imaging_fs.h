// A file system for crash tests: it forwards to a fault file system and
// calls a hook (which takes a crash image) before each call that changes a
// directory, and after each directory sync; a second hook runs before each
// msync.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fault_fs.h"

namespace rovel::collections::testing {

class imagingFs final : public base::Fs {
 public:
  using Hook = std::function<void()>;
  explicit imagingFs(base::FaultFs& f) : f_(f) {}
  void setHook(Hook h) {
    std::lock_guard l(mu_);
    hook_ = std::move(h);
  }
  // Called before each msync (a test may hold a sync pass there).
  void setMsyncHook(Hook h) {
    std::lock_guard l(mu_);
    msyncHook_ = std::move(h);
  }
  base::Result<int> Open(const std::string& path, unsigned flags, unsigned mode) override {
    return f_.Open(path, flags, mode);
  }
  base::Status Close(int fd) override { return f_.Close(fd); }
  base::Result<std::size_t> ReadAt(int fd, std::uint64_t off, char* dst, std::size_t n) override {
    return f_.ReadAt(fd, off, dst, n);
  }
  base::Status WriteAt(int fd, std::uint64_t off, std::string_view data) override { return f_.WriteAt(fd, off, data); }
  base::Status Fallocate(int fd, std::uint64_t len) override { return f_.Fallocate(fd, len); }
  base::Status Truncate(int fd, std::uint64_t len) override { return f_.Truncate(fd, len); }
  base::Result<std::uint64_t> FileSize(int fd) override { return f_.FileSize(fd); }
  base::Status Fsync(int fd) override { return f_.Fsync(fd); }
  base::Result<base::Mapping> Map(int fd, std::size_t len, bool writable) override { return f_.Map(fd, len, writable); }
  base::Status Unmap(base::Mapping m) override { return f_.Unmap(m); }
  base::Status Msync(base::Mapping m, std::size_t off, std::size_t len) override {
    Hook h;
    {
      std::lock_guard l(mu_);
      h = msyncHook_;
    }
    if (h) h();
    return f_.Msync(m, off, len);
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    image();
    return f_.Rename(from, to);
  }
  base::Status Unlink(const std::string& path) override {
    image();
    return f_.Unlink(path);
  }
  base::Status SyncDir(const std::string& dir) override {
    image();
    auto st = f_.SyncDir(dir);
    image();
    return st;
  }
  base::Status MkdirAll(const std::string& dir, unsigned mode) override { return f_.MkdirAll(dir, mode); }
  bool Exists(const std::string& path) override { return f_.Exists(path); }
  base::Result<base::FileStat> Stat(const std::string& path) override { return f_.Stat(path); }
  base::Result<std::vector<base::DirEntry>> ListDir(const std::string& dir) override { return f_.ListDir(dir); }

 private:
  void image() {
    Hook h;
    {
      std::lock_guard l(mu_);
      h = hook_;
    }
    if (h) h();
  }
  base::FaultFs& f_;
  std::mutex mu_;  // guards the hooks
  Hook hook_, msyncHook_;
};

// What a crash at this instant would leave: the durable image of every file
// and the length each file has (a reserved file keeps its blocks).
struct crashFiles {
  std::map<std::string, std::string> files;
  std::map<std::string, std::uint64_t> sizes;
};
inline crashFiles takeCrashFiles(const base::FaultFs& f) {
  crashFiles out;
  out.files = f.DurableImages();
  for (const auto& [path, bytes] : out.files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    out.sizes[path] = ec ? bytes.size() : size;
  }
  return out;
}

// Writes a crash image's files under copy in place of dir (every path lies
// under dir); false when one does not.
inline bool writeCrashImage(const std::string& dir, const std::string& copy, const crashFiles& img) {
  for (const auto& [path, bytes] : img.files) {
    if (!path.starts_with(dir)) return false;
    const std::string to = copy + path.substr(dir.size());
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::ofstream out(to, std::ios::binary);
    out << bytes;
    const auto it = img.sizes.find(path);
    const std::uint64_t size = it == img.sizes.end() ? bytes.size() : it->second;
    if (size > bytes.size()) out << std::string(size - bytes.size(), '\0');
  }
  std::filesystem::create_directories(copy);
  return true;
}

// Holds the next msync, once armed, until released: an imagingFs's msync
// hook, for a test that needs a sync in flight.
class msyncHold {
 public:
  void operator()() {
    std::unique_lock l(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
  }
  void arm() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  void waitHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_; });
  }
  // Whether an msync was held within limit.
  bool waitHeldFor(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards armed_ and held_
  std::condition_variable cv_;
  bool armed_ = false, held_ = false;
};

}  // namespace rovel::collections::testing
