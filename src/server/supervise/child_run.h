// One run of a supervised child program (an exporter plug-in or a history
// importer), and the small rules its supervisors share. The child starts
// under a named account with the null device as standard input, two pipes
// as standard output and error (the only descriptors that survive the exec),
// its security session in VELMAR_PRIVATE_INHERIT and a parent-death signal,
// so a server that dies leaves no child behind. Cancelling the run's context
// sends SIGTERM; a child still there after the grace gets SIGKILL and its
// pipes are closed. Every line the child writes reaches a callback.
//
// runChild blocks its caller until the child has ended and been reaped; the
// parent-death signal is tied to the calling thread, which therefore must
// outlive the child (it does: it waits for it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace server {

// The detail of a child's end that the exit status shows.
struct ChildExit {
  int code = -1;  // 0..255 for a normal exit; -1 for a signal
};

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;  // after the program's own name
  std::string user;               // account to run as; blank: the server's own
  std::string inherit;            // VELMAR_PRIVATE_INHERIT for the child
  std::chrono::nanoseconds grace{std::chrono::seconds(30)};  // SIGTERM to SIGKILL
  bool serviceAccount = false;  // run as the service account (user unused)
};

struct ChildHooks {
  // Called once the child runs, with its pid, before any output is read.
  std::function<void(pid_t)> started;
  // One line of output ("stdout" or "stderr"), newline and a carriage return
  // before it removed.
  std::function<void(std::string_view stream, std::string_view line)> line;
  // Called once the child has exited, before it is reaped: until then its
  // pid cannot be reused, so a kill by pid from elsewhere is safe.
  std::function<void()> ended;
};

// Runs cmd to its end: the exit error ("exit status N", "signal: NAME"; none
// for status 0), or the start's own error (a pipe, "starting %s: %w"). A
// start failure never calls hooks.started.
[[nodiscard]] base::Status runChild(const base::ContextPtr& ctx, const ChildCommand& cmd, const ChildHooks& hooks);

// The exit status (0..255) of a child that exited normally; -1 for one ended
// by a signal and for an error carrying no exit status (no error included).
[[nodiscard]] int exitCode(const base::Status& runResult);

// The environment a child gets: this process's, without any
// VELMAR_PRIVATE_INHERIT it inherited, with VELMAR_PRIVATE_INHERIT=inherit
// added at the end.
[[nodiscard]] std::vector<std::string> childEnvironment(char* const* env, std::string_view inherit);

// Splits a stream into lines as they complete. Lines longer than maxLine are
// handed on in pieces of maxLine bytes, so the stream is always drained.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine = std::size_t{1} << 20) : maxLine_(maxLine) {}
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& emit);
  // The last line when it had no newline.
  void finish(const std::function<void(std::string_view)>& emit);

 private:
  std::size_t maxLine_;
  std::string pending_;
};

// Supervisor back-off: 1 s, doubled after every quick end up to 30 s, back
// to 1 s after a run of 30 s or more.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{30};
  static constexpr std::chrono::seconds kLongRun{30};

  // The delay to wait after a run that lasted ran; advances the next one.
  std::chrono::seconds afterRun(std::chrono::nanoseconds ran);
  void reset() { delay_ = kFirst; }

 private:
  std::chrono::seconds delay_ = kFirst;
};

// The liveness monitor's tick: a third of the timeout, within 100 ms..15 s.
[[nodiscard]] std::chrono::nanoseconds livenessTick(std::chrono::nanoseconds timeout);

// Whether a child up for `up` whose last status beat is `beat` (Unix
// seconds; nullopt: no status found now) is unresponsive at `now`.
[[nodiscard]] bool childUnresponsive(std::chrono::nanoseconds up, std::chrono::nanoseconds timeout,
                                     std::optional<std::int64_t> beat, std::chrono::system_clock::time_point now);

// The liveness monitor of one run, on the caller's thread until ctx ends: at
// every tick readBeat gives the child's last status beat (nullopt: no status
// found now); once the child counts as unresponsive, unresponsive(up,
// beatSeen) is called (up rounded to the second) and the run stopped.
void watchLiveness(const base::ContextPtr& ctx, const base::CancelFunc& stop,
                   std::chrono::steady_clock::time_point start, std::chrono::nanoseconds timeout,
                   const std::function<std::optional<std::int64_t>()>& readBeat,
                   const std::function<void(std::chrono::seconds up, bool beatSeen)>& unresponsive);

// What a supervisor records of its child's runs, under its manager's lock.
struct childRecord {
  bool running = false;
  std::int64_t restarts = 0;  // runs that have ended, a clean end too
  std::chrono::system_clock::time_point lastStart{};
  std::chrono::system_clock::time_point lastExit{};
  std::string lastErr;  // the last run's error; a clean end leaves it
  pid_t pid = -1;       // the running child until it has exited
};

// How a supervised run's liveness is judged (see watchLiveness).
struct livenessRule {
  std::chrono::nanoseconds timeout{0};
  std::function<std::optional<std::int64_t>()> readBeat;
  std::function<void(std::chrono::seconds up, bool beatSeen)> unresponsive;
};

// One run of cmd under runCtx for a supervisor: once the child runs, its
// start is marked in rec under mu (marked, when set, is called there too)
// and its liveness watched beside it, stopping the run through stop; each
// output line goes to line; its end is marked in rec. A child that never
// started leaves rec as it was. The run's result as runChild gives it.
[[nodiscard]] base::Status runSupervised(const base::ContextPtr& runCtx, const base::CancelFunc& stop,
                                         const ChildCommand& cmd, std::mutex& mu, childRecord& rec,
                                         const livenessRule& live, const std::function<void()>& marked,
                                         const std::function<void(std::string_view, std::string_view)>& line);

// Kills, under mu, every child of records still running.
template <class Map, class Get>
void killRunning(std::mutex& mu, const Map& records, Get get) {
  std::lock_guard lock(mu);
  for (const auto& [name, entry] : records) {
    if (const childRecord& r = get(entry); r.pid > 0) ::kill(r.pid, SIGKILL);
  }
}

}  // namespace server
