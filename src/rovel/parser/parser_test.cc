/*
 * Feeds the parser's public functions small inputs and compares the printed tree, the node kinds
 * or the exact error text. Expression tables go through a helper that turns a parse into one
 * string, so trees and errors share one comparison. Other tests look at what printing hides, such
 * as scopes and error offsets, at input nested thousands of levels deep, and at several threads
 * parsing at once.
 */
#include "rovel/parser/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

namespace rovel::parser {
namespace {

using ast::As;
using ast::NodeKind;

// Folds success and failure into one string, so a table row can expect either a tree or an error;
// the "ERROR: " prefix keeps the two apart.
std::string ExprText(std::string_view text) {
  auto e = ParseExpr(text);
  if (!e) return "ERROR: " + e.error().message();
  return (*e)->String();
}

struct ExprCase {
  std::string_view text;
  std::string_view tree;
};
// GoogleTest finds this by argument-dependent lookup and names a failing row by its quoted input
// instead of dumping the struct's bytes.
void PrintTo(const ExprCase& c, std::ostream* os) { *os << base::Quote(c.text); }
class ParserExprTree : public ::testing::TestWithParam<ExprCase> {};

TEST_P(ParserExprTree, Builds) { EXPECT_EQ(ExprText(GetParam().text), GetParam().tree) << "input: " << GetParam().text; }

// Printing puts parentheses around each operator, so the string shows the tree's shape. == binds
// tighter than &, so "a & b == c" groups as (a & (b == c)). ?: binds tighter than a prefix minus,
// so "-a ?: b" negates the whole of a ?: b. ?: groups to the left, while the three-part
// conditional groups to the right.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ParserExprTree,
    ::testing::Values(
        ExprCase{"1 + 2 * 3", "(1 + (2 * 3))"},
        ExprCase{"1 - 2 - 3", "((1 - 2) - 3)"},
        ExprCase{"a % b / c * d", "(((a % b) / c) * d)"},
        ExprCase{"a || b && c || d", "((a || (b && c)) || d)"},
        ExprCase{"a && b | c", "(a && (b | c))"},
        ExprCase{"a && b && c", "((a && b) && c)"},
        ExprCase{"a | b | c ^ d ^ e", "((a | b) | ((c ^ d) ^ e))"},
        ExprCase{"a & b & c", "((a & b) & c)"},
        ExprCase{"a * -b", "(a * (-b))"},
        ExprCase{"a | b ^ c & d", "(a | (b ^ (c & d)))"},
        ExprCase{"a & b == c", "(a & (b == c))"},
        ExprCase{"a == b == c", "((a == b) == c)"},
        ExprCase{"a =?= b =!= c != d", "(((a is b) isnt c) != d)"},
        ExprCase{"a is b isnt c", "((a is b) isnt c)"},
        ExprCase{"a == b < c", "(a == (b < c))"},
        ExprCase{"a < b > c <= d >= e", "((((a < b) > c) <= d) >= e)"},
        ExprCase{"a < b << c", "(a < (b << c))"},
        ExprCase{"1 << 2 >> 3 >>> 4", "(((1 << 2) >> 3) >>> 4)"},
        ExprCase{"a << b + c", "(a << (b + c))"},
        ExprCase{"a + b * c - d", "((a + (b * c)) - d)"},
        ExprCase{"-a * b", "((-a) * b)"},
        ExprCase{"- -a", "(-(-a))"},
        ExprCase{"!~+a", "(!(~(+a)))"},
        ExprCase{"a ? b : c ? d : e", "(a ? b : (c ? d : e))"},
        ExprCase{"a ? b ? c : d : e", "(a ? (b ? c : d) : e)"},
        ExprCase{"a || b ? c + 1 : d", "((a || b) ? (c + 1) : d)"},
        ExprCase{"a ?: b ?: c", "((a ?: b) ?: c)"},
        ExprCase{"-a ?: b", "(-(a ?: b))"},
        ExprCase{"a + b ?: c", "(a + (b ?: c))"},
        ExprCase{"a.b ?: c", "(a.b ?: c)"},
        ExprCase{"a ?: b.c", "(a ?: b.c)"},
        ExprCase{"a ?: b[0] ?: c", "((a ?: b[0]) ?: c)"},
        ExprCase{"a ?: -1", "(a ?: (-1))"},
        ExprCase{"a ? b : c ?: d", "(a ? b : (c ?: d))"}));

// In "1--1" the first minus follows an operand and subtracts, while the second begins a signed
// number. The smallest 64-bit integer is one literal, printed without parentheses, unlike "-1". In
// "a.MY.b" the scanner joins MY.b into a single identifier, so the selected name has a point in it
// and is printed in quotes.
INSTANTIATE_TEST_SUITE_P(
    Productions, ParserExprTree,
    ::testing::Values(
        ExprCase{"-1", "(-1)"},
        ExprCase{"-1.5", "(-1.5)"},
        ExprCase{"-9223372036854775808", "-9223372036854775808"},
        ExprCase{"1 - 2", "(1 - 2)"},
        ExprCase{"a-1", "(a - 1)"},
        ExprCase{"1--1", "(1 - (-1))"},
        ExprCase{"- 5", "(-5)"},
        ExprCase{"-(1)", "(-1)"},
        ExprCase{"1.0", "1"},
        ExprCase{"1e6", "1e+06"},
        ExprCase{"0x1.8", "1.5"},
        ExprCase{"true && FALSE", "(true && false)"},
        ExprCase{"Undefined || ERROR", "(undefined || error)"},
        ExprCase{R"("a" "b" "c")", R"("abc")"},
        ExprCase{R"("tab\there")", R"("tab\there")"},
        ExprCase{"x", "x"},
        ExprCase{".x", ".x"},
        ExprCase{"MY.x", "MY.x"},
        ExprCase{"target.Y", "TARGET.Y"},
        ExprCase{"PARENT.x", "PARENT.x"},
        ExprCase{".MY.x", "MY.x"},
        ExprCase{"'TARGET.x'", "TARGET.x"},
        ExprCase{"'a.b'", "'a.b'"},
        ExprCase{"'a b'", "'a b'"},
        ExprCase{".'a b'", ".'a b'"},
        ExprCase{"a.b.c", "a.b.c"},
        ExprCase{"x.'a b'", "x.'a b'"},
        ExprCase{"a.MY.b", "a.'MY.b'"},
        ExprCase{"a[1][b]", "a[1][b]"},
        ExprCase{"(a)", "a"},
        ExprCase{"(a + b) * c", "((a + b) * c)"},
        ExprCase{"f()", "f()"},
        ExprCase{"f(a; b, c)", "f(a, b, c)"},
        ExprCase{"MY.f(x)", "MY.f(x)"},
        ExprCase{"f(x).y", "f(x).y"},
        ExprCase{"f(x)[0]", "f(x)[0]"},
        ExprCase{"f(g(1), [a = 2])", "f(g(1), [a = 2])"},
        ExprCase{"{}", "{}"},
        ExprCase{"{1, 2}", "{1, 2}"},
        ExprCase{"{{}, {1}}", "{{}, {1}}"},
        ExprCase{"[]", "[]"},
        ExprCase{"[a = 1; b = {}].a", "[a = 1; b = {}].a"},
        ExprCase{"[;a = 1;]", "[a = 1]"}));

// The column counts the characters read so far on the line, and the echoed line stops there too:
// "a = 1" fails with "a =" read, so at column 3. Column 0 means nothing was read on that line, as
// after the line feed in "1 +\n". "a ?: -b" fails although "a ?: -1" parses, because a minus
// directly before a number is scanned as a separate sign token.
INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, ParserExprTree,
    ::testing::Values(
        ExprCase{"a b", "ERROR: parse error at line 1, col 3: syntax error\na b\n  ^"},
        ExprCase{"a;", "ERROR: parse error at line 1, col 2: syntax error\na;\n ^"},
        ExprCase{"a = 1", "ERROR: parse error at line 1, col 3: syntax error\na =\n  ^"},
        ExprCase{"a ?: -b", "ERROR: parse error at line 1, col 6: syntax error\na ?: -\n     ^"},
        ExprCase{"{1; 2}", "ERROR: parse error at line 1, col 3: syntax error\n{1;\n  ^"},
        ExprCase{"{1,}", "ERROR: parse error at line 1, col 4: syntax error\n{1,}\n   ^"},
        ExprCase{"f(1,)", "ERROR: parse error at line 1, col 5: syntax error\nf(1,)\n    ^"},
        ExprCase{"x.f(1)", "ERROR: parse error at line 1, col 4: syntax error\nx.f(\n   ^"},
        ExprCase{"(f)(x)", "ERROR: parse error at line 1, col 4: syntax error\n(f)(\n   ^"},
        ExprCase{"", "ERROR: parse error at line 1, col 0: syntax error\n\n^"},
        ExprCase{" /* only */ ", "ERROR: parse error at line 1, col 12: syntax error\n /* only */ \n           ^"},
        ExprCase{"1 +\n", "ERROR: parse error at line 2, col 0: syntax error\n\n^"},
        ExprCase{"\"a\" \"b\" + #", "ERROR: parse error at line 1, col 11: unexpected character: #\n\"a\" \"b\" + #\n          ^"},
        ExprCase{"[a = 1", "ERROR: parse error at line 1, col 6: unexpected EOF while parsing Rovel\n[a = 1\n     ^"}));

TEST(ParserExpr, KeepsParenthesesAndNegationShapes) {
  auto paren = ParseExpr("(a)");
  ASSERT_TRUE(paren);
  // The kind is checked because the printed form cannot tell: "(a)" prints as "a", the same as a
  // bare name.
  ASSERT_EQ((*paren)->kind(), NodeKind::ParenExpr);
  EXPECT_EQ(As<ast::ParenExpr>(**paren).Inner->kind(), NodeKind::AttributeReference);

  auto neg = ParseExpr("-1");
  ASSERT_TRUE(neg);
  ASSERT_EQ((*neg)->kind(), NodeKind::UnaryOp);
  const auto& u = As<ast::UnaryOp>(**neg);
  EXPECT_EQ(u.Op, ast::UnaryOperator::Neg);
  ASSERT_EQ(u.Operand->kind(), NodeKind::IntegerLiteral);
  // The literal holds the magnitude 1; the sign lives in the operator node.
  EXPECT_EQ(As<ast::IntegerLiteral>(*u.Operand).Value, 1);

  auto min = ParseExpr("-9223372036854775808");
  ASSERT_TRUE(min);
  ASSERT_EQ((*min)->kind(), NodeKind::IntegerLiteral);
  // 9223372036854775808 does not fit an int64_t on its own, so the minus has to be folded into the
  // literal.
  EXPECT_EQ(As<ast::IntegerLiteral>(**min).Value, INT64_MIN);
}

TEST(ParserExpr, ReferencesCarryScopeAndLowerCaseName) {
  struct Case {
    std::string_view text;
    std::string_view name;
    ast::AttributeScope scope;
  };
  // Name keeps the case it was written in ("Ab"), and NormalizedName lowers it. Quotes do not stop
  // the split at a known prefix, as 'TARGET.Ab' shows, and 'MY.' leaves an empty name.
  for (const Case& c : {Case{".x", "x", ast::ScopeRoot}, Case{"MY.x", "x", ast::ScopeMy},
                        Case{"'TARGET.Ab'", "Ab", ast::ScopeTarget}, Case{"'a.b'", "a.b", ast::ScopeNone},
                        Case{".Parent.z", "z", ast::ScopeParent}, Case{"'MY.'", "", ast::ScopeMy}}) {
    auto e = ParseExpr(c.text);
    ASSERT_TRUE(e) << c.text;
    ASSERT_EQ((*e)->kind(), NodeKind::AttributeReference) << c.text;
    const auto& r = As<ast::AttributeReference>(**e);
    EXPECT_EQ(r.Name, c.name) << c.text;
    EXPECT_EQ(r.Scope, c.scope) << c.text;
    EXPECT_EQ(r.NormalizedName(), ast::LowerName(c.name)) << c.text;
  }
  // Without quotes, and with no known prefix, the point is a selection; the quoted 'a.b' above
  // stays one name.
  auto sel = ParseExpr("a.b");
  ASSERT_TRUE(sel);
  ASSERT_EQ((*sel)->kind(), NodeKind::SelectExpr);
  EXPECT_EQ(As<ast::SelectExpr>(**sel).Attr, "b");
}

TEST(ParserRovel, Separators) {
  struct Case {
    std::string_view text;
    int count;  // -1: a syntax error
  };
  // Leading separators are taken only if an attribute follows: "[;;a=1]" holds one, "[;]" fails. A
  // comment may follow the record, but a second record or a word may not. Names that differ only
  // by case are not merged, so "[a=1; A=2]" counts two.
  for (const Case& c : {Case{"[]", 0}, Case{"[ ]", 0}, Case{"[;]", -1}, Case{"[;;a=1]", 1}, Case{"[a=1;;b=2;]", 2},
                        Case{"[a=1 b=2]", -1}, Case{"[a=1] [b=2]", -1}, Case{"[a=1] x", -1},
                        Case{"[a=1] // note", 1}, Case{"[a=1; A=2]", 2}, Case{"", -1}, Case{"a = 1", -1}}) {
    auto r = ParseRovel(c.text);
    if (c.count < 0) {
      EXPECT_FALSE(r) << c.text;
      // EXPECT_FALSE lets the test go on, so error() needs this guard: a result that holds a tree
      // has no error to read.
      if (!r) {
        EXPECT_NE(r.error().message().find(": syntax error\n"), std::string::npos) << r.error().message();
      }
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(static_cast<int>((*r)->Attributes.size()), c.count) << c.text;
    }
  }
}

TEST(ParserRovel, AssignmentNamesAreNeverSplit) {
  auto r = ParseRovel("['MY.x' = MY.x; 'a b' = 'TARGET.y']");
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->Attributes.size(), 2u);
  EXPECT_EQ((*r)->Attributes[0]->Name, "MY.x");
  // The name left of = keeps its prefix as plain text, so it needs quotes when printed. The
  // reference on the right is split into scope and name, so 'TARGET.y' prints without them.
  EXPECT_EQ((*r)->String(), "['MY.x' = MY.x; 'a b' = TARGET.y]");
}

struct ErrorCase {
  std::string_view text;
  bool lenient;
  std::string_view message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << base::Quote(c.text); }
class ParserRecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParserRecordErrors, Reports) {
  auto r = parsePooled(GetParam().text, GetParam().lenient);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().message(), GetParam().message) << "input: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParserRecordErrors,
    ::testing::Values(
        ErrorCase{"[;]", false, "parse error at line 1, col 3: syntax error\n[;]\n  ^"},
        ErrorCase{"[a=1 b=2]", false, "parse error at line 1, col 6: syntax error\n[a=1 b\n     ^"},
        ErrorCase{"[a=1] [b=2]", false, "parse error at line 1, col 7: syntax error\n[a=1] [\n      ^"},
        ErrorCase{"[\n  a = 1\n  b = 2\n]", false, "parse error at line 3, col 3: syntax error\n  b\n  ^"},
        // The empty name is reported when its assignment is complete; the parse goes
        // on but cannot replace that first error.
        ErrorCase{"['' = 1]", false, "parse error at line 1, col 8: empty attribute name\n['' = 1]\n       ^"},
        ErrorCase{"['' = 1; b = ]", false,
                  "parse error at line 1, col 8: empty attribute name\n['' = 1;\n       ^"},
        ErrorCase{"['' = 1 x]", false, "parse error at line 1, col 9: empty attribute name\n['' = 1 x\n        ^"},
        ErrorCase{"[a = 1 #]", false, "parse error at line 1, col 8: unexpected character: #\n[a = 1 #\n       ^"},
        ErrorCase{"[a = 1", false, "parse error at line 1, col 6: unexpected EOF while parsing Rovel\n[a = 1\n     ^"},
        ErrorCase{"[a = \"x\\0\"]", false,
                  "parse error at line 1, col 9: null character (\\0) not allowed in string at position 9\n"
                  "[a = \"x\\0\n        ^"},
        ErrorCase{"[a = \"x\ny]", true,
                  "parse error at line 2, col 2: unterminated string starting at byte 5\ny]\n ^"}));

TEST(ParserPooled, LenientSelectsOldEscapes) {
  auto strict = parsePooled(R"([a = "x\ty"; b = "p" "q"])", false);
  ASSERT_TRUE(strict);
  // The strict parse turns \t into a tab, which the printer writes as \t again, so only the joined
  // "p" "q" differs from the input.
  EXPECT_EQ((*strict)->String(), R"([a = "x\ty"; b = "pq"])");
  // An escaped quote that ends its line leaves the backslash in the value.
  auto lenient = parsePooled("[a = \"x\\ty\"; b = \"p\" \"q\"; c = \"d:\\\"\n]", true);
  ASSERT_TRUE(lenient);
  // With the old escapes \t stays a backslash and a t, printed as \\t. Adjacent literals still
  // join here, unlike in parseExprAt with old set.
  EXPECT_EQ((*lenient)->String(), R"([a = "x\\ty"; b = "pq"; c = "d:\\"])");
}

TEST(ParserExprAt, ErrorPositionIsTheEndOfTheLastGoodToken) {
  struct Case {
    std::string_view text;
    bool old;
    int64_t pos;
  };
  // Blanks after the last good token are not included: in "x + 1 y" the 1 ends at offset 5, though
  // y begins at 6. With no good token the position is 0.
  for (const Case& c : {Case{"x + 1 y", false, 5}, Case{"x ? 1 : 2 y", true, 9}, Case{"a + #", false, 3},
                        Case{"\"a\" \"b\"", true, 3}, Case{"", false, 0}, Case{"a ?: -b", false, 4}}) {
    ExprAt r = parseExprAt(c.text, c.old);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_FALSE(r.expr) << c.text;
    EXPECT_EQ(r.errPos, c.pos) << c.text;
  }
  ExprAt ok = parseExprAt(R"("a" "b")", false);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.expr->String(), R"("ab")");
  ExprAt adjacent = parseExprAt(R"("a" "b")", true);
  ASSERT_TRUE(adjacent.err);
  // The message and errPos measure differently: column 7 covers both literals as read, while
  // errPos for the same input is 3, the end of the first.
  EXPECT_EQ(adjacent.err->message(),
            "parse error at line 1, col 7: adjacent string literals\n\"a\" \"b\"\n      ^");
  ExprAt old = parseExprAt(R"("a\nb")", true);
  ASSERT_FALSE(old.err);
  EXPECT_EQ(old.expr->String(), R"("a\\nb")");
}

TEST(ParserScopedIdentifier, Splits) {
  struct Case {
    std::string_view in;
    std::string_view name;
    ast::AttributeScope scope;
  };
  // Only the first point splits, so "Parent.a.b" leaves "a.b".
  for (const Case& c : {Case{"target.Y", "Y", ast::ScopeTarget}, Case{"foo.bar", "foo.bar", ast::ScopeNone},
                        Case{".x", ".x", ast::ScopeNone}, Case{"MY.", "", ast::ScopeMy},
                        Case{"Parent.a.b", "a.b", ast::ScopeParent}, Case{"x", "x", ast::ScopeNone}}) {
    auto [name, scope] = ParseScopedIdentifier(c.in);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(scope, c.scope) << c.in;
  }
}

// Nothing recurses per nesting level: deep input parses, prints and is freed.
TEST(ParserDeepNesting, RecordsParensListsAndPrefixes) {
  constexpr int kDepth = 10000;
  std::string record;
  for (int i = 0; i < kDepth; ++i) record += "[a = ";
  record += "1";
  for (int i = 0; i < kDepth; ++i) record += "]";
  record += "]";
  // This outer record pairs with the extra bracket added just above, making 10001 levels. The text
  // is already in the printer's own form, so it must come back identical.
  record.insert(0, "[r = ");
  auto r = ParseRovel(record);
  ASSERT_TRUE(r) << r.error().message().substr(0, 200);
  EXPECT_EQ((*r)->String(), record);

  std::string parens = std::string(kDepth, '(') + "x" + std::string(kDepth, ')');
  auto p = ParseExpr(parens);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->String(), "x");

  std::string lists = std::string(kDepth, '{') + std::string(kDepth, '}');
  auto l = ParseExpr(lists);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->String(), lists);

  std::string nots = std::string(kDepth, '!') + "x";
  auto n = ParseExpr(nots);
  ASSERT_TRUE(n);
  // Each "!" prints as "(!" and ")", three characters, and the x adds one: 30001.
  EXPECT_EQ((*n)->String().size(), 3u * kDepth + 1);

  // A deep input that fails part way frees what it had built.
  auto bad = ParseExpr(std::string(kDepth, '{') + "1 2");
  // The failure comes at the 2, while 10000 lists are still open.
  EXPECT_FALSE(bad);
}

TEST(ParserConcurrency, ThreadsParseAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The elements must be separate
  // objects, which vector<bool> would not give.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        // With i below 300 no two threads use the same number, so a result from another thread's
        // parse would show as a mismatch.
        const std::string n = std::to_string(t * 1000 + i);
        auto r = ParseRovel("[a = " + n + "; b = {x, \"s\"}; c = f(a) ?: -1]");
        if (!r || (*r)->String() != "[a = " + n + "; b = {x, \"s\"}; c = (f(a) ?: (-1))]") ++failures[t];
        auto e = ParseExpr("a + " + n + " * b");
        if (!e || (*e)->String() != "(a + (" + n + " * b))") ++failures[t];
        // A failing parse between good ones checks that its error is not carried into the thread's
        // next parse.
        auto bad = ParseExpr("a " + n);
        if (bad || bad.error().message().find(": syntax error\na " + n + "\n") == std::string::npos) ++failures[t];
      }
    });
  }
  // The counts may be read only after every thread has finished writing them.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace rovel::parser
