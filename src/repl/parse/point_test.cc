// The point SELECT read without the parser gives the parser's statement: over a
// table of heads (keywords for names, odd spacing, both dialects) and over
// random heads, literals and damaged texts, each compared with the statement a
// thread that never learnt the head parses.
#include "repl/parse/point.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "repl/parse/sql.h"

namespace repl {
namespace {

// Turns either outcome into one string, so a refusal compares like a statement does: two results
// match only when both parsed to the same dump or both failed with the same message.
std::string dumpOf(const base::Result<std::unique_ptr<Statement>>& r) {
  if (!r) return "error: " + r.error().message();
  return Dump(**r);
}

// The parser's answer, from a thread with nothing learnt.
std::string parsedFresh(const std::string& text, bool ansi) {
  std::string out;
  // What was learnt belongs to a thread, so a new thread starts with no heads known and has to
  // parse. The join comes before out is read, which makes the capture by reference valid and the
  // write visible.
  std::thread([&] { out = dumpOf(ansi ? ParseANSI(text) : Parse(text)); }).join();
  return out;
}

// Runs on the calling thread, so heads learnt in one call are still known in the next.
std::string parsedHere(const std::string& text, bool ansi) { return dumpOf(ansi ? ParseANSI(text) : Parse(text)); }

// Each head with two literals, on this thread: the second is answered from
// what the first taught it.
void expectSameAsParser(const std::string& head, const std::vector<std::string>& lits) {
  // The dialects learn apart, so the first literal of the ANSI round meets an unlearnt head again
  // although the first round used the same text.
  for (bool ansi : {false, true})
    for (const auto& lit : lits) {
      const std::string text = head + "'" + lit + "'";
      EXPECT_EQ(parsedHere(text, ansi), parsedFresh(text, ansi)) << text << (ansi ? " (ANSI)" : "");
    }
}

TEST(PointSelect, TableOfHeads) {
  // Content that would mean something outside quotes: nothing at all, outer blanks, wildcards, a
  // keyword, operators, a comparison. Each must come through as plain literal text.
  const std::vector<std::string> lits = {"job0000001", "", " a b ", "%_*?", "SELECT", "a || b && c", "Key = x"};
  const char* heads[] = {
      "SELECT * FROM jobs WHERE Key = ",
      "select * from jobs where key == ",
      "  SeLeCt\t*\nFROM jobs\r\n WHERE  Key=",
      "SELECT * FROM jobs WHERE Key==",
      "SELECT * FROM j WHERE _a1 = ",
      // Words the parser reads as keywords or SQL forms, as the table or the attribute.
      "SELECT * FROM where WHERE a = ",
      "SELECT * FROM t WHERE CASE = ",
      "SELECT * FROM t WHERE NOT = ",
      "SELECT * FROM t WHERE IS = ",
      "SELECT * FROM t WHERE NULL = ",
      "SELECT * FROM t WHERE TRUE = ",
      "SELECT * FROM t WHERE AND = ",
      "SELECT * FROM t WHERE EXISTS = ",
      "SELECT * FROM t WHERE MATCH = ",
      "SELECT * FROM t WHERE LIMIT = ",
      "SELECT * FROM t WHERE undefined = ",
      "SELECT * FROM select WHERE from = ",
      "SELECT * FROM dual WHERE x = ",
      "SELECT * FROM t WHERE CurrentTime = ",
  };
  // A head the parser refuses belongs here too: both sides must then give the same error.
  for (const char* h : heads) expectSameAsParser(h, lits);
}

TEST(PointSelect, RecognizesOnlyItsShape) {
  pointText t;
  // The head keeps its leading blank and the blank before the quote, while the white space after
  // the closing quote is in neither part.
  ASSERT_TRUE(readPointText(" SELECT * FROM jobs WHERE Key = 'job7' \n", &t));
  EXPECT_EQ(t.head, " SELECT * FROM jobs WHERE Key = ");
  EXPECT_EQ(t.lit, "job7");
  const char* others[] = {
      "SELECT * FROM t WHERE a = 'x' AND b = 'y'",
      "SELECT * FROM t AS OF 'x'",
      "SELECT a FROM t WHERE a = 'x'",
      "SELECT * FROM t WHERE a = 'it''s'",
      "SELECT * FROM t WHERE a = 'x';",
      "SELECT * FROM t WHERE a =? 'x'",
      "SELECT * FROM t WHERE a != 'x'",
      "SELECT * FROM t WHERE a = \"x\"",
      "SELECT * FROM t WHERE a = 'x\"'",
      "SELECT * FROM t WHERE a = 'x\\'",
      "SELECT * FROM t WHERE a = 'caf\xC3\xA9'",
      "SELECT * FROM t WHERE a = 'tab\there'",
      "SELECT * FROM t WHERE a = 'x",
      "SELECT * FROM t WHERE a = 'x' b",
      "SELECT * FROM t WHERE a.b = 'x'",
      "SELECT * FROM t x WHERE a = 'x'",
      "SELECT *FROM t WHERE a = 'x'",
      "SELECT * FROM t WHERE a = 'x'\v",
      "SELECT DISTINCT * FROM t WHERE a = 'x'",
      "",
  };
  for (const char* o : others) EXPECT_FALSE(readPointText(o, &t)) << o;
  EXPECT_FALSE(readPointText("SELECT * FROM t WHERE a = '" + std::string(300, 'a') + "'", &t) &&
               t.head.size() > 256);
  // The long table name takes the head past 256 bytes, and the text is refused although its shape
  // is right.
  EXPECT_FALSE(readPointText("SELECT * FROM " + std::string(300, 't') + " WHERE a = 'x'", &t));
}

TEST(PointSelect, LearntHeadIsAnsweredWithoutTheParser) {
  // A thread of its own, since other tests may already have taught this one the same head. A
  // failed ASSERT leaves only the lambda, so the join still happens.
  std::thread([] {
    pointText t;
    ASSERT_TRUE(readPointText("SELECT * FROM jobs WHERE Key = 'job2'", &t));
    EXPECT_EQ(knownPointStatement(t, false), nullptr);
    // Parse itself does the teaching. It reads job1 while t holds job2, so the answer below shows
    // that the literal comes from t and not from the text learnt.
    ASSERT_TRUE(Parse("SELECT * FROM jobs WHERE Key = 'job1'"));
    auto s = knownPointStatement(t, false);
    ASSERT_NE(s, nullptr);
    // Where is the rewritten form, with `==` and double quotes; WhereRaw keeps the operator and
    // quotes as typed.
    EXPECT_EQ(s->Where, "Key == \"job2\"");
    EXPECT_EQ(s->WhereRaw, "Key = 'job2'");
    // The other dialect's head is learnt apart.
    EXPECT_EQ(knownPointStatement(t, true), nullptr);
    // A head the parser refuses stays the parser's.
    ASSERT_TRUE(readPointText("SELECT * FROM t WHERE EXISTS = 'x'", &t));
    ASSERT_FALSE(Parse("SELECT * FROM t WHERE EXISTS = 'y'"));
    EXPECT_EQ(knownPointStatement(t, false), nullptr);
  }).join();
}

TEST(PointSelect, RandomHeadsLiteralsAndDamage) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(20261231);
  // An index from 0 to n-1; n must not be 0, which is why an empty text is not damaged below.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"jobs", "Key", "key", "t", "_x1", "where", "and", "or", "not", "case",
                                          "is", "null", "true", "in", "as", "of", "exists", "order", "join",
                                          "union", "limit", "select", "from", "Owner", "between", "like"};
  auto cased = [&](std::string w) {
    for (char& c : w)
      if (rng() % 2) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  };
  // Gives least to least+2 white space characters, so blanks(0) may be empty while blanks(1) keeps
  // two words apart.
  auto blanks = [&](size_t least) {
    std::string b(least + pick(3), ' ');
    for (char& c : b) c = " \t\n\r"[pick(4)];
    return b;
  };
  int compared = 0;
  for (int h = 0; h < 60; h++) {
    const bool ansi = rng() % 4 == 0;
    std::string head = blanks(0) + cased("SELECT") + blanks(1) + "*" + blanks(1) + cased("FROM") + blanks(1) +
                       names[pick(names.size())] + blanks(1) + cased("WHERE") + blanks(1) +
                       names[pick(names.size())] + blanks(0) + (rng() % 2 ? "=" : "==") + blanks(0);
    for (int k = 0; k < 25; k++) {
      std::string lit(pick(12), 'a');
      // 0x20 to 0x7e, all of printable ASCII. Quotes and backslashes are among them, so some texts
      // fall outside the recognizer's shape without being damaged.
      for (char& c : lit) c = static_cast<char>(0x20 + pick(0x5f));
      std::string text = head + "'" + lit + "'" + blanks(0);
      // Now and then a damaged text: a byte changed, dropped or added.
      if (rng() % 5 == 0 && !text.empty()) {
        const size_t at = pick(text.size());
        switch (pick(3)) {
          case 0: text[at] = static_cast<char>(rng()); break;
          case 1: text.erase(at, 1); break;
          // The string has eight characters, and index 8 is its terminating NUL, so a zero byte is
          // inserted at times as well.
          default: text.insert(at, 1, "'\";=* \\\x80"[pick(9)]);
        }
      }
      ASSERT_EQ(parsedHere(text, ansi), parsedFresh(text, ansi)) << text << (ansi ? " (ANSI)" : "");
      compared++;
    }
  }
  EXPECT_EQ(compared, 60 * 25);
}

}  // namespace
}  // namespace repl
