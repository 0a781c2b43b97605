/*
 * Runs past-time queries on a collection whose clock the tests move by hand. The results are
 * compared with a replay of recorded writes, with counts at the edges of the timeline, and with
 * the errors expected from the call itself. Make builds the collection, Ad the records, and
 * Collect drains a walk into a multiset, so shard order plays no part but a record returned twice
 * would show.
 */
#include "rovel/collections/query/time_travel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "rovel/collections/testing/test_clock.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

// A reference, so adding to gNow moves the shared fake clock itself.
std::atomic<std::int64_t>& gNow = testing::gFakeMillis;
using TimeTravelTest = testing::StoreClockTest;

std::chrono::system_clock::time_point At(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The window is fixed at 24 hours, which the error test relies on; interval is the spacing of
// checkpoints.
std::unique_ptr<Collection> Make(Duration interval, std::int64_t shards) {
  Options o;
  o.Shards = shards;
  o.TimeTravel =
      std::make_shared<TimeTravelOptions>(TimeTravelOptions{std::chrono::hours(24), interval});
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

ast::RovelPtr Ad(int n) {
  auto r = parser::ParseRovel("[ N = " + std::to_string(n) + " ]");
  EXPECT_TRUE(r);
  return *r;
}

// A failed result is reported as a test failure and then yields an empty set, so the walk is never
// dereferenced without a value.
std::multiset<std::string> Collect(const base::Result<Walk>& w) {
  std::multiset<std::string> out;
  EXPECT_TRUE(w) << w.error().message();
  if (!w) return out;
  (*w)([&](const ast::RovelPtr& ad) {
    out.insert(ad->String());
    return true;
  });
  return out;
}

// The store against a model of every key's versions with their times: as of
// any time within the window, a query returns what the model held then.
TEST_F(TimeTravelTest, AsOfMatchesAVersionModel) {
  // One commit a second and a checkpoint interval of a second: every commit
  // has a checkpoint of its own, so every past time resolves exactly.
  auto c = Make(std::chrono::seconds(1), 4);
  struct Op {
    std::int64_t ms;
    std::string key;
    std::optional<int> value;  // none: delete
  };
  // Kept in time order, one entry a second, which lets the model stop at the first later entry.
  std::vector<Op> ops;
  std::map<std::string, int> live;
  std::mt19937 rng(11);
  const std::int64_t t0 = gNow;
  for (int i = 0; i < 300; i++) {
    gNow += 1000;
    std::string key = "k" + std::to_string(rng() % 40);
    // Only live keys are deleted, so a delete always has a record to remove; about one in four
    // picks of a live key becomes a delete.
    if (live.contains(key) && rng() % 4 == 0) {
      ASSERT_TRUE(c->Delete(key));
      live.erase(key);
      ops.push_back({gNow, key, std::nullopt});
    } else {
      ASSERT_TRUE(c->Put(key, Ad(i)));
      live[key] = i;
      ops.push_back({gNow, key, i});
    }
  }
  // Moves now past the last write, so the reads at gNow and later are not at a commit's own time.
  gNow += 1000;
  // Replays the writes up to and including ms, then keeps the values greater than above. Values
  // run from 0 to 299, so -1 keeps them all, like the query "true", and 150 mirrors "N > 150".
  auto model = [&](std::int64_t ms, int above) {
    std::map<std::string, int> at;
    for (const Op& op : ops) {
      if (op.ms > ms) break;
      if (op.value) {
        at[op.key] = *op.value;
      } else {
        at.erase(op.key);
      }
    }
    std::multiset<std::string> out;
    for (auto& [k, v] : at) {
      if (v > above) out.insert(Ad(v)->String());
    }
    return out;
  };
  auto all = vm::Parse("true");
  auto high = vm::Parse("N > 150");
  ASSERT_TRUE(all && high);
  // The first write is at t0 + 1000, so t0 and t0 + 999 must return nothing.
  std::vector<std::int64_t> times = {t0, t0 + 999, gNow, gNow + 5000};
  for (int i = 0; i < 300; i += 7) {
    times.push_back(ops[i].ms);
    times.push_back(ops[i].ms + 500);
    // One millisecond early must still show the state before this write: ops[7] is at t0 + 8000,
    // so t0 + 7999 ends with ops[6].
    times.push_back(ops[i].ms - 1);
  }
  for (std::int64_t t : times) {
    EXPECT_EQ(Collect(QueryAsOf(*c, *all, At(t))), model(t, -1)) << t - t0;
    EXPECT_EQ(Collect(QueryAsOf(*c, *high, At(t))), model(t, 150)) << t - t0;
    EXPECT_EQ(Collect(QueryAsOfRedacted(*c, *high, At(t))), model(t, 150)) << t - t0;
  }
}

TEST_F(TimeTravelTest, FutureTimesReadTheNewestStateNotTheLastCheckpoint) {
  auto c = Make(std::chrono::hours(1), 1);  // one checkpoint an hour
  auto q = vm::Parse("true");
  ASSERT_TRUE(q);
  const std::int64_t t0 = gNow;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(c->Put("k" + std::to_string(i), Ad(i)));
    gNow += 1000;
  }
  EXPECT_EQ(Collect(QueryAsOf(*c, *q, At(gNow + 3'600'000))).size(), 5u);
  EXPECT_EQ(Collect(QueryAsOf(*c, *q, At(gNow))).size(), 5u);
  // A past time reads the newest checkpoint at or before it.
  EXPECT_EQ(Collect(QueryAsOf(*c, *q, At(gNow - 1))).size(), 1u);
  // Before the first write there is no checkpoint to read, so the result is empty and not an
  // error.
  EXPECT_EQ(Collect(QueryAsOf(*c, *q, At(t0 - 1))).size(), 0u);
}

TEST_F(TimeTravelTest, ErrorsComeBeforeAnyReadAndStopsEndTheWalk) {
  Options o;
  auto off = Collection::New(o);
  ASSERT_TRUE(off);
  auto q = vm::Parse("true");
  ASSERT_TRUE(q);
  auto w = QueryAsOf(**off, *q, At(gNow));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "collections: time travel is not enabled on this collection");

  auto c = Make(std::chrono::seconds(1), 4);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), Ad(i)));
  // 25 hours back lies outside the 24-hour window, so the call fails before a walk exists.
  EXPECT_FALSE(QueryAsOf(*c, *q, At(gNow - 25 * 3'600'000)));
  auto walk = QueryAsOf(*c, *q, At(gNow + 1));
  ASSERT_TRUE(walk);
  int seen = 0;
  (*walk)([&](const ast::RovelPtr&) { return ++seen < 3; });
  // The visitor returns false on the third of 40 records; a count of exactly 3 shows that no later
  // shard was visited.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace rovel::collections
