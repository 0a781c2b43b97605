// The velmardb-cli program as a user starts it: its exit status, standard
// output and error, and what reached the daemon.
#include "cmd/velmardb-cli/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/temp_dir.h"
#include "cmd/velmardb-cli/connect.h"
#include "cmd/velmardb-cli/flags.h"
#include "cmd/velmardb-cli/function.h"
#include "cmd/velmardb-cli/piped_input.h"
#include "server_fixture.h"
#include "velmarkit/config/config.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The shell started with args; its standard input is the read end of a pipe
// whose write end *input receives (closed at once when input is null, so the
// shell sees end of input), or the file at stdinPath when that is given.
class Shell {
 public:
  Shell(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env, int* input = nullptr,
        const std::string& stdinPath = "")
      : outPath_(dir + "/cli.out"), errPath_(dir + "/cli.err") {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinPath.empty()) {
      posix_spawn_file_actions_adddup2(&fa, p[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, stdinPath.c_str(), O_RDWR | O_NOCTTY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), "velmardb-cli");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env = velmardb_home::ChildEnv(env);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, VELMARDB_CLI_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    proc_ = Process(rc == 0 ? pid : -1);
    ::close(p[0]);
    if (input != nullptr) {
      *input = p[1];
    } else {
      ::close(p[1]);
    }
  }

  Process& process() { return proc_; }

  Outcome finish(std::chrono::milliseconds limit = 120s) {
    Outcome o;
    o.code = velmardb_home::ExitCode(proc_.wait(limit));
    o.out = velmardb_home::ReadText(outPath_);
    o.err = velmardb_home::ReadText(errPath_);
    return o;
  }

 private:
  std::string outPath_, errPath_;
  Process proc_;
};

class ShellTest : public ::testing::Test {
 protected:
  Outcome runShell(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("VELMAR_CONFIG=" + configPath());
    Shell s(tmp_.path(), std::move(args), std::move(env));
    return s.finish();
  }
  std::string configPath() {
    const std::string p = tmp_.path() + "/empty_config";
    std::ofstream(p, std::ios::app).flush();
    return p;
  }
  base::TempDir tmp_;
};

TEST_F(ShellTest, EarlyExits) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-version", "-h"}, "velmardb-cli v0.36.1\n"},
      {{"-h", "--version"}, "velmardb-cli v0.36.1\n"},
      {{"-help", "-addr", "x", "-pool", "y"}, usageText()},
      {{"--help", "fsck"}, usageText()},
  };
  for (const auto& c : cases) {
    auto o = runShell(c.args);
    EXPECT_EQ(o.code, 0) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, "") << c.args[0];
  }
}

// Nothing reaches the daemon when the command line is wrong before it.
TEST_F(ShellTest, FailsBeforeConnecting) {
  velmardb_home::LoopbackListener l;
  EXPECT_TRUE(l.listening());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string badFormat =
      "velmardb-cli: -format: unknown format \"xml\" (want table, json, rovel, rovel-new, or arrow)\n"
      "Run velmardb-cli -h for the flags.\n";
  const Case cases[] = {
      {{"-format", "xml", "-e", "UPDATE jobs SET Cpus = Cpus + 1"}, 2, badFormat},
      {{"UPDATE", "jobs", "SET", "Cpus = 1", "-format", "xml"}, 2, badFormat},
      {{"-frmat", "json", "-e", "SELECT * FROM jobs"}, 2,
       "velmardb-cli: unknown flag -frmat\nRun velmardb-cli -h for the flags.\n"},
      {{"-e", "SELECT * FROM jobs", "extra"}, 2,
       "velmardb-cli: -e runs one statement, but more words follow: \"extra\" (quote the whole statement)\n"
       "Run velmardb-cli -h for the flags.\n"},
      {{"-pool", "cm.example.org", "-e", "SELECT * FROM jobs"}, 1,
       "velmardb-cli: -addr and -pool/-name both name a daemon; pass one\n"},
      {{"-name", "slot1@host7", "-e", "SELECT * FROM jobs"}, 1,
       "velmardb-cli: -addr and -pool/-name both name a daemon; pass one\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-addr", l.addr()});
    auto o = runShell(args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_FALSE(l.hangUpOnOne(0ms)) << c.args[0];
  }
}

// arrow opens its database session before anything else.
TEST_F(ShellTest, ArrowConnectsFirst) {
  velmardb_home::LoopbackListener l;
  EXPECT_TRUE(l.listening());
  std::atomic<bool> taken{false};
  std::thread hangUp([&] { taken = l.hangUpOnOne(30s); });
  auto o = runShell({"arrow", "-table", "jobs", "-addr", l.addr()});
  hangUp.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("velmardb-cli: connecting to " + l.addr() + ": ")) << o.err;
}

// fsck takes its directory from -dir, then the word after it, then the
// configuration; it needs no daemon, and damage ends it with status 1 and
// nothing on standard error.
TEST_F(ShellTest, FsckChoosesItsDirectoryAndExitStatus) {
  const std::string clean = tmp_.path() + "/spool/velmardb", damaged = tmp_.path() + "/damaged";
  std::filesystem::create_directories(clean + "/tables/jobs/0");
  // The key file a table with data holds, as the server writes it.
  std::ofstream(clean + "/tables/jobs/masterkey.unprotected") << base::Base64Encode(std::string(32, 'k')) << "\n";
  std::filesystem::create_directories(damaged + "/tables/slots/0");
  std::ofstream(damaged + "/tables/slots/masterkey.unprotected") << base::Base64Encode(std::string(32, 'k')) << "\n";
  std::ofstream(damaged + "/tables/slots/0/notes.txt") << "x";
  auto config = [&](const std::string& name, const std::string& text) {
    const std::string p = tmp_.path() + "/" + name;
    std::ofstream(p) << text;
    return "VELMAR_CONFIG=" + p;
  };
  const std::string viaDir = config("dir_config", "VELMARDB_DIR = " + clean + "\n");
  const std::string viaSpool = config("spool_config", "SPOOL = " + tmp_.path() + "/spool\n");
  const std::string neither = config("no_config", "SPOOL =\nVELMARDB_DIR =\n");
  const std::string ok = "fsck " + clean +
                         "\n1 table(s)\n\njobs: ok -- 0 segment(s), 0 record(s) readable\n\n"
                         "summary: 0 record(s) readable across 1 table(s)\nno damage found\n";
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"fsck", "-dir", " " + clean + " "}, neither, 0, ok, ""},
      {{"fsck", clean}, neither, 0, ok, ""},
      {{"--dir", clean, "fsck", damaged}, neither, 0, ok, ""},
      {{"fsck"}, viaDir, 0, ok, ""},
      {{"fsck"}, viaSpool, 0, ok, ""},
      {{"fsck", "-table", " jobs "}, viaDir, 0, ok, ""},
      {{"fsck"}, neither, 1, "", "velmardb-cli: no database directory: pass -dir, or set VELMARDB_DIR or SPOOL\n"},
      {{"fsck", "-table", "nodes"}, viaDir, 1, "", "velmardb-cli: no table named \"nodes\" under " + clean + "\n"},
      {{"fsck", damaged}, neither, 1,
       "fsck " + damaged + "\n1 table(s)\n\nslots: DAMAGED -- 0 segment(s), 0 record(s) readable\n"
           "    no damage found\n    IGNORED " + damaged + "/tables/slots/0/notes.txt: not a segment data file; "
           "recovery ignores it\n\nsummary: 0 record(s) readable across 1 table(s)\n"
           "1 table(s) damaged: 0 unreadable record(s), 1 ignored file(s)\nnothing was modified; fsck only reads\n",
       ""},
  };
  for (const Case& c : cases) {
    Shell sh(tmp_.path(), c.args, {c.env});
    auto o = sh.finish();
    EXPECT_EQ(o.code, c.code) << c.args.back();
    EXPECT_EQ(o.out, c.out) << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
  }
}

// The words after "function" reach the subcommand with the shell's own flags
// taken out; bad ones show its usage text and nothing reaches the daemon.
TEST_F(ShellTest, FunctionBadWords) {
  velmardb_home::LoopbackListener l;
  EXPECT_TRUE(l.listening());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"function", "frob", "-addr", l.addr()},
       cli::functionUsageText() + "velmardb-cli: unknown function action \"frob\"\n"},
      {{"-addr", l.addr(), "function", "remove"},
       cli::functionUsageText() + "velmardb-cli: remove needs the function's name\n"},
      {{"function", "register", "f", "-arity", "x", "-addr", l.addr()},
       "velmardb-cli: -arity: parsing \"x\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    auto o = runShell(c.args);
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(l.hangUpOnOne(0ms));
}

TEST_F(ShellTest, ConnectionRefused) {
  std::string addr;
  {
    velmardb_home::LoopbackListener l;
    EXPECT_TRUE(l.listening());
    addr = l.addr();
  }
  auto o = runShell({"-addr", addr, "-e", "SELECT * FROM jobs"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("velmardb-cli: connecting to " + addr + ": ")) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

TEST(DbSessionSecurity, OptionalBecomesPreferred) {
  base::TempDir dir;
  struct Case {
    std::string setting;
    std::string want;
  };
  const Case cases[] = {
      {"OPTIONAL", "PREFERRED"},
      {"REQUIRED", "REQUIRED"},
      {"NEVER", "NEVER"},
      {"PREFERRED", "PREFERRED"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/config";
    std::ofstream(path, std::ios::trunc) << "SEC_DEFAULT_AUTHENTICATION = " << c.setting << "\n";
    velmarkit::config::ConfigOptions o;
    o.ConfigFile = path;
    o.Subsystem = "TOOL";
    auto cfg = velmarkit::config::NewWithOptions(o);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto sec = dbSessionSecurity(*cfg);
    EXPECT_EQ(sec.Command, 74000);
    EXPECT_EQ(sec.Authentication, c.want) << c.setting;
    EXPECT_EQ(sec.WantSessionAttrs, (std::vector<std::string>{"DBProtocolVersion", "DBProtocolFeatures"}));
  }
}

// Against a real daemon.
class ShellServerTest : public velmardb_home::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The shell proves the local user by FS; that user reads and writes.
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string local = std::string(pw->pw_name) + "@example.org/127.0.0.1";
    std::string text = "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n";
    if (::geteuid() == 0) text += "FS_ROOT_TO_VELMAR = false\n";
    text += "ALLOW_READ = " + local + ", unauthenticated@unmapped/127.0.0.1\n";
    text += "ALLOW_WRITE = " + (allowWrite_ ? local + ", unauthenticated@unmapped/127.0.0.1" : "nobody@example.org/127.0.0.1") + "\n";
    home_->configure(text);
    client_ = startAndConnect(server_);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    (void)terminate(server_);
  }

  std::vector<std::string> env() const { return {"VELMAR_CONFIG=" + home_->configPath()}; }
  Outcome runShell(std::vector<std::string> args) {
    args.insert(args.begin(), {"-addr", addr_});
    Shell s(tmp_.path(), std::move(args), env());
    return s.finish();
  }

  Process server_;
  std::shared_ptr<rovel::dbrpc::Client> client_;
  bool allowWrite_ = true;
};

class ReadOnlyShellTest : public ShellServerTest {
 protected:
  ReadOnlyShellTest() { allowWrite_ = false; }
};

// A refused write prints its hint before the error, both on standard error.
TEST_F(ReadOnlyShellTest, OneShotErrorHint) {
  auto o = runShell({"-e", "CREATE TABLE jobs"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("hint: the daemon authorized this connection READ-only, so writes are refused.")) << o.err;
  const size_t second = o.err.find('\n') + 1;
  EXPECT_TRUE(o.err.substr(second).starts_with("velmardb-cli: ")) << o.err;
  EXPECT_NE(o.err.find("read-only connection", second), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find('\n', second), o.err.size() - 1) << o.err;
}

// A line past the reader's limit ends the session with its error.
TEST_F(ShellServerTest, OverlongPipedLine) {
  const std::string path = tmp_.path() + "/long_input";
  std::ofstream(path, std::ios::trunc) << "CREATE TABLE jobs\n" << std::string(kMaxLineBytes + 1, 'x') << "\nCREATE TABLE never\n";
  Shell s(tmp_.path(), {"-addr", addr_}, env(), nullptr, path);
  auto o = s.finish();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "velmardb-cli: reading input: a line is longer than 8388608 bytes\n");
  auto tables = runShell({"-e", "SELECT * FROM never"});
  EXPECT_EQ(tables.code, 1) << tables.out;
}

TEST_F(ShellServerTest, OneShotStatements) {
  auto o = runShell({"-e", "CREATE TABLE jobs"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = runShell({"INSERT", "INTO", "jobs", "(Key, Owner, Cpus)", "VALUES", "('job1', 'alice', 4)"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string contains;
  };
  const Case cases[] = {
      {{"-e", "SELECT Owner, Cpus FROM jobs"}, "alice | 4"},
      {{"SELECT", "Owner,", "Cpus", "FROM", "jobs"}, "alice | 4"},
      {{"-format", "json", "-e", "SELECT Owner FROM jobs"}, "\"Owner\""},
      // Arrow is written as a table by the one-shot mode.
      {{"-format", "arrow", "-e", "SELECT Owner, Cpus FROM jobs"}, "alice | 4"},
      {{"-dialect", "ansi", "-e", "SELECT Owner FROM jobs"}, "alice"},
  };
  for (const auto& c : cases) {
    o = runShell(c.args);
    EXPECT_EQ(o.code, 0) << c.args[1] << o.err;
    EXPECT_NE(o.out.find(c.contains), std::string::npos) << c.args[1] << "\n" << o.out;
    EXPECT_EQ(o.err, "") << c.args[1];
  }
}

TEST_F(ShellServerTest, OneShotErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errPrefix;
  };
  const Case cases[] = {
      // Joined to its value, a flag is a usage error that says how to write it.
      {{"-table=jobs"}, 2, "velmardb-cli: unknown flag -table=jobs: write -table jobs\n"},
      {{"-dialect", "bogus", "-e", "SELECT * FROM jobs"}, 2,
       "velmardb-cli: -dialect: unknown dialect \"bogus\" (want rovel or ansi)\n"},
      {{"-e", "SELECT * FROM nosuchtable"}, 1, "velmardb-cli: "},
  };
  for (const auto& c : cases) {
    auto o = runShell(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_TRUE(o.err.starts_with(c.errPrefix)) << o.err;
    EXPECT_EQ(o.out, "") << c.args[0];
  }
}

TEST_F(ShellServerTest, FormatRefusedBeforeTheWriteRuns) {
  ASSERT_EQ(runShell({"-e", "CREATE TABLE jobs"}).code, 0);
  ASSERT_EQ(runShell({"-e", "INSERT INTO jobs (Key, Cpus) VALUES ('job1', 1)"}).code, 0);
  auto o = runShell({"-format", "xml", "-e", "UPDATE jobs SET Cpus = Cpus + 1"});
  EXPECT_EQ(o.code, 2);
  o = runShell({"-format", "rovel-new", "-e", "SELECT Cpus FROM jobs"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Cpus = 1"), std::string::npos) << o.out;
}

TEST_F(ShellServerTest, ConnectDBReadsTheSessionAttributes) {
  velmarkit::config::ConfigOptions opts;
  opts.ConfigFile = home_->configPath();
  opts.Subsystem = "TOOL";
  auto cfg = velmarkit::config::NewWithOptions(opts);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto s = connectDB(ctx, *cfg, addr_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(s->client->PeerAttrsGiven());
  EXPECT_GT(s->client->PeerProtocol(), 0);
  s->close();
  s->close();  // a second close is harmless
  cancel();
}

TEST_F(ShellServerTest, PipedSession) {
  int in = -1;
  // A blank -e with no positional words starts the session.
  Shell s(tmp_.path(), {"-addr", addr_, "-e", ""}, env(), &in);
  const std::string text = "CREATE TABLE jobs\n\nINSERT INTO jobs (Key, Cpus) VALUES ('job1', 2)\nSELECT Cpus FROM jobs\n";
  ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in);
  auto o = s.finish();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find("Connected to velmardb"), std::string::npos);
  EXPECT_NE(o.out.find("2"), std::string::npos) << o.out;
}

// SIGTERM while the loop waits for a line: that line still runs, then the
// session ends with success.
TEST_F(ShellServerTest, SigtermWhileWaitingLetsTheLineRun) {
  ASSERT_EQ(runShell({"-e", "CREATE TABLE jobs"}).code, 0);
  int in = -1;
  Shell s(tmp_.path(), {"-addr", addr_}, env(), &in);
  // The shell is connected once a first statement has run.
  const std::string first = "INSERT INTO jobs (Key, Cpus) VALUES ('job1', 1)\n";
  ASSERT_EQ(::write(in, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(velmardb_home::WaitFor(
      [&] {
        auto o = runShell({"-e", "SELECT Key FROM jobs"});
        return o.out.find("job1") != std::string::npos;
      },
      60s, 20ms));
  s.process().signal(SIGTERM);
  const std::string second = "INSERT INTO jobs (Key, Cpus) VALUES ('job2', 2)\nINSERT INTO jobs (Key, Cpus) VALUES ('job3', 3)\n";
  // Give the signal time to land before the line; the outcome does not
  // depend on it, only what is tested.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::write(in, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  auto o = s.finish();
  ::close(in);
  EXPECT_EQ(o.code, 0) << o.err;
  auto rows = runShell({"-e", "SELECT Key FROM jobs ORDER BY Key"});
  EXPECT_NE(rows.out.find("job2"), std::string::npos) << rows.out;
  EXPECT_EQ(rows.out.find("job3"), std::string::npos) << rows.out;
}

// SIGTERM while a piped session waits on a long statement: the statement is
// cancelled and the shell ends without its rows. (A signal while the loop waits
// for a line is the test above: that line still runs.)
TEST_F(ShellServerTest, SigtermCancelsTheRunningStatement) {
  ASSERT_EQ(runShell({"-e", "CREATE TABLE slow"}).code, 0);
  {
    int in = -1;
    Shell load(tmp_.path(), {"-addr", addr_, "load", "-table", "slow"}, env(), &in);
    std::string recs;
    for (int i = 0; i < 8000; ++i) recs += "Name = \"slot" + std::to_string(i) + "@node01.example.org\"\n\n";
    ASSERT_EQ(::write(in, recs.data(), recs.size()), static_cast<ssize_t>(recs.size()));
    ::close(in);
    auto o = load.finish();
    ASSERT_EQ(o.code, 0) << o.err;
  }
  // A statement that found no rows would end before any signal.
  ASSERT_TRUE(velmardb_home::WaitFor(
      [&] { return runShell({"-e", "SELECT COUNT(*) FROM slow"}).out.find("8000") != std::string::npos; }, 60s, 100ms));
  // Every row compiles a pattern of its own, some 800 bytes long: many seconds
  // of the server's work, whose every row would be printed.
  std::string tail;
  while (tail.size() < 800) tail += "(a|b)*c{2,5}x|";
  const std::string stmt = "SELECT Name FROM slow WHERE !regexp(strcat(Name, \"" + tail + "zz\"), Name)\n";
  int in = -1;
  Shell s(tmp_.path(), {"-addr", addr_}, env(), &in);
  ASSERT_EQ(::write(in, stmt.data(), stmt.size()), static_cast<ssize_t>(stmt.size()));
  // A signal that lands before the statement starts (a loaded machine may
  // still be connecting) lets the line run, so the signal repeats: one of
  // them finds the statement running, and it must end it without its rows.
  const auto until = std::chrono::steady_clock::now() + 120s;
  do {
    std::this_thread::sleep_for(1s);
    s.process().signal(SIGTERM);
  } while (!s.process().ended() && std::chrono::steady_clock::now() < until);
  const bool ended = s.process().ended();
  // A shell still waiting for a line ends at the end of its input, so that
  // what it printed shows why no signal found the statement running.
  ::close(in);
  auto o = s.finish(ended ? 1s : 60s);
  EXPECT_TRUE(ended) << "the shell did not end on SIGTERM; it printed:\n"
                     << o.out.substr(0, 2000) << "\nand on standard error:\n"
                     << o.err.substr(0, 2000);
  EXPECT_EQ(o.out.find("slot"), std::string::npos) << "the statement ran to its end";
}

// On a terminal the session greets with the daemon's address, whether or not
// the line editor starts.
TEST_F(ShellServerTest, TerminalSessionGreets) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  std::vector<std::string> e = env();
  e.push_back("HOME=" + tmp_.path());  // the history file stays in the test's directory
  Shell s(tmp_.path(), {"-addr", addr_}, e, nullptr, slave);
  const std::string text = ".quit\n";
  ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Drain what the shell echoes or prompts so it never blocks on a full terminal.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[4096];
    while (!done.load()) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
    }
  });
  auto o = s.finish();
  done = true;
  drain.join();
  ::close(master);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Connected to velmardb at " + addr_ + ". Type .help for help, .quit to exit.\n"),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace cli
