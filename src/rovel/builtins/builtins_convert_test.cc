/*
 * Checks the number parser, the two real-to-integer rules, the two text forms of a real and the
 * conversion built-ins against tables of inputs and expected results. The first three call the C++
 * functions directly, while the built-in tests pass expressions with their expected result texts
 * to RunTable, so argument counts, undefined and error are covered as expressions too. Each table
 * puts ordinary inputs beside the boundary where the result changes kind.
 */
#include "rovel/builtins/builtins_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "rovel/builtins/builtins_test_util.h"
#include "rovel/text.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::RunTable;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The two real texts at the places where the printf forms change shape: exponent
// digits, the fixed/exponent boundary of %G, rounding to 15 and 16 digits,
// subnormals and the largest double.
TEST(BuiltinConvert, RealTextGolden) {
  // The bracketed form has 15 digits after the point, so 0.1 + 0.2 shows no trace of its error
  // near the 17th digit. The old form keeps up to 16 significant digits: 1e15 is still written in
  // full with ".0" added, while 1e17 switches to an exponent, as does 0.00001234 at the small end.
  // Zero keeps its sign, NaN does not.
  struct Case {
    double x;
    const char* bracketed;
    const char* old;
  } cases[] = {
      {1.5, "1.500000000000000E+00", "1.5"},
      {-1.5, "-1.500000000000000E+00", "-1.5"},
      {0.1 + 0.2, "3.000000000000000E-01", "0.3"},
      {2.0 / 3, "6.666666666666666E-01", "0.6666666666666666"},
      {0.0001, "1.000000000000000E-04", "0.0001"},
      {0.00001234, "1.234000000000000E-05", "1.234E-05"},
      {1e15, "1.000000000000000E+15", "1000000000000000.0"},
      {999999999999999.9, "9.999999999999999E+14", "999999999999999.9"},
      {9007199254740993.0, "9.007199254740992E+15", "9007199254740992.0"},
      {1e17, "1.000000000000000E+17", "1E+17"},
      {123456789.0, "1.234567890000000E+08", "123456789.0"},
      {-1e100, "-1.000000000000000E+100", "-1E+100"},
      {1e-300, "1.000000000000000E-300", "1E-300"},
      {5e-324, "4.940656458412465E-324", "4.940656458412465E-324"},
      {2.2250738585072014e-308, "2.225073858507201E-308", "2.225073858507201E-308"},
      {1.7976931348623157e308, "1.797693134862316E+308", "1.797693134862316E+308"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {kInf, "real(\"INF\")", "real(\"INF\")"},
      {-kInf, "real(\"-INF\")", "real(\"-INF\")"},
      {std::nan(""), "real(\"NaN\")", "real(\"NaN\")"},
      {-std::nan(""), "real(\"NaN\")", "real(\"NaN\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rovelReal(c.x), c.bracketed) << c.bracketed;
    EXPECT_EQ(rovelRealOld(c.x), c.old) << c.old;
  }
}

// The table runs from accepted forms through words and underflow to texts without a number.
// Underflow and overflow are deliberately different: "1e-400" wants 0, "1e999" wants nullopt. The
// exponents of twenty digits exceed int64_t and check that clamping still leads to the right side.
TEST(BuiltinConvert, ParseLeadingFloat) {
  struct Case {
    const char* text;
    std::optional<double> want;  // nullopt: no number
  } cases[] = {
      {"42", 42.0},
      {" \t\n\v\f\r-3.7e1xyz", -37.0},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5e1", -5.0},
      {"1e", 1.0},      // exponent without digits is not taken
      {"1e+", 1.0},
      {"1E-2x", 0.01},
      {"0x10", 16.0},
      {"0x1p4", 16.0},
      {"0X1P-1", 0.5},
      {"0x1.8", 1.5},
      {"0x.8p1", 1.0},
      {"0x1p", 1.0},    // p without digits is not taken
      {"-0x10", -16.0},
      {"0x", 0.0},      // no hex digit: the decimal 0, "x" ignored
      {"0xg1", 0.0},
      {"0x1.fffffffffffff8p0", 2.0},  // rounds to even
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INFx", kInf},
      {"1e-400", 0.0},
      {"0x1p-1080", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"4.9e-324", 5e-324},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"abc", std::nullopt},
      {"-nan", std::nullopt},
      {"+nan", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"0x1p1024", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<double> got = parseLeadingFloat(c.text);
    // Asserted rather than expected: a mismatch stops the test here, before *c.want could be read
    // from an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot go through the EXPECT_EQ of the table. The "(1)" after
  // it must be ignored.
  auto nan = parseLeadingFloat("NaN(1)");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // -0.0 == 0.0 holds, so the table could not notice a lost sign; signbit does.
  auto negZero = parseLeadingFloat("-1e-400");
  ASSERT_TRUE(negZero.has_value());
  EXPECT_TRUE(*negZero == 0 && std::signbit(*negZero));
}

// The two functions agree on values inside the range and differ for NaN and for too large values:
// 2^63 gives kMax when clamped and kMin when rounded. Too small values give kMin from both.
TEST(BuiltinConvert, FloatToInt64) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double x;
    int64_t clamped;  // floatToInt64
    int64_t rounded;  // roundedRealToInt64
  } cases[] = {
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {std::nan(""), 0, kMin},
      {kInf, kMax, kMin},
      {-kInf, kMin, kMin},
      {0x1p63, kMax, kMin},
      {-0x1p63, kMin, kMin},
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784},  // largest below 2^63
      {1e300, kMax, kMin},
      {-1e300, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToInt64(c.x), c.clamped) << c.x;
    EXPECT_EQ(roundedRealToInt64(c.x), c.rounded) << c.x;
  }
}

TEST(BuiltinConvert, Int) {
  // The string rows follow the path text, double, integer. That is why "inf" clamps to the largest
  // integer while "1e400", which the parser rejects as overflow, is an error. "nan" becomes 0, but
  // "-nan" is an error because a sign is not accepted before it.
  const EvalCase cases[] = {
      {R"(int("  -3.7e1xyz"))", "-37"},
      {R"(int("0x1p4"))", "16"},
      {R"(int("0x10"))", "16"},
      {R"(int("inf"))", "9223372036854775807"},
      {R"(int("-infinity"))", "-9223372036854775808"},
      {R"(int("nan"))", "0"},
      {R"(int("-nan"))", "error"},
      {R"(int("abc"))", "error"},
      {R"(int(""))", "error"},
      {R"(int("1e400"))", "error"},
      {R"(int("9223372036854775807"))", "9223372036854775807"},  // read as 2^63, clamped
      {"int(true)", "1"},
      {"int(false)", "0"},
      {"int(7)", "7"},
      {"int(2.9)", "2"},
      {"int(-2.9)", "-2"},
      {"int(1e30)", "9223372036854775807"},
      {"int(-1e30)", "-9223372036854775808"},
      {R"(int(real("NaN")))", "0"},
      {"int(undefined)", "undefined"},
      {"int(error)", "error"},
      {"int({1})", "error"},
      {"int([a = 1])", "error"},
      {"int(1, 2)", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinConvert, Real) {
  // An r in front of the expected text marks a real, so real(3) giving an integer 3 would fail.
  // The smallest integer is written as a subtraction because its magnitude, 2^63, is one more than
  // the largest 64-bit integer; as a power of two it converts to a double exactly.
  const EvalCase cases[] = {
      {R"(real(".5"))", "r0.5"},
      {R"(real("."))", "error"},
      {R"(real("1e999"))", "error"},
      {R"(real("-1e-400"))", "r-0"},
      {R"(real("INF"))", "r+Inf"},
      {R"(real("-INF"))", "r-Inf"},
      {R"(real("NaN"))", "rNaN"},
      {R"(real("12 apples"))", "r12"},
      {"real(true)", "r1"},
      {"real(3)", "r3"},
      {"real(-9223372036854775807 - 1)", "r-9.223372036854776e+18"},
      {"real(2.5)", "r2.5"},
      {"real(undefined)", "undefined"},
      {"real(error)", "error"},
      {"real({})", "error"},
      {"real([a = 1])", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinConvert, String) {
  // The rows with real(...) in the expected text need the raw string delimiter x: their content
  // contains a closing parenthesis followed by a quote, which would end a plain raw string early.
  // Undefined stays undefined, while a record has no string form here and gives an error.
  const EvalCase cases[] = {
      {"string(0.0)", R"("0.0")"},
      {"string(-0.0)", R"("-0.0")"},
      {"string(1.5)", R"("1.500000000000000E+00")"},
      {R"(string(real("INF")))", R"x("real(\"INF\")")x"},
      {R"(string(real("-INF")))", R"x("real(\"-INF\")")x"},
      {R"(string(real("NaN")))", R"x("real(\"NaN\")")x"},
      {R"(string({1, "a"}))", R"("{ 1,\"a\" }")"},
      {"string({1 + 2, {}})", R"("{ 1 + 2,{  } }")"},  // a lazy list: its element expressions
      {"string(true)", R"("true")"},
      {"string(-9223372036854775807 - 1)", R"("-9223372036854775808")"},
      {R"(string("abc"))", R"("abc")"},
      {"string(undefined)", "undefined"},
      {"string(error)", "error"},
      {"string([a = 1])", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinConvert, Bool) {
  // The literal with the long s is split before the final e because e is a hex digit: unsplit, the
  // escape \xBF would swallow it. A string that is neither word gives undefined, whereas a list or
  // record gives an error.
  const EvalCase cases[] = {
      {R"(bool("TRUE"))", "true"},
      {R"(bool("False"))", "false"},
      {"bool(\"fal\xC5\xBF" "e\")", "false"},  // U+017F folds to s
      {R"(bool("yes"))", "undefined"},
      {R"(bool(" true"))", "undefined"},
      {R"(bool(""))", "undefined"},
      {"bool(0.0)", "false"},
      {"bool(-0.0)", "false"},
      {R"(bool(real("NaN")))", "true"},
      {"bool(5)", "true"},
      {"bool(0)", "false"},
      {"bool(false)", "false"},
      {"bool(undefined)", "undefined"},
      {"bool(error)", "error"},
      {"bool({})", "error"},
      {"bool([a = 1])", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinConvert, TypeTests) {
  // Most rows pair a match with a near miss, such as 1 against 1.0 or a list against a record.
  // Undefined and error arguments must give a boolean here instead of passing through, and the
  // ISREAL row checks that function names ignore case.
  const EvalCase cases[] = {
      {"isundefined(undefined)", "true"}, {"isundefined(error)", "false"},
      {"iserror(error)", "true"},         {"iserror(undefined)", "false"},
      {R"(isstring(""))", "true"},        {"isstring(1)", "false"},
      {"isinteger(1)", "true"},           {"isinteger(1.0)", "false"},
      {"isreal(1.0)", "true"},            {"isreal(1)", "false"},
      {"isboolean(true)", "true"},        {"isboolean(1)", "false"},
      {"islist({})", "true"},             {"islist([a = 1])", "false"},
      {"isrovel([a = 1])", "true"},       {"isrovel({})", "false"},
      {"isinteger(1, 2)", "error"},       {"ISREAL(2.5)", "true"},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace rovel
