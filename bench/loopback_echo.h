// A plain TCP echo on 127.0.0.1 for the side-by-side benchmarks: the bytes of
// an answer copied over a loopback socket and nothing else, which is the limit
// a protocol over the same socket can reach. Also a free loopback port.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace bench {

[[noreturn]] inline void EchoFail(const char* what) {
  std::fprintf(stderr, "loopback echo: %s\n", what);
  std::exit(1);
}

inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A request is 12 bytes of header (request size, reply size, 0) and the
// request bytes; the reply is as many bytes as asked, in 64 KiB writes.
struct EchoServer {
  int lfd = -1;
  int port = 0;
  EchoServer() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      EchoFail("echo listen failed");
    }
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] { serve(fd); }).detach();
      }
    }).detach();
  }
  static void serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in, out(64 << 10, 'x');
    for (;;) {
      std::uint32_t h[3];
      if (!ReadAll(fd, reinterpret_cast<char*>(h), sizeof h)) break;
      in.resize(h[0]);
      if (!ReadAll(fd, in.data(), in.size())) break;
      for (std::uint64_t left = h[1]; left > 0;) {
        const size_t n = std::min<std::uint64_t>(left, out.size());
        if (!WriteAll(fd, out.data(), n)) return (void)::close(fd);
        left -= n;
      }
    }
    ::close(fd);
  }
};

inline int DialEcho(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) EchoFail("echo connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Asks for reply bytes and reads them all; false when the echo failed.
inline bool EchoCall(int fd, const std::string& request, std::uint64_t reply, std::string& buf) {
  std::uint32_t h[3] = {static_cast<std::uint32_t>(request.size()), static_cast<std::uint32_t>(reply), 0};
  std::string msg(reinterpret_cast<const char*>(h), sizeof h);
  msg += request;
  if (!WriteAll(fd, msg.data(), msg.size())) return false;
  buf.resize(64 << 10);
  for (std::uint64_t left = reply; left > 0;) {
    const ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()), 0);
    if (r <= 0) return false;
    left -= static_cast<std::uint64_t>(r);
  }
  return true;
}


inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    EchoFail("no free port");
  }
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace bench
