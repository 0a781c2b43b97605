/*
 * Checks the cursor and watermark of a store with and without watches, then the event stream under
 * concurrent writes. The two cursor tests pin exact results, while the last one compares a view
 * built only from received events with the store read back by key.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "rovel/collections/collection.h"
#include "rovel/collections/watch_hub.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

std::unique_ptr<Collection> MakeWatched(std::int64_t shards) {
  Options o;
  o.Shards = shards;
  o.WatchHistory = 100;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// A cursor names one commit sequence per shard, so four untouched shards give four zeros.
TEST(CollectionWatchTest, CursorOfEmptyStore) {
  auto c = MakeWatched(4);
  auto cur = c->WatchCursor();
  ASSERT_TRUE(cur) << cur.error().message();
  EXPECT_EQ(*cur, encodeCursor(c->watchHub()->epoch(), {0, 0, 0, 0}));
  EXPECT_EQ(cur->size(), 48u);
  EXPECT_GT(c->WatchWatermark(), 0u);
}

TEST(CollectionWatchTest, NoWatchesNoCursor) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->watchHub(), nullptr);
  auto cur = (*c)->WatchCursor();
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().message(), "collections: Watch requires Options.WatchHistory > 0");
  // Zero is the early return for a store without a hub.
  EXPECT_EQ((*c)->WatchWatermark(), 0u);
}

// Many writers rewrite a few keys at once; a watcher applying the events it
// receives in arrival order ends with exactly what the store holds.
TEST(CollectionWatchTest, ConcurrentWritersWatcherEndsEqualToStore) {
  auto c = MakeWatched(4);
  // The queue is drained only after the writers have joined, so it has to hold the events of all 8
  // * 300 = 2400 puts.
  auto w = c->watchHub()->registerWatcher(1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; i++) {
        std::string key = "k" + std::to_string(rng() % 40);
        auto ad = parser::ParseRovel("[ Writer = " + std::to_string(t) + "; N = " +
                                     std::to_string(i) + " ]");
        // A fatal assertion inside the lambda ends this writer only; the other threads and the
        // test body carry on.
        ASSERT_TRUE(ad);
        ASSERT_TRUE(c->Put(key, *ad));
      }
    });
  }
  for (auto& th : writers) th.join();
  ASSERT_FALSE(w->lagged());
  std::map<std::string, std::string> view;
  std::map<std::uint32_t, std::uint64_t> lastSeq;
  while (auto ev = w->tryReceive()) {
    // Sequences are compared within a shard only. Equal neighbours pass, a step back fails.
    EXPECT_GE(ev->seq, lastSeq[ev->shard]);
    lastSeq[ev->shard] = ev->seq;
    auto ad = c->decodeAdDict(nullptr, *ev->ad, ev->codec);
    ASSERT_TRUE(ad) << ad.error().message();
    view[*ev->key] = (*ad)->String();
  }
  std::map<std::string, std::string> store;
  for (const auto& k : c->Keys()) store[k] = (*c->Get(k))->String();
  EXPECT_EQ(view, store);
  c->watchHub()->deregister(w);
}

}  // namespace
}  // namespace rovel::collections
