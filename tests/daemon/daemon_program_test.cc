// The daemon frame as a program sees it: velmar_testd started as a child on
// loopback in a temporary directory, beside a stand-in master that takes its
// ready and keep-alive messages. Every child is killed on the way out, also
// when an assertion fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/typed_error.h"
#include "base/temp_dir.h"
#include "rovel/record.h"
#include "standin_collector.h"
#include "tolvan/client/client.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/signing_keys.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const base::ContextPtr kCtx = base::Context::Background();
constexpr uid_t kNobody = 65534;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The environment of a child: this process's, without the inherit variables,
// plus the given entries.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view s(*e);
    if (s.starts_with("VELMAR_INHERIT=") || s.starts_with("VELMAR_PRIVATE_INHERIT=") ||
        s.starts_with("VELMAR_CONFIG=") || s.starts_with("_VELMAR_")) {
      continue;
    }
    env.emplace_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started process, killed and reaped when it goes out of scope.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Child& operator=(Child&&) = delete;
  ~Child() { kill(); }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }
  // The exit status once the child ended within the limit, else nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (pid_ > 0) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        break;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// What a stand-in master received.
struct MasterInbox {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int64_t>> keepAlives;  // pid, hang timeout
  std::vector<std::shared_ptr<rovel::Rovel>> ready;
};

// The stand-in master: a command server on a free loopback port answering
// the keep-alive and ready commands.
class StandInMaster {
 public:
  StandInMaster() {
    auto sec = std::make_shared<tolvan::security::SecurityConfig>();
    sec->AuthMethods = {"CLAIMTOBE"};
    sec->Authentication = "OPTIONAL";
    sec->Encryption = "OPTIONAL";
    sec->UIDDomain = "example.org";
    server_ = tolvan::server::Server::New(sec);
    server_->HandshakeDeadline = 5s;
    server_->Authorizer = [](const std::string&, const std::string&, const std::string&) { return true; };
    server_->Handle(
        60008,
        [this](const base::ContextPtr& ctx, tolvan::server::Conn& c) -> base::Status {
          auto m = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
          auto pid = m.GetInt(ctx);
          if (!pid) return std::unexpected(pid.error());
          auto hang = m.GetInt(ctx);
          if (!hang) return std::unexpected(hang.error());
          std::lock_guard<std::mutex> l(inbox.mu);
          inbox.keepAlives.emplace_back(*pid, *hang);
          inbox.cv.notify_all();
          return {};
        },
        {"DAEMON"});
    server_->Handle(
        60043,
        [this](const base::ContextPtr& ctx, tolvan::server::Conn& c) -> base::Status {
          auto m = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
          auto r = tolvan::message::GetRovel(m, ctx);
          if (!r) return std::unexpected(r.error());
          std::lock_guard<std::mutex> l(inbox.mu);
          inbox.ready.push_back(*r);
          inbox.cv.notify_all();
          return {};
        },
        {"DAEMON"});
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
    // As a real master does, it hands its child a session of its own for the
    // master commands, so those need no further login.
    auto policy = rovel::Rovel::New();
    policy->InsertAttrString(tolvan::security::kPolicyUser, "velmar@example.org");
    policy->InsertAttrBool(tolvan::security::kPolicyAuthenticated, true);
    policy->InsertAttrString(tolvan::security::kPolicyValidCommands, "60008,60043");
    std::string key(32, '\x5a');
    sid_ = "master-session-" + std::to_string(++sessions_);
    tolvan::security::GetSessionCache()->Store(tolvan::security::NewSessionEntry(
        sid_, addr(), tolvan::security::KeyInfo{key, "AES"}, policy, {}, 0s, "",
        tolvan::security::SessionEntry::Clock::now()));
    passed_ = "VELMAR_PRIVATE_INHERIT=SessionKey:" + sid_ + "*" + base::HexLower(addr()) + "*" + base::HexLower(key) +
              "*AES*0*" + base::HexLower(std::string("velmar@example.org")) + "*60008,60043";
  }
  ~StandInMaster() {
    cancel_();
    thread_.join();
    server_.reset();
  }
  std::string addr() const { return "<" + listener_->Addr() + ">"; }
  // The environment entry that passes the master's session to its child.
  const std::string& passedSession() const { return passed_; }
  bool waitReadyAndAlive(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(inbox.mu);
    return inbox.cv.wait_for(l, limit, [&] { return !inbox.ready.empty() && !inbox.keepAlives.empty(); });
  }
  std::size_t messages() {
    std::lock_guard<std::mutex> l(inbox.mu);
    return inbox.ready.size() + inbox.keepAlives.size();
  }

  MasterInbox inbox;

 private:
  std::unique_ptr<tolvan::server::Server> server_;
  std::unique_ptr<tolvan::stream::Listener> listener_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::string sid_;
  std::string passed_;
  static inline int sessions_ = 0;
};

// One test daemon's directory: the configuration beside a run directory the
// daemon writes into (its log, its ready file, its session database), open
// to the account it drops to.
class DaemonDir {
 public:
  DaemonDir() {
    ::chmod(dir_.path().c_str(), 0711);
    run_ = dir_.Join("run");
    ::mkdir(run_.c_str(), 0700);
    // The log goes only into a directory of the daemon's own account.
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(run_.c_str(), kNobody, kNobody), 0);
    }
    cfg_ = dir_.Join("velmar_config");
  }
  void configure(const std::string& extra, int setting = 1) {
    std::string text = "TESTD_LOG = " + run_ + "/log\nSETTING = " + std::to_string(setting) + "\n";
    if (::geteuid() == 0) {
      text += "VELMAR_USER = nobody\n";
    }
    writeFile(cfg_, text + extra);
  }
  // The signing-key directory for session persistence: root's only when
  // running as root, so that the daemon reads it with root's rights.
  std::string keys() {
    std::string k = dir_.Join("keys");
    ::mkdir(k.c_str(), 0700);
    writeFile(k + "/POOL", velmarkit::unscrambleSigningKey("pool-secret-k3y-material",
                                                           velmarkit::kDefaultSigningKeyScramble),
              0600);
    return k;
  }

  Child start(const std::vector<std::string>& env, const std::vector<std::string>& flags = {}) {
    ::unlink((run_ + "/ready").c_str());
    std::vector<std::string> args = {TESTD_PATH, "--config", cfg_, "--dir", run_};
    args.insert(args.end(), flags.begin(), flags.end());
    auto e = childEnv(env);
    auto argv = cstrings(args);
    auto envp = cstrings(e);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, TESTD_PATH, nullptr, nullptr, argv.data(), envp.data());
    EXPECT_EQ(rc, 0);
    return Child(rc == 0 ? pid : -1);
  }
  // Waits for the ready file; the daemon's command address.
  std::string waitServing(Child* child = nullptr) {
    std::string ready;
    bool ok = waitFor(
        [&] {
          ready = readFile(run_ + "/ready");
          if (child != nullptr && child->pid() <= 0) return true;
          return !ready.empty();
        },
        20s);
    EXPECT_TRUE(ok && !ready.empty()) << log();
    std::istringstream in(ready);
    std::string pid, addr;
    in >> pid >> addr;
    return addr;
  }
  std::string log() const { return readFile(run_ + "/log"); }
  // Lines of the message msg that also hold the text field.
  int count(std::string_view msg, std::string_view field = "") const {
    std::string quoted = "msg=\"" + std::string(msg) + "\"";
    int n = 0;
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);) {
      if (l.find(quoted) != std::string::npos && l.find(field) != std::string::npos) n++;
    }
    return n;
  }
  std::string line(std::string_view text) const {
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);) {
      if (l.find(std::string(text)) != std::string::npos) return l;
    }
    return "";
  }
  const std::string& run() const { return run_; }

 private:
  base::TempDir dir_;
  std::string run_;
  std::string cfg_;
};

std::string inheritFor(const StandInMaster& m, pid_t parent) {
  return "VELMAR_INHERIT=" + std::to_string(parent) + " " + m.addr() + " 0 0";
}

int exitCode(std::optional<int> status) {
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

TEST(DaemonProgram, DropsPrivilegesBeforeItsFirstLogLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  DaemonDir d;
  d.configure("");
  Child c = d.start({});
  d.waitServing(&c);
  struct stat st {};
  ASSERT_EQ(::stat((d.run() + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "the log was created before the drop";
  std::string first = d.log().substr(0, d.log().find('\n'));
  EXPECT_NE(first.find("msg=\"dropped privileges\""), std::string::npos) << first;
  EXPECT_NE(first.find("euid=65534"), std::string::npos) << first;
  std::string status = readFile("/proc/" + std::to_string(c.pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t0\t65534\t"), std::string::npos) << status;
  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(10s)), 0);
}

TEST(DaemonProgram, ReadyKeepAliveTwoReloadsAndTerm) {
  StandInMaster master;
  DaemonDir d;
  d.configure("");
  Child c = d.start({inheritFor(master, ::getpid()), master.passedSession()});
  d.waitServing(&c);
  ASSERT_TRUE(master.waitReadyAndAlive(10s)) << d.log();
  {
    std::lock_guard<std::mutex> l(master.inbox.mu);
    auto& r = *master.inbox.ready.front();
    EXPECT_EQ(r.EvaluateAttrInt("DaemonPID").value_or(0), c.pid());
    EXPECT_EQ(r.EvaluateAttrString("DaemonName").value_or(""), "TESTD");
    EXPECT_EQ(r.EvaluateAttrString("DaemonState").value_or(""), "Ready");
    EXPECT_EQ(master.inbox.keepAlives.front(), (std::pair<int64_t, int64_t>{c.pid(), 600}));
  }
  EXPECT_EQ(d.count("QV_SET_READY sent"), 1);
  EXPECT_EQ(d.count("detected velmar_master parent"), 1);

  for (int round = 1; round <= 2; round++) {
    d.configure("", round + 1);
    c.signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return d.count("reconfig callback two") == round; }, 10s)) << d.log();
  }
  EXPECT_EQ(d.count("received SIGHUP; reloading configuration"), 2);
  EXPECT_EQ(d.count("reconfig callback one"), 2);
  for (const char* cb : {"reconfig callback one", "reconfig callback two"}) {
    EXPECT_EQ(d.count(cb, " setting=2"), 1) << d.log();
    EXPECT_EQ(d.count(cb, " setting=3"), 1) << d.log();
  }

  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(10s)), 0) << d.log();
  EXPECT_EQ(d.count("received termination signal; shutting down"), 1);
  std::string stop = d.line("** TESTD stopped after ");
  EXPECT_NE(stop.find("(signal terminated)"), std::string::npos) << d.log();
}

TEST(DaemonProgram, StopsSoonAfterTheMastersDeathWithoutAStopLine) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StandInMaster master;
  DaemonDir d;
  d.configure("");
  // The master is an intermediate process that starts the daemon and names
  // itself as the parent in the inherit variable. After fork it only fills in
  // its pid and execs: the buffer is made before the fork.
  std::vector<std::string> args = {TESTD_PATH, "--config", "", "--dir", d.run()};
  args[2] = std::filesystem::path(d.run()).parent_path().string() + "/velmar_config";
  const std::string prefix = "VELMAR_INHERIT=";
  const std::string tail = " " + master.addr() + " 0 0";
  auto env = childEnv({prefix + std::string(20 + tail.size(), ' '), master.passedSession()});
  std::string& inherit = env[env.size() - 2];
  auto argv = cstrings(args);
  auto envp = cstrings(env);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t mid = ::fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    char digits[20];
    int n = 0;
    for (pid_t v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char* out = inherit.data() + prefix.size();
    while (n > 0) *out++ = digits[--n];
    std::memcpy(out, tail.data(), tail.size());
    out[tail.size()] = '\0';
    pid_t p = ::fork();
    if (p == 0) {
      ::execve(TESTD_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
    (void)!::write(fds[1], &p, sizeof p);
    while (true) ::pause();
  }
  Child intermediate(mid);
  ::close(fds[1]);
  pid_t daemonPid = -1;
  ASSERT_EQ(::read(fds[0], &daemonPid, sizeof daemonPid), static_cast<ssize_t>(sizeof daemonPid));
  ::close(fds[0]);
  Child daemon(daemonPid);
  d.waitServing(&daemon);
  ASSERT_TRUE(master.waitReadyAndAlive(10s)) << d.log();

  EXPECT_NE(d.line("detected velmar_master parent").find(" parent_pid=" + std::to_string(mid) + " "),
            std::string::npos)
      << d.log();

  intermediate.kill();
  auto died = Clock::now();
  auto status = daemon.wait(5s);
  auto took = Clock::now() - died;
  ASSERT_TRUE(status.has_value()) << d.log();
  EXPECT_EQ(exitCode(status), 0);
  // The monitor ticks every 2 s; allow for a loaded machine on top.
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(d.count("velmar_master parent exited; shutting down"), 1) << d.log();
  EXPECT_EQ(d.line("stopped after"), "") << d.log();
}

TEST(DaemonProgram, HandlerIgnoringCancellationIsAbandonedAfterTheGrace) {
  DaemonDir d;
  d.configure("");
  Child c = d.start({}, {"--stubborn", "--grace-ms", "500"});
  d.waitServing(&c);
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(10s)), 0) << d.log();
  EXPECT_GE(Clock::now() - start, 500ms);
  std::string warn = d.line("served handler(s) did not stop within grace period");
  EXPECT_NE(warn.find("pending=1"), std::string::npos) << d.log();
  EXPECT_NE(d.line("** TESTD stopped after "), "") << d.log();
}

TEST(DaemonProgram, UnusableInheritGivesTheWarningAndNoKeepAlive) {
  StandInMaster master;
  DaemonDir d;
  d.configure("");
  Child c = d.start({"VELMAR_INHERIT=parent " + master.addr() + " 0 0"});
  d.waitServing(&c);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(d.count("running under velmar_master but master env unusable; readiness/keepalive disabled"), 1)
      << d.log();
  EXPECT_NE(d.line("** PID = ").find("under_master=true"), std::string::npos) << d.log();
  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(10s)), 0);
  EXPECT_EQ(master.messages(), 0u);
  EXPECT_EQ(d.line("QV_CHILDALIVE"), "");
  EXPECT_EQ(d.line("QV_SET_READY"), "");
}

// One echo over a fresh connection with the client's cache; the negotiation.
base::Result<tolvan::security::SecurityNegotiation> call(const std::string& addr,
                                                         const std::shared_ptr<tolvan::security::SessionCache>& cache,
                                                         const std::string& sid) {
  auto conn = tolvan::stream::Dial(kCtx, addr, 5s);
  if (!conn) return std::unexpected(conn.error());
  tolvan::stream::Stream s(std::shared_ptr<tolvan::stream::NetConn>(std::move(*conn)));
  tolvan::security::SecurityConfig c;
  c.AuthMethods = {"CLAIMTOBE"};
  c.User = "alice";
  c.Command = 74000;
  c.Authentication = "REQUIRED";
  c.Encryption = "REQUIRED";
  c.Cache = cache;
  c.SessionID = sid;
  tolvan::security::Authenticator a(c, &s);
  auto neg = a.ClientHandshake(kCtx);
  if (!neg) return neg;
  auto rec = rovel::Rovel::New();
  rec->InsertAttr("N", 7);
  auto out = tolvan::message::Message::NewMessageForStream(&s);
  VELMAR_TRY(tolvan::message::PutRovel(out, kCtx, *rec));
  VELMAR_TRY(out.FinishMessage(kCtx));
  auto in = tolvan::message::Message::NewMessageFromStream(&s);
  auto back = tolvan::message::GetRovel(in, kCtx);
  if (!back) return std::unexpected(back.error());
  if ((*back)->EvaluateAttrInt("N").value_or(0) != 7) return std::unexpected(base::Error::New("echo lost N"));
  (void)s.Close();
  return neg;
}

TEST(DaemonProgram, PersistedSessionResumesAfterARestart) {
  DaemonDir d;
  std::string keys = d.keys();
  d.configure("SEC_PERSIST_SESSIONS = true\nSEC_SESSION_CACHE_FILE = " + d.run() +
              "/sessions.db\nSEC_PASSWORD_DIRECTORY = " + keys + "\n");
  auto clients = std::make_shared<tolvan::security::SessionCache>();
  std::string sid;
  {
    Child c = d.start({});
    std::string addr = d.waitServing(&c);
    auto neg = call(addr, clients, "");
    ASSERT_TRUE(neg) << neg.error().message() << d.log();
    EXPECT_FALSE(neg->Resumed);
    sid = neg->SessionID;
    ASSERT_FALSE(sid.empty());
    c.signal(SIGTERM);
    ASSERT_EQ(exitCode(c.wait(10s)), 0) << d.log();
  }
  EXPECT_EQ(d.count("session persistence enabled"), 1) << d.log();
  EXPECT_EQ(d.line("final snapshot failed"), "") << d.log();
  Child c = d.start({});
  std::string addr = d.waitServing(&c);
  // The store is read when serving starts, just after the ready file.
  ASSERT_TRUE(waitFor([&] { return d.count("session persistence enabled") == 2; }, 10s)) << d.log();
  EXPECT_NE(d.line("msg=\"session cache restored\"").find(" count=1"), std::string::npos) << d.log();
  auto neg = call(addr, clients, sid);
  ASSERT_TRUE(neg) << neg.error().message() << d.log();
  EXPECT_TRUE(neg->Resumed);
  EXPECT_TRUE(neg->Encryption);
  EXPECT_EQ(neg->SessionID, sid);
  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(10s)), 0) << d.log();
}

}  // namespace

// ---- Default commands and advertising ----

namespace collector_tests {

using velmarkit::standins::CollectorReceived;
using velmarkit::standins::StandInCollector;

// One authenticated command to the daemon as user@example.org.
base::Status runCommand(const std::string& addr, int64_t command, const std::string& user) {
  tolvan::security::SecurityConfig sec;
  sec.Command = command;
  sec.AuthMethods = {"CLAIMTOBE"};
  sec.User = user;
  sec.Authentication = "REQUIRED";
  sec.Encryption = "REQUIRED";
  auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 10s);
  auto c = tolvan::client::ConnectAndAuthenticate(ctx, addr, sec);
  cancel();
  if (!c) return std::unexpected(c.error());
  return (*c)->Close();
}

int64_t seq(const CollectorReceived& r) { return r.record->EvaluateAttrInt("UpdateSequenceNumber").value_or(-1); }

// Every record goes out on a connection of its own, so a cycle's record sent
// just before the withdrawal may reach the collector after it: arrival order
// says nothing about sending order.
bool invalidated(const std::vector<CollectorReceived>& v) {
  return std::any_of(v.begin(), v.end(), [](const CollectorReceived& r) { return r.command == 59; });
}

// The cycles that arrived are numbered 1 to n, in whatever order they came,
// and there is exactly one withdrawal of the daemon's record type.
void expectCyclesAndOneWithdrawal(const std::vector<CollectorReceived>& got) {
  std::vector<int64_t> cycles;
  int withdrawals = 0;
  for (const auto& r : got) {
    if (r.command == 59) {
      withdrawals++;
      EXPECT_EQ(r.record->EvaluateAttrString("TargetType"), "TestD");
      continue;
    }
    EXPECT_EQ(r.command, 58);
    cycles.push_back(seq(r));
  }
  EXPECT_EQ(withdrawals, 1);
  std::sort(cycles.begin(), cycles.end());
  for (size_t i = 0; i < cycles.size(); i++) EXPECT_EQ(cycles[i], static_cast<int64_t>(i + 1)) << "cycle " << i;
}

// The commands received, in arrival order, for failure messages.
std::string commands(const std::vector<CollectorReceived>& v) {
  std::string out = "received:";
  for (const auto& r : v) out += " " + std::to_string(r.command) + "/" + std::to_string(seq(r));
  return out + "\n";
}

const char* kPolicy =
    "TESTD_AUTHORIZE = true\nALLOW_READ = reader@example.org, admin@example.org\n"
    "ALLOW_ADMINISTRATOR = admin@example.org\nTESTD_UPDATE_INTERVAL = 1\n";

TEST(DaemonProgram, DefaultCommandsReloadStopOnceAndInvalidate) {
  StandInCollector sc;
  DaemonDir d;
  d.configure(std::string(kPolicy) + "COLLECTOR_HOST = " + sc.Addr() + "\n");
  Child c = d.start({});
  std::string addr = d.waitServing(&c);
  ASSERT_TRUE(sc.WaitFor([](const auto& v) { return !v.empty(); }, 10s)) << d.log();
  auto first = sc.Received().front();
  EXPECT_EQ(first.command, 58);
  EXPECT_EQ(seq(first), 1);
  EXPECT_EQ(first.record->EvaluateAttrString("MyType"), "TestD");
  EXPECT_EQ(first.record->EvaluateAttrString("MyAddress"), "<" + addr + ">");

  // Levels: READ runs the read no-op and is refused the write one.
  EXPECT_TRUE(runCommand(addr, 60020, "reader"));
  auto refused = runCommand(addr, 60021, "reader");
  ASSERT_FALSE(refused.has_value());
  const auto* ae = base::As<tolvan::security::AuthorizationError>(refused.error());
  ASSERT_NE(ae, nullptr) << refused.error().message();
  EXPECT_EQ(ae->ReturnCode, "DENIED");
  EXPECT_FALSE(runCommand(addr, 60004, "reader").has_value());
  EXPECT_EQ(d.count("QV_RECONFIG received; reloading configuration"), 0);

  // A reload nudges a cycle at once, between the ticks.
  size_t before = sc.Received().size();
  EXPECT_TRUE(runCommand(addr, 60004, "admin"));
  ASSERT_TRUE(waitFor([&] { return d.count("reconfig callback two") == 1; }, 10s)) << d.log();
  EXPECT_EQ(d.count("QV_RECONFIG received; reloading configuration"), 1);
  EXPECT_EQ(d.count("received SIGHUP; reloading configuration"), 1);
  ASSERT_TRUE(sc.WaitFor([&](const auto& v) { return v.size() >= before + 2; }, 10s));

  EXPECT_TRUE(runCommand(addr, 60005, "admin"));
  (void)runCommand(addr, 60006, "admin");  // may meet a daemon already on its way out
  EXPECT_EQ(exitCode(c.wait(20s)), 0) << d.log();
  EXPECT_GE(d.count("QV_OFF received; shutting down"), 1);
  EXPECT_EQ(d.count("QV_OFF received; shutting down", "command=60005"), 1) << d.log();
  std::string stop = d.line("** TESTD stopped after ");
  EXPECT_NE(stop.find("(shutdown requested)"), std::string::npos) << d.log();
  ASSERT_TRUE(sc.WaitFor(invalidated, 5s)) << commands(sc.Received()) << d.log();
  expectCyclesAndOneWithdrawal(sc.Received());
}

TEST(DaemonProgram, TwoShutdownCommandsStopTheDaemonOnce) {
  StandInCollector sc;
  DaemonDir d;
  d.configure(std::string(kPolicy) + "COLLECTOR_HOST = " + sc.Addr() + "\n");
  Child c = d.start({}, {"--grace-ms", "2000"});
  std::string addr = d.waitServing(&c);
  // Both in flight at once: each that gets in is logged, the daemon stops once.
  std::atomic<int> accepted{0};
  std::thread second([&] { accepted += runCommand(addr, 60006, "admin").has_value() ? 1 : 0; });
  accepted += runCommand(addr, 60005, "admin").has_value() ? 1 : 0;
  second.join();
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(exitCode(c.wait(20s)), 0) << d.log();
  std::istringstream in(d.log());
  int stops = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.find("stopped after") != std::string::npos) stops++;
  }
  EXPECT_EQ(stops, 1) << d.log();
  // A handshake that completed may still meet a server already stopping.
  EXPECT_GE(d.count("QV_OFF received; shutting down"), 1) << d.log();
  EXPECT_LE(d.count("QV_OFF received; shutting down"), accepted.load()) << d.log();
  EXPECT_NE(d.line("(shutdown requested)"), "") << d.log();
  ASSERT_TRUE(sc.WaitFor(invalidated, 5s)) << commands(sc.Received()) << d.log();
  expectCyclesAndOneWithdrawal(sc.Received());
}

TEST(DaemonProgram, ATrueShutdownExpressionStopsAfterTheFirstRecord) {
  StandInCollector sc;
  DaemonDir d;
  d.configure("DAEMON_SHUTDOWN = MonitorSelfAge >= 0\nCOLLECTOR_HOST = " + sc.Addr() + "\n");
  Child c = d.start({});
  d.waitServing(&c);
  EXPECT_EQ(exitCode(c.wait(20s)), 0) << d.log();
  EXPECT_EQ(d.count("daemon shutdown expression is true; requesting shutdown", "knob=DAEMON_SHUTDOWN"), 1) << d.log();
  // The first record went out before the shutdown was asked for.
  auto both = [](const std::vector<CollectorReceived>& v) {
    return invalidated(v) && std::any_of(v.begin(), v.end(), [](const auto& r) { return r.command == 58; });
  };
  ASSERT_TRUE(sc.WaitFor(both, 5s)) << commands(sc.Received()) << d.log();
  expectCyclesAndOneWithdrawal(sc.Received());
}

TEST(DaemonProgram, TermAlsoWithdrawsTheRecord) {
  StandInCollector sc;
  DaemonDir d;
  d.configure("COLLECTOR_HOST = " + sc.Addr() + "\n");
  Child c = d.start({});
  d.waitServing(&c);
  ASSERT_TRUE(sc.WaitFor([](const auto& v) { return !v.empty(); }, 10s));
  auto t0 = Clock::now();
  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(20s)), 0) << d.log();
  EXPECT_TRUE(sc.WaitFor(invalidated, 5s)) << commands(sc.Received()) << d.log();
  EXPECT_LT(Clock::now() - t0, 10s);
}

}  // namespace collector_tests
