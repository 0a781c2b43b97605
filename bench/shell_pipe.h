// One run of a command-line client for the shell benchmark: the program
// started with its standard input, output and error on pipes, the input
// written whole from a thread of its own and then closed, both outputs read to
// their end and scanned line by line (table rows and error lines counted), and
// the time from exec to the reaped exit. A run that outlasts its limit is
// killed; no run leaves its process behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell_workload.h"

namespace bench::shell {

struct PipeRun {
  bool started = false;
  bool killed = false;  // it outlasted the limit
  int exitCode = -1;    // 128 plus the signal when a signal ended it
  double seconds = 0;   // exec to reaped exit
  int rows = 0;         // row lines on standard output
  int lines = 0;        // non-empty lines on standard output
  std::string head;     // the first lines of standard output, up to 4 KiB
  int errors = 0;       // error lines on either output
  std::string firstError;
  std::string lastStderr;  // the last line on standard error, for a failed run's reason
};

// Counts the complete lines of one output as they arrive.
class LineScanner {
 public:
  LineScanner(PipeRun& run, bool countRows) : run_(run), countRows_(countRows) {}
  void feed(std::string_view bytes) {
    for (;;) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        // A line longer than this is no row or message worth reading.
        if (carry_.size() < 4096) carry_.append(bytes.substr(0, 4096 - carry_.size()));
        return;
      }
      carry_.append(bytes.substr(0, nl));
      line(carry_);
      carry_.clear();
      bytes.remove_prefix(nl + 1);
    }
  }
  void finish() {
    if (!carry_.empty()) line(carry_);
    carry_.clear();
  }

 private:
  void line(std::string_view l) {
    if (!countRows_ && !l.empty()) run_.lastStderr = std::string(l);
    if (countRows_ && IsRowLine(l)) run_.rows++;
    if (countRows_ && !l.empty()) run_.lines++;
    if (countRows_ && run_.head.size() + l.size() < 4096) run_.head.append(l).push_back('\n');
    if (IsErrorLine(l)) {
      if (run_.errors++ == 0) run_.firstError = std::string(l);
    }
  }
  PipeRun& run_;
  bool countRows_;
  std::string carry_;
};

// Runs path with args (args[0] the program's name) and env, feeding it input.
// The caller ignores SIGPIPE, so that a client that ends early fails the write
// instead of this process; the child gets the default action back.
inline PipeRun RunPiped(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
                        const std::string& input, std::chrono::seconds limit) {
  PipeRun run;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return run;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, pipeSig;
  sigemptyset(&none);
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &pipeSig);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return run;
  }
  run.started = true;

  std::thread writer([fd = in[1], &input] {
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // the client closed its input: it has ended
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::close(fd);
  });

  LineScanner outScan(run, true), errScan(run, false);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  LineScanner* scans[2] = {&outScan, &errScan};
  std::string buf(64 << 10, '\0');
  const auto deadline = t0 + limit;
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      run.killed = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      run.killed = true;
      break;
    }
    for (int i = 0; i < 2 && n > 0; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
      if (r > 0) {
        scans[i]->feed(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  for (int i = 0; i < 2; i++)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  outScan.finish();
  errScan.finish();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace bench::shell
