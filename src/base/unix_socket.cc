/*
 * Gives Unix stream sockets blocking calls with a deadline by pairing non-blocking system calls
 * with poll. Dialing, writing and reading wait through one helper, which works out the time left
 * anew for each poll, so retries and partial transfers share one absolute deadline. Failures come
 * back as errors holding the errno's text.
 */
#include "base/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

Error SysError(int err) { return Error::New(std::strerror(err)); }

// The timeout for poll: -1, no limit, for the largest time point, and 0 once the deadline has
// passed. Part milliseconds are dropped, so 2.7 ms left gives 2. With 0, poll still looks once, so
// a descriptor that is already ready succeeds even after the deadline.
int RemainingMs(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// 0 when fd is ready, else an errno (ETIMEDOUT at the deadline).
int WaitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    return 0;
  }
}

}  // namespace

Result<int> DialUnix(const std::string& path, SteadyTime deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because the copy below needs one more byte for the
  // terminator.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(Error::New("socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(SysError(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINPROGRESS || err == EAGAIN) {
      err = WaitFor(fd, POLLOUT, deadline);
      if (err == 0) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      return std::unexpected(SysError(err));
    }
  }
  return fd;
}

// After an error part of the data may have been sent, and how much is not reported, so the caller
// cannot resume the stream.
Status WriteAllUntil(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    if (int err = WaitFor(fd, POLLOUT, deadline)) return std::unexpected(SysError(err));
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Readiness can be gone again by the time of the call; the loop then waits once more under the
    // same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(SysError(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> ReadSomeUntil(int fd, char* buf, std::size_t len, SteadyTime deadline) {
  for (;;) {
    if (int err = WaitFor(fd, POLLIN, deadline)) return std::unexpected(SysError(err));
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(SysError(errno));
    return static_cast<std::size_t>(n);
  }
}

Status ReadFullUntil(int fd, char* buf, std::size_t len, SteadyTime deadline) {
  while (len > 0) {
    VELMAR_ASSIGN_OR_RETURN(std::size_t n, ReadSomeUntil(fd, buf, len, deadline));
    // The peer closed before len bytes came; those already read stay in the buffer.
    if (n == 0) return std::unexpected(Error::New("unexpected EOF"));
    buf += n;
    len -= n;
  }
  return {};
}

}  // namespace base
