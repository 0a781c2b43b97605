// Reading a whole (small) file through a close-on-exec descriptor, so a
// child program started meanwhile by another thread never inherits it.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// The file's bytes; fails with the system's text ("No such file or
// directory") or when the file holds more than maxBytes.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = std::size_t{64} << 20);

}  // namespace base
