/*
 * Checks the node renderer against the tree printer and against fixed texts. Generated and
 * hand-built values are encoded, rendered from their bytes and compared with String() of the tree
 * or with an expected text. Further tests feed it sealed nodes and malformed bytes and look at the
 * error. A helper turns a call's outcome into one string, so text and failure can be compared
 * alike.
 */
#include "rovel/collections/wire/render.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "rovel/ast/ast.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/gen_test_util.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/collections/wire/test_util.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"

namespace rovel::wire {
namespace {

using testing::XorSealer;
using testing::MustExpr;
using testing::MustRecord;
using testing::One;
using testing::Unhex;

// Folds both outcomes into one string: the text, or "error: " and the message. The table is
// ignored when inlineKeys is set, because the inline call takes none.
std::string Render(std::string_view node, bool inlineKeys, const InternTable* table,
                   const Sealer* sealer = nullptr, bool undef = false) {
  std::string out;
  auto r = inlineKeys ? AppendNodeTextInlineOldEnc(out, node, sealer, undef)
                      : AppendNodeTextOldEnc(out, node, table, sealer, undef);
  return r ? out : "error: " + r.error().message();
}

TEST(WireRender, MatchesTheTreePrinterOverGeneratedRecords) {
  XorSealer sealer;
  // Names that start with s or S are sealed, so a generated record may mix sealed and plain
  // values, and renderer and decoder must open them with the same sealer.
  auto sealS = [](std::string_view n) { return !n.empty() && (n[0] == 's' || n[0] == 'S'); };
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    testing::RecordGen gen(seed, /*strings=*/false);
    const auto tree = MustRecord(gen.Record());
    InternTable table;
    std::string interned, inl;
    ASSERT_TRUE(EncodeWithHotSealed(interned, tree.get(), table, nullptr, sealS, &sealer).has_value());
    ASSERT_TRUE(EncodeInlineWithHotSealed(inl, tree.get(), nullptr, sealS, &sealer).has_value());
    const auto decoded = DecodeResolveEnc(interned, tableResolver(&table), &sealer);
    ASSERT_TRUE(decoded.has_value());
    // Steps through the decoded attributes while the callback walks the encoded nodes, so the
    // comparison relies on both coming in the same order.
    size_t i = 0;
    EXPECT_TRUE(Ad(interned).ForEachIDNode([&](uint32_t, std::string_view node) {
      EXPECT_EQ(Render(node, false, &table, &sealer), (*decoded)->Attributes[i++]->Value->String());
      return true;
    }));
    const auto decodedInline = DecodeInlineEnc(inl, &sealer);
    ASSERT_TRUE(decodedInline.has_value());
    i = 0;
    EXPECT_TRUE(Ad(inl).ForEachNameNode([&](std::string_view, std::string_view node) {
      EXPECT_EQ(Render(node, true, nullptr, &sealer), (*decodedInline)->Attributes[i++]->Value->String());
      return true;
    }));
  }
}

TEST(WireRender, Texts) {
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"a + b * c", "(a + (b * c))"},
      {"(a + b) * c", "((a + b) * c)"},
      {"-5", "-5"},
      {"-x", "(-x)"},
      {"!x", "(!x)"},
      {"2.0", "2"},
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"123456.0", "123456"},
      {"1234567.0", "1.234567e+06"},
      {"0.00001", "1e-05"},
      {"{1, 2}", "{1, 2}"},
      {"f(1, 2)", "f(1, 2)"},
      {"[ a = 1; b = 2 ]", "[a = 1; b = 2]"},
      {"TARGET.x", "TARGET.x"},
      {".x", ".x"},
      {"3 .x", "3 .x"},
      {"a ? b : c", "(a ? b : c)"},
      {"a ?: b", "(a ?: b)"},
      {"l[1]", "l[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const auto e = MustExpr(c.expr);
    std::string ad;
    ASSERT_TRUE(EncodeInline(ad, One("v", e).get()).has_value());
    const std::string text = Render(*Ad(ad).LookupByName("v"), true, nullptr);
    EXPECT_EQ(text, *c.want ? std::string(c.want) : e->String());
  }
  // Names that are reserved words or not plain identifiers are quoted as the tree
  // printer quotes them, in references, selections and nested keys alike.
  for (const char* name : {"is", "true", "a b", "x.y"}) {
    // One value takes the name through three places: a TARGET reference, a selection of the same
    // name from it, and the key of the nested record that holds the selection.
    auto ref = std::make_shared<const ast::AttributeReference>(std::string(name), ast::ScopeTarget);
    auto sel = std::make_shared<const ast::SelectExpr>(ref, std::string(name));
    auto rec = std::make_shared<const ast::RecordLiteral>(One(name, sel));
    std::string ad;
    ASSERT_TRUE(EncodeInline(ad, One("v", rec).get()).has_value());
    EXPECT_EQ(Render(*Ad(ad).LookupByName("v"), true, nullptr), rec->String()) << name;
  }
  // Strings are quoted by the old-syntax rules.
  std::string node;
  AppendStringNode(node, "a\"b\\c\n");
  std::string want;
  ast::AppendQuoteStringOldBytes(want, "a\"b\\c\n");
  EXPECT_EQ(Render(node, true, nullptr), want);
  // Reals beyond the parser: the special values, written so that they read back as
  // themselves (an out-of-range literal is the infinity; "+Inf" would be a name).
  for (auto [v, t] : {std::pair{-0.0, "-0"}, {1.0 / 0.0, "1e+999"}, {-1.0 / 0.0, "-1e+999"},
                      {std::bit_cast<double>(0x7FF8000000000001ULL), "real(\"NaN\")"}}) {
    // The last value is a NaN with payload 1, so its text must come out right for a payload other
    // than zero.
    std::string n;
    AppendRealNode(n, v);
    const std::string text = Render(n, true, nullptr);
    EXPECT_EQ(text, t);
    // -0.0 == 0 holds, so negative zero is checked as text and not parsed back.
    if (v == 0) continue;
    // Both parsers must accept the text; 1e+999 exceeds the largest double and so comes back as
    // infinity.
    for (auto back : {parser::ParseExpr(text), parser::ParseExprOld(text)}) {
      ASSERT_TRUE(back.has_value()) << text;
      const ast::Expr& e = **back;
      if (std::isnan(v)) {
        ASSERT_EQ(e.kind(), ast::NodeKind::FunctionCall) << text;  // evaluates to not-a-number
        const auto& call = ast::As<ast::FunctionCall>(e);
        EXPECT_EQ(call.Name, "real");
        ASSERT_EQ(call.Args.size(), 1u);
        EXPECT_EQ(call.Args[0]->String(), "\"NaN\"");
      } else {
        // For -1e+999 the parsers give a minus node over a positive infinity, so the sign is
        // checked on the operator and the literal is compared with abs(v).
        const ast::Expr* lit = &e;
        if (v < 0) {  // the minus over the infinity
          ASSERT_EQ(e.kind(), ast::NodeKind::UnaryOp) << text;
          EXPECT_EQ(ast::As<ast::UnaryOp>(e).Op, ast::UnaryOperator::Neg);
          lit = ast::As<ast::UnaryOp>(e).Operand.get();
        }
        ASSERT_EQ(lit->kind(), ast::NodeKind::RealLiteral) << text;
        EXPECT_EQ(ast::As<ast::RealLiteral>(*lit).Value, std::abs(v));
      }
    }
  }
}

TEST(WireRender, SealedValues) {
  XorSealer sealer;
  // The bytes are tag 17, a one-byte part 6B and a two-byte part 5E 58. Xor with 5A turns the
  // latter into 04 02, an integer node whose zigzag value 2 means 1.
  std::string sealed = Unhex("17 01 6B 02 5E 58");  // 04 02 under the xor sealer: 1
  EXPECT_EQ(Render(sealed, true, nullptr, &sealer), "1");
  EXPECT_EQ(Render(sealed, true, nullptr, nullptr, true), "undefined");
  // Text already in the buffer shows that a refused node leaves it untouched.
  std::string out = "row ";
  auto r = AppendNodeTextInlineOldEnc(out, sealed, nullptr, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
  EXPECT_TRUE(base::Is(r.error(), ErrSealedNoKey));
  EXPECT_EQ(out, "row ");
  // 6A in place of 6B makes Open fail. With undefSealed set that reads as undefined even though a
  // sealer is present; without it the sealer's message comes through.
  const std::string wrongKey = Unhex("17 01 6A 02 5E 58");
  EXPECT_EQ(Render(wrongKey, true, nullptr, &sealer, true), "undefined");
  EXPECT_EQ(Render(wrongKey, true, nullptr, &sealer),
            "error: wire: malformed encoding: opening sealed value: wrong key");
  // A plaintext with bytes left over fails and leaves the buffer as it was.
  const std::string leftover = Unhex("17 01 6B 03 5E 58 5A");
  EXPECT_TRUE(Render(leftover, true, nullptr, &sealer).starts_with("error: "));
  // An interned record may carry an inline-form plaintext: x as tag 20.
  std::string plain = Unhex("14 00 01 78");
  for (char& ch : plain) ch = static_cast<char>(ch ^ 0x5A);
  std::string inlinePlain = Unhex("17 01 6B");
  internal::AppendBytes(inlinePlain, plain);
  InternTable table;
  EXPECT_EQ(Render(inlinePlain, false, &table, &sealer), "x");
}

// The nodes are, in order: a reference and a call whose id the empty table lacks; a tag that is
// refused; operator id 0x15, which is 21; a list that claims 5 elements with one byte left; a
// record that ends before its second name; a real with 2 of its 8 bytes; and no bytes at all.
TEST(WireRender, Failures) {
  InternTable table;
  const struct {
    const char* node;
    bool inlineKeys;
    const char* want;
  } cases[] = {
      {"07 00 05", false, "error: wire: malformed encoding: unknown name id 5"},
      {"0C 05 00", false, "error: wire: malformed encoding: unknown name id 5"},
      {"18", true, "error: wire: malformed encoding"},
      {"08 15 01 01", true, "error: wire: malformed encoding: bad operator id 21"},
      {"0A 05 01", true, "error: wire: malformed encoding: count 5 exceeds remaining input"},
      {"0B 00 02 01 61 01", true, "error: wire: malformed encoding: bad uvarint"},
      {"05 00 00", true, "error: wire: malformed encoding: short float64"},
      {"", true, "error: wire: malformed encoding: unexpected end of input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(Unhex(c.node), c.inlineKeys, &table), c.want) << c.node;
  }
  // Without a table even id 0 fails, while the integer below needs no name and still renders.
  EXPECT_EQ(Render(Unhex("07 00 00"), false, nullptr),
            "error: wire: malformed encoding: name id 0 in an ad with no intern table");
  EXPECT_EQ(Render(Unhex("04 02"), false, nullptr), "1");
  // Nesting: 1000 parentheses render, 1001 do not; a record at depth 1000 fails.
  for (int depth : {1000, 1001}) {
    // A paren node adds no text of its own, so 1000 of them around a true node still give plain
    // "true".
    std::string n(static_cast<size_t>(depth), static_cast<char>(TagParen));
    n.push_back(static_cast<char>(TagTrue));
    EXPECT_EQ(Render(n, true, nullptr) == "true", depth == 1000);
  }
  // An empty record fails at the very depth where the true node above passed.
  std::string rec(1000, static_cast<char>(TagParen));
  rec += Unhex("0B 00 00");
  EXPECT_TRUE(Render(rec, true, nullptr).starts_with("error: "));
}

}  // namespace
}  // namespace rovel::wire
