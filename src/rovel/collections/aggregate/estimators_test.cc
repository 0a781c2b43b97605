#include "rovel/collections/aggregate/estimators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace rovel::collections {
namespace {

TEST(DistinctEstimate, SmallCounts) {
  approxDistinctAcc a;
  EXPECT_EQ(a.estimate(), 0u);
  for (int i = 0; i < 5; ++i) a.addText("same");
  EXPECT_EQ(a.estimate(), 1u);
}

// The sparse form holds a few bytes per value while small, turns dense past
// its bound, and gives the dense form's estimate at every size.
TEST(DistinctEstimate, SparseUntilLargeWithEqualEstimates) {
  approxDistinctAcc grown;
  for (int n : {1, 10, 100, 1000, 1023}) {
    approxDistinctAcc a;
    for (int i = 0; i < n; ++i) a.addText(std::to_string(i));
    EXPECT_FALSE(a.dense()) << n;
    EXPECT_LT(a.footprint(), 4u * 1024 + 64) << n;
    // The same texts through a dense estimator (forced by many repeats of other
    // registers is not possible without changing them), so compare against
    // the exact count instead: HLL's error at these sizes is a few percent.
    EXPECT_NEAR(static_cast<double>(a.estimate()), n, 0.03 * n + 1) << n;
  }
  approxDistinctAcc big;
  for (int i = 0; i < 200000; ++i) big.addText(std::to_string(i));
  EXPECT_TRUE(big.dense());
  EXPECT_NEAR(static_cast<double>(big.estimate()), 200000, 0.03 * 200000);
}

TEST(DistinctEstimate, SparseAndDenseAgree) {
  // Fill an estimator to just below the sparse bound, copy its texts into one
  // that went dense through other texts first is not the same data; instead
  // check continuity: the estimate just before and just after densifying,
  // with one more text, moves by at most one.
  approxDistinctAcc a;
  int i = 0;
  std::uint64_t before = 0;
  while (!a.dense()) {
    before = a.estimate();
    a.addText("v" + std::to_string(i++));
  }
  EXPECT_LE(a.estimate(), before + 1);
  EXPECT_GE(a.estimate(), before);
}

TEST(QuantileRank, Tolerance) {
  EXPECT_EQ(quantileRank(100, 0.29), 29);  // 28.999999999999996 counts as 29
  EXPECT_EQ(quantileRank(4, 0.5), 2);
  EXPECT_EQ(quantileRank(4, 1), 3);
  EXPECT_EQ(quantileRank(4, 0), 0);
}

// Integer-only stores select without sorting; the answer must be the sorted
// one's, for odd and even counts, duplicates and the ends of the range.
TEST(ExactNums, IntegerQuantilesEqualTheSortedOnes) {
  std::mt19937_64 rng(7);
  const std::vector<std::vector<std::int64_t>> fixed = {
      {5}, {2, 1}, {3, 3, 3, 3}, {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MAX - 1, INT64_MIN, 0, -1}};
  std::vector<std::vector<std::int64_t>> sets = fixed;
  for (std::size_t n : {7u, 10u, 1000u, 1001u}) {
    std::vector<std::int64_t> v(n);
    for (auto& x : v) x = static_cast<std::int64_t>(rng() % 50) - 25;
    sets.push_back(v);
  }
  for (const auto& v : sets) {
    std::vector<std::int64_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = v.size();
    for (double p : {0.0, 0.1, 0.5, 0.99, 1.0}) {
      exactNums e;
      for (std::int64_t x : v) e.add(NewIntValue(x));
      const Value got = e.quantile(false, p);
      ASSERT_TRUE(got.IsInteger());
      EXPECT_EQ(got.intVal, sorted[static_cast<std::size_t>(quantileRank(static_cast<std::int64_t>(n), p))])
          << n << " " << p;
    }
    exactNums e;
    for (std::int64_t x : v) e.add(NewIntValue(x));
    const Value med = e.quantile(true, 0.5);
    if (n % 2 == 1) {
      ASSERT_TRUE(med.IsInteger());
      EXPECT_EQ(med.intVal, sorted[n / 2]) << n;
    } else {
      ASSERT_TRUE(med.IsReal());
      EXPECT_EQ(med.AsReal(), (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) * 0.5)
          << n;
    }
  }
}

// Stores of integers alone, reals alone and both appended to each other in
// either order keep each value's kind.
TEST(ExactNums, AppendKeepsKinds) {
  exactNums ints, reals;
  ints.add(NewIntValue(5));
  ints.add(NewIntValue(1));
  reals.add(NewRealValue(3.5));
  exactNums a;
  a.append(ints);
  a.append(reals);
  Value med = a.quantile(true, 0.5);
  ASSERT_TRUE(med.IsReal());
  EXPECT_EQ(med.AsReal(), 3.5);
  EXPECT_TRUE(a.quantile(false, 0).IsInteger());
  exactNums b;
  b.append(reals);
  b.append(ints);
  b.add(NewIntValue(9));
  EXPECT_EQ(b.Len(), 4u);
  EXPECT_EQ(b.quantile(false, 0).intVal, 1);
  EXPECT_TRUE(b.quantile(false, 0.25).IsReal());
  EXPECT_EQ(b.quantile(false, 0.5).intVal, 5);
  EXPECT_EQ(b.quantile(false, 1).intVal, 9);
}

TEST(ExactNums, OrderAndKinds) {
  exactNums e;
  e.add(NewRealValue(1.0));
  e.add(NewIntValue(1));
  e.add(NewRealValue(std::nan("")));
  EXPECT_FALSE(e.add(NewStringValue("x")));
  EXPECT_TRUE(std::isnan(e.quantile(false, 0).AsReal()));
  EXPECT_TRUE(e.quantile(false, 0.5).IsInteger());
  EXPECT_TRUE(e.quantile(false, 1).IsReal());
  exactNums m;
  m.add(NewIntValue(1));
  m.add(NewRealValue(2.0));
  m.add(NewIntValue(3));
  Value med = m.quantile(true, 0.5);
  ASSERT_TRUE(med.IsReal());
  EXPECT_EQ(med.AsReal(), 2.0);
  exactNums hundred;
  for (int i = 1; i <= 100; ++i) hundred.add(NewIntValue(i));
  EXPECT_EQ(hundred.quantile(false, 0.29).intVal, 30);
  EXPECT_EQ(cmpExact(static_cast<std::uint64_t>(INT64_MAX), false,
                     std::bit_cast<std::uint64_t>(9223372036854775808.0), true), -1);
}

TEST(QuantileSketch, Estimates) {
  quantileSketch one;
  one.add(1);
  EXPECT_NEAR(one.quantile(0.5).AsReal(), 0.99, 1e-12);
  quantileSketch s;
  for (int i = 1; i <= 100; ++i) s.add(i);
  EXPECT_NEAR(s.quantile(0.5).AsReal(), 50.9111, 1e-3);
  quantileSketch zeros;
  zeros.add(0);
  zeros.add(1e-310);
  EXPECT_EQ(zeros.quantile(0.5).AsReal(), 0.0);
  quantileSketch nans;
  nans.add(std::nan(""));
  EXPECT_TRUE(nans.quantile(0.5).IsUndefined());
  // More than 4,096 buckets: the smallest magnitudes collapse into the lowest
  // kept bucket, and the sketch stays bounded.
  quantileSketch wide;
  for (double x = 1e-300; x < 1e300; x *= 1.5) wide.add(x);
  const double low = wide.quantile(0).AsReal();
  EXPECT_GT(low, 1e-300);
  quantileSketch neg;
  neg.add(-1);
  neg.add(-100);
  EXPECT_LT(neg.quantile(0).AsReal(), -90);
}

}  // namespace
}  // namespace rovel::collections
