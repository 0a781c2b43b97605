// A stand-in for the SSSD responder, for tests: it listens on a Unix socket
// in a directory of the test's and answers each request with whatever the
// test's handler returns (raw bytes, so malformed replies can be sent too).
// Connections are served one at a time on one thread; the destructor stops it.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sssdclient/client.h"

namespace sssdclient {

class FakeResponder {
 public:
  // command, body -> reply bytes; nullopt closes the connection.
  using Handler = std::function<std::optional<std::string>(std::uint32_t, const std::string&)>;

  FakeResponder(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0) return;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeResponder() {
    if (stop_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) ::close(stop_);
    ::close(listen_);
    ::unlink(path_.c_str());
  }

  [[nodiscard]] std::vector<std::uint32_t> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  [[nodiscard]] int connections() const { return connections_; }

  static std::string Packet(std::uint32_t command, std::uint32_t status, const std::string& body) {
    std::string p = MarshalRequest(command, body);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>((status >> (8 * i)) & 0xff);
    return p;
  }
  static void U32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static std::string UserList(const std::vector<User>& users) {
    std::string b;
    U32(b, static_cast<std::uint32_t>(users.size()));
    U32(b, 0);
    for (const User& u : users) {
      U32(b, u.UID);
      U32(b, u.GID);
      for (const std::string* s : {&u.Name, &u.Passwd, &u.Gecos, &u.HomeDir, &u.Shell}) b += MarshalString(*s);
    }
    return b;
  }
  static std::string GroupList(const Group& g, std::uint32_t count = 1) {
    std::string b;
    U32(b, count);
    U32(b, 0);
    U32(b, g.GID);
    U32(b, static_cast<std::uint32_t>(g.Members.size()));
    b += MarshalString(g.Name) + MarshalString(g.Passwd);
    for (const std::string& m : g.Members) b += MarshalString(m);
    return b;
  }

 private:
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }
  bool ReadN(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      if (!WaitReadable(fd)) return false;
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void Serve() {
    for (;;) {
      if (!WaitReadable(listen_)) return;
      int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      for (;;) {
        std::string header, body;
        if (!ReadN(conn, header, 16)) break;
        std::uint32_t len = 0, cmd = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
        for (int i = 7; i >= 4; --i) cmd = (cmd << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
        if (len < 16 || !ReadN(conn, body, len - 16)) break;
        {
          std::lock_guard lock(mu_);
          commands_.push_back(cmd);
        }
        auto reply = handler_(cmd, body);
        if (!reply) break;
        if (::send(conn, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(conn);
    }
  }

  std::string path_;
  Handler handler_;
  int listen_ = -1;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards commands_
  std::vector<std::uint32_t> commands_;
  std::atomic<int> connections_{0};
};

}  // namespace sssdclient
