/*
 * Pins the statistics to worked numbers, with sizes, ordering and edge cases checked exactly and
 * the HyperLogLog sketch to within ten percent. Inputs are built by hand, without a segment or a
 * file. The estimate test changes one segStats step by step, so the order of its checks matters.
 */
#include "rovel/collections/index/seg_stats.h"

#include <cmath>

#include <gtest/gtest.h>

namespace rovel::collections {
namespace {

TEST(SegStatsTest, BloomSizes) {
  struct tc {
    std::uint64_t n;
    std::uint32_t m, k;
  };
  // The rows cover the floor of 64 bits, rounding up (3276 asks for 32760 and gets 32768), the cap
  // of 65536 and both limits of k. For n = 10000, 6.55 * 0.693 is 4.54, so k is 5.
  for (const tc& c : std::vector<tc>{{0, 64, 1}, {1, 64, 8}, {100, 1024, 7}, {3276, 32768, 7},
                                     {10000, 65536, 5}, {100000, 65536, 1}}) {
    auto b = newBloom(c.n);
    EXPECT_EQ(b.m, c.m) << c.n;
    EXPECT_EQ(b.k, c.k) << c.n;
    EXPECT_EQ(b.bits.size(), c.m / 64) << c.n;
  }
  auto b = newBloom(0);
  for (int i = 0; i < 10; i++) b.add(mix64(fnv64(std::to_string(i))));
  for (int i = 0; i < 10; i++) EXPECT_TRUE(b.mayContain(mix64(fnv64(std::to_string(i)))));
}

TEST(SegStatsTest, HyperLogLog) {
  hyperLogLog h;
  EXPECT_EQ(h.estimate(), 0);
  for (std::uint64_t i = 0; i < 100000; i++) h.add(mix64(i));
  EXPECT_NEAR(h.estimate(), 100000, 100000 * 0.1);
  hyperLogLog few;
  // At most 100 of the 1024 registers get set, so this estimate comes from the branch that counts
  // zero registers.
  for (std::uint64_t i = 0; i < 100; i++) few.add(mix64(i * 7919));
  EXPECT_NEAR(few.estimate(), 100, 10);
}

TEST(SegStatsTest, Histogram) {
  EXPECT_EQ(buildValHistogram({}, {}, 0), nullptr);
  auto one = buildValHistogram({5}, {3}, 3);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bound, std::vector<double>{5});
  EXPECT_EQ(one->cdf(5), 1);
  EXPECT_EQ(one->cdfBelow(5), 0);
  auto three = buildValHistogram({1, 2, 3}, {1, 1, 1}, 3);
  EXPECT_EQ(three->cum, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(three->cdf(1.5), 0.5);
  EXPECT_DOUBLE_EQ(three->cdfBelow(2), 1.0 / 3);
  // The lowest key, a bucket of its own, is at or below itself.
  EXPECT_DOUBLE_EQ(three->cdf(1), 1.0 / 3);
  EXPECT_DOUBLE_EQ(three->estRange("<=", 1), 1.0 / 3);
  EXPECT_EQ(three->estRange("==", 2), 1);
  EXPECT_EQ(three->estRange("<", 0), 0);
  EXPECT_EQ(three->estRange(">", 0), 1);
  // A heavy key closes its bucket far past the threshold.
  std::vector<double> keys;
  std::vector<std::uint64_t> counts;
  // The step is 10199 / 64, about 159. Keys 0 to 50 reach 10050 and close the first bucket; the
  // remaining 149 records stay short of the next threshold, so key 199 closes the second as the
  // last key.
  for (int i = 0; i < 200; i++) {
    keys.push_back(i);
    counts.push_back(i == 50 ? 10000 : 1);
  }
  auto h = buildValHistogram(keys, counts, 10199);
  EXPECT_LE(h->bound.size(), 65u);
  EXPECT_EQ(h->bound.back(), 199);
  EXPECT_EQ(h->cum.back(), 10199u);
}

TEST(SegStatsTest, TopEntries) {
  std::vector<topEntry> in;
  // The eleventh entry, k10, pushes out k3, which sorts last with its count of 1.
  for (int i = 0; i < 11; i++) in.push_back({"k" + std::to_string(i), 0, static_cast<std::uint32_t>(i == 3 ? 1 : 5)});
  auto top = topEntries(in);
  ASSERT_EQ(top.size(), 10u);
  for (const auto& t : top) EXPECT_NE(t.skey, "k3");
  EXPECT_EQ(top[0].skey, "k0");
  EXPECT_EQ(top[1].skey, "k1");
  auto ties = topEntries({{"b", 0, 2}, {"a", 0, 2}, {"", 9, 2}, {"", 1, 2}});
  EXPECT_EQ(ties, (std::vector<topEntry>{{"", 1, 2}, {"", 9, 2}, {"a", 0, 2}, {"b", 0, 2}}));
}

TEST(SegStatsTest, Estimates) {
  segStats s;
  s.ndv = 3;
  s.covered = 12;
  s.exc = 2;
  s.top = {{"a", 0, 4}, {"b", 0, 4}, {"c", 0, 2}};
  EXPECT_EQ(s.avgTailCount(), 1);  // every key is a top entry
  s.ndv = 5;
  s.covered = 20;
  EXPECT_EQ(s.avgTailCount(), 4);  // (18 - 10) / 2
  EXPECT_EQ(s.estEqualStr("a"), 4);
  EXPECT_EQ(s.estEqualStr("zzz"), 4);
  // Without a filter an unknown key got the tail average of 4; a Bloom miss now proves it absent.
  auto bloom = std::make_shared<bloomFilter>(newBloom(1));
  bloom->add(mix64(fnv64("a")));
  s.bloom = bloom;
  EXPECT_EQ(s.estEqualStr("zzz"), 0);

  segStats v;
  v.hasRange = true;
  v.min = v.max = 7;
  for (std::string op : {"<", "<=", ">", ">="}) {
    for (double x : {6.0, 7.0, 8.0}) {
      const double f = v.estRange(op, x);
      EXPECT_TRUE(f == 0 || f == 1) << op << x;
    }
  }
  EXPECT_EQ(v.estRange("<", std::nan("")), 0);
  v.max = 17;
  EXPECT_DOUBLE_EQ(v.estRange("<", 12), 0.5);
  usableProbe band;
  band.op = ">=";
  band.fvals = {9.5};
  band.hiOp = "<=";
  band.hiVal = 14.5;
  // Over 7 to 17 each side keeps 0.75, and 0.75 + 0.75 - 1 is 0.5.
  EXPECT_DOUBLE_EQ(v.estBand(band), 0.5);
  band.hiVal = 9;
  EXPECT_EQ(v.estBand(band), 0);
}

}  // namespace
}  // namespace rovel::collections
