/*
 * Checks the generator at two levels: the raw word stream, then the integers and reals drawn from
 * it. The stream is compared with fixed words, with its own recurrence and between equal and
 * different seeds. The derived draws are checked for range and, with fixed seeds, for an even
 * spread.
 */
#include "bench/lagged_fibonacci.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace bench {
namespace {

TEST(LaggedFibonacci, FirstWordsOfSeedOne) {
  // Worked separately: the SplitMix64 words of seed 1, the first made odd, summed
  // at lags 607 and 273.
  LaggedFibonacci src(1);
  EXPECT_EQ(src.Uint64(), 0x006c6675dd712147u);
  EXPECT_EQ(src.Uint64(), 0xd2fdcf21b619c898u);
  EXPECT_EQ(src.Uint64(), 0xd77796cc06953a70u);
}

TEST(LaggedFibonacci, StreamFollowsTheLags) {
  LaggedFibonacci src(7);
  // Three times round the ring of 607 words, so the index wraps. Checking starts at word 607
  // because earlier words depend on the seeded state, which is not part of the output.
  std::vector<uint64_t> v(3 * LaggedFibonacci::kLongLag);
  for (uint64_t& w : v) w = src.Uint64();
  for (size_t n = LaggedFibonacci::kLongLag; n < v.size(); ++n) {
    ASSERT_EQ(v[n], v[n - LaggedFibonacci::kLongLag] + v[n - LaggedFibonacci::kShortLag]) << n;
  }
}

TEST(LaggedFibonacci, EqualSeedsEqualStreams) {
  for (int64_t seed : {int64_t{0}, int64_t{1}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    LaggedFibonacci a(seed), b(seed);
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(a.Uint64(), b.Uint64()) << seed << " draw " << k;
  }
}

TEST(LaggedFibonacci, DifferentSeedsDiffer) {
  LaggedFibonacci a(1), b(2), c(-1);
  int same = 0;
  for (int k = 0; k < 1000; ++k) {
    uint64_t x = a.Uint64(), y = b.Uint64(), z = c.Uint64();
    same += (x == y) + (x == z) + (y == z);
  }
  EXPECT_EQ(same, 0);
}

TEST(LaggedFibonacci, IntnStaysInRange) {
  LaggedFibonacci src(3);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // For 2^62 + 1, 2^64 mod n is 2^62 - 3, so about a quarter of the words are rejected and the
  // redraw loop is exercised. For 1 the result can only be 0.
  for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{5}, int64_t{100000},
                    int64_t{1} << 26, (int64_t{1} << 62) + 1, kMax}) {
    for (int k = 0; k < 1000; ++k) {
      int64_t v = src.Intn(n);
      ASSERT_GE(v, 0) << n;
      ASSERT_LT(v, n) << n;
    }
  }
}

TEST(LaggedFibonacci, IntnOfNoRangeDrawsNothing) {
  LaggedFibonacci a(5), b(5);
  EXPECT_EQ(a.Intn(0), 0);
  EXPECT_EQ(a.Intn(-3), 0);
  // b has drawn nothing yet, so the words match only if neither call on a used one up.
  EXPECT_EQ(a.Uint64(), b.Uint64());
}

TEST(LaggedFibonacci, IntnIsEven) {
  // Each value of a small range comes up close to its share (fixed seed: the
  // counts are the same on every run).
  LaggedFibonacci src(11);
  constexpr int kDraws = 60000;
  for (int64_t n : {int64_t{3}, int64_t{5}, int64_t{8}}) {
    // Sized for the largest n, 8; smaller ranges leave the tail at zero.
    std::array<int, 8> count{};
    for (int k = 0; k < kDraws; ++k) ++count[static_cast<size_t>(src.Intn(n))];
    const double expected = static_cast<double>(kDraws) / static_cast<double>(n);
    for (int64_t v = 0; v < n; ++v) {
      // The tolerance scales with the share: 20000 give or take 1000 for n = 3, and 7500 give or
      // take 375 for n = 8.
      EXPECT_NEAR(count[static_cast<size_t>(v)], expected, expected * 0.05)
          << "n " << n << " value " << v;
    }
  }
}

TEST(LaggedFibonacci, FloatInUnitInterval) {
  LaggedFibonacci src(13);
  double sum = 0;
  int below = 0;
  constexpr int kDraws = 20000;
  for (int k = 0; k < kDraws; ++k) {
    double u = src.Float();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    below += u < 0.08;
  }
  EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
  // Expects 1600 of the 20000 draws below 0.08, give or take 160, which tests the low end that the
  // mean hardly shows.
  EXPECT_NEAR(below, 0.08 * kDraws, 0.08 * kDraws * 0.1);
}

}  // namespace
}  // namespace bench
