// Blocking-with-deadline I/O on Unix stream sockets for clients of local
// services: dial a socket path, write all bytes, read an exact count, each
// giving up at a deadline. Descriptors are close-on-exec and non-blocking;
// errors carry the system's text ("Connection timed out" at the deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// A connected socket descriptor (the caller closes it).
[[nodiscard]] Result<int> DialUnix(const std::string& path, SteadyTime deadline);
[[nodiscard]] Status WriteAllUntil(int fd, std::string_view data, SteadyTime deadline);
[[nodiscard]] Status ReadFullUntil(int fd, char* buf, std::size_t len, SteadyTime deadline);
// Reads what is there (at least one byte) or 0 at the peer's end.
[[nodiscard]] Result<std::size_t> ReadSomeUntil(int fd, char* buf, std::size_t len, SteadyTime deadline);

}  // namespace base
