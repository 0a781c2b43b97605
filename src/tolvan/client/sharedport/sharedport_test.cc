#include "tolvan/client/sharedport/sharedport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "tolvan/client/sharedport/fdpass.h"
#include "tolvan/message/message.h"

namespace tolvan::sharedport {
namespace {

using namespace std::chrono_literals;

// Messages logged by a listener, readable from the test thread.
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
  std::string waitLine() {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return !lines.empty(); });
    return lines.empty() ? std::string() : lines.front();
  }
};

int dialUnixPath(const std::string& path) {
  auto fd = base::DialUnix(path, std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(fd) << fd.error().message();
  return fd ? *fd : -1;
}

void sendHead(int fd, uint32_t len, const std::string& payload) {
  std::string head(5, '\0');
  head[0] = 1;
  head[1] = static_cast<char>(len >> 24);
  head[2] = static_cast<char>(len >> 16);
  head[3] = static_cast<char>(len >> 8);
  head[4] = static_cast<char>(len);
  ASSERT_TRUE(base::WriteAllUntil(fd, head + payload, std::chrono::steady_clock::now() + 5s));
}

std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

TEST(SharedPortClient, RequestDeadline) {
  EXPECT_EQ(requestDeadline(900ms), -1);
  EXPECT_EQ(requestDeadline(2500ms), 2);
  EXPECT_EQ(requestDeadline(0s), -1);
  EXPECT_EQ(requestDeadline(-3s), -1);
}

TEST(SharedPortClient, RefusesBadIDsBeforeConnecting) {
  SharedPortClient c("test-client");
  for (std::string id : {"", "a/b", "a b", "caf\xc3\xa9"}) {
    auto s = c.ConnectViaSharedPort(base::Context::Background(), "127.0.0.1:1", id, 1s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid shared port ID: " + id);
  }
}

TEST(SharedPortClient, SendsTheRequestThenHandsOverTheStream) {
  auto ln = stream::Listener::Listen("127.0.0.1:0").value();
  SharedPortClient c("test-client");
  std::string got;
  std::thread front([&] {
    std::shared_ptr<stream::NetConn> conn = ln->Accept().value();
    stream::Stream s(conn);
    auto ctx = base::Context::Background();
    auto m = message::Message::NewMessageFromStream(&s);
    int64_t cmd = m.GetInt(ctx).value();
    std::string id = m.GetString(ctx).value();
    std::string name = m.GetString(ctx).value();
    int64_t deadline = m.GetInt(ctx).value();
    int64_t more = m.GetInt(ctx).value();
    got = fmt::format("{} {} {} {} {}", cmd, id, name, deadline, more);
    ASSERT_TRUE(s.SendMessage(ctx, "hello"));
  });
  auto s = c.ConnectViaSharedPort(base::Context::Background(), ln->Addr(), "collector", 2500ms);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->GetPeerAddr(), "<" + ln->Addr() + "?sock=collector>");
  EXPECT_EQ((*s)->BytesSent(), 0u);
  EXPECT_EQ((*s)->ReceiveFrame(base::Context::Background()).value(), "hello");
  front.join();
  EXPECT_EQ(got, "75 collector test-client 2 0");
}

TEST(SharedPortClient, UnreachableFrontEnd) {
  auto ln = stream::Listener::Listen("127.0.0.1:0").value();
  std::string addr = ln->Addr();
  ln.reset();
  SharedPortClient c("x");
  auto s = c.ConnectViaSharedPort(base::Context::Background(), addr, "a", 1s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to connect to shared port server at " + addr + ": ", 0), 0u);
}

class ListenerTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  std::string path() { return dir_.path() + "/sub/dir/ep"; }
};

TEST_F(ListenerTest, PassedConnectionIsAccepted_ExtraDescriptorsClosed) {
  LogSink log;
  auto l = Listener::Listen(path(), 0s, log.func());
  ASSERT_TRUE(l) << l.error().message();
  struct stat sb;
  ASSERT_EQ(::stat((dir_.path() + "/sub").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ((*l)->Addr(), path());

  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  int fe = dialUnixPath(path());
  sendHead(fe, 8, be64(76));
  ASSERT_TRUE(SendDescriptors(fe, {a[1], b[1]}));
  ::close(a[1]);
  ::close(b[1]);
  auto c = (*l)->Accept();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write("ping", 4));
  char buf[4];
  ASSERT_TRUE(base::ReadFullUntil(a[0], buf, 4, std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The second descriptor was closed, so its peer sees the end.
  auto n = base::ReadSomeUntil(b[0], buf, 1, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ::close(fe);
  ::close(a[0]);
  ::close(b[0]);
  (*l)->Close();
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  auto after = (*l)->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrListenerClosed));
  EXPECT_EQ(after.error().message(), "sharedport: listener closed");
}

TEST_F(ListenerTest, BadHeadsAreLoggedAndClosed) {
  struct Case {
    uint32_t len;
    std::string payload;
    std::string log;
  };
  const Case cases[] = {
      {0, "", "sharedport: unexpected Tolvan frame length 0"},
      {65, "", "sharedport: unexpected Tolvan frame length 65"},
      {64, std::string(64, 'x'), "sharedport: expected 8-byte int payload, got 64"},
      {8, be64(75), "sharedport: unexpected command 75; want SHARED_PORT_PASS_SOCK (76)"},
  };
  for (const auto& c : cases) {
    LogSink log;
    auto l = Listener::Listen(path(), 0s, log.func()).value();
    int fe = dialUnixPath(path());
    sendHead(fe, c.len, c.payload);
    EXPECT_EQ(log.waitLine(), c.log);
    char b;
    auto n = base::ReadSomeUntil(fe, &b, 1, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(n && *n == 0) << c.log;  // closed by the endpoint
    ::close(fe);
  }
}

TEST_F(ListenerTest, NoDescriptorAndSilentFrontEnd) {
  LogSink log;
  auto l = Listener::Listen(path(), 300ms, log.func()).value();
  int fe = dialUnixPath(path());
  sendHead(fe, 8, be64(76));
  ASSERT_TRUE(base::WriteAllUntil(fe, "x", std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(log.waitLine(), "sharedport: receive fd: no ancillary data; shared_port did not pass an fd");
  ::close(fe);

  LogSink log2;
  auto l2 = Listener::Listen(path() + "2", 300ms, log2.func()).value();
  int silent = dialUnixPath(path() + "2");
  EXPECT_EQ(log2.waitLine().rfind("sharedport: read Tolvan frame header: ", 0), 0u);
  ::close(silent);
}

TEST_F(ListenerTest, ReplacesStaleSocketButNotOtherFiles) {
  { auto l = Listener::Listen(path(), 0s, nullptr).value(); }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path().c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(s);  // the file stays: a stale socket
  auto l = Listener::Listen(path(), 0s, nullptr);
  ASSERT_TRUE(l) << l.error().message();
  (*l)->Close();

  std::string file = dir_.path() + "/notasocket";
  std::ofstream(file) << "keep me";
  auto refused = Listener::Listen(file, 0s, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sharedport: " + file + " exists and is not a socket; leaving it");
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_EQ(Listener::Listen("", 0s, nullptr).error().message(), "sharedport: empty socket path");
}

TEST_F(ListenerTest, CloseWhileHandlersWaitLeaksNothing) {
  int before = CountOpenDescriptors();
  {
    auto l = Listener::Listen(path(), 0s, nullptr).value();
    std::vector<int> fronts;
    for (int i = 0; i < 4; ++i) {
      int p[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
      int fe = dialUnixPath(path());
      sendHead(fe, 8, be64(76));
      ASSERT_TRUE(SendDescriptors(fe, {p[1]}));
      ::close(p[1]);
      fronts.push_back(fe);
      fronts.push_back(p[0]);
    }
    std::this_thread::sleep_for(100ms);  // let the handlers reach the hand-over
    l->Close();
    for (int fd : fronts) ::close(fd);
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
}  // namespace tolvan::sharedport
