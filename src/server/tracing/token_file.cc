#include "server/tracing/token_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "velmarkit/root_file.h"

namespace tracing {
namespace {

// The process reads the file as root whenever either id is root's: the
// token is then opened with root's rights.
uid_t requiredOwner() { return ::getuid() == 0 || ::geteuid() == 0 ? 0 : ::geteuid(); }

base::Error fileError(const std::string& path, base::Error cause) { return base::Error::Wrap("token file " + path, std::move(cause)); }

base::Error sysError(int err) { return base::Error::New(std::strerror(err)); }

// Up to limit bytes of fd; one more than limit tells that the file is larger.
base::Result<std::string> readUpTo(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::read(fd, out.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::Wrap("read", sysError(errno)));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

base::Status checkTokenFileInfo(const struct stat& info, uid_t want) {
  if (!S_ISREG(info.st_mode)) return std::unexpected(base::Error::New("not a regular file"));
  const unsigned perm = static_cast<unsigned>(info.st_mode) & 0777u;
  if ((perm & 077u) != 0) {
    return std::unexpected(
        base::Errorf("mode {:#o} grants group or other access; it must be 0600 or stricter", perm));
  }
  if (info.st_uid == want) return {};
  if (want != 0) {
    return std::unexpected(base::Errorf("owned by uid {}; it must be owned by uid {}, which reads it",
                                        static_cast<std::uint64_t>(info.st_uid), static_cast<std::uint64_t>(want)));
  }
  return std::unexpected(
      base::Errorf("owned by uid {}; it must be owned by root, which reads it", static_cast<std::uint64_t>(info.st_uid)));
}

base::Result<std::string> ReadTokenFile(const std::string& path, velmarkit::droppriv::Manager* privs) {
  // Non-blocking: opening a FIFO without a writer would otherwise wait for
  // good. Reads of a regular file ignore the flag.
  auto opened = velmarkit::openAsRoot(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, nullptr, privs);
  if (!opened) return std::unexpected(fileError(path, opened.error()));
  const int fd = *opened;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(fileError(path, base::Error::Wrap("stat", sysError(errno))));
  if (auto st = checkTokenFileInfo(info, requiredOwner()); !st) return std::unexpected(fileError(path, st.error()));

  auto bytes = readUpTo(fd, kMaxTokenFileBytes + 1);
  if (!bytes) return std::unexpected(fileError(path, bytes.error()));
  if (bytes->size() > kMaxTokenFileBytes)
    return std::unexpected(base::Errorf("token file {}: larger than {} bytes", path, kMaxTokenFileBytes));
  const std::string_view token = base::TrimSpace(*bytes);
  if (token.empty()) return std::unexpected(base::Errorf("token file {}: empty", path));
  for (unsigned char c : token) {
    if (c <= 0x20 || c == 0x7F)
      return std::unexpected(base::Errorf("token file {}: token contains whitespace or control characters", path));
  }
  return std::string(token);
}

}  // namespace tracing
