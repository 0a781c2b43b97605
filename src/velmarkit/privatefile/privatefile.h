// Owner-only files: the session database and its side files. Every call
// works through a descriptor opened without following a final symbolic link,
// so a link planted at the path can neither redirect the file nor change the
// mode of the file it names.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace velmarkit::privatefile {

// Wrapped by every refusal of a path that is a symbolic link or not a regular file.
inline const base::Error ErrNotRegular = base::Error::Sentinel("privatefile: not a regular file");

// Creates the file when missing (mode `mode`), then sets its mode to `mode`
// whatever the file-creation mask. Refuses a link or a non-regular file.
[[nodiscard]] base::Status Ensure(const std::string& path, mode_t mode);
// The database path, then the paths with "-wal", "-shm" and "-journal" appended.
[[nodiscard]] std::vector<std::string> SQLiteFiles(const std::string& path);
// Ensure on the database file, then the mode of each side file that exists.
// The error joins every failure other than a side file being absent.
[[nodiscard]] base::Status EnsureSQLite(const std::string& path, mode_t mode);

}  // namespace velmarkit::privatefile
