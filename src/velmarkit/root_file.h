// Opening and reading files with root's rights, for the root-only files of a
// pool: credential files, token files and signing keys. Root's rights are held
// only for the open itself, on the calling thread (see droppriv). Contents are
// read whole, up to kMaxRootFileBytes.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velmarkit::droppriv {
class Manager;
}

namespace velmarkit {

// Credential and signing-key files are small; anything larger is refused
// rather than read into memory.
inline constexpr std::size_t kMaxRootFileBytes = std::size_t{1} << 20;
inline const base::Error ErrFileTooLarge = base::Error::Sentinel("file is larger than 1048576 bytes");

// A close-on-exec descriptor for path opened with flags under root's rights
// (privs, or the process-wide manager when null). On failure *err holds the
// errno of the open and the error says what failed.
[[nodiscard]] base::Result<int> openAsRoot(const std::string& path, int flags, int* err,
                                           droppriv::Manager* privs = nullptr);

// The whole file, opened with root's rights. A file above the limit gives
// "file is larger than 1048576 bytes".
[[nodiscard]] base::Result<std::string> readFileAsRoot(const std::string& path, droppriv::Manager* privs = nullptr);

// The bytes of an open descriptor up to the limit (the descriptor stays
// open); ErrFileTooLarge past it.
[[nodiscard]] base::Result<std::string> readBounded(int fd);

}  // namespace velmarkit
