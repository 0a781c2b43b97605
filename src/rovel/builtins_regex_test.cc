#include "rovel/builtins_regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rovel/builtins_test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::RunTable;

TEST(BuiltinRegex, Match) {
  const EvalCase cases[] = {
      {R"(regexp("^ab", "abc"))", "true"},
      {R"(regexp("^b", "abc"))", "false"},
      {R"(regexp("AB", "abc", "i"))", "true"},
      {R"(regexp("AB", "abc", "xyz"))", "false"},
      {R"(regexp("AB", "abc", undefined))", "undefined"},
      {R"(regexp("AB", "abc", 1))", "error"},
      {R"(regexp("(", "x"))", "error"},
      {R"(regexp("a", 5))", "error"},
      {R"(regexp(undefined, error))", "error"},
      {R"(regexp(undefined, "x"))", "undefined"},
      {R"(regexp("a.c", "a\nc"))", "false"},
      {R"(regexp("a.c", "a\nc", "s"))", "true"},
      {R"(regexp("^c", "ab\nc"))", "false"},
      {R"(regexp("^c", "ab\nc", "M"))", "true"},
      {R"(regexp("(?P<y>\\d+)-x", "12-x"))", "true"},
      {R"(regexp("(a)\\1", "aa"))", "error"},  // no back-references
      {R"(regexp("a"))", "error"},
      {R"(regexpmember("AB", {"abc"}, undefined))", "false"},
      {R"(regexpmember("AB", {"abc"}, "I"))", "true"},
      {R"(regexpmember("^x", {1, "xy"}))", "true"},
      {R"(regexpmember("^x", {}))", "false"},
      {R"(regexpmember("^x", "xy"))", "error"},
      {R"(regexpmember("^x", undefined))", "undefined"},
      {R"(regexpmember("[", {"x"}))", "error"},
      {R"(stringlistregexpmember("^b", "a, bc"))", "true"},
      {R"(stringlistregexpmember("^B", "a, bc", undefined, "i"))", "true"},
      {R"(stringlistregexpmember("^$", "a, ,b", ","))", "false"},  // empty items skipped
      {R"(stringlistregexpmember("c", "a;bc", ";"))", "true"},
      {R"(stringlistregexpmember("c", "a;bc", 1))", "error"},
      {R"(stringlistregexpmember("c", "a;bc", ";", 1))", "error"},
      {R"(stringlistregexpmember("c", undefined))", "undefined"},
      {R"(stringlistregexpmember("(", "a"))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinRegex, Replace) {
  const EvalCase cases[] = {
      {R"x(regexps("(a)(b)", "abab", "$2$1"))x", R"("baba")"},
      {R"x(replaceall("(a)(b)", "abab", "$2$1"))x", R"("baba")"},
      {R"x(replace("(a)(b)", "abab", "$2$1"))x", R"("$2$1ab")"},
      {R"(replace("z", "abc", "q"))", R"("abc")"},
      {R"(regexps("a*", "baaac", "-"))", R"("-b-c-")"},
      {R"(regexps("", "abc", "-"))", R"("-a-b-c-")"},
      {R"(regexps("", "é", "-"))", R"("-é-")"},  // advances by whole characters
      {R"(regexps("x", "abc", "-"))", R"("abc")"},
      {R"(regexps("^a", "aaa", "-"))", R"("-aa")"},  // ^ anchors at the text's start only
      {R"(regexps("\\ba", "a aa", "-"))", R"("- -a")"},
      {R"x(regexps("(?P<w>b)", "abc", "[${w}|$w|${1}|$0]"))x", R"("a[b|b|b|b]c")"},
      {R"x(regexps("(b)", "abc", "$1x"))x", R"("ac")"},       // the group named 1x
      {R"x(regexps("(b)", "abc", "${1}x"))x", R"("abxc")"},
      {R"x(regexps("(b)", "abc", "$$1 $ ${ $} ${1"))x", R"("a$1 $ ${ $} ${1c")"},
      {R"x(regexps("(b)|(z)", "abc", "<$2$9$99999999999999999999>"))x", R"("a<>c")"},
      {R"x(regexps("(b)", "abc", "$"))x", R"("a$c")"},
      {R"(regexps("B", "abc", "-", "i"))", R"("a-c")"},
      {R"(regexps("b", "abc", "-", undefined))", R"("a-c")"},
      {R"(regexps("b", "abc", "-", 1))", "error"},
      {R"(regexps("b", "abc"))", "error"},
      {R"(regexps(undefined, error, "x"))", "error"},
      {R"(regexps(undefined, "a", 1))", "undefined"},
      {R"(regexps("a", "a", 1))", "error"},
      {R"(regexps("(", "a", "b"))", "error"},
      {R"(replace("b", "abc", "$0", "i"))", R"("a$0c")"},
      {R"(replace("", "abc", "-"))", R"("-abc")"},
      {R"(replace(1, "abc", "-"))", "error"},
  };
  RunTable(cases);
}

// A search that scans to the end of the text every time (the `.*x` branch stays
// alive over a run of "a") ends with error once the evaluation's work is used up;
// ordinary global replacements over a long text keep their results.
TEST(BuiltinRegex, GlobalReplaceWorkIsBounded) {
  constexpr int64_t kLowWork = int64_t{1} << 20;  // about a quarter second of searching
  struct Case {
    const char* pattern;
    std::string text;
    const char* tmpl;
    std::string want;  // empty: error, with the work limit lowered to keep the test short
  };
  std::string words;
  std::string wordsOut;
  while (words.size() < (1 << 20)) {
    words += "alice job 12345 ";
    wordsOut += "alice job # ";
  }
  std::string letters;
  std::string lettersOut;
  for (int i = 0; i < 200000; i++) {
    letters += static_cast<char>('a' + i % 26);
    lettersOut += i % 26 == 0 ? "A" : std::string(1, static_cast<char>('a' + i % 26));
  }
  const Case cases[] = {
      {"[0-9]+", words, "#", wordsOut},
      {"a", letters, "A", lettersOut},
      {"(b)(c)", "xbcybc", "$2$1", "xcbycb"},
      {".*x|a", std::string(160000, 'a'), "b", ""},
      {".*x|a", std::string(10, 'a') + "x" + std::string(20, 'a'), "-", std::string(20, '-') + "-"},
  };
  for (const Case& c : cases) {
    SetEvalWorkLimit(c.want.empty() ? kLowWork : kDefaultEvalWorkLimit);
    Evaluator ev;
    std::vector<Value> args = {NewStringValue(c.pattern), NewStringValue(c.text), NewStringValue(c.tmpl)};
    Value r = ev.RecoverCyclic([&] { return BuiltinRegexps(ev, args); });
    if (c.want.empty()) {
      EXPECT_TRUE(r.IsError()) << c.pattern;
      EXPECT_TRUE(ev.workExhausted()) << c.pattern;
    } else {
      ASSERT_TRUE(r.IsString()) << c.pattern;
      EXPECT_EQ(r.StringView(), c.want) << c.pattern;
      EXPECT_FALSE(ev.workExhausted()) << c.pattern;
    }
  }
  // Through the whole evaluation: the error value, not an abort.
  SetEvalWorkLimit(kLowWork);
  const std::string expr = "replaceall(\".*x|a\", strcat(" + [] {
    std::string a = "\"" + std::string(4000, 'a') + "\"";
    std::string s = a;
    for (int i = 0; i < 39; i++) s += ", " + a;
    return s;
  }() + "), \"b\")";
  EXPECT_EQ(testing::ShowEval(expr), "error");
  SetEvalWorkLimit(kDefaultEvalWorkLimit);
}

TEST(BuiltinRegex, CacheEmptiesAtLimit) {
  // Fill the cache to its limit with distinct patterns, then one more.
  for (int i = 0; i < kRegexpCacheLimit + 8; i++) {
    ASSERT_TRUE(compileRegexpCached("^limit" + std::to_string(i) + "$").has_value());
  }
  EXPECT_LE(RegexpCacheSize(), kRegexpCacheLimit);
  EXPECT_GE(RegexpCacheSize(), 1);
  // Results stay right across the emptying, and a cached failure stays a failure.
  EXPECT_EQ(testing::ShowEval(R"(regexp("^limit7$", "limit7"))"), "true");
  EXPECT_FALSE(compileRegexpCached("(").has_value());
  EXPECT_FALSE(compileRegexpCached("(").has_value());
}

TEST(BuiltinRegex, CacheBoundsBytes) {
  // Large failing patterns (their error texts quote them) and large good ones.
  for (int i = 0; i < 20; i++) {
    std::string bad = "(" + std::to_string(i) + std::string(4 << 20, 'a');
    EXPECT_FALSE(compileRegexpCached(bad).has_value());
    std::string good = std::to_string(i) + std::string(64 << 10, 'b');
    EXPECT_TRUE(compileRegexpCached(good).has_value());
    EXPECT_LE(RegexpCacheBytes(), kRegexpCacheBytes);
  }
  // One entry over the whole budget is compiled but not kept.
  std::string huge(kRegexpCacheBytes, 'c');
  EXPECT_FALSE(compileRegexpCached("(" + huge).has_value());
  EXPECT_LE(RegexpCacheBytes(), kRegexpCacheBytes);
  EXPECT_FALSE(compileRegexpCached("(").has_value());
  EXPECT_EQ(testing::ShowEval(R"(regexp("^b+$", "bbb"))"), "true");
}

TEST(BuiltinRegex, CacheFromManyThreads) {
  // Every thread compiles an overlapping set of patterns well past the limit, so
  // hits, inserts and emptying race; each result must still be right.
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 600; i++) {
        int k = (i * 7 + t * 131) % 1500;
        std::string p = "^t" + std::to_string(k) + "$";
        auto re = compileRegexpCached(p);
        if (!re.has_value()) {
          wrong[static_cast<size_t>(t)]++;
          continue;
        }
        Evaluator ev;
        std::vector<Value> args = {NewStringValue(p), NewStringValue("t" + std::to_string(k))};
        Value r = BuiltinRegexp(ev, args);
        if (!r.IsBool() || r.intVal != 1) wrong[static_cast<size_t>(t)]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_LE(RegexpCacheSize(), kRegexpCacheLimit + 8);  // at most a few racing inserts over
}

}  // namespace
}  // namespace rovel
