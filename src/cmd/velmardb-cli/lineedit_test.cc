#include "cmd/velmardb-cli/lineedit.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// The probe program on a pseudo-terminal of its own. Waiting for output is
// bounded so that a broken editor fails the test instead of hanging it.
class Probe {
 public:
  Probe(const std::string& history, mode_t mask) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::umask(mask);
      ::setenv("TERM", "xterm", 1);
      ::execl(LINEEDIT_PROBE, LINEEDIT_PROBE, history.c_str(), "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0; }

  void send(const std::string& keys) {
    for (size_t off = 0; off < keys.size();) {
      ssize_t n = ::write(master_, keys.data() + off, keys.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads until text has appeared after what earlier calls consumed; true
  // when it did.
  bool expect(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      size_t at = out_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out_.find(text, seen_) != std::string::npos;
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit status once the program ends (-1 when it did not end normally).
  int wait() {
    while (expect("\x01never\x01")) {
    }
    int st = 0;
    pid_t got = ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return got > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  [[nodiscard]] const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  size_t seen_ = 0;
};

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Keys sent to the probe and the texts it must then show, in order.
struct Step {
  std::string keys;
  std::vector<std::string> shows;
};

// Keys that end a line the probe reads as got.
Step line(const std::string& keys, const std::string& got) { return {keys, {"line=[" + got + "]", "probe> "}}; }

// One run of the probe: the steps, then the end of input.
void session(const std::string& history, const std::vector<Step>& steps, mode_t mask = 022) {
  Probe p(history, mask);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect("probe> ")) << p.output();
  for (const auto& step : steps) {
    p.send(step.keys);
    for (const auto& text : step.shows) {
      ASSERT_TRUE(p.expect(text)) << "after " << testing::PrintToString(step.keys) << ":\n" << p.output();
    }
  }
  p.send("\x04");
  ASSERT_TRUE(p.expect("exit")) << p.output();
  ASSERT_TRUE(p.expect("<end>")) << p.output();
  EXPECT_EQ(p.wait(), 0);
}

class LineEditTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  std::string hist_ = dir_.Join("history");
};

TEST_F(LineEditTest, TypedLinesComeBackAndEndOfInputShowsExit) {
  session(hist_, {
                     line("select 1\r", "select 1"),
                     // Ctrl+D on a line with text deletes under the cursor; it ends nothing.
                     line("xab\x01\x04\r", "ab"),
                     // Characters beyond ASCII, whatever the program's locale.
                     line("select 'h\xc3\xa9'\r", "select 'h\xc3\xa9'"),
                     line("\r", ""),
                 });
  EXPECT_EQ(fileLines(hist_), (std::vector<std::string>{"select 1", "ab", "select 'h\xc3\xa9'"}));
}

TEST_F(LineEditTest, InterruptShowsCaretCAndGivesAnEmptyLine) {
  session(hist_, {
                     {"abc", {"abc"}},
                     {"\x03", {"^C", "line=[]", "probe> "}},
                     // Also in the middle of a line, and the editor goes on.
                     {"wxyz\x1b[D\x1b[D", {"wxyz"}},
                     {"\x03", {"^C", "line=[]", "probe> "}},
                     line("def\r", "def"),
                 });
  // Neither abandoned line is history.
  EXPECT_EQ(fileLines(hist_), (std::vector<std::string>{"def"}));
}

TEST_F(LineEditTest, UpArrowRecallsALineOfTheRunBefore) {
  session(hist_, {line("select 42\r", "select 42"), line("select name from jobs\r", "select name from jobs")});
  session(hist_, {line("\x1b[A\x1b[A\r", "select 42"), line("\x1b[A\r", "select 42")});
}

TEST_F(LineEditTest, CtrlRSearchesTheHistoryAsReadlineDoes) {
  session(hist_, {line("select 42\r", "select 42"), line("select name from jobs\r", "select name from jobs"),
                  line("select 7 from jobs\r", "select 7 from jobs")});
  session(hist_, {
                     // The prompt says what it is; Enter runs the match.
                     {"\x12", {"(reverse-i-search)`': "}},
                     {"42", {"(reverse-i-search)`42': select 42"}},
                     line("\r", "select 42"),
                     // An arrow key ends the search on the match and moves the cursor, inserting nothing.
                     {"\x12jobs", {"(reverse-i-search)`jobs': select 7 from jobs"}},
                     line("\x1b[D\x1b[DX\r", "select 7 from joXbs"),
                     // Ctrl+R again goes to the next older match; Backspace shortens the pattern.
                     {"\x12jobs\x12", {"(reverse-i-search)`jobs': select name from jobs"}},
                     {"\x7f\x7f\x7f\x7f" "42", {"(reverse-i-search)`42': select 42"}},
                     line("\x1b[C\r", "select 42"),
                     // No match says so; Ctrl+G puts the line back as it was.
                     {"draft\x12zzz", {"(failing reverse-i-search)`zzz': "}},
                     line("\x07\r", "draft"),
                 });
}

TEST_F(LineEditTest, HistoryFileIsPrivateWhateverTheUmask) {
  struct Case {
    mode_t mask;
    mode_t existing;  // 0: no file before the run
    bool typeLine;
  };
  const Case cases[] = {
      {0, 0, false},      // created at open
      {0277, 0, false},   // a mask that would take the owner's write bit
      {0, 0644, true},    // an existing readable file is replaced privately
      {0077, 0666, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << " existing " << c.existing);
    ::unlink(hist_.c_str());
    if (c.existing != 0) {
      std::ofstream(hist_) << "old\n";
      ASSERT_EQ(::chmod(hist_.c_str(), c.existing), 0);
    }
    std::vector<Step> steps;
    if (c.typeLine) steps.push_back(line("select 1\r", "select 1"));
    session(hist_, steps, c.mask);
    EXPECT_EQ(fileMode(hist_), 0600u);
  }
}

TEST_F(LineEditTest, HistoryKeepsTheNewestEntriesUpToTheLimit) {
  {
    std::ofstream out(hist_);
    for (int i = 0; i < 1005; i++) out << "q" << i << "\n\n";
  }
  session(hist_, {line("newest\r", "newest")});
  auto lines = fileLines(hist_);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "q6");
  EXPECT_EQ(lines[998], "q1004");
  EXPECT_EQ(lines.back(), "newest");

  // Going back past the oldest kept entry stays on it.
  std::string ups;
  for (int i = 0; i < 1003; i++) ups += "\x1b[A";
  session(hist_, {line(ups + "\r", "q6")});
}

TEST_F(LineEditTest, NoHistoryFileWithAnEmptyPath) {
  // The line is still recalled within the run.
  session("", {line("select 1\r", "select 1"), line("\x1b[A\r", "select 1")});
}

TEST_F(LineEditTest, RefusesAnInputThatIsNotATerminal) {
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, STDIN_FILENO), STDIN_FILENO);
  auto ed = OpenLineEditor("x> ", hist_, 1000);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null);
  ASSERT_FALSE(ed.has_value());
  EXPECT_EQ(ed.error().message(), "line editor: standard input is not a terminal");
  EXPECT_NE(::access(hist_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace cli
