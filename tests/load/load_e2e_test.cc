// velmardb-cli load against the real velmardb: both programs started in a
// temporary directory on loopback, the records fed to the shell through a
// pipe the test writes. One test kills the server with SIGKILL after the
// first batch is committed and starts it again on the same directory and
// port while the shell retries the second; the shell reconnects and every
// record is there once. Every process started is killed and reaped
// also when a check fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;
using ::testing::HasSubstr;

const base::ContextPtr kCtx = base::Context::Background();

// The write end of a pipe whose read end a child reads as its standard input.
class InputPipe {
 public:
  InputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~InputPipe() {
    closeRead();
    closeWrite();
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int readEnd() const { return read_; }
  void closeRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void closeWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  bool write(const std::string& s) {
    size_t done = 0;
    while (done < s.size() && write_ >= 0) {
      const ssize_t n = ::write(write_, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == s.size();
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// velmardb-cli with args, standard input from the fd, output and errors
// appended to outFile.
Process startShell(const Home& home, std::vector<std::string> args, int stdinFd, const std::string& outFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  args.insert(args.begin(), "velmardb-cli");
  Process p = velmardb_home::SpawnWith(fa, VELMARDB_CLI_PATH, std::move(args),
                                       velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home.configPath()}));
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

std::string records(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i)
    s += "Name = \"job" + std::to_string(i) + ".submit01.example.org\"\nMyType = \"Job\"\nProcId = " +
         std::to_string(i) + "\n\n";
  return s;
}

// Name and Key of every row of table, by Name; a Name seen twice counts in dups.
struct Rows {
  std::map<std::string, std::string> keyByName;
  int dups = 0;
  int total = 0;
};
base::Result<Rows> readRows(const std::shared_ptr<dbrpc::Client>& c, const std::string& table) {
  Rows rows;
  auto st = dbrpc::QueryTableStream(c, kCtx, table, "true", 0, [&](std::string_view text) {
    ++rows.total;
    auto r = rovel::Parse(text);
    EXPECT_TRUE(r.has_value()) << text;
    if (!r) return true;
    auto name = (*r)->EvaluateAttrString("Name").value_or("");
    if (!rows.keyByName.emplace(name, (*r)->EvaluateAttrString("Key").value_or("<none>")).second) ++rows.dups;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

class LoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    const std::string access = velmardb_home::LocalUserAccess();
    ASSERT_FALSE(access.empty());
    home_->configure(access);
  }
  std::string shellOut() const { return velmardb_home::ReadText(tmp_.Join("shell.out")); }

  // Runs the shell over input to its end; its exit code.
  int runShell(const std::vector<std::string>& args, const std::string& input) {
    InputPipe in;
    Process sh = startShell(*home_, args, in.readEnd(), tmp_.Join("shell.out"));
    in.closeRead();
    EXPECT_TRUE(sh.running());
    EXPECT_TRUE(in.write(input));
    in.closeWrite();
    return velmardb_home::ExitCode(sh.wait(120s));
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
};

TEST_F(LoadE2E, LoadsEveryRecord) {
  Process server;
  std::string addr;
  auto c = home_->startAndConnect(server, &addr);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  EXPECT_EQ(runShell({"-addr", addr, "load", "-table", "jobs"}, records(0, 450)), 0) << shellOut();
  EXPECT_THAT(shellOut(), HasSubstr("loaded 450 ads (0 skipped for a missing Name key)\n  jobs: 450\n"));
  auto rows = readRows(*c, "jobs").value();
  EXPECT_EQ(rows.total, 450);
  EXPECT_EQ(rows.dups, 0);
  EXPECT_EQ(rows.keyByName.size(), 450u);
  EXPECT_EQ(rows.keyByName["job449.submit01.example.org"], "job449.submit01.example.org");
}

// Names that the added Key line must carry unchanged (the old syntax escapes
// only a double quote, so each is written as it reads back).
TEST_F(LoadE2E, AwkwardKeysReadBackEqual) {
  struct Case {
    std::string literal;  // the Name line's value in the old syntax
    std::string name;     // what it reads as
  };
  const std::vector<Case> cases = {
      {R"("a\b")", "a\\b"},      {R"("a\"b")", "a\"b"},   {R"("a\\"b")", "a\\\"b"},
      {R"("a\")", "a\\"},        {R"("\")", "\\"},        {R"("\"")", "\""},
      {R"("slot1@host7 'x'")", "slot1@host7 'x'"},
  };
  Process server;
  std::string addr;
  auto c = home_->startAndConnect(server, &addr);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  std::string input;
  for (const auto& k : cases) input += "Name = " + k.literal + "\n\n";
  EXPECT_EQ(runShell({"-addr", addr, "load"}, input), 0) << shellOut();
  EXPECT_THAT(shellOut(), HasSubstr("loaded 7 ads (0 skipped for a missing Name key)\n"));
  auto rows = readRows(*c, "ads").value();
  EXPECT_EQ(rows.total, static_cast<int>(cases.size()));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(rows.keyByName.contains(k.name));
    EXPECT_EQ(rows.keyByName[k.name], k.name);
  }
}

// Records as the shell writes them elsewhere load too; one that cannot be
// loaded is named by its line and the load fails.
TEST_F(LoadE2E, BracketedRecordsAndSkippedOnesFail) {
  Process server;
  std::string addr;
  auto c = home_->startAndConnect(server, &addr);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  EXPECT_EQ(runShell({"-addr", addr, "load", "-key", "Key"}, "[ Key = \"k1\"; a = 1 ]\n[ Key = \"k2\"; a = 2 ]\n"), 0)
      << shellOut();
  EXPECT_THAT(shellOut(), HasSubstr("loaded 2 ads (0 skipped for a missing Key key)\n"));
  auto rows = readRows(*c, "ads").value();
  EXPECT_EQ(rows.total, 2);

  EXPECT_EQ(runShell({"-addr", addr, "load", "-key", "Key"}, "[ Key = \"k3\" ]\n[ Key = ]\n[ a = 3 ]\n"), 1)
      << shellOut();
  EXPECT_THAT(shellOut(), HasSubstr("loaded 1 ads (2 skipped for a missing Key key)\n"));
  EXPECT_THAT(shellOut(), HasSubstr("velmardb-cli: load: skipped the record at line 2: "));
  EXPECT_THAT(shellOut(), HasSubstr("velmardb-cli: load: skipped the record at line 3: no Key attribute"));
  EXPECT_THAT(shellOut(), HasSubstr("velmardb-cli: load: 2 records skipped"));
  EXPECT_EQ(readRows(*c, "ads").value().total, 3);
}

// The idempotency markers of the chunks are the table's bookkeeping: they
// stay out of what .stats counts and of the schema exports are cut from.
TEST_F(LoadE2E, MarkersStayOutOfCountsAndSchemas) {
  Process server;
  std::string addr;
  auto c = home_->startAndConnect(server, &addr);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  ASSERT_EQ(runShell({"-addr", addr, "load", "-table", "jobs", "-chunk", "200"}, records(0, 450)), 0) << shellOut();
  auto diag = dbrpc::DiagnosticsBasicTable(*c, kCtx, "jobs");
  ASSERT_TRUE(diag.has_value()) << diag.error().message();
  EXPECT_EQ(diag->Stats.Ads, 450);
  auto types = dbrpc::AttrTypeProfiles(*c, kCtx, "jobs", 0);
  ASSERT_TRUE(types.has_value()) << types.error().message();
  EXPECT_EQ(types->Sampled, 450);
  for (const auto& p : types->Profiles) EXPECT_NE(p.Name, "IdemAt");

  EXPECT_EQ(runShell({"-addr", addr}, ".stats jobs\n"), 0) << shellOut();
  EXPECT_THAT(shellOut(), HasSubstr("ads:        450\n"));
}

TEST_F(LoadE2E, SurvivesAServerRestart) {
  Process server;
  std::string addr;
  auto c = home_->startAndConnect(server, &addr);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  InputPipe in;
  // Chunks of 200, so that the first is committed while input still comes.
  Process sh = startShell(*home_, {"-addr", addr, "load", "-table", "jobs", "-chunk", "200"}, in.readEnd(),
                          tmp_.Join("shell.out"));
  in.closeRead();
  ASSERT_TRUE(sh.running());

  // The first chunk, committed before the server dies.
  ASSERT_TRUE(in.write(records(0, 200)));
  ASSERT_TRUE(velmardb_home::WaitFor(
      [&] {
        auto rows = readRows(*c, "jobs");
        return rows && rows->total == 200;
      },
      60s, 20ms))
      << shellOut() << home_->log();
  (void)(*c)->Close();
  server.kill();
  home_->clearAddress();

  // While the server is down the port is held by a stand-in that hangs up
  // on whoever calls: the shell's call there shows it is retrying the second
  // batch, and that failed reconnection is one of its attempts.
  {
    velmardb_home::LoopbackListener holder(port);
    ASSERT_TRUE(holder.listening()) << "port " << port;
    ASSERT_TRUE(in.write(records(200, 450)));
    in.closeWrite();
    ASSERT_TRUE(holder.hangUpOnOne(60s)) << shellOut();
  }
  server = home_->start({"-listen", addr}, "out2");
  ASSERT_EQ(home_->waitAddress(server), addr) << home_->log();

  EXPECT_EQ(velmardb_home::ExitCode(sh.wait(120s)), 0) << shellOut();
  EXPECT_THAT(shellOut(), HasSubstr("loaded 450 ads (0 skipped for a missing Name key)\n  jobs: 450\n"));

  auto c2 = velmardb_home::Connect(addr);
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  auto rows = readRows(*c2, "jobs").value();
  EXPECT_EQ(rows.total, 450);
  EXPECT_EQ(rows.dups, 0);
  EXPECT_EQ(rows.keyByName.size(), 450u);
}

}  // namespace
