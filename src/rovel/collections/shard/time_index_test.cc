/*
 * Tests checkpoints and leases on their own first, with times passed in or a steady clock moved by
 * hand, and then through whole collections that read the fake store clock gNow. Commits append
 * checkpoints when one is due, timeIndex().entries() shows them, and resolveAsOf turns a time into
 * one sequence per shard. Since the tests step the clocks themselves, the edges of intervals and
 * windows are hit to the millisecond without waiting.
 */
#include "rovel/collections/shard/time_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/format.h"

#include "rovel/collections/store/collection.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_clock.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The time the store sees in the fixture tests below; stepping it between commits decides which of
// them leave a checkpoint.
std::atomic<std::int64_t>& gNow = testing::gFakeMillis;
using StoreClock = testing::StoreClockTest;

ast::RovelPtr Ad(int n) {
  auto r = parser::ParseRovel("[ N = " + std::to_string(n) + " ]");
  EXPECT_TRUE(r);
  return *r;
}

TEST(ShardTimeIndexTest, SeqAtFindsTheNewestCheckpointAtOrBefore) {
  ShardTimeIndex ix;
  EXPECT_FALSE(ix.seqAt(5000));
  ix.record(3, 1000);
  ix.record(7, 2000);
  ix.record(9, 1500);  // the clock stepped back: kept at 2000
  ix.record(12, 4000);
  EXPECT_EQ(ix.entries(), (std::vector<TimeSeqEntry>{{3, 1000}, {7, 2000}, {9, 2000}, {12, 4000}}));
  EXPECT_EQ(ix.lastMillis(), 4000u);
  struct Case {
    std::uint64_t ms;
    std::optional<std::uint64_t> seq;
  };
  // The cases sit on both sides of each edge. At 2000 two checkpoints match and the later
  // sequence, 9, wins; the largest possible time simply finds the last one.
  for (const Case& c : std::vector<Case>{{999, std::nullopt},
                                         {1000, 3},
                                         {1999, 3},
                                         {2000, 9},
                                         {3999, 9},
                                         {4000, 12},
                                         {~std::uint64_t{0}, 12}}) {
    EXPECT_EQ(ix.seqAt(c.ms), c.seq) << c.ms;
  }
}

TEST(ShardTimeIndexTest, DueAfterAWholeInterval) {
  ShardTimeIndex ix;
  EXPECT_TRUE(ix.due(5, seconds(60)));  // none yet
  ix.record(1, 10'000);
  // The next checkpoint is due at 10,000 + 60,000 = 70,000, so this is one millisecond short.
  EXPECT_FALSE(ix.due(69'999, seconds(60)));
  EXPECT_TRUE(ix.due(70'000, seconds(60)));
  // A clock behind the newest checkpoint is compared with the same 70,000, so nothing is due.
  EXPECT_FALSE(ix.due(9'000, seconds(60)));
  ShardTimeIndex late;
  // 60,000 more than this does not fit in 64 bits, which due answers with false.
  late.record(1, ~std::uint64_t{0} - 5);
  EXPECT_FALSE(late.due(~std::uint64_t{0}, seconds(60)));  // no overflow
}

TEST(ShardTimeIndexTest, RetainFloorAndTrim) {
  ShardTimeIndex ix;
  EXPECT_EQ(ix.retainFloor(100'000, seconds(10)), 0u);  // nothing recorded
  ix.record(2, 10'000);
  ix.record(5, 20'000);
  ix.record(8, 30'000);
  EXPECT_EQ(ix.retainFloor(5'000, seconds(10)), 0u);   // now below the duration
  EXPECT_EQ(ix.retainFloor(15'000, seconds(10)), 0u);  // nothing that old
  EXPECT_EQ(ix.retainFloor(31'000, seconds(10)), 5u);
  EXPECT_EQ(ix.retainFloor(45'000, seconds(10)), 8u);

  ix.trim(1);  // below every entry: nothing goes
  EXPECT_EQ(ix.entries().size(), 3u);
  // 5 has to stay, since it answers for the times from 20,000 up to 29,999.
  ix.trim(6);  // between 5 and 8: keeps 5
  EXPECT_EQ(ix.entries(), (std::vector<TimeSeqEntry>{{5, 20'000}, {8, 30'000}}));
  EXPECT_EQ(ix.seqAt(20'000), 5u);
  // Even with a floor above every sequence the newest checkpoint survives.
  ix.trim(100);
  EXPECT_EQ(ix.entries(), (std::vector<TimeSeqEntry>{{8, 30'000}}));
}

TEST(SeqLeasesTest, RenewedLeasesLiveAndOthersExpire) {
  using Clock = SeqLeases::Clock;
  // Captured by reference below, so every step of now is seen by the leases at once.
  Clock::time_point now{};
  SeqLeases l(minutes(10), [&] { return now; });
  EXPECT_FALSE(l.floor());
  l.renew(40);
  l.renew(25);
  EXPECT_EQ(l.floor(), 25u);
  // 25 is renewed every three minutes; 40 never again.
  for (int i = 0; i < 5; i++) {
    // The five rounds take 15 minutes. The last renewal puts the expiry of 25 at minute 25, while
    // 40 ended at minute 10.
    now += minutes(3);
    l.renew(25);
  }
  EXPECT_EQ(l.floor(), 25u);
  // size only counts; the call of floor just before is what dropped 40.
  EXPECT_EQ(l.size(), 1u);  // 40 expired after ten minutes
  // This is exactly the expiry of 25, and a lease is over at that moment, not after it.
  now += minutes(10);
  EXPECT_FALSE(l.floor());

  // With a lease time of 0 renew stores nothing, so there is neither a floor nor a reason to wait.
  SeqLeases off(Duration(0), [&] { return now; });
  off.renew(3);
  EXPECT_FALSE(off.floor());
  EXPECT_FALSE(off.deferReclaim(10));
}

TEST(SeqLeasesTest, ReclamationWaitsOneLeasePeriodThenRevokes) {
  using Clock = SeqLeases::Clock;
  Clock::time_point now{};
  SeqLeases l(minutes(10), [&] { return now; });
  EXPECT_FALSE(l.deferReclaim(50));  // no lease
  l.renew(50);
  EXPECT_FALSE(l.deferReclaim(50));  // not below the commit sequence
  l.renew(20);
  // This first deferral starts the ten-minute wait; the calls at minutes 3, 6 and 9 fall inside
  // it.
  EXPECT_TRUE(l.deferReclaim(50));
  for (int i = 0; i < 3; i++) {
    now += minutes(3);
    l.renew(20);  // renewals do not extend the wait
    EXPECT_TRUE(l.deferReclaim(50));
  }
  now += minutes(1);
  // The lease renewed a minute ago is still live, but the wait is now exactly ten minutes long and
  // no longer counts as less than the period.
  EXPECT_FALSE(l.deferReclaim(50));  // ten minutes: every lease revoked
  EXPECT_EQ(l.size(), 0u);
  l.renew(20);
  EXPECT_TRUE(l.deferReclaim(50));  // a fresh wait
}

TEST(SeqLeasesTest, HoldsCountUntilReleasedOrOneLeasePeriod) {
  using Clock = SeqLeases::Clock;
  Clock::time_point now{};
  SeqLeases l(minutes(10), [&] { return now; });
  // Both holds start at the same instant, so a and b are equal values and each release takes out
  // one of the two.
  const auto a = l.hold(30);
  const auto b = l.hold(30);  // two transactions on one snapshot
  now += minutes(1);
  const auto c = l.hold(12);
  EXPECT_EQ(l.floor(), 12u);
  l.release(12, c);
  EXPECT_EQ(l.floor(), 30u);
  l.release(30, a);
  // Only one of two equal holds was released, so 30 is still the floor.
  EXPECT_EQ(l.floor(), 30u);  // b still holds it
  EXPECT_FALSE(l.deferReclaim(50));  // holds never make reclamation wait
  now += minutes(9);
  EXPECT_FALSE(l.floor());  // b's hold is ten minutes old
  // A hold past its time no longer counts for the floor, but it stays stored until its release.
  EXPECT_EQ(l.holds(), 1u);
  l.release(30, b);
  EXPECT_EQ(l.holds(), 0u);
  l.release(30, b);  // a second release is harmless

  SeqLeases off(Duration(0), [&] { return now; });
  const auto d = off.hold(7);
  now += minutes(60);
  EXPECT_EQ(off.floor(), 7u);  // without a lease period, until released
  off.release(7, d);
  EXPECT_FALSE(off.floor());
}

// A maxDistance of 0 leaves time travel unset, and the interval is then ignored.
std::unique_ptr<Collection> MakeTT(Duration maxDistance, Duration interval, std::int64_t shards,
                                   Options o = {}) {
  o.Shards = shards;
  if (maxDistance.count() > 0)
    o.TimeTravel = std::make_shared<TimeTravelOptions>(TimeTravelOptions{maxDistance, interval});
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Eight bytes written with StoreU64, the form timeMarkerOf reads back as a marker's time.
std::string Millis(std::uint64_t ms) {
  std::string b(8, '\0');
  StoreU64(b.data(), ms);
  return b;
}

TEST(TimeMarkersTest, OnlyCheckedTimeMarkersAreCheckpoints) {
  std::string arena(4096, '\0');
  std::size_t at = 0;
  auto add = [&](std::uint64_t seq, std::string_view key, std::uint32_t flags,
                 const std::string& body) {
    // WriteFrame returns the frame's length, so at moves to the end of the frame, where the next
    // one starts.
    at += WriteFrame(arena.data() + at, seq, kNoSeg, 0, key, flags, body, true);
    return at;
  };
  add(1, "", kFlagsMarker, Millis(1000));
  add(2, "alice", 0, "record");
  add(3, "", kFlagsMarker, Millis(2000) + "alice");          // a delete marker
  add(4, "", kFlagsEmptyKeyDelete, Millis(3000));            // the empty key's
  add(5, "", kFlagsMarker, Millis(900));                     // the clock stepped back
  const std::size_t damaged = add(6, "", kFlagsMarker, Millis(5000)) - 12;
  add(7, "", kFlagsMarker, Millis(7000));
  arena[damaged] ^= 1;  // inside the last-but-one marker's time: its crc fails
  const std::string_view used(arena.data(), at);

  std::vector<TimeSeqEntry> got;
  collectTimeMarkers(used, true, got);
  // 2 is a plain record, 3 has a 13-byte body, 4 carries other flags and 6 fails its checksum. The
  // time 900 comes back as written, because raising it is left to rebuild.
  EXPECT_EQ(got, (std::vector<TimeSeqEntry>{{1, 1000}, {5, 900}, {7, 7000}}));
  got.clear();
  collectTimeMarkers(used, false, got);
  // Without the checksum test 6 is taken as well, which makes 1, 5, 6 and 7.
  ASSERT_EQ(got.size(), 4u);
  // A length running past the arena ends the walk.
  got.clear();
  // The cut takes the last 8 bytes of the frame of 7, so the walk ends before it and 1 and 5 are
  // left.
  collectTimeMarkers(used.substr(0, at - 8), true, got);
  EXPECT_EQ(got.size(), 2u);

  ShardTimeIndex ix;
  ix.record(99, 1);
  // The entries come out of order on purpose. 99 was there before and must vanish, 8 lies above
  // the maximum of 7, and 900 is raised to the 1000 before it.
  ix.rebuild({{7, 7000}, {1, 1000}, {5, 900}, {8, 8000}}, 7);
  EXPECT_EQ(ix.entries(), (std::vector<TimeSeqEntry>{{1, 1000}, {5, 1000}, {7, 7000}}));
  EXPECT_EQ(ix.lastMillis(), 7000u);
}

using CheckpointTest = StoreClock;

TEST_F(CheckpointTest, AReopenedStoreRebuildsItsTimeIndex) {
  testing::TempDir dir;
  auto open = [&] {
    Options o;
    o.Shards = 2;
    o.Dir = dir.path();
    // With an interval of one second and steps of 700 ms, not every commit leaves a checkpoint.
    o.TimeTravel = std::make_shared<TimeTravelOptions>(TimeTravelOptions{hours(1), seconds(1)});
    auto c = Open(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  };
  std::vector<std::vector<TimeSeqEntry>> before;
  {
    auto c = open();
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(c->Put("k" + std::to_string(i % 7), Ad(i)));
      if (i % 3 == 0) {
        // The deletes put other markers among the frames, which the rebuild must not take for
        // checkpoints.
        ASSERT_TRUE(c->Delete("k" + std::to_string(i % 7)));
      }
      gNow += 700;
    }
    for (std::size_t i = 0; i < c->shardCount(); i++)
      before.push_back(c->shard(i).timeIndex().entries());
    // Closed before the next open on the same directory, and what it leaves there is what the
    // first round reads.
    ASSERT_TRUE(c->Close());
  }
  // Makes sure that the comparison below is not one of empty or nearly empty lists.
  ASSERT_GT(before[0].size(), 3u);
  // From a clean close's directory snapshot the markers come from the walk
  // that verifies the recorded extents; without one, from a walk of their own.
  for (const bool withSnapshot : {true, false}) {
    if (!withSnapshot) {
      for (std::size_t i = 0; i < before.size(); i++)
        ASSERT_TRUE(std::filesystem::remove(dir.path() + "/" + std::to_string(i) + "/dir.snap"));
    }
    auto c = open();
    for (std::size_t i = 0; i < c->shardCount(); i++) {
      EXPECT_EQ(c->shard(i).timeIndex().entries(), before[i]) << "shard " << i << " snapshot " << withSnapshot;
    }
    ASSERT_TRUE(c->Close());
  }
}

TEST_F(CheckpointTest, OnePerIntervalAfterCommitsAndNeverBackwards) {
  auto c = MakeTT(hours(1), Duration(0), 1);  // interval 0: 60 s
  EXPECT_EQ(c->TimeTravelConfig().first.CheckpointInterval, seconds(60));
  const std::int64_t t0 = gNow;
  ASSERT_TRUE(c->Put("a", Ad(1)));  // seq 1
  gNow += 30'000;
  ASSERT_TRUE(c->Put("b", Ad(2)));  // seq 2: not due
  // Now exactly 60 seconds after the first checkpoint, which is enough to be due.
  gNow += 30'000;
  ASSERT_TRUE(c->Put("c", Ad(3)));  // seq 3: due
  ASSERT_TRUE(c->Delete("a"));      // seq 4
  // The clock now stands 60 seconds before t0, while the next checkpoint is due at t0 + 120,000.
  gNow -= 120'000;                  // the clock steps back: nothing is due
  ASSERT_TRUE(c->Put("e", Ad(5)));  // seq 5
  auto u = static_cast<std::uint64_t>(t0);
  EXPECT_EQ(c->shard(0).timeIndex().entries(),
            (std::vector<TimeSeqEntry>{{1, u}, {3, u + 60'000}}));
  // Markers are not records.
  EXPECT_EQ(c->Len(), 3);
  gNow = t0 + 200'000;
  auto txn = c->Begin();
  txn->Put("d", Ad(4));
  ASSERT_EQ(txn->Commit().Committed, 1);
  // A transaction's commit leaves a checkpoint too. Its sequence is 6 after five earlier commits,
  // so the two markers written before took no sequence of their own.
  EXPECT_EQ(c->shard(0).timeIndex().entries().back(), (TimeSeqEntry{6, u + 200'000}));
}

TEST_F(CheckpointTest, IntervalFromTimeTravelAndWatchRetention) {
  struct Case {
    Duration tt, retain;
    bool watches;
    Duration want;
  };
  // Where both settings apply, the shorter one counts, and a watch retention asks for no more than
  // 60 seconds: 90 seconds and 2 minutes give 60 seconds. Time travel alone keeps its 5 minutes.
  for (const Case& k : std::vector<Case>{
           {Duration(0), Duration(0), false, Duration(0)},
           {minutes(5), Duration(0), false, minutes(5)},
           {Duration(0), seconds(10), true, seconds(10)},
           {Duration(0), seconds(10), false, Duration(0)},  // no delete log
           {seconds(5), seconds(10), true, seconds(5)},
           {seconds(90), minutes(2), true, seconds(60)},
       }) {
    Options o;
    if (k.watches) o.WatchHistory = 4;
    o.WatchRetain = k.retain;
    auto c = MakeTT(k.tt.count() > 0 ? hours(1) : Duration(0), k.tt, 2, o);
    EXPECT_EQ(c->shard(1).checkpointInterval(), k.want)
        << base::FormatDuration(k.tt) << " " << base::FormatDuration(k.retain);
  }
  // With neither setting on, a commit leaves no checkpoint.
  auto c = MakeTT(Duration(0), Duration(0), 1);
  ASSERT_TRUE(c->Put("a", Ad(1)));
  EXPECT_TRUE(c->shard(0).timeIndex().entries().empty());
}

using ResolveTest = StoreClock;

TEST_F(ResolveTest, WindowEdgesFutureTimesAndMissingCheckpoints) {
  auto sys = [](std::int64_t ms) {
    return std::chrono::system_clock::time_point(milliseconds(ms));
  };
  auto off = MakeTT(Duration(0), Duration(0), 2);
  auto r = off->resolveAsOf(sys(gNow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "collections: time travel is not enabled on this collection");

  auto c = MakeTT(hours(1), seconds(1), 2);
  const std::int64_t t0 = gNow;
  // Only shard 0 is written at first.
  std::string k0, k1;
  // Tries keys until each of the two shards has one. A later key may replace an earlier one of the
  // same shard, which does no harm.
  for (int i = 0; k0.empty() || k1.empty(); i++) {
    std::string k = "k" + std::to_string(i);
    (c->shardOf(k, c->hash(k)) == 0 ? k0 : k1) = k;
  }
  ASSERT_TRUE(c->Put(k0, Ad(1)));  // shard 0 seq 1 at t0
  gNow += 5'000;
  ASSERT_TRUE(c->Put(k1, Ad(2)));  // shard 1 seq 1 at t0+5s
  gNow += 500;
  // Half a second after the last checkpoint and so within the one-second interval.
  ASSERT_TRUE(c->Put(k1, Ad(3)));  // shard 1 seq 2, no checkpoint yet
  gNow = t0 + 3'600'000 + 10'000;  // an hour and ten seconds on
  const std::int64_t now = gNow;
  // The lower edge of the window is t0 + 10 seconds, later than all three writes.
  const std::int64_t lower = now - 3'600'000;

  struct Case {
    std::int64_t ms;
    std::vector<std::uint64_t> want;  // empty: refused
  };
  // At the lower edge shard 1 gives 1, its newest checkpoint, although 2 was committed before that
  // time. From now on the answer is the newest state and not a checkpoint, so it gives 2. The edge
  // itself is allowed and one millisecond earlier is refused.
  for (const Case& k : std::vector<Case>{
           {lower - 1, {}},
           {lower, {1, 1}},
           {t0 - 1, {}},  // before the window here
           {now + 60'000, {1, 2}},  // the future reads the newest state
           {now, {1, 2}},
           {-5, {}},  // before 1970
       }) {
    auto got = c->resolveAsOf(sys(k.ms));
    if (k.want.empty()) {
      EXPECT_FALSE(got) << k.ms;
      continue;
    }
    ASSERT_TRUE(got) << k.ms << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.ms;
  }
  auto refused = c->resolveAsOf(sys(lower - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "collections: AS OF " + base::FormatRFC3339((lower - 1) / 1000) +
                " is older than the 1h0m0s time-travel window");

  // Within the window but before shard 1's first checkpoint: shard 1 shows nothing.
  auto wide = MakeTT(hours(24), seconds(1), 2);
  gNow = t0;
  ASSERT_TRUE(wide->Put(k0, Ad(1)));
  gNow += 5'000;
  ASSERT_TRUE(wide->Put(k1, Ad(2)));
  gNow += 10'000;
  auto early = wide->resolveAsOf(sys(t0 + 1'000));
  ASSERT_TRUE(early);
  // Shard 1 has its first checkpoint at t0 + 5 seconds, so it gets 0, a sequence below every
  // record, and the read as a whole still succeeds.
  EXPECT_EQ(*early, (std::vector<std::uint64_t>{1, 0}));
}

TEST_F(ResolveTest, SetTimeTravelTurnsOnAndOff) {
  Options o;
  o.DeltaMax = 8;
  auto c = MakeTT(Duration(0), Duration(0), 1, o);
  EXPECT_EQ(c->deltaMax(), 8);
  EXPECT_FALSE(c->TimeTravelConfig().second);
  // An interval that is not positive is replaced by 60 seconds, as the check below shows.
  c->SetTimeTravel(TimeTravelOptions{minutes(30), seconds(-1)});
  auto [cfg, on] = c->TimeTravelConfig();
  EXPECT_TRUE(on);
  EXPECT_EQ(cfg.MaxDistance, minutes(30));
  EXPECT_EQ(cfg.CheckpointInterval, seconds(60));
  // deltaMax reads 0 while time travel is on, although the options asked for 8.
  EXPECT_EQ(c->deltaMax(), 0);
  ASSERT_TRUE(c->Put("a", Ad(1)));
  EXPECT_EQ(c->shard(0).timeIndex().entries().size(), 1u);
  c->SetTimeTravel(std::nullopt);
  EXPECT_FALSE(c->TimeTravelConfig().second);
  EXPECT_FALSE(c->resolveAsOf(std::chrono::system_clock::now()));
  // A distance of 0 means off, even with a usable interval.
  c->SetTimeTravel(TimeTravelOptions{Duration(0), seconds(1)});
  EXPECT_FALSE(c->TimeTravelConfig().second);
}

using FloorTest = StoreClock;

TEST_F(FloorTest, RetainAndWatchFloors) {
  auto c = MakeTT(minutes(10), seconds(60), 1);
  Shard& s = c->shard(0);
  const std::int64_t t0 = gNow;
  ASSERT_TRUE(c->Put("a", Ad(1)));  // checkpoint (1, t0)
  gNow += 60'000;
  ASSERT_TRUE(c->Put("a", Ad(2)));  // checkpoint (2, t0+60s)
  // Committed at the same millisecond as the write before, so sequence 3 has no checkpoint.
  ASSERT_TRUE(c->Put("a", Ad(3)));  // seq 3
  {
    // The Locked calls below need the shard's lock, which commits take themselves, so each block
    // ends before the next Put.
    std::unique_lock l(s.mu());
    // No checkpoint ten minutes old yet: everything is kept.
    EXPECT_EQ(s.retainFloorLocked(), 0u);
    EXPECT_EQ(s.watchFloorLocked(), 3u);  // no watch retention
  }
  gNow = t0 + 11 * 60'000;
  {
    std::unique_lock l(s.mu());
    // Ten minutes before now is t0 + 60 seconds, exactly the time of checkpoint 2.
    EXPECT_EQ(s.retainFloorLocked(), 2u);
    s.leaseSnapshotLocked(1);  // a paged read holds sequence 1
    EXPECT_EQ(s.leaseFloorLocked(), 1u);
    // The lease pulls the floor below what the retention time alone would keep.
    EXPECT_EQ(s.retainFloorLocked(), 1u);
    EXPECT_TRUE(s.reclaimDeferredLocked(true));
    EXPECT_FALSE(s.reclaimDeferredLocked(false));
    s.setGcFloorLocked(2);
    // A cursor at the floor itself can still go on; only one below it has expired.
    EXPECT_TRUE(s.seqCursorExpiredLocked(1));
    EXPECT_FALSE(s.seqCursorExpiredLocked(2));
  }

  Options o;
  o.WatchHistory = 4;
  o.WatchRetain = minutes(5);
  auto w = MakeTT(Duration(0), Duration(0), 1, o);
  gNow = t0;
  ASSERT_TRUE(w->Put("a", Ad(1)));  // checkpoint at t0 (interval 60 s)
  gNow = t0 + 6 * 60'000;
  ASSERT_TRUE(w->Put("a", Ad(2)));
  {
    std::unique_lock l(w->shard(0).mu());
    // Five minutes before now is t0 + 1 minute, and the newest checkpoint at or before that is 1
    // at t0.
    EXPECT_EQ(w->shard(0).watchFloorLocked(), 1u);
  }
  w->SetWatchRetain(Duration(0));
  {
    std::unique_lock l(w->shard(0).mu());
    // Without a retention time the floor is the newest commit again, as with the 3 above.
    EXPECT_EQ(w->shard(0).watchFloorLocked(), 2u);
  }
}

}  // namespace
}  // namespace rovel::collections
