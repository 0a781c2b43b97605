/*
 * Keeps per-job, per-jobqd import positions in memory and mirrors them to one JSON file. New fills
 * the map from the file; Get and Unfinished answer from the map alone, while Set and SetUnfinished
 * change the map and pass all of it to replaceFile through save, under one mutex. Cursors and
 * unfinished marks are entries of the same map, so a single file write can change both.
 */
#include "historyimport/cursors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/read_file.h"

namespace historyimport {
namespace {

// 64 << 20 is 67,108,864 bytes, the bound New passes to base::ReadFile.
constexpr std::size_t kMaxCursorFile = std::size_t{64} << 20;
constexpr std::string_view kUnfinished = "unfinished";

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// ("ab", "c") and ("a", "bc").
std::string key(std::string_view job, std::string_view jobqd) {
  std::string k(job);
  k.push_back('\0');
  k.append(jobqd);
  return k;
}

std::string markKey(std::string_view job, std::string_view jobqd) {
  std::string k = key(job, jobqd);
  k.push_back('\0');
  k.append(kUnfinished);
  return k;
}

base::Error sysErr(std::string_view what, const std::string& path, int err) {
  return base::Error::New(std::string(what) + " " + path + ": " + std::strerror(err));
}


}  // namespace

base::Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysErr("open directory", dir, errno));
  int rc = ::fsync(fd);
  // Taken before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sysErr("sync directory", dir, err));
  return {};
}

std::string encodeCursors(const std::map<std::string, std::string>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  // With the replace handler, invalid UTF-8 is written as U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status replaceFile(const std::string& path, std::string_view prefix, std::string_view data, bool sync) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // A bare name such as "c.json" has no parent path. Using "." keeps the temporary file beside the
  // target, as rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string tmp = dir + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return std::unexpected(sysErr("create temporary file in", dir, errno));
  // Runs on each return below. It copies the name after mkstemp has filled in the X's; once the
  // rename has succeeded that name no longer exists and unlink has nothing to remove.
  struct removeTmp {
    std::string name;
    ~removeTmp() { ::unlink(name.c_str()); }
  } cleanup{tmp};
  std::size_t off = 0;
  // write may take fewer bytes than offered: of 10 bytes, if 4 go out, off becomes 4 and the next
  // call offers 6. EINTR retries with off unchanged.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(sysErr("write", tmp, err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sysErr("sync", tmp, err));
  }
  if (::close(fd) != 0) return std::unexpected(sysErr("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(sysErr("rename onto", path, errno));
  // After a power loss without this the old file could return and the
  // records since be imported twice.
  if (sync) return syncDir(dir);
  return {};
}

base::Result<std::unique_ptr<FileCursors>> FileCursors::New(std::string path) {
  std::unique_ptr<FileCursors> c(new FileCursors(path));
  if (!std::filesystem::exists(path)) return c;
  auto data = base::ReadFile(path, kMaxCursorFile);
  if (!data) return std::unexpected(base::Error::Wrap("history-import: reading cursor file " + path, data.error()));
  // Empty text is not valid JSON, so without this return the parse below would reject it.
  if (data->empty()) return c;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  std::string why;
  if (j.is_discarded()) {
    why = "not JSON";
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        why = "member " + k + " is not a string";
        break;
      }
      c->m_[k] = v.get<std::string>();
    }
  } else if (!j.is_null()) {
    why = std::string("a JSON ") + j.type_name() + ", not an object";
  }
  if (!why.empty()) {
    return std::unexpected(base::Error::Wrap("history-import: parsing cursor file " + path, base::Error::New(why)));
  }
  return c;
}

std::optional<std::string> FileCursors::Get(std::string_view job, std::string_view jobqd) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key(job, jobqd));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

bool FileCursors::Unfinished(std::string_view job, std::string_view jobqd) {
  std::lock_guard lock(mu_);
  return m_.contains(markKey(job, jobqd));
}

base::Status FileCursors::Set(std::string_view job, std::string_view jobqd, std::string_view text) {
  std::lock_guard lock(mu_);
  m_[key(job, jobqd)] = std::string(text);
  // Moving the cursor and dropping the mark go out in the same save, so the file is not written
  // with the new cursor beside the old mark.
  m_.erase(markKey(job, jobqd));
  return save();
}

base::Status FileCursors::SetUnfinished(std::string_view job, std::string_view jobqd, bool on) {
  std::lock_guard lock(mu_);
  const std::string k = markKey(job, jobqd);
  // Asking for the state the map already holds costs no file write.
  if (on == m_.contains(k)) return {};
  if (on) {
    m_[k] = "1";
  } else {
    m_.erase(k);
  }
  return save();
}

base::Status FileCursors::save() { return replaceFile(path_, ".history-import-cursors-", encodeCursors(m_), true); }

}  // namespace historyimport
