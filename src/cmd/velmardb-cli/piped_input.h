// Non-interactive input of the shell: a line reader over a file descriptor
// (standard input), and the SIGINT/SIGTERM watcher that cancels the session's
// context so that the loop ends before its next line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace cli {

// The largest line the reader accepts, and the buffer it starts with.
inline constexpr size_t kMaxLineBytes = size_t{8} << 20;
inline constexpr size_t kInitialLineBuffer = size_t{64} << 10;

// Reads lines from fd (not owned). A line is returned without its "\n" or
// "\r\n"; a last line without a line end is still a line; end of input is
// repl::ErrEndOfInput. A line longer than maxLine bytes is an error, and so is
// every read after it. One caller at a time.
class FdLineReader {
 public:
  explicit FdLineReader(int fd, size_t maxLine = kMaxLineBytes);
  [[nodiscard]] base::Result<std::string> ReadLine();

 private:
  int fd_;
  size_t maxLine_;
  std::string buf_;   // bytes read and not yet returned, from start_
  size_t start_ = 0;  // where the next line begins in buf_
  size_t scanned_ = 0;  // bytes after start_ already known to hold no "\n"
  bool eof_ = false;
  bool failed_ = false;
};

// While alive, SIGINT and SIGTERM are caught (sigaction, restarting
// interrupted calls) and the first one cancels the context through cancel.
// The handlers only write to a pipe; one thread waits on it. The previous
// dispositions come back on destruction. One instance at a time.
class SignalCanceller {
 public:
  explicit SignalCanceller(base::CancelFunc cancel);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // Whether a signal has cancelled the context.
  [[nodiscard]] bool fired() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread waiter_;
};

}  // namespace cli
