// Matching encoded records in place must give the tree evaluator's verdict whenever
// it gives one, and fall back wherever the record alone cannot answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

struct Encoded {
  std::string text;
  std::shared_ptr<Rovel> tree;
  std::string bytes;
};

Encoded encode(const std::string& text, const wire::HotNameSet& hot = {}) {
  auto ast = parser::ParseRovel(text);
  EXPECT_TRUE(ast.has_value()) << text;
  Encoded e{text, Rovel::FromAST(*ast), {}};
  EXPECT_TRUE(wire::EncodeInlineWithHot(e.bytes, ast->get(), &hot)) << text;
  return e;
}

QueryPtr query(std::string_view text) {
  auto q = Parse(text);
  EXPECT_TRUE(q.has_value()) << text;
  return q ? *q : nullptr;
}

TEST(VmEncoded, VerdictsAndFallBacks) {
  struct Case {
    const char* query;
    const char* record;
    bool fellBack;
    bool matched;
  };
  const Case cases[] = {
      {"Arch == \"x86_64\" && Mem >= 2048", "[ arch = \"X86_64\"; MEM = 4096 ]", false, true},
      {"Arch == \"x86_64\" && Mem >= 2048", "[ Arch = \"ARM\"; Mem = 4096 ]", false, false},
      {"2048 <= Mem", "[ Mem = 2048.0 ]", false, true},
      {"Mem > 1", "[ Mem = \"big\" ]", false, false},  // error is not true
      {"Missing == 1", "[ a = 1 ]", false, false},
      {"Missing =?= undefined", "[ a = 1 ]", false, true},
      {"member(Owner, { \"Alice\", \"bob\" })", "[ owner = \"ALICE\" ]", false, true},
      {"identicalMember(Owner, { \"Alice\" })", "[ owner = \"ALICE\" ]", false, false},
      {"stringListMember(Owner, \"x, alice\")", "[ Owner = \"alice\" ]", false, true},
      {"Flag", "[ Flag = 5 ]", false, false},          // the value must be the boolean true
      {"Flag && true", "[ Flag = 5 ]", false, true},   // but an integer is true to &&
      {"Flag && Other", "[ Flag = 0.0; Other = true ]", false, false},
      {"(a == 1 && (b == 2)) && ((c))", "[ a = 1; b = 2; c = true ]", false, true},
      {"a + b == 3 && size(s) == 2", "[ a = 1; b = 2; s = \"xy\" ]", false, true},
      {"a + b == 3 && size(s) == 2", "[ a = 1; b = 2; s = \"xyz\" ]", false, false},
      {"a == 1 || b == 2", "[ b = 2 ]", false, true},
      {"CurrentTime > 5", "[ a = 1 ]", false, true},  // the pinned time
      {"CurrentTime > 5", "[ CurrentTime = 3 ]", false, false},
      {"x == -5 && y == (2)", "[ x = -5; y = (2) ]", false, true},
      // The record alone cannot answer these.
      {"x == 2", "[ x = 1 + 1 ]", true, false},
      {"x == 2", "[ x = { 2 } ]", true, false},
      {"TARGET.x == 2", "[ x = 2 ]", true, false},
      {"MY.x == 2", "[ x = 2 ]", false, true},
      {"self =?= undefined", "[ x = 2 ]", true, false},
      {"self == 2", "[ self = 2 ]", false, true},
      {"eval(\"x\") == 2", "[ x = 2 ]", true, false},
      // A conjunct decided false settles the record even when another cannot be read.
      {"x == 2 && y == 1", "[ x = 1 + 1; y = 3 ]", false, false},
      {"x == 2 && y == 1", "[ x = 1 + 1; y = 1 ]", true, false},
  };
  for (const Case& c : cases) {
    QueryPtr q = query(c.query);
    ASSERT_TRUE(q);
    Encoded rec = encode(c.record);
    Matcher m = q->Matcher();
    EncodedMatch r = m.MatchEncoded(rec.bytes);
    EXPECT_EQ(r.fellBack, c.fellBack) << c.query << " over " << c.record;
    if (!r.fellBack) {
      EXPECT_EQ(r.matched, c.matched) << c.query << " over " << c.record;
      EXPECT_EQ(r.matched, q->Matches(rec.tree.get())) << c.query << " over " << c.record;
    }
  }
}

// A name written twice (in any letter case, hot or not) reads as its last value, as
// the record made from the same text does.
TEST(VmEncoded, DuplicateNamesReadTheLastValue) {
  struct Case {
    const char* query;
    const char* record;
    bool matched;
  };
  const Case cases[] = {
      {"f == 1", "[ f = 1; f = 2 ]", false},
      {"f == 2", "[ f = 1; f = 2 ]", true},
      {"f == 2 && g == 3", "[ f = 1; g = 3; F = 2 ]", true},
      {"F == 1 || g == 4", "[ f = 1; g = 3; F = 2 ]", false},
      {"f == 3", "[ f = 1; f = 2; f = 3 ]", true},
      {"member(f, { 1, 2 })", "[ f = 1; f = 2; f = 3 ]", false},
      {"f + g == 5", "[ f = 1; g = 3; F = 2 ]", true},
      {"g == 3 && f == 3", "[ a = 0; f = 1; b = 5; F = 2; c = 6; f = 3; g = 3 ]", true},
  };
  const wire::HotNameSet layouts[] = {{}, {"f"}, {"g"}, {"f", "g"}, {"a", "b", "c"}};
  for (const Case& c : cases) {
    QueryPtr q = query(c.query);
    ASSERT_TRUE(q);
    for (const auto& hot : layouts) {
      Encoded rec = encode(c.record, hot);
      ASSERT_EQ(q->Matches(rec.tree.get()), c.matched) << c.query << " over " << c.record;
      Matcher m = q->Matcher();
      EncodedMatch r = m.MatchEncoded(rec.bytes);
      ASSERT_FALSE(r.fellBack) << c.query << " over " << c.record;
      EXPECT_EQ(r.matched, c.matched) << c.query << " over " << c.record << " hot " << hot.size();
    }
  }
}

// The names read along with a match give the node the record's lookup by
// name gives, whether the query's pass over the body resolved them, the hot
// table held them or neither was needed; and none for a record other than
// the one matched last.
TEST(VmEncoded, ReadAlongGivesTheLookupsNodes) {
  struct Case {
    const char* query;
    const char* record;
  };
  const Case cases[] = {
      {"f == 2", "[ f = 1; g = 3; F = 2 ]"},
      {"f == 2 && h == 9", "[ h = 9; G = \"x\"; g = 3; f = 2; g = 4.5 ]"},
      {"true", "[ f = 1; g = { 1, 2 }; m = 1 + 2 ]"},
      {"a > 0", "[ a = 1; g = undefined; m = [ x = 1 ] ]"},
      {"a > 0", "[ a = 0; g = 7 ]"},  // not matched: the nodes still read
      {"x == 2", "[ x = 1 + 1; g = 5 ]"},
      {"g == 3", "[ b = 1 ]"},
  };
  const std::vector<std::string> names = {"g", "M", "f", "Missing", "G"};
  const wire::HotNameSet layouts[] = {{}, {"f"}, {"g"}, {"f", "g", "m"}, {"a", "b", "x", "h"}};
  for (const Case& c : cases) {
    QueryPtr q = query(c.query);
    ASSERT_TRUE(q);
    for (const auto& hot : layouts) {
      Encoded rec = encode(c.record, hot);
      Matcher m = q->Matcher();
      m.ReadAlong(names);
      (void)m.MatchEncoded(rec.bytes);
      std::vector<std::string_view> nodes(names.size());
      std::vector<uint8_t> found(names.size());
      const std::string what = std::string(c.query) + " over " + c.record + " hot " + std::to_string(hot.size());
      ASSERT_TRUE(m.AlongNodes(rec.bytes, nodes.data(), found.data())) << what;
      const wire::Ad ad(rec.bytes);
      for (size_t i = 0; i < names.size(); ++i) {
        const auto want = ad.LookupByName(names[i]);
        ASSERT_EQ(found[i] != 0, want.has_value()) << what << ": " << names[i];
        if (!want) continue;
        // A node from the hot table runs on to the record's end: it begins
        // with the lookup's node.
        EXPECT_EQ(nodes[i].substr(0, want->size()), *want) << what << ": " << names[i];
      }
      // Another record's bytes are not the matched one's.
      const std::string copy = rec.bytes;
      EXPECT_FALSE(m.AlongNodes(copy, nodes.data(), found.data())) << what;
    }
  }
  // Without ReadAlong there is nothing to read along.
  Matcher m = query("f == 1")->Matcher();
  Encoded rec = encode("[ f = 1 ]");
  (void)m.MatchEncoded(rec.bytes);
  std::string_view node;
  uint8_t found = 0;
  EXPECT_FALSE(m.AlongNodes(rec.bytes, &node, &found));
}

TEST(VmEncoded, UnreadableAndInternedRecordsFallBack) {
  QueryPtr q = query("a == 1");
  Matcher m = q->Matcher();
  std::string interned;
  wire::InternTable table;
  auto ast = parser::ParseRovel("[ a = 1 ]");
  ASSERT_TRUE(ast.has_value());
  ASSERT_TRUE(wire::Encode(interned, ast->get(), table));
  Encoded ok = encode("[ a = 1 ]");
  for (const std::string& b : {std::string(), std::string("\xCA\x01"), interned,
                               ok.bytes.substr(0, ok.bytes.size() - 1)}) {
    EXPECT_TRUE(m.MatchEncoded(b).fellBack);
  }
  // The matcher is not left in a state that spoils the next record.
  EXPECT_EQ(m.MatchEncoded(ok.bytes).matched, true);
  EXPECT_FALSE(m.MatchEncoded(ok.bytes).fellBack);
}

// Random conjunctions of kernel-shaped and general conjuncts over random records;
// every verdict given must be the tree evaluator's.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string record() {
    std::string r = "[ ";
    for (const char* n : kNames) {
      if (pick(5) == 0) continue;  // absent
      std::string name = n;
      if (pick(3) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
      r += name + " = " + (pick(12) == 0 ? std::string("a + 1") : value()) + "; ";
    }
    // Now and then a name written again, in either case: the last one counts.
    for (size_t i = 0, k = pick(4) == 0 ? 1 + pick(2) : 0; i < k; ++i) {
      std::string name = kNames[pick(std::size(kNames))];
      if (pick(2) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
      r += name + " = " + value() + "; ";
    }
    return r + "]";
  }

  std::string query() {
    std::string q;
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      if (i) q += pick(6) == 0 ? " && (" + conjunct() + ")" : " && " + conjunct();
      else q += conjunct();
    }
    return q;
  }

 private:
  std::string value() { return kValues[pick(std::size(kValues))]; }
  std::string name() { return kNames[pick(std::size(kNames))]; }
  std::string conjunct() {
    switch (pick(7)) {
      case 0:
        return name() + " " + kOps[pick(std::size(kOps))] + " " + value();
      case 1:
        return value() + " " + kOps[pick(std::size(kOps))] + " " + name();
      case 2: {
        std::string s = std::string(pick(2) ? "member(" : "identicalMember(") + name() + ", {";
        for (size_t i = 0, k = pick(4); i < k; ++i) s += (i ? ", " : " ") + value();
        return s + " })";
      }
      case 3:
        return "stringListMember(" + name() + ", \"abc, 2, x;y\"" + (pick(2) ? ", \";\")" : ")");
      case 4:
        return name();
      case 5:
        return "(" + name() + " + " + name() + ") " + kOps[pick(std::size(kOps))] + " " + value();
      default:
        return "strcat(" + name() + ", " + name() + ") == \"" + (pick(2) ? "abcabc" : "1abc") + "\"";
    }
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  static constexpr const char* kNames[] = {"a", "b", "c", "s", "t"};
  static constexpr const char* kValues[] = {
      "0",     "1",     "-1",    "2",    "2.0",      "-0.0",      "3.5",   "9223372036854775807",
      "true",  "false", "undefined", "error", "\"abc\"", "\"ABC\"", "\"\"",  "\"2\"",
      "-(-7)", "(5)",   "1e300", "\"x;y\"", "70000", "-70000", "3000000",
  };
  static constexpr const char* kOps[] = {"==", "!=", "<", "<=", ">", ">=", "=?=", "=!=", "is", "isnt"};
  std::mt19937 rng_;
};

TEST(VmEncoded, GeneratedAgreeWithTreeEvaluator) {
  Gen g(20261221);
  std::vector<Encoded> recs;
  for (int i = 0; i < 60; ++i) {
    wire::HotNameSet hot;
    if (i % 3 == 1) hot = {"a", "s"};
    if (i % 3 == 2) hot = {"a", "b", "c", "s", "t"};
    recs.push_back(encode(g.record(), hot));
  }
  std::vector<std::string_view> views;
  for (const Encoded& r : recs) views.push_back(r.bytes);
  int decided = 0, total = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string text = g.query();
    QueryPtr q = query(text);
    ASSERT_TRUE(q);
    Matcher m = q->Matcher();
    for (const Encoded& r : recs) {
      EncodedMatch got = m.MatchEncoded(r.bytes);
      ++total;
      if (got.fellBack) continue;
      ++decided;
      ASSERT_EQ(got.matched, q->Matches(r.tree.get())) << text << " over " << r.text;
    }
    // The batch entry gives each record the verdict it gives alone.
    std::vector<EncodedMatch> batch(views.size());
    m.MatchEncodedBatch(views, batch.data());
    for (size_t k = 0; k < views.size(); ++k) {
      EncodedMatch one = m.MatchEncoded(views[k]);
      ASSERT_EQ(batch[k].fellBack, one.fellBack) << text << " over " << recs[k].text;
      ASSERT_EQ(batch[k].matched, one.matched) << text << " over " << recs[k].text;
    }
  }
  // Most records hold only literals, so most runs decide.
  EXPECT_GT(decided, total / 2);
}

}  // namespace
}  // namespace rovel::vm
