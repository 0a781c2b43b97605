/*
 * Takes over each accepted connection from cpp-httplib and sees it through to the close.
 * process_and_close_socket reads the peer's address and asks admit for a place; a refused
 * connection gets a 503 and no request is read. An admitted one runs its requests over a
 * deadlineStream, whose deadline is set anew before each request, and then gives its place back
 * through leave. admit and leave share the counts under mu_ and must be paired: one leave for each
 * admission, none after a refusal.
 */
#include "base/http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Numeric text of an IPv4 or IPv6 address, with the port in host byte order; another family gives
// an empty string and port 0. The text becomes the key of the per-client count.
std::string addressOf(const sockaddr_storage& a, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  *port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    *port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    *port = ntohs(v6.sin6_port);
  }
  return buf;
}

// Milliseconds until t, at least 0, at most cap.
int msUntil(Clock::time_point t, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// True when poll reports anything, a hang-up or socket error included; the recv or send that
// follows then shows which. A time-out or a failed poll gives false.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A socket whose reads end at the request's deadline, whatever arrives on
// the way: a client that sends one byte a second gets no more time than one
// that sends nothing.
class deadlineStream final : public httplib::Stream {
 public:
  deadlineStream(int fd, std::chrono::milliseconds readEach, std::chrono::milliseconds writeEach)
      : fd_(fd), readEach_(readEach), writeEach_(writeEach) {}
  void startRequest(Clock::time_point deadline) { deadline_ = deadline; }

  // Waits for the shorter of the per-read time-out and the time left: with 5 s per read and 1.2 s
  // to the deadline, at most 1200 ms.
  bool is_readable() const override { return waitFor(fd_, POLLIN, msUntil(deadline_, readEach_)); }
  bool is_writable() const override {
    if (!waitFor(fd_, POLLOUT, static_cast<int>(writeEach_.count()))) return false;
    // A peer that has gone leaves the socket writable; a read shows it.
    char c;
    // Peeking leaves the byte for the next read. Only 0, the peer's end of stream, counts as gone;
    // -1 with nothing to read yet is a live connection.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n != 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  // Writes are bounded by the write time-out for each call, not by the request's deadline, so a
  // long answer is not cut off by a limit meant for the request.
  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(fd_, POLLOUT, static_cast<int>(writeEach_.count()))) return -1;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // by default end the process. The result may be less than size.
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // On failure ip and port keep the caller's values, so such connections are counted together
    // under the empty string.
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressOf(a, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressOf(a, &port);
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::chrono::milliseconds readEach_, writeEach_;
  // Until startRequest is called the deadline has already passed, so a read takes only what is
  // there without waiting.
  Clock::time_point deadline_ = Clock::now();
};

// 5 s and 250000 us give 5250 ms; a remainder below a millisecond is dropped.
std::chrono::milliseconds ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

}  // namespace

// Spaces are stripped at the ends only, and one unit letter may follow the digits: "2m" gives 2 *
// 60 = 120, while "30 s" is refused for its inner space. Zero is accepted here; ReadHttpLimits
// rejects it. On false, secs is left untouched.
bool ParseHttpSeconds(const std::string& text, int64_t* secs) {
  std::string t = text;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  int64_t unit = 1;
  if (!t.empty() && (t.back() == 's' || t.back() == 'm')) {
    unit = t.back() == 'm' ? 60 : 1;
    t.pop_back();
  }
  // Nine digits at most keep stoll from throwing and the product with 60 far inside int64_t.
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  *secs = std::stoll(t) * unit;
  return true;
}

GuardedHttpServer::GuardedHttpServer(HttpLimits limits) : limits_(std::move(limits)) {}

int64_t GuardedHttpServer::served() const {
  std::lock_guard l(mu_);
  return total_;
}

// Checks and counts under one lock, so two connections cannot both take the last place. The total
// is checked first, so when both caps are reached the refusal names the total. A cap of 0 or less
// is not enforced.
std::string GuardedHttpServer::admit(const std::string& host) {
  std::lock_guard l(mu_);
  if (limits_.MaxConnections > 0 && total_ >= limits_.MaxConnections) {
    return "the server is serving " + std::to_string(total_) + " connections, its most (" + limits_.SettingPrefix +
           "_MAX_CONNECTIONS = " + std::to_string(limits_.MaxConnections) + "); retry shortly\n";
  }
  int64_t& mine = byPeer_[host];
  if (limits_.MaxConnectionsPerPeer > 0 && mine >= limits_.MaxConnectionsPerPeer) {
    if (mine == 0) byPeer_.erase(host);
    return "your address has " + std::to_string(mine) + " connections open, the most one client may (" +
           limits_.SettingPrefix + "_MAX_CONNECTIONS_PER_PEER = " + std::to_string(limits_.MaxConnectionsPerPeer) +
           ")\n";
  }
  ++mine;
  ++total_;
  return "";
}

void GuardedHttpServer::leave(const std::string& host) {
  std::lock_guard l(mu_);
  --total_;
  // Drops the entry with the address's last connection, so the map holds only addresses being
  // served now and does not grow with every client ever seen.
  if (auto it = byPeer_.find(host); it != byPeer_.end() && --it->second <= 0) byPeer_.erase(it);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  deadlineStream strm(sock, ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_));
  std::string host;
  int port = 0;
  strm.get_remote_ip_and_port(host, port);
  bool ret = false;
  if (std::string refusal = admit(host); !refusal.empty()) {
    const std::string head = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(refusal.size()) + "\r\n\r\n";
    (void)strm.write(head.data(), head.size());
    (void)strm.write(refusal.data(), refusal.size());
  } else {
    const std::chrono::milliseconds idle(keep_alive_timeout_sec_ * 1000);
    const std::chrono::milliseconds whole(limits_.RequestTimeout);
    // With a maximum of 5, left runs from 5 down to 1, and at 1 process_request is told to close
    // the connection. is_running is checked again before each request, so a stopping server takes
    // no further one.
    for (size_t left = keep_alive_max_count_; left > 0 && is_running(); --left) {
      // The first request has its whole time to begin; a later one the
      // keep-alive idle time.
      const bool first = left == keep_alive_max_count_;
      if (!waitFor(sock, POLLIN, static_cast<int>((first ? whole : idle).count()))) break;
      // The clock starts only once bytes are waiting, so time spent idle between requests is not
      // charged to the next one.
      strm.startRequest(Clock::now() + whole);
      bool closed = false;
      ret = process_request(strm, left == 1, closed, [](httplib::Request&) {});
      if (!ret || closed) break;
    }
    // The place is given back before the socket closes, so a client that has seen the close can
    // count on its place being free.
    leave(host);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace base
