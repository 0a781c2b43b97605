// The limit a rewrite of stored data is held to: as many bytes written in
// sequence to a new file and synced.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "run_stats.h"

namespace bench {

// Writes bytes of random data to path in 1 MiB writes, then fsyncs, and
// removes the file; milliseconds of the writes and the sync.
inline double syncedWriteMs(const std::string& path, std::uint64_t bytes) {
  std::string chunk(1 << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& ch : chunk) ch = static_cast<char>(rng());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  const double ms = timeMs([&] {
    for (std::uint64_t done = 0; done < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      done += n;
    }
    if (::fsync(fd) != 0) std::abort();
  });
  ::close(fd);
  std::filesystem::remove(path);
  return ms;
}

}  // namespace bench
