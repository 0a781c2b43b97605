// The catch-up timer with a clock moved by hand, and the store's catch-up
// passes over real segments.
#include "rovel/collections/store/catch_up.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

constexpr std::int64_t kMs = 1'000'000;

struct timerRig {
  manualCatchUpClock clock;
  std::mutex mu;
  std::vector<std::int64_t> at;  // clock time of each pass, in ms from the start
  std::int64_t start = clock.now();
  bool more = false;
  catchUpSched sched{clock, [this] {
                       std::lock_guard l(mu);
                       at.push_back((clock.now() - start) / kMs);
                       bool m = more;
                       more = false;
                       return m;
                     }};

  // Moves the clock to ms after the start and waits until the timer thread
  // has looked at it and gone back to waiting.
  void moveTo(std::int64_t ms) {
    clock.set(start + ms * kMs);
    sched.wake();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sched.seenWakes() < sched.wakes() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  void write() {
    sched.note([] { return true; });
  }
  std::vector<std::int64_t> passes() {
    std::lock_guard l(mu);
    return at;
  }
};

TEST(CatchUpTimer, OneWriteRunsOnePassAfterTheQuietPeriod) {
  timerRig r;
  r.write();
  r.moveTo(19);
  EXPECT_TRUE(r.passes().empty());
  r.moveTo(20);
  EXPECT_EQ(r.passes(), (std::vector<std::int64_t>{20}));
  EXPECT_FALSE(r.sched.pending());
  r.moveTo(500);
  EXPECT_EQ(r.passes().size(), 1u);
}

TEST(CatchUpTimer, ABurstRunsAPassEveryMaximumDelay) {
  timerRig r;
  for (std::int64_t t = 0; t < 1000; t += 10) {
    r.moveTo(t);
    r.write();
  }
  r.moveTo(1000);
  r.moveTo(1500);
  EXPECT_EQ(r.passes(), (std::vector<std::int64_t>{200, 400, 600, 800, 1000}));
}

TEST(CatchUpTimer, APassThatLeavesWorkRearms) {
  timerRig r;
  r.more = true;
  r.write();
  r.moveTo(20);
  r.moveTo(219);
  r.moveTo(220);
  r.moveTo(1000);
  EXPECT_EQ(r.passes(), (std::vector<std::int64_t>{20, 220}));
}

TEST(CatchUpTimer, NothingRunsOrArmsAfterStop) {
  timerRig r;
  r.write();
  r.sched.stop();
  EXPECT_FALSE(r.sched.pending());
  r.write();
  EXPECT_FALSE(r.sched.pending());
  r.moveTo(1000);
  EXPECT_TRUE(r.passes().empty());
}

// ---- the store's passes ----

std::unique_ptr<Collection> Store(bool appendOnly) {
  Options o;
  o.Shards = 1;
  o.AppendOnly = appendOnly;
  o.SegmentSize = 1 << 20;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A store whose catch-up timer runs on clock (so that only the calls of a
// test extend its indexes).
std::unique_ptr<Collection> ClockedStore(manualCatchUpClock& clock, bool appendOnly) {
  auto c = Store(appendOnly);
  c->catchUpFor(&clock);
  return c;
}

// Writes records until the active segment has grown by at least bytes.
std::uint64_t Used(const Collection& c) {
  const auto& act = c.shard(0).act();
  return act ? act->used() : 0;
}

void Grow(Collection& c, std::uint64_t bytes, int& n) {
  const std::uint64_t until = Used(c) + bytes;
  while (Used(c) < until) {
    auto ad = parser::ParseRovel("[ Owner = \"o" + std::to_string(n % 7) + "\"; Cpus = " +
                                 std::to_string(n % 5) + "; Pad = \"" + std::string(100, 'p') + "\" ]");
    EXPECT_TRUE(ad.has_value());
    if (c.shard(0).config().appendOnly) {
      EXPECT_TRUE(c.put(std::nullopt, *ad, false).has_value());
    } else {
      EXPECT_TRUE(c.Put("k" + std::to_string(n), *ad).has_value());
    }
    n++;
  }
}

std::uint32_t Covered(const Collection& c) { return segIndexedUpto(*c.shard(0).act()); }

TEST(CatchUpPasses, ForegroundBoundsTheTailOnlyOnMutableTables) {
  manualCatchUpClock clock;
  auto c = ClockedStore(clock, false);
  int n = 0;
  // A 1 KB tail is under the read path's 4 KiB bound: left to the timer,
  // which the read arms, and whose pass indexes it however short.
  Grow(*c, 1000, n);
  c->catchUpIndexes();
  EXPECT_EQ(Covered(*c), 0u);
  EXPECT_TRUE(c->catchUpFor(nullptr).pending());
  EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 1);
  const std::uint32_t first = Covered(*c);
  EXPECT_EQ(first, Used(*c));
  // A 10 KB tail is extended before the read plans, a 100 KB one too.
  for (const std::uint64_t bytes : {10'000, 100'000}) {
    Grow(*c, bytes, n);
    c->catchUpIndexes();
    EXPECT_EQ(Covered(*c), Used(*c)) << bytes;
  }
  // A tail of 4096 bytes or less is the timer's.
  const std::uint32_t now = Covered(*c);
  Grow(*c, 1000, n);
  c->catchUpIndexes();
  EXPECT_EQ(Covered(*c), now);
  EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 1);
  EXPECT_EQ(Covered(*c), Used(*c));
  c->stopCatchUp();
  EXPECT_FALSE(c->catchUpFor(nullptr).pending());
  Grow(*c, 1000, n);
  EXPECT_FALSE(c->catchUpFor(nullptr).pending());
}

TEST(CatchUpPasses, AppendOnlyTablesGetIndexesInTheBackgroundOnly) {
  manualCatchUpClock clock;
  auto c = ClockedStore(clock, true);
  int n = 0;
  Grow(*c, 100'000, n);
  c->catchUpIndexes();  // the read path never extends here
  EXPECT_EQ(Covered(*c), 0u);
  EXPECT_EQ(c->catchUpIndexesOver(4096, true).first, 1);
  EXPECT_EQ(Covered(*c), Used(*c));
  Grow(*c, 3000, n);
  c->catchUpIndexes();
  EXPECT_LT(Covered(*c), Used(*c));
  EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 1);
  EXPECT_EQ(Covered(*c), Used(*c));
}

TEST(CatchUpPasses, IndexOfAnOlderDefinitionIsNotExtended) {
  auto c = Store(false);
  int n = 0;
  Grow(*c, 1000, n);
  EXPECT_EQ(c->Reindex(), 1);
  const std::uint32_t first = Covered(*c);
  IndexSpecPtr cur = c->spec();
  indexSpec next = cur->clone();
  next.gen ^= 1;
  ASSERT_TRUE(c->casSpec(cur, std::make_shared<const indexSpec>(std::move(next))));
  Grow(*c, 100'000, n);
  EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 0);
  EXPECT_EQ(Covered(*c), first);
  // Reindex rebuilds it for the current definition.
  EXPECT_EQ(c->Reindex(), 1);
  EXPECT_EQ(Covered(*c), Used(*c));
}

// ---- extension reads only the tail ----

template <typename Map>
void ExpectSamePostings(const Map& got, const Map& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [k, bm] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << what;
    EXPECT_EQ(*it->second, *bm) << what;
  }
}

void ExpectSameIndex(const segIndex& got, const segIndex& want) {
  EXPECT_EQ(got.upto, want.upto);
  EXPECT_EQ(got.specGen, want.specGen);
  EXPECT_EQ(*got.all, *want.all);
  ASSERT_EQ(got.cat.size(), want.cat.size());
  for (const auto& [id, w] : want.cat) {
    const catPostings* g = got.catFor(id);
    ASSERT_NE(g, nullptr);
    ExpectSamePostings(g->post, w->post, "categorical");
    ExpectSamePostings(g->exact, w->exact, "spellings");
    EXPECT_EQ(g->exactCase, w->exactCase);
    EXPECT_EQ(g->multiSpelt, w->multiSpelt);
    EXPECT_EQ(*g->exc, *w->exc);
    EXPECT_EQ(*g->posted, *w->posted);
    EXPECT_EQ(g->stats.ndv, w->stats.ndv);
    EXPECT_EQ(g->stats.covered, w->stats.covered);
    EXPECT_EQ(g->stats.exc, w->stats.exc);
  }
  ASSERT_EQ(got.val.size(), want.val.size());
  for (const auto& [id, w] : want.val) {
    const valPostings* g = got.valFor(id);
    ASSERT_NE(g, nullptr);
    ExpectSamePostings(g->post, w->post, "value");
    EXPECT_EQ(g->sortedKeys, w->sortedKeys);
    EXPECT_EQ(g->cumCounts, w->cumCounts);
    EXPECT_EQ(*g->exc, *w->exc);
    EXPECT_EQ(*g->posted, *w->posted);
    EXPECT_EQ(g->stats.min, w->stats.min);
    EXPECT_EQ(g->stats.max, w->stats.max);
  }
  ASSERT_EQ(got.comp.size(), want.comp.size());
  for (const auto& [key, w] : want.comp) {
    auto g = got.comp.find(key);
    ASSERT_NE(g, got.comp.end());
    ExpectSamePostings(g->second->post, w->post, "composite");
    EXPECT_EQ(g->second->excN, w->excN);
  }
}

// The active segment's new frames go into a tail index, which readers pair
// with the segment's index; it is folded in once it passes 256 KiB or the
// index's own extent, and at once when the segment is sealed. At every step
// the two together equal a fresh build.
TEST(CatchUpPasses, TailIndexGrowsFoldsAndEqualsAFreshBuild) {
  manualCatchUpClock clock;
  auto c = ClockedStore(clock, false);
  int n = 0;
  Grow(*c, 200'000, n);
  EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 1);
  const auto& act = c->shard(0).act();
  ASSERT_TRUE(act);
  IndexSpecPtr spec = c->spec();
  int tails = 0, folds = 0;
  std::uint32_t base = memSegIndex(*act)->upto;
  for (int step = 0; step < 60; step++) {
    Grow(*c, 5000 + 300 * static_cast<std::uint64_t>(step % 7), n);
    EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 1);
    auto idx = memSegIndex(*act);
    ASSERT_TRUE(idx);
    auto tail = segTailOf(*act, *idx);
    const auto used = static_cast<std::uint32_t>(act->used());
    if (tail) {
      tails++;
      EXPECT_EQ(idx->upto, base) << step;  // the index itself is not copied
      EXPECT_EQ(tail->from, idx->upto);
      EXPECT_EQ(tail->upto, used);
      EXPECT_LE(tail->upto - tail->from, 256u * 1024);
      // The tail holds only its own frames.
      for (std::uint32_t off : tail->all->values()) EXPECT_GE(off, tail->from);
      auto whole = mergeSegIndex(*idx, *tail);
      ASSERT_TRUE(whole);
      ExpectSameIndex(*whole, *buildSegIndex(*act, used, *spec, nullptr, false));
    } else {
      folds++;
      EXPECT_EQ(idx->upto, used) << step;
      ExpectSameIndex(*idx, *buildSegIndex(*act, used, *spec, nullptr, false));
      base = idx->upto;
    }
  }
  EXPECT_GT(tails, 0);
  EXPECT_GT(folds, 0);
  // A reindex folds what is left.
  Grow(*c, 5000, n);
  EXPECT_EQ(c->catchUpIndexesOver(0, true).first, 1);
  ASSERT_TRUE(segTailOf(*act, *memSegIndex(*act)));
  EXPECT_EQ(c->Reindex(), 1);
  EXPECT_EQ(segTailOf(*act, *memSegIndex(*act)), nullptr);
  EXPECT_EQ(memSegIndex(*act)->upto, act->used());
}

TEST(CatchUpPasses, ExtensionEqualsAFreshBuildAndSharesUntouchedPostings) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 1 << 20;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  o.CompositeAttrs = {{"Owner", "Cpus"}};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made.has_value());
  Collection& c = **made;
  int n = 0;
  auto put = [&](const std::string& body) {
    auto ad = parser::ParseRovel("[ " + body + "; Pad = \"" + std::string(200, 'p') + "\" ]");
    ASSERT_TRUE(ad.has_value()) << body;
    ASSERT_TRUE(c.Put("k" + std::to_string(n++), *ad).has_value()) << body;
  };
  // Spellings: "Ann" and "ann" share a key before the tail; "Bob" is spelt
  // one way before it and another way in it; "carl" is left alone.
  const std::vector<std::string> head = {
      "Owner = \"Ann\"; Cpus = 1", "Owner = \"ann\"; Cpus = 2",  "Owner = \"Bob\"; Cpus = 2",
      "Owner = \"carl\"; Cpus = 7", "Owner = 5; Cpus = \"x\"",   "Owner = \"Bob\"",
  };
  const std::vector<std::string> tail = {
      "Owner = \"ANN\"; Cpus = 3", "Owner = \"bob\"; Cpus = 2", "Owner = \"Dave\"; Cpus = 0.5",
      "Owner = true; Cpus = 1",     "Cpus = false",               "Owner = \"Ann\"; Cpus = 9",
  };
  for (int round = 0; round < 20; round++)
    for (const auto& b : head) put(b);
  const auto& seg = c.shard(0).act();
  ASSERT_TRUE(seg);
  IndexSpecPtr spec = c.spec();
  const auto first = static_cast<std::uint32_t>(seg->used());
  std::shared_ptr<const segIndex> old = buildSegIndex(*seg, first, *spec, nullptr, false);
  for (int round = 0; round < 20; round++)
    for (const auto& b : tail) put(b);
  const auto to = static_cast<std::uint32_t>(seg->used());
  ASSERT_GT(to, first);

  auto extended = c.extendSegIndex(*seg, old, to, *spec);
  ASSERT_TRUE(extended);
  auto fresh = buildSegIndex(*seg, to, *spec, nullptr, false);
  ExpectSameIndex(*extended, *fresh);

  // What the tail did not touch is the old index's own bitmap, not a copy.
  const std::uint32_t owner = spec->catIDs.at(0), cpus = spec->valIDs.at(0);
  EXPECT_EQ(extended->catFor(owner)->post.at("carl").get(), old->catFor(owner)->post.at("carl").get());
  EXPECT_EQ(extended->valFor(cpus)->post.at(7).get(), old->valFor(cpus)->post.at(7).get());
  EXPECT_NE(extended->catFor(owner)->post.at("ann").get(), old->catFor(owner)->post.at("ann").get());
  // An extent already covered returns the old index itself.
  EXPECT_EQ(c.extendSegIndex(*seg, old, first, *spec).get(), old.get());
}

// A reindex builds the shards' indexes side by side: each comes out as a
// build of that shard alone would, for the first definition and for the next.
TEST(CatchUpPasses, AReindexOverManyShardsEqualsEachShardsOwnBuild) {
  manualCatchUpClock clock;
  Options o;
  o.Shards = 8;
  o.SegmentSize = 1 << 20;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made.has_value());
  Collection& c = **made;
  c.catchUpFor(&clock);
  for (int n = 0; n < 4000; n++) {
    auto ad = parser::ParseRovel("[ Owner = \"o" + std::to_string(n % 7) + "\"; Cpus = " + std::to_string(n % 5) +
                                 "; Mem = " + std::to_string(n % 11) + " ]");
    ASSERT_TRUE(ad.has_value());
    ASSERT_TRUE(c.Put("k" + std::to_string(n), *ad).has_value());
  }
  auto expectEachShardBuilt = [&](const std::string& what) {
    const IndexSpecPtr spec = c.spec();
    int filled = 0;
    for (std::size_t i = 0; i < c.shardCount(); i++) {
      const auto& act = c.shard(i).act();
      ASSERT_TRUE(act) << what;
      const auto used = static_cast<std::uint32_t>(act->used());
      ASSERT_GT(used, 0u) << what << ": shard " << i;
      filled++;
      auto idx = memSegIndex(*act);
      ASSERT_TRUE(idx) << what << ": shard " << i;
      EXPECT_EQ(idx->upto, used) << what << ": shard " << i;
      EXPECT_EQ(idx->specGen, spec->gen) << what << ": shard " << i;
      ExpectSameIndex(*idx, *buildSegIndex(*act, used, *spec, nullptr, false));
    }
    EXPECT_EQ(filled, 8) << what;
  };
  EXPECT_EQ(c.Reindex(), 8);
  expectEachShardBuilt("first definition");
  EXPECT_EQ(c.Reindex(), 0);  // nothing left to do
  ASSERT_TRUE(c.AddIndex({}, {"Mem"}));
  EXPECT_EQ(c.Reindex(), 8);
  expectEachShardBuilt("with Mem");
}

}  // namespace
}  // namespace rovel::collections
