// Crash-safe replacement of a small file: the bytes go to path + ".tmp", which is
// synced and renamed over path, and then the directory is synced. After a crash
// the file holds either the old or the new bytes, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace base {

[[nodiscard]] Status WriteFileAtomic(Fs& fs, const std::string& path, std::string_view data);
// The same with the file mode given (a stale temporary file is removed first, so
// the new file gets this mode).
[[nodiscard]] Status WriteFileAtomic(Fs& fs, const std::string& path, std::string_view data,
                                     unsigned mode);

// The whole file; for small files only (at most max bytes, else an error).
[[nodiscard]] Result<std::string> ReadSmallFile(Fs& fs, const std::string& path,
                                                std::size_t max = 1 << 20);

}  // namespace base
