/*
 * Checks how a constraint text is read for an equality between the key attribute and a string
 * literal, and when such a read can be answered by key. KeyEqualityText accepts the equality
 * alone, while KeyConjunct also finds it among && terms and reports further conditions through a
 * non-null Where. That Where goes on to LocalWhereWhy, which judges the expression, and to
 * ReadsOnlyLiterals, which judges one record against it. keyProof keeps state between calls: it
 * needs a Cursor before candidates answers, and upsert and erase then change the answer.
 */
#include "repl/exec/keyread.h"

#include <gtest/gtest.h>

#include "rovel/text.h"

namespace repl {
namespace {

TEST(KeyEqualityText, Shapes) {
  struct Case {
    const char* where;
    std::optional<std::string> text;
  };
  // The name matches in any case, on either side and inside parentheses, and the literal comes
  // back unescaped. =?= and a MY. prefix are refused even though they also name the key.
  const Case cases[] = {
      {R"(Key == "job1")", "job1"},
      {R"("job1" == Key)", "job1"},
      {R"(((key) == ("a\"b")))", "a\"b"},
      {R"(KEY == "")", ""},
      {R"(Key =?= "job1")", std::nullopt},
      {R"(Key != "job1")", std::nullopt},
      {R"(Key == "a" && Cpus > 1)", std::nullopt},
      {R"(Key == "a" || Key == "b")", std::nullopt},
      {R"(MY.Key == "job1")", std::nullopt},
      {R"(Owner == "job1")", std::nullopt},
      {R"(Key == 7)", std::nullopt},
      {R"(Key == Other)", std::nullopt},
      {R"(Key == "a" + "b")", std::nullopt},
      {"Key ==", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyEqualityText(c.where, "Key"), c.text) << c.where;
}

TEST(KeyConjunct, FindsTheEqualityAmongConjuncts) {
  struct Case {
    const char* where;
    std::optional<std::string> text;
    bool further;
  };
  // Only && is descended, through nested groups too. Under || or ! a record with another key could
  // still satisfy the constraint, so no single key may be named. With two equalities the first
  // gives the text and the second remains a further condition: "a", true.
  const Case cases[] = {
      {R"(Key == "a")", "a", false},
      {R"(Key == "a" && Cpus > 1)", "a", true},
      {R"(Cpus > 1 && ("b" == Key))", "b", true},
      {R"((Cpus > 1 && Mem < 2) && (Owner == "x" && Key == "c"))", "c", true},
      {R"(Key == "a" && Key == "b")", "a", true},
      {R"(Key == "a" || Cpus > 1)", std::nullopt, false},
      {R"(Cpus > 1 && (Key == "a" || Key == "b"))", std::nullopt, false},
      {R"(!(Key == "a" && Cpus > 1))", std::nullopt, false},
      {R"(Cpus > 1 && Mem > 2)", std::nullopt, false},
      {R"(Key == "a" && )", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = KeyConjunct(c.where, "Key");
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.where;
    if (!got) continue;
    EXPECT_EQ(got->Text, *c.text) << c.where;
    EXPECT_EQ(got->Where != nullptr, c.further) << c.where;
  }
}

TEST(KeyConjunct, PlainEqualityReadsAsTheParserReadsIt) {
  // The plain `name == "text"` is read without the parser; in parentheses the
  // parser reads it, and both must answer alike, shape or not.
  const char* wheres[] = {
      R"(Key == "job1")", R"(  key=="job 2"  )", R"(KEY == "")", "Key\t==\n\"a/*b*/c\"",
      R"(Key == "it's // {x}")", R"(Owner == "job1")", R"(Keys == "job1")", R"(true == "job1")",
      R"(is == "x")", R"(_k == "x")", R"(Key == "a\"b")", R"(Key == "a\\b")", "Key == \"caf\xc3\xa9\"",
      "Key == \"a\tb\"", R"(Key == "a" "b")", R"(Key == "a" && Cpus > 1)", R"(Key == "a")x",
      R"(Key = "a")", R"(Key === "a")", R"(Key == "open)", R"(1Key == "a")", R"(My.Key == "a")",
      R"(Key == 'a')", R"(Key == "a" /* note */)", R"(my == "x")", R"(target == "x")", R"(Parent == "x")",
  };
  for (const char* w : wheres) {
    // The scope words are asked for as attribute names as well, and Parent in another case than
    // the text has it, so the short reading must treat them as the parser does.
    for (const char* attr : {"Key", "_k", "Owner", "my", "target", "parent"}) {
      auto plain = KeyConjunct(w, attr);
      auto parsed = KeyConjunct("(" + std::string(w) + ")", attr);
      ASSERT_EQ(plain.has_value(), parsed.has_value()) << w << " " << attr;
      if (!plain) continue;
      EXPECT_EQ(plain->Text, parsed->Text) << w;
      ASSERT_EQ(plain->Where != nullptr, parsed->Where != nullptr) << w;
    }
  }
  // Two refusals would also agree, so one accepted text is pinned by value: outer blanks are
  // dropped, the blank inside the literal stays.
  auto got = KeyConjunct(R"( key=="job 2"  )", "Key");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text, "job 2");
  EXPECT_EQ(got->Where, nullptr);
}

TEST(KeyConjunct, DecidesHereOnlyWhatTheServerWouldDecideAlike) {
  struct Case {
    const char* where;
    bool local;
  };
  const Case cases[] = {
      {R"(Key == "a" && Cpus > 1 && !(Owner =?= undefined))", true},
      {R"(Key == "a" && (Cpus > 1 ? Mem : -Mem) < 0.5)", true},
      {R"(Key == "a" && (Owner ?: "x") == "x")", true},
      {R"(Key == "a" && strcmp(Owner, "x") == 0)", false},
      {R"(Key == "a" && CurrentTime > 5)", false},
      {R"(Key == "a" && MY.Cpus > 1)", false},
      {R"(Key == "a" && {1, 2}[0] == 1)", false},
  };
  for (const auto& c : cases) {
    auto got = KeyConjunct(c.where, "Key");
    ASSERT_TRUE(got && got->Where) << c.where;
    // An empty reason means the condition can be decided here; otherwise the text says why not.
    EXPECT_EQ(LocalWhereWhy(*got->Where).empty(), c.local) << c.where << ": " << LocalWhereWhy(*got->Where);
  }
  auto withSecret = KeyConjunct(R"(Key == "a" && )" + std::string("ClaimId") + R"( == "x")", "Key");
  ASSERT_TRUE(withSecret && withSecret->Where);
  EXPECT_FALSE(LocalWhereWhy(*withSecret->Where).empty()) << "a private attribute";
}

// EXPECT_TRUE does not stop the caller, so a text that fails to parse is reported and still yields
// null.
rovel::RovelPtr rec(std::string_view text) {
  auto r = rovel::Parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : nullptr;
}

TEST(KeyProof, SortsRecordsAndNamesCandidates) {
  keyProof p;
  EXPECT_FALSE(p.candidates("a")) << "no cursor yet";
  p.Cursor = "c1";
  p.upsert("a", rec(R"([ Key = "a" ])").get(), "Key");
  p.upsert("Ab", rec(R"([ key = "Ab" ])").get(), "Key");
  p.upsert("aB", rec(R"([ Key = "aB" ])").get(), "Key");
  p.upsert("n", rec(R"([ Key = 7 ])").get(), "Key");
  p.upsert("none", rec(R"([ Owner = "x" ])").get(), "Key");
  // The lower-case form comes from the question, not from a record: "ab" is named though no such
  // key was stored. Keys with capitals are named in their own spelling before it. A Key that is a
  // number or absent raises no doubt.
  EXPECT_EQ(p.candidates("A"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(p.candidates("AB"), (std::vector<std::string>{"Ab", "aB", "ab"}));

  // Doubtful records stop key reads until they are gone or mended.
  struct Doubt {
    const char* key;
    const char* record;
  };
  const Doubt doubts[] = {
      {"x", R"([ Key = "y" ])"},
      {"x", R"([ Key = "X" ])"},
      {"x", R"([ Key = strcat("x") ])"},
      {"x", R"([ Key = Other ])"},
      {"x", R"([ Key = ("x") ])"},
  };
  // The question is about "a", not "x": one doubtful record stops reads of unrelated keys too.
  // Storing an agreeing literal under the same key lifts the doubt, so the next round starts
  // clean.
  for (const auto& d : doubts) {
    p.upsert(d.key, rec(d.record).get(), "Key");
    EXPECT_FALSE(p.candidates("a")) << d.record;
    p.upsert(d.key, rec(R"([ Key = "x" ])").get(), "Key");
    EXPECT_TRUE(p.candidates("a")) << d.record;
  }
  p.upsert("x", nullptr, "Key");
  EXPECT_FALSE(p.candidates("a")) << "an undecodable record";
  p.erase("x");
  EXPECT_TRUE(p.candidates("a"));

  // An upper-case key rewritten to disagree leaves the candidates.
  p.upsert("Ab", rec(R"([ Key = "zz" ])").get(), "Key");
  // With Key = "zz" the record is doubtful, so it must go before candidates answers again.
  p.erase("Ab");
  EXPECT_EQ(p.candidates("ab"), (std::vector<std::string>{"aB", "ab"}));
  // The tracked spellings are forgotten, yet candidates still answers without Cursor being set
  // again.
  p.reset();
  EXPECT_EQ(p.candidates("ab"), (std::vector<std::string>{"ab"}));
}

TEST(KeyConjunct, ReadsOnlyStoredLiterals) {
  auto where = KeyConjunct(R"(Key == "a" && Cpus > 1 && Mem < 3)", "Key");
  ASSERT_TRUE(where && where->Where);
  struct Case {
    const char* record;
    bool literals;
  };
  // Only attributes the further condition reads count, here Cpus and Mem, found in any case. Other
  // may therefore be computed. A signed number, undefined and a missing attribute pass as
  // literals.
  const Case cases[] = {
      {R"([ Key = "a"; Cpus = 2; Mem = -2.5 ])", true},
      {R"([ Key = "a"; Cpus = 2 ])", true},
      {R"([ Key = "a"; Cpus = 2; Mem = undefined; Other = strcat("x") ])", true},
      {R"([ Key = "a"; Cpus = 2; Mem = Cpus * 2 ])", false},
      {R"([ Key = "a"; Cpus = CurrentTime ])", false},
      {R"([ Key = "a"; Cpus = { 1 } ])", false},
      {R"([ Key = "a"; cpus = -(Mem) ])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadsOnlyLiterals(*rec(c.record), *where->Where), c.literals) << c.record;
}

TEST(KeyProof, GivesUpPastItsBound) {
  keyProof p;
  p.Cursor = "c";
  auto bad = rec(R"([ Key = "other" ])");
  // The <= stores one doubtful record more than kMaxTracked, each under its own key.
  for (size_t i = 0; i <= keyProof::kMaxTracked; i++) p.upsert("k" + std::to_string(i), bad.get(), "Key");
  EXPECT_TRUE(p.GivenUp);
  EXPECT_TRUE(p.Doubtful.empty()) << "nothing is kept once given up";
  // Doubtful is empty by now, so an empty set alone does not mean that key reads are allowed;
  // GivenUp must be consulted too.
  EXPECT_FALSE(p.candidates("k1"));
}

}  // namespace
}  // namespace repl
