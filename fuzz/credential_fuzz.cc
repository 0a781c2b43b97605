// Feeds arbitrary bytes as the contents of a credential or signing-key file:
// the bounded reader must return them unchanged, unscrambling must invert
// itself, and the token-expiry check must answer without crashing for any
// token text (a bearer-token file holds one compact JSON Web Token).
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velmarkit/credentials.h"
#include "velmarkit/root_file.h"
#include "velmarkit/signing_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  int fd = ::memfd_create("credential", MFD_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
      auto read = velmarkit::readBounded(fd);
      if (!read || *read != bytes) std::abort();
    }
    ::close(fd);
  }

  std::string plain = velmarkit::unscrambleSigningKey(bytes, velmarkit::kDefaultSigningKeyScramble);
  if (plain.size() != bytes.size() ||
      velmarkit::unscrambleSigningKey(plain, velmarkit::kDefaultSigningKeyScramble) != bytes)
    std::abort();

  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  (void)velmarkit::tokenExpiresWithin(bytes, std::chrono::seconds(30), now);
  // A token file usually ends with a newline; the check sees the text as read.
  std::string::size_type nl = bytes.find('\n');
  if (nl != std::string::npos) (void)velmarkit::tokenExpiresWithin(bytes.substr(0, nl), std::chrono::hours(1), now);
  return 0;
}
