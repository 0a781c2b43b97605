/*
 * Checks the limits, waits and refusals of the rate limiter, mostly on a clock that the test
 * drives. With a FakeClock the elapsed time is exact, and a wait is read back from the sleeps list
 * instead of being measured. Allow calls answer at once, while Wait calls may sleep for a token or
 * give up with their context. The last test runs on the real clock.
 */
#include "velmarkit/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <vector>

#include "velmarkit/config/config.h"

namespace velmarkit::ratelimit {
namespace {

using namespace std::chrono_literals;

// Time moves only when a waiter sleeps or the test advances it.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return now_; }
  // The duration is recorded before the context is checked, so an abandoned sleep also appears in
  // sleeps, but it does not move the time.
  bool Sleep(const base::ContextPtr& ctx, std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    if (ctx && ctx->Done()) return false;
    now_ += d;
    return true;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  TimePoint now_{std::chrono::hours(1)};
};

std::unique_ptr<Manager> FromKeys(std::initializer_list<std::pair<const std::string, std::string>> keys,
                                  std::shared_ptr<Clock> clock) {
  config::MapGetter g(keys);
  return ConfigFromVelmar(&g, std::move(clock));
}

// The burst is twice the rate and at least one: 2.5 gives 5, while 0.2 would give 0.4 and is
// raised to 1. A zero or negative rate also gives 1, and 1e300 stops at INT_MAX instead of
// overflowing the int.
TEST(RateLimit, Bursts) {
  struct Case {
    double rate;
    int burst;
  } cases[] = {{0.2, 1}, {0.5, 1}, {1, 2}, {2.5, 5}, {100, 200}, {0, 1}, {-1, 1}, {1e300, INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(burstFor(c.rate), c.burst) << c.rate;
}

// Text that is not wholly a finite number reads as 0, and so does a negative one: 1x, nan and -3
// come out like a missing key.
TEST(RateLimit, KeysParse) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {{"2.5", 2.5}, {"+1", 1}, {"-3", 0}, {"fast", 0}, {"", 0}, {"1x", 0}, {"nan", 0}, {"inf", 0}, {"0", 0}};
  for (const Case& c : cases) {
    config::MapGetter g{{"K", c.text}};
    EXPECT_EQ(getFloatParam(g, "K"), c.want) << c.text;
  }
  config::MapGetter none;
  EXPECT_EQ(getFloatParam(none, "K"), 0);
}

// Without a rate there is no bucket to wait for, and the stats show a burst of 0 rather than the 1
// that burstFor gives for a zero rate.
TEST(RateLimit, NoKeysNoBuckets) {
  auto clock = std::make_shared<FakeClock>();
  auto m = FromKeys({}, clock);
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(m->AllowCollector("alice").has_value());
    ASSERT_TRUE(m->WaitJobqd(base::Context::Background(), "").has_value());
  }
  EXPECT_TRUE(clock->sleeps.empty());
  Stats s = m->GetCollectorStats();
  EXPECT_EQ(s.GlobalRate, 0);
  EXPECT_EQ(s.GlobalBurst, 0);
  EXPECT_EQ(s.UserCount, 0);
  auto nil = ConfigFromVelmar(nullptr);
  EXPECT_TRUE(nil->AllowJobqd("x").has_value());
}

// The expected wait is the time for one token, 1 / rate: 2.5 per second lets 5 through and then
// asks for 400 ms.
TEST(RateLimit, BurstsAndWaitsOnAnInjectedClock) {
  struct Case {
    std::string rate;
    int passAtOnce;
    std::chrono::nanoseconds nextWait;
  } cases[] = {{"0.2", 1, 5s}, {"2.5", 5, 400ms}, {"1", 2, 1s}, {"10", 20, 100ms}};
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    auto m = FromKeys({{"COLLECTOR_QUERY_RATE_LIMIT", c.rate}}, clock);
    for (int i = 0; i < c.passAtOnce; i++) ASSERT_TRUE(m->WaitCollector(base::Context::Background(), "u").has_value());
    EXPECT_TRUE(clock->sleeps.empty()) << c.rate;
    // A refused Allow must leave the bucket as it was. If it took a token, the wait below would be
    // two tokens long, 10 s instead of 5 s at a rate of 0.2.
    EXPECT_FALSE(m->AllowCollector("u").has_value()) << c.rate;
    ASSERT_TRUE(m->WaitCollector(base::Context::Background(), "u").has_value());
    ASSERT_EQ(clock->sleeps.size(), 1u) << c.rate;
    EXPECT_NEAR(std::chrono::duration<double>(clock->sleeps[0]).count(),
                std::chrono::duration<double>(c.nextWait).count(), 1e-6)
        << c.rate;
  }
}

TEST(RateLimit, WaitRefusedByDeadlineOrCancellation) {
  auto clock = std::make_shared<FakeClock>();
  auto m = FromKeys({{"COLLECTOR_QUERY_RATE_LIMIT", "0.2"}}, clock);
  ASSERT_TRUE(m->AllowCollector("").has_value());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1s);
  auto st = m->WaitCollector(ctx, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "global rate limit wait cancelled: waiting for a token would outlast the context's deadline");
  EXPECT_TRUE(base::Is(st.error(), ErrRateLimited));
  EXPECT_TRUE(clock->sleeps.empty());  // failed at once
  cancel();
  EXPECT_EQ(m->WaitCollector(ctx, "").error().message(), "global rate limit wait cancelled: context canceled");
  // The refused waits took no token: after 5 s one query passes again.
  clock->Advance(5s);
  EXPECT_TRUE(m->AllowCollector("").has_value());
}

TEST(RateLimit, AbandonedSleepReturnsItsToken) {
  auto clock = std::make_shared<FakeClock>();
  auto m = FromKeys({{"JOBQD_QUERY_RATE_LIMIT", "1"}}, clock);
  ASSERT_TRUE(m->AllowJobqd("").has_value());
  ASSERT_TRUE(m->AllowJobqd("").has_value());
  // A context that ends while the waiter sleeps.
  class EndingClock final : public Clock {
   public:
    explicit EndingClock(std::shared_ptr<FakeClock> c, base::CancelFunc cancel) : c_(std::move(c)), cancel_(std::move(cancel)) {}
    TimePoint Now() override { return c_->Now(); }
    // Cancels the context and reports an interrupted sleep. Time stands still here, so no refill
    // can hide a token that was not given back.
    bool Sleep(const base::ContextPtr&, std::chrono::nanoseconds) override {
      cancel_();
      return false;
    }
   private:
    std::shared_ptr<FakeClock> c_;
    base::CancelFunc cancel_;
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto m2 = NewManager(1, 0, 0, 0, std::make_shared<EndingClock>(clock, cancel));
  ASSERT_TRUE(m2->AllowJobqd("").has_value());
  ASSERT_TRUE(m2->AllowJobqd("").has_value());
  EXPECT_EQ(m2->WaitJobqd(ctx, "").error().message(), "global rate limit wait cancelled: context canceled");
  // The burst of 2 is spent before the wait, which leaves 0. A wait that kept its token after the
  // cancelled sleep would show as a balance below 0.
  EXPECT_NEAR(m2->GetJobqdStats().GlobalTokens, 0, 1e-9);
}

TEST(RateLimit, PerUserBuckets) {
  auto clock = std::make_shared<FakeClock>();
  auto m = FromKeys({{"JOBQD_QUERY_PER_USER_RATE_LIMIT", "1"}}, clock);
  ASSERT_TRUE(m->AllowJobqd("").has_value());
  ASSERT_TRUE(m->AllowJobqd("").has_value());
  // Time has not moved, so the third call meets an empty bucket. The empty name has a bucket of
  // its own and is reported as unauthenticated.
  auto st = m->AllowJobqd("");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "rate limit exceeded for user unauthenticated");
  EXPECT_TRUE(m->AllowJobqd("alice").has_value());  // her own bucket
  Stats s = m->GetJobqdStats();
  EXPECT_EQ(s.UserCount, 2);
  EXPECT_EQ(s.PerUserRate, 1);
  EXPECT_EQ(s.PerUserBurst, 2);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(m->WaitJobqd(ctx, "").error().message(),
            "rate limit wait cancelled for user unauthenticated: context canceled");
}

TEST(RateLimit, GlobalRefusalKeepsItsTokenWhenTheUserIsRefused) {
  auto clock = std::make_shared<FakeClock>();
  auto m = NewManager(0, 0, 10, 0.5, clock);  // global burst 20, per user 1
  ASSERT_TRUE(m->AllowCollector("bob").has_value());
  EXPECT_EQ(m->AllowCollector("bob").error().message(), "rate limit exceeded for user bob");
  // Both calls count against the global bucket, including the one that bob's own bucket refused,
  // so 20 becomes 18.
  EXPECT_NEAR(m->GetCollectorStats().GlobalTokens, 18, 1e-9);
}

TEST(RateLimit, PerDaemonLimiters) {
  auto clock = std::make_shared<FakeClock>();
  auto m = FromKeys({{"JOBQD_QUERY_RATE_LIMIT", "1"}}, clock);
  auto bg = base::Context::Background();
  for (const char* name : {"jobqd@submit01.example.org", "jobqd@submit02.example.org"}) {
    ASSERT_TRUE(m->WaitJobqdFor(bg, name, "u").has_value());
    ASSERT_TRUE(m->WaitJobqdFor(bg, name, "u").has_value());
  }
  EXPECT_TRUE(clock->sleeps.empty());  // neither waits for the other
  ASSERT_TRUE(m->WaitJobqdFor(bg, "jobqd@submit01.example.org", "u").has_value());
  ASSERT_EQ(clock->sleeps.size(), 1u);
  EXPECT_EQ(clock->sleeps[0], 1s);
  // The shared limiter was not touched; an empty name uses it.
  EXPECT_NEAR(m->GetJobqdStats().GlobalTokens, 2, 1e-9);
  EXPECT_TRUE(m->AllowJobqdFor("", "u").has_value());
  EXPECT_NEAR(m->GetJobqdStats().GlobalTokens, 1, 1e-9);
  // ResetAll: the next wait gets a new, full limiter.
  while (m->AllowJobqdFor("jobqd@submit02.example.org", "u").has_value()) {
  }
  // The clock has not moved since the loop above emptied this limiter, so the two passes below can
  // come only from a new one.
  m->ResetAll();
  ASSERT_TRUE(m->AllowJobqdFor("jobqd@submit02.example.org", "u").has_value());
  ASSERT_TRUE(m->AllowJobqdFor("jobqd@submit02.example.org", "u").has_value());
}

// At 2 tokens per second, 250 ms brings back 0.5. The hour after that would add 7200, but the
// count stops at the burst of 4.
TEST(RateLimit, RefillIsContinuousAndCapped) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket b(2, 4, clock);
  EXPECT_EQ(b.Tokens(), 4);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  clock->Advance(250ms);
  EXPECT_NEAR(b.Tokens(), 0.5, 1e-9);
  clock->Advance(1h);
  EXPECT_EQ(b.Tokens(), 4);
}

TEST(RateLimit, RealClockWaits) {
  auto m = NewManager(0, 0, 20, 0);  // burst 40, then one token per 50 ms
  for (int i = 0; i < 40; i++) ASSERT_TRUE(m->AllowCollector("").has_value());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->WaitCollector(base::Context::Background(), "").has_value());
  // The bucket already refills while the loop drains it, so the wait can be a little shorter than
  // 50 ms; the bound of 40 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

}  // namespace
}  // namespace velmarkit::ratelimit
