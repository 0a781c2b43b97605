/*
 * Tests the value order in two ways: a table of chosen pairs with known answers, and a check of
 * the laws of a total order over generated values. The generator favours values that lie close
 * together or compare equal, since that is where rounding or a missing tie-break would make the
 * order contradict itself. I, R, S and L are short constructors for integers, reals, strings and
 * lists.
 */
#include "rovel/collections/query/value_order.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rovel::collections {
namespace {

Value I(std::int64_t i) { return NewIntValue(i); }
Value R(double d) { return NewRealValue(d); }
Value S(const char* s) { return NewStringValue(s); }
Value L(std::vector<Value> v) { return NewListValue(std::move(v)); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// From 2^53 up a double no longer holds every integer: 2^53 + 1 is the first it can't represent,
// so converting it would lose the difference.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ValueOrderTest, Pairs) {
  struct Case {
    const char* what;
    Value a, b;
    int want;
  } cases[] = {
      {"int 3 vs real 3.0", I(3), R(3.0), 0},
      {"int 3 vs real 3.5", I(3), R(3.5), -1},
      {"int -3 vs real -3.5", I(-3), R(-3.5), 1},
      {"int 2 vs real 2.5", I(2), R(2.5), -1},
      {"NaN vs int 5", R(kNaN), I(5), 1},
      {"int 5 vs NaN", I(5), R(kNaN), -1},
      {"NaN vs NaN", R(kNaN), R(kNaN), 0},
      {"NaN vs +inf", R(kNaN), R(kInf), 1},
      {"-inf vs NaN", R(-kInf), R(kNaN), -1},
      {"int max vs +inf", I(kMax), R(kInf), -1},
      {"int min vs -inf", I(kMin), R(-kInf), 1},
      {"+0 vs -0", R(0.0), R(-0.0), 0},
      {"int 0 vs -0", I(0), R(-0.0), 0},
      {"exact large ints", I(9007199254740993), I(9007199254740992), 1},
      // Integers beyond 2^53 against reals, exactly.
      {"2^53+1 vs real 2^53", I(kTwo53 + 1), R(9007199254740992.0), 1},
      {"real 2^53 vs 2^53+1", R(9007199254740992.0), I(kTwo53 + 1), -1},
      {"2^53 vs real 2^53", I(kTwo53), R(9007199254740992.0), 0},
      {"int max vs real 2^63", I(kMax), R(9223372036854775808.0), -1},
      {"int min vs real -2^63", I(kMin), R(-9223372036854775808.0), 0},
      {"int min+1 vs real -2^63", I(kMin + 1), R(-9223372036854775808.0), 1},
      {"int max vs real 2^63-1024", I(kMax), R(9223372036854774784.0), 1},
      {"apple vs Banana", S("apple"), S("Banana"), -1},
      {"ABC vs abc", S("ABC"), S("abc"), -1},
      {"ab vs AB", S("ab"), S("AB"), 1},
      {"ab vs abc", S("ab"), S("abc"), -1},
      {"same string", S("x"), S("x"), 0},
      {"high bytes unsigned", S("\xff"), S("a"), 1},
      {"string vs number", S(""), R(kNaN), 1},
      {"number vs string", I(kMax), S(""), -1},
      {"boolean vs string", NewBoolValue(false), S("zzz"), 1},
      {"undefined vs false", NewUndefinedValue(), NewBoolValue(false), 1},
      {"error vs undefined", NewErrorValue(), NewUndefinedValue(), 1},
      {"list vs error", L({}), NewErrorValue(), 1},
      {"false vs true", NewBoolValue(false), NewBoolValue(true), -1},
      {"true vs true", NewBoolValue(true), NewBoolValue(true), 0},
      {"undefined vs undefined", NewUndefinedValue(), NewUndefinedValue(), 0},
      {"error vs error", NewErrorValue(), NewErrorValue(), 0},
      {"lists by text", L({I(1), I(2)}), L({I(1), I(3)}), -1},
      {"equal lists", L({S("a")}), L({S("a")}), 0},
      {"list vs record", L({I(1)}), NewRovelValue(nullptr),
       (L({I(1)}).String() > NewRovelValue(nullptr).String()) -
           (L({I(1)}).String() < NewRovelValue(nullptr).String())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareValues(c.a, c.b), c.want) << c.what;
    // Each row is also run swapped, so a case needs listing in one direction only; a want of 0
    // must stay 0.
    EXPECT_EQ(CompareValues(c.b, c.a), -c.want) << c.what << " (swapped)";
  }
  // compareNumbers answers 0 when a side is not a number, whereas CompareValues would rank the
  // number first and give -1.
  EXPECT_EQ(compareNumbers(I(1), S("1")), 0);
}

// Values built to meet at the edges: integers around 2^53 and 2^63, reals
// that sit between them, NaN, infinities, signed zeros, strings differing in
// case only, and small lists.
std::vector<Value> generated(std::mt19937_64& rng, std::size_t n) {
  const std::int64_t ints[] = {0, 1, -1, kTwo53 - 1, kTwo53, kTwo53 + 1, kTwo53 + 2,
                               -kTwo53 - 1, kMax, kMax - 1, kMin, kMin + 1, 3};
  // 9007199254740994 is 2^53 + 2, the next double after 2^53, and 9223372036854774784 is 2^63 -
  // 1024, the largest double below 2^63. Both signs of NaN are here because they must compare
  // equal.
  const double reals[] = {0.0, -0.0, 0.5, -0.5, 3.0, 3.5, 9007199254740992.0,
                          9007199254740994.0, 9223372036854775808.0, -9223372036854775808.0,
                          9223372036854774784.0, kInf, -kInf, kNaN, -kNaN, 1e300, -1e-300};
  // Several strings differ in case only, so the fold ties and the byte comparison has to decide.
  const char* strs[] = {"", "a", "A", "ab", "AB", "aB", "abc", "b", "\xff", "Z"};
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; i++) {
    switch (rng() % 8) {
      case 0: {
        // One step either side, wrapping at the ends.
        auto u = static_cast<std::uint64_t>(ints[rng() % std::size(ints)]) + rng() % 3 - 1;
        // The step is added in unsigned arithmetic because signed overflow is undefined; kMax + 1
        // comes out as kMin.
        out.push_back(I(static_cast<std::int64_t>(u)));
        break;
      }
      case 1: out.push_back(R(reals[rng() % std::size(reals)])); break;
      // The neighbouring double on a random side: a step down from 2^63 gives 2^63 - 1024, and a
      // NaN stays NaN.
      case 2: out.push_back(R(std::nextafter(reals[rng() % std::size(reals)], rng() % 2 ? kInf : -kInf))); break;
      case 3: out.push_back(S(strs[rng() % std::size(strs)])); break;
      case 4: out.push_back(NewBoolValue(rng() % 2)); break;
      case 5: out.push_back(rng() % 2 ? NewUndefinedValue() : NewErrorValue()); break;
      case 6: out.push_back(I(static_cast<std::int64_t>(rng()))); break;
      // Three integers and ten strings allow just 30 different lists, so equal lists are likely to
      // turn up as separate values.
      default: out.push_back(L({I(static_cast<std::int64_t>(rng() % 3)), S(strs[rng() % std::size(strs)])})); break;
    }
  }
  return out;
}

TEST(ValueOrderTest, IsATotalOrderOverGeneratedValues) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20261226);
  for (int round = 0; round < 4; round++) {
    std::vector<Value> v = generated(rng, 150);
    const std::size_t n = v.size();
    // Holds the result for every ordered pair, row i against column j. The triple loop below
    // visits 150^3, or 3,375,000, combinations a round but needs only 22,500 comparisons this way.
    std::vector<int> m(n * n);
    for (std::size_t i = 0; i < n; i++) {
      for (std::size_t j = 0; j < n; j++) {
        int c = CompareValues(v[i], v[j]);
        // Exact values matter because the checks below compare cells by negation.
        ASSERT_TRUE(c == -1 || c == 0 || c == 1);
        m[i * n + j] = c;
      }
    }
    for (std::size_t i = 0; i < n; i++) {
      ASSERT_EQ(m[i * n + i], 0) << v[i].String();
      for (std::size_t j = 0; j < n; j++) {
        // Swapping the arguments must negate the result, which also covers pairs of equal values.
        ASSERT_EQ(m[i * n + j], -m[j * n + i]) << v[i].String() << " " << v[j].String();
        for (std::size_t k = 0; k < n; k++) {
          // a <= b and b <= c give a <= c, strictly when either step is strict.
          int ab = m[i * n + j], bc = m[j * n + k];
          // Only rising chains are examined; a falling one is met as a rising one when the loops
          // reach its values in reverse order.
          if (ab <= 0 && bc <= 0) {
            // This is where rounding would show: if 2^53 + 1 and 2^53 both equalled the real 2^53,
            // the chain through that real would have two ties, yet the integers themselves compare
            // as 1.
            int ac = m[i * n + k];
            ASSERT_LE(ac, 0) << v[i].String() << " " << v[j].String() << " " << v[k].String();
            // Two ties put no demand on strictness here; one strict step must carry through to the
            // ends.
            if (ab < 0 || bc < 0) {
              ASSERT_LT(ac, 0);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace rovel::collections
