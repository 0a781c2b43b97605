#include "base/bulk_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/waits.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using ::base::testing::Eventually;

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
    ASSERT_TRUE(Eventually([&] { return t.Waiting() == i + 1; }));
  }
  EXPECT_EQ(t.Held(), 2);
  auto recorded = [&] {
    std::lock_guard l(mu);
    return order.size();
  };
  t.Give();
  ASSERT_TRUE(Eventually([&] { return recorded() == 1; }));
  t.Give();
  ASSERT_TRUE(Eventually([&] { return recorded() == 2; }));
  EXPECT_EQ(t.Waiting(), 1);
  t.SetCapacity(3);  // growing lets the last in too
  for (auto& w : ws) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(t.Held(), 3);
}

// The peers waiting are let in in turn, each peer's requests in the order it
// sent them; a request back from a write goes before every peer.
TEST(BulkTurns, TheLineIsFairPerPeer) {
  struct Case {
    const char* name;
    // Arrivals in order: "peer/label", or "^label" for one back from a write.
    std::vector<std::string> arrivals;
    std::vector<std::string> granted;  // labels in the order let in
  };
  const Case cases[] = {
      {"one peer is first come first served", {"a/1", "a/2", "a/3"}, {"1", "2", "3"}},
      {"a peer's many do not queue ahead of another's one", {"a/1", "a/2", "a/3", "b/4"}, {"1", "4", "2", "3"}},
      {"three peers in turn", {"a/1", "a/2", "b/3", "b/4", "c/5", "a/6"}, {"1", "3", "5", "2", "4", "6"}},
      {"alternating arrivals keep their order", {"a/1", "b/2", "a/3", "b/4"}, {"1", "2", "3", "4"}},
      {"callers with no peer form one", {"/1", "/2", "x/3"}, {"1", "3", "2"}},
      {"back from a write goes first", {"a/1", "b/2", "^3", "a/4"}, {"3", "1", "2", "4"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BulkTurns t;
    t.SetCapacity(1);
    ASSERT_TRUE(t.Take(nullptr));  // the only turn, held until all are in line
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::thread> ws;
    for (std::size_t i = 0; i < k.arrivals.size(); i++) {
      const std::string& a = k.arrivals[i];
      const bool front = a[0] == '^';
      const std::size_t slash = a.find('/');
      const std::string peer = front ? "" : a.substr(0, slash);
      const std::string label = front ? a.substr(1) : a.substr(slash + 1);
      ws.emplace_back([&, front, peer, label] {
        EXPECT_TRUE(t.Take(Context::Background(), front, std::nullopt, peer));
        {
          std::lock_guard l(mu);
          order.push_back(label);
        }
        t.Give();  // lets the next in
      });
      ASSERT_TRUE(Eventually([&] { return t.Waiting() == static_cast<std::int64_t>(i + 1); }));
    }
    t.Give();
    for (auto& w : ws) w.join();
    EXPECT_EQ(order, k.granted);
    EXPECT_EQ(t.Held(), 0);
    EXPECT_EQ(t.Waiting(), 0);
  }
}

// A peer whose next request leaves the line (its context ended) keeps its
// place for the one after it.
TEST(BulkTurns, APeerKeepsItsPlaceWhenItsNextLeaves) {
  BulkTurns t;
  t.SetCapacity(1);
  ASSERT_TRUE(t.Take(nullptr));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> ws;
  auto arrive = [&](ContextPtr c, std::string peer, std::string label) {
    ws.emplace_back([&, c, peer, label] {
      if (!t.Take(c, false, std::nullopt, peer)) return;
      {
        std::lock_guard l(mu);
        order.push_back(label);
      }
      t.Give();
    });
  };
  arrive(ctx, "a", "gone");
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));
  arrive(Context::Background(), "a", "1");
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 2; }));
  arrive(Context::Background(), "b", "2");
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 3; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 2; }));
  t.Give();
  for (auto& w : ws) w.join();
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2"}));
}

// Threads working for a request claim its one turn: the first claim waits
// for it, the others find it asked for and never queue for a second.
TEST(BulkTurns, HelperThreadsClaimTheirRequestsTurn) {
  BulkTurns t;
  t.SetCapacity(1);
  ASSERT_TRUE(t.Take(nullptr));  // the only turn, held by the test
  std::atomic<int> claimed{0};
  std::atomic<bool> requestHeld{false};
  std::thread request([&] {
    BulkTurn mine(t, Context::Background(), false, "alice");
    BulkTurn* const turn = CurrentBulkTurn();
    ASSERT_NE(turn, nullptr);
    std::vector<std::thread> helpers;
    for (int i = 0; i < 3; i++) {
      helpers.emplace_back([&, turn] {
        BulkTurnWork work(turn);
        EXPECT_TRUE(ClaimBulkTurn());
        EXPECT_FALSE(BulkTurnUnclaimed());
        claimed++;
      });
    }
    for (auto& h : helpers) h.join();
    requestHeld = mine.held();
  });
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));
  EXPECT_EQ(claimed, 0);
  t.Give();
  request.join();
  EXPECT_EQ(claimed, 3);
  EXPECT_TRUE(requestHeld);
  EXPECT_EQ(t.Held(), 0);
  EXPECT_EQ(t.Waiting(), 0);
  // Outside the scope the thread works for no request.
  std::thread([] {
    EXPECT_EQ(CurrentBulkTurn(), nullptr);
    BulkTurnWork none(nullptr);
    EXPECT_FALSE(BulkTurnUnclaimed());
  }).join();
}

TEST(BulkTurns, AnEndedRequestLeavesTheLine) {
  BulkTurns t;
  t.SetCapacity(1);
  ASSERT_TRUE(t.Take(nullptr));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> got{-1};
  std::thread w([&, ctx = ctx] { got = t.Take(ctx) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));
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
    ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));
    t.SetResumeWait(1ms);
    {
      BulkTurnPause p;
      ASSERT_TRUE(Eventually([&] { return otherIn.load(); }));
      late = std::thread([&] {
        BulkTurn l(t, Context::Background());
        EXPECT_TRUE(l.held());
        lateIn = true;
      });
      ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));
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
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));
  for (int i = 0; i < 100; i++) {
    BulkTurnPause p;
  }
  EXPECT_TRUE(mine.held());
  EXPECT_FALSE(otherIn);
  EXPECT_EQ(t.Waiting(), 1);
  t.SetStealAfter(0ms);  // now the next write loses it at once
  {
    BulkTurnPause p;
    ASSERT_TRUE(Eventually([&] { return otherIn.load(); }));
  }
  other.join();
  EXPECT_TRUE(mine.held());  // given back when the other ended
}

}  // namespace
}  // namespace base
