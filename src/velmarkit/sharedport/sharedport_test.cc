#include "velmarkit/sharedport/sharedport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "standins.h"
#include "tolvan/client/sharedport/fdpass.h"
#include "tolvan/stream/stream.h"

namespace velmarkit::sharedport {
namespace {

using namespace std::chrono_literals;
using tolvan::sharedport::CountOpenDescriptors;
using tolvan::sharedport::SendDescriptors;

base::SteadyTime soon() { return std::chrono::steady_clock::now() + 5s; }

// Lines logged by a listener, readable from the test thread.
struct LogSink {
  std::mutex mu;  // guards lines
  std::condition_variable cv;
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](const std::string& s) {
      std::lock_guard l(mu);
      lines.push_back(s);
      cv.notify_all();
    };
  }
  std::string waitLine(size_t i = 0) {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return lines.size() > i; });
    return lines.size() > i ? lines[i] : std::string();
  }
  size_t count() {
    std::lock_guard l(mu);
    return lines.size();
  }
};

std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string head(uint32_t len) {
  std::string h(5, '\0');
  h[0] = 1;
  h[1] = static_cast<char>(len >> 24);
  h[2] = static_cast<char>(len >> 16);
  h[3] = static_cast<char>(len >> 8);
  h[4] = static_cast<char>(len);
  return h;
}

const std::string kPassHead = head(8) + be64(76);

int dialUnixPath(const std::string& path) {
  auto fd = base::DialUnix(path, soon());
  EXPECT_TRUE(fd) << fd.error().message();
  return fd ? *fd : -1;
}

// True when the peer of `fd` has closed its end.
bool peerClosed(int fd) {
  char b;
  auto n = base::ReadSomeUntil(fd, &b, 1, soon());
  return n && *n == 0;
}

// The count of open descriptors once the other threads have settled on
// `want` (the front end and the handlers close theirs just after the exchange).
// The open descriptors once at most want remain (or after two seconds): one
// still closing from an earlier exchange may have been counted in want.
int settledDescriptors(int want) {
  int n = CountOpenDescriptors();
  for (int i = 0; i < 200 && n > want; ++i) {
    std::this_thread::sleep_for(10ms);
    n = CountOpenDescriptors();
  }
  return n;
}

// A listening Unix-domain socket at `path`, opened without close-on-exec as an
// inherited one would be.
int unixListener(const std::string& path, bool listen = true) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  if (listen) {
    EXPECT_EQ(::listen(s, 16), 0);
  }
  return s;
}

class SharedPortListenerTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  std::string path(const std::string& id = "velmar") { return dir_.path() + "/" + id; }

  void roundTrip(Listener& l, tolvan::standins::FrontEnd& front, const std::string& id, const std::string& text) {
    auto r = tolvan::standins::EchoViaFrontEnd(l, front.Addr(), id, text);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(SharedPortListenerTest, FrontEndPassesConnections) {
  tolvan::standins::FrontEnd front(dir_.path() + "/sub/dir");
  auto l = Listener::Listen(dir_.path() + "/sub/dir/velmar");
  ASSERT_TRUE(l) << l.error().message();
  for (std::string d : {dir_.path() + "/sub", dir_.path() + "/sub/dir", dir_.path() + "/sub/dir/velmar"}) {
    struct stat sb;
    ASSERT_EQ(::stat(d.c_str(), &sb), 0) << d;
    EXPECT_EQ(sb.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ((*l)->SocketPath(), dir_.path() + "/sub/dir/velmar");
  EXPECT_EQ((*l)->Addr(), dir_.path() + "/sub/dir/velmar");
  for (int i = 0; i < 3; ++i) roundTrip(**l, front, "velmar", "hello " + std::to_string(i));
  EXPECT_EQ(front.requests(), 3);
}

TEST_F(SharedPortListenerTest, MalformedExchangeCostsOnlyItself) {
  // What a broken front end sends; the pipe case passes a descriptor that is
  // no socket. The log line is what the listener reports for it.
  struct Case {
    std::string name;
    std::string bytes;
    int pass;  // 0 none, 1 a pipe, 2 a datagram socket
    std::string log;
  };
  const Case cases[] = {
      {"length 0", head(0), 0, "sharedport: unexpected TOLVAN frame length 0"},
      {"length 65", head(65), 0, "sharedport: unexpected TOLVAN frame length 65"},
      {"4-byte int", head(4) + std::string("\0\0\0L", 4), 0, "sharedport: expected 8-byte int payload, got 4"},
      {"64 bytes", head(64) + std::string(64, 'x'), 0, "sharedport: expected 8-byte int payload, got 64"},
      {"connect command", head(8) + be64(75), 0,
       "sharedport: unexpected command 75; want SHARED_PORT_PASS_SOCK (76)"},
      {"short payload", head(8) + "abc", 0, "sharedport: read TOLVAN frame payload: "},
      {"no descriptor", kPassHead + "x", 0,
       "sharedport: receive fd: no ancillary data; shared_port did not pass an fd"},
      {"pipe", kPassHead, 1, "sharedport: receive fd: passed descriptor "},
      {"datagram", kPassHead, 2, "sharedport: receive fd: passed descriptor "},
  };
  tolvan::standins::FrontEnd front(dir_.path());
  LogSink log;
  auto l = Listener::Listen(path(), {.timeout = 2s, .logf = log.func()}).value();
  // The first exchange opens what the listener and front end keep for later
  // ones, so descriptors are counted from after it.
  roundTrip(*l, front, "velmar", "warm-up");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    int before = CountOpenDescriptors();
    int fe = dialUnixPath(path());
    ASSERT_TRUE(base::WriteAllUntil(fe, c.bytes, soon()));
    if (c.pass == 1) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      ASSERT_TRUE(SendDescriptors(fe, {p[0]}));
      ::close(p[0]);
      ::close(p[1]);
    } else if (c.pass == 2) {
      int p[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, p), 0);
      ASSERT_TRUE(SendDescriptors(fe, {p[0]}));
      ::close(p[0]);
      ::close(p[1]);
    } else if (c.name == "short payload") {
      ::shutdown(fe, SHUT_WR);
    }
    std::string line = log.waitLine(i);
    EXPECT_EQ(line.substr(0, c.log.size()), c.log);
    EXPECT_TRUE(peerClosed(fe));
    ::close(fe);
    // The listener goes on, and the refused exchange kept no descriptor.
    roundTrip(*l, front, "velmar", "after " + c.name);
    EXPECT_LE(settledDescriptors(before), before);
  }
  EXPECT_EQ(log.count(), std::size(cases));
}

TEST_F(SharedPortListenerTest, SilentFrontEndIsCutOffAtTheDeadline) {
  LogSink log;
  auto l = Listener::Listen(path(), {.timeout = 200ms, .logf = log.func()}).value();
  int silent = dialUnixPath(path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peerClosed(silent));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(log.waitLine().rfind("sharedport: read TOLVAN frame header: ", 0), 0u) << log.waitLine();
  ::close(silent);
}

TEST_F(SharedPortListenerTest, CloseWaitsForHandlersAndLeavesNoDescriptor) {
  int before = CountOpenDescriptors();
  LogSink log;
  auto l = Listener::Listen(path(), {.logf = log.func()}).value();
  std::vector<int> keep;
  // Three connections passed and never accepted: their handlers wait at the hand-over.
  for (int i = 0; i < 3; ++i) {
    int p[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    int fe = dialUnixPath(path());
    ASSERT_TRUE(base::WriteAllUntil(fe, kPassHead, soon()));
    ASSERT_TRUE(SendDescriptors(fe, {p[1]}));
    ::close(p[1]);
    keep.push_back(fe);
    keep.push_back(p[0]);
  }
  // Two stalled exchanges, one before the head and one before the descriptor:
  // Close cuts them rather than waiting out the 10 s deadline.
  int stalled = dialUnixPath(path());
  int half = dialUnixPath(path());
  ASSERT_TRUE(base::WriteAllUntil(half, kPassHead, soon()));
  std::this_thread::sleep_for(100ms);  // let the handlers reach their waits

  auto start = std::chrono::steady_clock::now();
  l->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(log.count(), 0u) << log.waitLine();
  // Every passed connection that Accept did not take was closed by the listener.
  for (size_t i = 1; i < keep.size(); i += 2) EXPECT_TRUE(peerClosed(keep[i]));
  EXPECT_TRUE(peerClosed(stalled));
  EXPECT_TRUE(peerClosed(half));
  for (int fd : keep) ::close(fd);
  ::close(stalled);
  ::close(half);
  // Descriptors are released by Close itself, not only when the object goes.
  EXPECT_EQ(CountOpenDescriptors(), before);
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  auto after = l->Accept();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sharedport: listener closed");
  EXPECT_TRUE(base::Is(after.error(), ErrListenerClosed));
}

TEST_F(SharedPortListenerTest, CloseTwiceRemovesTheSocketOnce) {
  auto l = Listener::Listen(path()).value();
  l->Close();
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  // Another listener now owns the path; a second Close of the first leaves it.
  auto other = Listener::Listen(path()).value();
  l->Close();
  EXPECT_EQ(::access(path().c_str(), F_OK), 0);
  EXPECT_EQ(l->Accept().error().message(), "sharedport: listener closed");
}

TEST_F(SharedPortListenerTest, ListenReplacesOnlyAStaleSocket) {
  ::close(unixListener(path(), false));  // the file stays: a stale socket
  {
    auto l = Listener::Listen(path());
    ASSERT_TRUE(l) << l.error().message();
    struct stat sb;
    ASSERT_EQ(::stat(path().c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(Listener::Listen("").error().message(), "sharedport: empty socket path");

  std::string file = path("data"), dir = path("adir"), link = path("alink");
  std::ofstream(file) << "keep me";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  for (const std::string& p : {file, dir, link}) {
    auto refused = Listener::Listen(p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().message(), "sharedport: " + p + " exists and is not a socket; leaving it");
  }
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  struct stat sb;
  EXPECT_EQ(::lstat(link.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  EXPECT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

TEST_F(SharedPortListenerTest, AdoptFDServesAnInheritedSocket) {
  tolvan::standins::FrontEnd front(dir_.path());
  int before = CountOpenDescriptors();
  int fd = unixListener(path("inherited"));
  auto l = Listener::AdoptFD(fd);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ((*l)->SocketPath(), "");
  EXPECT_EQ((*l)->Addr(), path("inherited"));
  roundTrip(**l, front, "inherited", "adopted");
  (*l)->Close();
  // The file belongs to whoever made the socket.
  EXPECT_EQ(::access(path("inherited").c_str(), F_OK), 0);
  EXPECT_LE(settledDescriptors(before), before);
  EXPECT_EQ((*l)->Accept().error().message(), "sharedport: listener closed");
}

TEST_F(SharedPortListenerTest, CloseWakesABlockedAccept) {
  auto l = Listener::Listen(path()).value();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    l->Close();
  });
  auto c = l->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "sharedport: listener closed");
}

// A listening socket of another kind than a Unix-domain stream one.
int listeningSocket(int domain, int type, const std::string& unixPath = "") {
  int s = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (domain == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  } else {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, unixPath.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  EXPECT_EQ(::listen(s, 4), 0);
  return s;
}

TEST_F(SharedPortListenerTest, AdoptFDRefusals) {
  EXPECT_EQ(Listener::AdoptFD(-1).error().message(), "sharedport: invalid inherited fd -1");
  int before = CountOpenDescriptors();
  std::string file = path("plain");
  std::ofstream(file) << "x";
  struct Case {
    std::string name;
    int fd;
    std::string want;  // after "sharedport: "
  };
  int unbound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int tcp = listeningSocket(AF_INET, SOCK_STREAM);
  int seq = listeningSocket(AF_UNIX, SOCK_SEQPACKET, path("seq"));
  int plain = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const Case cases[] = {
      {"TCP listener", tcp, fmt::format("inherited fd {} is not a Unix-domain listener (got TCP listener)", tcp)},
      {"seqpacket listener", seq,
       fmt::format("inherited fd {} is not a Unix-domain listener (got Unix-domain seqpacket listener)", seq)},
      {"not listening", unbound, fmt::format("wrap inherited fd {}: not a listening socket", unbound)},
      {"regular file", plain, fmt::format("wrap inherited fd {}: Socket operation on non-socket", plain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::AdoptFD(c.fd);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "sharedport: " + c.want);
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1);  // taken over, so closed
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
  // A number that is not open (the file's, just closed).
  EXPECT_EQ(Listener::AdoptFD(plain).error().message(),
            fmt::format("sharedport: wrap inherited fd {}: Bad file descriptor", plain));
}

}  // namespace
}  // namespace velmarkit::sharedport
