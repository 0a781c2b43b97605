// Feeds arbitrary bytes to the reader of the jobqd's address file as the file.
// Nothing may crash or read out of bounds; the address is at most one line of
// at most 64 KiB with its blanks trimmed; a pinned name is never replaced; a
// name from the file's record is never empty or padded with blanks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/ascii.h"
#include "server/jobqdsync/mirrored.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("mirrored_address_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (bool pinned : {false, true}) {
    jobqdsync::mirroredJobqd m{"derived@submit01.example.org", "rule", pinned, path};
    auto [name, address] = m.current();
    if (address.find('\n') != std::string::npos || address.size() > jobqdsync::kAddressLineMax) std::abort();
    if (base::TrimSpace(address) != address) std::abort();
    if (pinned && name != m.name) std::abort();
    if (name != m.name && (name.empty() || base::TrimSpace(name) != name)) std::abort();
  }
  ::close(fd);
  return 0;
}
