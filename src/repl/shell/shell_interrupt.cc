#include "repl/shell/shell_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace repl {

namespace {

// The handler writes one byte to a process-wide pipe that is never closed, so a
// handler still running on another thread as a watch ends never writes into a
// reused descriptor; then it hands the signal on to the handler that was there
// before, so that a program that also ends its context on SIGINT still does.
int gWakeFds[2] = {-1, -1};
struct sigaction gPrev {};
std::atomic<bool> gArmed{false};
std::once_flag gWakeOnce;

void onSigint(int sig, siginfo_t* info, void* uctx) {
  const int saved = errno;
  if (gArmed.load()) {
    const char b = 'i';
    if (::write(gWakeFds[1], &b, 1) < 0) {
      // The pipe is full only when interrupts are already waiting.
    }
  }
  errno = saved;
  if (gPrev.sa_flags & SA_SIGINFO) {
    if (gPrev.sa_sigaction) gPrev.sa_sigaction(sig, info, uctx);
  } else if (gPrev.sa_handler != SIG_DFL && gPrev.sa_handler != SIG_IGN) {
    gPrev.sa_handler(sig);
  }
}

}  // namespace

InterruptCatch::InterruptCatch(std::function<void()> notify) : notify_(std::move(notify)) {
  std::call_once(gWakeOnce, [] {
    if (::pipe2(gWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) gWakeFds[0] = gWakeFds[1] = -1;
  });
  if (gWakeFds[0] < 0) return;  // without a pipe Ctrl+C keeps its usual effect
  drain(false);                 // bytes of an interrupt that came as the last watch ended
  struct sigaction sa {};
  sa.sa_sigaction = onSigint;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, nullptr, &gPrev) != 0) return;
  gArmed.store(true);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    gArmed.store(false);
    return;
  }
  installed_ = true;
  waiter_ = std::thread([this] { wait(); });
}

void InterruptCatch::release() {
  if (!installed_) return;
  installed_ = false;
  (void)::sigaction(SIGINT, &gPrev, nullptr);
  gArmed.store(false);
  // The flag ends the wait even when the quit byte finds no room in the pipe.
  stop_.store(true);
  const char b = 'q';
  while (::write(gWakeFds[1], &b, 1) < 0 && errno == EINTR) {
  }
  waiter_.join();
}

bool InterruptCatch::drain(bool act) {
  char buf[64];
  bool quit = false;
  for (;;) {
    const ssize_t n = ::read(gWakeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return quit;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'q') quit = true;
      if (act && buf[i] == 'i' && !interrupted_.exchange(true)) notify_();
    }
  }
}

void InterruptCatch::wait() {
  pollfd p{gWakeFds[0], POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (drain(true) || stop_.load()) return;
  }
}

namespace {
std::mutex gRunningMu;                 // guards gRunningCancel
std::function<void()> gRunningCancel;  // the running statement's, or empty
}  // namespace

RunningStatement::RunningStatement(std::function<void()> cancel) {
  std::lock_guard lock(gRunningMu);
  gRunningCancel = std::move(cancel);
}

RunningStatement::~RunningStatement() {
  std::lock_guard lock(gRunningMu);
  gRunningCancel = nullptr;
}

void CancelRunningStatement() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(gRunningMu);
    cancel = gRunningCancel;
  }
  if (cancel) cancel();
}

}  // namespace repl
