// Removing directories through the file-system interface. Fs itself has no
// such call; an Fs that can remove directories also implements DirRemover,
// and the real file system can. Removing a directory, like removing a file,
// is durable only once its parent directory is synced.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace base {

class DirRemover {
 public:
  virtual ~DirRemover() = default;
  // Removes an empty directory; ErrNotFound in the cause when it is missing.
  [[nodiscard]] virtual Status RemoveDir(const std::string& dir) = 0;
};

// RemoveDir through fs: the real file system, or an Fs that is a
// DirRemover; ErrNotSupported otherwise.
[[nodiscard]] Status RemoveDir(Fs& fs, const std::string& dir);

// Removes dir and everything below it through fs (entries that are not
// directories, symbolic links included, are unlinked, never followed). A dir
// that does not exist is no failure. Nothing is synced.
[[nodiscard]] Status RemoveAll(Fs& fs, const std::string& dir);

}  // namespace base
