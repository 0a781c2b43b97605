// Value profiles made with the zone maps of sealed segments, the bucket rule
// and the profile report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/shard/time_index.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;

// A single shard puts all segments in one ordered list, and append-only keeps them in write order.
// A bucket of 0 leaves the bucket size to the rule based on segSize.
std::unique_ptr<Collection> Make(std::string evictBy, std::int64_t segSize, std::int64_t bucket = 0) {
  Options o;
  o.Shards = 1;
  o.AppendOnly = true;
  o.SegmentSize = segSize;
  o.ProfileBucket = bucket;
  o.Retention.EvictByAttr = std::move(evictBy);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The pins end on return; the shared pointers keep the Segment objects alive. Callers therefore
// read only fields such as zones, profile and used(), not the record bytes.
std::vector<std::shared_ptr<Segment>> Sealed(const Collection& c) {
  std::vector<std::shared_ptr<Segment>> out;
  PinnedSegments p = c.shard(0).pinSealed();
  for (const auto& s : p.segments()) out.push_back(s);
  return out;
}

TEST(SegProfileAtSeal, BucketRule) {
  // A positive option wins. Otherwise a segment size from 8 to 0x7FFFFF is divided by 8, so 4 <<
  // 20 = 4194304 gives 524288, and a size outside that range, such as 4 or 0x800000, gives 1 <<
  // 20.
  const struct {
    std::int64_t segSize, option, want;
  } cases[] = {
      {64 << 20, 0, 1 << 20},
      {4 << 20, 0, 524288},
      {4, 0, 1 << 20},
      {8, 0, 1},
      {0x7FFFFF, 0, 0x7FFFFF / 8},
      {0x800000, 0, 1 << 20},
      {4 << 20, 1000, 1000},
  };
  for (const auto& tc : cases) {
    auto c = Make("T", tc.segSize, tc.option);
    EXPECT_EQ(c->profileBucket(), tc.want) << tc.segSize << " " << tc.option;
  }
}

TEST(SegProfileAtSeal, SealedSegmentsAreProfiledWithTheirZones) {
  auto c = Make("qdate", 1024);
  // The eviction attribute, in another case, is a zone attribute.
  EXPECT_EQ(c->ZoneAttrs(), (NameList{"qdate"}));
  // Records 9, 19, 29 and so on lack the attribute and count as unknown bytes; the others hold
  // rising values from 1000 to 1058. The padding makes the small segments fill and seal.
  for (int i = 0; i < 60; i++) {
    const std::string t = i % 10 == 9 ? "" : "QDate = " + std::to_string(1000 + i) + "; ";
    ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ " + t + "Pad = \"" + std::string(40, 'p') + "\" ]")));
  }
  auto segs = Sealed(*c);
  ASSERT_GE(segs.size(), 3u);
  const std::int64_t now = StoreMillis() / 1000;
  double lastMax = 0;
  for (const auto& s : segs) {
    auto p = s->profile.load();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->attr, "qdate");
    // The profile adds up whole frame lengths, records without the value included, so the total
    // equals the used bytes.
    EXPECT_EQ(p->totalBytes, static_cast<std::int64_t>(s->used()));
    EXPECT_TRUE(p->haveValues);
    // Values rise with the write order, so the ranges of successive segments cannot overlap.
    EXPECT_GT(p->valueMin, lastMax);
    lastMax = p->valueMax;
    // The rule gives 1024 / 8 = 128 bytes for this segment size.
    EXPECT_LE(p->bucketBytes, 128);
    EXPECT_GE(p->recvMin, now - 60);
    // Sealing passes one clock reading for both ends of the receive range.
    EXPECT_EQ(p->recvMin, p->recvMax);
    // Every value lies below the maximum plus one; exact only without records lacking it.
    auto [below, exact] = p->bytesBelow(p->valueMax + 1);
    EXPECT_EQ(exact, p->unknownBytes == 0);
    if (exact) {
      EXPECT_EQ(below, p->totalBytes);
    }
    auto zones = s->zones.load();
    ASSERT_NE(zones, nullptr);
    ASSERT_EQ(zones->size(), 1u);
    // Zone and profile are filled in the same walk over the records, so their bounds must agree.
    EXPECT_EQ(zones->begin()->second.Min, p->valueMin);
    EXPECT_EQ(zones->begin()->second.Max, p->valueMax);
  }
  std::int64_t unknown = 0;
  for (const auto& s : segs) unknown += s->profile.load()->unknownBytes;
  // Makes sure that a sealed segment holds a record without the attribute, so the inexact case
  // above was really met.
  EXPECT_GT(unknown, 0);

  const std::vector<SegmentProfile> rows = c->SegmentProfiles();
  ASSERT_EQ(rows.size(), segs.size());
  for (std::size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].Segment, static_cast<int>(segs[i]->id()));
    EXPECT_EQ(rows[i].Attr, "qdate");
    EXPECT_EQ(rows[i].Bytes, static_cast<std::int64_t>(segs[i]->used()));
    EXPECT_TRUE(rows[i].HasValues);
    // Values far from the receive time.
    EXPECT_FALSE(rows[i].ClockSuspect);
  }
}

TEST(SegProfileAtSeal, ValuesNearTheSealTimeAreClockSuspect) {
  auto c = Make("T", 1024);
  const std::int64_t now = StoreMillis() / 1000;
  // Values run from now - 100 to now - 61, within the 300 seconds around the receive time that
  // make a segment suspect.
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ T = " + std::to_string(now - 100 + i) + "; Pad = \"" +
                                                        std::string(40, 'p') + "\" ]")));
  const auto rows = c->SegmentProfiles();
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_TRUE(r.ClockSuspect);
}

// Without an eviction attribute, or one that is a dotted path, nothing is
// profiled; a policy replaced later profiles the segments sealed from then on.
TEST(SegProfileAtSeal, NoProfileAttribute) {
  for (const char* attr : {"", "a.b"}) {
    auto c = Make(attr, 1024);
    // A profile needs its attribute among the zone attributes, and names with a dot are refused
    // there. Adding T by hand gives zones without a profile, which shows that the two are
    // independent.
    c->addZoneAttrs({"T"});
    for (int i = 0; i < 40; i++)
      ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ T = " + std::to_string(i) + "; Pad = \"" +
                                                          std::string(40, 'p') + "\" ]")));
    for (const auto& s : Sealed(*c)) {
      EXPECT_NE(s->zones.load(), nullptr);
      EXPECT_EQ(s->profile.load(), nullptr);
    }
    for (const auto& r : c->SegmentProfiles()) EXPECT_TRUE(r.Attr.empty());
    const std::size_t before = Sealed(*c).size();
    // Matches the zone attribute T regardless of case.
    c->setProfileAttr("t");
    for (int i = 40; i < 80; i++)
      ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ T = " + std::to_string(i) + "; Pad = \"" +
                                                          std::string(40, 'p') + "\" ]")));
    auto segs = Sealed(*c);
    ASSERT_GT(segs.size(), before);
    // Index before is the segment that was still open when the attribute changed; it is profiled
    // when it seals, older records included.
    for (std::size_t i = 0; i < segs.size(); i++) EXPECT_EQ(segs[i]->profile.load() != nullptr, i >= before) << i;
  }
}

// An append-only shard's snapshot starts after the leading segments its zone
// prefix cuts; elsewhere, without a scope, or folded for CurrentTime, it
// holds every window.
TEST(ZonePrefixSnapshot, CutsLeadingSegments) {
  for (bool appendOnly : {true, false}) {
    SCOPED_TRACE(appendOnly);
    Options o;
    o.Shards = 1;
    o.AppendOnly = appendOnly;
    o.SegmentSize = 1024;
    o.ZoneAttrs = {"T"};
    auto made = Collection::New(std::move(o));
    ASSERT_TRUE(made.has_value());
    auto& c = *made;
    for (int i = 0; i < 100; i++)
      ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ T = " + std::to_string(i) + "; Pad = \"" +
                                                          std::string(40, 'p') + "\" ]")));
    const std::size_t all = c->shard(0).snapshot().windows.size();
    ASSERT_GE(all, 8u);
    auto scopeOf = [&](const char* text) {
      auto q = vm::Parse(text);
      EXPECT_TRUE(q.has_value());
      return c->queryScope(q->get());
    };
    // T rises from 0 to 99 in write order, so the leading segments have a maximum of at most 90
    // and can be cut.
    auto late = scopeOf("T > 90");
    ASSERT_NE(late, nullptr);
    Collection::ZonedSnapshot z = c->snapshotZoned(0, late.get());
    if (appendOnly) {
      EXPECT_GT(z.skipped, static_cast<std::int64_t>(all / 2));
      EXPECT_EQ(z.windows.size() + static_cast<std::size_t>(z.skipped), all);
      // No segment left out holds a record the query matches.
      auto full = c->shard(0).snapshot();
      // The full snapshot starts at the first segment, so its first z.skipped windows are exactly
      // those left out. A maximum of at most 90 proves that none holds T > 90.
      for (std::int64_t i = 0; i < z.skipped; i++) {
        ASSERT_NE(full.windows[i].zones, nullptr);
        EXPECT_LE(full.windows[i].zones->begin()->second.Max, 90);
      }
    } else {
      EXPECT_EQ(z.skipped, 0);
      EXPECT_EQ(z.windows.size(), all);
    }
    EXPECT_EQ(c->snapshotZoned(0, nullptr).windows.size(), all);
    // The first segment holds T = 0 and may match, so the cut stops at once; later segments that
    // cannot match stay in the snapshot, since only a leading run is cut.
    EXPECT_EQ(c->snapshotZoned(0, scopeOf("T < 5").get()).skipped, 0);
    // The same bound of 90, but the query reads CurrentTime, and that alone keeps every window.
    EXPECT_EQ(c->snapshotZoned(0, scopeOf("T > CurrentTime - CurrentTime + 90").get()).skipped, 0);
    // New segments extend the cut.
    for (int i = 100; i < 140; i++)
      ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ T = " + std::to_string(i) + "; Pad = \"" +
                                                          std::string(40, 'p') + "\" ]")));
    Collection::ZonedSnapshot again = c->snapshotZoned(0, scopeOf("T > 130").get());
    if (appendOnly) {
      EXPECT_GT(again.skipped, z.skipped);
    }
  }
}

}  // namespace
}  // namespace rovel::collections
