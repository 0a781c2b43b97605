// The bearer token of trace export, read once at start-up from a file that
// only its reader may read or replace. The token is a secret: no error or log
// line ever carries it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velmarkit::droppriv {
class Manager;
}

namespace tracing {

inline constexpr std::size_t kMaxTokenFileBytes = 65536;

// The token held by the file at path, trimmed of surrounding white space.
// The file is opened with root's rights (privs, or the process-wide manager
// when null) without blocking, so a FIFO or device at the path cannot hold up
// start-up; the checks concern the file actually opened. It must be a regular
// file of at most kMaxTokenFileBytes, mode 0600 or stricter, owned by root
// when the process's real or effective user is root and otherwise by the
// effective user, and the token must have no byte of 0x20 or below, nor 0x7F.
[[nodiscard]] base::Result<std::string> ReadTokenFile(const std::string& path,
                                                      velmarkit::droppriv::Manager* privs = nullptr);

// Whether an opened file's status passes: a regular file, no group or other
// permission bits, owned by want (0: root).
[[nodiscard]] base::Status checkTokenFileInfo(const struct stat& info, uid_t want);

}  // namespace tracing
