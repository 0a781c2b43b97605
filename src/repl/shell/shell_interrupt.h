// Ctrl+C for the length of one statement or watch: SIGINT is caught from
// construction until release, and the first one runs a callback (which
// cancels what runs) instead of ending the program.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace repl {

// Catches SIGINT from construction until release; the first one runs notify
// on a thread of its own, where it may take locks. The handler hands the
// signal on to the one that was there before, so that a program that also
// ends its context on SIGINT still does. One instance at a time.
class InterruptCatch {
 public:
  explicit InterruptCatch(std::function<void()> notify);
  ~InterruptCatch() { release(); }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

  bool interrupted() const { return interrupted_.load(); }

  // Puts the previous handler back and ends the waiting thread.
  void release();

 private:
  // Reads what is waiting, acting on interrupts when asked; true when it held
  // the quit byte.
  bool drain(bool act);
  void wait();

  std::function<void()> notify_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stop_{false};
  bool installed_ = false;
  std::thread waiter_;
};

// The statement a session runs now, for a signal watcher that must end it
// (SIGTERM to a shell reading a pipe): while a RunningStatement lives,
// CancelRunningStatement calls its cancel. A statement that starts after the
// call is not cancelled by it. Safe from any thread; one statement at a time.
class RunningStatement {
 public:
  explicit RunningStatement(std::function<void()> cancel);
  ~RunningStatement();
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
};
void CancelRunningStatement();

}  // namespace repl
