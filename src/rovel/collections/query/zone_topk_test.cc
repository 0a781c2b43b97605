/*
 * Checks the zone-ordered walk against a plain projection and sort, and checks the window order
 * and position order on their own. MakeStore builds a table of many small segments with a fake
 * zone planner, and TopK plays the caller, keeping the best k rows and answering the cutoff from
 * them. Comparing values alone would also pass for a walk that reads everything, so several tests
 * look at the skip counters or count the callbacks as well.
 */
#include "rovel/collections/query/zone_topk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/testing/test_zones.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::FakeZones;
using testing::ParseAd;
using testing::ZonePlanner;

// The planner set in MakeStore holds a plain pointer to zones, so both members have to stay
// together while the table is read. Moving a Store is fine for that pointer, since the heap
// objects keep their addresses.
struct Store {
  std::unique_ptr<Collection> c;
  std::unique_ptr<FakeZones> zones;
};

// Records "r<i>" with V = values[i], in segments of a few records each.
Store MakeStore(const std::vector<int>& values, std::int64_t shards = 2) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = 512;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c);
  Store s{std::move(*c), nullptr};
  for (std::size_t i = 0; i < values.size(); i++) {
    EXPECT_TRUE(s.c->Put("r" + std::to_string(i),
                         ParseAd("[V = " + std::to_string(values[i]) + "; Id = " +
                                 std::to_string(i) + "]")));
  }
  s.zones = std::make_unique<FakeZones>(*s.c, "V");
  s.c->setIndexPlanner(std::make_shared<ZonePlanner>(s.zones.get()));
  return s;
}

struct Hit {
  std::int64_t v, id;
  ScanPos pos;
};

// Orders by value, then by scan position. The cutoff in TopK breaks ties the same way; if the two
// differed, a window could be refused although one of its rows would still enter the list.
bool Better(const Hit& a, const Hit& b, bool desc) {
  if (a.v != b.v) return desc ? a.v > b.v : a.v < b.v;
  return a.pos.Before(b.pos);
}

// A caller's top-k over the zone-ordered walk.
std::vector<Hit> TopK(const Collection& c, std::string_view where, std::size_t k, bool desc,
                      ScanStats* stats, bool* answered) {
  std::vector<Hit> top;  // kept sorted, best first
  // The call below names the order attribute "v" while the zone attribute is "V", so each use of
  // TopK also covers the match that ignores ASCII case.
  auto q = *vm::Parse(where);
  *answered = QueryProjectZoneOrdered(
      c, q, {"V", "Id"}, "v", desc, false, stats,
      [&](const ZoneBound& zb) {
        // Until k hits are held any window can add one, so none may be refused yet.
        if (top.size() < k) return true;
        const Hit& worst = top.back();
        const double w = static_cast<double>(worst.v);
        // Ascending with a worst hit of 50, a window bounded by 49 is wanted and one bounded by 51
        // is not. A bound of exactly 50 goes on to the position test, as such a window helps only
        // if its first row comes before the worst hit.
        if (zb.Bound != w) return desc ? zb.Bound > w : zb.Bound < w;
        return zb.First.Before(worst.pos);
      },
      [&](const ScanPos& pos, const std::vector<Value>& row) {
        EXPECT_TRUE(row[0].IsInteger() && row[1].IsInteger());
        const std::int64_t v = row[0].IntValue().value_or(0), id = row[1].IntValue().value_or(0);
        Hit h{v, id, pos};
        // Finds the first hit that the new one beats. A row that beats none goes to the end, and
        // once the list is full the pop below removes it again.
        auto at = std::find_if(top.begin(), top.end(),
                               [&](const Hit& o) { return Better(h, o, desc); });
        top.insert(at, h);
        if (top.size() > k) top.pop_back();
        return true;
      });
  return top;
}

// The same answer from a full projection and sort.
std::vector<std::int64_t> FullSort(const Collection& c, std::string_view where, std::size_t k,
                                   bool desc) {
  std::vector<std::int64_t> vs;
  QueryProject(c, *vm::Parse(where), {"V"})([&](const std::vector<Value>& row) {
    if (row[0].IsInteger()) vs.push_back(*row[0].IntValue());
    return true;
  });
  // Only values are returned, without ids or positions, so the comparison with TopK does not
  // depend on which of several equal rows was kept.
  std::sort(vs.begin(), vs.end());
  if (desc) std::reverse(vs.begin(), vs.end());
  if (vs.size() > k) vs.resize(k);
  return vs;
}

TEST(ZoneTopK, SkipsWindowsAndMatchesFullSort) {
  std::vector<int> values;
  std::mt19937 rng(7);
  for (int i = 0; i < 400; i++) values.push_back(static_cast<int>(rng() % 100000));
  // Mostly increasing values so windows hold narrow ranges, with noise.
  std::sort(values.begin(), values.end());
  // Only positions 150 to 199 are mixed. Both ends stay sorted, so the windows holding the 10
  // smallest and 10 largest values keep narrow ranges and the others can be refused.
  std::shuffle(values.begin() + 150, values.begin() + 200, rng);
  Store s = MakeStore(values);
  for (bool desc : {false, true}) {
    // The second filter drops a third of the rows, so a window may hold fewer useful rows than its
    // range suggests and the list fills more slowly.
    for (std::string where : {"true", "Id % 3 != 0"}) {
      ScanStats st;
      bool answered = false;
      auto top = TopK(*s.c, where, 10, desc, &st, &answered);
      ASSERT_TRUE(answered);
      std::vector<std::int64_t> got;
      for (const Hit& h : top) got.push_back(h.v);
      EXPECT_EQ(got, FullSort(*s.c, where, 10, desc)) << where << " desc " << desc;
      EXPECT_GT(st.SegmentsOrderSkipped, 0);
      // Holds because these walks end by a refusal or after the last window: each window is
      // counted as scanned or as skipped, not both.
      EXPECT_EQ(st.SegmentsScanned + st.SegmentsOrderSkipped, st.SegmentsTotal);
      EXPECT_GT(st.SegmentsTotal, 20);
    }
  }
}

// Without a planner of its own, a table orders by the zone maps its sealed
// segments computed; the active segment, without one, is always read.
TEST(ZoneTopK, SealedSegmentZoneMapsWithoutAPlanner) {
  std::vector<int> values;
  // The values repeat, for example 430 for both i = 43 and i = 143, so equal values occur in
  // different records.
  for (int i = 0; i < 400; i++) values.push_back(i * 7 % 1000 + i * 3);
  std::sort(values.begin(), values.end());
  Options o;
  o.Shards = 2;
  o.SegmentSize = 512;
  // With zone attributes set and no planner installed, zoneMapsFor falls back to the maps carried
  // by the table's own windows.
  o.ZoneAttrs = {"V"};
  auto c = Collection::New(std::move(o));
  ASSERT_TRUE(c);
  for (std::size_t i = 0; i < values.size(); i++) {
    ASSERT_TRUE((*c)->Put("r" + std::to_string(i), ParseAd("[V = " + std::to_string(values[i]) +
                                                           "; Id = " + std::to_string(i) + "]")));
  }
  for (bool desc : {false, true}) {
    ScanStats st;
    bool answered = false;
    auto top = TopK(**c, "Id % 3 != 0", 10, desc, &st, &answered);
    ASSERT_TRUE(answered);
    std::vector<std::int64_t> got;
    for (const Hit& h : top) got.push_back(h.v);
    EXPECT_EQ(got, FullSort(**c, "Id % 3 != 0", 10, desc)) << desc;
    EXPECT_GT(st.SegmentsOrderSkipped, st.SegmentsTotal / 2);
    EXPECT_EQ(st.SegmentsScanned + st.SegmentsOrderSkipped, st.SegmentsTotal);
  }
}

TEST(ZoneTopK, DeclinesWithoutZoneOrdering) {
  Store s = MakeStore({1, 2, 3});
  auto q = *vm::Parse("true");
  int emitted = 0;
  auto cut = [](const ZoneBound&) { return true; };
  auto emit = [&](const ScanPos&, const std::vector<Value>&) {
    emitted++;
    return true;
  };
  EXPECT_FALSE(QueryProjectZoneOrdered(*s.c, nullptr, {"V"}, "V", false, false, nullptr, cut, emit));
  // Id is present in every record but is not the attribute the fake zones were built for, so
  // having the attribute is not enough.
  EXPECT_FALSE(QueryProjectZoneOrdered(*s.c, q, {"V"}, "Id", false, false, nullptr, cut, emit));
  EXPECT_FALSE(QueryProjectZoneOrdered(*s.c, q, {"V"}, "Unknown", false, false, nullptr, cut, emit));
  // MakeStore sets no ZoneAttrs option, so without the planner there are no zone maps left to fall
  // back on.
  s.c->setIndexPlanner(nullptr);
  EXPECT_FALSE(QueryProjectZoneOrdered(*s.c, q, {"V"}, "V", false, false, nullptr, cut, emit));
  EXPECT_EQ(emitted, 0);
}

TEST(ZoneTopK, ContradictionAnswersNoRows) {
  Store s = MakeStore({1, 2, 3});
  int emitted = 0;
  // True with no rows differs from the false of a declined call: the caller must not go on to read
  // the table another way.
  EXPECT_TRUE(QueryProjectZoneOrdered(
      *s.c, *vm::Parse("false"), {"V"}, "V", false, false, nullptr,
      [](const ZoneBound&) { return true; },
      [&](const ScanPos&, const std::vector<Value>&) { return ++emitted > 0; }));
  EXPECT_EQ(emitted, 0);
}

TEST(ZoneTopK, CutoffRefusalSkipsTheRest) {
  // One shard; every window bounded.
  std::vector<int> values;
  for (int i = 0; i < 60; i++) values.push_back(i);
  Store s = MakeStore(values, 1);
  ScanStats st;
  int asked = 0;
  std::vector<double> bounds;
  ASSERT_TRUE(QueryProjectZoneOrdered(
      *s.c, *vm::Parse("true"), {"V"}, "V", false, false, &st,
      [&](const ZoneBound& zb) {
        bounds.push_back(zb.Bound);
        // Yields true on the first call and false on the second, so one window is read and the
        // cutoff is not asked a third time.
        return ++asked < 2;
      },
      [](const ScanPos&, const std::vector<Value>&) { return true; }));
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(bounds.size(), 2u);
  // Strictly less, because the values are distinct and each lies in a single window, so two
  // windows cannot share a minimum.
  EXPECT_LT(bounds[0], bounds[1]);
  EXPECT_EQ(st.SegmentsOrderSkipped, st.SegmentsTotal - 1);
}

TEST(ZoneTopK, EmitStopEndsTheWalk) {
  std::vector<int> values;
  for (int i = 0; i < 60; i++) values.push_back(i);
  Store s = MakeStore(values, 1);
  int asked = 0, emitted = 0;
  std::vector<ScanPos> seen;
  ASSERT_TRUE(QueryProjectZoneOrdered(
      *s.c, *vm::Parse("true"), {"V"}, "V", false, false, nullptr,
      [&](const ZoneBound&) {
        asked++;
        return true;
      },
      [&](const ScanPos& p, const std::vector<Value>&) {
        seen.push_back(p);
        // The second row returns false, which ends the window and the whole walk; asked stays at 1
        // because no further window is considered.
        return ++emitted < 2;
      }));
  EXPECT_EQ(emitted, 2);
  EXPECT_EQ(asked, 1);
  // Has to be an ASSERT, since the lines below index seen and would read past its end if fewer
  // rows had arrived.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Rec, 0);
  EXPECT_EQ(seen[1].Rec, 1);
  EXPECT_EQ(seen[0].Seg, seen[1].Seg);
}

TEST(ZoneTopK, NanRangeIsVisitedNotSkipped) {
  // The window whose range reads NaN holds the smallest value: a walk that
  // trusted its place in the order would skip it.
  std::vector<int> values;
  for (int i = 0; i < 60; i++) values.push_back(100 + i);
  Store s = MakeStore(values, 1);
  ASSERT_TRUE(s.c->Put("low", ParseAd("[V = 1; Id = 999]")));
  // The newest window holds "low".
  auto snap = s.c->shard(0).snapshot();
  // Marks the segment by address, so that the fake zones report NaN for this one and real ranges
  // for the others.
  s.zones->nanSeg = snap.windows[snap.windows.size() - 1].seg.get();
  snap.windows.release();
  bool answered = false;
  auto top = TopK(*s.c, "true", 3, false, nullptr, &answered);
  ASSERT_TRUE(answered);
  // Were the NaN window sorted last as a bounded one, the list could fill with 100, 101 and 102,
  // the next bound would be refused, and V = 1 would be missing.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].v, 1);
  EXPECT_EQ(top[1].v, 100);
  EXPECT_EQ(top[2].v, 101);
}

// A NaN argument yields a bounded entry with a NaN bound. The walk itself does not produce these,
// so the NaN branch of the sort is exercised only through this helper.
zoneWin W(std::int64_t rank, std::optional<double> bound) {
  zoneWin z;
  z.rank = rank;
  z.bounded = bound.has_value();
  z.bound = bound.value_or(0);
  return z;
}

std::vector<std::int64_t> Ranks(std::vector<zoneWin> wins, bool desc) {
  sortZoneWins(wins, desc);
  std::vector<std::int64_t> out;
  for (const zoneWin& z : wins) out.push_back(z.rank);
  return out;
}

TEST(SortZoneWins, Orders) {
  const double nan = std::nan("");
  struct Case {
    std::vector<zoneWin> wins;
    bool desc;
    std::vector<std::int64_t> want;
  };
  // In the third case bound 1 (rank 2) leads and the two bounds of 2 follow by rank, 1 then 3,
  // although 3 came first in the input. The last two cases flip the direction: 2 and 4 swap
  // places, while the NaN entries stay last in rank order.
  const Case cases[] = {
      {{W(0, 5), W(1, 1), W(2, 3)}, false, {1, 2, 0}},
      {{W(0, 5), W(1, 1), W(2, 3)}, true, {0, 2, 1}},
      {{W(3, 2), W(1, 2), W(2, 1)}, false, {2, 1, 3}},
      {{W(0, 1), W(5, std::nullopt), W(2, std::nullopt)}, false, {2, 5, 0}},
      {{W(0, nan), W(1, 4), W(2, nan), W(3, 2)}, false, {3, 1, 0, 2}},
      {{W(0, nan), W(1, 4), W(2, nan), W(3, 2)}, true, {1, 3, 0, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ranks(c.wins, c.desc), c.want);
}

TEST(SortZoneWins, ManyNaNsKeepAStrictWeakOrder) {
  std::vector<zoneWin> wins;
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; i++) {
    // About a quarter of the entries are unbounded and a quarter NaN; the rest share 50 values, so
    // ties are frequent. With plain comparisons NaN would tie with both 1 and 2 although 1 < 2,
    // which breaks the ordering std::stable_sort requires.
    const int r = static_cast<int>(rng() % 4);
    wins.push_back(W(i, r == 0 ? std::optional<double>() : r == 1 ? std::nan("")
                                                                  : double(rng() % 50)));
  }
  sortZoneWins(wins, false);
  for (std::size_t i = 1; i < wins.size(); i++) {
    const zoneWin &a = wins[i - 1], &b = wins[i];
    if (!a.bounded || !b.bounded) {
      // Fails only for a bounded entry directly followed by an unbounded one.
      EXPECT_TRUE(!a.bounded || b.bounded);
      continue;
    }
    // Once a NaN appears, the bounds after it must be NaN too. A number followed by NaN is the one
    // allowed change and needs no check.
    if (std::isnan(a.bound)) {
      EXPECT_TRUE(std::isnan(b.bound));
    } else if (!std::isnan(b.bound)) {
      EXPECT_LE(a.bound, b.bound);
    }
  }
}

TEST(ScanPosOrder, Before) {
  EXPECT_TRUE((ScanPos{1, 9}).Before(ScanPos{2, 0}));
  EXPECT_FALSE((ScanPos{2, 0}).Before(ScanPos{1, 9}));
  EXPECT_TRUE((ScanPos{2, 0}).Before(ScanPos{2, 1}));
  // A position is not before itself, which keeps the comparison strict.
  EXPECT_FALSE((ScanPos{2, 1}).Before(ScanPos{2, 1}));
}

}  // namespace
}  // namespace rovel::collections
