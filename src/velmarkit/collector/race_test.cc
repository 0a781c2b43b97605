/*
 * Checks the collector address helpers and the staggered dial race. No network is touched:
 * scripted() builds a dial function from a table of delays and outcomes, and FakeConn counts
 * closes in place of a real connection. The race tests share the counter, the start times and
 * their mutex with dial calls that may still run after raceDial has returned. They check who wins,
 * when an attempt starts, what happens to a late loser, and how the failures are worded.
 */
#include "velmarkit/collector/race.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velmarkit::collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CollectorList, SplitsAndAddsTheDefaultPort) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ", {}},
      {"a,,b", {"a:9618", "b:9618"}},
      {"a, b", {"a:9618", "b:9618"}},
      {" cm01.example.org:9620 ", {"cm01.example.org:9620"}},
      {"<10.0.0.1:9618?addrs=10.0.0.1-9618,10.0.0.2-9618&alias=cm>, cm02.example.org:9618",
       {"<10.0.0.1:9618?addrs=10.0.0.1-9618,10.0.0.2-9618&alias=cm>", "cm02.example.org:9618"}},
      {"host:", {"host:"}},
      {"::1", {"::1:9618"}},
      {"[::1]:9618", {"[::1]:9618"}},
      {"[::1]", {"[::1]:9618"}},
      {"a b", {"a b:9618"}},
      {"h\xc3\xa9te,x", {"h\xc3\xa9te:9618", "x:9618"}},
  };
  // The cases pin down the edges: a comma inside <...> does not split, "host:" counts as having a
  // port, and a bare "::1" still gets one because its colons belong to the address.
  for (const auto& c : cases) EXPECT_EQ(splitCollectorList(c.text), c.want) << c.text;
  EXPECT_EQ(addDefaultCollectorPort("<1.2.3.4:5>"), "<1.2.3.4:5>");
  EXPECT_EQ(addDefaultCollectorPort("a:b:c"), "a:b:c:9618");
}

// A connection that counts its closes.
struct FakeConn {
  // The counter is borrowed, so it must outlive each connection and any dial that can still create
  // one.
  explicit FakeConn(std::atomic<int>* closes) : closes(closes) {}
  base::Status Close() {
    closes->fetch_add(1);
    return {};
  }
  std::atomic<int>* closes;
};

// The delay runs first and the outcome is decided after it, so a failing address can also be a
// slow one.
struct Script {
  std::chrono::milliseconds takes{0};
  bool fail = false;
  bool ignoresCancel = false;  // completes even when its context ends
};

RaceDialFunc<FakeConn> scripted(std::map<std::string, Script> scripts, std::atomic<int>* closes,
                                std::shared_ptr<std::map<std::string, Clock::time_point>> starts,
                                std::shared_ptr<std::mutex> mu) {
  // Captures by value, since a losing dial can outlast the race. The copies still share one start
  // table and one mutex through the shared pointers.
  return [=](const base::ContextPtr& ctx, const std::string& a) -> base::Result<std::unique_ptr<FakeConn>> {
    {
      std::lock_guard l(*mu);
      (*starts)[a] = Clock::now();
    }
    // An address without a script makes at() throw.
    const Script& s = scripts.at(a);
    if (s.ignoresCancel) {
      std::this_thread::sleep_for(s.takes);
    } else if (ctx->WaitFor(s.takes)) {
      // A true result from WaitFor means the context ended before the delay did, so its error
      // becomes the dial's error.
      return std::unexpected(base::Error::Wrap("dial", *ctx->Err()));
    }
    if (s.fail) return std::unexpected(base::Errorf("connection refused by {}", a));
    return std::make_unique<FakeConn>(closes);
  };
}

TEST(RaceDial, StaggeredStartsAndTheFirstHandshakeWins) {
  std::atomic<int> closes{0};
  auto starts = std::make_shared<std::map<std::string, Clock::time_point>>();
  auto mu = std::make_shared<std::mutex>();
  // Taken before the race begins, so the measured gap for "b" cannot come out shorter than the
  // real stagger.
  auto t0 = Clock::now();
  // The first refuses at once; the second is not tried before 150 ms.
  auto r = raceDial<FakeConn>(base::Context::Background(), {"a", "b"}, 150ms,
                              scripted({{"a", {0ms, true}}, {"b", {0ms}}}, &closes, starts, mu));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->address, "b");
  {
    std::lock_guard l(*mu);
    EXPECT_GE(starts->at("b") - t0, 150ms);
  }

  // Both live: the faster handshake wins; the slower completes anyway and
  // is closed by the drainer.
  r = raceDial<FakeConn>(base::Context::Background(), {"a", "b"}, 10ms,
                         scripted({{"a", {200ms, false, true}}, {"b", {0ms}}}, &closes, starts, mu));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->address, "b");
  // Gives the slow dial of "a" time to finish and be closed, with a deadline so that a lost close
  // fails the test and does not hang it. The expected count is 1 because FakeConn has no closing
  // destructor: overwriting the first winner in r adds nothing.
  auto until = Clock::now() + 5s;
  while (closes.load() < 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closes.load(), 1);
}

TEST(RaceDial, AllFailingJoinsTheFailures) {
  std::atomic<int> closes{0};
  auto starts = std::make_shared<std::map<std::string, Clock::time_point>>();
  auto mu = std::make_shared<std::mutex>();
  auto r = raceDial<FakeConn>(base::Context::Background(), {"a:1", "b:2", "c:3"}, 20ms,
                              scripted({{"a:1", {0ms, true}}, {"b:2", {0ms, true}}, {"c:3", {0ms, true}}}, &closes,
                                       starts, mu));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "all 3 collector addresses failed: a:1: connection refused by a:1\n"
            "b:2: connection refused by b:2\n"
            "c:3: connection refused by c:3");

  // With an empty list the null dial function must never be called.
  auto none = raceDial<FakeConn>(base::Context::Background(), {}, 0ms, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no collector addresses to dial");
}

TEST(RaceDial, ACancelledCallerGetsEveryAddressFailure) {
  std::atomic<int> closes{0};
  auto starts = std::make_shared<std::map<std::string, Clock::time_point>>();
  auto mu = std::make_shared<std::mutex>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r = raceDial<FakeConn>(ctx, {"a", "b"}, 1s, scripted({{"a", {10s}}, {"b", {0ms}}}, &closes, starts, mu));
  // Joined before the assertions, because ASSERT_FALSE may return early and destroying a joinable
  // thread ends the process.
  later.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("all 2 collector addresses failed: ", 0), 0u) << m;
  EXPECT_NE(m.find("a: dial: context canceled"), std::string::npos) << m;
  // Cancellation comes at 50 ms, while "b" is due at 1 s, so "b" never dials. Its failure
  // therefore lacks the "dial: " text that the script adds for "a".
  EXPECT_NE(m.find("b: context canceled"), std::string::npos) << m;
}

}  // namespace
}  // namespace velmarkit::collector
