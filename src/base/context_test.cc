/*
 * Checks how an ending spreads through a tree of contexts, along with stopping timers and the
 * replaceable log sink. The timing tests use the real clock, with short delays and a generous
 * limit.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;
// Only the address serves as the key; the value is not read.
constexpr char kKey = 0;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->CanEnd());
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Deadline().has_value());
}

// The callback added through the valued context lands on the child, whose signal it shares.
// Cancelling runs the whole chain in this thread, so the results can be checked without waiting.
TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto valued = Context::WithValue(child, &kKey, std::make_shared<const int>(7));
  std::atomic<int> calls{0};
  valued->AddCallback([&] { calls++; });
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(valued->Done());
  EXPECT_TRUE(Is(*child->Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(*static_cast<const int*>(valued->Value(&kKey)), 7);
  // A callback added after the end runs at once.
  child->AddCallback([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  // Cancelling a context that has already ended has no effect.
  cancelChild();
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel();
}

TEST(Context, DeadlineFires) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // The five seconds are only an upper bound; the wait returns once the 20 ms deadline fires.
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded));
  EXPECT_EQ(*ctx->TimeLeft(), Context::Clock::duration::zero());
  cancel();
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A plain bool will do, because cancel() runs callbacks in the calling thread.
  bool ran = false;
  auto id = ctx->AddCallback([&] { ran = true; });
  ctx->RemoveCallback(id);
  cancel();
  EXPECT_FALSE(ran);
}

// StopTimer returns true for a timer still pending and false for one that has run.
TEST(Timer, StopBeforeAndAfterRunning) {
  std::atomic<bool> ran{false};
  TimerId id = StartTimerAfter(1h, [&] { ran = true; });
  EXPECT_TRUE(StopTimer(id));
  std::atomic<bool> ran2{false};
  TimerId id2 = StartTimerAfter(0ms, [&] { ran2 = true; });
  while (!ran2) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(StopTimer(id2));
  EXPECT_FALSE(ran);
}

TEST(Log, SinkReceivesRecordsAboveLevel) {
  std::vector<LogRecord> got;
  auto old = SetLogSink([&](const LogRecord& r) { got.push_back(r); });
  LogDebug("hidden");
  LogError("tolvan/server: accept failed; retrying", {{"error", "x"}, {"destination", "tolvan"}});
  // Puts the previous sink back, as the test's own sink refers to a local vector.
  SetLogSink(old);
  // Only the error record may arrive, and stopping here on a mismatch protects the access to
  // got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FormatLogRecord(got[0]),
            "level=ERROR msg=\"tolvan/server: accept failed; retrying\" error=\"x\" "
            "destination=\"tolvan\"");
}

}  // namespace
}  // namespace base
