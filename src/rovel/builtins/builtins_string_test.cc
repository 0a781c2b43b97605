/*
 * Checks the string built-ins by their visible results. Most tests list expressions with the text
 * expected for each and hand the table to RunTable; byte sequences awkward in a literal, and
 * checks on shared storage, build values and call applyBuiltin instead. The last test evaluates
 * through ShowEval, first under the default value size limit and then under one of 100 bytes set
 * by SizeLimit, and takes in replaceall, regexps, replace and string as well.
 */
#include "rovel/builtins/builtins_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/builtins/builtins_case.h"
#include "rovel/builtins/builtins_test_util.h"
#include "rovel/functions.h"
#include "rovel/limits.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::RunTable;

// The built-in applied to one string holding `bytes` (for texts a literal cannot
// spell); the bytes of the string result.
std::string ApplyToBytes(std::string_view name, std::string_view bytes) {
  Evaluator ev;
  std::vector<Value> args = {NewStringValue(bytes)};
  Value r = applyBuiltin(ev, name, args);
  // A fatal assertion would need a void function, so a wrong kind is reported here and the test
  // goes on.
  EXPECT_TRUE(r.IsString()) << name;
  // The bytes are copied out because the view depends on `r`, which ends with this call.
  return std::string(r.StringView());
}

TEST(BuiltinString, Strcat) {
  // The first undefined or error from the left decides, so the two orders of the same pair give
  // different results. The row for -INF uses R"x(...)x" because its expected text contains the
  // characters that would close a plain raw string.
  const EvalCase cases[] = {
      {R"(strcat("x", 1.5))", R"("x1.500000000000000E+00")"},
      {R"(strcat("a", true, 3))", R"("atrue3")"},
      {"strcat()", R"("")"},
      {R"(strcat("a", [b = 1]))", "error"},
      {R"(strcat("a", undefined))", "undefined"},
      {"strcat(undefined, error)", "undefined"},
      {"strcat(error, undefined)", "error"},
      {R"(StrCat("a", "b"))", R"("ab")"},
      {R"(strcat("l", {1, "a"}))", R"("l{ 1,\"a\" }")"},
      {"strcat(-0.0, 0.0)", R"("-0.00.0")"},
      {R"(strcat(real("-INF")))", R"x("real(\"-INF\")")x"},
      {"strcat(-9223372036854775807 - 1)", R"("-9223372036854775808")"},
  };
  RunTable(cases);
}

TEST(BuiltinString, Substr) {
  // Undefined wins here whatever its position, unlike in strcat. Numbers that reach past either
  // end are clamped: a length of -100 would leave a negative count and is held at zero.
  const EvalCase cases[] = {
      {R"(substr("abcdef", -2))", R"("ef")"},
      {R"(substr("abcdef", 1, -2))", R"("bcd")"},
      {R"(substr("abc", 5))", R"("")"},
      {R"(substr("abc", 1, 0))", R"("")"},
      {R"(substr("abcdef", 2, 2))", R"("cd")"},
      {R"(substr("abcdef", 2, 100))", R"("cdef")"},
      {R"(substr("abcdef", -100))", R"("abcdef")"},
      {R"(substr("abcdef", 2, -100))", R"("")"},
      {R"(substr("héllo", 1, 2))", "\"\xC3\xA9\""},  // bytes, not characters
      {"substr(undefined, error)", "undefined"},
      {R"(substr("abc", error))", "error"},
      {R"(substr("abc", 1, undefined))", "undefined"},
      {R"(substr("abc", 1.0))", "error"},
      {R"(substr("abc", 1, "2"))", "error"},
      {"substr(1, 1)", "error"},
      {R"(substr("abc"))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinString, Size) {
  const EvalCase cases[] = {
      {R"(size("héllo"))", "6"},  {"size({1, 2, 3})", "3"}, {"size([a = 1])", "error"},
      {"size(undefined)", "undefined"}, {"size(error)", "error"}, {"size(1)", "error"},
      {R"(size(""))", "0"},       {"size({})", "0"},
  };
  RunTable(cases);
}

TEST(BuiltinString, CaseMapping) {
  // Values that are not strings are mapped through their text, so the exponent letter of 1.5 turns
  // to lower case, and in the list both the quoted "A" and the bare name B change.
  const EvalCase cases[] = {
      {R"(tolower("ABC def"))", R"("abc def")"},
      {R"(toupper("abc DEF"))", R"("ABC DEF")"},
      {"toupper(true)", R"("TRUE")"},
      {"tolower(1.5)", R"("1.500000000000000e+00")"},
      {R"(tolower({"A", B}))", R"("{ \"a\",b }")"},
      {"tolower(undefined)", "undefined"},
      {"tolower(error)", "error"},
      {"toupper([a = 1])", "error"},
  };
  RunTable(cases);
  // Unicode simple mappings, a length change, and bytes that are not UTF-8.
  EXPECT_EQ(ApplyToBytes("tolower", "\xC3\x80\xC3\x89"), "\xC3\xA0\xC3\xA9");  // ÀÉ
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
  // and e and E are hex digits.
  EXPECT_EQ(ApplyToBytes("toupper", "stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");   // ß has no simple upper case
  EXPECT_EQ(ApplyToBytes("tolower", "\xC4\xB0X"), "ix");                        // İ is 2 bytes, i one
  EXPECT_EQ(ApplyToBytes("toupper", "\xFF" "a"), "\xFF" "A");
  EXPECT_EQ(ApplyToBytes("toupper", "a\xED\xA0\x80" "b"), "A\xED\xA0\x80" "B");  // a surrogate is invalid
  EXPECT_EQ(ApplyToBytes("toupper", "\xC3" "a"), "\xC3" "A");                    // truncated sequence
  EXPECT_EQ(ApplyToBytes("toupper", "\xE0\x80\xAF" "a"), "\xE0\x80\xAF" "A");    // overlong form
  EXPECT_EQ(toLowerKeepBytes("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");           // Deseret, 4 bytes
}

TEST(BuiltinString, Join) {
  // An undefined item leaves no gap and no extra separator. {1} given beside another item is
  // joined as its text, while a list in last place of two arguments is opened: join(1, {2, 3})
  // puts the text "1" between 2 and 3.
  const EvalCase cases[] = {
      {R"(join(",", {"a", undefined, "b"}))", R"("a,b")"},
      {R"(join({"a", "b"}))", R"("ab")"},
      {R"(join(",", "a", "b"))", R"("a,b")"},
      {"join(undefined, {})", "undefined"},
      {R"(join(",", {}))", R"("")"},
      {R"(join(",", {undefined}))", "undefined"},
      {R"(join(undefined, "a", "b"))", R"("ab")"},
      {R"(join(", ", {1, 2.5, true}))", R"("1, 2.500000000000000E+00, true")"},
      {R"(join(1, {2, 3}))", R"("213")"},
      {R"(join(",", "a", {1}))", R"("a,{ 1 }")"},
      {R"(join(",", {"a"}, "b"))", R"("{ \"a\" },b")"},
      {R"(join(","))", R"("")"},
      {"join(undefined)", "undefined"},
      {"join(error)", "error"},
      {R"(join(",", error))", "error"},
      {R"(join(error, "a", "b"))", "error"},
      {R"(join(",", "a", error))", "error"},
      {R"(join(",", {"a", error}))", "error"},
      {R"(join(",", [a = 1]))", "error"},
      {R"(join([a = 1], {"x"}))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinString, Split) {
  // In "a, ,b" the run between the letters holds two commas, which make one empty item; in "a, b"
  // one comma and a blank make none. With ";" as the delimiter the blank is ordinary text, so " c"
  // keeps it.
  const EvalCase cases[] = {
      {R"(split("a, ,b"))", R"(["a" "" "b"])"},
      {R"(split("a;b; c", ";"))", R"(["a" "b" " c"])"},
      {R"(split("a, b"))", R"(["a" "b"])"},
      {R"(split("a,,b"))", R"(["a" "" "b"])"},
      {R"(split(",a"))", R"(["a"])"},
      {R"(split("a,"))", R"(["a"])"},
      {R"(split(",,a"))", R"(["" "a"])"},
      {R"(split(""))", "[]"},
      {"split(\"a b\\tc\\r\\nd\")", R"(["a" "b" "c" "d"])"},
      {R"(split("x--y", "-"))", R"(["x" "" "y"])"},
      {R"(split("a,b", ""))", R"(["a,b"])"},
      {"split(undefined)", "error"},
      {R"(split("a", 1))", "error"},
      {R"(split("a", undefined))", "error"},
      {"split(1)", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinString, SplitNames) {
  // Undefined gives an error here, not undefined, because both built-ins accept nothing but a
  // string.
  const EvalCase cases[] = {
      {R"(splitusername("a@b@c"))", R"(["a" "b@c"])"},
      {R"(splitusername("abc"))", R"(["abc" ""])"},
      {R"(splitusername("@"))", R"(["" ""])"},
      {R"(splitslotname("slot1"))", R"(["" "slot1"])"},
      {R"(splitslotname("slot1@host"))", R"(["slot1" "host"])"},
      {"splitusername(undefined)", "error"},
      {"splitslotname(1)", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinString, Compare) {
  // "a" is 97 and "B" 66, so strcmp gives 1; folded, "B" becomes 98 and stricmp gives -1. The
  // first byte of é is 0xC3, or 195, above the 122 of "z".
  const EvalCase cases[] = {
      {R"(strcmp("a", "B"))", "1"},
      {R"(stricmp("a", "B"))", "-1"},
      {R"(strcmp("ab", "abc"))", "-1"},
      {R"(strcmp("abc", "abc"))", "0"},
      {R"(stricmp("ABC", "abc"))", "0"},
      {R"(stricmp("abc", "ABD"))", "-1"},
      {R"(strcmp("é", "z"))", "1"},  // bytes compare unsigned
      {R"(stricmp("ÀB", "àb"))", "0"},
      {R"(stricmp("İ", "i"))", "0"},
      {R"(strcmp(1, "1"))", "0"},
      {R"(strcmp(true, "true"))", "0"},
      {R"(strcmp({1}, "{ 1 }"))", "0"},
      {"strcmp(error, undefined)", "undefined"},
      {"strcmp(undefined, error)", "undefined"},
      {R"(strcmp("a", error))", "error"},
      {R"(strcmp("a", [x = 1]))", "error"},
      {R"(stricmp([x = 1], "a"))", "error"},
  };
  RunTable(cases);
  // An invalid byte stays itself and orders by its value.
  Evaluator ev;
  std::vector<Value> args = {NewStringValue("\xFF" "A"), NewStringValue("\xFF" "a")};
  EXPECT_EQ(applyBuiltin(ev, "stricmp", args).String(), "0");
  args = {NewStringValue("\xFE"), NewStringValue("\xC3\xA0")};
  EXPECT_EQ(applyBuiltin(ev, "stricmp", args).String(), "1");
}

// Offsets and lengths at the ends of the range, and results that share their
// argument's bytes.
TEST(BuiltinString, RangeEdges) {
  // The low 32 bits are taken as a signed number: 4294967298 is 2^32 + 2 and acts as 2, while the
  // largest 64-bit integer acts as -1. The smallest acts as 0, so the whole string comes back.
  const EvalCase cases[] = {
      {R"(substr("abcdef", 4294967297))", R"("bcdef")"},  // low 32 bits: 1
      {R"(substr("abcdef", 4294967295))", R"("f")"},      // low 32 bits: -1
      {R"(substr("abcdef", 1, 4294967298))", R"("bc")"},
      {R"(substr("abcdef", 2147483647))", R"("")"},
      {R"(substr("abcdef", -2147483647 - 1))", R"("abcdef")"},
      {R"(substr("abcdef", 1, -2147483647 - 1))", R"("")"},
      {R"(substr("abcdef", -9223372036854775807 - 1))", R"("abcdef")"},
      {R"(substr("abcdef", 9223372036854775807, 9223372036854775807))", R"("")"},  // -1, -1
  };
  RunTable(cases);
  Evaluator ev;
  Value s = NewStringValue(std::string(100, 'x') + "@host");
  std::vector<Value> args = {s, NewIntValue(10), NewIntValue(5)};
  Value sub = applyBuiltin(ev, "substr", args);
  // Comparing addresses proves that the slice shares the argument's storage; equal text alone
  // would not show it.
  EXPECT_EQ(sub.StringView().data(), s.StringView().data() + 10);
  args = {s};
  Value parts = applyBuiltin(ev, "splitusername", args);
  ASSERT_TRUE(parts.IsList());
  // The '@' is at index 100, so the second part starts at 101.
  EXPECT_EQ(parts.listData()->vals[1].StringView().data(), s.StringView().data() + 101);
}

}  // namespace
}  // namespace rovel

namespace rovel {
namespace {

using testing::ShowEval;

// Lowers the value size limit for one test and puts the default back.
struct SizeLimit {
  explicit SizeLimit(int64_t n) { SetMaxValueBytes(n); }
  // Runs on each way out of the test, so a later test does not inherit the small limit. It puts
  // back the default and not the value found before, so one guard inside another would lift the
  // outer limit early.
  ~SizeLimit() { SetMaxValueBytes(kDefaultMaxValueBytes); }
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(BuiltinLimits, ValuesPastTheSizeLimitAreError) {
  // Twelve nested replaceall of a few hundred bytes would build 732 MB.
  std::string e = "\"" + std::string(300, 'y') + "\"";
  for (int i = 0; i < 12; i++) e = "replaceall(\"\", " + e + ", \"yyyy\")";
  EXPECT_EQ(ShowEval(e), "error");
  // A 1 MB separator over 1,000 items.
  auto r = testing::Record("[sep = \"" + std::string(1 << 20, 's') + "\"; l = {" + [] {
    std::string items;
    for (int i = 0; i < 1000; i++) items += (i ? ",\"x\"" : "\"x\"");
    return items;
  }() + "}]");
  // A thousand items need 999 separators, about 1,047.5 million bytes.
  EXPECT_EQ(ShowEval("join(sep, l)", r.get()), "error");
  EXPECT_EQ(ShowEval("size(join(sep, \"a\", \"b\"))", r.get()), std::to_string((1 << 20) + 2));

  // Set after the checks above, whose 1 MB separator would not fit under 100 bytes, and in force
  // until the test ends.
  SizeLimit limit(100);
  // Several rows pair a result on or just below 100 bytes with one above it. A list's text counts
  // its braces, blanks, quotes and comma: two 45-letter strings make 2 + 47 + 1 + 47 + 2 = 99, and
  // 45 with 47 letters makes 101. 33 copies of U+023A grow from 66 bytes to 99; 34 would need 102.
  const struct {
    std::string expr, want;
  } cases[] = {
      // strcat: at the limit, one byte over, chains doubling a value.
      {"size(strcat(\"" + std::string(60, 'a') + "\", \"" + std::string(40, 'b') + "\"))", "100"},
      {"strcat(\"" + std::string(60, 'a') + "\", \"" + std::string(41, 'b') + "\")", "error"},
      {"strcat(strcat(strcat(\"" + std::string(20, 'a') + "\", \"" + std::string(20, 'a') + "\"), \"" +
           std::string(40, 'a') + "\"), \"" + std::string(40, 'a') + "\")",
       "error"},
      {"size(strcat({\"" + std::string(45, 'a') + "\", \"" + std::string(45, 'a') + "\"}))", "99"},
      {"size(strcat({\"" + std::string(45, 'a') + "\", \"" + std::string(47, 'a') + "\"}))", "error"},
      // join: separator and items.
      {"size(join(\"" + std::string(50, '-') + "\", \"" + std::string(25, 'a') + "\", \"" +
           std::string(25, 'b') + "\"))",
       "100"},
      {"join(\"" + std::string(50, '-') + "\", \"" + std::string(25, 'a') + "\", \"" + std::string(26, 'b') +
           "\")",
       "error"},
      {"join(\"" + std::string(50, '-') + "\", {\"a\", \"b\", \"c\"})", "error"},
      // regexps / replaceall templates, replace.
      {"size(regexps(\"a+\", \"" + std::string(50, 'a') + "\", \"$0$0\"))", "100"},
      {"regexps(\"a+\", \"" + std::string(50, 'a') + "\", \"$0$0$0\")", "error"},
      {"regexps(\"a\", \"" + std::string(50, 'a') + "\", \"xyz\")", "error"},
      {"size(replaceall(\"a\", \"" + std::string(50, 'a') + "\", \"xy\"))", "100"},
      {"replaceall(\"\", \"" + std::string(50, 'a') + "\", \"yy\")", "error"},
      {"replace(\"a\", \"abc\", \"" + std::string(99, 'r') + "\")", "error"},
      {"size(replace(\"a\", \"abc\", \"" + std::string(98, 'q') + "\"))", "100"},
      // The text of a list value.
      {"string(split(\"" + std::string(60, 'a') + " " + std::string(60, 'b') + "\"))", "error"},
      {"string(split(\"ab cd\"))", "\"{ \\\"ab\\\",\\\"cd\\\" }\""},
      // Case mapping that grows a string: U+023A (2 bytes) lower-cases to U+2C65 (3).
      {"size(tolower(\"" + Repeat("\u023A", 33) + "\"))", "99"},
      {"size(tolower(\"" + Repeat("\u023A", 33) + "a\"))", "100"},
      {"tolower(\"" + Repeat("\u023A", 34) + "\")", "error"},
      {"size(toupper(\"" + Repeat("\u2C65", 33) + "\"))", "66"},  // and back: shrinks
  };
  for (const auto& c : cases) EXPECT_EQ(ShowEval(c.expr), c.want) << c.expr.substr(0, 120);
}

}  // namespace
}  // namespace rovel
