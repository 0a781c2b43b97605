// The test network itself: nodes reach each other and the clients' hub, a
// cut drops a pair's packets until healed, a delay moves a node's traffic to
// the slow path, and nothing is left behind.
#include "netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "base/temp_dir.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;

// A listener on addr:port made inside node's namespace (node -1: the hub).
int ListenIn(const Network& n, int node, const std::string& addr, int port) {
  Network::ClientScope in(n, node);
  if (!in.ok()) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection from node's namespace to addr:port completes within
// the limit.
bool ConnectsFrom(const Network& n, int node, const std::string& addr, int port, std::chrono::milliseconds limit) {
  Network::ClientScope in(n, node);
  if (!in.ok()) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

TEST(TestNetwork, CutHealDelayAndTeardown) {
  base::TempDir tmp;
  auto made = Network::Create({.nodes = 3, .delayMs = 50, .dir = tmp.path()});
  if (!made) GTEST_SKIP() << made.error().message();
  Network& n = **made;
  const std::string hubNs = "/run/netns/" + n.nsName(0).substr(0, n.nsName(0).size() - 2) + "h";
  const int l1 = ListenIn(n, 1, n.addr(1), 7001);
  const int l0 = ListenIn(n, 0, n.addr(0), 7000);
  ASSERT_GE(l1, 0);
  ASSERT_GE(l0, 0);
  // A partition only ends by healing, so a short wait tells a dropped
  // connection; a working one gets minutes.
  EXPECT_TRUE(ConnectsFrom(n, 0, n.addr(1), 7001, 120s));
  EXPECT_TRUE(ConnectsFrom(n, -1, n.addr(1), 7001, 120s));
  EXPECT_FALSE(ConnectsFrom(n, 0, "127.0.0.1", 7001, 2s)) << "a node's loopback is its own";

  ASSERT_TRUE(n.isolate(0));
  EXPECT_FALSE(ConnectsFrom(n, 0, n.addr(1), 7001, 2s));
  EXPECT_FALSE(ConnectsFrom(n, 1, n.addr(0), 7000, 2s));
  EXPECT_TRUE(ConnectsFrom(n, -1, n.addr(0), 7000, 120s)) << "clients still reach an isolated node";
  EXPECT_TRUE(ConnectsFrom(n, 2, n.addr(1), 7001, 120s)) << "the other side stays connected";
  ASSERT_TRUE(n.healPartitions());
  EXPECT_TRUE(ConnectsFrom(n, 0, n.addr(1), 7001, 120s));

  ASSERT_TRUE(n.delay(0, true));
  EXPECT_TRUE(n.routedSlow(0, 1));
  EXPECT_TRUE(n.routedSlow(1, 0));
  EXPECT_FALSE(n.routedSlow(1, 2));
  EXPECT_TRUE(ConnectsFrom(n, 0, n.addr(1), 7001, 120s)) << "the slow path carries traffic";
  EXPECT_TRUE(ConnectsFrom(n, 1, n.addr(0), 7000, 120s));
  // A cut holds on the slow path too.
  ASSERT_TRUE(n.cut(0, {1}));
  EXPECT_FALSE(ConnectsFrom(n, 0, n.addr(1), 7001, 2s));
  ASSERT_TRUE(n.healAll());
  EXPECT_FALSE(n.routedSlow(0, 1));
  EXPECT_TRUE(ConnectsFrom(n, 0, n.addr(1), 7001, 120s));
  ::close(l0);
  ::close(l1);

  std::vector<std::string> names;
  for (int i = 0; i < n.size(); i++) names.push_back("/run/netns/" + n.nsName(i));
  made->reset();
  for (const auto& p : names) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_FALSE(std::filesystem::exists(hubNs)) << hubNs;
}

}  // namespace
}  // namespace hatest
