/*
 * Wraps stream sockets for reading, writing, listening and dialing. Listen and Dial split and
 * check the address text, resolve it, and end in a descriptor owned by a Listener or NetConn.
 * Reads go through a read-ahead buffer, while writes go straight to the socket; both consult an
 * atomic closed flag and an atomic deadline, which other threads may change. Closing sets the flag
 * first and then shuts the socket down, so a thread woken by the shutdown can tell a local close
 * from a peer's end of input.
 */
#include "tolvan/stream/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

namespace tolvan::stream {
namespace {

constexpr size_t kReadAhead = 64 * 1024;

base::Error errnoError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// Gives an empty string for families other than IPv4 and IPv6, such as Unix-domain sockets. IPv6
// addresses are put in brackets so that the port's colon stays distinct.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

// Splits "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  // The last colon is the separator, so an IPv6 host needs its brackets: [::1]:80 gives ::1 and
  // 80. An empty host, as in :80, is passed on as it is.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(base::Errorf("address {}: missing port", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(addr.substr(colon + 1))};
}

// The port text is checked here: the resolver takes any digits and keeps
// their low 16 bits, so 99999 would serve on 34463, and an empty port on a
// random one. A listener may ask for 0, any free port; a dialer may not.
base::Status checkPort(std::string_view addr, std::string_view port, bool anyAllowed) {
  const std::string_view range = anyAllowed ? "0 (any free port) or 1 to 65535" : "1 to 65535";
  if (port.empty()) return std::unexpected(base::Errorf("address {}: the port is empty (want {})", addr, range));
  uint32_t v = 0;
  for (char c : port) {
    // Testing v before each digit keeps it from overflowing: it is at most 65535 here, so the next
    // step gives at most 655359. A five-digit 70000 passes the loop and is caught by the range
    // check below it.
    if (c < '0' || c > '9' || v > 65535)
      return std::unexpected(base::Errorf("address {}: port {} is not a port number (want {})", addr, port, range));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535 || (v == 0 && !anyAllowed))
    return std::unexpected(base::Errorf("address {}: port {} is out of range (want {})", addr, port, range));
  return {};
}

}  // namespace

NetConn::NetConn(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // When the peer cannot be determined, the connection still works but has no remote address and
  // is not treated as TCP.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp_ = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
    remote_ = sockaddrText(ss);
  }
  if (tcp_) {
    int one = 1;
    // Turns off the delay that gathers small writes, so a short frame leaves at once instead of
    // waiting for an acknowledgement.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

NetConn::~NetConn() {
  if (fd_ >= 0) ::close(fd_);
}

void NetConn::SetDeadline(std::optional<Clock::time_point> when) {
  // Zero is reserved for no deadline, so a time point at or before the clock's epoch is stored as
  // 1, which counts as long past.
  deadline_.store(when ? std::max<Clock::rep>(1, when->time_since_epoch().count()) : 0);
}

// Blocks until poll reports something on the socket, the deadline passes or poll fails. Flag and
// deadline are read again on each pass. Errors and hang-ups also count as ready, and the recv or
// send that follows reports them.
base::Status NetConn::waitFor(short events) {
  for (;;) {
    if (closed_.load()) return std::unexpected(ErrClosed);
    int timeoutMs = -1;
    Clock::rep d = deadline_.load();
    if (d != 0) {
      auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      if (left <= Clock::duration::zero()) return std::unexpected(ErrTimeout);
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a time-out of 0. The
      // cap keeps the value within an int; a longer wait simply takes another pass.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(errnoError("poll", errno));
  }
}

// Serves buffered bytes first, without looking at the closed flag or the deadline. If a caller
// asks for 5 bytes and 200 have arrived, it gets 5 and the other 195 wait for later calls.
base::Result<size_t> NetConn::ReadSome(char* buf, size_t n) {
  if (n == 0) return 0;
  if (rpos_ < rend_) {
    size_t k = std::min(n, rend_ - rpos_);
    std::memcpy(buf, rbuf_.get() + rpos_, k);
    rpos_ += k;
    return k;
  }
  // A large request is received straight into the caller's memory, which saves a copy. This keeps
  // the byte order because the read-ahead buffer is empty at this point.
  bool direct = n >= kReadAhead;
  if (!direct && !rbuf_) rbuf_ = std::make_unique<char[]>(kReadAhead);
  for (;;) {
    if (closed_.load()) return std::unexpected(ErrClosed);
    if (deadline_.load() != 0) {
      if (auto w = waitFor(POLLIN); !w) return std::unexpected(w.error());
    }
    char* dst = direct ? buf : rbuf_.get();
    size_t cap = direct ? n : kReadAhead;
    ssize_t r = ::recv(fd_, dst, cap, 0);
    if (r > 0) {
      if (direct) return static_cast<size_t>(r);
      rpos_ = 0;
      rend_ = static_cast<size_t>(r);
      size_t k = std::min(n, rend_);
      std::memcpy(buf, rbuf_.get(), k);
      rpos_ = k;
      return k;
    }
    // recv returns 0 both when the peer has finished and after a local shutdown; the flag tells
    // the two apart.
    if (r == 0) return std::unexpected(closed_.load() ? ErrClosed : ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) continue;
    return std::unexpected(closed_.load() ? ErrClosed : errnoError("read", errno));
  }
}

base::Status NetConn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(buf + got, n - got);
    if (!r) {
      // Once some bytes have arrived, the end of input means a truncated item and not a regular
      // end.
      if (got > 0 && base::Is(r.error(), ErrEOF)) return std::unexpected(ErrUnexpectedEOF);
      return std::unexpected(r.error());
    }
    got += *r;
  }
  return {};
}

// Loops over partial sends until all bytes are accepted. On an error the caller does not learn how
// many went out, so the position in the stream is unknown from then on.
base::Result<size_t> NetConn::Write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return std::unexpected(ErrClosed);
    if (deadline_.load() != 0) {
      if (auto w = waitFor(POLLOUT); !w) return std::unexpected(w.error());
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(closed_.load() ? ErrClosed : errnoError("write", errno));
  }
  return done;
}

base::Status NetConn::Close() {
  // The flag must be set before the shutdown, or a woken reader could report the end of input
  // instead of ErrClosed.
  if (closed_.exchange(true)) return {};
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// Leaves the closed flag unset, so a reader blocked here gets ErrEOF and not ErrClosed.
void NetConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Listener ----

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  if (auto st = checkPort(addr, hp->second, true); !st) return std::unexpected(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard address, so an empty host listens on
  // all interfaces. Only the first result is used below.
  int gai = getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return std::unexpected(base::Errorf("listen {}: {}", addr, gai_strerror(gai)));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return std::unexpected(errnoError("socket", errno));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    // Saved at once, since the clean-up calls may overwrite errno.
    int e = errno;
    freeaddrinfo(res);
    ::close(fd);
    return std::unexpected(errnoError(fmt::format("listen {}", addr), e));
  }
  freeaddrinfo(res);
  std::unique_ptr<Listener> l(new Listener(fd));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Read back after the bind, as a request for port 0 gets its real port only there.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l->addr_ = sockaddrText(ss);
  l->port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return l;
}

Listener::~Listener() { ::close(fd_); }

base::Result<std::unique_ptr<NetConn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return std::unexpected(ErrClosed);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<NetConn>(fd);
    // Checked again because Close makes the blocked accept fail with an ordinary error code.
    if (closed_.load()) return std::unexpected(ErrClosed);
    // An aborted connection concerns one client that left before it was accepted; the listener
    // itself is still good.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(errnoError("accept", errno));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a thread blocked in accept without freeing the descriptor under it.
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- Dialing ----

base::Result<std::unique_ptr<NetConn>> Dial(const base::ContextPtr& ctx, std::string_view addr,
                                            std::chrono::milliseconds timeout, const DialControlFunc& control) {
  if (auto e = ctx->Err()) return std::unexpected(*e);
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  if (auto st = checkPort(addr, hp->second, false); !st) return std::unexpected(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return std::unexpected(base::Errorf("dial {}: {}", addr, gai_strerror(gai)));
  base::Error last = base::Errorf("dial {}: no address", addr);
  // One end time for the whole list: an address that is slow to answer uses up the time of those
  // after it.
  auto end = NetConn::Clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    // Runs before connect, while socket options that affect the connection can still be set.
    if (control) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
      auto st = control(ai->ai_family == AF_INET6 ? "tcp6" : "tcp4", sockaddrText(ss), fd);
      if (!st) {
        last = st.error();
        ::close(fd);
        continue;
      }
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = end - NetConn::Clock::now();
        if (auto cl = ctx->TimeLeft(); cl && *cl < left) left = *cl;
        int ms = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of at most 50 ms, so a context that ends is noticed soon although
        // nothing wakes the poll.
        int pr = ::poll(&p, 1, std::min(ms, 50));
        if (pr > 0) {
          int soerr = 0;
          socklen_t sl = sizeof soerr;
          // Writability only says that the attempt is over; SO_ERROR says how. Its value goes into
          // errno, where the common failure path below picks it up.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
          r = soerr == 0 ? 0 : -1;
          errno = soerr;
          break;
        }
        if (ctx->Done() || ms == 0) {
          r = -1;
          errno = ETIMEDOUT;
          break;
        }
      }
    }
    if (r == 0) {
      freeaddrinfo(res);
      int flags = fcntl(fd, F_GETFL);
      // NetConn expects a blocking socket: without a deadline it calls recv and send directly, and
      // on a non-blocking one its EAGAIN retries would spin.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return std::make_unique<NetConn>(fd);
    }
    last = errnoError(fmt::format("dial {}", addr), errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  // An ended context takes precedence over the last address's error, which may only be a
  // consequence of it.
  if (auto e = ctx->Err()) return std::unexpected(*e);
  return std::unexpected(last);
}

base::Result<std::pair<std::unique_ptr<NetConn>, std::unique_ptr<NetConn>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(errnoError("socketpair", errno));
  }
  return std::pair{std::make_unique<NetConn>(fds[0]), std::make_unique<NetConn>(fds[1])};
}

}  // namespace tolvan::stream
