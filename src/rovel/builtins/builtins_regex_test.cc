#include "rovel/builtins/builtins_regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rovel/builtins/builtins_test_util.h"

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

// What a pattern's text is charged before it is compiled, beyond its bytes:
// classes, escapes, Unicode classes and the copies a counted repetition makes.
TEST(BuiltinRegex, ParseWorkReadsThePattern) {
  const struct {
    const char* pattern;
    int64_t extra;
  } cases[] = {
      {"abc", 0},
      {"[a-z]+", 64},
      {"\\d+", 16},
      {"\\pL", 16 + 1024},
      {"\\PL", 16 + 1024},
      {"\\\\pL", 16},  // an escaped backslash, then the letters pL
      {"[\\p{Greek}]", 64 + 16 + 1024},
      {"a{3}", 3},
      {"a{3,}", 3},
      {"a{2,1000}", 1000},
      {"a{5000}", 1000},  // refused by the engine; never more than its largest count
      {"a{,5}", 0},       // a literal brace
      {"a{3", 0},
      {"a{3,x}", 0},
      {"\\{3}", 16},
      {"", 0},
  };
  for (const auto& c : cases) {
    const std::string_view p = c.pattern;
    EXPECT_EQ(RegexpParseWork(p) - 2 * static_cast<int64_t>(p.size()), c.extra) << p;
  }
}

// An evaluation that compiles one large pattern after another ends with error
// once its work is used up, and a pattern whose text alone would take more than
// the work left is not compiled at all; ordinary patterns, many distinct ones
// or a long alternation, keep their results.
TEST(BuiltinRegex, CompilationWorkIsBounded) {
  constexpr int64_t kLowWork = int64_t{1} << 22;  // a few of the large patterns below
  auto unicodeClasses = [](int n) {
    std::string p;
    for (int i = 0; i < n; i++) p += "\\\\pL";  // \pL once the literal is read
    return p;
  };
  // Each term compiles a distinct pattern of 300 Unicode classes, which RE2 takes
  // a few hundred milliseconds to build; none matches "x".
  std::string hostile;
  for (int i = 0; i < 40; i++) {
    if (i > 0) hostile += " || ";
    hostile += "regexp(strcat(\"" + unicodeClasses(300) + "\", \"#" + std::to_string(i) + "\"), \"x\")";
  }
  SetEvalWorkLimit(kLowWork);
  {
    Evaluator ev;
    auto e = testing::ParseE(hostile);
    Value r = ev.RecoverCyclic([&] { return ev.Evaluate(e); });
    EXPECT_TRUE(r.IsError()) << r.String();
    EXPECT_TRUE(ev.workExhausted());
  }
  // Charged before the engine starts: nothing is compiled or cached.
  std::string bigText;
  for (int i = 0; i < 5000; i++) bigText += "\\pL";
  EXPECT_GT(RegexpParseWork(bigText), kLowWork);
  const int64_t cached = RegexpCacheSize();
  EXPECT_EQ(testing::ShowEval("regexp(\"" + unicodeClasses(5000) + "\", \"x\")"), "error");
  EXPECT_EQ(RegexpCacheSize(), cached);
  SetEvalWorkLimit(kDefaultEvalWorkLimit);

  std::string many = "member(false, {";
  for (int i = 0; i < 1000; i++) {
    if (i > 0) many += ", ";
    many += R"(regexp("^job)" + std::to_string(i) + R"([0-9]*@submit0[12]\\.example\\.org$", "job)" +
            std::to_string(i) + R"(7@submit01.example.org"))";
  }
  many += "})";
  std::string names;
  for (int i = 0; i < 10000; i++) names += (i > 0 ? "|" : "") + std::string("user") + std::to_string(i);
  const std::string alternation = "regexp(\"^(" + names + ")$\", \"user9876\")";
  const testing::EvalCase ordinary[] = {
      {many.c_str(), "false"},
      {alternation.c_str(), "true"},
      {R"(regexp("^\\p{Lu}\\pL{2,30}$", "Élodie"))", "true"},
      {R"(regexps("(?i)[a-z]{2,8}", "Alice and Bob", "<$0>"))", R"("<Alice> <and> <Bob>")"},
  };
  testing::RunTable(ordinary);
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

// A query that builds a new pattern for every row (a flood of distinct texts,
// many times the cache's size) must not push out the pattern another query uses
// on every row: that one is compiled once, and the flood's own patterns once each.
TEST(BuiltinRegex, HotPatternSurvivesAFloodOfDistinctPatterns) {
  std::string hot = "^(";
  while (hot.size() < 800) hot += "node" + std::to_string(hot.size()) + "|";
  hot += "slot1)@submit01\\.example\\.org$";
  const std::string hotCall = "regexp(\"" + hot + "\", \"slot1@submit01.example.org\")";
  ASSERT_EQ(testing::ShowEval(hotCall), "true");
  // A flood of distinct patterns, with a pattern in steady use between them, as
  // a concurrent query would use it: the flood's each compiled once, and the
  // steady one once in all.
  const int64_t atStart = RegexpCompiles();
  std::thread flood([] {
    for (int i = 0; i < 4 * kRegexpCacheLimit; i++) {
      ASSERT_TRUE(compileRegexpCached("^flood" + std::to_string(i) + "$").has_value());
      if (i % 64 == 0) {
        ASSERT_TRUE(compileRegexpCached("(?i)^keepme[0-9]+$").has_value());
      }
    }
  });
  flood.join();
  EXPECT_EQ(RegexpCompiles() - atStart, 4 * kRegexpCacheLimit + 1)
      << "a pattern in steady use was dropped by the flood";
  EXPECT_LE(RegexpCacheSize(), kRegexpCacheLimit);
  // The same text met row after row on one thread compiles once.
  const int64_t before = RegexpCompiles();
  for (int row = 0; row < 1000; row++) ASSERT_EQ(testing::ShowEval(hotCall), "true");
  EXPECT_LE(RegexpCompiles() - before, 1);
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
