// What the shell's end-to-end tests drive: the real velmardb-cli as a plain
// process with its standard input, output and error in files, and in a
// pseudo-terminal of a private tmux server (its own socket in the test's
// directory), read back with capture-pane. The tmux server is killed on every
// way out: by the destructor, and by a watchdog process that does it when
// this process dies without running destructors.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmardb_home.h"

namespace shell_e2e {

using namespace std::chrono_literals;
using velmardb_home::Process;

// A word quoted for sh.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The lines of text without trailing blanks (a terminal shows none), and
// without the blank lines at the end.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.push_back(l);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A statement's note without the time it took, which it ends with as
// " (1.5ms)": "INSERT 1 (key j1) (726µs)" is "INSERT 1 (key j1)".
inline std::string Untimed(std::string line) {
  const size_t open = line.rfind(" (");
  if (open == std::string::npos || !line.ends_with("s)")) return line;
  const std::string_view d = std::string_view(line).substr(open + 2, line.size() - open - 3);
  const bool duration = !d.empty() && d.front() >= '0' && d.front() <= '9' &&
                        d.find_first_not_of("0123456789.hmsun\xc2\xb5") == std::string_view::npos;
  if (duration) line.resize(open);
  return line;
}

inline std::vector<std::string> UntimedLines(std::string_view text) {
  std::vector<std::string> out = Lines(text);
  for (auto& l : out) l = Untimed(std::move(l));
  return out;
}

// Starts args[0] (looked up in PATH when it has no slash) with env and the
// file actions fa; an unstarted Process on failure.
inline Process SpawnWith(const posix_spawn_file_actions_t& fa, std::vector<std::string> args,
                         std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  return Process(::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0 ? pid : -1);
}

struct Ran {
  int code = -1;  // velmardb_home::ExitCode of the process; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs args[0] (looked up in PATH when it has no slash) with env, input on
// its standard input, in dir (scratch files go there); kills it when it has
// not ended within limit.
inline Ran RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input, const std::string& dir, std::chrono::milliseconds limit = 120s) {
  static int serial = 0;
  const std::string base = dir + "/run" + std::to_string(++serial);
  std::ofstream(base + ".in", std::ios::trunc) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Process p = SpawnWith(fa, args, env);
  posix_spawn_file_actions_destroy(&fa);
  Ran r;
  if (p.running()) {
    r.code = velmardb_home::ExitCode(p.wait(limit));
    p.kill();
    r.out = velmardb_home::ReadText(base + ".out");
    r.err = velmardb_home::ReadText(base + ".err");
  } else {
    r.err = "cannot start " + args[0];
  }
  for (const char* ext : {".in", ".out", ".err"}) ::unlink((base + ext).c_str());
  return r;
}

// A private tmux server with one session, "e2e", whose windows each run one
// command in a 200x50 terminal. Dead panes stay, so their last screen and the
// wrapper's "rc=<status>" line can still be read.
class Tmux {
 public:
  // dir: an existing directory for the socket and configuration; env: the
  // environment of the server and so of every window.
  Tmux(std::string dir, std::vector<std::string> env) : dir_(std::move(dir)), env_(std::move(env)) {
    sock_ = dir_ + "/tmux.sock";
    std::ofstream(dir_ + "/tmux.conf", std::ios::trunc) << "set -g remain-on-exit on\n"
                                                           "set -g status off\n"
                                                           "set -g history-limit 50000\n";
    startWatchdog();
  }
  ~Tmux() {
    tmux({"kill-server"});
    if (watchdogFd_ >= 0) ::close(watchdogFd_);
    watchdog_.wait(10s);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Opens window name running command (an sh command line) followed by
  // `echo rc=$?`. SIGINT at the terminal reaches the command; the wrapper
  // only notes it, so that it still reports the command's status.
  bool open(const std::string& name, const std::string& command) {
    const std::string wrapped = "trap : INT; " + command + "; echo rc=$?";
    Ran r = started_ ? tmux({"new-window", "-d", "-t", "e2e", "-n", name, wrapped})
                     : tmux({"-f", dir_ + "/tmux.conf", "new-session", "-d", "-x", "200", "-y", "50", "-s", "e2e",
                             "-n", name, wrapped});
    started_ = started_ || r.code == 0;
    return r.code == 0;
  }

  // Types text literally, without a line end.
  void type(const std::string& name, const std::string& text) { tmux({"send-keys", "-t", target(name), "-l", text}); }
  // Sends keys by tmux's names: Enter, Up, C-c, C-d.
  void keys(const std::string& name, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys", "-t", target(name)};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
  }
  void line(const std::string& name, const std::string& text) {
    type(name, text);
    keys(name, {"Enter"});
  }

  // Everything the window has shown, scroll-back included, wrapped lines
  // joined, without trailing blank lines.
  std::vector<std::string> screen(const std::string& name) {
    return Lines(tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", target(name)}).out);
  }

  // Waits until cond holds for the window's lines from index from on, and
  // gives up early when the window's command has ended and cond still does
  // not hold; the screen seen last is kept for messages.
  bool waitFor(const std::string& name, const std::function<bool(const std::vector<std::string>&)>& cond,
               size_t from = 0, std::chrono::milliseconds limit = 60s) {
    bool held = false;
    velmardb_home::WaitFor(
        [&] {
          last_ = screen(name);
          held = cond(std::vector<std::string>(last_.begin() + std::min(from, last_.size()), last_.end()));
          return held || (!last_.empty() && last_.back().starts_with("Pane is dead"));
        },
        limit, 50ms);
    return held;
  }

  // The last screen read by waitFor, as text for failure messages.
  std::string last() const {
    std::string s;
    for (const auto& l : last_) s += l + "\n";
    return s;
  }

 private:
  std::string target(const std::string& name) const { return "e2e:" + name; }

  Ran tmux(std::vector<std::string> args) {
    // -u: the pane is read as UTF-8 whatever the locale, so "µs" stays "µs".
    args.insert(args.begin(), {"tmux", "-u", "-S", sock_});
    return RunProgram(args, env_, "", dir_, 30s);
  }

  // A process that waits for the end of a pipe only this process holds and
  // then kills the tmux server: it outlives a crash of the test.
  void startWatchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    watchdog_ = SpawnWith(fa, {"sh", "-c", "read _; exec tmux -S " + ShellQuote(sock_) + " kill-server"}, env_);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    watchdogFd_ = fds[1];
  }

  std::string dir_;
  std::vector<std::string> env_;
  std::string sock_;
  bool started_ = false;
  Process watchdog_;
  int watchdogFd_ = -1;
  std::vector<std::string> last_;
};

}  // namespace shell_e2e
