// The velmardb program under a flood of half-open connections: 5,000
// connections from hundreds of loopback source addresses, half of them silent
// and half stopped after two bytes of a frame head, and one sender that
// trickles a valid handshake a byte at a time. A well-behaved client on
// another address connects and is served again and again meanwhile, the
// server's thread count stays small, and SIGTERM still ends it cleanly. Every
// socket and process is closed on every way out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/features.h"
#include "server_fixture.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

constexpr int kHalfOpen = 5000;
// Source addresses of the flood: 127.0.1.1 onwards, none the good client's
// 127.0.0.1 nor the slow sender's.
constexpr int kFloodAddrs = 400;
constexpr const char* kSlowSender = "127.0.0.3";

std::string floodAddr(int i) {
  i %= kFloodAddrs;
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Raises the soft limit of open files to the hard one; whether at least
// `need` are then allowed. The server started afterwards inherits it.
bool raiseFileLimit(rlim_t need, rlim_t* hard) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  *hard = rl.rlim_max;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) return false;
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Descriptors closed together on every way out.
class Sockets {
 public:
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  void add(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

// The bytes a database client sends first: the command number and its
// policy record, as one message. Taken from a real client handshake over a
// socket pair whose server side hangs up after reading them.
std::string firstHandshakeMessage() {
  auto pair = tolvan::stream::SocketPair();
  if (!pair) return "";
  std::shared_ptr<tolvan::stream::NetConn> mine(std::move(pair->first)), theirs(std::move(pair->second));
  std::thread client([theirs] {
    tolvan::stream::Stream st(theirs);
    tolvan::security::SecurityConfig cc;
    cc.AuthMethods = {"CLAIMTOBE"};
    cc.User = "alice";
    cc.Command = velmardb_home::kDBCommand;
    cc.Authentication = "OPTIONAL";
    cc.Encryption = "PREFERRED";
    cc.Integrity = "PREFERRED";
    cc.WantSessionAttrs = dbrpc::ClientSessionAttrNames();
    tolvan::security::Authenticator a(cc, &st);
    (void)a.ClientHandshake(kCtx);
  });
  std::string out;
  for (bool last = false; !last;) {
    char head[tolvan::stream::kFrameHeadLength];
    if (!mine->ReadFull(head, sizeof head)) break;
    auto b = reinterpret_cast<const uint8_t*>(head);
    uint32_t len = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
    std::string payload(len, '\0');
    if (len > tolvan::stream::kMaxFrameLength || !mine->ReadFull(payload.data(), len)) break;
    out.append(head, sizeof head);
    out += payload;
    last = b[0] != 0;
  }
  (void)mine->Close();
  client.join();
  return out;
}

// Sends a valid first message one byte at a time with a pause between
// bytes, on one connection after another, until stopped.
class SlowSender {
 public:
  SlowSender(int port, std::string bytes) : bytes_(std::move(bytes)), thread_([this, port] { run(port); }) {}
  SlowSender(const SlowSender&) = delete;
  SlowSender& operator=(const SlowSender&) = delete;
  ~SlowSender() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int64_t sent() const { return sent_.load(); }

 private:
  void run(int port) {
    for (;;) {
      int fd = velmardb_home::ConnectFrom(kSlowSender, port);
      for (size_t i = 0; fd >= 0 && i < bytes_.size(); i++) {
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, 20ms, [&] { return stop_; })) {
            ::close(fd);
            return;
          }
        }
        if (::send(fd, &bytes_[i], 1, MSG_NOSIGNAL) != 1) break;
        sent_++;
      }
      if (fd >= 0) ::close(fd);
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 20ms, [&] { return stop_; })) return;
    }
  }

  std::string bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

// The Threads: line of /proc/<pid>/status; -1 when unreadable.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connections waiting in the accept queue of the listener on
// 127.0.0.1:port, from /proc/net/tcp; -1 when it is not found.
long acceptQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned localIP = 0, localPort = 0, remIP = 0, remPort = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %X:%X %X:%X %X %lX:%lX", &localIP, &localPort, &remIP, &remPort, &state, &tx,
                    &rx) != 7) {
      continue;
    }
    // 0x0A: listening; the address as the kernel stores it (127.0.0.1 in network order).
    if (state == 0x0A && localPort == static_cast<unsigned>(port) && localIP == 0x0100007F) {
      return static_cast<long>(rx);
    }
  }
  return -1;
}

class ConnectionFlood : public velmardb_home::ServerTest {};

TEST_F(ConnectionFlood, ClientIsServedWhileHalfOpenConnectionsAndASlowSenderAreHeld) {
  rlim_t hard = 0;
  if (!raiseFileLimit(kHalfOpen + 1024, &hard)) {
    GTEST_SKIP() << "the hard limit of open files (" << hard << ") is below " << kHalfOpen + 1024;
  }
  const std::string first = firstHandshakeMessage();
  ASSERT_GT(first.size(), tolvan::stream::kFrameHeadLength);

  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  const int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  const int threadsBefore = threadsOf(p.pid());

  Sockets held;
  for (int i = 0; i < kHalfOpen; i++) {
    int fd = velmardb_home::ConnectFrom(floodAddr(i), port);
    ASSERT_GE(fd, 0) << "connection " << i << " from " << floodAddr(i) << ": " << std::strerror(errno);
    held.add(fd);
    // End flag and the first byte of a length; a refused connection may
    // already be closed, which is no matter here.
    if (i % 2 == 1) (void)::send(fd, "\x01\x00", 2, MSG_NOSIGNAL);
  }
  SlowSender slow(port, first);
  // Every connection has been taken by the server, and the slow sender is
  // part way through its message.
  ASSERT_TRUE(velmardb_home::WaitFor([&] { return acceptQueue(port) == 0; }, 120s))
      << "accept queue " << acceptQueue(port);
  ASSERT_TRUE(velmardb_home::WaitFor([&] { return slow.sent() >= 10; }, 120s));

  for (int i = 0; i < 6; i++) {
    auto good = velmardb_home::Connect(addr_);
    ASSERT_TRUE(good.has_value()) << "new connection " << i << ": " << good.error().message();
    auto tables = dbrpc::Tables(*good, kCtx);
    ASSERT_TRUE(tables.has_value()) << "new connection " << i << ": " << tables.error().message();
  }
  auto tables = dbrpc::Tables(c, kCtx);
  EXPECT_TRUE(tables.has_value()) << tables.error().message();

  const int threads = threadsOf(p.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 200) << "threads before the flood: " << threadsBefore;
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
