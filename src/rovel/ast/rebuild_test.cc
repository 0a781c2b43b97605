/*
 * Checks WithChildren on single nodes and Rebuild on very deep trees, using one table of wrappers
 * that covers the node kinds with children. Each wrapper puts a leaf named x into a node, and the
 * tests then look for x turned into y. Identity is checked by pointer, since an unchanged rebuild
 * must return the very same node. The deep tests build their trees and walk the results in loops,
 * so the test code itself does not recurse over the depth.
 */
#include "rovel/ast/rebuild.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rovel::ast {
namespace {

ExprPtr Int(int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr Ref(std::string n, AttributeScope s = ScopeNone) { return NewAttributeReference(std::move(n), s); }
// A record with a single attribute; the node kinds that hold a record are built from it.
RovelPtr Rec(std::string name, ExprPtr v) {
  auto a = std::make_shared<AttributeAssignment>(std::move(name), std::move(v));
  return std::make_shared<Rovel>(std::vector<AssignmentPtr>{std::move(a)});
}

// One node of each kind that has children, over `x`.
struct Wrap {
  std::string name;
  std::function<ExprPtr(ExprPtr)> wrap;
};
// The fixed parts of each wrapper must print without the letter x, because the tests find the leaf
// by searching the text for its first x. The child x sits at different positions (first in
// "binary", last in "call"), which exercises the order of children. A node kind that gains
// children needs a row here to be covered.
std::vector<Wrap> Wraps() {
  return {
      {"binary", [](ExprPtr x) { return std::make_shared<BinaryOp>(BinaryOperator::Add, x, Int(1)); }},
      {"other-binary", [](ExprPtr x) { return std::make_shared<BinaryOp>("+=", Int(1), x); }},
      {"unary", [](ExprPtr x) { return std::make_shared<UnaryOp>(UnaryOperator::Neg, x); }},
      {"paren", [](ExprPtr x) { return Parenthesize(x); }},
      {"call", [](ExprPtr x) { return std::make_shared<FunctionCall>("f", std::vector<ExprPtr>{Int(0), x}); }},
      {"list", [](ExprPtr x) { return std::make_shared<ListLiteral>(std::vector<ExprPtr>{x}); }},
      {"conditional", [](ExprPtr x) { return std::make_shared<ConditionalExpr>(Ref("c"), x, Int(0)); }},
      {"elvis", [](ExprPtr x) { return std::make_shared<ElvisExpr>(Undefined(), x); }},
      {"select", [](ExprPtr x) { return std::make_shared<SelectExpr>(x, "A"); }},
      {"subscript", [](ExprPtr x) { return std::make_shared<SubscriptExpr>(x, Int(0)); }},
      {"record", [](ExprPtr x) { return std::make_shared<RecordLiteral>(Rec("a", x)); }},
      {"bare-record", [](ExprPtr x) { return ExprPtr(Rec("a", x)); }},
  };
}

// Wraps from the inside out: with n = 2 and the paren wrapper, x ends up inside two pairs of
// parentheses. With n = 0 the leaf itself comes back.
ExprPtr Nest(const Wrap& w, size_t n, ExprPtr leaf) {
  for (size_t i = 0; i < n; i++) leaf = w.wrap(leaf);
  return leaf;
}

// Never replaces a node, so Rebuild descends into every child.
auto Keep = [](const ExprPtr&) -> std::optional<ExprPtr> { return std::nullopt; };
// Together with Keep this is the identity rewrite, as WithChildren returns the old node when its
// children are the same.
auto Same = [](const ExprPtr& n, std::span<const ExprPtr> kids) { return WithChildren(n, kids); };

TEST(AstWithChildren, SameChildrenGiveTheNodeNewOnesACopy) {
  for (const Wrap& w : Wraps()) {
    const ExprPtr n = w.wrap(Ref("x"));
    std::vector<ExprPtr> kids;
    ForEachExprChild(*n, [&](const ExprPtr& c) { kids.push_back(c); });
    EXPECT_EQ(WithChildren(n, kids), n) << w.name;

    // The child that holds x becomes y; kind, operator and names stay.
    for (ExprPtr& k : kids) {
      if (!k || k->String().find('x') == std::string::npos) continue;
      // A record literal's child has to stay a record, since WithChildren reads any other kind as
      // null; so the whole record is replaced there, and the bare reference elsewhere.
      k = k->kind() == NodeKind::Rovel ? ExprPtr(Rec("a", Ref("y"))) : Ref("y");
    }
    const ExprPtr copy = WithChildren(n, kids);
    EXPECT_NE(copy, n) << w.name;
    EXPECT_EQ(copy->kind(), n->kind()) << w.name;
    // The expected text is the original with its one x exchanged, so a lost operator, name or
    // sibling would show up as a difference.
    std::string want = n->String();
    want.replace(want.find('x'), 1, "y");
    EXPECT_EQ(copy->String(), want) << w.name;
  }
}

TEST(AstWithChildren, AbsentPartsStayAbsent) {
  auto rec = std::make_shared<Rovel>(
      std::vector<AssignmentPtr>{nullptr, std::make_shared<AttributeAssignment>("b", Int(1))});
  const ExprPtr copy = WithChildren(rec, std::vector<ExprPtr>{nullptr, Int(2)});
  const auto& r = As<Rovel>(*copy);
  ASSERT_EQ(r.Attributes.size(), 2u);
  EXPECT_EQ(r.Attributes[0], nullptr);
  EXPECT_EQ(r.Attributes[1]->Name, "b");
  EXPECT_EQ(r.Attributes[1]->Value->String(), "2");

  const ExprPtr emptyLiteral = std::make_shared<RecordLiteral>(nullptr);
  // A null child equals the null record already held, so the same node comes back and no copy is
  // made.
  EXPECT_EQ(WithChildren(emptyLiteral, std::vector<ExprPtr>{nullptr}), emptyLiteral);
}

// Every shape of the rewriters' input, nested far deeper than any stack could follow
// by recursion: an identity rebuild gives the tree itself, a leaf replaced is seen at
// the bottom of the copy, and pre and post bracket each node once.
TEST(AstRebuild, DeepTreesOfEveryShape) {
  for (const Wrap& w : Wraps()) {
    const size_t n = w.name == "unary" ? 1000000 : 100000;
    const ExprPtr tree = Nest(w, n, Ref("x"));

    EXPECT_EQ(Rebuild(tree, Keep, Same), tree) << w.name;

    size_t open = 0, deepest = 0, pre = 0, post = 0;
    const ExprPtr copy = Rebuild(
        tree,
        [&](const ExprPtr& e) -> std::optional<ExprPtr> {
          ++pre;
          // The conditional wrapper adds a reference c at every level. Those are returned as they
          // are, and only x is exchanged.
          if (e->kind() == NodeKind::AttributeReference) return As<AttributeReference>(*e).Name == "x" ? Ref("y") : e;
          if (e->kind() == NodeKind::IntegerLiteral || e->kind() == NodeKind::UndefinedLiteral) return e;
          // Counts nodes entered but not yet finished; the post callback takes one off again.
          // Leaves return before this point and so are never counted as open.
          deepest = std::max(deepest, ++open);
          return std::nullopt;
        },
        [&](const ExprPtr& e, std::span<const ExprPtr> kids) {
          ++post;
          --open;
          return WithChildren(e, kids);
        });
    EXPECT_EQ(open, 0u) << w.name;
    // With n = 100000 the record shape gives 200000 post calls, as each level is a literal plus
    // the record inside it.
    EXPECT_EQ(post, w.name == "record" ? 2 * n : n) << w.name;  // a record literal holds its record
    // The nodes that get a post call form a single chain, so all of them are open at once when the
    // walk reaches x.
    EXPECT_EQ(deepest, post) << w.name;
    // The leaf x gets a pre call but no post call, which accounts for the extra one; wrappers with
    // sibling leaves add more.
    EXPECT_GE(pre, post + 1) << w.name;

    // Down the copy to its deepest reference, without recursion.
    const Node* at = copy.get();
    std::string leaf;
    // Follows the one child per level that is not a leaf, and stops at the level that has none.
    // There leaf has been set from the exchanged reference.
    while (at) {
      const Node* next = nullptr;
      ForEachChild(*at, [&](const Node* c) {
        if (!c) return;
        if (c->kind() == NodeKind::AttributeReference && As<AttributeReference>(*c).Name != "c") {
          leaf = As<AttributeReference>(*c).Name;
        } else if (c->kind() != NodeKind::IntegerLiteral && c->kind() != NodeKind::UndefinedLiteral &&
                   c->kind() != NodeKind::AttributeReference) {
          next = c;
        }
      });
      at = next;
    }
    EXPECT_EQ(leaf, "y") << w.name;
  }
}

TEST(AstRebuild, PreReplacesWholeSubtreesAndNullStaysNull) {
  // The left operand is a parenthesis with an absent child, which must come through as null; the
  // right one is replaced as a whole.
  const ExprPtr tree = std::make_shared<BinaryOp>(BinaryOperator::Add, Parenthesize(nullptr),
                                                  std::make_shared<UnaryOp>(UnaryOperator::Neg, Ref("x")));
  const ExprPtr out = Rebuild(
      tree,
      [](const ExprPtr& e) -> std::optional<ExprPtr> {
        if (e->kind() == NodeKind::UnaryOp) return Int(7);
        if (e->kind() == NodeKind::AttributeReference) ADD_FAILURE() << "visited below a replaced node";
        return std::nullopt;
      },
      Same);
  EXPECT_EQ(out->String(), "(() + 7)");
  // A null root is handed back without a call to either callback.
  EXPECT_EQ(Rebuild(nullptr, Keep, Same), nullptr);
}

}  // namespace
}  // namespace rovel::ast
