/*
 * Exercises the record class through its public calls, mostly by building records from text or by
 * insertion and comparing printed text, name lists and evaluated results. Several tests rest on
 * tree identity: they hold a tree or expression pointer across a change to see whether the record
 * copied its tree or changed it in place. Two churn tests run a fixed pseudo-random sequence
 * against a standard container used as the model, so a failure repeats on each run. Further tests
 * cover self-insertion, parent cycles and nesting deep enough to overflow a recursive walk.
 */
#include "rovel/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "rovel/internal.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::ParseE;
using testing::Record;
using testing::Show;
using testing::ShowEval;

// Lists the names in the tree's own order, so a test can tell written order from canonical order;
// a null tree gives an empty list.
std::vector<std::string> Names(const ast::RovelPtr& tree) {
  std::vector<std::string> out;
  if (tree) {
    for (const auto& a : tree->Attributes) out.push_back(a->Name);
  }
  return out;
}

using Strings = std::vector<std::string>;

// Names of 16 bytes whose last 8 bytes zero the multiplier of an unseeded name
// hash: every such name had the same hash.
std::vector<std::string> CollidingNames(int n) {
  // Only the first eight bytes differ between the names; the tail is the same in each one.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const uint64_t tail = kMul ^ ((uint64_t{16} ^ 0xA0761D6478BD642FULL) << 1);
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    std::string s = std::to_string(10000000 + i);  // 8 digits: no case folding
    // Makes room for the tail: the eight zero bytes added here are overwritten by the copy that
    // follows.
    s.resize(16);
    std::memcpy(s.data() + 8, &tail, 8);
    names.push_back(std::move(s));
  }
  return names;
}

// Counts distinct home slots rather than full hash values, since names that share their low 16
// bits would crowd the same part of a table even when their hashes differ.
TEST(RovelRecord, NameHashIsSeeded) {
  const std::vector<std::string> names = CollidingNames(32768);
  // Every seed must spread them, not just this process's: a weak mix once left
  // one seed in a few hundred with under half the expected home slots.
  std::mt19937_64 seeds(7);
  for (int t = 0; t < 64; t++) {
    // The first round takes the seed this process really uses; the other 63 come from a fixed
    // generator, with the low bit set so that none is zero.
    const uint64_t seed = t == 0 ? internal::NameSeed() : (seeds() | 1);
    std::set<uint64_t> homes;
    for (const std::string& n : names) homes.insert(internal::MakeNameKey(n, seed).hash & 0xFFFF);
    // 32,768 names spread at random over 65,536 slots would fill about 65,536 * (1 - e^-0.5), or
    // roughly 25,800. The bound of 24,000 leaves room for chance but not for a clustered hash.
    EXPECT_GT(homes.size(), 24000u) << "seed " << seed;
  }
  auto r = Rovel::New();
  for (size_t i = 0; i < names.size(); i++) r->InsertAttr(names[i], static_cast<int64_t>(i));
  // Samples 33 of the names, indices 0, 997 and so on up to 31,904, to show that lookups still
  // tell them apart.
  for (size_t i = 0; i < names.size(); i += 997) {
    EXPECT_EQ(r->EvaluateAttrInt(names[i]), static_cast<int64_t>(i));
  }
  EXPECT_EQ(internal::NameHash("cpus"), internal::NameHash("cpus"));
}

TEST(RovelRecord, FirstSpellingLastValue) {
  auto r = Rovel::New();
  r->InsertAttr("Owner", 1);
  r->InsertAttr("OWNER", 2);
  EXPECT_EQ(r->Size(), 1u);
  EXPECT_EQ(r->GetAttributes(), Strings{"Owner"});
  ASSERT_TRUE(r->Lookup("owner"));
  EXPECT_EQ(r->Lookup("owner")->String(), "2");
  EXPECT_EQ(r->String(), "[Owner = 2]");
  EXPECT_FALSE(r->Lookup("own"));

  // Parsed duplicates: first position and spelling, last value; canonical order sorted.
  auto p = Record("[b = 1; A = 2; b = 3]");
  EXPECT_EQ(p->Size(), 2u);
  // The tree itself is already deduplicated: b keeps the first place though its value, 3, was
  // written last. Sorting appears only in AST() and the printed text.
  EXPECT_EQ(Names(p->tree()), (Strings{"b", "A"}));
  EXPECT_EQ(p->Lookup("B")->String(), "3");
  EXPECT_EQ(Names(p->AST()), (Strings{"A", "b"}));
  EXPECT_EQ(p->String(), "[A = 2; b = 3]");
}

// The view and the caller hold the same tree until the insertion of z, so whatever the view
// reports before that has to be worked out without touching the list.
TEST(RovelRecord, UnindexedViewsScan) {
  auto tree = parser::ParseRovel("[x = 1; X = 2; y = 3]");
  ASSERT_TRUE(tree);
  auto v = Rovel::NewView(*tree);
  EXPECT_FALSE(v->indexed());
  EXPECT_EQ(v->Lookup("x")->String(), "2");
  EXPECT_EQ(Names(v->attrs()), (Strings{"x", "y"}));
  // The listing pairs the first spelling, x, with the last value, 2, in one entry, although the
  // written list holds them in two.
  EXPECT_EQ(v->attrs()->Attributes[0]->Value->String(), "2");
  EXPECT_EQ(v->Size(), 2u);
  // The first change copies: the shared tree stays as written.
  v->InsertAttr("z", 4);
  EXPECT_TRUE(v->indexed());
  // The shared list still holds x, X and y. The record also has three attributes by now, but they
  // are x, y and z.
  EXPECT_EQ((*tree)->Attributes.size(), 3u);
  EXPECT_EQ(v->String(), "[x = 2; y = 3; z = 4]");
}

// The duplicate matters: the record needs a deduplicated tree from the start, and both that step
// and the later insertion must leave the caller's list alone. Building a second record from the
// same tree gives 2, not 3, which shows the first record's change did not leak.
TEST(RovelRecord, ParsedTreesAreNeverChanged) {
  auto tree = parser::ParseRovel("[a = 1; a = 2]");
  ASSERT_TRUE(tree);
  auto r = Rovel::FromAST(*tree);
  r->InsertAttr("a", 3);
  r->Delete("b");
  EXPECT_EQ((*tree)->String(), "[a = 1; a = 2]");
  EXPECT_EQ(r->String(), "[a = 3]");
  auto again = Rovel::FromAST(*tree);
  EXPECT_EQ(again->String(), "[a = 2]");
}

TEST(RovelRecord, CanonicalOrderIsSharedWhileSorted) {
  auto r = Rovel::New();
  r->InsertAttr("a", 1);
  r->InsertAttr("b", 2);
  r->InsertAttr("c", 3);
  // As long as attributes arrive in sorted order the written tree serves as the canonical one, so
  // the same pointer comes back and no second list is built.
  EXPECT_EQ(r->AST().get(), r->tree().get());
  r->InsertAttr("d", 4);
  EXPECT_EQ(r->AST().get(), r->tree().get());
  // B2 folds to b2 and sorts between b and c, but is appended after d. From here on the written
  // and canonical lists differ and need separate trees.
  r->InsertAttr("B2", 5);
  EXPECT_EQ(Names(r->tree()), (Strings{"a", "b", "c", "d", "B2"}));
  ast::RovelPtr canon = r->AST();
  EXPECT_NE(canon.get(), r->tree().get());
  EXPECT_EQ(Names(canon), (Strings{"a", "b", "B2", "c", "d"}));
  EXPECT_EQ(r->AST().get(), canon.get());  // computed once
  // A value replaced through the index shows in the published canonical tree.
  r->InsertAttr("c", 30);
  // Index 3 is c in the order a, b, B2, c, d. The canonical list shares its entries with the
  // written one, so replacing a value reaches a tree that was handed out earlier.
  EXPECT_EQ(canon->Attributes[3]->Value->String(), "30");
  // Deleting from a separate canonical list drops the cache.
  EXPECT_TRUE(r->Delete("B2"));
  // With B2 gone, a fresh AST() must not list it; a canonical tree kept from before the deletion
  // still would.
  EXPECT_EQ(Names(r->AST()), (Strings{"a", "b", "c", "d"}));
}

TEST(RovelRecord, DeleteClearAndAbsentExpressions) {
  auto r = Record("[Owner = \"x\"; Cmd = \"y\"]");
  EXPECT_TRUE(r->Delete("OWNER"));
  EXPECT_FALSE(r->Delete("OWNER"));
  EXPECT_EQ(r->String(), "[Cmd = \"y\"]");
  r->Clear();
  EXPECT_EQ(r->Size(), 0u);
  EXPECT_EQ(r->String(), "[]");
  r->InsertAttr("z", 1);
  EXPECT_EQ(r->String(), "[z = 1]");

  // An empty holder and a null holder differ: the first creates an attribute without an
  // expression, the second inserts nothing. That leaves gone and z, hence the size of 2.
  Expr none;
  r->InsertExpr("gone", &none);
  r->InsertExpr("ignored", nullptr);
  EXPECT_EQ(r->Size(), 2u);
  EXPECT_FALSE(r->Lookup("gone"));
  EXPECT_TRUE(r->EvaluateAttr("gone").IsUndefined());
  EXPECT_EQ(ShowEval("gone", r.get()), "undefined");
  EXPECT_EQ(r->GetAttributes(), (Strings{"gone", "z"}));
  EXPECT_EQ(r->String(), "[gone = undefined; z = 1]");
  // Found in a parent once missing here; printable when nested.
  auto parent = Record("[gone = 7]");
  ASSERT_TRUE(r->SetParent(parent));
  // An absent expression does not hide the parent's attribute: the same reference gave undefined
  // before the parent was set and now gives 7.
  EXPECT_EQ(ShowEval("gone", r.get()), "7");
  EXPECT_EQ(ShowEval("gone == 7", r.get()), "true");
  auto outer = Rovel::New();
  outer->InsertAttrRovel("in", r.get());
  // The nested record prints z before gone, its written order, while printing r directly sorts
  // gone first.
  EXPECT_EQ(outer->String(), "[in = [z = 1; gone = undefined]]");

  auto empty = Rovel::NewView(nullptr);
  EXPECT_EQ(empty->Size(), 0u);
  EXPECT_FALSE(empty->Delete("x"));
  EXPECT_EQ(empty->AST(), nullptr);
  EXPECT_EQ(empty->String(), "[]");
}

TEST(RovelRecord, InsertListElement) {
  auto r = Record("[l = {1, 2}; n = 5]");
  // Held across the insertion to show that the old list literal is left as it was, so holders of
  // an earlier expression do not see it grow.
  ast::ExprPtr before = r->lookupInternal("l");
  Expr x(ast::NewAttributeReference("x", ast::ScopeNone));
  r->InsertListElement("l", &x);
  r->InsertListElement("n", &x);
  r->InsertListElement("fresh", nullptr);
  EXPECT_EQ(r->Lookup("l")->String(), "{1, 2, x}");
  EXPECT_EQ(before->String(), "{1, 2}");
  // The old value 5 is not a list, so it is dropped rather than kept as the first element.
  EXPECT_EQ(r->Lookup("n")->String(), "{x}");
  EXPECT_EQ(r->Lookup("fresh")->String(), "{undefined}");
}

TEST(RovelRecord, NamesBeyondASCII) {
  auto r = Rovel::New();
  r->InsertAttr("\xC3\x84pfel", 1);  // Äpfel
  EXPECT_EQ(r->Lookup("\xC3\xA4PFEL")->String(), "1");
  EXPECT_EQ(ShowEval("'\xC3\xA4pfel' + 1", r.get()), "2");
  // 200 bytes is more than the 128 that foldIntoScratch accepts, so this name cannot be folded in
  // the fixed buffer.
  std::string longName(200, 'N');
  r->InsertAttr(longName, 7);
  EXPECT_EQ(r->Lookup(std::string(200, 'n'))->String(), "7");
  EXPECT_LT(foldCompare("a", "\xC3\x84"), 0);
  EXPECT_EQ(foldCompare("\xC3\x84x", "\xC3\xA4X"), 0);
  EXPECT_LT(foldCompare("ab", "abc"), 0);
  // Unfolded, B (0x42) would come before a (0x61); the positive sign shows that the lower-case
  // forms are compared.
  EXPECT_GT(foldCompare("B", "a"), 0);
}

TEST(RovelRecord, IndexedAndScannedLookupsAgree) {
  std::string text = "[";
  for (int i = 0; i < 60; i++) text += "Attr" + std::to_string(i) + " = " + std::to_string(i) + "; ";
  text += "ATTR7 = 700]";
  auto tree = parser::ParseRovel(text);
  ASSERT_TRUE(tree);
  auto indexed = Rovel::FromAST(*tree);
  auto view = Rovel::NewView(*tree);
  // Runs one past the last attribute, so attr60 checks that both kinds of lookup also agree on a
  // missing name.
  for (int i = 0; i < 61; i++) {
    std::string name = "attr" + std::to_string(i);
    auto a = indexed->Lookup(name), b = view->Lookup(name);
    ASSERT_EQ(a.has_value(), b.has_value()) << name;
    if (a) {
      EXPECT_EQ(a->String(), b->String()) << name;
    }
  }
  EXPECT_EQ(indexed->Lookup("attr7")->String(), "700");
  // The text holds 61 assignments, but ATTR7 folds onto Attr7, leaving 60 attributes whether they
  // are indexed or scanned.
  EXPECT_EQ(indexed->Size(), 60u);
  EXPECT_EQ(view->Size(), 60u);
  EXPECT_TRUE(Rovel::Equal(indexed.get(), view.get()));
}

TEST(RovelEquality, Expressions) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"-5", "-5", true},
      {"(a)", "A", true},
      {"1", "1.0", false},
      {"0.30000000000000004", "0.3", true},
      {"\"a\"", "\"A\"", false},
      {"f(x)", "F(X)", true},
      {"f(x)", "f(x, y)", false},
      {"a.B", "A.b", true},
      {"MY.a", "a", false},
      {"a + b", "a - b", false},
      {"{1, (2)}", "{1, 2}", true},
      {"[a = 1; B = 2]", "[b = 2; A = 1]", true},
      {"[a = 1]", "[a = 1; b = 2]", false},
      {"c ? 1 : 2", "c ? 1 : 3", false},
      {"x ?: y", "x ?: y", true},
      {"l[1]", "l[1]", true},
      {"undefined", "undefined", true},
      {"error", "undefined", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exprEqual(ParseE(c.a).get(), ParseE(c.b).get()), c.want) << c.a << " vs " << c.b;
  }
  // The minus over a literal reads as the negative literal.
  auto minus5 = std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, std::make_shared<ast::IntegerLiteral>(5));
  EXPECT_TRUE(exprEqual(minus5.get(), std::make_shared<ast::IntegerLiteral>(-5).get()));
  auto minusHalf = std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, std::make_shared<ast::RealLiteral>(0.5));
  EXPECT_TRUE(exprEqual(minusHalf.get(), std::make_shared<ast::RealLiteral>(-0.5).get()));
  EXPECT_TRUE(exprEqual(nullptr, nullptr));
  EXPECT_FALSE(exprEqual(nullptr, ParseE("1").get()));
  auto bare = std::make_shared<ast::Rovel>();
  // A tree record that is not wrapped in a record literal does not count as equal even to itself,
  // so identical pointers alone must not decide the answer.
  EXPECT_FALSE(exprEqual(bare.get(), bare.get()));

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(floatEqual(nan, nan));
  EXPECT_FALSE(floatEqual(nan, 1));
  // Infinity needs its own case: a relative test would compare an infinite difference with an
  // infinite tolerance and could accept any finite number.
  EXPECT_FALSE(floatEqual(inf, std::numeric_limits<double>::max()));
  EXPECT_TRUE(floatEqual(-inf, -inf));
  EXPECT_TRUE(floatEqual(0.0, -0.0));

  EXPECT_TRUE(Rovel::Equal(Record("[a = 1; B = 2]").get(), Record("[b = 2; A = 1]").get()));
  EXPECT_FALSE(Rovel::Equal(Record("[a = 1]").get(), Record("[b = 1]").get()));
  EXPECT_TRUE(Rovel::Equal(nullptr, nullptr));
  EXPECT_FALSE(Rovel::Equal(Rovel::New().get(), nullptr));
  EXPECT_TRUE(Rovel::Equal(Rovel::New().get(), Rovel::NewView(nullptr).get()));
}

TEST(RovelRecord, ExternalAndInternalRefs) {
  auto r = Record("[e = 1]");
  // Covers what does not count as an unscoped reference here: MY.b is scoped, f is a function
  // name, and nothing inside the nested record, neither z nor q, is reported. A selection such as
  // c.d contributes only its base, c.
  Expr e(ParseE("a + MY.b + c.d + f(e) + [z = q] + (g ? {h} : i[j])"));
  auto ext = r->ExternalRefs(&e);
  // The references come back unordered, so they are sorted before comparison.
  std::sort(ext.begin(), ext.end());
  EXPECT_EQ(ext, (Strings{"a", "c", "g", "h", "i", "j"}));
  EXPECT_EQ(r->InternalRefs(&e), Strings{"e"});
  EXPECT_TRUE(r->ExternalRefs(nullptr).empty());
}

TEST(RovelRecord, ValuesAndLiterals) {
  auto r = Rovel::New();
  r->InsertValue("u", NewUndefinedValue());
  r->InsertValue("e", NewErrorValue());
  r->InsertValue("s", NewStringValue("a\"b"));
  r->InsertValue("f", NewRealValue(2.5));
  r->InsertValue("l", NewListValue({NewIntValue(1), NewListValue({NewBoolValue(true)})}));
  auto sub = Record("[x = 1]");
  r->InsertValue("rec", NewRovelValue(sub));
  // A record value without a record is stored as the undefined literal, not as an empty record.
  r->InsertValue("none", NewRovelValue(nullptr));
  EXPECT_EQ(r->String(), "[e = error; f = 2.5; l = {1, {true}}; none = undefined; rec = [x = 1]; s = \"a\\\"b\"; u = undefined]");
  // A lazy list is evaluated first.
  auto scope = Record("[y = 2]");
  // y is defined in scope but not in r. Storing the elements unevaluated would lose their meaning,
  // so the literal must hold 2 and 3.
  r->InsertValue("lazy", Expr(ParseE("{y, y + 1}")).Eval(scope.get()));
  EXPECT_EQ(r->Lookup("lazy")->String(), "{2, 3}");
  EXPECT_EQ(Show(exprToValue(ParseE("\"x\""))), "\"x\"");
  EXPECT_TRUE(exprToValue(ParseE("a")).IsUndefined());
  EXPECT_TRUE(exprToValue(nullptr).IsUndefined());
}

TEST(RovelRecord, NestedRecordsFollowTheirRecord) {
  auto outer = Rovel::New();
  auto inner = Rovel::New();
  // The nested literal takes the tree inner has now, still empty; x is added to that same tree
  // afterwards, which is why outer shows it without a second insertion.
  outer->InsertAttrRovel("sub", inner.get());
  inner->InsertAttr("x", 1);
  EXPECT_EQ(ShowEval("sub.x", outer.get()), "1");
  EXPECT_EQ(outer->String(), "[sub = [x = 1]]");
  outer->InsertAttrRovel("nothing", nullptr);
  EXPECT_EQ(outer->Lookup("nothing")->String(), "[]");
}

// Inserting a record into itself, directly or through another record, would make
// printing, comparison and footprints endless: the inserted value is a snapshot.
TEST(RovelRecord, NeverContainsItself) {
  auto r = Record("[a = 1]");
  r->InsertAttrRovel("me", r.get());
  EXPECT_EQ(r->String(), "[a = 1; me = [a = 1]]");
  // The second insertion captures the tree as it stood, including the first snapshot under me, so
  // the text gains exactly one level.
  r->InsertAttrRovel("me", r.get());
  EXPECT_EQ(r->String(), "[a = 1; me = [a = 1; me = [a = 1]]]");
  EXPECT_TRUE(Rovel::Equal(r.get(), r.get()));
  EXPECT_GT(NewRovelValue(r).Footprint(), 8);

  Value self = r->EvaluateAttr("me");
  ASSERT_TRUE(self.IsRovel());
  r->InsertValue("again", NewRovelValue(r));
  // The snapshot is taken before the new name is added, so it contains a and me but not again.
  EXPECT_EQ(r->Lookup("again")->String(), "[a = 1; me = [a = 1; me = [a = 1]]]");

  // Through a second record: a holds b, then b takes a.
  auto a = Rovel::New();
  auto b = Rovel::New();
  a->InsertAttr("n", 1);
  a->InsertAttrRovel("b", b.get());
  // a's tree already contains b's, so b moves to a fresh tree first and a goes on showing the old,
  // empty one. The next insertion does the same the other way round: a gets a fresh tree, while b
  // keeps the earlier tree of a.
  b->InsertAttrRovel("a", a.get());
  a->InsertAttrRovel("b", b.get());
  // Nested record literals print in written order.
  EXPECT_EQ(a->String(), "[b = [a = [n = 1; b = []]]; n = 1]");
  EXPECT_EQ(b->String(), "[a = [n = 1; b = []]]");
  EXPECT_FALSE(Rovel::Equal(a.get(), b.get()));

  // Through the canonical tree, whose entries are the record's own.
  auto c = Rovel::New();
  c->InsertAttr("y", 1);
  c->InsertAttr("x", 2);
  // Written order is y, x, so AST() is a separate tree. The nested copy keeps that sorted order
  // and does not include the attribute copy itself.
  c->Insert("copy", std::make_shared<ast::RecordLiteral>(c->AST()));
  EXPECT_EQ(c->String(), "[copy = [x = 2; y = 1]; x = 2; y = 1]");

  // Through a list element.
  auto d = Rovel::New();
  d->InsertAttr("k", 1);
  Expr lit(std::make_shared<ast::RecordLiteral>(d->tree()));
  // The record's tree sits inside a record literal inside a list, so the check for
  // self-containment has to look below the top of the inserted expression.
  d->InsertListElement("l", &lit);
  EXPECT_EQ(d->String(), "[k = 1; l = {[k = 1]}]");
}

TEST(RovelRecord, ParentCyclesAreRefused) {
  auto a = Rovel::New();
  auto b = Rovel::New();
  EXPECT_TRUE(b->SetParent(a));
  EXPECT_FALSE(a->SetParent(b));
  EXPECT_FALSE(a->SetParent(a));
  // A refused call must not leave a half-made link: a still has no parent after both attempts.
  EXPECT_EQ(a->GetParent(), nullptr);
  // Clearing b's link removes the only path back to a, so the link that was refused above is now
  // accepted.
  EXPECT_TRUE(b->SetParent(nullptr));
  EXPECT_TRUE(a->SetParent(b));
}

// Insertions and deletions in any order keep every name findable (the index moves
// entries back on deletion).
TEST(RovelRecord, IndexSurvivesChurn) {
  auto r = Rovel::New();
  std::set<std::string> model;
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of this kind of generator repeat after short periods, so the high bits are used
    // for the small remainders taken below.
    return seed >> 33;
  };
  for (int step = 0; step < 4000; step++) {
    // 300 numbers with or without a 20-character suffix give 600 possible names, few enough for
    // 4,000 steps to hit many of them repeatedly.
    std::string name = "n" + std::to_string(next() % 300) + std::string(next() % 3 == 0 ? 20 : 0, 'x');
    if (next() % 3 == 0) {
      EXPECT_EQ(r->Delete(name), model.erase(name) == 1) << name;
    } else {
      r->InsertAttr(name, step);
      model.insert(name);
    }
  }
  EXPECT_EQ(r->Size(), model.size());
  for (int i = 0; i < 300; i++) {
    for (bool longName : {false, true}) {
      // Upper-case spellings probe names stored in lower case. The lower-case form is needed for
      // the model and for lookupNorm, which does not fold its argument.
      std::string name = "N" + std::to_string(i) + std::string(longName ? 20 : 0, 'X');
      std::string lower = ast::LowerName(name);
      EXPECT_EQ(r->Lookup(name).has_value(), model.count(lower) == 1) << name;
      EXPECT_EQ(r->lookupNorm(lower) != nullptr, model.count(lower) == 1) << name;
    }
  }
}

// Comparisons read the value kept beside each index entry: after any mix of
// insertions, replacements and deletions (which move entries), every attribute
// compares as its current value, under any spelling, and deleted ones are undefined.
TEST(RovelRecord, CachedValuesFollowChurn) {
  auto r = Rovel::New();
  std::map<std::string, std::string> model;  // lower-case name -> literal text
  uint64_t seed = 777;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  // Compares each possible name with the model's literal, using both == and !=. A missing name is
  // compared with 0 and must give undefined, so a value left behind by a deletion would show.
  auto check = [&](int upto) {
    for (int i = 0; i < upto; i++) {
      for (bool longName : {false, true}) {
        std::string name = "K" + std::to_string(i) + std::string(longName ? 20 : 0, 'Q');
        auto it = model.find(ast::LowerName(name));
        std::string probe = it == model.end() ? "0" : it->second;
        EXPECT_EQ(ShowEval(name + " == " + probe, r.get()), it == model.end() ? "undefined" : "true") << name;
        EXPECT_EQ(ShowEval(name + " != " + probe, r.get()), it == model.end() ? "undefined" : "false") << name;
      }
    }
  };
  for (int step = 0; step < 3000; step++) {
    int i = static_cast<int>(next() % 60);
    bool longName = next() % 4 == 0;
    // The case of the first letter and of the suffix varies, so replacements and deletions often
    // arrive under a different spelling than the one stored.
    std::string name = (next() % 2 ? "k" : "K") + std::to_string(i) + std::string(longName ? 20 : 0, next() % 2 ? 'q' : 'Q');
    std::string lower = ast::LowerName(name);
    switch (next() % 5) {
      case 0:
        EXPECT_EQ(r->Delete(name), model.erase(lower) == 1) << name;
        break;
      case 1: {
        auto v = static_cast<int64_t>(next() % 1000) - 500;
        r->InsertAttr(name, v);
        model[lower] = std::to_string(v);
        break;
      }
      case 2: {
        std::string v = "s" + std::string(next() % 12, 'x') + std::to_string(step);
        r->InsertAttrString(name, v);
        model[lower] = "\"" + v + "\"";
        break;
      }
      case 3: {
        std::string v = "-" + std::to_string(next() % 100);
        r->Insert(name, ParseE(v));  // a minus over a literal
        model[lower] = v;
        break;
      }
      default: {
        std::string v = std::to_string(step);
        r->Insert(name, ParseE("(" + v + ")"));  // not a literal: the general path
        model[lower] = v;
        break;
      }
    }
    if (step % 500 == 0) check(60);
  }
  EXPECT_EQ(r->Size(), model.size());
  check(60);
  // Clearing must drop the kept values as well as the names: after it, every comparison gives
  // undefined.
  r->Clear();
  model.clear();
  check(60);
}

// The parser and the decoders accept any nesting: printing, comparing, measuring and
// releasing such trees must not exhaust the stack.
TEST(RovelRecord, DeepTreesNeedNoDeepStack) {
  constexpr int kDepth = 200000;
  // Wraps the literal 1 alternately in parentheses and in a one-attribute record, 100,000 of each.
  // The last wrap is a record. Each call builds separate nodes, so comparing two results cannot
  // stop early at shared pointers.
  auto deep = [] {
    ast::ExprPtr e = std::make_shared<ast::IntegerLiteral>(1);
    for (int i = 0; i < kDepth; i++) {
      if (i % 2 == 0) {
        e = ast::Parenthesize(std::move(e));
      } else {
        auto assign = std::make_shared<ast::AttributeAssignment>("v", std::move(e));
        e = std::make_shared<ast::RecordLiteral>(
            std::make_shared<ast::Rovel>(std::vector<ast::AssignmentPtr>{std::move(assign)}));
      }
    }
    return e;
  };
  auto a = Rovel::New();
  auto b = Rovel::New();
  a->Insert("x", deep());
  b->Insert("x", deep());
  EXPECT_TRUE(Rovel::Equal(a.get(), b.get()));
  std::string text = a->String();
  // The outer brackets, "x = " and the innermost 1 take 7 characters, and each of the 100,000
  // records adds the 6 of "[v = ]", giving 600,007. The parentheses add nothing.
  EXPECT_EQ(text.size(), 1 + 4 + (kDepth / 2) * std::string("[v = ]").size() + 1 + 1);
  EXPECT_EQ(NewRovelValue(a).Footprint(), static_cast<int64_t>(a->StringWithPrivate().size()) + 8);
  Expr holder(a->lookupInternal("x"));
  EXPECT_GT(holder.Unparse().size(), static_cast<size_t>(kDepth));
  EXPECT_TRUE(holder.Equal(Expr(b->lookupInternal("x"))));
  // Evaluation stops at the depth limit instead.
  EXPECT_TRUE(a->EvaluateAttr("x").IsRovel());
  EXPECT_EQ(ShowEval("x.v.v.v.v.v.v.v.v.v.v.v.v", a.get()).substr(0, 3), "[v ");
}

}  // namespace
}  // namespace rovel
