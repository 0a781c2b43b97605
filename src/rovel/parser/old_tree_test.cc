#include "rovel/parser/internal/old_tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "rovel/parser/old_syntax.h"

namespace rovel::parser {
namespace {

// Whether two trees are the same node for node: kinds, names, operators and
// values, reals bit for bit (the compact text could round a real).
bool SameTree(const ast::Node* a, const ast::Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind() != b->kind()) return false;
  using K = ast::NodeKind;
  switch (a->kind()) {
    case K::Rovel: {
      const auto& x = ast::As<ast::Rovel>(*a).Attributes;
      const auto& y = ast::As<ast::Rovel>(*b).Attributes;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++)
        if (x[i]->Name != y[i]->Name || !SameTree(x[i]->Value.get(), y[i]->Value.get())) return false;
      return true;
    }
    case K::UnaryOp: {
      const auto& x = ast::As<ast::UnaryOp>(*a);
      const auto& y = ast::As<ast::UnaryOp>(*b);
      return x.Op == y.Op && x.Text() == y.Text() && SameTree(x.Operand.get(), y.Operand.get());
    }
    case K::IntegerLiteral: return ast::As<ast::IntegerLiteral>(*a).Value == ast::As<ast::IntegerLiteral>(*b).Value;
    case K::RealLiteral:
      return std::bit_cast<uint64_t>(ast::As<ast::RealLiteral>(*a).Value) ==
             std::bit_cast<uint64_t>(ast::As<ast::RealLiteral>(*b).Value);
    case K::StringLiteral: return ast::As<ast::StringLiteral>(*a).Value == ast::As<ast::StringLiteral>(*b).Value;
    case K::BooleanLiteral: return ast::As<ast::BooleanLiteral>(*a).Value == ast::As<ast::BooleanLiteral>(*b).Value;
    default: return a->String() == b->String();
  }
}

// The reader's answer (direct or not) against the grammar's alone: the same
// tree, or the same error; and where the direct builder answers, the grammar
// accepts the text.
void ExpectAsGrammar(const std::string& text, bool wantDirect) {
  SCOPED_TRACE(base::Quote(text));
  auto want = internal::ParseOldRovelByGrammar(text);
  auto got = ParseOldRovel(text);
  ast::RovelPtr direct = internal::OldLiteralTree(text);
  if (wantDirect) {
    EXPECT_NE(direct, nullptr);
  }
  if (direct) {
    ASSERT_TRUE(want.has_value()) << want.error().message();
    EXPECT_TRUE(SameTree(direct.get(), want->get())) << direct->String() << " against " << (*want)->String();
  }
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) {
    EXPECT_EQ(got.error().message(), want.error().message());
    return;
  }
  EXPECT_TRUE(SameTree(got->get(), want->get())) << (*got)->String() << " against " << (*want)->String();
}

TEST(OldLiteralTree, BuildsTheGrammarsTree) {
  const std::vector<std::string> direct = {
      "",
      "\n \t\n",
      "Key = \"job1\"\nOwner = \"alice\"\nCpus = 4\nMem = 2048\nDone = false\nLast = undefined\nBad = ERROR",
      // Negative numbers are negation over the magnitude, save the one
      // magnitude only a negative integer has.
      "a = -7\nb = -0\nc = -9223372036854775808\nd = 9223372036854775807",
      "a = -2.5\nb = -0.0\nc = 1e3\nd = -1E-3\ne = 0.1",
      "a=1\r\nb =\t2\r\n# note\n\n c = 3 ",
      // A name twice stays twice in the tree.
      "x = 1\nX = \"two\"\nx = 3",
      "s = \"a // b /* c */ 'q' ; = x\"\nt = \"\"\nu = \"tab\there\"\nv = \"\xc3\xa9\"",
  };
  for (const auto& t : direct) ExpectAsGrammar(t, true);
}

TEST(OldLiteralTree, AgreesWithTheGrammarOnMixedLines) {
  // Lines the direct builder takes and lines it must leave to the grammar
  // (expressions, comments, escapes, faults), in random records.
  const std::vector<std::string> lines = {
      "a = 1", "B = -1", "c = -0.0", "d = 1e999", "e = -1e-999", "f = 010", "g = 0x1f",
      "h = 99999999999999999999", "i = -9223372036854775808", "j = 9223372036854775808",
      "k = \"x\"", "l = \"x\\\"y\"", "m = \"x\\\"", "n = \"open", "o = true", "p = Undefined",
      "q = error", "r = 1 + 2", "s = b", "t = { 1 }", "u = [ v = 1 ]", "w = 1 // c", "x = /* c */ 2",
      "/* open", "*/", "# c", "", "  ", "y = 1;", "z == 1", "= 1", "true = 1", "'q' = 1", "a b = 1",
      "a = 1\r", "a =\v1", "a = 1\f", "a = -.5", "a = 1.", "a = .5", "a = - 1", "a = --1", "a = is",
      "my = 1", "a = \"\t\"", "a = \"\xff\"", "a = 1 = 2", "a = \"x\" \"y\"", "a = -true",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    std::string text;
    const int n = static_cast<int>(rng() % 5) + 1;
    for (int i = 0; i < n; i++) {
      if (i > 0) text += '\n';
      text += lines[rng() % lines.size()];
    }
    ExpectAsGrammar(text, false);
  }
  for (const auto& l : lines) ExpectAsGrammar(l, false);
}

}  // namespace
}  // namespace rovel::parser
