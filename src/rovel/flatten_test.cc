#include <gtest/gtest.h>

#include "rovel/evaluator.h"
#include "rovel/record.h"
#include "rovel/test_deep.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::ParseE;
using testing::Record;
using testing::Show;

std::string Folded(const char* text) { return Evaluator::FoldConstants(ParseE(text))->String(); }

TEST(EvalFoldConstants, ConstantsFoldAndTheRestStays) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1 + 2 * 3", "7"},
      {"(1 + 2)", "3"},
      {"-(x)", "(-x)"},
      {"((a + 1))", "(a + 1)"},
      {"true && x > 1", "(x > 1)"},
      {"true && x", "(true && x)"},
      {"false && x", "false"},
      {"x || true", "(x || true)"},
      {"x > 1 && true", "(x > 1)"},
      {"\"s\" || x", "error"},
      {"undefined && x", "(undefined && x)"},
      {"undefined ?: 5", "5"},
      {"3 ?: 5", "(3 ?: 5)"},
      {"undefined is undefined", "true"},
      {"error isnt undefined", "true"},
      {"undefined == 1", "(undefined == 1)"},
      {"1 / 0", "(1 / 0)"},
      {"ifThenElse(true, a, b)", "a"},
      {"IFTHENELSE(false, a, b)", "b"},
      {"ifThenElse(1, a, b)", "ifThenElse(1, a, b)"},
      {"strcat(\"a\", \"b\")", "strcat(\"a\", \"b\")"},
      {"{1 + 1}", "{(1 + 1)}"},
      {"true ? 1 + 1 : y", "2"},
      {"c ? 1 + 1 : y", "(c ? 2 : y)"},
      {"[a = 1 + 1].a", "[a = (1 + 1)].a"},
      {"l[1 + 1]", "l[2]"},
      {"CurrentTime", "CurrentTime"},
  };
  for (const auto& c : cases) EXPECT_EQ(Folded(c.in), c.want) << c.in;
  EXPECT_EQ(Evaluator::FoldConstantsAt(ParseE("CurrentTime + MY.currenttime"), 1700000000)->String(),
            "3400000000");
  EXPECT_EQ(Evaluator::FoldConstantsAt(ParseE("TARGET.CurrentTime"), 5)->String(), "TARGET.CurrentTime");
  EXPECT_EQ(Evaluator::FoldConstants(nullptr), nullptr);
  // The input is shared where nothing changed and never modified.
  ast::ExprPtr lit = ParseE("{1 + 1}");
  EXPECT_EQ(Evaluator::FoldConstants(lit).get(), lit.get());
  EXPECT_EQ(Expr(ParseE("2 * 2")).FoldConstants().String(), "4");
}

TEST(EvalFoldConstants, FlattenAgainstARecord) {
  auto r = Record("[a = 2; b = 3; self_ = s + 1; s = s; CurrentTime = 5]");
  auto flat = [&](const char* text) {
    Expr e(ParseE(text));
    return r->Flatten(&e)->String();
  };
  EXPECT_EQ(flat("a + z"), "(2 + z)");
  EXPECT_EQ(flat("a + b"), "5");
  EXPECT_EQ(flat("MY.a + 1"), "(MY.a + 1)");
  EXPECT_EQ(flat("s"), "error");
  EXPECT_EQ(flat("{a + 1}"), "{3}");
  EXPECT_EQ(flat("CurrentTime"), "5");
  EXPECT_EQ(r->Flatten(nullptr), std::nullopt);
  auto noTime = Record("[a = 1]");
  Expr ct(ParseE("CurrentTime"));
  int64_t now = noTime->Flatten(&ct)->AST()->kind() == ast::NodeKind::IntegerLiteral
                    ? ast::As<ast::IntegerLiteral>(*noTime->Flatten(&ct)->AST()).Value
                    : 0;
  EXPECT_GT(now, 1600000000);
}

TEST(EvalFoldConstants, DeepTreesStopAtTheLimit) {
  ast::ExprPtr e = std::make_shared<ast::IntegerLiteral>(1);
  for (int i = 0; i < 100000; i++) {
    e = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Add, std::move(e), std::make_shared<ast::IntegerLiteral>(1));
  }
  ast::ExprPtr f = Evaluator::FoldConstants(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind(), ast::NodeKind::BinaryOp);
}

// Each deep shape as high as hostile requests built it, folded and flattened: the
// walk finishes, and the result means what the tree meant (the error of the depth
// limit included), since below the limit subtrees are kept as they are.
TEST(EvalFoldConstants, DeepShapesFoldWithoutRecursion) {
  auto r = Record("[a = 1; x = [a = 2]]");
  for (const auto& s : deep::HostileShapes("a")) {
    const Expr e(ParseE(s.text));
    const std::string want = Show(e.Eval(r.get()));
    const Expr folded = e.FoldConstants();
    const std::optional<Expr> flat = r->Flatten(&e);
    ASSERT_TRUE(flat) << s.name;
    EXPECT_EQ(Show(folded.Eval(r.get())), want) << s.name;
    EXPECT_EQ(Show(flat->Eval(r.get())), want) << s.name;
  }
  // A record nested a million deep is a literal: kept, not walked.
  const ast::ExprPtr nested = ParseE(deep::Records(1000000, "a + 1"));
  EXPECT_EQ(Evaluator::FoldConstants(nested), nested);
  const Expr holder(nested);
  EXPECT_EQ(r->Flatten(&holder)->AST(), nested);
}

// Within the depth limit a tree folds whole; ten times beyond it, subtrees below the
// limit are kept as they are, the very nodes of the input.
TEST(EvalFoldConstants, DeepTreesFoldDownToTheLimit) {
  EXPECT_EQ(Evaluator::FoldConstants(ParseE(deep::Plus(1999)))->String(), "1999");
  const ast::ExprPtr sum = ParseE(deep::Plus(20000));
  EXPECT_EQ(Evaluator::FoldConstants(sum)->String(), sum->String());

  // Parentheses around a literal fold away down to the limit: what stays is the
  // input's own node 2001 levels down.
  const ast::ExprPtr parens = ParseE(deep::Parens(20000, "(1 + 1)"));
  const ast::Expr* at = parens.get();
  for (int i = 0; i < 2001; i++) at = ast::As<ast::ParenExpr>(*at).Inner.get();
  EXPECT_EQ(Evaluator::FoldConstants(parens).get(), at);
  EXPECT_EQ(Evaluator::FoldConstants(ParseE(deep::Parens(1998, "(1 + 1)")))->String(), "2");
}

}  // namespace
}  // namespace rovel
