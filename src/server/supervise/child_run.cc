/*
 * Starts a child program, passes its output on line by line and turns its end into a status.
 * During a run the calling thread reads stdout, a second thread reads stderr and a third waits to
 * signal the child. The exit is first observed without reaping, then announced to the terminator
 * and the hooks, and only then is the child reaped. The supervised variant wraps this with hooks
 * that keep a shared record under the caller's mutex, and with a monitor thread that stops the run
 * when status beats go stale.
 */
#include "server/supervise/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/typed_error.h"
#include "velmarkit/droppriv/droppriv.h"

extern char** environ;

namespace server {
namespace {

// Ends in the equals sign, so it serves both to match this one variable exactly and to build its
// replacement.
constexpr std::string_view kInheritVar = "VELMAR_PRIVATE_INHERIT=";

base::Error sysError(std::string_view what, int err) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// Resets the descriptor to -1, so the error paths can close a whole set without tracking which
// ones were opened.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s(d);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Attaches a ChildExit to each failure, which exitCode later reads back. Status 0 carries none, so
// exitCode gives -1 for it; check the result itself to recognise success.
base::Status exitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return std::unexpected(base::MakeTypedError(ChildExit{code}, fmt::format("exit status {}", code)));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected(base::MakeTypedError(ChildExit{-1}, "signal: " + signalName(WTERMSIG(status))));
  }
  return std::unexpected(base::MakeTypedError(ChildExit{-1}, "child ended in an unknown way"));
}

// Terminates the child when the run is cancelled: SIGTERM, and SIGKILL after
// the grace. It signals only until the child has ended (found without reaping
// it), so a pid that the system may reuse is never signalled.
class Terminator {
 public:
  Terminator(pid_t pid, std::chrono::nanoseconds grace) : pid_(pid), grace_(grace) {}

  // May arrive before run starts waiting: the flag is kept under the mutex and the wait tests it
  // first, so no wake-up is lost.
  void cancelled() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Runs on its own thread until the child has ended.
  void run() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || ended_; });
    // Checked before cancelled_, so a child that has already ended gets no signal even when both
    // flags are set. The mutex is held while signalling, so ended() cannot return, and reaping
    // cannot follow, in the middle of a kill.
    if (ended_) return;
    ::kill(pid_, SIGTERM);
    if (cv_.wait_for(lock, grace_, [&] { return ended_; })) return;
    ::kill(pid_, SIGKILL);
    killed_.store(true);
  }
  // Set once SIGKILL went out: the forwarders stop reading, since a
  // descendant may still hold the pipes open.
  [[nodiscard]] bool killed() const { return killed_.load(); }

 private:
  const pid_t pid_;
  const std::chrono::nanoseconds grace_;
  std::mutex mu_;  // guards cancelled_ and ended_
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool ended_ = false;
  // Atomic because the forwarding threads poll it without taking mu_.
  std::atomic<bool> killed_{false};
};

void forward(int fd, std::string_view stream, const ChildHooks& hooks, const Terminator& term) {
  LineSplitter lines;
  auto emit = [&](std::string_view line) {
    if (hooks.line) hooks.line(stream, line);
  };
  std::string buf(64 * 1024, '\0');
  while (!term.killed()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop look at killed() again even when the pipe stays silent but
    // open.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that every write end is closed, including copies held by the child's descendants,
    // not merely that the child has exited.
    if (n <= 0) break;
    lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), emit);
  }
  lines.finish(emit);
}

}  // namespace

// Keeps an unfinished line in pending_ between calls. With a limit of 8, "abcdefghij" emits
// "abcdefgh" and keeps "ij"; a following "kl" and newline emit "ijkl". A line of exactly 8 bytes
// stays whole. The limit must be above zero, or the inner loop would make no progress.
void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& emit) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    // Never hold more than one line's limit.
    while (pending_.size() + part.size() > maxLine_) {
      std::size_t take = maxLine_ - pending_.size();
      pending_.append(part.substr(0, take));
      emit(pending_);
      pending_.clear();
      part.remove_prefix(take);
    }
    pending_.append(part);
    if (nl == std::string_view::npos) return;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    emit(pending_);
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& emit) {
  // A stream that ended in a newline leaves nothing pending, so no extra empty line is emitted.
  if (pending_.empty()) return;
  if (pending_.back() == '\r') pending_.pop_back();
  emit(pending_);
  pending_.clear();
}

std::vector<std::string> childEnvironment(char* const* env, std::string_view inherit) {
  std::vector<std::string> out;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with(kInheritVar)) continue;
    out.emplace_back(v);
  }
  out.push_back(std::string(kInheritVar) + std::string(inherit));
  return out;
}

base::Status runChild(const base::ContextPtr& ctx, const ChildCommand& cmd, const ChildHooks& hooks) {
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return std::unexpected(sysError("opening /dev/null", errno));
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may overwrite errno.
    int e = errno;
    closeFd(devNull);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return std::unexpected(sysError("creating output pipes", e));
  }

  velmarkit::droppriv::Command c;
  c.Path = cmd.program;
  c.Args.push_back(cmd.program);
  c.Args.insert(c.Args.end(), cmd.args.begin(), cmd.args.end());
  c.Env = childEnvironment(environ, cmd.inherit);
  c.Stdin = devNull;
  c.Stdout = out[1];
  c.Stderr = err[1];
  c.ParentDeathSignal = SIGKILL;
  c.OnlyStandardStreams = true;
  auto st = cmd.serviceAccount ? velmarkit::droppriv::StartAsServiceAccount(c)
                                : velmarkit::droppriv::StartAsUser(cmd.user, c);
  closeFd(devNull);
  // The parent must drop its own write ends, or the forwarders would never see end of file.
  closeFd(out[1]);
  closeFd(err[1]);
  if (!st) {
    closeFd(out[0]);
    closeFd(err[0]);
    return std::unexpected(base::Error::Wrap(fmt::format("starting {}", cmd.program), st.error()));
  }
  const pid_t pid = c.Pid;
  if (hooks.started) hooks.started(pid);

  // A zero or negative grace falls back to 30 seconds.
  Terminator term(pid, cmd.grace.count() > 0 ? cmd.grace : std::chrono::seconds(30));
  std::thread killer([&term] { term.run(); });
  auto cb = ctx->AddCallback([&term] { term.cancelled(); });
  // Both pipes are drained at once, so a child that fills one cannot block while the parent waits
  // on the other. The line hook can therefore run on two threads concurrently and must allow for
  // that.
  std::thread errFwd([&] { forward(err[0], "stderr", hooks, term); });
  forward(out[0], "stdout", hooks, term);
  errFwd.join();
  closeFd(out[0]);
  closeFd(err[0]);

  // Wait for the end without reaping, so the terminator never signals a
  // reused pid; then reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Must come before the join below, since an uncancelled terminator waits for this call. A child
  // that closes its output early but keeps running can still be cancelled up to here.
  term.ended();
  if (hooks.ended) hooks.ended();
  // The callback refers to the local term, so it is removed before term goes away.
  ctx->RemoveCallback(cb);
  killer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitStatusError(status);
}

int exitCode(const base::Status& runResult) {
  if (runResult) return -1;
  if (const auto* d = base::As<ChildExit>(runResult.error())) return d->code;
  return -1;
}

std::chrono::seconds Backoff::afterRun(std::chrono::nanoseconds ran) {
  // The reset comes before the delay is read, so a run of 30 s itself returns 1 s and the next
  // quick one 2 s. Without it, 16 doubles to 32 and is capped at 30.
  if (ran >= kLongRun) delay_ = kFirst;
  std::chrono::seconds now = delay_;
  delay_ = std::min(delay_ * 2, kMax);
  return now;
}

std::chrono::nanoseconds livenessTick(std::chrono::nanoseconds timeout) {
  // For example, 90 s gives 30 s, cut to 15 s; 30 s gives 10 s; 150 ms gives 50 ms, raised to 100
  // ms.
  return std::clamp<std::chrono::nanoseconds>(timeout / 3, std::chrono::milliseconds(100), std::chrono::seconds(15));
}

bool childUnresponsive(std::chrono::nanoseconds up, std::chrono::nanoseconds timeout, std::optional<std::int64_t> beat,
                       std::chrono::system_clock::time_point now) {
  // A young child is spared whatever the beat says, as the beat found may still be an earlier
  // run's.
  if (up < timeout) return false;
  if (!beat) return true;
  auto beatAt = std::chrono::system_clock::time_point{std::chrono::seconds(*beat)};
  // With a 90 s timeout, a beat 90 s old is still fresh and one 91 s old is not. A beat ahead of
  // now gives a negative age and counts as fresh.
  return now - beatAt > timeout;
}

void watchLiveness(const base::ContextPtr& ctx, const base::CancelFunc& stop,
                   std::chrono::steady_clock::time_point start, std::chrono::nanoseconds timeout,
                   const std::function<std::optional<std::int64_t>()>& readBeat,
                   const std::function<void(std::chrono::seconds up, bool beatSeen)>& unresponsive) {
  const auto tick = livenessTick(timeout);
  while (!ctx->WaitFor(tick)) {
    std::optional<std::int64_t> beat = readBeat();
    // Uptime uses the steady clock, so wall clock changes do not affect it; beats are Unix times
    // and need the system clock.
    auto up = std::chrono::steady_clock::now() - start;
    if (!childUnresponsive(up, timeout, beat, std::chrono::system_clock::now())) continue;
    unresponsive(std::chrono::round<std::chrono::seconds>(up), beat.has_value());
    stop();
    return;
  }
}

base::Status runSupervised(const base::ContextPtr& runCtx, const base::CancelFunc& stop, const ChildCommand& cmd,
                           std::mutex& mu, childRecord& rec, const livenessRule& live,
                           const std::function<void()>& marked,
                           const std::function<void(std::string_view, std::string_view)>& line) {
  const auto start = std::chrono::steady_clock::now();
  std::thread monitor;
  ChildHooks hooks;
  hooks.started = [&](pid_t pid) {
    {
      std::lock_guard lock(mu);
      // Runs with mu held, so the callback must not lock mu itself.
      if (marked) marked();
      rec.running = true;
      rec.lastStart = std::chrono::system_clock::now();
      rec.pid = pid;
    }
    monitor = std::thread([&] { watchLiveness(runCtx, stop, start, live.timeout, live.readBeat, live.unresponsive); });
  };
  hooks.ended = [&] {
    std::lock_guard lock(mu);
    // Cleared under mu before the child is reaped, so killRunning, which takes the same lock,
    // never signals a reused pid.
    rec.pid = -1;
  };
  hooks.line = line;
  base::Status st = runChild(runCtx, cmd, hooks);
  if (!monitor.joinable()) return st;  // never started
  // Ends the monitor's wait after a normal exit too; otherwise the join would hang. The join comes
  // before locking mu, so an unresponsive callback that takes mu cannot deadlock with it.
  stop();
  monitor.join();
  std::lock_guard lock(mu);
  rec.running = false;
  rec.lastExit = std::chrono::system_clock::now();
  rec.restarts++;
  if (!st) rec.lastErr = st.error().message();
  return st;
}

}  // namespace server
