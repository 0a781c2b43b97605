// A real velmardb program for tests and benchmarks that start it: a home
// directory holding its configuration, database, log and address file; the
// started process, killed by pid and reaped on every way out; and a database
// protocol client dialled to its command 74000 over a Tolvan connection.
// Only loopback addresses are used.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

extern char** environ;

namespace velmardb_home {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr int64_t kDBCommand = 74000;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                    std::chrono::milliseconds step = 5ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// The processes whose executable is program: a file name matches any
// process running a file of that name, a path only those running that very
// file. Tests that run side by side each start their own copy of a plug-in,
// so a path keeps one test from counting or killing another's.
inline std::vector<pid_t> PidsOf(const std::string& program) {
  const bool path = program.find('/') != std::string::npos;
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && (path ? exe == program : exe.filename() == program)) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The exit status of a wait status; 128 plus the signal for a killed process,
// -1 for none.
inline int ExitCode(std::optional<int> status) {
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// A started process, killed with SIGKILL and reaped when it goes out of scope
// unless it has been waited for.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      kill();
      pid_ = std::exchange(o.pid_, -1);
      status_ = o.status_;
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  // The wait status once the process ended within the limit, else nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (pid_ > 0) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return status_;
  }
  // Whether the process has ended (reaping it if so).
  bool ended() { return wait(0ms).has_value(); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A listener on a loopback port (0: a free one) that closes every connection
// it takes: to tell whether a client tried to connect, or to hold a port while
// its server is down.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  const std::string& addr() const { return addr_; }
  // Takes one connection within the limit (0: only one already waiting) and
  // closes it.
  bool hangUpOnOne(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::string addr_;
};

// A loopback address ("127.0.0.1:port", empty when none could be had) that
// was free a moment ago, for a server that must listen on a known port. The
// port is drawn below the kernel's ephemeral range where there is room: the
// kernel hands none of those out by itself, so no connection or port-0
// listener of a test running beside this one takes it before the server
// binds it, or while the server restarts on it.
inline std::string FreeLoopbackAddress() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  constexpr int kFirst = 10000;
  if (low > kFirst + 1000) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int i = 0; i < 64; i++) {
      LoopbackListener l(pick(rng));
      if (l.listening()) return l.addr();
    }
  }
  LoopbackListener l;
  return l.addr();
}

// This process's environment without the variables that would make the child
// inherit a parent, find another configuration or another address file,
// plus extra.
inline std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view s(*e);
    if (s.starts_with("VELMAR_") || s.starts_with("_VELMAR_") || s.starts_with("VELMARDB_")) continue;
    env.emplace_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts path (looked up in PATH when it has no slash) with args (args[0] is
// the program name) and env under the file actions fa. An unstarted Process on
// failure.
inline Process SpawnWith(const posix_spawn_file_actions_t& fa, const std::string& path,
                         std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  return Process(rc == 0 ? pid : -1);
}

// Starts path with args (args[0] is the program name) and env, its standard
// output and error appended to outFile. An unstarted Process on failure.
inline Process Spawn(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& outFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  Process p = SpawnWith(fa, path, std::move(args), std::move(env));
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// SIGTERM and the wait for the end; the exit code (-1 when it did not end
// within the limit).
inline int Terminate(Process& p, std::chrono::milliseconds limit = 60s) {
  p.signal(SIGTERM);
  return ExitCode(p.wait(limit));
}

// The host:port of an address file's line "<host:port?params>".
inline std::string AddressOf(std::string_view line) {
  if (line.starts_with('<')) line.remove_prefix(1);
  line = line.substr(0, line.find('>'));
  line = line.substr(0, line.find('?'));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// A finished handshake on command 74000 of the server at addr, offering
// methods (by default to name itself as user); a server that takes none of
// them serves it as the unauthenticated identity. The stream carries the
// database protocol from here on.
struct DBSession {
  std::shared_ptr<tolvan::stream::Stream> stream;
  tolvan::security::SecurityNegotiation negotiated;
};
// from, when given, is the loopback source address to connect from.
inline base::Result<DBSession> Handshake(const std::string& addr, const std::string& user = "alice",
                                         const std::vector<std::string>& methods = {"CLAIMTOBE"},
                                         const std::string& from = "") {
  const auto ctx = base::Context::Background();
  tolvan::stream::DialControlFunc bindFrom;
  if (!from.empty()) {
    bindFrom = [from](const std::string&, const std::string&, int fd) -> base::Status {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        return std::unexpected(base::Error::New("bind " + from + ": " + std::strerror(errno)));
      }
      return {};
    };
  }
  auto nc = tolvan::stream::Dial(ctx, addr, 5s, bindFrom);
  if (!nc) return std::unexpected(nc.error());
  auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc)));
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = methods;
  cc.User = user;
  cc.Command = kDBCommand;
  cc.Authentication = "OPTIONAL";
  cc.Encryption = "PREFERRED";
  cc.Integrity = "PREFERRED";
  cc.WantSessionAttrs = rovel::dbrpc::ClientSessionAttrNames();
  tolvan::security::Authenticator a(cc, st.get());
  auto neg = a.ClientHandshake(ctx);
  if (!neg) return std::unexpected(neg.error());
  return DBSession{std::move(st), std::move(*neg)};
}

// A database protocol client over a Handshake, with the client options
// extra; *as, when given, receives the identity the server settled on.
inline base::Result<std::shared_ptr<rovel::dbrpc::Client>> Connect(
    const std::string& addr, const std::string& user = "alice",
    const std::vector<std::string>& methods = {"CLAIMTOBE"}, std::string* as = nullptr,
    std::vector<rovel::dbrpc::Client::Option> extra = {}) {
  auto s = Handshake(addr, user, methods);
  if (!s) return std::unexpected(s.error());
  if (as != nullptr) *as = s->negotiated.User;
  extra.insert(extra.begin(), rovel::dbrpc::Client::WithPeerSessionAttrs(s->negotiated.SessionAttrs));
  return rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewTolvanConn(base::Context::Background(), s->stream),
                                         std::move(extra));
}

// The home of one server: root/velmar_config, root/db, root/log (with the
// daemon log "VelmardbLog" and the address file ".velmardb_address") and
// root/out (the program's standard output and error).
// Configuration lines that let the test's identities and the local user, as
// the shell proves it through the file system, read and write from loopback;
// empty when the local user has no name.
// The name of the local user; empty when it has none.
inline std::string LocalUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw == nullptr ? "" : pw->pw_name;
}

// admin: the same identities may also run administrative actions (such as
// converting a table's segments to columns).
inline std::string LocalUserAccess(bool admin = false) {
  const std::string me = LocalUser();
  if (me.empty()) return "";
  const std::string who = "alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, " + me +
                          "@example.org/127.0.0.1\n";
  std::string extra = "ALLOW_READ = " + who + "ALLOW_WRITE = " + who;
  if (admin) extra += "ALLOW_ADMINISTRATOR = " + who;
  if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
  return extra;
}

// Lines of text holding every one of parts.
inline int CountLines(const std::string& text, const std::vector<std::string>& parts) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

class Home {
 public:
  // program: the velmardb binary; root: an existing, empty directory.
  Home(std::string program, std::string root) : program_(std::move(program)), root_(std::move(root)) {
    ::mkdir(logDir().c_str(), 0755);
    configure("");
  }

  const std::string& root() const { return root_; }
  std::string configPath() const { return root_ + "/velmar_config"; }
  std::string dbDir() const { return root_ + "/db"; }
  std::string logDir() const { return root_ + "/log"; }
  std::string logPath() const { return logDir() + "/VelmardbLog"; }
  std::string addressFile() const { return logDir() + "/.velmardb_address"; }
  std::string outPath() const { return root_ + "/out"; }
  std::string log() const { return ReadText(logPath()); }
  std::string out() const { return ReadText(outPath()); }

  // Writes the configuration: the store under db, the log and address file
  // under log, READ and WRITE for the test's identities from loopback only,
  // and extra lines after these.
  void configure(const std::string& extra) const {
    std::string text =
        "LOG = " + logDir() + "\n" + "VELMARDB_DIR = " + dbDir() + "\n" +
        "UID_DOMAIN = example.org\n"
        "SEC_DEFAULT_AUTHENTICATION = OPTIONAL\n"
        "SEC_DEFAULT_ENCRYPTION = OPTIONAL\n"
        "SEC_DEFAULT_INTEGRITY = OPTIONAL\n"
        "ALLOW_READ = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n"
        "ALLOW_WRITE = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n";
    // A test running as root keeps its identity, so that it can read and
    // remove what the server wrote.
    if (::geteuid() == 0) text += "DROP_PRIVILEGES = false\n";
    std::ofstream(configPath(), std::ios::trunc) << text << extra;
  }

  // Starts the server with flags (none: listen on a free loopback port).
  // Its standard output and error go to root/out, or to root/<outName>.
  Process start(std::vector<std::string> flags = {}, const std::string& outName = "out") const {
    if (flags.empty()) flags = {"-listen", "127.0.0.1:0"};
    std::vector<std::string> args = {"velmardb"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Spawn(program_, std::move(args), ChildEnv({"VELMAR_CONFIG=" + configPath()}),
                 root_ + "/" + outName);
  }

  // Removes the address file a killed server left behind.
  void clearAddress() const { ::unlink(addressFile().c_str()); }

  // Waits for the address file of a started server; its host:port, or
  // empty when the process ended first or the limit passed.
  std::string waitAddress(Process& p, std::chrono::milliseconds limit = 300s, std::chrono::milliseconds step = 5ms) const {
    std::string addr;
    WaitFor(
        [&] {
          std::string text = ReadText(addressFile());
          if (!text.empty() && text.back() == '\n') addr = AddressOf(text);
          return !addr.empty() || p.ended();
        },
        limit, step);
    return addr;
  }

  // Starts the server on a free loopback port (clearing the address file a
  // killed one left), waits for its address and connects a client as user;
  // the error says what went wrong, with the program's output and log.
  base::Result<std::shared_ptr<rovel::dbrpc::Client>> startAndConnect(Process& p, std::string* addr,
                                                                      const std::string& user = "alice") const {
    clearAddress();
    p = start();
    if (!p.running()) return std::unexpected(base::Error::New("velmardb did not start"));
    *addr = waitAddress(p);
    if (addr->empty()) return std::unexpected(base::Error::New("no address file; out:\n" + out() + "\nlog:\n" + log()));
    if (!addr->starts_with("127.0.0.1:")) return std::unexpected(base::Error::New("not on loopback: " + *addr));
    auto c = Connect(*addr, user);
    if (!c) return std::unexpected(base::Error::New(c.error().message() + "\nlog:\n" + log()));
    return c;
  }

  // Lines of the log holding every one of parts.
  int countLines(const std::vector<std::string>& parts) const { return CountLines(log(), parts); }

 private:
  std::string program_;
  std::string root_;
};

// A TCP connection from source address from to 127.0.0.1:port; -1 on failure.
inline int ConnectFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace velmardb_home
