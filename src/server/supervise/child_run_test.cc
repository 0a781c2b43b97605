#include "server/supervise/child_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesToThirtyAndResetsAfterALongRun) {
  Backoff b;
  std::vector<long> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.afterRun(0s).count());
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(b.afterRun(29s).count(), 30);
  EXPECT_EQ(b.afterRun(30s).count(), 1);
  EXPECT_EQ(b.afterRun(1s).count(), 2);
  b.reset();
  EXPECT_EQ(b.afterRun(0s).count(), 1);
}

TEST(Liveness, TickAndUnresponsiveRule) {
  EXPECT_EQ(livenessTick(90s), 15s);
  EXPECT_EQ(livenessTick(30s), 10s);
  EXPECT_EQ(livenessTick(150ms), 100ms);
  EXPECT_EQ(livenessTick(1h), 15s);

  const auto now = std::chrono::system_clock::time_point{1'700'000'100s};
  struct Case {
    std::chrono::nanoseconds up;
    std::optional<std::int64_t> beat;
    bool unresponsive;
  };
  const Case cases[] = {
      {89s, std::nullopt, false},          // young: left alone without a status
      {89s, 1'600'000'000, false},         // young: an old beat from an earlier run too
      {90s, std::nullopt, true},           // no status once up for the timeout
      {90s, 1'700'000'100 - 91, true},     // beat older than the timeout
      {90s, 1'700'000'100 - 90, false},    // exactly the timeout is still fresh
      {500s, 1'700'000'099, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(childUnresponsive(c.up, 90s, c.beat, now), c.unresponsive)
        << c.up.count() << " " << c.beat.value_or(-1);
  }
}

TEST(LineSplitter, LinesCarriageReturnsAndLongLines) {
  std::vector<std::string> got;
  auto emit = [&](std::string_view l) { got.emplace_back(l); };
  LineSplitter s(8);
  s.feed("one\r\ntw", emit);
  s.feed("o\n\nabcdefghij", emit);
  s.feed("kl\nlast\r", emit);
  s.finish(emit);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "abcdefgh", "ijkl", "last"}));

  // A line between 64 KiB and 1 MiB stays whole with the default limit.
  got.clear();
  LineSplitter big;
  std::string line(200 * 1024, 'x');
  big.feed(line.substr(0, 70000), emit);
  big.feed(line.substr(70000) + "\n", emit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), line.size());
}

TEST(ChildEnvironment, InheritReplacedAndLast) {
  std::string a = "PATH=/bin", b = "VELMAR_PRIVATE_INHERIT=old", c = "HOME=/root";
  char* env[] = {a.data(), b.data(), c.data(), nullptr};
  EXPECT_EQ(childEnvironment(env, "SessionKey:x"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/root", "VELMAR_PRIVATE_INHERIT=SessionKey:x"}));
}

struct ChildResult {
  base::Status status;
  std::vector<std::string> lines;
  pid_t pid = -1;
  bool endedUnreaped = false;  // the ended hook ran while the pid still stood
};

// onLine, when set, sees each line as it arrives.
ChildResult run(const base::ContextPtr& ctx, std::vector<std::string> args, std::chrono::nanoseconds grace = 30s,
                const std::function<void(const std::string&)>& onLine = nullptr) {
  ChildResult r;
  std::mutex mu;  // the two output forwarders hand lines over concurrently
  ChildCommand cmd{"/bin/sh", std::move(args), "", "SessionKey:test", grace};
  ChildHooks hooks{[&](pid_t p) { r.pid = p; },
                   [&](std::string_view s, std::string_view l) {
                     std::string line = std::string(s) + ":" + std::string(l);
                     if (onLine) onLine(line);
                     std::lock_guard g(mu);
                     r.lines.push_back(std::move(line));
                   },
                   [&] { r.endedUnreaped = ::kill(r.pid, 0) == 0; }};
  r.status = runChild(ctx, cmd, hooks);
  return r;
}

TEST(RunChild, ExitStatusesAndOutput) {
  auto bg = base::Context::Background();
  struct Case {
    std::string script;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 0", -1, ""},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -KILL $$", -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    ChildResult r = run(bg, {"-c", c.script});
    EXPECT_GT(r.pid, 0);
    EXPECT_TRUE(r.endedUnreaped) << c.script;
    EXPECT_EQ(exitCode(r.status), c.code) << c.script;
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.err) << c.script;
  }
  ChildResult r = run(bg, {"-c", "echo out; echo err >&2; printf tail"});
  std::sort(r.lines.begin(), r.lines.end());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"stderr:err", "stdout:out", "stdout:tail"}));
  // The session reaches the child, and only the standard streams are open.
  r = run(bg, {"-c", "echo $VELMAR_PRIVATE_INHERIT; ls /proc/self/fd | wc -l"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "stdout:SessionKey:test");
  EXPECT_EQ(r.lines[1], "stdout:4");  // 0, 1, 2 and the directory ls reads
  EXPECT_EQ(exitCode(base::Status{}), -1);
  EXPECT_EQ(exitCode(std::unexpected(base::Error::New("other"))), -1);
}

TEST(RunChild, StartFailureAndCancellation) {
  auto bg = base::Context::Background();
  bool started = false;
  ChildCommand missing{"/nonexistent/program", {}, "", "", 1s};
  auto st = runChild(bg, missing, {[&](pid_t) { started = true; }, nullptr, nullptr});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("starting /nonexistent/program: ")) << st.error().message();
  EXPECT_FALSE(started);

  // SIGTERM on cancel.
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  ChildResult r = run(ctx, {"-c", "exec sleep 30"});
  t.join();
  EXPECT_EQ(r.status.error().message(), "signal: terminated");

  // A child that ignores SIGTERM gets SIGKILL after the grace, even while
  // a descendant holds its pipes.
  // The cancel comes once the trap is set, so SIGTERM cannot beat it.
  auto [ctx2, cancel2] = base::Context::WithCancel(bg);
  auto begin = std::chrono::steady_clock::now();
  r = run(ctx2, {"-c", "trap '' TERM; sleep 2 & echo ready; while :; do sleep 0.1; done"}, 300ms,
          [c = cancel2](const std::string& line) {
            if (line == "stdout:ready") c();
          });
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
}

}  // namespace
}  // namespace server
