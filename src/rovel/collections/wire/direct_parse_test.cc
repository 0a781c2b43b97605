/*
 * Checks the direct parser against fixed bytes and against the tree parser with its encoder.
 * RunBoth produces both results for one text, and the tests compare bytes, interned names and
 * acceptance. Direct and DirectErr cover the direct parser alone, in inline form without a table.
 * Gen supplies random texts for a broad comparison, while the last tests use very long chains and
 * very deep nesting to tell output depth from recursion depth.
 */
#include "rovel/collections/wire/direct_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/encoder.h"
#include "rovel/collections/wire/test_util.h"
#include "rovel/parser/parser.h"

namespace rovel::wire {
namespace {

using testing::Hex;

// Outcome of one text on both paths. The names are kept in table order, so a difference in the
// order of interning shows up as well as a missing name.
struct Both {
  bool treeOK = false, directOK = false;
  std::string tree, direct;
  std::vector<std::string> treeNames, directNames;
  std::string directErr;
};

// Parses `text` both ways in one key form: the tree parser and the tree encoder,
// and the direct parser, each with a fresh table.
Both RunBoth(std::string_view text, bool inl) {
  Both r;
  // Two tables, because a shared one would already hold the tree path's names when the direct
  // parser runs and would hide differences in interning.
  InternTable t1, t2;
  auto tree = parser::ParseExpr(text);
  if (tree) {
    internal::Encoder enc(&r.tree, &t1, inl);
    // treeOK needs both the parse and the encoding to succeed; a text the tree parser refuses
    // leaves it false and tree empty.
    r.treeOK = enc.Value("v", tree->get());
  }
  auto st = parseExprToWire(text, &t2, inl, r.direct);
  r.directOK = st.has_value();
  if (!st) r.directErr = st.error().message();
  r.treeNames = t1.Names();
  r.directNames = t2.Names();
  return r;
}

// Returns the inline encoding as hex. A refusal is recorded as a test failure, but the caller
// still continues with whatever was written.
std::string Direct(std::string_view text) {
  std::string out;
  auto st = parseExprToWire(text, nullptr, true, out);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().message());
  return Hex(out);
}

// Returns the error of a text that must be refused. If it is accepted, the placeholder error lets
// the caller's checks go on instead of reading an error that does not exist.
base::Error DirectErr(std::string_view text) {
  std::string out;
  auto st = parseExprToWire(text, nullptr, true, out);
  EXPECT_FALSE(st.has_value()) << text;
  return st ? base::Error::New("accepted") : st.error();
}

// Fixes the bytes independently of the tree encoder, so a change made to both paths alike is still
// noticed. "-5" and "- 5" must give the same bytes, while "-(5)" keeps its parentheses and "-0"
// its operator.
TEST(WireDirectParse, GoldenBytes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"1 + 2 * 3", "08 00 04 02 08 02 04 04 04 06"},
      {"1 - 2 - 3", "08 01 08 01 04 02 04 04 04 06"},
      {"-5", "04 09"},
      {"- 5", "04 09"},
      {"-0", "09 00 04 00"},
      {"-(5)", "09 00 11 04 0A"},
      {"- -5", "09 00 04 09"},
      {"MY.x", "14 01 01 78"},
      {"f(x, y)", "15 01 66 02 14 00 01 78 14 00 01 79"},
      {"f()", "15 01 66 00"},
      {"{}", "0A 00"},
      {"{1, 2}", "0A 02 04 02 04 04"},
      {"[]", "0B 00 00"},
      {"[a = 1; b = 2;]", "0B 00 02 01 61 04 02 01 62 04 04"},
      {"x.y", "16 14 00 01 78 01 79"},
      {"a =?= b", "08 13 14 00 01 61 14 00 01 62"},
      {"a isnt b", "08 14 14 00 01 61 14 00 01 62"},
  };
  for (const auto& c : cases) EXPECT_EQ(Direct(c.text), c.want) << c.text;
}

// The encoded bytes carry the nesting, so equal bytes mean equal grouping. The texts mix
// neighbouring precedence levels, nested conditionals, chained ?: and prefix operators beside
// postfix ones.
TEST(WireDirectParse, GroupingMatchesTree) {
  // Each pair: the text and an explicitly grouped text the tree parser reads as
  // the same tree, minus the parentheses; compared through the tree encoder.
  const char* texts[] = {
      "a ? b : c ? d : e", "a ?: b ?: c", "a + b ?: c", "-a ?: b", "a || b && c | d ^ e & f == g < h << i + j * k",
      "a * b + c * d", "a << b < c == d & e ^ f | g && h || i", "!a == b", "~a.b[1]", "x[1][2].y",
      "a ? b ? c : d : e", "f(a ? b : c, {d ?: e})", "-a * -b", "a - -5", "a + -b * c",
  };
  for (const char* t : texts) {
    for (const bool inl : {false, true}) {
      const Both r = RunBoth(t, inl);
      ASSERT_TRUE(r.treeOK) << t;
      ASSERT_TRUE(r.directOK) << t << ": " << r.directErr;
      EXPECT_EQ(Hex(r.direct), Hex(r.tree)) << t;
      EXPECT_EQ(r.directNames, r.treeNames) << t;
    }
  }
  // Accepted although the tree parser refuses it.
  EXPECT_EQ(Direct("a ?: -b"), "0E 14 00 01 61 09 00 14 00 01 62");
}

// Separates the two sorts of refusal. A token that cannot start an operand gives ErrNotNative, as
// in "{1,}", where '}' follows the comma; a missing delimiter gives a short message, as in "{1
// 2}", where a '}' or ',' was due after 1.
TEST(WireDirectParse, Refusals) {
  struct Case {
    const char* text;
    const char* message;  // null: ErrNotNative
  };
  const Case cases[] = {
      {"", nullptr},
      {".x", nullptr},
      {"is", nullptr},
      {")", nullptr},
      {"-9223372036854775808", nullptr},
      {"{1,}", nullptr},
      {"[;a = 1]", nullptr},
      {"[a = 1;;]", nullptr},
      {"['' = 1]", nullptr},
      {"x.(y)", nullptr},
      {"a +", nullptr},
      {"f(x; y)", "wire: expected ')' in call"},
      {"[a 1]", "wire: expected '=' in record"},
      {"[a = 1 b = 2]", "wire: expected ']' in record"},
      {"\"a\" \"b\"", "wire: unexpected trailing token"},
      {"f(x) (y)", "wire: unexpected trailing token"},
      {"a ? b", "wire: expected ':' in conditional"},
      {"a[1", "wire: expected ']'"},
      {"(a", "wire: expected ')'"},
      {"{1 2}", "wire: expected '}' in list"},
  };
  for (const auto& c : cases) {
    const base::Error err = DirectErr(c.text);
    if (c.message) {
      EXPECT_EQ(err.message(), c.message) << c.text;
      // The short errors must stay distinct from ErrMalformed.
      EXPECT_FALSE(base::Is(err, ErrMalformed));
    } else {
      EXPECT_TRUE(base::Is(err, ErrNotNative)) << c.text << ": " << err.message();
    }
  }
  // A lexer error is passed on as the lexer reports it.
  const base::Error lex = DirectErr("a + $");
  EXPECT_THAT(lex.message(), ::testing::HasSubstr("unexpected character"));
}

// In the first text the function's name is needed again after both arguments have been read, and
// those hold escapes too. A view into the lexer's storage would by then show other text, and the
// bytes or names would differ.
TEST(WireDirectParse, EscapedTextsOutliveTheirToken) {
  // Escaped strings and quoted names with backslashes live in the lexer's storage.
  const char* texts[] = {
      "'a\\'b'(\"x\\ty\", 'c\\\\d')", "[ 'k\\'1' = \"v\\n\"; k2 = 'r\\'x' ]", "x.'s\\'t'", "\"a\\\"b\" + 'n\\'m'",
  };
  for (const char* t : texts) {
    for (const bool inl : {false, true}) {
      const Both r = RunBoth(t, inl);
      ASSERT_TRUE(r.treeOK) << t;
      ASSERT_TRUE(r.directOK) << t << ": " << r.directErr;
      EXPECT_EQ(Hex(r.direct), Hex(r.tree)) << t;
      EXPECT_EQ(r.directNames, r.treeNames) << t;
    }
  }
}

// Random expression texts over the whole grammar the direct parser takes.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  std::string expr(int depth) {
    // At depth 0 or below only leaves are made, and nested calls pass a smaller depth, so
    // generation ends. Otherwise 0 to 2 give a leaf and 13 falls to the record in the default
    // case.
    const int pick = depth <= 0 ? pickLeaf() : static_cast<int>(r(14));
    switch (pick) {
      case 0: case 1: case 2: return leaf();
      // Operands are joined without parentheses, so the parsers' precedence rules decide the
      // grouping.
      case 3: return expr(depth - 1) + sp() + binop() + sp() + expr(depth - 1);
      case 4: return expr(depth - 1) + binop() + expr(depth - 1) + sp() + binop() + sp() + expr(depth - 1);
      case 5: return unop() + expr(depth - 1);
      case 6: return "(" + expr(depth - 1) + ")";
      case 7: return expr(depth - 1) + " ? " + expr(depth - 1) + " : " + expr(depth - 1);
      // Operands come from postfix, not expr, because the tree parser refuses a prefix operator
      // right of ?:, as in "a ?: -b". A leaf can still begin with a sign, so some refusals remain.
      case 8: return postfix(depth - 1) + " ?: " + postfix(depth - 1);
      case 9: return postfix(depth - 1) + "[" + expr(depth - 1) + "]";
      case 10: return postfix(depth - 1) + "." + name();
      case 11: return name() + "(" + items(depth - 1) + ")";
      case 12: return "{" + items(depth - 1) + "}";
      default: {
        std::string s = "[";
        const int n = static_cast<int>(r(4));
        for (int i = 0; i < n; ++i) s += sp() + "k" + std::to_string(i) + " = " + expr(depth - 1) + ";";
        // Drops the last ';' in about half the records, to cover both endings. Without the n > 0
        // test an empty record would lose its '['.
        if (n > 0 && r(2)) s.pop_back();
        return s + "]";
      }
    }
  }

 private:
  // Uniform in 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0. The standard
  // leaves the distribution's algorithm open, so one seed can give different texts with different
  // libraries.
  uint64_t r(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  int pickLeaf() { return 0; }
  std::string sp() { return r(3) ? " " : ""; }
  std::string items(int depth) {
    std::string s;
    const int n = static_cast<int>(r(4));
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + expr(depth);
    return s;
  }
  std::string postfix(int depth) {
    switch (r(4)) {
      case 0: return name();
      case 1: return "(" + expr(depth) + ")";
      case 2: return name() + "(" + items(depth) + ")";
      default: return leaf();
    }
  }
  std::string name() {
    // The count passed to r must match the table's length, here 8; the same holds for the 23
    // operators, 5 prefixes and 26 leaves below.
    static const char* names[] = {"a", "Bc", "MY.x", "TARGET.y", "PARENT.z", "'q n'", "_u1", "target.A"};
    return names[r(8)];
  }
  std::string binop() {
    static const char* ops[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "&", "|", "^",
                                "<<", ">>", ">>>", "&&", "||", "is", "isnt", "=?=", "=!="};
    const std::string op = ops[r(23)];
    // The word operators need spaces, or "a", "is" and "b" would run together into the single
    // identifier "aisb".
    return (op == "is" || op == "isnt") ? " " + op + " " : op;
  }
  std::string unop() {
    // "-" and "- " are both present because a minus touching a number and one set apart can reach
    // the parser as different tokens.
    static const char* ops[] = {"-", "+", "!", "~", "- "};
    return ops[r(5)];
  }
  std::string leaf() {
    static const char* leaves[] = {"0", "1", "5", "127", "128", "9223372036854775807", "0x1F", "1.5", "0.0",
                                   "1e308", "2.5e-3", "\"\"", "\"a b\"", "\"q\\\"x\"", "true", "FALSE",
                                   "undefined", "Error", "-5", "-0", "-1.5", "-0.0", "-(5)", "x", "MY.x", "'A b'"};
    return leaves[r(26)];
  }
  std::mt19937 rng_;
};

TEST(WireDirectParse, AgreesWithTreeOverGeneratedCorpus) {
  Gen g(20240611);
  int compared = 0, treeRefused = 0;
  for (int i = 0; i < 3000; ++i) {
    // Depth cycles through 1 to 5, mixing short texts with nested ones.
    const std::string text = g.expr(1 + i % 5);
    for (const bool inl : {false, true}) {
      const Both r = RunBoth(text, inl);
      // Where the tree parser refuses, the direct result is not judged, as the direct parser may
      // accept more.
      if (!r.treeOK) {
        ++treeRefused;
        continue;
      }
      ASSERT_TRUE(r.directOK) << text << ": " << r.directErr;
      ASSERT_EQ(Hex(r.direct), Hex(r.tree)) << text;
      ASSERT_EQ(r.directNames, r.treeNames) << text;
      ++compared;
    }
  }
  // The corpus is meant to be read by both parsers; refusals stay few.
  EXPECT_GT(compared, 5000);
  // The 3000 texts in two key forms make 6000 runs, so fewer than 1000 refusals is the same
  // condition as more than 5000 comparisons.
  EXPECT_LT(treeRefused, 1000);
}

// Builds n terms joined by n - 1 operators: Chain(3) is "a+a+a".
std::string Chain(int n) {
  std::string text = "a";
  for (int i = 1; i < n; ++i) text += "+a";
  return text;
}

// A left chain must be parsed by looping, with the output complete however deep the resulting node
// is. All 99999 heads come first, then the 100000 leaves in order.
TEST(WireDirectParse, LongLeftChainFinishesExactly) {
  const int n = 100000;
  std::string out;
  ASSERT_TRUE(parseExprToWire(Chain(n), nullptr, true, out).has_value());
  std::string want;
  // The explicit lengths are needed because the literals contain zero bytes, where a plain C
  // string would end.
  for (int i = 1; i < n; ++i) want.append("\x08\x00", 2);
  for (int i = 0; i < n; ++i) want.append("\x14\x00\x01\x61", 4);
  // A plain comparison, so that a failure does not print two strings of 599998 bytes.
  EXPECT_TRUE(out == want);
  // The parser accepts the chain because its recursion stays shallow; the depth of the finished
  // node is judged separately, by nodeFits.
  EXPECT_FALSE(nodeFits(out, true));
  // ?: groups to the left too: a chain, not nesting.
  std::string elvis = "a";
  for (int i = 1; i < n; ++i) elvis += " ?: a";
  std::string out2;
  ASSERT_TRUE(parseExprToWire(elvis, nullptr, true, out2).has_value());
  // One byte for each ?: head and four for each leaf: 99999 + 400000 = 499999.
  EXPECT_EQ(out2.size(), size_t(n - 1) + 4 * size_t(n));
}

TEST(WireDirectParse, ChainAtTheDepthLimitAgrees) {
  // 1001 terms put the first leaf at depth 1000, the last depth readers take.
  for (const int n : {1001, 1002}) {
    // With 1002 terms the first leaf lies one level too deep. The direct parser still succeeds,
    // and nodeFits must then give the same verdict on the bytes as CheckExprDepth gives on the
    // tree.
    const std::string text = Chain(n);
    const Both r = RunBoth(text, false);
    ASSERT_TRUE(r.directOK);
    auto tree = parser::ParseExpr(text);
    ASSERT_TRUE(tree.has_value());
    const bool fits = CheckExprDepth("v", tree->get()).has_value();
    EXPECT_EQ(nodeFits(r.direct, false), fits) << n;
    if (fits) {
      EXPECT_EQ(Hex(r.direct), Hex(r.tree));
    }
  }
}

// Each opener costs at least one nested parseExpr, so the depth limit is met long before the
// 200000th. The closers are never reached, and the error must be ErrNotNative, not a complaint
// about a delimiter.
TEST(WireDirectParse, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const int n = 200000;
  struct Case {
    std::string open, leaf, close;
  };
  const Case cases[] = {
      {"(", "x", ")"}, {"-", "x", ""}, {"!", "x", ""}, {"{", "x", "}"}, {"f(", "x", ")"},
      {"[a = ", "x", "]"}, {"x[", "x", "]"}, {"x ? x : ", "x", ""},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < n; ++i) text += c.open;
    text += c.leaf;
    for (int i = 0; i < n; ++i) text += c.close;
    std::string out;
    auto st = parseExprToWire(text, nullptr, true, out);
    ASSERT_FALSE(st.has_value()) << c.open;
    EXPECT_TRUE(base::Is(st.error(), ErrNotNative)) << c.open << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace rovel::wire
