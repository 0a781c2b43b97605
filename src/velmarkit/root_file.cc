/*
 * Opens files under root's rights and reads them whole; only the open runs inside withRoot, while
 * the reads and the close use the plain descriptor afterwards.
 */
#include "velmarkit/root_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmarkit/droppriv/droppriv.h"

namespace velmarkit {

base::Result<int> openAsRoot(const std::string& path, int flags, int* err, droppriv::Manager* privs) {
  droppriv::Manager& m = privs != nullptr ? *privs : droppriv::DefaultManager();
  int fd = -1;
  int openErr = 0;
  auto st = m.withRoot([&]() -> base::Status {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    // errno is saved here because giving the rights back may overwrite it.
    openErr = fd < 0 ? errno : 0;
    return {};
  });
  if (err != nullptr) *err = openErr;
  if (!st) return std::unexpected(st.error());
  if (fd < 0) return std::unexpected(base::Error::Wrap("open " + path, base::Error::New(std::strerror(openErr))));
  return fd;
}

base::Result<std::string> readBounded(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::Wrap("read", base::Error::New(std::strerror(errno))));
    }
    if (n == 0) return out;
    // Checked before the append, so out stays within the limit; a file of exactly the limit
    // passes.
    if (out.size() + static_cast<std::size_t>(n) > kMaxRootFileBytes) return std::unexpected(ErrFileTooLarge);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

base::Result<std::string> readFileAsRoot(const std::string& path, droppriv::Manager* privs) {
  VELMAR_ASSIGN_OR_RETURN(int fd, openAsRoot(path, O_RDONLY, nullptr, privs));
  // The result is kept until the descriptor is closed, on failure as well.
  auto bytes = readBounded(fd);
  ::close(fd);
  return bytes;
}

}  // namespace velmarkit
