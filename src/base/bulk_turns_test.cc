#include "base/bulk_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits (generously) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BulkTurns, WaitersAreLetInInTheOrderTheyAsked) {
  BulkTurns t;
  t.SetCapacity(2);
  ASSERT_TRUE(t.Take(nullptr));
  ASSERT_TRUE(t.Take(nullptr));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; i++) {
    ws.emplace_back([&, i] {
      EXPECT_TRUE(t.Take(Context::Background()));
      std::lock_guard l(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return t.Waiting() == i + 1; }));
  }
  EXPECT_EQ(t.Held(), 2);
  auto recorded = [&] {
    std::lock_guard l(mu);
    return order.size();
  };
  t.Give();
  ASSERT_TRUE(eventually([&] { return recorded() == 1; }));
  t.Give();
  ASSERT_TRUE(eventually([&] { return recorded() == 2; }));
  EXPECT_EQ(t.Waiting(), 1);
  t.SetCapacity(3);  // growing lets the last in too
  for (auto& w : ws) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(t.Held(), 3);
}

TEST(BulkTurns, AnEndedRequestLeavesTheLine) {
  BulkTurns t;
  t.SetCapacity(1);
  ASSERT_TRUE(t.Take(nullptr));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> got{-1};
  std::thread w([&, ctx = ctx] { got = t.Take(ctx) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return t.Waiting() == 1; }));
  cancel();
  w.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(t.Waiting(), 0);
  t.Give();  // handed to nobody
  EXPECT_EQ(t.Held(), 0);
  EXPECT_TRUE(t.Take(nullptr));
}

TEST(BulkTurns, NoLimitAndNestedTurns) {
  BulkTurns t;  // capacity 0: no limit
  std::vector<std::unique_ptr<BulkTurn>> many;
  for (int i = 0; i < 100; i++) {
    std::thread([&] { EXPECT_TRUE(BulkTurn(t, Context::Background()).held()); }).join();
  }
  t.SetCapacity(1);
  BulkTurn outer(t, Context::Background());
  EXPECT_TRUE(outer.held());
  {
    BulkTurn inner(t, Context::Background());  // would wait for ever if it queued
    EXPECT_FALSE(inner.held());
    BulkTurn none(t, nullptr);
    EXPECT_FALSE(none.held());
  }
  EXPECT_EQ(t.Held(), 1);
}

// A write that lasts gives the turn to the one waiting; its request then
// takes the next free turn ahead of those who came later, and waiting longer
// than its bound, goes on without one and asks again after its next write.
TEST(BulkTurns, ALastingWriteHandsTheTurnOnAndTakesTheNextFirst) {
  BulkTurns t;
  t.SetCapacity(1);
  t.SetStealAfter(1ms);
  std::atomic<bool> releaseOther{false}, otherIn{false};
  std::thread other;
  std::thread late;
  std::atomic<bool> lateIn{false};
  {
    BulkTurn mine(t, Context::Background());
    ASSERT_TRUE(mine.held());
    other = std::thread([&] {
      BulkTurn o(t, Context::Background());
      EXPECT_TRUE(o.held());
      otherIn = true;
      while (!releaseOther) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return t.Waiting() == 1; }));
    t.SetResumeWait(1ms);
    {
      BulkTurnPause p;
      ASSERT_TRUE(eventually([&] { return otherIn.load(); }));
      late = std::thread([&] {
        BulkTurn l(t, Context::Background());
        EXPECT_TRUE(l.held());
        lateIn = true;
      });
      ASSERT_TRUE(eventually([&] { return t.Waiting() == 1; }));
    }
    // The pause's bound passed with the other still holding the turn.
    EXPECT_FALSE(mine.held());
    EXPECT_FALSE(lateIn);
    t.SetResumeWait(600s);
    std::thread releaser([&] {
      // Released while this request waits again at the head of the line.
      while (t.Waiting() < 2) std::this_thread::sleep_for(1ms);
      releaseOther = true;
    });
    {
      BulkTurnPause p;
    }
    releaser.join();
    EXPECT_TRUE(mine.held());
    EXPECT_FALSE(lateIn);
  }
  other.join();
  late.join();
  EXPECT_TRUE(lateIn);
  EXPECT_EQ(t.Held(), 0);
}

// A write shorter than the steal time keeps its turn, whoever waits.
TEST(BulkTurns, AShortWriteKeepsItsTurn) {
  BulkTurns t;
  t.SetCapacity(1);
  t.SetStealAfter(600s);
  BulkTurn mine(t, Context::Background());
  ASSERT_TRUE(mine.held());
  std::atomic<bool> otherIn{false};
  std::thread other([&] {
    BulkTurn o(t, Context::Background());
    otherIn = o.held();
  });
  ASSERT_TRUE(eventually([&] { return t.Waiting() == 1; }));
  for (int i = 0; i < 100; i++) {
    BulkTurnPause p;
  }
  EXPECT_TRUE(mine.held());
  EXPECT_FALSE(otherIn);
  EXPECT_EQ(t.Waiting(), 1);
  t.SetStealAfter(0ms);  // now the next write loses it at once
  {
    BulkTurnPause p;
    ASSERT_TRUE(eventually([&] { return otherIn.load(); }));
  }
  other.join();
  EXPECT_TRUE(mine.held());  // given back when the other ended
}

}  // namespace
}  // namespace base
