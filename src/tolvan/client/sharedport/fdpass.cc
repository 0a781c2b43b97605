/*
 * Moves open sockets between processes as SCM_RIGHTS data on a Unix socket. The receiver tries a
 * non-blocking read first and polls only when nothing is there, so a deadline that has already
 * passed still picks up a message that has arrived. The sender keeps to the same descriptor limit
 * as the receiver's buffer.
 */
#include "tolvan/client/sharedport/fdpass.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace tolvan::sharedport {
namespace {

// Room for a few descriptors: a sender that passes more than one gets all but
// the first closed here rather than left to the kernel's truncation.
constexpr int kMaxPassed = 8;

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

}  // namespace

base::Result<std::unique_ptr<stream::NetConn>> receiveForwardedConn(int fd, base::SteadyTime deadline) {
  char data[1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
  ssize_t n;
  for (;;) {
    // Rebuilt on each turn because recvmsg overwrites the lengths in msghdr.
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptors arrive, leaving no gap in which a fork and exec
    // elsewhere could inherit them.
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n >= 0) {
      std::vector<int> fds;
      if (msg.msg_controllen > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          // The length includes the header. With a 16-byte header, a cmsg_len of 24 gives (24 -
          // 16) / 4 = 2 descriptors.
          size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int f;
            // Copied with memcpy because the data area need not be suitably aligned for int.
            std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            fds.push_back(f);
          }
        }
      }
      if (n == 0 && fds.empty()) return std::unexpected(base::Error::New("read fd message: unexpected EOF"));
      if (msg.msg_controllen == 0) return std::unexpected(base::Error::New("no ancillary data; shared_port did not pass an fd"));
      if (fds.empty()) return std::unexpected(base::Error::New("cmsg did not carry SCM_RIGHTS"));
      // From here this function owns the descriptors, so each return must close or hand over what
      // it holds.
      for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
      int first = fds[0];
      int type = 0;
      socklen_t tl = sizeof type;
      if (::getsockopt(first, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) {
        ::close(first);
        return std::unexpected(base::Errorf("passed descriptor {} is not a stream socket", first));
      }
      int flags = ::fcntl(first, F_GETFL);
      // Status flags belong to the open socket, not to the descriptor, so a copy still held by the
      // sender becomes blocking too.
      if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(first, F_SETFL, flags & ~O_NONBLOCK);
      return std::make_unique<stream::NetConn>(first);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sysError("read fd message", errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(base::Error::New("read fd message: i/o timeout"));
    pollfd p{fd, POLLIN, 0};
    // The cast above truncates, so one is added to avoid waking early: 2.7 ms left polls for 3.
    // The cap keeps the value within int; a longer wait just goes round again.
    int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (pr < 0 && errno != EINTR) return std::unexpected(sysError("poll", errno));
  }
}

base::Status SendDescriptors(int fd, const std::vector<int>& fds) {
  // The upper bound also keeps the memcpy below inside control.
  if (fds.empty() || fds.size() > static_cast<size_t>(kMaxPassed))
    return std::unexpected(base::Errorf("sharedport: cannot pass {} descriptors", fds.size()));
  // A stream socket needs at least one ordinary byte to carry ancillary data.
  char data[1] = {0};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // Sized for the actual count, not for the whole buffer, so no empty trailing header is sent.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(sysError("sendmsg", errno));
  }
}

int CountOpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  // -1 means that the count could not be taken.
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace tolvan::sharedport
