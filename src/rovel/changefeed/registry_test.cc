/*
 * Drives MemRegistry with times offset from a single t0 in each test, so leases expire without
 * sleeping. Expiry is checked both as filtering in reads and as removal by a sweep.
 */
#include "rovel/changefeed/registry.h"

#include <gtest/gtest.h>

namespace rovel::changefeed {
namespace {

using std::chrono::seconds;
using Floor = std::pair<std::int64_t, bool>;

TEST(MemRegistryTest, AcknowledgementsOnlyRise) {
  MemRegistry r;
  const auto t0 = Clock::now();
  r.Ack("jobs", "alice", 5000, t0);
  r.Ack("jobs", "alice", 3000, t0);
  auto s = r.Subscribers("jobs", t0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].AckMillis, 5000);
  EXPECT_EQ(r.Floor("jobs", t0), (Floor{5000, true}));
}

TEST(MemRegistryTest, FloorIsTheLowestLiveAcknowledgement) {
  MemRegistry r(seconds(10));
  const auto t0 = Clock::now();
  EXPECT_EQ(r.Floor("jobs", t0), (Floor{0, false}));
  r.Ack("jobs", "a", 9000, t0);
  r.Ack("jobs", "b", 5000, t0 - seconds(5));
  r.Renew("jobs", "c", t0 - seconds(20));  // expired, acknowledgement 0
  // With a 10 s lease, b was seen 5 s ago and holds the floor at 5000; c, seen 20 s ago, would
  // pull it to 0 if it still counted.
  EXPECT_EQ(r.Floor("jobs", t0), (Floor{5000, true}));
  // b expires first; then a holds the floor alone.
  EXPECT_EQ(r.Floor("jobs", t0 + seconds(6)), (Floor{9000, true}));
  EXPECT_EQ(r.Floor("jobs", t0 + seconds(11)), (Floor{0, false}));
  // The later queries removed nothing: asked about t0 again, a and b are both live and c is still
  // skipped.
  EXPECT_EQ(r.Subscribers("jobs", t0).size(), 2u);
}

TEST(MemRegistryTest, RenewKeepsAckAndEvictRemovesExpired) {
  MemRegistry r(seconds(10));
  const auto t0 = Clock::now();
  r.Ack("jobs", "a", 7000, t0);
  r.Renew("jobs", "a", t0 + seconds(8));
  r.Ack("other", "b", 1, t0);
  EXPECT_EQ(r.Evict(t0 + seconds(15)), 1);  // b; a was renewed
  EXPECT_EQ(r.Floor("jobs", t0 + seconds(15)), (Floor{7000, true}));
  // Asks about t0, when b was live, so an empty answer shows the entry is gone rather than
  // filtered out.
  EXPECT_TRUE(r.Subscribers("other", t0).empty());
  EXPECT_EQ(r.Evict(t0 + seconds(30)), 1);
  EXPECT_EQ(r.Evict(t0 + seconds(30)), 0);
}

TEST(MemRegistryTest, DefaultLeaseIsOneHour) {
  EXPECT_EQ(MemRegistry().Lease(), std::chrono::hours(1));
  EXPECT_EQ(MemRegistry(-seconds(1)).Lease(), std::chrono::hours(1));
  EXPECT_EQ(MemRegistry(seconds(5)).Lease(), seconds(5));
}

// A full registry takes no new subscriber until idle ones expire.
TEST(MemRegistry, CapsItsEntries) {
  MemRegistry r(seconds(10), 2);
  const auto t0 = Clock::now();
  EXPECT_TRUE(r.Ack("jobs", "a", 1, t0));
  r.Renew("jobs", "b", t0);
  EXPECT_FALSE(r.Ack("jobs", "c", 1, t0));
  EXPECT_TRUE(r.Ack("jobs", "a", 2, t0));  // a known one still acknowledges
  EXPECT_FALSE(r.Has("jobs", "c", t0));
  EXPECT_EQ(r.Entries(), 2);
  // At 11 s both a and b are past the lease; the sweep inside Ack removes them, leaving c as the
  // one entry.
  EXPECT_TRUE(r.Ack("jobs", "c", 1, t0 + seconds(11)));
  EXPECT_EQ(r.Entries(), 1);
}


}  // namespace
}  // namespace rovel::changefeed
