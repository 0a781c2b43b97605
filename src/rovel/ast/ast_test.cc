/*
 * Pins the printed text, name folding, operator order and release behaviour of syntax trees with
 * GoogleTest. Small helpers build the nodes, and case tables pair a value with the exact text
 * wanted. The depth tests use trees of 200,000 levels, where a recursive print or release would
 * exhaust the call stack and crash the run instead of failing an expectation. The sharing tests
 * release one owner of a tree while others still read it.
 */
#include "rovel/ast/ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace rovel::ast {
namespace {

ExprPtr Int(int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr Real(double v) { return std::make_shared<RealLiteral>(v); }
ExprPtr Str(std::string v) { return std::make_shared<StringLiteral>(std::move(v)); }
// Goes through NewAttributeReference, so these references carry a cached lower-case name; the
// NormalizedName test also constructs one directly to reach the uncached path.
ExprPtr Ref(std::string n, AttributeScope s = ScopeNone) { return NewAttributeReference(std::move(n), s); }
AssignmentPtr Assign(std::string n, ExprPtr v) {
  return std::make_shared<AttributeAssignment>(std::move(n), std::move(v));
}

// MY and target stay bare while Parent is quoted, and TRUE and isNT show that reserved words are
// recognised whatever their capitals.
TEST(AstQuote, AttributeNames) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Rank", "Rank"},
      {"_x9", "_x9"},
      {"MY", "MY"},
      {"target", "target"},
      {"9x", "'9x'"},
      {"a-b", "'a-b'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"TRUE", "'TRUE'"},
      {"Parent", "'Parent'"},
      {"isNT", "'isNT'"},
      {"UNDEFINED", "'UNDEFINED'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      // A line feed gets a backslash: the readers refuse a bare one in a quoted name.
      {"a\nb", "'a\\\nb'"},
      {"a\tb\r", "'a\tb\r'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteAttributeName(c.name), c.want) << c.name;
  }
}

// The values with a zero or control byte pass an explicit length where needed: built from a plain
// literal, the zero byte would end the string and leave it empty. Control bytes without a short
// escape become three octal digits, so 0x1B is written as \033.
TEST(AstQuote, Strings) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {std::string("\t\"\x01", 3), "\"\\t\\\"\\001\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {std::string("\0", 1), "\"\\000\""},
      {"\x0B\x1B\x7F\xFF", "\"\\013\\033\x7F\xFF\""},
      {"\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.value), c.want);
  }
}

// Starting from a buffer that already holds text shows that the function appends. The backslash
// and the line feed pass through unchanged.
TEST(AstQuote, OldStringsEscapeOnlyQuotes) {
  std::string out = "x=";
  AppendQuoteStringOld(out, "a\\b\"c\n");
  EXPECT_EQ(out, "x=\"a\\b\\\"c\n\"");
}

TEST(AstString, Nodes) {
  auto sel = [](ExprPtr r, std::string a) { return std::make_shared<SelectExpr>(std::move(r), std::move(a)); };
  struct Case {
    ExprPtr e;
    std::string want;
  } cases[] = {
      {std::make_shared<BinaryOp>(BinaryOperator::Add, Ref("a"), Int(-2)), "(a + -2)"},
      {std::make_shared<BinaryOp>(BinaryOperator::Isnt, Ref("a"), Undefined()), "(a isnt undefined)"},
      {std::make_shared<UnaryOp>(UnaryOperator::BitNot, Ref("x")), "(~x)"},
      {std::make_shared<ConditionalExpr>(Ref("c"), Int(1), Error()), "(c ? 1 : error)"},
      {std::make_shared<ElvisExpr>(Ref("a"), Str("b")), "(a ?: \"b\")"},
      {sel(Int(1), "x"), "1 .x"},
      {sel(Real(2.5), "x"), "2.5 .x"},
      {sel(Ref("a"), "x"), "a.x"},
      {sel(Ref("a"), "true"), "a.'true'"},
      {std::make_shared<SubscriptExpr>(Ref("l"), Int(0)), "l[0]"},
      {Parenthesize(Ref("a")), "a"},
      {std::make_shared<ParenExpr>(nullptr), "()"},
      // Children left out by hand-built trees print as error rather than crash.
      {std::make_shared<BinaryOp>(BinaryOperator::Add, nullptr, Int(1)), "(error + 1)"},
      {sel(nullptr, "x"), "error.x"},
      {Ref("x", ScopeRoot), ".x"},
      {Ref("a b", ScopeMy), "MY.'a b'"},
      {Ref("y", ScopeTarget), "TARGET.y"},
      {Ref("y", ScopeParent), "PARENT.y"},
      {Ref("y", static_cast<AttributeScope>(9)), "y"},
      {std::make_shared<ListLiteral>(), "{}"},
      {std::make_shared<ListLiteral>(std::vector<ExprPtr>{Int(1), Str("s"), std::make_shared<BooleanLiteral>(true)}),
       "{1, \"s\", true}"},
      {std::make_shared<FunctionCall>("StrCat", std::vector<ExprPtr>{Int(1), Int(2)}), "StrCat(1, 2)"},
      {std::make_shared<FunctionCall>("f", std::vector<ExprPtr>{}), "f()"},
      {std::make_shared<Rovel>(), "[]"},
      {std::make_shared<RecordLiteral>(std::make_shared<Rovel>(
           std::vector<AssignmentPtr>{Assign("a", Int(1)), Assign("9", Ref("b"))})),
       "[a = 1; '9' = b]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->String(), c.want);
  }
}

// The cases sit on both sides of the switch to exponent form: 100000 has exponent 5 and 1e6 has 6,
// 0.0001 has -4 and 0.00001 has -5. The largest double needs all 17 significant digits.
TEST(AstString, Reals) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {1.0, "1"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {100000.0, "100000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.7, "123456.7"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Forms the readers take back as the same value.
      {std::nan(""), "real(\"NaN\")"},
      {std::numeric_limits<double>::infinity(), "1e+999"},
      {-std::numeric_limits<double>::infinity(), "-1e+999"},
      {-0.0, "-0"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::make_shared<RealLiteral>(c.v)->String(), c.want) << c.v;
  }
}

TEST(AstReference, NormalizedName) {
  auto mixed = NewAttributeReference("Name", ScopeNone);
  ASSERT_NE(mixed->CachedNormalizedName(), nullptr);
  EXPECT_EQ(*mixed->CachedNormalizedName(), "name");

  auto lower = NewAttributeReference("name", ScopeNone);
  // Already lower case: the name itself serves, no second copy is kept.
  EXPECT_EQ(lower->CachedNormalizedName(), &lower->Name);

  // The literal is split because a hex escape takes in every hex digit that follows, and B is one.
  auto umlaut = NewAttributeReference("\xC3\x84" "B", ScopeNone);  // ÄB
  EXPECT_EQ(umlaut->NormalizedName(), "\xC3\xA4" "b");           // äb

  AttributeReference bare("AbC", ScopeNone);
  EXPECT_EQ(bare.CachedNormalizedName(), nullptr);
  EXPECT_EQ(bare.NormalizedName(), "abc");

  // An invalid byte among non-ASCII text is kept as it is.
  EXPECT_EQ(LowerName("\xFF" "A\xC3\x84"), "\xFF" "a\xC3\xA4");
}

// The texts are spelled out again here, so reordering the enum or the table in ast.cc fails the
// test.
TEST(AstOperators, FixedOrderAndTexts) {
  const char* want[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=",
                        "&", "|", "^", "<<", ">>", ">>>", "&&", "||", "is", "isnt"};
  for (int i = 0; i < kBinaryOperatorCount; i++) {
    EXPECT_EQ(OpText(static_cast<BinaryOperator>(i)), want[i]);
    BinaryOperator op;
    // Must stop on failure, as op would be read uninitialised below.
    ASSERT_TRUE(BinaryOperatorFromText(want[i], &op));
    EXPECT_EQ(static_cast<int>(op), i);
  }
  BinaryOperator op;
  EXPECT_FALSE(BinaryOperatorFromText("=?=", &op));
  UnaryOperator u;
  ASSERT_TRUE(UnaryOperatorFromText("~", &u));
  EXPECT_EQ(u, UnaryOperator::BitNot);
}

// Trees far deeper than the call stack could recurse through print and free.
TEST(AstDeep, PrintAndFreeWithoutRecursion) {
  constexpr int kDepth = 200'000;
  ExprPtr e = Int(7);
  size_t wantLen = 1;
  // Starting from 7, the first three turns give 7, {7} and [a = {7}], with lengths 1, 3 and 9.
  // Over all turns that is 1 + 66,667 * 2 + 66,666 * 6 = 533,331 characters. A record turn adds
  // three nested nodes, so the chain of pointers is longer than kDepth.
  for (int i = 0; i < kDepth; i++) {
    if (i % 3 == 0) {
      e = Parenthesize(std::move(e));
    } else if (i % 3 == 1) {
      e = std::make_shared<ListLiteral>(std::vector<ExprPtr>{std::move(e)});
      wantLen += 2;  // {}
    } else {
      wantLen += 6;  // [a = ]
      e = std::make_shared<RecordLiteral>(std::make_shared<Rovel>(std::vector<AssignmentPtr>{Assign("a", std::move(e))}));
    }
  }
  std::string s = e->String();
  EXPECT_EQ(s.size(), wantLen);
  e.reset();  // must not overflow the stack
}

// A subtree shared by two trees survives the release of one of them.
TEST(AstShared, SubtreeOutlivesOneOwner) {
  ExprPtr shared = std::make_shared<BinaryOp>(BinaryOperator::Mul, Ref("a"), Int(2));
  ExprPtr t1 = std::make_shared<UnaryOp>(UnaryOperator::Neg, shared);
  ExprPtr t2 = std::make_shared<ListLiteral>(std::vector<ExprPtr>{shared, shared});
  shared.reset();
  // The product still has three owners here, so Defer only drops one reference and does not queue
  // it; the two list elements keep it alive.
  t1.reset();
  EXPECT_EQ(t2->String(), "{(a * 2), (a * 2)}");
}

TEST(AstShared, ConcurrentReadAndRelease) {
  ExprPtr tree = Int(0);
  for (int i = 0; i < 2000; i++) {
    tree = std::make_shared<BinaryOp>(BinaryOperator::Add, tree, Int(i));
  }
  std::string want = tree->String();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Each thread holds its own reference to the tree, and whichever holder lets go last frees all
    // 2,000 levels. want is captured by reference, which the joins below keep valid.
    threads.emplace_back([tree, &want] {
      for (int i = 0; i < 8; i++) EXPECT_EQ(tree->String(), want);
    });
  }
  tree.reset();
  for (auto& th : threads) th.join();
}

// A deep tree owned by a thread-local object that outlives the thread's
// releaser (constructed first, so destroyed last), as static and thread-local
// holders of records are at exit: its release must neither touch the
// destroyed releaser nor recurse.
ExprPtr DeepTree(int depth) {
  ExprPtr e = Int(1);
  for (int i = 0; i < depth; i++) e = std::make_shared<UnaryOp>(UnaryOperator::Neg, std::move(e));
  return e;
}

struct TreeHolder {
  ExprPtr tree;
  ~TreeHolder() { tree.reset(); }
};

TEST(AstDeep, ReleasedAfterThreadReleaserIsGone) {
  // A thread of its own makes the thread-local destructors run before join returns, within the
  // test.
  std::thread([] {
    thread_local TreeHolder holder;
    // Building the tree destroys no node, so the releaser is still unused here and holder is
    // registered for destruction first.
    holder.tree = DeepTree(200'000);
    ExprPtr first = DeepTree(3);
    first.reset();  // the releaser's first use: it is destroyed before holder
  }).join();
}

}  // namespace
}  // namespace rovel::ast
