/*
 * Tests the tokenizer, the query parser and the matcher directly, and textmatch and textmatchall
 * through expression tables. The last test compares MatchTokens with NaiveTermMatches, a plain
 * search that shares no code with it, on random phrases and lists. It then runs long repetitive
 * phrases through the parser and Match.
 */
#include "rovel/builtins/builtins_textsearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rovel/builtins/builtins_test_util.h"

namespace rovel {
namespace {

using testing::EvalCase;
using testing::RunTable;
using Tokens = std::vector<std::string>;

TEST(BuiltinTextSearch, Tokens) {
  // The underscore separates like punctuation, while digits and letters join into one token.
  EXPECT_EQ(TextTokens("Hello, World! x_y 42ab"), (Tokens{"hello", "world", "x", "y", "42ab"}));
  EXPECT_EQ(TextTokens("Ünïcödé straße"), (Tokens{"ünïcödé", "straße"}));
  EXPECT_EQ(TextTokens(""), Tokens{});
  // The literal is in two pieces because "b" would otherwise be read as another hex digit of \xFF.
  EXPECT_EQ(TextTokens("a\xFF" "b\xC3"), (Tokens{"a", "b"}));  // invalid bytes separate
  EXPECT_EQ(TextTokens("x\xE2\x80\x94y"), (Tokens{"x", "y"}));  // an em dash separates

  // The six letters past the limit are lost, not returned as a second token.
  EXPECT_EQ(TextTokens(std::string(70, 'a')), Tokens{std::string(64, 'a')});
  std::string two, three;
  // The first text has 80 bytes and byte 64 starts a character, so 64 bytes remain. The second has
  // 90 and byte 64 falls inside the 22nd letter, so only 21 letters, 63 bytes, remain.
  for (int i = 0; i < 40; i++) two += "\xC3\xA9";       // é
  for (int i = 0; i < 30; i++) three += "\xE4\xB8\x80";  // a CJK letter
  Tokens t = TextTokens(two);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].size(), 64u);
  t = TextTokens(three);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].size(), 63u);

  // A lower-case ASCII token is handed over as a view of the input.
  std::string_view in = "abc DEF";
  // Addresses are kept rather than text, since only an equal address shows that nothing was
  // copied.
  std::vector<const char*> where;
  TextTokenize(in, [&](std::string_view tok) {
    where.push_back(tok.data());
    return false;  // stops after the first
  });
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(where[0], in.data());
}

TEST(BuiltinTextSearch, Query) {
  TextQuery q = ParseTextQuery(R"(foo -bar "baz qux" pre*)");
  ASSERT_EQ(q.Terms.size(), 4u);
  EXPECT_EQ(q.Terms[0].Tokens, Tokens{"foo"});
  EXPECT_TRUE(q.Terms[1].Negate);
  EXPECT_EQ(q.Terms[2].Tokens, (Tokens{"baz", "qux"}));
  EXPECT_TRUE(q.Terms[3].Prefix);
  EXPECT_FALSE(q.Terms[2].Prefix);
  TextRequired r = q.Required();
  // The negated "bar" is in neither list, as a matching record must not hold it.
  EXPECT_EQ(r.exact, (Tokens{"foo", "baz", "qux"}));
  EXPECT_EQ(r.prefix, Tokens{"pre"});

  EXPECT_TRUE(ParseTextQuery("-").Terms.empty());
  // A dash followed by a blank is skipped and does not negate the word after it.
  q = ParseTextQuery("- foo");
  ASSERT_EQ(q.Terms.size(), 1u);
  EXPECT_FALSE(q.Terms[0].Negate);
  q = ParseTextQuery("\"unclosed phrase");
  ASSERT_EQ(q.Terms.size(), 1u);
  EXPECT_EQ(q.Terms[0].Tokens, (Tokens{"unclosed", "phrase"}));
  EXPECT_TRUE(ParseTextQuery("***").Terms.empty());
  // Quotes also end a bare word, so three terms come out without a blank between them.
  q = ParseTextQuery("co-op\"a b*  \"x");
  ASSERT_EQ(q.Terms.size(), 3u);
  EXPECT_EQ(q.Terms[0].Tokens, (Tokens{"co", "op"}));
  EXPECT_TRUE(q.Terms[1].Prefix);  // trailing blanks inside the phrase are ignored
  q = ParseTextQuery("-a -b");
  EXPECT_FALSE(q.HasPositive());
  // The text holds neither "a" nor "b", so both negations are met, and still a query of negations
  // alone matches nothing.
  std::string_view none[] = {"c"};
  EXPECT_FALSE(q.Match(none));
}

TEST(BuiltinTextSearch, TextMatch) {
  // Separate words may stand in any order and in different list elements; a phrase needs
  // neighbours within one element. The number 7 in the list is passed over, but a number in place
  // of the whole text or query is an error.
  const EvalCase cases[] = {
      {R"(textmatch("The quick brown fox", "quick fox"))", "true"},
      {R"(textmatch("The quick brown fox", "\"brown quick\""))", "false"},
      {R"(textmatch("The quick brown fox", "\"QUICK brown\""))", "true"},
      {R"(textmatch("The quick brown fox", "qu*"))", "true"},
      {R"(textmatch("The quick brown fox", "\"brown f*\""))", "true"},
      {R"(textmatch("The quick brown fox", "quick -fox"))", "false"},
      {R"(textmatch("The quick brown fox", "quick -cat"))", "true"},
      {R"(textmatch("a", "-b"))", "false"},
      {R"(textmatch("a", ""))", "false"},
      {R"(textmatch({"alpha beta", 7, "gamma"}, "beta gamma"))", "true"},
      {R"(textmatch({"alpha beta", "gamma"}, "\"beta gamma\""))", "false"},
      {R"(textmatch({}, "a"))", "false"},
      {"textmatch(undefined, error)", "undefined"},
      {R"(textmatch(error, undefined))", "undefined"},
      {R"(textmatch(error, "x"))", "error"},
      {R"(textmatch("x", 5))", "error"},
      {R"(textmatch(5, "x"))", "error"},
      {R"(textmatch("x"))", "error"},
  };
  RunTable(cases);
}

TEST(BuiltinTextSearch, TextMatchAll) {
  auto rec = testing::Record(
      R"([_velmar_privKey = "secret x"; A = strcat("y", ""); B = "Hello there"; C = 3])");
  const EvalCase cases[] = {
      {R"(textmatchall("x"))", "false"},      // only in a private attribute
      {R"(textmatchall("y"))", "false"},      // not a string literal
      {R"(textmatchall("hello"))", "true"},
      {R"(textmatchall("hello -there"))", "false"},
      {R"(textmatchall("-nothing"))", "false"},
      {R"(textmatchall(strcat("he", "l*")))", "true"},
      {"textmatchall(undefined)", "undefined"},
      {"textmatchall(3)", "error"},
      {R"(textmatchall("a", "b"))", "error"},
  };
  RunTable(cases, rec.get());
  EXPECT_EQ(testing::ShowEval(R"(textmatchall("hello"))"), "false");  // no record
  // Only B is left: the first attribute is private, A is a call and C is a number.
  std::vector<std::string_view> f = TextFieldsOf(rec.get());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], "Hello there");
  EXPECT_TRUE(TextFieldsOf(nullptr).empty());
}

// Whether the term occurs, by trying every position.
bool NaiveTermMatches(const TextTerm& t, const std::vector<Tokens>& lists) {
  const size_t k = t.Tokens.size();
  for (const Tokens& toks : lists) {
    // Written as p + k <= size because size - k would wrap for a list shorter than the phrase.
    for (size_t p = 0; p + k <= toks.size(); p++) {
      bool all = true;
      for (size_t i = 0; i < k && all; i++) {
        all = t.Prefix && i + 1 == k ? toks[p + i].starts_with(t.Tokens[i]) : toks[p + i] == t.Tokens[i];
      }
      if (all) return true;
    }
  }
  return false;
}

TEST(BuiltinTextSearch, PhrasesAgreeWithTryingEveryPosition) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(77);
  // The words begin one another, so prefix and exact matches give different answers, and so few
  // words repeat often enough to exercise the fallback. Phrases draw on the first three; "abc"
  // occurs only in the lists.
  const char* words[] = {"a", "ab", "b", "abc"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; round++) {
    TextTerm t;
    t.Prefix = pick(2) == 0;
    for (size_t i = 0, n = 1 + pick(5); i < n; i++) t.Tokens.push_back(words[pick(3)]);
    std::vector<Tokens> lists(1 + pick(2));
    for (Tokens& l : lists) {
      // A list gets 0 to 11 tokens and a phrase 1 to 5, so empty lists and lists shorter than the
      // phrase occur too.
      for (size_t i = 0, n = pick(12); i < n; i++) l.push_back(words[pick(4)]);
    }
    TextQuery q;
    // The term goes in without the parser and is not negated, so MatchTokens returns just whether
    // it was found.
    q.Terms.push_back(t);
    ASSERT_EQ(q.MatchTokens(lists), NaiveTermMatches(t, lists)) << round;
  }
  // A long phrase that misses on its last word, over a long text of its first.
  std::string text, phrase;
  for (int i = 0; i < 20000; i++) text += "word ";
  // Trying every position would cost about 15,000 starts of 5,000 comparisons each, some 75
  // million; the fallback table keeps the work linear.
  for (int i = 0; i < 5000; i++) phrase += "word ";
  const std::string withEnd = text + "miss";
  // These views point into text and withEnd, which must not change from here on.
  const std::string_view plain[] = {text};
  const std::string_view ending[] = {withEnd};
  EXPECT_FALSE(ParseTextQuery("\"" + phrase + "miss\"").Match(plain));
  EXPECT_TRUE(ParseTextQuery("\"" + phrase + "wo*\"").Match(plain));
  // The only occurrence ends on the last token, so it is reached only after thousands of
  // fallbacks.
  EXPECT_TRUE(ParseTextQuery("\"" + phrase + "miss\"").Match(ending));
}

}  // namespace
}  // namespace rovel
