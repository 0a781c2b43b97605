/*
 * Checks that evaluation over encoded bytes agrees with the tree evaluator wherever it does not
 * fall back, and that it falls back where expected. Enc makes the bytes, EvalScoped runs a query
 * through a wireScope, and EvalTree gives the reference answer from the parsed record. Further
 * tests cover CurrentTime, sealed values with both readers, and hand-made nodes served by
 * nodesCtx. The scopes borrow their bytes, so each test keeps the encoded strings alive while it
 * evaluates.
 */
#include "rovel/collections/store/wire_scope.h"

#include <gtest/gtest.h>

#include "rovel/collections/testing/test_stores.h"

#include <map>
#include <string>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

std::string Enc(Collection& c, const ast::RovelPtr& r) {
  std::string b;
  EXPECT_TRUE(c.encodeAdInto(b, r.get()));
  return b;
}

vm::QueryPtr Q(std::string_view text) {
  auto q = vm::Parse(text);
  EXPECT_TRUE(q) << text << ": " << q.error().message();
  return *q;
}

// The value is in printed form and means something only when fellBack is false; otherwise it was
// computed from placeholders.
struct Outcome {
  std::string value;
  bool fellBack = false;
};

Outcome EvalScoped(wireScope& s, const vm::QueryPtr& q) {
  // resolve only ever sets the mark, so a scope used for several queries would otherwise carry an
  // earlier query's fallback into this outcome.
  s.fellBack = false;
  vm::Matcher m = q->Matcher();
  Value v = m.EvalResolved(
      [&](std::string_view name, ast::AttributeScope sc) { return s.resolve(name, sc); });
  return {v.String(), s.fellBack};
}

// The tree evaluator's answer on the decoded record, with the parent's
// attributes merged in as a scan delivers it and the parent as its scope.
std::string EvalTree(const Collection& c, const vm::QueryPtr& q, const ast::RovelPtr& child,
                     const ast::RovelPtr* parent) {
  auto rec = Rovel::FromAST(parent ? c.mergeParent(child, **parent) : child);
  // The merge alone would not serve PARENT references: it lets a plain P find 7, while PARENT.A
  // needs the separate parent record to give 100 instead of the child's 3.
  if (parent) rec->SetParent(Rovel::FromAST(*parent));
  return q->Eval(rec.get()).String();
}

// Holds each literal kind plus an expression and a list, which cannot be read in place. A is also
// in the parent with another value, so a result shows which record was read; P and PS are only in
// the parent.
const char* kChild =
    "[ A = 3; S = \"x\\\"y\"; R = 2.5; E = A + 1; L = { 1, 2 }; B = true; U = undefined; "
    "Er = error; N = -7 ]";
const char* kParent = "[ A = 100; P = 7; PS = \"up\" ]";

TEST(WireScopeTest, AnswersAsTheTreeEvaluator) {
  // Both ways of storing attribute names are run, since the lookup differs between them but the
  // answers must not.
  for (bool inlineNames : {false, true}) {
    auto c = MemStore(inlineNames, false);
    auto child = ParseAd(kChild);
    auto parent = ParseAd(kParent);
    const std::string cb = Enc(*c, child), pb = Enc(*c, parent);
    struct Case {
      const char* expr;
      bool withParent;
      bool fellBack;
    };
    // The flags say whether a parent is set and whether a fallback is expected. With the parent, P
    // + A is 7 + 3 = 10 and .A is 100; without it, .A is 3. TARGET.A is undefined without a
    // fallback, while E + 1 > 0 falls back because E is stored as an expression.
    const Case cases[] = {
        {"A", false, false},          {"A", true, false},
        {"MY.A", true, false},        {"S", false, false},
        {"R * 2", false, false},      {"B && A == 3", false, false},
        {"U", false, false},          {"Er", false, false},
        {"N + 1", false, false},      {"Missing", false, false},
        {"TARGET.A", true, false},    {"PARENT.A", true, false},
        {"PARENT.A", false, false},   {"PARENT.Missing", true, false},
        {".A", true, false},          {".A", false, false},
        {"P + A", true, false},       {"MY.P", true, false},
        {"PS", true, false},          {"a == 3 && s == \"x\\\"y\"", false, false},
        {"E", false, true},           {"L", false, true},
        {"E + 1 > 0", true, true},    {"MY.CurrentTime", false, false},
        {"PARENT.CurrentTime", true, true},
        {"my", false, true},          {"parent", true, true},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.expr) + (k.withParent ? " with parent" : "") +
                   (inlineNames ? " inline" : " interned"));
      auto q = Q(k.expr);
      wireScope s(&c->evalCtx(false));
      s.ad = cb;
      if (k.withParent) s.parent = pb;
      Outcome got = EvalScoped(s, q);
      EXPECT_EQ(got.fellBack, k.fellBack);
      // After a fallback the scoped value is not an answer, so only the mark is checked.
      if (!k.fellBack) {
        EXPECT_EQ(got.value, EvalTree(*c, q, child, k.withParent ? &parent : nullptr));
      }
    }
  }
}

TEST(WireScopeTest, StoredUndefinedCurrentTimeFallsBack) {
  auto c = MemStore(true, false);
  const std::string b = Enc(*c, ParseAd("[ CurrentTime = undefined; X = 1 ]"));
  // The attribute is found in both forms, so definedValue sets the mark. The MY.CurrentTime case
  // of the previous test does not fall back because nothing is stored there.
  for (const char* e : {"CurrentTime", "MY.CurrentTime"}) {
    wireScope s(&c->evalCtx(false));
    s.ad = b;
    EXPECT_TRUE(EvalScoped(s, Q(e)).fellBack) << e;
  }
  wireScope s(&c->evalCtx(false));
  s.ad = b;
  // The mark follows the attributes a query reads, not what the record contains: X == 1 on the
  // same record stays in place.
  EXPECT_FALSE(EvalScoped(s, Q("X == 1")).fellBack);
}

TEST(WireScopeTest, SealedValuesWithAndWithoutKey) {
  auto c = MemStore(true, true);
  ASSERT_TRUE(c->SealsValues());
  auto rec = ParseAd("[ Owner = \"alice\"; Cpus = 4 ]");
  const std::string sealed = Enc(*c, rec);
  std::string clear;
  // EncodeInline is not given the store, so Owner stays readable in these bytes. They show that
  // the keyless reader hides by attribute name, not only by the sealed tag.
  ASSERT_TRUE(wire::EncodeInline(clear, rec.get()));
  auto q = Q("Owner");
  // The full reader cannot read a sealed node in place; decoding opens it.
  {
    wireScope s(&c->evalCtx(false));
    s.ad = sealed;
    EXPECT_TRUE(EvalScoped(s, q).fellBack);
    auto tree = c->evalCtx(false).decodeWire(sealed);
    ASSERT_TRUE(tree);
    EXPECT_EQ(Q("Owner")->Eval(Rovel::FromAST(*tree).get()).String(), "\"alice\"");
  }
  // The keyless reader sees undefined, sealed or still in the clear, without
  // falling back; other attributes read as usual.
  for (const std::string* b : std::initializer_list<const std::string*>{&sealed, &clear}) {
    wireScope s(&c->evalCtx(true));
    s.ad = *b;
    Outcome o = EvalScoped(s, q);
    EXPECT_FALSE(o.fellBack);
    EXPECT_EQ(o.value, "undefined");
    // Cpus is not hidden, so 4 * 2 is computed in place from either encoding.
    EXPECT_EQ(EvalScoped(s, Q("Cpus * 2")).value, "8");
    auto tree = c->evalCtx(true).decodeWire(*b);
    ASSERT_TRUE(tree);
    EXPECT_EQ(q->Eval(Rovel::FromAST(*tree).get()).String(), "undefined");
    EXPECT_EQ(c->evalCtx(true).wireLookup(*b, "owner"), undefinedNode());
  }
  {
    // A sealed node decodes as undefined for the keyless reader.
    auto node = c->evalCtx(true).decodeNode(*c->wireLookup(sealed, "owner"));
    ASSERT_TRUE(node);
    EXPECT_EQ((*node)->kind(), ast::NodeKind::UndefinedLiteral);
  }
  // A store without a key hands out no keyless reader of its own.
  auto plain = MemStore(true, false);
  // Compares addresses: the store is itself a wireCtx and serves as its own reader here.
  EXPECT_EQ(&plain->evalCtx(true), static_cast<const wireCtx*>(plain.get()));
}

// A reader that hands out given nodes, for literals no writer makes.
class nodesCtx final : public wireCtx {
 public:
  // Lookups return views into these strings, so an entry must stay unchanged while a scope reads
  // it. Names match exactly, without case folding. The decoding overrides only return errors, as
  // tryResolve needs nothing but wireLookup when the dictionary is null.
  std::map<std::string, std::string> nodes;
  base::Result<ast::ExprPtr> decodeNode(std::string_view) const override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<ast::ExprPtr> decodeNodeDict(const SegDictHandle*, std::string_view) const override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<ast::RovelPtr> decodeWire(std::string_view) const override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<ast::RovelPtr> decodeWireDict(const SegDictHandle*, std::string_view) const override {
    return std::unexpected(base::Error::New("unused"));
  }
  std::optional<std::string_view> wireLookup(std::string_view, std::string_view name) const override {
    auto it = nodes.find(std::string(name));
    if (it == nodes.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

TEST(WireScopeTest, LiteralNodes) {
  using namespace std::string_literals;
  struct Case {
    std::string node;
    std::string value;  // when not falling back
    bool fellBack;
  };
  // The s suffix keeps embedded zero bytes, which a plain C string would cut off. For the
  // integers, d8 04 reads as 88 + (4 << 7) = 600, which zigzag turns into 300, and 05 becomes -3.
  // The malformed rows are each one step past a limit: a missing continuation byte, a tenth byte
  // of 2, seven payload bytes, and a length of 3 with two bytes left.
  const Case cases[] = {
      {"\x00"s, "undefined", false},
      {"\x01"s, "error", false},
      {"\x02"s, "false", false},
      {"\x03"s, "true", false},
      {"\x04\x05"s, "-3", false},
      {"\x04\xd8\x04"s, "300", false},
      {"\x04\x80"s, "", true},  // truncated varint
      {"\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, "", true},  // past 64 bits
      {"\x05\x00\x00\x00\x00\x00\x00\x04\x40"s, "2.5", false},
      {"\x05\x00\x00\x00\x00\x00\x00\x04"s, "", true},  // tag and 7 bytes
      {"\x06\x02hi"s, "\"hi\"", false},
      {"\x06\x03hi"s, "", true},  // longer than the node
      {""s, "", true},
      {"\x0a\x00"s, "", true},  // a list
      {"\x17\x00\x00"s, "", true},  // sealed
  };
  for (const Case& k : cases) {
    nodesCtx ctx;
    ctx.nodes["x"] = k.node;
    wireScope s(&ctx);
    auto [v, found] = s.tryResolve("", nullptr, "x");
    // Even a malformed or unsupported node counts as found, which stops resolve from searching the
    // parent.
    EXPECT_TRUE(found);
    EXPECT_EQ(s.fellBack, k.fellBack) << ::testing::PrintToString(k.node);
    if (!k.fellBack) {
      EXPECT_EQ(v.String(), k.value) << ::testing::PrintToString(k.node);
    }
  }
  nodesCtx ctx;
  wireScope s(&ctx);
  // An absent attribute is a faithful answer and sets no mark, unlike the present but empty node
  // among the cases above.
  EXPECT_FALSE(s.tryResolve("", nullptr, "x").second);
  EXPECT_FALSE(s.fellBack);
}

TEST(WireScopeTest, TruthAndLiterals) {
  EXPECT_TRUE(isTrueValue(NewBoolValue(true)));
  EXPECT_FALSE(isTrueValue(NewBoolValue(false)));
  // The type is tested as well as the number, so the integer 1 is not true.
  EXPECT_FALSE(isTrueValue(NewIntValue(1)));
  EXPECT_FALSE(isTrueValue(NewStringValue("true")));
  EXPECT_FALSE(isTrueValue(NewUndefinedValue()));
  EXPECT_EQ(litToValue(0, 0, 0, 0, "").String(), "undefined");
  EXPECT_EQ(litToValue(1, 0, 0, 0, "").String(), "error");
  // Any nonzero byte makes a true boolean, and the unknown kind 9 below takes the undefined
  // default.
  EXPECT_EQ(litToValue(2, 7, 0, 0, "").String(), "true");
  EXPECT_EQ(litToValue(3, 0, -9, 0, "").String(), "-9");
  EXPECT_EQ(litToValue(4, 0, 0, 0.5, "").String(), "0.5");
  EXPECT_EQ(litToValue(5, 0, 0, 0, "s").String(), "\"s\"");
  EXPECT_EQ(litToValue(9, 0, 0, 0, "").String(), "undefined");
}

}  // namespace
}  // namespace rovel::collections
