/*
 * Runs key lookups against small stores and compares the ids they deliver and the windows they
 * count. MakeStore fills one shard with ascending ids, so windows hold narrow ranges and pruning
 * shows; Ids drains a Walk into a sorted list, which frees the checks from scan order. Zone ranges
 * come either from FakeZones through a ZonePlanner or, in the last test, from the store's own zone
 * attributes. ContradictionPlanner replaces the index layer to count shard reads.
 */
#include "rovel/collections/query/batch_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/testing/test_zones.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::FakeZones;
using testing::MemStore;
using testing::ParseAd;
using testing::ZonePlanner;

// Printing the parsed text puts the expected value through the same formatting as the built
// expression, so spacing and parentheses need not be matched by hand.
std::string Text(std::string_view expr) {
  auto e = parser::ParseExpr(expr);
  EXPECT_TRUE(e) << e.error().message();
  return (*e)->String();
}

TEST(BatchKeys, BuildsMemberQueryInKeyOrder) {
  EXPECT_EQ(batchKeyExpr("JobId", {5, 3, 9}, nullptr)->String(), Text("member(JobId, {5, 3, 9})"));
  auto where = *parser::ParseExpr("Owner == \"alice\"");
  EXPECT_EQ(batchKeyExpr("JobId", {5, 3, 5}, where)->String(),
            Text("Owner == \"alice\" && member(JobId, {5, 3, 5})"));
  EXPECT_EQ(keyBounds({5, 3, 9}), (std::pair<std::int64_t, std::int64_t>{3, 9}));
  EXPECT_EQ(keyBounds({-4}), (std::pair<std::int64_t, std::int64_t>{-4, -4}));
}

// zones is built from *c and, being declared later, is destroyed first. The planner installed by
// MakeStore holds a raw pointer to zones, so zones has to live while lookups run.
struct Store {
  std::unique_ptr<Collection> c;
  std::unique_ptr<FakeZones> zones;
};

// Records "r<i>" with JobId = i and Owner alternating, in small segments of
// one shard, so each window holds a narrow range of ids.
Store MakeStore(int n, bool zones) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 512;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c);
  Store s{std::move(*c), nullptr};
  for (int i = 0; i < n; i++) {
    EXPECT_TRUE(s.c->Put("r" + std::to_string(i),
                         ParseAd("[JobId = " + std::to_string(i) + "; Owner = \"" +
                                 (i % 2 ? "bob" : "alice") + "\"]")));
  }
  if (zones) {
    s.zones = std::make_unique<FakeZones>(*s.c, "JobId");
    s.c->setIndexPlanner(std::make_shared<ZonePlanner>(s.zones.get()));
  }
  return s;
}

// Duplicates are not removed, so a record delivered twice shows up as an extra id. A record
// without an integer JobId appears as -1, which no store here holds.
std::vector<std::int64_t> Ids(const Walk& w) {
  std::vector<std::int64_t> out;
  w([&](const ast::RovelPtr& ad) {
    Value v = Rovel::FromAST(ad)->EvaluateAttr("JobId");
    out.push_back(v.IntValue().value_or(-1));
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BatchKeys, LooksUpKeysWithAndWithoutWhere) {
  // The same expectations run with and without zones: pruning may save reads but must not change
  // the result.
  for (bool zones : {false, true}) {
    Store s = MakeStore(80, zones);
    // The repeated key 3 delivers its record once, and 500 lies beyond the last id, 79, and
    // matches nothing.
    EXPECT_EQ(Ids(LookupKeys(*s.c, "JobId", {7, 3, 70, 3, 500})),
              (std::vector<std::int64_t>{3, 7, 70}));
    // Odd ids belong to bob, so 7 and 11 stay while 4 and 70 fall to the condition.
    EXPECT_EQ(Ids(LookupKeysWhere(*s.c, "JobId", {7, 4, 70, 11},
                                  *parser::ParseExpr("Owner == \"bob\""))),
              (std::vector<std::int64_t>{7, 11}));
    EXPECT_TRUE(Ids(LookupKeys(*s.c, "JobId", {})).empty());
    // An empty list returns before any window is looked at, so both counts stay zero although the
    // store has windows.
    EXPECT_EQ(LookupKeysSegments(*s.c, "JobId", {}).scanned, 0);
    EXPECT_EQ(LookupKeysSegments(*s.c, "JobId", {}).pruned, 0);
  }
}

TEST(BatchKeys, ZoneMapsPruneWindowsOutsideTheKeyBounds) {
  Store s = MakeStore(80, true);
  ScanStats st;
  EXPECT_EQ(Ids(LookupKeysStats(*s.c, "JobId", {3, 9}, &st)), (std::vector<std::int64_t>{3, 9}));
  // Several windows are needed for pruning to mean anything: the bounds 3 to 9 cover a small part
  // of the ids 0 to 79.
  EXPECT_GE(st.SegmentsTotal, 5);
  EXPECT_GT(st.SegmentsPruned, 0);
  EXPECT_EQ(st.SegmentsScanned + st.SegmentsPruned, st.SegmentsTotal);
  KeySegments seg = LookupKeysSegments(*s.c, "JobId", {3, 9});
  // Both counts come from the same window test, so they agree as long as the store does not change
  // in between.
  EXPECT_EQ(seg.scanned, st.SegmentsScanned);
  EXPECT_EQ(seg.pruned, st.SegmentsPruned);

  // A name the intern table does not know turns pruning off.
  KeySegments unknown = LookupKeysSegments(*s.c, "NoSuchAttr", {3, 9});
  EXPECT_EQ(unknown.pruned, 0);
  EXPECT_EQ(unknown.scanned, st.SegmentsTotal);
  // So does a table without zone maps.
  Store plain = MakeStore(80, false);
  ScanStats pst;
  EXPECT_EQ(Ids(LookupKeysStats(*plain.c, "JobId", {3, 9}, &pst)).size(), 2u);
  EXPECT_EQ(pst.SegmentsPruned, 0);
  EXPECT_EQ(pst.SegmentsScanned, pst.SegmentsTotal);
}

TEST(BatchKeys, NanRangeKeepsTheWindow) {
  Store s = MakeStore(80, true);
  auto snap = s.c->shard(0).snapshot();
  // Keys 0 and 1 are the first two records stored. If a NaN range made the lookup drop their
  // window, the result would come back without them.
  s.zones->nanSeg = snap.windows[0].seg.get();
  snap.windows.release();
  EXPECT_EQ(Ids(LookupKeys(*s.c, "JobId", {0, 1})), (std::vector<std::int64_t>{0, 1}));
}

TEST(BatchKeys, StopsWhenTheCallbackDoes) {
  Store s = MakeStore(40, false);
  int seen = 0;
  // The callback returns true at the first record (1 < 2) and false at the second, so two of the
  // four matches are seen.
  LookupKeys(*s.c, "JobId", {1, 2, 3, 4})([&](const ast::RovelPtr&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(BatchKeys, RedactedWithholdsSealedValues) {
  auto c = MemStore(true, true, 1);
  ASSERT_TRUE(c->Put("a", ParseAd("[JobId = 1; Owner = \"alice\"]")));
  int n = 0;
  LookupKeysRedacted(*c, "JobId", {1})([&](const ast::RovelPtr& ad) {
    n++;
    EXPECT_TRUE(Rovel::FromAST(ad)->EvaluateAttr("Owner").IsUndefined());
    return true;
  });
  // Without this count the check inside the callback would pass unnoticed if no record were
  // delivered.
  EXPECT_EQ(n, 1);
  // The full reader sees Owner as a string, which shows that the value is stored and was withheld
  // from the redacted reader.
  LookupKeys(*c, "JobId", {1})([&](const ast::RovelPtr& ad) {
    EXPECT_TRUE(Rovel::FromAST(ad)->EvaluateAttr("Owner").IsString());
    return true;
  });
}

// An index layer whose probes for the lookup can never match.
class ContradictionPlanner final : public IndexPlanner {
 public:
  // One probe carrying both bounds, above 10 and below 5: an interval that holds no number.
  std::vector<usableProbe> planRead(const std::vector<vm::Probe>&,
                                    const zoneScope*) const override {
    usableProbe p;
    p.attr = "JobId";
    p.op = ">";
    p.fvals = {10};
    p.hiOp = "<";
    p.hiVal = 5;
    return {p};
  }
  std::optional<std::vector<std::vector<usableProbe>>> planIndexGroups(
      const std::vector<vm::ProbeGroup>&) const override {
    return std::nullopt;
  }
  std::vector<std::optional<std::int64_t>> estimateCandidatesMany(
      const std::vector<usableProbe>& p, const zoneScope*) const override {
    return std::vector<std::optional<std::int64_t>>(p.size());
  }
  void catchUpIndexes() const override {}
  bool scanShardIndexed(const Collection&, std::size_t, const std::vector<usableProbe>&,
                        WireVisitor, const ScanPlan&) const override {
    reads++;
    return true;
  }
  bool scanShardIndexedGroups(const Collection&, std::size_t, const readPlan&, WireVisitor,
                              const ScanPlan&) const override {
    reads++;
    return true;
  }
  // Mutable because the scan methods that count their calls are const.
  mutable int reads = 0;
};

TEST(BatchKeys, ContradictoryProbesReadNoShard) {
  Store s = MakeStore(10, false);
  auto planner = std::make_shared<ContradictionPlanner>();
  s.c->setIndexPlanner(planner);
  EXPECT_TRUE(Ids(LookupKeysWhere(*s.c, "JobId", {1, 2},
                                  *parser::ParseExpr("JobId > 10 && JobId < 5")))
                  .empty());
  // The condition contradicts itself, so the result would be empty even if the shard were read;
  // the read count is what proves the skip.
  EXPECT_EQ(planner->reads, 0);
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// Without a planner of its own, a table with zone attributes prunes by the
// zone maps its sealed segments computed; one given the attribute later
// (a value index added) prunes the segments sealed from then on.
TEST(BatchKeys, SealedSegmentZoneMapsPruneWithoutAPlanner) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    Options o;
    o.Shards = 1;
    o.SegmentSize = 512;
    if (!later) o.ZoneAttrs = {"JobId"};
    auto made = Collection::New(std::move(o));
    ASSERT_TRUE(made);
    std::unique_ptr<Collection> c = std::move(*made);
    // Added before the first record, so it applies to each segment sealed in this run. The check
    // below expects the dotted name to be left out.
    if (later) c->addZoneAttrs({"JobId", "a.b"});
    EXPECT_EQ(c->ZoneAttrs(), (NameList{"JobId"}));
    for (int i = 0; i < 80; i++)
      ASSERT_TRUE(c->Put("r" + std::to_string(i), ParseAd("[JobId = " + std::to_string(i) + "; Owner = \"" +
                                                          (i % 2 ? "bob" : "alice") + "\"]")));
    ScanStats st;
    EXPECT_EQ(Ids(LookupKeysStats(*c, "JobId", {3, 9}, &st)), (std::vector<std::int64_t>{3, 9}));
    EXPECT_GE(st.SegmentsTotal, 5);
    // Leaves room for the windows that meet 3 to 9 and for a last one not yet sealed, which has no
    // computed range. With five windows at least two must be pruned.
    EXPECT_GE(st.SegmentsPruned, st.SegmentsTotal - 3);
    EXPECT_EQ(st.SegmentsScanned + st.SegmentsPruned, st.SegmentsTotal);
  }
}

}  // namespace
}  // namespace rovel::collections
