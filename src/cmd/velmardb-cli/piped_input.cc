#include "cmd/velmardb-cli/piped_input.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "repl/shell/line_source.h"

namespace cli {

// ---- FdLineReader ----

FdLineReader::FdLineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) { buf_.reserve(kInitialLineBuffer); }

namespace {

std::string dropCR(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

base::Result<std::string> FdLineReader::ReadLine() {
  const auto tooLong = [&] {
    failed_ = true;
    return std::unexpected(base::Errorf("reading input: a line is longer than {} bytes", maxLine_));
  };
  if (failed_) return tooLong();
  for (;;) {
    const size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      if (nl - start_ > maxLine_) return tooLong();
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      return dropCR(std::move(line));
    }
    scanned_ = buf_.size() - start_;
    if (scanned_ > maxLine_) return tooLong();
    if (eof_) {
      if (scanned_ == 0) return std::unexpected(repl::ErrEndOfInput);
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      scanned_ = 0;
      return dropCR(std::move(line));
    }
    // Only a partial line is left: move it to the front before reading more,
    // so the buffer never holds more than one line and one read.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kInitialLineBuffer);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kInitialLineBuffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      buf_.resize(old);
      return std::unexpected(base::Errorf("reading input: {}", std::strerror(e)));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

// ---- SignalCanceller ----

namespace {

// The pipe's write end for the handlers; -1 while no canceller is alive.
std::atomic<int> gSignalFd{-1};

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

extern "C" void onShellSignal(int) {
  const int saved = errno;
  const int fd = gSignalFd.load();
  if (fd >= 0) {
    const char b = kSignalByte;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalCanceller::State {
  base::CancelFunc cancel;
  int readFd = -1;
  int writeFd = -1;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  bool installed = false;
  std::atomic<bool> fired{false};
};

SignalCanceller::SignalCanceller(base::CancelFunc cancel) : state_(std::make_unique<State>()) {
  state_->cancel = std::move(cancel);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no signal handling: the default dispositions stay
  state_->readFd = fds[0];
  state_->writeFd = fds[1];
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  gSignalFd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = onShellSignal;
  sigemptyset(&sa.sa_mask);
  // A read waiting for the next line goes on waiting: the line still runs
  // when it comes, and the loop ends before the one after.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &state_->oldInt);
  ::sigaction(SIGTERM, &sa, &state_->oldTerm);
  state_->installed = true;

  State* st = state_.get();
  waiter_ = std::thread([st] {
    for (;;) {
      char b = 0;
      const ssize_t n = ::read(st->readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStopByte) return;
      // Every signal cancels: one that came while the loop waited for a line
      // let that line run, and the next must still end it.
      st->fired.store(true);
      if (st->cancel) st->cancel();
    }
  });
}

SignalCanceller::~SignalCanceller() {
  if (state_->installed) {
    ::sigaction(SIGINT, &state_->oldInt, nullptr);
    ::sigaction(SIGTERM, &state_->oldTerm, nullptr);
  }
  gSignalFd.store(-1);
  if (waiter_.joinable()) {
    // The write end is non-blocking; should the pipe be full, the waiter is
    // busy reading it and reaches the stop byte or end of file after close.
    const char b = kStopByte;
    if (::write(state_->writeFd, &b, 1) != 1) ::close(std::exchange(state_->writeFd, -1));
    waiter_.join();
  }
  if (state_->writeFd >= 0) ::close(state_->writeFd);
  if (state_->readFd >= 0) ::close(state_->readFd);
}

bool SignalCanceller::fired() const { return state_->fired.load(); }

}  // namespace cli
