// Where a tailer has read to, saved as a small JSON file so that a restart
// resumes without a rebuild. The job sync's position names the log file by
// device and inode, the byte offset of the first unread line, and the header
// sequence of that log generation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {
class Fs;
}

namespace jobqdsync {

struct fileIdentity {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::int64_t Size = 0;
};
// Same device and inode; the size is not part of the test.
inline bool sameFileIdentity(const fileIdentity& a, const fileIdentity& b) {
  return a.Dev == b.Dev && a.Ino == b.Ino;
}
[[nodiscard]] base::Result<fileIdentity> statIdentity(const std::string& path);

struct jobPosition {
  fileIdentity File;
  std::int64_t Offset = 0;
  std::int64_t Seq = 0;  // 0: no sequence known, left out of the text
};
// {"file":{"dev":64,"ino":77,"size":900},"offset":880,"seq":7}
std::string encode(const jobPosition& p);
// Keys match without regard to case; unknown keys are ignored and missing ones
// are 0; anything else malformed is an error.
[[nodiscard]] base::Result<jobPosition> decodeJobPosition(std::string_view bytes);

class PositionStore {
 public:
  virtual ~PositionStore() = default;
  // The saved bytes, or nullopt when nothing was saved.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> Load() = 0;
  [[nodiscard]] virtual base::Status Save(std::string_view bytes) = 0;
};

// A position file. Save replaces it (temporary file, sync, rename; the
// directory is not synced), creating its directory (mode 0750) when missing.
// A crash leaves the new position, an older one or none, never a torn one;
// since the tables are durable before every save, none names lost writes.
class FileStore final : public PositionStore {
 public:
  explicit FileStore(std::string path);
  FileStore(std::string path, base::Fs& fs);
  base::Result<std::optional<std::string>> Load() override;
  base::Status Save(std::string_view bytes) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  base::Fs* fs_;
};

}  // namespace jobqdsync
