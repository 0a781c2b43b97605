/*
 * Drives a GuardedHttpServer over real loopback sockets and checks how its limits are read from
 * settings. The Guarded fixture listens on a free port in its own thread, and each Client connects
 * from a chosen 127.x address, so one machine can play several peers. Tests poll served() before
 * opening the next connection, because admission happens on a server thread some time after
 * connect returns.
 */
#include "base/http_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>
#include <string>
#include <thread>

namespace base {
namespace {

// A plain TCP client from a chosen loopback address.
struct Client {
  int fd = -1;
  // Binding before connect fixes the source address the server counts by; the source port stays 0,
  // so the kernel picks a free one.
  Client(int port, const char* from = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { ::close(fd); }
  // True only when the whole string was accepted. MSG_NOSIGNAL makes a closed connection show up
  // as false instead of a signal that ends the test program.
  bool send(const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // What arrives until the server closes, waiting at most wait.
  std::string readAll(std::chrono::seconds wait = std::chrono::seconds(60)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 100 ms, so the overall limit is checked even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True once the server has closed the connection (a read gives 0 or fails).
  bool closedByServer() {
    pollfd p{fd, POLLIN, 0};
    // No event with a zero time-out means the connection is still open and quiet, so the caller is
    // never held up.
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

class Guarded : public ::testing::Test {
 protected:
  void start(HttpLimits l) {
    l.SettingPrefix = "TEST_HTTP";
    srv_ = std::make_unique<GuardedHttpServer>(l);
    srv_->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
    // Longer than the one-second request limit of the trickling test, so there the per-read
    // time-out cannot be what ends the request.
    srv_->set_read_timeout(5);
    // Binding happens before the thread starts, so the port is known to the test by the time
    // clients are made.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    th_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // stop has to come before join: listen_after_bind returns only once the server is stopped.
    if (srv_) srv_->stop();
    if (th_.joinable()) th_.join();
  }
  std::unique_ptr<GuardedHttpServer> srv_;
  std::thread th_;
  int port_ = 0;
};

// One header byte at a time, each well within the per-read time-out: the
// whole request still has only its fixed time, so the server hangs up while
// the client is still sending.
TEST_F(Guarded, TricklingRequestIsCutOff) {
  HttpLimits l;
  l.RequestTimeout = std::chrono::seconds(1);
  start(l);
  Client c(port_);
  // The blank line that ends the headers is missing, so the request stays incomplete however many
  // bytes follow.
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: a\r\n"));
  bool cut = false;
  // 600 rounds of 100 ms bound the test at about a minute, while the cut is due after about one
  // second.
  for (int i = 0; i < 600 && !cut; ++i) {
    if (!c.send("X")) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut = c.closedByServer();
  }
  EXPECT_TRUE(cut) << "the server kept a trickling request for a minute";
}

TEST_F(Guarded, ConnectionCapsNameTheirSetting) {
  HttpLimits l;
  l.MaxConnectionsPerPeer = 2;
  l.MaxConnections = 3;
  // Long enough that the silent connections keep their places for the whole test instead of timing
  // out and freeing them.
  l.RequestTimeout = std::chrono::seconds(60);
  start(l);
  Client a(port_), b(port_);
  // Both idle ones are admitted before the third arrives.
  while (srv_->served() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client third(port_);
  const std::string refused = third.readAll();
  EXPECT_NE(refused.find("503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("TEST_HTTP_MAX_CONNECTIONS_PER_PEER = 2"), std::string::npos) << refused;

  // Another address still gets its answer.
  Client other(port_, "127.0.0.2");
  // "Connection: close" makes the server hang up after the answer, so readAll returns at once and
  // not at its time limit.
  ASSERT_TRUE(other.send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string ok = other.readAll();
  EXPECT_NE(ok.find("200 OK"), std::string::npos) << ok;

  // The server gave back the place of "other" before closing it, so the count is at 2 again and
  // reaching 3 means this connection is in.
  Client fourth(port_, "127.0.0.3");
  while (srv_->served() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This address has no connection open, so only the total cap can refuse it.
  Client fifth(port_, "127.0.0.4");
  const std::string full = fifth.readAll();
  EXPECT_NE(full.find("TEST_HTTP_MAX_CONNECTIONS = 3"), std::string::npos) << full;
}

// One usable number, one unreadable value and one duration with a unit: 7 is taken, "many" keeps
// the default and reports its key, and "2m" becomes 120 seconds.
TEST(HttpLimits, ReadFromSettings) {
  std::map<std::string, std::string> cfg{{"P_MAX_CONNECTIONS", "7"},
                                         {"P_MAX_CONNECTIONS_PER_PEER", "many"},
                                         {"P_REQUEST_TIMEOUT", "2m"}};
  std::vector<std::string> bad;
  HttpLimits def;
  // A key that is not set yields empty text, which means the default and is not reported as bad.
  auto l = ReadHttpLimits([&](const std::string& k) { return cfg.contains(k) ? cfg[k] : std::string(); }, "P", def,
                          [&](const std::string& k, const std::string&) { bad.push_back(k); });
  EXPECT_EQ(l.MaxConnections, 7);
  EXPECT_EQ(l.MaxConnectionsPerPeer, def.MaxConnectionsPerPeer);
  EXPECT_EQ(l.RequestTimeout, std::chrono::seconds(120));
  EXPECT_EQ(bad, std::vector<std::string>{"P_MAX_CONNECTIONS_PER_PEER"});
  EXPECT_EQ(l.SettingPrefix, "P");
}

}  // namespace
}  // namespace base
