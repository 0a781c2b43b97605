/*
 * Exercises the endpoint over real loopback connections, with one direct test of the address
 * parser. Endpoint starts a server on a free port and waits until it accepts, so a test can send
 * requests straight away. Answers are checked by status and body, and the captured log is searched
 * where a failure shows nowhere else. Results that depend on the server's own thread are mostly
 * polled through eventually(), because startObservability returns before the bind has happened.
 */
#include "server/observability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/timer_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
int freePort() {
  // The port is left at 0 so the kernel picks one, and getsockname reads the choice back. The
  // socket never listens and is closed before returning, which frees the port for the server under
  // test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once the TCP handshake completes, which the kernel does for a listening socket; it does not
// show that a request would be answered.
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls every 10 ms for up to three minutes. The long limit costs time only when the condition
// never holds. The condition runs repeatedly, so it must bear being called again.
template <class F>
bool eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 3min; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A running server with its configuration and captured log. The server is the last member and so
// is destroyed first, closing while the log still exists.
struct Endpoint {
  explicit Endpoint(std::string pprof = "", StatusFunc status = [] { return std::string("opening the catalog: elapsed=1s"); })
      : port(freePort()) {
    cfg.Set("VELMARDB_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(port));
    // An empty argument leaves the setting absent instead of storing an empty value.
    if (!pprof.empty()) cfg.Set("VELMARDB_ENABLE_PPROF", pprof);
    obs = startObservability(cfg, log.log(), std::move(status));
    EXPECT_TRUE(eventually([&] { return connects(port); }));
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    // A profile sends nothing until its sampling ends, up to 60 s later, so the client has to wait
    // longer than that.
    c.set_read_timeout(120, 0);
    return c.Get(path.c_str());
  }
  int port;
  velmarkit::config::Config cfg;
  testing::CapturedLog log;
  obsServer obs;
};

TEST(Observability, NoAddressNoEndpoint) {
  velmarkit::config::Config cfg;
  testing::CapturedLog log;
  // With no address there is no state behind the object, so the calls below return without doing
  // anything, Close twice included.
  obsServer o = startObservability(cfg, log.log(), nullptr);
  EXPECT_FALSE(o);
  o.SetMetrics([](const httplib::Request&) { return HttpAnswer{}; });
  o.Close();
  o.Close();
}

// Both routes answer 503 with the status line at first; a single SetMetrics call turns both to
// 200.
TEST(Observability, PlaceholdersUntilMetricsInstalled) {
  Endpoint e;
  auto m = e.get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 503);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(m->body, "# the catalog is still opening; no table metrics yet\n# opening the catalog: elapsed=1s\n");
  auto s = e.get("/startupz");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 503);
  EXPECT_EQ(s->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s->body, "opening the catalog: elapsed=1s\n");

  e.obs.SetMetrics([](const httplib::Request& req) {
    // Echoing the path shows that the request itself reaches the handler, and the version in the
    // content type shows that the handler's own type is passed on.
    return HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8", "up 1\n# path " + req.path + "\n"};
  });
  m = e.get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(m->body, "up 1\n# path /metrics\n");
  s = e.get("/startupz");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s->body, "catalog open; serving\n");

  auto logs = e.log.Records();
  bool serving = false;
  for (auto& l : logs) serving = serving || l.find("serving Prometheus metrics") != std::string::npos;
  EXPECT_TRUE(serving);
}

TEST(Observability, AbsentStatusSaysOpeningTheCatalog) {
  // A null status function makes the server use its fixed text.
  Endpoint e("", nullptr);
  auto m = e.get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "# the catalog is still opening; no table metrics yet\n# opening the catalog\n");
  auto s = e.get("/startupz");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "opening the catalog\n");
}

TEST(Observability, ExactPathsOnly) {
  Endpoint e("true");
  // "/debug/pprof" lacks the closing slash and so misses the prefix, giving 404.
  // "/debug/pprof/cmdline/x" has the prefix but an unknown name, which gets the route list with
  // 200.
  for (const char* p : {"/metrics/", "/startupzz", "/", "/debug/pprof", "/debug/pprof/cmdline/x"}) {
    auto r = e.get(p);
    ASSERT_TRUE(r) << p;
    // The std::string makes this a comparison of text; two char pointers would compare addresses.
    EXPECT_EQ(r->status, p == std::string("/debug/pprof/cmdline/x") ? 200 : 404) << p;
  }
  // No route restricts the method.
  httplib::Client c("127.0.0.1", e.port);
  auto r = c.Post("/startupz", "", "text/plain");
  ASSERT_TRUE(r);
  // 503 is the route's own answer before the catalog opens, so the POST reached it; an unrouted
  // request would give 404.
  EXPECT_EQ(r->status, 503);
}

TEST(Observability, PprofSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  // Covers the unset switch, two values that leave it off, and accepted values in mixed case and
  // with blanks around them.
  for (const Case& c : {Case{"", false}, Case{"false", false}, Case{"no", false}, Case{"YES", true},
                        Case{" t ", true}, Case{"1", true}, Case{"True", true}}) {
    Endpoint e(c.value);
    auto r = e.get("/debug/pprof/");
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->status, c.on ? 200 : 404) << "'" << c.value << "'";
    auto cmd = e.get("/debug/pprof/cmdline");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->status, c.on ? 200 : 404);
    bool logged = false;
    for (auto& l : e.log.Records())
      logged = logged || l.find("pprof profiling endpoints enabled (VELMARDB_ENABLE_PPROF)") != std::string::npos;
    // The log line must appear when the switch is on and be absent when it is off.
    EXPECT_EQ(logged, c.on) << c.value;
  }
}

TEST(Observability, ProfilingRoutes) {
  Endpoint e("yes");
  // No route is called heap; an unknown name gets the list of routes.
  auto idx = e.get("/debug/pprof/heap");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->status, 200);
  EXPECT_NE(idx->body.find("/debug/pprof/profile"), std::string::npos);

  auto cmd = e.get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  // Compared whole, so the NUL bytes between arguments must survive the trip.
  EXPECT_EQ(cmd->body, base::ReadFile("/proc/self/cmdline").value_or("?"));

  auto tr = e.get("/debug/pprof/trace");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->status, 501);
  EXPECT_EQ(tr->body, "execution traces are not available in this program\n");

  // A function of the shared C library, whose symbols dladdr always sees.
  const auto addr = reinterpret_cast<std::uintptr_t>(&::getpid);
  httplib::Client c("127.0.0.1", e.port);
  // Three tokens: the address, "zz", which is not hexadecimal, and an empty one after the last
  // '+'. Only the first is looked up.
  auto sym = c.Post("/debug/pprof/symbol", fmt::format("{:#x}+zz+", addr), "text/plain");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->status, 200);
  EXPECT_NE(sym->body.find("getpid"), std::string::npos) << sym->body;

  auto bad = e.get("/debug/pprof/profile?seconds=abc");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  std::atomic<bool> stop{false};
  // The profiling timer advances with processor time, so an idle process might yield no samples.
  // The volatile counter keeps the loop from being optimised away.
  std::thread spin([&] {
    volatile std::uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  auto prof = e.get("/debug/pprof/profile?seconds=1");
  stop = true;
  spin.join();
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(prof->body.rfind("# processor profile: ", 0), 0u) << prof->body;
  // The spinning thread spent processor time, so at least one sample.
  EXPECT_GE(std::count(prof->body.begin(), prof->body.end(), '\n'), 2) << prof->body;
}

TEST(Observability, SecondServerOnSameAddressLogsAndGoesOn) {
  Endpoint first;
  testing::CapturedLog log2;
  obsServer second = startObservability(first.cfg, log2.log(), nullptr);
  // The object is truthy although its bind fails, because the state exists before the thread tries
  // the address.
  EXPECT_TRUE(second);
  EXPECT_TRUE(eventually([&] {
    for (auto& l : log2.Records())
      if (l.find("level=ERROR") != std::string::npos && l.find("metrics endpoint failed") != std::string::npos &&
          l.find("err=") != std::string::npos)
        return true;
    return false;
  }));
  second.SetMetrics([](const httplib::Request&) { return HttpAnswer{}; });
  // Both servers live in this process on one address. The second never reached serving, so its
  // Close skips the search for connections and leaves those of the first alone.
  second.Close();
  auto r = first.get("/startupz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

TEST(Observability, MalformedAddressLogsAndGoesOn) {
  velmarkit::config::Config cfg;
  // Without a colon the address cannot be split, so the error is logged before any bind is tried.
  cfg.Set("VELMARDB_METRICS_ADDRESS", "no-port-here");
  testing::CapturedLog log;
  obsServer o = startObservability(cfg, log.log(), nullptr);
  EXPECT_TRUE(eventually([&] {
    for (auto& l : log.Records())
      if (l.find("metrics endpoint failed") != std::string::npos) return true;
    return false;
  }));
  o.Close();
}

TEST(Observability, CloseEndsOpenConnectionsAndInFlightProfile) {
  Endpoint e("1");
  // A connection that has sent half a request header, and a profile that
  // would otherwise run for a minute.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(e.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The blank line that ends a header is missing, so the worker keeps waiting for more. The send
  // below leaves out the terminating NUL.
  const char half[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, half, sizeof half - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof half - 1));
  // The result is ignored because Close may cut the connection before an answer is read.
  std::thread prof([&] { (void)e.get("/debug/pprof/profile?seconds=60"); });
  // Gives the profile time to reach the server, so that Close meets it in progress.
  std::this_thread::sleep_for(200ms);
  e.obs.Close();
  prof.join();
  pollfd p{fd, POLLIN, 0};
  // Bounds the wait at two minutes, so a connection left open fails the test instead of blocking
  // it in recv.
  ASSERT_EQ(::poll(&p, 1, 120000), 1);
  char buf[64];
  // 0 is an orderly end and -1 a reset; a positive count would mean that bytes were sent to an
  // unfinished request.
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !connects(e.port); }));
  // The state is already marked closed, so this second call returns at once.
  e.obs.Close();
}

TEST(Observability, SymbolAddressParsing) {
  struct Case {
    std::string text;
    std::vector<std::uintptr_t> want;
  };
  // In the third text only "0XfF" counts: the others are a blank, a token with a 'g' and a bare
  // prefix. In the fifth, 17 digits are one too many for 64 bits, so only the 1 remains.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"0x10+20", {0x10, 0x20}},
           {"0XfF+ +g1+0x", {0xff}},
           {"+++", {}},
           {"0x10000000000000000+1", {1}},
           {" 0xabc\n", {0xabc}},
       }) {
    EXPECT_EQ(parseSymbolAddresses(c.text), c.want) << c.text;
  }
  EXPECT_EQ(parseSymbolAddresses("1+2+3+4", 2).size(), 2u);
}

// The profiling pages go only to the addresses VELMARDB_PPROF_ALLOW lists
// (loopback when unset); /metrics stays open.
TEST(Observability, PprofOnlyToAllowedAddresses) {
  struct Case {
    const char* allow;
    int status;
  };
  // The client connects from 127.0.0.1. The empty case leaves the variable unset and falls back to
  // loopback; the last list names only other addresses, "::1" among them, so it is refused.
  for (const Case& c : {Case{"", 200}, Case{"127.0.0.1", 200}, Case{"192.0.2.7, ::1", 403}}) {
    velmarkit::config::Config cfg;
    const int port = freePort();
    cfg.Set("VELMARDB_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(port));
    cfg.Set("VELMARDB_ENABLE_PPROF", "yes");
    if (*c.allow) cfg.Set("VELMARDB_PPROF_ALLOW", c.allow);
    testing::CapturedLog log;
    obsServer obs = startObservability(cfg, log.log(), nullptr);
    ASSERT_TRUE(eventually([&] { return connects(port); }));
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Get("/debug/pprof/cmdline");
    ASSERT_TRUE(r) << c.allow;
    EXPECT_EQ(r->status, c.status) << c.allow;
    if (c.status == 403) {
      EXPECT_NE(r->body.find("VELMARDB_PPROF_ALLOW"), std::string::npos);
    }
    auto m = cl.Get("/startupz");
    ASSERT_TRUE(m);
    // Not 403: the list covers the profiling pages alone, and the catalog has not opened yet.
    EXPECT_EQ(m->status, 503);
  }
}

// Forty clients that each send a header line now and then, from one
// address, hold only their share of the workers: a scraper elsewhere is
// still answered while they trickle.
TEST(Observability, SlowClientsLeaveWorkers) {
  Endpoint e;
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(e.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: a\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // Eight bytes every 200 ms keep each connection well inside the 10 s read timeout, so
      // idleness alone does not end it. MSG_NOSIGNAL matters because the server may have closed
      // some of them, and a plain write would raise SIGPIPE.
      for (int fd : slow) (void)::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  auto r = e.get("/startupz");
  stop = true;
  // Joined before the descriptors are closed, so the thread cannot write to a number that has been
  // reused.
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "opening the catalog: elapsed=1s\n");
}


}  // namespace
}  // namespace server
