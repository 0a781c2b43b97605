// What `make run` runs once the programs are built (scripts/run), end to end
// on a temporary directory in place of ./var: a second start while one serves
// is refused with the server's reason, and leaves the first server findable
// through its address file. Each start runs in a process group of its own,
// killed whole on every way out, since the script's server is its child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
using velmardb_home::ReadText;
using velmardb_home::WaitFor;

// One run of the script with its standard input from a pipe held here, its
// output and error in a file. The destructor kills its whole process group.
class Start {
 public:
  Start(const std::string& var, const std::string& out, const std::vector<std::string>& env) : out_(out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    const std::string bin = std::filesystem::path(VELMARDB_PATH).parent_path();
    std::vector<std::string> args = {RUN_SCRIPT, var, bin};
    std::vector<std::string> envCopy = env;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, RUN_SCRIPT, &fa, &attr, argv.data(), envp.data()) == 0) {
      group_ = pid;
      proc_ = Process(pid);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
  }
  ~Start() {
    closeInput();
    if (group_ > 0) ::kill(-group_, SIGKILL);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  bool started() const { return group_ > 0; }
  std::string out() const { return ReadText(out_); }
  // Types text into the script's shell.
  bool send(const std::string& text) const {
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // End of input: the shell quits, and the script stops the server.
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The script's exit code once it ended within the limit, else -1.
  int wait(std::chrono::milliseconds limit) { return velmardb_home::ExitCode(proc_.wait(limit)); }
  bool ended() { return proc_.ended(); }

 private:
  std::string out_;
  int input_ = -1;
  pid_t group_ = -1;
  Process proc_;
};

TEST(MakeRunE2E, SecondStartIsRefusedAndLeavesTheFirstServerFindable) {
  base::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  ASSERT_EQ(::mkdir(tmp.Join("home").c_str(), 0755), 0);
  const std::string var = tmp.Join("var");
  const std::string addrFile = var + "/velmardb.address";
  const std::vector<std::string> env = velmardb_home::ChildEnv({"HOME=" + tmp.Join("home")});
  // A second terminal: the shell with the configuration the script wrote.
  auto second = [&](const std::string& sql) {
    std::vector<std::string> cliEnv = env;
    cliEnv.push_back("VELMAR_CONFIG=" + var + "/velmar_config");
    return shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-e", sql}, cliEnv, "", tmp.path());
  };

  Start first(var, tmp.Join("first.out"), env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitFor([&] { return first.out().find("velmardb serving at ") != std::string::npos || first.ended(); },
                      120s, 20ms))
      << first.out();
  ASSERT_NE(first.out().find("velmardb serving at "), std::string::npos) << first.out() << ReadText(var + "/velmardb.out");
  EXPECT_NE(first.out().find("wrote " + var + "/velmar_config"), std::string::npos) << first.out();
  const std::string address = ReadText(addrFile);
  ASSERT_FALSE(address.empty());

  ASSERT_TRUE(first.send("CREATE TABLE jobs;\nINSERT INTO jobs (Key, Owner) VALUES ('j1', 'alice');\n"));
  shell_e2e::Ran seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        seen = second("SELECT Key, Owner FROM jobs");
        return seen.code == 0 && seen.out.find("j1") != std::string::npos;
      },
      120s, 100ms))
      << seen.out << seen.err << first.out();

  Start again(var, tmp.Join("again.out"), env);
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.wait(120s), 1) << again.out();
  EXPECT_NE(again.out().find("another velmardb process is already using database dir"), std::string::npos)
      << again.out();
  EXPECT_NE(again.out().find("velmardb ended with status 1 before serving"), std::string::npos) << again.out();
  EXPECT_EQ(again.out().find("velmardb serving at "), std::string::npos) << again.out();

  // The first server is still found, and it is the same one.
  EXPECT_EQ(ReadText(addrFile), address);
  const shell_e2e::Ran after = second("SELECT Key, Owner FROM jobs");
  EXPECT_EQ(after.code, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("alice"), std::string::npos) << after.out << after.err;

  // Quitting the first shell stops its server in order.
  first.closeInput();
  EXPECT_EQ(first.wait(120s), 0) << first.out();
  EXPECT_NE(first.out().find("velmardb stopped"), std::string::npos) << first.out();
  EXPECT_FALSE(std::filesystem::exists(addrFile));
}

}  // namespace
