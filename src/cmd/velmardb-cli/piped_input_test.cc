/*
 * Runs the line reader and the signal watcher against real files and real signals. TextFd puts a
 * text in a temporary file, and readAll drains a reader over it until ReadLine fails. The signal
 * tests build a watcher around a cancellable context. The one that raises signals does so in the
 * test process itself, so it first installs a counting handler and polls for results that arrive
 * from the watcher's thread.
 */
#include "cmd/velmardb-cli/piped_input.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "repl/shell/line_source.h"

namespace cli {
namespace {

// A file holding text, open for reading; closed by the destructor.
class TextFd {
 public:
  explicit TextFd(const std::string& text) {
    const std::string path = dir_.path() + "/input";
    int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(w, 0);
    size_t off = 0;
    // One write may store fewer bytes than asked, so off tracks how much is in the file and the
    // next write goes on from there.
    while (off < text.size()) {
      ssize_t n = ::write(w, text.data() + off, text.size() - off);
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(w);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TextFd() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  base::TempDir dir_;
  int fd_ = -1;
};

// Every line until the end, or the error that stopped the reader.
std::vector<std::string> readAll(FdLineReader& r, std::string* err = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto l = r.ReadLine();
    if (!l) {
      // At a plain end of input err keeps its value, so callers start it empty and read "" as no
      // failure. With a null err a failure looks the same as the end.
      if (!base::Is(l.error(), repl::ErrEndOfInput) && err != nullptr) *err = l.error().message();
      return lines;
    }
    lines.push_back(*l);
  }
}

TEST(FdLineReader, Lines) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // A line end takes at most one "\r" with it: "a\r\r\n" gives "a\r". A "\r" right before the end
  // of input is dropped too, as "last\r" shows, and blanks are kept.
  const Case cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"no end", {"no end"}},
      {"crlf\r\nlast\r", {"crlf", "last"}},
      {"\n\n", {"", ""}},
      {"a\r\r\n", {"a\r"}},
      {"  spaced  \n", {"  spaced  "}},
  };
  for (const auto& c : cases) {
    TextFd in(c.input);
    FdLineReader r(in.fd());
    std::string err;
    EXPECT_EQ(readAll(r, &err), c.lines) << c.input;
    EXPECT_EQ(err, "") << c.input;
    // The end stays the end.
    auto again = r.ReadLine();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::Is(again.error(), repl::ErrEndOfInput));
  }
}

TEST(FdLineReader, LongLinesAcrossReads) {
  // 3 * 65536 + 17 = 196625 bytes, so the line cannot fit in the starting buffer. The second copy
  // has no "\n" and must be put together up to the end of input.
  const std::string big(3 * kInitialLineBuffer + 17, 'x');
  TextFd in("short\n" + big + "\n" + big);
  FdLineReader r(in.fd());
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"short", big, big}));
}

TEST(FdLineReader, LimitOfOneLine) {
  struct Case {
    std::string input;
    std::vector<std::string> before;  // lines read before the error
    bool fails;
  };
  // The limit counts the text without its line end: 16 bytes pass with or without "\n", and 17
  // fail either way. Lines before the long one are still returned.
  const Case cases[] = {
      {std::string(16, 'a') + "\nnext\n", {std::string(16, 'a'), "next"}, false},
      {std::string(16, 'a'), {std::string(16, 'a')}, false},
      {"ok\n" + std::string(17, 'b') + "\nnever\n", {"ok"}, true},
      {std::string(17, 'b'), {}, true},
  };
  for (const auto& c : cases) {
    TextFd in(c.input);
    FdLineReader r(in.fd(), 16);
    std::string err;
    EXPECT_EQ(readAll(r, &err), c.before) << c.input;
    if (c.fails) {
      EXPECT_EQ(err, "reading input: a line is longer than 16 bytes");
      // The reader does not resume inside the rejected line.
      auto again = r.ReadLine();
      ASSERT_FALSE(again.has_value());
      EXPECT_FALSE(base::Is(again.error(), repl::ErrEndOfInput));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(FdLineReader, EightMebibytes) {
  const std::string max(kMaxLineBytes, 'm');
  {
    TextFd in(max + "\nafter\n");
    FdLineReader r(in.fd());
    auto l = r.ReadLine();
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->size(), kMaxLineBytes);
    EXPECT_EQ(r.ReadLine().value_or(""), "after");
  }
  {
    // One byte over the default limit, 8388609 in all; the block above accepts exactly 8388608.
    TextFd in(max + "m\nafter\n");
    FdLineReader r(in.fd());
    std::string err;
    EXPECT_TRUE(readAll(r, &err).empty());
    EXPECT_EQ(err, "reading input: a line is longer than 8388608 bytes");
  }
}

// Counts the signals that reach the handler installed before the watcher. It must stay 0 while the
// watcher lives.
std::atomic<int> gOldHandlerCalls{0};
extern "C" void countingHandler(int) { gOldHandlerCalls.fetch_add(1); }

// Polls about once a millisecond, for at least 20 seconds before giving up, and returns early once
// cond holds. cond is called again for the result, so it must bear repeated calls.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 20000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

TEST(SignalCanceller, EverySignalCancelsAndOldHandlersReturn) {
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction sa {}, oldInt {}, oldTerm {};
    sa.sa_handler = countingHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &sa, &oldInt), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &sa, &oldTerm), 0);
    gOldHandlerCalls = 0;
    {
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      std::atomic<int> cancels{0};
      // The callback counts in cancels, which is declared before sc and therefore outlives it.
      SignalCanceller sc([&, c = cancel] {
        cancels.fetch_add(1);
        c();
      });
      EXPECT_FALSE(sc.fired());
      ASSERT_EQ(::raise(sig), 0);
      ASSERT_TRUE(waitUntil([&] { return ctx->Done(); }));
      // There is no waiting here: once the context is done, fired must already be true, so the
      // watcher has to record the signal before it calls cancel.
      EXPECT_TRUE(sc.fired());
      // A second signal is caught and cancels again: the first may have come
      // before the statement it was meant to end had started.
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(waitUntil([&] { return cancels.load() == 2; }));
      EXPECT_EQ(gOldHandlerCalls.load(), 0);
    }
    // The watcher is gone, so this signal must go to the old handler. raise returns only after the
    // handler has run, which is why the count needs no polling.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(gOldHandlerCalls.load(), 1) << sig;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
  }
}

TEST(SignalCanceller, NoSignalNoCancel) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  { SignalCanceller sc(cancel); }
  // Destruction has to end the waiting thread without passing for a signal.
  EXPECT_FALSE(ctx->Done());
}

}  // namespace
}  // namespace cli
