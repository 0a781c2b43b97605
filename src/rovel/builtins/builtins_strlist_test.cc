/*
 * Checks the string-list helpers by direct calls and the string-list built-ins by evaluating
 * expressions. The first two tests call SplitStringList, parseNumericStringList and
 * equalFoldKeepBytes on their own; the next three hand tables to RunTable, which compares
 * displayed values as text, so "3" and "r3" are different results. The last test builds its long
 * expressions at run time and calls ShowEval itself. The tests share no state.
 */
#include "rovel/builtins/builtins_strlist.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rovel/builtins/builtins_test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::RunTable;

TEST(BuiltinStringList, Split) {
  using V = std::vector<std::string_view>;
  // Empty delimiters select comma and space, so both ", " and " ," are one cut and leave nothing
  // to trim.
  EXPECT_EQ(SplitStringList("a, b ,c", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitStringList(",,a,,", ","), (V{"a"}));
  // With the comma alone, the blank between the commas is a field; trimming makes it an empty item
  // that stays, unlike the empty fields one line up.
  EXPECT_EQ(SplitStringList("a, ,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(SplitStringList("", ""), V{});
  // A non-ASCII delimiter, and Unicode white space (U+00A0, U+3000) trimmed.
  EXPECT_EQ(SplitStringList("x\xC2\xB7y\xC2\xB7\xC2\xA0z\xE3\x80\x80", "\xC2\xB7"), (V{"x", "y", "z"}));
  // A byte that is no UTF-8 is a character of its own, never a delimiter here.
  EXPECT_EQ(SplitStringList("a\xFF,b", ","), (V{"a\xFF", "b"}));
}

TEST(BuiltinStringList, NumericAndFold) {
  // The failure comes from "x3", which holds no number; the empty field before it is skipped.
  NumericStringList n = parseNumericStringList("1, 2.5,,x3", ",");
  EXPECT_FALSE(n.ok);
  // The lowest 64-bit integer is still wholly an integer, so realMet stays false.
  n = parseNumericStringList("-9223372036854775808, 3", "");
  ASSERT_TRUE(n.ok);
  EXPECT_FALSE(n.realMet);
  EXPECT_EQ(n.numbers.size(), 2u);

  // Simple folding maps one code point to one, so the single sharp s cannot equal two letters.
  EXPECT_TRUE(equalFoldKeepBytes("Straße", "STRASSE") == false);  // simple folding only
  EXPECT_TRUE(equalFoldKeepBytes("\xE2\x84\xAA", "k"));            // Kelvin sign
  EXPECT_TRUE(equalFoldKeepBytes("\xCF\x82", "\xCE\xA3"));         // final sigma, capital sigma
  // The letters fold while the invalid byte beside them is compared as it is.
  EXPECT_TRUE(equalFoldKeepBytes("A\xFF", "a\xFF"));
  EXPECT_FALSE(equalFoldKeepBytes("\xFF", "\xFE"));
  EXPECT_FALSE(equalFoldKeepBytes("\xEF\xBF\xBD", "\xFF"));  // genuine U+FFFD is not a bad byte
  EXPECT_FALSE(equalFoldKeepBytes("ab", "a"));
  EXPECT_FALSE(equalFoldKeepBytes("\xC4\xB1", "i"));  // dotless i
  EXPECT_FALSE(equalFoldKeepBytes("\xC4\xB0", "i"));  // dotted capital I
  EXPECT_TRUE(equalFoldKeepBytes("\xC5\xBF", "S"));   // long s
}

TEST(BuiltinStringList, Member) {
  // One undefined operand gives false, two give undefined. The empty item is found in "a, ,b" only
  // when the comma alone cuts, because by default the blank is a delimiter too. An undefined
  // delimiter argument leaves "a;b" whole, so "b" is not in it.
  const EvalCase cases[] = {
      {R"(stringlistmember("b", "a, b ,c"))", "true"},
      {R"(stringlistmember("B", "a,b"))", "false"},
      {R"(stringlistimember("B", "a,b"))", "true"},
      {R"(stringlistimember("É", "x,é"))", "true"},
      {R"(stringlistmember("a", undefined))", "false"},
      {R"(stringlistmember(undefined, "a,,b"))", "false"},
      {"stringlistmember(undefined, undefined)", "undefined"},
      {R"(stringlistmember(1, "1,2"))", "error"},
      {R"(stringlistmember("a", error))", "error"},
      {R"(stringlistmember("", "a, ,b", ","))", "true"},
      {R"(stringlistmember("", "a, ,b"))", "false"},
      {R"(stringlistmember("b", "a;b", ";"))", "true"},
      {R"(stringlistmember("b", "a;b", undefined))", "false"},
      {R"(stringlistmember("b", "a;b", 1))", "error"},
      {R"(stringlistmember("a"))", "error"},
      {R"(stringlistmember("a", "a", ",", ","))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinStringList, Numbers) {
  // A result is an integer only if every item is one: "3kg" is read by its leading number and
  // gives r3. The integer average drops the fraction toward zero, so 3/2 is 1 and -3/2 is -1. The
  // sum of two largest integers is expected to be the lowest integer, not the -2 of wrapping
  // addition. Without items, sum and average are r0, but minimum and maximum are undefined.
  const EvalCase cases[] = {
      {R"(stringlistsize("a,,b"))", "2"},
      {R"(stringlistsize(""))", "0"},
      {R"(stringlistsize("a, ,b", ","))", "2"},
      {R"(stringlistsize("a;b c", ";"))", "2"},
      {"stringlistsize(undefined)", "error"},
      {R"(stringlistsize("a", undefined))", "error"},
      {R"(stringlistsum("1,2,3"))", "6"},
      {R"(stringlistsum("1,2.5"))", "r3.5"},
      {R"(stringlistsum(""))", "r0"},
      {R"(stringlistsum("1,x"))", "error"},
      {R"(stringlistsum("3kg"))", "r3"},
      {R"(stringlistsum("+4, -1"))", "3"},
      {R"(stringlistsum("9223372036854775807, 9223372036854775807"))", "-9223372036854775808"},
      {R"(stringlistsum("nan"))", "rNaN"},
      {R"(stringlistavg("1,2"))", "1"},
      {R"(stringlistavg("-1,-2"))", "-1"},
      {R"(stringlistavg("1.0,2"))", "r1.5"},
      {R"(stringlistavg(""))", "r0"},
      {R"(stringlistmin(""))", "undefined"},
      {R"(stringlistmax("3, 10, 2"))", "10"},
      {R"(stringlistmin("3, 10, 2"))", "2"},
      {R"(stringlistmin("3, 1e0"))", "r1"},
      {R"(stringlistmax("1, x"))", "error"},
      {"stringlistmax(5)", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinStringList, IntersectAndSubset) {
  // For the intersection an undefined argument gives undefined, yet an error beside it wins. The
  // subset test takes a single undefined argument like the empty text, which is a subset of "x".
  // The text " , " has no items either, but it is not empty and the expected answer is false.
  const EvalCase cases[] = {
      {R"(stringlistsintersect("a,b", "c,b"))", "true"},
      {R"(stringlistsintersect("a,b", "c,d"))", "false"},
      {R"(stringlistsintersect("a, ,b", " , ", ","))", "false"},  // empty items never meet
      {R"(stringlistsintersect("a", undefined))", "undefined"},
      {"stringlistsintersect(error, undefined)", "error"},
      {R"(stringlistsintersect("a", 1))", "error"},
      {R"(stringlistsintersect("a;b", "b", undefined))", "undefined"},
      {R"(stringlistsintersect("a;b", "b", ";"))", "true"},
      {R"(stringlistsintersect("a;b", "b", 2))", "error"},
      {R"(stringlistsubsetmatch("", "x"))", "true"},
      {R"(stringlistsubsetmatch(" , ", "x"))", "false"},
      {R"(stringlistsubsetmatch("a,b", "b,c,a"))", "true"},
      {R"(stringlistsubsetmatch("a,d", "b,c,a"))", "false"},
      {R"(stringlistsubsetmatch(undefined, "x"))", "true"},
      {R"(stringlistsubsetmatch("x", undefined))", "false"},
      {"stringlistsubsetmatch(undefined, undefined)", "undefined"},
      {R"(stringlistsubsetmatch("a", {"a"}))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinStringList, LongListsAgreeWithPairwiseComparison) {
  // Lists long enough to be hashed, against the answer of comparing every pair.
  std::string a, b;
  for (int i = 0; i < 20000; i++) {
    a += (i ? "," : "") + std::string("a") + std::to_string(i);
    b += (i ? "," : "") + std::string("b") + std::to_string(i);
  }
  // The only common item stands last in both lists, so neither may be left half read.
  const std::string bWithA = b + ",a19999";
  // The items are out of order and include an empty field; neither keeps the list from being a
  // subset.
  const std::string subset = "a5,a19999,,a7";
  // The table owns its expressions as std::string, since a const char* into a concatenated
  // temporary would dangle.
  const struct {
    std::string expr;
    const char* want;
  } cases[] = {
      {"stringlistsintersect(\"" + a + "\", \"" + b + "\")", "false"},
      {"stringlistsintersect(\"" + a + "\", \"" + bWithA + "\")", "true"},
      {"stringlistsubsetmatch(\"" + a + "\", \"" + b + "\")", "false"},
      {"stringlistsubsetmatch(\"" + subset + "\", \"" + a + "\")", "true"},
      {"stringlistsubsetmatch(\"" + a + "\", \"" + a + "\")", "true"},
      {"stringlistsubsetmatch(\"" + a + ",zz\", \"" + a + "\")", "false"},
      {"stringlistsintersect(\" , \", \" ," + a + "\")", "false"},
  };
  // An expression here exceeds 100,000 characters, so a failure prints only its first 80.
  for (const auto& c : cases) EXPECT_EQ(testing::ShowEval(c.expr), c.want) << c.expr.substr(0, 80);
}

}  // namespace
}  // namespace rovel
