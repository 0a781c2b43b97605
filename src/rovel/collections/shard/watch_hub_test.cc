/*
 * Checks the cursor encoding, the order in which PubOrder releases commits, and how the hub
 * reports watchers that fall behind. A commit is announced with trackPublishLocked in sequence
 * order, then opened with beginPublish, filled with add and closed with end; the tests vary the
 * order of the later steps and look at what a watcher receives. Time comes from a hand-set clock
 * where stamps are compared.
 */
#include "rovel/collections/shard/watch_hub.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::Hex;

TEST(WatchCursorTest, GoldenBytesAndRoundTrip) {
  std::string c = encodeCursor(5, {7, 9});
  // The layout is little-endian 64-bit words: epoch, count, then one word per shard sequence. A
  // cursor of n sequences thus takes 16 + 8n bytes, so four take 48.
  EXPECT_EQ(Hex(c),
            "0500000000000000"
            "0200000000000000"
            "0700000000000000"
            "0900000000000000");
  auto d = decodeCursor(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->epoch, 5u);
  EXPECT_EQ(d->seqs, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(encodeCursor(3, {0, 0, 0, 0}).size(), 48u);
}

TEST(WatchCursorTest, InvalidLengths) {
  auto empty = decodeCursor(encodeCursor(1, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->seqs.empty());
  std::string two = encodeCursor(1, {1, 2});
  EXPECT_FALSE(decodeCursor(two.substr(0, 15)));
  EXPECT_FALSE(decodeCursor(two + "x"));
  // Cutting at 24 bytes leaves the header and one whole sequence, so only the count of 2 gives the
  // truncation away.
  EXPECT_FALSE(decodeCursor(two.substr(0, 24)));
  EXPECT_FALSE(decodeCursor(two + std::string(8, '\0')));
  EXPECT_FALSE(decodeCursor(""));
  // A count whose 8n wraps to the real length must not pass.
  std::string huge = encodeCursor(1, {4});
  // Bytes 8 to 15 hold the count, lowest byte first, so 0x20 in byte 15 adds 2^61 to it.
  huge[15] = static_cast<char>(0x20);  // n = 2^61 + 1: 8n wraps to 8
  EXPECT_FALSE(decodeCursor(huge));
}

TEST(WatchCursorTest, ReasonNames) {
  EXPECT_EQ(String(WatchResetReason{0}), "none");
  EXPECT_EQ(String(WatchResetReason{6}), "none");
  EXPECT_EQ(String(WatchResetReason{255}), "none");
  EXPECT_EQ(String(WatchResetReason{3}), "retention");
  EXPECT_EQ(String(WatchResetReason{5}), "cursor-invalid");
  EXPECT_NE(randomEpoch(), 0u);
}

// The clock lambda captures this and pub holds the hub's address, so a Fixture must stay where it
// was built. hub is declared before pub so that it outlives it.
struct Fixture {
  std::int64_t ms = 1000;
  WatchHub hub{42};
  PubOrder pub{&hub, 0, 64, [this] { return ms; }};
};

// Takes what is queued now and does not wait, so call it after the end() whose events are wanted.
std::vector<RawEvent> Drain(Watcher& w) {
  std::vector<RawEvent> out;
  while (auto ev = w.tryReceive()) out.push_back(std::move(*ev));
  return out;
}

TEST(PubOrderTest, StampsStrictlyIncrease) {
  Fixture f;
  // Without a registered watcher trackPublishLocked answers false and the commit gets no tracking.
  auto w = f.hub.registerWatcher(16);
  ASSERT_TRUE(f.pub.trackPublishLocked(1));
  ASSERT_TRUE(f.pub.trackPublishLocked(2));
  f.ms = 500;  // the clock went backwards
  ASSERT_TRUE(f.pub.trackPublishLocked(3));
  // Stamps are microseconds fixed at trackPublishLocked, not here, where the clock already reads
  // 500. The first is 1000 ms = 1000000; the second shares that millisecond and the third sees an
  // earlier time, so each takes the previous stamp plus one.
  EXPECT_EQ(f.pub.beginPublish(1).stamp(), 1000000u);
  EXPECT_EQ(f.pub.beginPublish(2).stamp(), 1000001u);
  EXPECT_EQ(f.pub.beginPublish(3).stamp(), 1000002u);
}

TEST(PubOrderTest, NoWatcherCostsNothing) {
  Fixture f;
  EXPECT_FALSE(f.pub.trackPublishLocked(1));
  EXPECT_FALSE(f.pub.beginPublish(1).tracked());
}

TEST(PubOrderTest, OnlyLastEventOfCommitCoversIt) {
  Fixture f;
  auto w = f.hub.registerWatcher(16);
  ASSERT_TRUE(f.pub.trackPublishLocked(5));
  auto p = f.pub.beginPublish(5);
  p.add("a", "A", nullptr, false);
  p.add("b", "B", nullptr, false);
  p.add("c", "", nullptr, true);
  p.end();
  auto evs = Drain(*w);
  ASSERT_EQ(evs.size(), 3u);
  // Until the last event has arrived the commit is incomplete, so the earlier ones vouch only for
  // sequence 4.
  EXPECT_EQ(evs[0].through, 4u);
  EXPECT_EQ(evs[1].through, 4u);
  EXPECT_EQ(evs[2].through, 5u);
  EXPECT_EQ(*evs[0].key, "a");
  EXPECT_EQ(*evs[1].ad, "B");
  EXPECT_TRUE(evs[2].deleted);
}

TEST(PubOrderTest, LaterCommitEndingFirstWaitsForTheEarlier) {
  Fixture f;
  auto w = f.hub.registerWatcher(16);
  ASSERT_TRUE(f.pub.trackPublishLocked(10));
  ASSERT_TRUE(f.pub.trackPublishLocked(11));
  auto p10 = f.pub.beginPublish(10);
  auto p11 = f.pub.beginPublish(11);
  p11.add("k", "new", nullptr, false);
  p11.end();
  EXPECT_TRUE(Drain(*w).empty());
  // Commit 10 is still open with stamp 1000000, so the watermark stops at 999999 although the time
  // passed in is later.
  EXPECT_EQ(f.pub.watermark(5000000), p10.stamp() - 1);
  p10.add("k", "old", nullptr, false);
  p10.end();
  auto evs = Drain(*w);
  ASSERT_EQ(evs.size(), 2u);
  // Arrival order decides which value a watcher keeps: "new" before "old" would leave it with a
  // stale k.
  EXPECT_EQ(*evs[0].ad, "old");
  EXPECT_EQ(evs[0].through, 10u);
  EXPECT_EQ(*evs[1].ad, "new");
  EXPECT_EQ(evs[1].through, 11u);
}

TEST(PubOrderTest, ParkedOverflowLagsWatchers) {
  WatchHub hub(1);
  std::int64_t ms = 1;
  // At most two events may be parked here. The three of commit 2 must wait for commit 1, so they
  // overflow that bound although the watcher's own queue has room for 100.
  PubOrder pub(&hub, 0, 2, [&] { return ms; });
  auto w = hub.registerWatcher(100);
  ASSERT_TRUE(pub.trackPublishLocked(1));
  ASSERT_TRUE(pub.trackPublishLocked(2));
  auto p1 = pub.beginPublish(1);
  auto p2 = pub.beginPublish(2);
  for (int i = 0; i < 3; i++) p2.add("k" + std::to_string(i), "x", nullptr, false);
  p2.end();
  EXPECT_TRUE(w->lagged());
  p1.end();
  EXPECT_EQ(pub.pendingCount(), 0);
}

TEST(WatchHubTest, FullQueueLagsWithoutBlocking) {
  Fixture f;
  auto w = f.hub.registerWatcher(1);
  for (std::uint64_t s = 1; s <= 2; s++) {
    ASSERT_TRUE(f.pub.trackPublishLocked(s));
    // p is never ended explicitly: leaving the loop body publishes its event, and the second one
    // no longer fits the queue of one.
    auto p = f.pub.beginPublish(s);
    p.add("k", "v", nullptr, false);
  }
  EXPECT_TRUE(w->lagged());
  f.hub.deregister(w);
  EXPECT_FALSE(f.hub.watching());
}

TEST(WatchHubTest, WatermarkGrowsWithClockWhenIdle) {
  Fixture f;
  std::uint64_t a = f.pub.watermark(2000000);
  EXPECT_GE(a, 2000000u);
  // An earlier time must not pull the watermark back.
  EXPECT_GE(f.pub.watermark(1000), a);
}

// Commits race between sequence assignment and publication; a watcher that
// applies events in arrival order must still end with the newest version of
// every key.
TEST(WatchHubTest, ConcurrentCommitsLeaveWatcherWithNewest) {
  WatchHub hub(7);
  PubOrder pub(&hub, 0, 1 << 20);
  // 8 threads times 2000 commits make 16000 events, far below both limits, so lagging would be a
  // failure and not a matter of load.
  auto w = hub.registerWatcher(1 << 20);
  std::mutex shardMu;  // stands for the shard's write lock
  std::uint64_t seq = 0;
  std::map<std::string, std::uint64_t> truth;  // guarded by shardMu
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; i++) {
        std::string key = "k" + std::to_string(rng() % 50);
        std::uint64_t s;
        {
          // Assigning the sequence, recording the truth and tracking share one critical section,
          // so commits are tracked in sequence order. Publication happens outside it, where
          // threads may overtake each other.
          std::lock_guard<std::mutex> l(shardMu);
          s = ++seq;
          truth[key] = s;
          pub.trackPublishLocked(s);
        }
        if (rng() % 4 == 0) std::this_thread::yield();
        auto p = pub.beginPublish(s);
        p.add(key, std::to_string(s), nullptr, false);
        p.end();
      }
    });
  }
  for (auto& th : writers) th.join();
  EXPECT_FALSE(w->lagged());
  std::map<std::string, std::uint64_t> view;
  std::uint64_t lastSeq = 0;
  for (auto& ev : Drain(*w)) {
    // Each commit carries one event, so sequences must rise strictly.
    EXPECT_GT(ev.seq, lastSeq);
    lastSeq = ev.seq;
    view[*ev.key] = std::stoull(*ev.ad);
  }
  EXPECT_EQ(view, truth);
  EXPECT_EQ(pub.pendingCount(), 0);
}

}  // namespace
}  // namespace rovel::collections
