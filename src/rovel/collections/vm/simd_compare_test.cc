/*
 * Checks the mask comparisons by running the same data through the wide kernels and the scalar
 * forms and requiring equal bits. Helpers build little-endian planes, the integers they stand for
 * and literals around each type's limits. The broad tests repeat their work for each wide target
 * the processor runs, forcing one at a time. The forced set is shared by the whole process, so a
 * test that sets it puts 0 back at its end. Smaller tests pin single rules, such as tail bits,
 * sign, declined input and the fallback to integers.
 */
#include "rovel/collections/vm/simd_compare.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rovel/collections/vm/vec.h"

namespace rovel::vm {
namespace {

const char* const kOps[] = {"<", "<=", ">", ">=", "==", "!="};

// Stores the low width bytes of each value, lowest byte first, as the kernels load them; -1 at
// width 2 becomes FF FF. Higher bytes are dropped, so values must already fit the width.
std::vector<uint8_t> planeOf(const std::vector<int64_t>& v, int64_t width) {
  std::vector<uint8_t> p(v.size() * static_cast<size_t>(width));
  for (size_t i = 0; i < v.size(); i++) {
    for (int64_t b = 0; b < width; b++) p[i * static_cast<size_t>(width) + static_cast<size_t>(b)] = static_cast<uint8_t>(static_cast<uint64_t>(v[i]) >> (8 * b));
  }
  return p;
}

// Element values as the plane holds them (sign- or zero-extended).
std::vector<int64_t> valuesFor(int64_t width, bool isUnsigned, int64_t n, uint32_t seed) {
  // The fixed seed makes a failing case repeat exactly.
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v(static_cast<size_t>(n));
  int bits = static_cast<int>(8 * width);
  for (auto& x : v) {
    uint64_t u = rng();
    // Many repeats of the interesting values, so equality and the bounds are hit.
    switch (u % 5) {
      case 0:
        u = 0;
        break;
      case 1:
        u = ~uint64_t{0};
        break;
      case 2:
        // The top bit alone is the smallest signed value, or the middle of the unsigned range.
        u = uint64_t{1} << (bits - 1);
        break;
      case 3:
        u = 5;
        break;
      default:
        u >>= 8;
        break;
    }
    if (bits < 64) u &= (uint64_t{1} << bits) - 1;
    // Copies the sign bit upwards after the cut to width: at width 1, 0x80 becomes -128, while an
    // unsigned column skips this and keeps 128.
    if (!isUnsigned && bits < 64 && (u >> (bits - 1))) u |= ~uint64_t{0} << bits;
    x = static_cast<int64_t>(u);
  }
  return v;
}

// The order matters, as the kernel test reads the lowest value at index 0 and the highest at index
// 6. For signed width 1 the list is -128, -127, -1, 0, 5, 126, 127, 128, -129, the last two being
// out of range.
std::vector<int64_t> literalsFor(int64_t width, bool isUnsigned) {
  int bits = static_cast<int>(8 * width);
  int64_t lo = isUnsigned ? 0 : -(int64_t{1} << (bits - 1));
  int64_t hi = isUnsigned ? (int64_t{1} << bits) - 1 : (int64_t{1} << (bits - 1)) - 1;
  return {lo, lo + 1, -1, 0, 5, hi - 1, hi, hi + 1, lo - 1};
}

// Every target this binary carries and the processor runs; each is compared with the
// scalar form, so the AVX-512 and AVX2 forms agree with each other as well.
std::vector<int64_t> wideTargets() {
  std::vector<int64_t> out;
  // Visits one target bit at a time, lowest first: rest & -rest isolates it and rest & (rest - 1)
  // removes it, so 12 yields 4 and then 8.
  for (int64_t rest = simdProcessorTargets(); rest != 0; rest &= rest - 1) {
    const int64_t t = rest & -rest;
    if (t & (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)) out.push_back(t);
  }
  return out;
}

// The targets asked of the processor here are those Highway's own library finds,
// so no kernel runs where an instruction it uses is missing, and none is left out.
TEST(SimdCompare, ProcessorTargetsAreHighwaysOwn) {
  // Drops the kept answer so that the processor is really asked in this test.
  simdRedetect();
  EXPECT_EQ(simdProcessorTargets(), hwy::SupportedTargets() & HWY_TARGETS);
  EXPECT_NE(simdProcessorTargets() & HWY_STATIC_TARGET, 0);
  EXPECT_EQ(simdAvailable(), (hwy::SupportedTargets() & (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)) != 0);
}

// A forced set of targets picks the best kernel among them, and 0 gives the
// processor's own back.
TEST(SimdCompare, ForcedTargetsChooseTheKernel) {
  const int64_t own = simdProcessorTargets();
  for (const auto& [forced, name] : std::vector<std::pair<int64_t, std::string>>{
           {HWY_STATIC_TARGET, hwy::TargetName(HWY_STATIC_TARGET)},
           {HWY_SSE4 | HWY_SSSE3 | HWY_STATIC_TARGET, "SSE4"},
           {HWY_AVX2 | HWY_SSE4 | HWY_STATIC_TARGET, "AVX2"},
           {HWY_AVX3 | HWY_AVX2 | HWY_STATIC_TARGET, "AVX3"}}) {
    if ((forced & HWY_TARGETS) != forced) continue;  // not compiled for here
    // Only the name and availability are read while a set is forced and no kernel runs, so the set
    // may name targets this processor lacks.
    simdSetTargetsForTest(forced);
    EXPECT_EQ(simdTargetName(), name);
    EXPECT_EQ(simdAvailable(), (forced & (HWY_AVX2 | HWY_AVX3)) != 0) << name;
  }
  simdSetTargetsForTest(0);
  EXPECT_EQ(simdProcessorTargets(), own);
}

TEST(SimdCompare, KernelsMatchScalarForEveryWidthSignAndOperator) {
  auto targets = wideTargets();
  if (targets.empty()) GTEST_SKIP() << "no AVX2 on this processor";
  int checked = 0;
  for (int64_t target : targets) {
    simdSetTargetsForTest(target);
    simdRedetect();
    for (int64_t width : {1, 2, 4}) {
      for (bool isUnsigned : {false, true}) {
        // The lengths sit on and beside vector and word edges, so empty input, tails without a
        // whole vector, exact words and mixed tails all occur.
        for (int64_t n : {0, 1, 15, 31, 33, 63, 64, 65, 100, 129, 1000}) {
          auto vals = valuesFor(width, isUnsigned, n, static_cast<uint32_t>(n * 7 + width));
          auto plane = planeOf(vals, width);
          for (int64_t c : literalsFor(width, isUnsigned)) {
            for (const char* op : kOps) {
              // The nonzero fill exposes a kernel that ORs into old contents of a word instead of
              // overwriting it. The extra word shows that a longer output is accepted.
              std::vector<uint64_t> got(static_cast<size_t>(MaskWords(n)) + 1, 0xAAAA), want(got.size(), 0xAAAA);
              // The kernel must accept exactly the literals between the type's limits; for the
              // others a false return is the expected result and there are no words to compare.
              bool fits = c >= literalsFor(width, isUnsigned)[0] && c <= literalsFor(width, isUnsigned)[6];
              bool ok = CompareRawPlane(op, plane, width, isUnsigned, c, n, got);
              ASSERT_EQ(ok, fits) << width << isUnsigned << c << op;
              ASSERT_TRUE(CompareIntsPlane(op, vals, c, n, want));
              if (!ok) continue;
              for (int64_t k = 0; k < MaskWords(n); k++) {
                ASSERT_EQ(got[static_cast<size_t>(k)], want[static_cast<size_t>(k)])
                    << hwy::TargetName(target) << " width " << width << " unsigned " << isUnsigned << " n " << n
                    << " c " << c << " " << op << " word " << k;
              }
              // The scalar raw form agrees too.
              bool inv;
              CmpBase base = cmpBaseOf(cmpOpCode(op), &inv);
              // The raw scalar form takes a base comparison rather than an operator, so the
              // inversion is done here by hand.
              std::vector<uint64_t> sc(got.size(), 0);
              scalarBaseMaskRaw(base, plane.data(), width, isUnsigned, c, n, sc.data());
              if (inv) invertMask(sc, n);
              for (int64_t k = 0; k < MaskWords(n); k++) ASSERT_EQ(sc[static_cast<size_t>(k)], want[static_cast<size_t>(k)]);
              checked++;
            }
          }
        }
      }
    }
  }
  simdSetTargetsForTest(0);
  simdRedetect();
  // Guards against loops that pass by skipping everything. One target alone gives 2574 checks: 13
  // fitting literals over both signs, times 3 widths, 11 lengths and 6 operators.
  EXPECT_GT(checked, 1000);
}

TEST(SimdCompare, CodeRangesMatchScalar) {
  std::vector<int64_t> targets = wideTargets();
  targets.push_back(0);  // no mock: the processor's best, or scalar only
  std::mt19937_64 rng(3);
  for (int64_t target : targets) {
    simdSetTargetsForTest(target);
    simdRedetect();
    for (int64_t n : {0, 1, 5, 63, 64, 65, 130, 1000}) {
      std::vector<int64_t> codes(static_cast<size_t>(n));
      // Codes run from -5 to 34, so the ranges below include an empty one, a reversed one, one
      // starting below zero and one ending past the largest code.
      for (auto& c : codes) c = static_cast<int64_t>(rng() % 40) - 5;  // a few negative
      for (auto [a, b] : {std::pair<int64_t, int64_t>{0, 40}, {3, 9}, {0, 0}, {7, 3}, {-5, 2}, {30, 35}}) {
        std::vector<uint64_t> got(static_cast<size_t>(MaskWords(n)), 0xFF);
        codesInRange(codes.data(), n, a, b, got.data());
        for (int64_t r = 0; r < n; r++) {
          bool want = codes[static_cast<size_t>(r)] >= a && codes[static_cast<size_t>(r)] < b;
          ASSERT_EQ((got[static_cast<size_t>(r / 64)] >> (r % 64)) & 1, want ? 1u : 0u) << n << " " << a << " " << b;
        }
        // Bits past the last row must be clear. The condition also keeps back() away from the
        // empty vector when n is 0.
        if (n % 64) {
          EXPECT_EQ(got.back() >> (n % 64), 0u);
        }
      }
    }
  }
  simdSetTargetsForTest(0);
  simdRedetect();
}

TEST(SimdCompare, HundredRowsWithTail) {
  if (!simdAvailable()) GTEST_SKIP();
  std::vector<int64_t> v(100);
  for (int i = 0; i < 100; i++) v[static_cast<size_t>(i)] = i % 10;
  auto plane = planeOf(v, 2);
  std::vector<uint64_t> out(2);
  ASSERT_TRUE(CompareRawPlane("<", plane, 2, false, 5, 100, out));
  // 100 rows leave 36 in the second word, so everything from bit 36 up must be zero, also after
  // the inversion that "!=" needs.
  EXPECT_EQ(out[1] >> 36, 0u);
  ASSERT_TRUE(CompareRawPlane("!=", plane, 2, false, 5, 100, out));
  EXPECT_EQ(out[1] >> 36, 0u);
  // Ten of the hundred values equal 5, which leaves 90 set bits.
  EXPECT_EQ(std::popcount(out[0]) + std::popcount(out[1]), 90);
}

TEST(SimdCompare, SignMatters) {
  if (!simdAvailable()) GTEST_SKIP();
  // The same two bytes are 65535 unsigned and -1 signed, so only the unsigned reading is above
  // 100.
  const std::vector<uint8_t> plane = {0xFF, 0xFF};
  std::vector<uint64_t> out(1);
  ASSERT_TRUE(CompareRawPlane(">", plane, 2, true, 100, 1, out));
  EXPECT_EQ(out[0], 1u);
  ASSERT_TRUE(CompareRawPlane(">", plane, 2, false, 100, 1, out));
  EXPECT_EQ(out[0], 0u);
}

TEST(SimdCompare, DeclinedShapes) {
  std::vector<uint8_t> plane(64, 0);
  std::vector<uint64_t> out(1);
  // The 64 bytes do hold eight 8-byte rows, so it is the width alone that is declined here; in the
  // next case it is the literal, as 200 is above 127.
  EXPECT_FALSE(CompareRawPlane("<", plane, 8, false, 1, 8, out));
  EXPECT_FALSE(CompareRawPlane("<", plane, 1, false, 200, 8, out));
  EXPECT_FALSE(CompareRawPlane("=?=", plane, 1, false, 1, 8, out));
  EXPECT_FALSE(CompareRawPlane("<", plane, 1, false, 1, 65, out));  // plane too short
  std::vector<uint64_t> none;
  EXPECT_FALSE(CompareRawPlane("<", plane, 1, false, 1, 8, none));
  const std::vector<int64_t> ints{1, 2};
  EXPECT_FALSE(CompareIntsPlane("<", ints, 1, 3, out));
}

TEST(SimdCompare, EngineFormWidensWhenDeclined) {
  // A signed 8-bit plane against 200: the kernel declines, the integers answer.
  const std::vector<uint8_t> plane = {0x7F, 0x80, 0x05};
  auto v = NewColumnVec(3);
  v->Raw = plane;
  v->RawWidth = 1;
  ASSERT_TRUE(simdCompareRaw(0, v.get(), 200));
  EXPECT_TRUE(v->Mask);
  EXPECT_TRUE(v->Raw.empty());
  // The rows are 127, -128 and 5, all below 200. A literal cut to 8 bits would be -56 and leave
  // only the second row set.
  EXPECT_EQ(v->Lo[0], 0b111u);
  EXPECT_EQ(v->Hi[0], 0u);
  auto w = NewColumnVec(3);
  w->Raw = plane;
  w->RawWidth = 9;
  EXPECT_FALSE(simdCompareRaw(0, w.get(), 1));
}

TEST(SimdCompare, WithoutWideTargetsNothingRuns) {
  // SSE4 is a real kernel target but not a wide one, so even a plane of fitting shape and literal
  // has to be declined.
  simdSetTargetsForTest(HWY_SSE4);
  simdRedetect();
  EXPECT_FALSE(simdAvailable());
  EXPECT_FALSE(RawColumnUseful(2));
  std::vector<uint8_t> plane(16, 0);
  std::vector<uint64_t> out(1);
  EXPECT_FALSE(CompareRawPlane("<", plane, 2, false, 1, 8, out));
  simdSetTargetsForTest(0);
  simdRedetect();
}

}  // namespace
}  // namespace rovel::vm
