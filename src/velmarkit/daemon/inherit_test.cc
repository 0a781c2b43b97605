/*
 * Tests the choice of a daemon's listener and its published address, with real sockets, temporary
 * files and in-memory settings. Parsing and address rules are checked through tables, each row
 * giving an input and the expected result. The adoption tests open a descriptor, name it in
 * VELMAR_INHERIT, call the resolver, and then check the log records, whether the original number
 * was released, and whether connections get through. Log output is collected through a callback,
 * so a test can also assert that nothing was said.
 */
#include "velmarkit/daemon/inherit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "standins.h"
#include "tolvan/client/sharedport/sharedport.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/config/config.h"
#include "velmarkit/sharedport/sharedport.h"

namespace velmarkit::daemon {
namespace {

using namespace std::chrono_literals;

// Collects what the code under test logs. The function from fn refers to this object, so the
// object must stay in place for as long as that function may be called.
struct Captured {
  std::vector<base::LogRecord> records;
  LogFunc fn() {
    return [this](const base::LogRecord& r) { records.push_back(r); };
  }
  // A missing key gives "(none)", so a comparison with a real value fails with readable text; a
  // record index out of range throws from at.
  std::string attr(size_t i, const std::string& key) const {
    for (const auto& a : records.at(i).attrs) {
      if (a.key == key) return a.value;
    }
    return "(none)";
  }
};

// VELMAR_INHERIT for the life of one test (each test runs in its own process).
class InheritEnv {
 public:
  explicit InheritEnv(const std::string& value) { ::setenv("VELMAR_INHERIT", value.c_str(), 1); }
  ~InheritEnv() { ::unsetenv("VELMAR_INHERIT"); }
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Zero stands for a descriptor that fstat cannot read. Together with isOpen this lets released
// tell a closed socket from a number that now names something else.
ino_t inode(int fd) {
  struct stat sb {};
  return ::fstat(fd, &sb) == 0 ? sb.st_ino : 0;
}

// The number no longer names the socket (it may have been reused since).
bool released(int fd, ino_t socketInode) { return !isOpen(fd) || inode(fd) != socketInode; }

// Listening sockets opened without close-on-exec, as a parent hands them down.
int unixListener(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back, so the path stays terminated; a path
  // too long for sun_path would be cut short.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(s, 16), 0);
  return s;
}

// With listen false the socket is bound but not listening, which is the state the refusal test
// needs. The caller owns the descriptor.
int tcpSocket(bool listen, int* port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  if (listen) {
    EXPECT_EQ(::listen(s, 16), 0);
  }
  // sin_port was left at 0, so the kernel picked a free port at bind, and getsockname reads back
  // which one.
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return s;
}

// One frame through a connection accepted from l, sent through the stand-in
// shared-port front end to the endpoint id.
void roundTripViaFrontEnd(tolvan::stream::NetListener& l, tolvan::standins::FrontEnd& front, const std::string& id) {
  // A failed ASSERT in a helper returns from the helper alone; the calling test is marked as
  // failed but carries on.
  auto r = tolvan::standins::EchoViaFrontEnd(l, front.Addr(), id, "hello");
  ASSERT_TRUE(r) << r.error().message();
}

// "<sub>_<digits>_<4 lower-case hex digits>"; pid must match when not empty.
bool isEndpointName(const std::string& name, const std::string& sub, const std::string& pid = "") {
  if (name.rfind(sub + "_", 0) != 0) return false;
  std::string rest = name.substr(sub.size() + 1);
  size_t us = rest.find('_');
  // After the pid there must be exactly an underscore and four characters. For "4242_0a3f" us is 4
  // and the size is 9, which is 4 + 5.
  if (us == std::string::npos || us == 0 || rest.size() != us + 5) return false;
  if (rest.substr(0, us).find_first_not_of("0123456789") != std::string::npos) return false;
  if (!pid.empty() && rest.substr(0, us) != pid) return false;
  return rest.substr(us + 1).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- The inherit variable ----

TEST(InheritVariable, SourcesFoundInTheFields) {
  // Runs both readers over the same text, because each must cope with the parts meant for the
  // other: the token sits between the two socket lists.
  struct Case {
    std::string inherit;
    int sharedFd;  // -1: no shared-port token
    std::string sharedPath;
    int commandFd;  // -1: no command socket
  };
  // In the first row the first list ends at index 2, the token at index 3 is stepped over, and the
  // pair "1" and "8*x" gives command descriptor 8.
  const Case cases[] = {
      {"4242 <10.0.0.1:9618> 0 SharedPort:/var/lock/velmar/daemon_sock/velmardb_7*7 1 8*x 0", 7,
       "/var/lock/velmar/daemon_sock/velmardb_7", 8},
      {"4242 <10.0.0.1:9618> 0 1 9* 0", -1, "", 9},
      {"4242 <10.0.0.1:9618>", -1, "", -1},
      {"4242", -1, "", -1},
      {"", -1, "", -1},
      // White space of every kind separates fields.
      {"4242\t<10.0.0.1:9618>\n0\n  SharedPort:/s/p*3\t1 12 0", 3, "/s/p", 12},
      // Further text after a second "*" is not read.
      {"4242 a 0 SharedPort:/s/p*5*extra*more 0", 5, "/s/p", -1},
      // Malformed tokens count as absent; the command reader still skips them.
      {"4242 a 0 SharedPort:/s/p 1 6 0", -1, "", 6},
      {"4242 a 0 SharedPort:/s/p*-3 1 6 0", -1, "", 6},
      {"4242 a 0 SharedPort:/s/p*abc 1 6 0", -1, "", 6},
      {"4242 a 0 SharedPort:/s/p* 1 6 0", -1, "", 6},
      {"4242 a 0 SharedPort:/s/p*99999999999 1 6 0", -1, "", 6},
      {"4242 a 0 SharedPort:", -1, "", -1},
      // Inherited pairs are skipped, ended by a field beginning with 0.
      {"4242 a 1 3* 2 4 0x 1 6 0", -1, "", 6},
      // Other socket types are skipped pair by pair; the list's end stops the search.
      {"4242 a 0 2 5 1 7 0", -1, "", 7},
      {"4242 a 0 2 5 0 1 7", -1, "", -1},
      // A first list that never ends.
      {"4242 a 1 3 1 4", -1, "", -1},
      // The token away from its place is found, but the command reader does not skip it.
      {"4242 a 0 2 5 SharedPort:/p/q*3 1 7 0", 3, "/p/q", -1},
      // A type "1" whose socket does not parse.
      {"4242 a 0 1 x* 0", -1, "", -1},
      {"4242 a 0 10 8 1 9 0", -1, "", 9},
  };
  for (const auto& c : cases) {
    // A malformed token must look just like a missing one to this reader, so the rows for both
    // expect an empty result.
    auto sp = extractSharedPortFromInherit(c.inherit);
    if (c.sharedFd < 0) {
      EXPECT_FALSE(sp.has_value()) << c.inherit;
    } else {
      ASSERT_TRUE(sp.has_value()) << c.inherit;
      EXPECT_EQ(sp->fd, c.sharedFd) << c.inherit;
      EXPECT_EQ(sp->socketPath, c.sharedPath) << c.inherit;
    }
    auto cmd = extractInheritedCommandSocket(c.inherit);
    // A parsed descriptor is 0 or more, so -1 can stand for "none" without hiding a real value.
    EXPECT_EQ(cmd.value_or(-1), c.commandFd) << c.inherit;
  }
}

TEST(InheritVariable, SerializedDescriptorsAndEndpointNames) {
  // The edges of the accepted range: 0 is valid, 2147483648 is one more than a 32-bit int holds,
  // and signs or trailing letters are refused.
  const std::pair<std::string, int> fds[] = {{"8*x", 8}, {"9*", 9}, {"12", 12}, {"0", 0},  {"*", -1},
                                             {"", -1},   {"-1", -1}, {"+3", -1}, {"3x", -1}, {"2147483648", -1}};
  for (const auto& [text, want] : fds) EXPECT_EQ(parseSerializedFD(text).value_or(-1), want) << text;
  // A path without a slash gives "<unknown>" just as one ending in a slash does, since neither has
  // a component after a slash.
  const std::pair<std::string, std::string> names[] = {{"/var/lock/velmar/daemon_sock/velmardb_7", "velmardb_7"},
                                                       {"relative/ep", "ep"},
                                                       {"noslash", "<unknown>"},
                                                       {"/dir/", "<unknown>"},
                                                       {"", "<unknown>"}};
  for (const auto& [path, want] : names) EXPECT_EQ(endpointNameFromPath(path), want) << path;
}

// ---- Adopting inherited sockets ----

TEST(InheritedSharedPort, UnsetVariableIsSilent) {
  ::unsetenv("VELMAR_INHERIT");
  Captured log;
  auto r = resolveSharedPortListener(log.fn());
  // The outer result reports success and the inner optional is empty, which is how a plain start
  // without a master differs from a failed adoption.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(log.records.empty());
  EXPECT_EQ(resolveInheritedListener(log.fn()), nullptr);
  EXPECT_TRUE(log.records.empty());
}

TEST(InheritedSharedPort, MissingTokenWarnsAndBothSourcesFindNothing) {
  // Only the pid and the master's address are present. The shared-port reader finds no token, and
  // the command reader stops because it needs at least three fields.
  InheritEnv env("4242 <10.0.0.1:9618>");
  Captured log;
  auto r = resolveSharedPortListener(log.fn());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(log.records[0].message, "VELMAR_INHERIT lacks SharedPort: token; falling back to standalone bind");
  EXPECT_EQ(log.attr(0, "hint"), "ensure QV_DAEMON_LIST includes this daemon and USE_SHARED_PORT = true");
  EXPECT_EQ(resolveInheritedListener(log.fn()), nullptr);
  // Still one record: a missing command socket is not worth a second warning after the one about
  // the token.
  EXPECT_EQ(log.records.size(), 1u);
}

TEST(InheritedSharedPort, AdoptsTheEndpointAndServesPassedConnections) {
  base::TempDir dir;
  tolvan::standins::FrontEnd front(dir.path());
  // The socket file lies in the directory given to the front end, under the same name that the
  // token's path ends with.
  int fd = unixListener(dir.Join("velmardb_7"));
  // The command entry "1 8*x" is there to show that this resolver reads the token and leaves the
  // command list alone.
  InheritEnv env(fmt::format("4242 <10.0.0.1:9618> 0 SharedPort:{}*{} 1 8*x 0", dir.Join("velmardb_7"), fd));
  // Taken before the adoption, because afterwards the number is closed or may already name another
  // file.
  ino_t ino = inode(fd);
  Captured log;
  auto r = resolveSharedPortListener(log.fn());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // The original number is released; the listener works on a close-on-exec copy.
  EXPECT_TRUE(released(fd, ino));
  EXPECT_EQ((*r)->endpoint, "velmardb_7");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].message, "accepting shared-port forwarded connections");
  EXPECT_EQ(log.attr(0, "endpoint"), "velmardb_7");
  EXPECT_EQ(log.attr(0, "inherited_fd"), std::to_string(fd));
  // Shows that the copy is usable and not merely open: a frame sent through the front end must
  // reach a connection accepted from the adopted listener.
  roundTripViaFrontEnd(*(*r)->listener, front, "velmardb_7");
  (*r)->listener->Close();
}

TEST(InheritedSharedPort, AnUnusableDescriptorEndsStartUp) {
  base::TempDir dir;
  int port = 0;
  // A listening TCP socket is open and can be duplicated, so the failure must come from the later
  // step that takes over the endpoint.
  int notUnix = tcpSocket(true, &port);
  struct Case {
    std::string inherit;
    std::string prefix;
  };
  // The first row relies on 987 not being open in this process, so the duplication itself fails.
  // The second has a path without a slash, which also puts "<unknown>" into the message.
  const Case cases[] = {
      {"4242 a 0 SharedPort:/run/ep/velmardb_9*987 0", "adopt inherited shared-port fd 987 (endpoint velmardb_9): "},
      {fmt::format("4242 a 0 SharedPort:noslash*{} 0", notUnix),
       fmt::format("adopt inherited shared-port fd {} (endpoint <unknown>): sharedport: inherited fd ", notUnix)},
  };
  for (const auto& c : cases) {
    InheritEnv env(c.inherit);
    Captured log;
    auto r = resolveSharedPortListener(log.fn());
    ASSERT_FALSE(r.has_value()) << c.inherit;
    // Only the beginning is compared, because the rest is the underlying cause and its wording
    // comes from elsewhere.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    // The failure travels in the returned error alone; a record as well would report it twice.
    EXPECT_TRUE(log.records.empty());
  }
  // The original number is closed as soon as the copy exists, so it is gone even though the
  // adoption failed.
  EXPECT_FALSE(isOpen(notUnix));
}

TEST(InheritedCommandSocket, AdoptedWithoutStoppingTheParentsCopy) {
  int port = 0;
  int fd = tcpSocket(true, &port);
  // The master's own copy of the same socket.
  int masterCopy = ::dup(fd);
  // The copy refers to the same open socket as fd, as a master's descriptor would, so it shows at
  // the end whether the socket still listens.
  InheritEnv env(fmt::format("4242 <127.0.0.1:9618> 0 1 {}* 0", fd));
  ino_t ino = inode(fd);
  Captured log;
  auto l = resolveInheritedListener(log.fn());
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(released(fd, ino));
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].message, "adopted inherited command socket from velmar_master");
  EXPECT_EQ(log.attr(0, "fd"), std::to_string(fd));
  EXPECT_EQ(log.attr(0, "addr"), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(l->Addr(), fmt::format("127.0.0.1:{}", port));

  // The client runs in its own thread because Accept blocks this one. Its assertions return from
  // the lambda only.
  std::thread dialer([&] {
    auto c = tolvan::stream::Dial(base::Context::Background(), fmt::format("127.0.0.1:{}", port), 5000ms);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write("x", 1));
  });
  auto c = l->Accept();
  // Joined before the first assertion, since an early return with a running std::thread would end
  // the whole process.
  dialer.join();
  ASSERT_TRUE(c) << c.error().message();
  char b = 0;
  // The client's connection may be closed by now, but the byte it sent is still delivered before
  // the end of the stream.
  ASSERT_TRUE((*c)->ReadFull(&b, 1));
  EXPECT_EQ(b, 'x');
  // An accepted connection must not reach child programs either, so it needs the flag just as the
  // listening descriptor does.
  EXPECT_EQ(::fcntl((*c)->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Close wakes a blocked Accept and leaves the socket listening for the master.
  std::thread closer([&] {
    // The pause gives Accept time to block in poll. If Close should still come first, Accept sees
    // the flag on entry and returns the same error, so the result does not depend on timing.
    std::this_thread::sleep_for(50ms);
    l->Close();
  });
  auto after = l->Accept();
  closer.join();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), tolvan::stream::ErrClosed));
  // Destroying the listener closes its own descriptor, leaving masterCopy as the one that keeps
  // the socket open for the dial below.
  l.reset();
  auto again = tolvan::stream::Dial(base::Context::Background(), fmt::format("127.0.0.1:{}", port), 5000ms);
  EXPECT_TRUE(again.has_value());
  // The dial has completed, so the connection is already queued. Taking it through masterCopy
  // proves that neither Close nor the destructor stopped the socket.
  int accepted = ::accept4(masterCopy, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(masterCopy);
}

// Each row fails at a different step: the bound socket at the listening test, the pipe at the
// first socket query, and the unopened number before anything is duplicated.
TEST(InheritedCommandSocket, Refusals) {
  int port = 0;
  int bound = tcpSocket(false, &port);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct Case {
    int fd;
    bool warns;
    std::string error;
  };
  const Case cases[] = {
      {bound, true, "not a listening socket"},
      {pipeFds[0], true, "Socket operation on non-socket"},
      {977, false, ""},  // not open: nothing to adopt, nothing said
  };
  for (const auto& c : cases) {
    InheritEnv env(fmt::format("4242 <127.0.0.1:9618> 0 1 {}* 0", c.fd));
    Captured log;
    EXPECT_EQ(resolveInheritedListener(log.fn()), nullptr);
    // A refused descriptor is closed and not left as it was. For the unopened number this confirms
    // the assumption that 977 was free.
    EXPECT_FALSE(isOpen(c.fd)) << c.fd;
    if (!c.warns) {
      EXPECT_TRUE(log.records.empty());
      continue;
    }
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].message, "inherited command socket not adoptable; falling back to standalone bind");
    EXPECT_EQ(log.attr(0, "fd"), std::to_string(c.fd));
    EXPECT_EQ(log.attr(0, "error"), c.error);
  }
  ::close(pipeFds[1]);
}

// ---- Shared-port settings and self-registration ----

TEST(SharedPortSettings, EnabledSocketDirAndEndpointName) {
  struct Case {
    config::MapGetter cfg;
    std::string subsystem;
    bool enabled;
  };
  // Values are trimmed and case does not matter, but the accepted words are a fixed set: "t"
  // counts as true while "y" does not. The last row has no subsystem, so the prefixed key is not
  // consulted and the default holds.
  const Case cases[] = {
      {{}, "VELMARDB", true},
      {{{"USE_SHARED_PORT", "false"}}, "VELMARDB", false},
      {{{"USE_SHARED_PORT", " yes "}}, "VELMARDB", true},
      {{{"USE_SHARED_PORT", "on"}}, "", true},
      {{{"USE_SHARED_PORT", "t"}}, "", true},
      {{{"USE_SHARED_PORT", "1"}}, "", true},
      {{{"USE_SHARED_PORT", "y"}}, "", false},
      {{{"USE_SHARED_PORT", ""}}, "", false},
      {{{"USE_SHARED_PORT", "true"}, {"VELMARDB_USE_SHARED_PORT", "no"}}, "velmardb", false},
      {{{"USE_SHARED_PORT", "false"}, {"VELMARDB_USE_SHARED_PORT", "TRUE"}}, "velmardb", true},
      {{{"VELMARDB_USE_SHARED_PORT", "false"}}, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sharedPortEnabled(&c.cfg, c.subsystem), c.enabled);
  // Without any configuration the default applies, and that default is on.
  EXPECT_TRUE(sharedPortEnabled(nullptr, "VELMARDB"));

  const std::pair<config::MapGetter, std::string> dirs[] = {
      {{}, ""},
      {{{"DAEMON_SOCKET_DIR", " /run/velmar/sock "}}, "/run/velmar/sock"},
      {{{"DAEMON_SOCKET_DIR", "auto"}, {"LOCK", "/var/lock/velmar"}}, "/var/lock/velmar/daemon_sock"},
      {{{"DAEMON_SOCKET_DIR", ""}, {"LOCK", "/var/lock/velmar/"}}, "/var/lock/velmar/daemon_sock"},
      {{{"DAEMON_SOCKET_DIR", "AUTO"}}, "AUTO"},
      {{{"LOCK", "  "}}, ""},
  };
  // A blank LOCK is the same as none, and a trailing slash on LOCK does not produce a double slash
  // in the result.
  for (const auto& [cfg, want] : dirs) EXPECT_EQ(daemonSocketDir(&cfg), want);

  // The spaces and capitals check that the name is trimmed and lowered before it becomes part of a
  // socket file name.
  std::string name = generateEndpointName(" VelmarDB ");
  EXPECT_TRUE(isEndpointName(name, "velmardb", std::to_string(::getpid()))) << name;
  EXPECT_EQ(generateEndpointName("").rfind("daemon_", 0), 0u);
}

TEST(SharedPortSettings, ServerAddressFromTheAdFile) {
  base::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::string p = dir.Join(name);
    FILE* f = std::fopen(p.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return p;
  };
  // The spaces inside the quotes must be removed while the angle brackets and the parameter stay.
  std::string good = write("good", "MyType = \"SharedPort\"\nMyAddress = \"  <127.0.0.1:9618?x=1>  \"\n");
  std::string none = write("none", "MyType = \"SharedPort\"\n");
  std::string blank = write("blank", "MyAddress = \"   \"\n");
  std::string bad = write("bad", "MyAddress = \n");
  // The value alone is as long as the limit, so the attribute name and quotes push the file over
  // it and the read must fail.
  std::string huge = write("huge", "MyAddress = \"" + std::string(kMaxSharedPortAdBytes, 'a') + "\"\n");
  struct Case {
    std::string file;  // empty: the key is unset
    std::string want;  // the address, or the error's beginning after "!"
  };
  const Case cases[] = {
      {"", "!SHARED_PORT_DAEMON_AD_FILE not configured"},
      {"  ", "!SHARED_PORT_DAEMON_AD_FILE not configured"},
      {good, "<127.0.0.1:9618?x=1>"},
      {" " + good + " ", "<127.0.0.1:9618?x=1>"},
      {none, "!shared_port server ad " + none + " has no MyAddress"},
      {blank, "!shared_port server ad " + blank + " has no MyAddress"},
      {bad, "!parsing shared_port server ad " + bad + ": "},
      {huge, "!reading shared_port server ad " + huge + ": "},
      {dir.Join("missing"), "!reading shared_port server ad " + dir.Join("missing") + ": "},
  };
  for (const auto& c : cases) {
    config::MapGetter cfg;
    if (!c.file.empty()) cfg = config::MapGetter{{"SHARED_PORT_DAEMON_AD_FILE", c.file}};
    auto got = sharedPortServerAddress(&cfg);
    // A leading "!" marks a row that expects an error, and substr(1) removes the mark before the
    // beginnings are compared.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.file;
      EXPECT_EQ(got.error().message().rfind(c.want.substr(1), 0), 0u) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SharedPortSelfRegistration, FallsBackWithTheReasonOrRegisters) {
  base::TempDir dir;
  std::string sockDir = dir.Join("sock");
  std::string ad = dir.Join("ad");
  std::string unusable = dir.Join("unusable");
  {
    FILE* f = std::fopen(ad.c_str(), "w");
    std::fputs("MyAddress = \"<127.0.0.1:9618?alias=x>\"\n", f);
    std::fclose(f);
    // This text parses as a record and has a MyAddress, so the file is read without trouble and
    // the refusal comes from the address having no host and port.
    f = std::fopen(unusable.c_str(), "w");
    std::fputs("MyAddress = \"nohostport\"\n", f);
    std::fclose(f);
  }
  struct Case {
    config::MapGetter cfg;
    std::string message;  // empty: silent
    std::string key, value;
  };
  // The rows follow the order of the checks: switched off, no directory, no server file, unusable
  // address. Each returns before a socket is made, so no row needs sockDir to exist.
  const Case cases[] = {
      {{{"USE_SHARED_PORT", "false"}, {"DAEMON_SOCKET_DIR", sockDir}}, "", "", ""},
      {{{"SHARED_PORT_DAEMON_AD_FILE", ad}},
       "shared-port self-registration skipped: no DAEMON_SOCKET_DIR available; falling back to standalone bind",
       "",
       ""},
      {{{"DAEMON_SOCKET_DIR", sockDir}},
       "shared-port self-registration skipped; falling back to standalone bind",
       "reason",
       "SHARED_PORT_DAEMON_AD_FILE not configured"},
      {{{"DAEMON_SOCKET_DIR", sockDir}, {"SHARED_PORT_DAEMON_AD_FILE", unusable}},
       "shared-port self-registration skipped: shared_port server address unusable; falling back to standalone bind",
       "server_address",
       "nohostport"},
  };
  for (const auto& c : cases) {
    Captured log;
    auto r = selfRegisterSharedPort(&c.cfg, "VELMARDB", log.fn());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A fallback is a success holding nothing, so the daemon goes on to its next listener source.
    EXPECT_FALSE(r->has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(log.records.empty());
      continue;
    }
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].level, base::LogLevel::kWarn);
    EXPECT_EQ(log.records[0].message, c.message);
    if (!c.key.empty()) {
      EXPECT_EQ(log.attr(0, c.key), c.value);
    }
  }
  {
    Captured log;
    // A null configuration is quiet, like shared port being switched off.
    auto r = selfRegisterSharedPort(nullptr, "VELMARDB", log.fn());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(log.records.empty());
  }

  tolvan::standins::FrontEnd front(sockDir);
  config::MapGetter cfg{{"DAEMON_SOCKET_DIR", sockDir}, {"SHARED_PORT_DAEMON_AD_FILE", ad}};
  Captured log;
  auto r = selfRegisterSharedPort(&cfg, "VELMARDB", log.fn());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(isEndpointName((*r)->endpoint, "velmardb")) << (*r)->endpoint;
  // The server's own alias parameter survives, sock is added after it, and the angle brackets from
  // the file are gone.
  EXPECT_EQ((*r)->advertised, "127.0.0.1:9618?alias=x&sock=" + (*r)->endpoint);
  EXPECT_EQ((*r)->listener->SocketPath(), sockDir + "/" + (*r)->endpoint);
  // Registration itself logs nothing; the records asserted above belong to the fallback rows.
  EXPECT_TRUE(log.records.empty());
  roundTripViaFrontEnd(*(*r)->listener, front, (*r)->endpoint);
  (*r)->listener->Close();

  // A directory where the socket belongs is an error, not a fallback.
  config::MapGetter blocked{{"DAEMON_SOCKET_DIR", ad}, {"SHARED_PORT_DAEMON_AD_FILE", ad}};
  // Here ad is a regular file, so no socket can be created beneath it. The earlier checks pass,
  // and the failure of Listen must come back as an error naming the path.
  auto fails = selfRegisterSharedPort(&blocked, "VELMARDB", log.fn());
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().message().rfind("bind shared-port socket " + ad + "/velmardb_", 0), 0u)
      << fails.error().message();
}

// ---- Published addresses ----

TEST(PublishedAddress, DeWildcard) {
  struct Case {
    std::string address;
    config::MapGetter cfg;
    std::string want;
  };
  // The keys are tried in order, so TCP_FORWARDING_HOST beats IP_ADDRESS. For "[::]:9618" the
  // IPV4_ADDRESS key is not even looked up, and the address comes back as it was.
  const Case cases[] = {
      {"0.0.0.0:9618", {{"IP_ADDRESS", "10.1.2.3"}}, "10.1.2.3:9618"},
      {"0.0.0.0:9618", {{"IP_ADDRESS", "10.1.2.3"}, {"TCP_FORWARDING_HOST", "gw"}}, "gw:9618"},
      {"0.0.0.0:9618", {{"IPV4_ADDRESS", "10.1.2.4"}, {"IP_ADDRESS", "fd00::5"}}, "10.1.2.4:9618"},
      {"[::]:9618", {{"IPV4_ADDRESS", "10.1.2.4"}}, "[::]:9618"},
      {"[::]:9618", {{"IP_ADDRESS", "fd00::5"}}, "[fd00::5]:9618"},
      {"[::]:9618", {{"IPV6_ADDRESS", " fd00::6 "}, {"IP_ADDRESS", "fd00::5"}}, "[fd00::6]:9618"},
      {"10.0.0.7:9618", {{"IP_ADDRESS", "10.1.2.3"}}, "10.0.0.7:9618"},
      {"submit01.example.org:9618", {{"IP_ADDRESS", "10.1.2.3"}}, "submit01.example.org:9618"},
      // No host at all counts as a wildcard and takes any family.
      {":9618", {{"IP_ADDRESS", "fd00::5"}}, "[fd00::5]:9618"},
      {":9618", {{"FULL_HOSTNAME", "submit01.example.org"}}, "submit01.example.org:9618"},
      // A mapped IPv4 wildcard is an IPv4 host.
      {"[::ffff:0.0.0.0]:9618", {{"IPV4_ADDRESS", "10.1.2.4"}}, "10.1.2.4:9618"},
      // A value of the other family is skipped for the next key.
      {"0.0.0.0:9618", {{"IP_ADDRESS", "fd00::5"}, {"FULL_HOSTNAME", "h.example.org"}}, "h.example.org:9618"},
      {"0.0.0.0:9618", {{"IP_ADDRESS", "fd00::5"}}, "0.0.0.0:9618"},
      {"0.0.0.0:9618", {}, "0.0.0.0:9618"},
      // Not host:port.
      {"0.0.0.0", {{"IP_ADDRESS", "10.1.2.3"}}, "0.0.0.0"},
      {"::1:9618", {{"IP_ADDRESS", "10.1.2.3"}}, "::1:9618"},
      {"/run/velmar/sock", {{"IP_ADDRESS", "10.1.2.3"}}, "/run/velmar/sock"},
  };
  // An address that cannot be improved must come back unchanged, and that includes "::1:9618",
  // where the last colon could belong to either the address or the port.
  for (const auto& c : cases) EXPECT_EQ(deWildcard(c.address, &c.cfg), c.want) << c.address;
}

TEST(PublishedAddress, WithHostAliasAndDerivedAddresses) {
  config::MapGetter alias{{"HOST_ALIAS", " submit01.example.org "}};
  // A "#" makes the alias unusable, and the address must then come back without one.
  config::MapGetter hashed{{"HOST_ALIAS", "bad#alias"}};
  config::MapGetter empty;
  struct Case {
    std::string address;
    const config::ConfigGetter* cfg;
    std::string want;
  };
  // The last two rows differ in their brackets: adding an alias rewrites the address without them,
  // while an address that already has an alias is returned exactly as given.
  const Case cases[] = {
      {"10.0.0.1:9618", nullptr, "10.0.0.1:9618"},
      {"   ", &alias, "   "},
      {"10.0.0.1:9618", &empty, "10.0.0.1:9618"},
      {"10.0.0.1:9618", &hashed, "10.0.0.1:9618"},
      {"10.0.0.1:9618", &alias, "10.0.0.1:9618?alias=submit01.example.org"},
      {"<10.0.0.1:9618?sock=velmardb_7>", &alias, "10.0.0.1:9618?sock=velmardb_7&alias=submit01.example.org"},
      {"<10.0.0.1:9618?alias=other>", &alias, "<10.0.0.1:9618?alias=other>"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithHostAlias(c.address, c.cfg), c.want) << c.address;

  // Brackets come off only as a pair, and "<>" shows that the result may be empty.
  const std::pair<std::string, std::string> angles[] = {
      {" <a:1> ", "a:1"}, {"<a:1", "<a:1"}, {"a:1>", "a:1>"}, {"<>", ""}, {"<", "<"}, {"", ""}};
  for (const auto& [in, want] : angles) EXPECT_EQ(trimAngle(in), want) << in;

  // The master's own sock value is replaced and not joined by a second one, so a client is led to
  // this endpoint.
  EXPECT_EQ(deriveAdvertisedDaemonAddress("<10.0.0.1:9618?sock=master>", "velmardb_7").value_or("(none)"),
            "10.0.0.1:9618?sock=velmardb_7");
  EXPECT_EQ(deriveAdvertisedDaemonAddress("<10.0.0.1:9618>", "").value_or("(none)"), "(none)");
  // Host and port are both required: one row here lacks the port and the next lacks the host.
  EXPECT_EQ(deriveAdvertisedDaemonAddress("<10.0.0.1>", "ep").value_or("(none)"), "(none)");
  EXPECT_EQ(deriveAdvertisedDaemonAddress("<:9618>", "ep").value_or("(none)"), "(none)");
  // Host and port are present, but "%zz" is no valid percent escape, so the parse error alone must
  // refuse the address.
  EXPECT_EQ(deriveAdvertisedDaemonAddress("<10.0.0.1:9618?x=%zz>", "ep").value_or("(none)"), "(none)");
}

TEST(PublishedAddress, AdvertisedAddressBySource) {
  config::MapGetter cfg{{"HOST_ALIAS", "submit01.example.org"}, {"IP_ADDRESS", "10.1.2.3"}};
  struct Case {
    ListenerIdentity id;
    std::string daemonAddr;  // "(none)" when not ok
    std::string address;
  };
  // Fields of the identity are the endpoint name, the self-registered address, the master's
  // address and the command listener's address. An unusable master address drops to the command
  // listener, and without one the result is empty.
  const Case cases[] = {
      // Self-registered: its own advertised address.
      {{"velmardb_1_a3f0", "127.0.0.1:9618?sock=velmardb_1_a3f0", "<10.0.0.1:9618>", "0.0.0.0:4000"},
       "127.0.0.1:9618?sock=velmardb_1_a3f0&alias=submit01.example.org",
       "127.0.0.1:9618?sock=velmardb_1_a3f0&alias=submit01.example.org"},
      // Inherited endpoint: the master's address with sock set.
      {{"velmardb_7", "", "<10.0.0.1:9618?sock=master>", ""},
       "10.0.0.1:9618?sock=velmardb_7&alias=submit01.example.org",
       "10.0.0.1:9618?sock=velmardb_7&alias=submit01.example.org"},
      // Behind the shared port without a usable master address.
      {{"velmardb_7", "", "", "0.0.0.0:4000"}, "(none)", "10.1.2.3:4000?alias=submit01.example.org"},
      {{"velmardb_7", "", "nohostport", ""}, "(none)", ""},
      // A plain listener.
      {{"", "", "<10.0.0.1:9618>", "0.0.0.0:4000"}, "(none)", "10.1.2.3:4000?alias=submit01.example.org"},
      {{"", "", "", "10.0.0.9:4000"}, "(none)", "10.0.0.9:4000?alias=submit01.example.org"},
      {{"", "", "", ""}, "(none)", ""},
  };
  for (const auto& c : cases) {
    // The two functions part ways on a plain listener: the daemon address is absent because there
    // is no endpoint name, while AdvertisedAddress still publishes the listener.
    EXPECT_EQ(AdvertisedDaemonAddress(c.id, &cfg).value_or("(none)"), c.daemonAddr) << c.id.sharedPortName;
    EXPECT_EQ(AdvertisedAddress(c.id, &cfg), c.address) << c.id.sharedPortName << " " << c.id.commandListenerAddr;
  }
}

}  // namespace
}  // namespace velmarkit::daemon
