// The database directory lock: an exclusive flock on "velmardb.lock" in the
// database directory that keeps a second server off the directory. It belongs
// to the open file, so it ends when the file is closed or the process dies; a
// second attempt in the same process is refused as well, because it opens the
// file anew. The file is never removed and keeps the last holder's process id.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

inline constexpr std::string_view kLockFileName = "velmardb.lock";

// Unlocks and closes the lock file. Calling it more than once does nothing more.
using ReleaseFunc = std::function<void()>;

// Creates the directory (mode 0750, with its parents) and the lock file (mode
// 0640) when missing, takes the lock without waiting and writes the process id.
// An empty directory (an in-memory database) takes no lock and gives a release
// that does nothing.
[[nodiscard]] base::Result<ReleaseFunc> lockDatabaseDir(const std::string& directory);

}  // namespace server
