/*
 * Tests the decoders with random trees and with records written out in hex. Gen builds the trees
 * from a seed; they are encoded, decoded, compared and encoded again in both key forms, and also
 * read through the accessors. The hex tests pin exact bytes, error texts and the depth limit. The
 * remaining tests cut records short, change bytes or use the wrong entry point, and expect any
 * failure to pass base::Is for ErrMalformed. Most checks compare text or re-encoded bytes, so
 * encoder and renderer are exercised along with the decoder.
 */
#include "rovel/collections/wire/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <set>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/render.h"
#include "rovel/collections/wire/transcode.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::Hex;
using testing::MustRecord;
using testing::Unhex;
using ::testing::HasSubstr;

// A random tree generator covering every node kind, operator, scope, byte value
// and odd real. Negations of positive literals are left out where trees are
// compared, because they are stored folded into the literal.
class Gen {
 public:
  // One engine drives all choices, so an extra draw anywhere changes the trees of every seed.
  // Calls such as Expr(d), Expr(d) in one argument list may be evaluated in either order, so
  // another compiler can get different trees from the same seed.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be at least 1, or the range would be inverted.
  int Int(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Length 0 to maxLen with any byte value, so names and strings may be empty, contain NUL or be
  // invalid UTF-8.
  std::string Bytes(int maxLen) {
    std::string s(static_cast<size_t>(Int(maxLen + 1)), '\0');
    for (char& c : s) c = static_cast<char>(Int(256));
    return s;
  }

  ast::ExprPtr Scalar() {
    switch (Int(8)) {
      case 0: return ast::Undefined();
      case 1: return ast::Error();
      case 2: return std::make_shared<ast::BooleanLiteral>(Int(2) == 1);
      case 3: {
        // Values around the edges of the variable-length form: 63 becomes 126 after ZigZag and
        // fits one byte, while 64 becomes 128 and -65 becomes 129, which need two. The extremes
        // need ten.
        static const int64_t kInts[] = {0, 1, -1, 63, 64, -65, std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min()};
        if (Int(2)) return std::make_shared<ast::IntegerLiteral>(kInts[Int(8)]);
        // Widened to 64 bits before the sign is applied, so the product cannot wrap.
        return std::make_shared<ast::IntegerLiteral>(static_cast<int64_t>(rng_()) * (Int(2) ? 1 : -1));
      }
      case 4: {
        // In order: zero, negative zero, both infinities, a NaN with a payload, the smallest
        // subnormal and 1.5. They are given as bits because the payload and the sign of zero are
        // part of what must survive.
        static const uint64_t kBits[] = {0, 0x8000000000000000ull, 0x7FF0000000000000ull,
                                         0xFFF0000000000000ull, 0x7FF8000000000001ull, 1,
                                         0x3FF8000000000000ull};
        const uint64_t bits = Int(2) ? kBits[Int(7)] : (uint64_t{rng_()} << 32 | rng_());
        return std::make_shared<ast::RealLiteral>(std::bit_cast<double>(bits));
      }
      case 5:
      case 6: return std::make_shared<ast::StringLiteral>(Bytes(12));
      default:
        return std::make_shared<ast::AttributeReference>(Bytes(6), static_cast<ast::AttributeScope>(Int(8)));
    }
  }

  // Makes 0 to `width` entries, so empty records occur as well.
  ast::RovelPtr Record(int depth, int width, bool uniqueNames) {
    std::vector<ast::AssignmentPtr> attrs;
    std::set<std::string> seen;
    const int n = Int(width + 1);
    for (int i = 0; i < n; ++i) {
      std::string name = Bytes(8);
      if (uniqueNames) {
        // The index after the last underscore keeps names apart even when letter case is ignored.
        // The round-trip test needs that, because it looks each entry up by name and expects that
        // entry's own value.
        name += "_" + std::to_string(i);
        if (!seen.insert(name).second) continue;
      }
      attrs.push_back(std::make_shared<const ast::AttributeAssignment>(std::move(name), Expr(depth)));
    }
    return std::make_shared<const ast::Rovel>(std::move(attrs));
  }

  ast::ExprPtr Expr(int depth) {
    // At depth 0 only scalars are left, which ends the recursion. Above that, one draw in four is
    // a scalar too, so branches end at different depths.
    if (depth <= 0 || Int(4) == 0) return Scalar();
    const int d = depth - 1;
    switch (Int(11)) {
      case 0:
        return std::make_shared<ast::BinaryOp>(static_cast<ast::BinaryOperator>(Int(ast::kBinaryOperatorCount)),
                                               Expr(d), Expr(d));
      case 1: {
        auto operand = Expr(d);
        auto op = static_cast<ast::UnaryOperator>(Int(ast::kUnaryOperatorCount));
        // Parentheses keep the minus a node of its own. A 5 directly under Neg would come back as
        // the literal -5, and the decoded tree would differ from the generated one. All number
        // literals are wrapped, whatever their sign.
        if (op == ast::UnaryOperator::Neg &&
            (operand->kind() == ast::NodeKind::IntegerLiteral || operand->kind() == ast::NodeKind::RealLiteral)) {
          operand = ast::Parenthesize(operand);
        }
        return std::make_shared<ast::UnaryOp>(op, operand);
      }
      case 2: {
        std::vector<ast::ExprPtr> el;
        for (int i = Int(4); i > 0; --i) el.push_back(Expr(d));
        return std::make_shared<ast::ListLiteral>(std::move(el));
      }
      // Names may repeat here, because nested records are compared as a whole and not searched by
      // name.
      case 3: return std::make_shared<ast::RecordLiteral>(Record(d, 3, false));
      case 4: {
        std::vector<ast::ExprPtr> args;
        for (int i = Int(4); i > 0; --i) args.push_back(Expr(d));
        return std::make_shared<ast::FunctionCall>(Bytes(5), std::move(args));
      }
      case 5: return std::make_shared<ast::ConditionalExpr>(Expr(d), Expr(d), Expr(d));
      case 6: return std::make_shared<ast::ElvisExpr>(Expr(d), Expr(d));
      case 7: return std::make_shared<ast::SelectExpr>(Expr(d), Bytes(5));
      case 8: return std::make_shared<ast::SubscriptExpr>(Expr(d), Expr(d));
      // Takes the draws 9 and 10, so parentheses come up twice as often as any other compound
      // kind.
      default: return ast::Parenthesize(Expr(d));
    }
  }

 private:
  std::mt19937 rng_;
};

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns a string. After a failure the caller goes on with whatever was written.
std::string MustInline(const ast::Rovel* r) {
  std::string out;
  auto st = EncodeInline(out, r);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return out;
}

// Decoding gives back the tree, and the accessors read the same values.
TEST(WireDecodeProperty, RoundTripBothKeyForms) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Gen g(seed);
    const ast::RovelPtr r = g.Record(6, 6, true);
    const std::string want = r->String();
    InternTable t;
    HotIDSet hotIDs;
    HotNameSet hotNames;
    for (const auto& a : r->Attributes) {
      if (g.Int(2)) {
        hotIDs.insert(t.Intern(a->Name));
        std::string folded = a->Name;
        // Folds ASCII letters only: "Ab_0" goes into the set as "ab_0", and bytes above 127 stay
        // as they are.
        for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        hotNames.insert(folded);
      }
    }
    std::string interned, inl;
    ASSERT_TRUE(EncodeWithHot(interned, r.get(), t, &hotIDs).has_value());
    ASSERT_TRUE(EncodeInlineWithHot(inl, r.get(), &hotNames).has_value());

    auto d1 = Decode(interned, &t);
    ASSERT_TRUE(d1.has_value()) << seed << ": " << d1.error().message();
    auto d2 = DecodeInline(inl);
    ASSERT_TRUE(d2.has_value()) << seed << ": " << d2.error().message();
    // The interned form keeps the order of the entries, so here the whole text can be compared.
    EXPECT_EQ((*d1)->String(), want) << seed;
    // Inline records put hot entries first, so compare as sets of entries.
    std::multiset<std::string> wantSet, gotSet;
    for (const auto& a : r->Attributes) wantSet.insert(a->String());
    for (const auto& a : (*d2)->Attributes) gotSet.insert(a->String());
    EXPECT_EQ(gotSet, wantSet) << seed;
    // Structure, NaN payloads and scopes: encoding the decoded tree gives the same bytes.
    InternTable t2;
    std::string again;
    // Uses the same table again, because the ids are part of the bytes; a new table could number
    // the names differently.
    ASSERT_TRUE(EncodeWithHot(again, d1->get(), t, &hotIDs).has_value());
    EXPECT_EQ(again, interned) << seed;
    std::string inlAgain;
    ASSERT_TRUE(EncodeInlineWithHot(inlAgain, d2->get(), &hotNames).has_value());
    EXPECT_EQ(inlAgain, inl) << seed;

    Ad ia(interned), na(inl);
    EXPECT_EQ(ia.AttrCount(), r->Attributes.size());
    EXPECT_EQ(na.AttrCount(), r->Attributes.size());
    for (const auto& a : r->Attributes) {
      const std::string v = a->Value->String();
      // The id is used without looking at the found flag, since encoding with t has interned every
      // top-level name.
      auto byID = ia.Lookup(t.LookupID(a->Name).first);
      ASSERT_TRUE(byID) << seed;
      EXPECT_EQ(DecodeNode(*byID, &t).value()->String(), v);
      auto byName = na.LookupByName(a->Name);
      ASSERT_TRUE(byName) << seed;
      EXPECT_EQ(DecodeNodeInline(*byName).value()->String(), v);
      // The view must end exactly where the node ends, with no bytes of the next entry in it.
      EXPECT_EQ(NodeLenKeyed(*byName, true), byName->size());
    }
    size_t walked = 0;
    EXPECT_TRUE(na.ForEachNameNode([&](std::string_view, std::string_view node) {
      ++walked;
      return DecodeNodeInline(node).has_value();
    }));
    // The count shows that no entry was left out, which the result of the walk alone would not
    // tell.
    EXPECT_EQ(walked, r->Attributes.size());
  }
}

TEST(WireDecodeProperty, NegatedLiteralsReadBackFolded) {
  // In c the inner minus is folded into -5 and the outer one stays a node, giving (--5). In d the
  // zero is not positive, so nothing is folded.
  const auto r = MustRecord("[ a = -5; b = -0.5; c = - -5; d = -0 ]");
  const auto d = DecodeInline(MustInline(r.get()));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->String(), "[a = -5; b = -0.5; c = (--5); d = (-0)]");
}

// A minus over a positive literal is stored as the negated literal; written
// as a unary node by another writer, it reads as that literal too, so that
// what is read is what is written back. Every other minus stays a unary node.
TEST(WireDecodeProperty, UnfoldedNegationsReadAsTheyAreStored) {
  // Reading the nodes: 09 is a unary operator by id, with 00 for minus and 01 for plus, and 13 is
  // one by text. 04 is a ZigZag integer, so 0A is 5 and 09 is -5. 05 is a real in eight bytes,
  // lowest first, so 00 up to F8 3F is 1.5. 11 is a pair of parentheses, which stops the fold.
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"09 00 04 0A", "-5"},
      {"09 00 05 00 00 00 00 00 00 F8 3F", "-1.5"},
      {"13 01 2D 04 0A", "-5"},  // the minus by its text
      {"09 00 05 00 00 00 00 00 00 F8 7F", "real(\"NaN\")"},
      {"09 00 04 00", "(-0)"},
      {"09 00 04 09", "(--5)"},
      {"09 00 05 00 00 00 00 00 00 F8 BF", "(--1.5)"},
      {"09 01 04 0A", "(+5)"},
      {"09 00 11 04 0A", "(-5)"},
  };
  for (const auto& c : cases) {
    // The prefix is an inline-names header, no hot pairs, one entry and the key "a"; the node of
    // the case is its value.
    auto d = DecodeInline(Unhex(std::string("CA 01 02 00 01 01 61 ") + c.node));
    ASSERT_TRUE(d.has_value()) << c.node << ": " << d.error().message();
    EXPECT_EQ((*d)->String(), std::string("[a = ") + c.text + "]") << c.node;
    auto back = DecodeInline(MustInline(d->get()));
    ASSERT_TRUE(back.has_value()) << c.node;
    EXPECT_EQ((*back)->String(), (*d)->String()) << c.node;
  }
  // The folded not-a-number is the one the encoder stores: its sign bit set.
  auto nan = DecodeNodeInline(Unhex("09 00 05 00 00 00 00 00 00 F8 7F"));
  // The text real("NaN") does not show the sign, so the bits themselves are compared.
  ASSERT_TRUE(nan.has_value());
  ASSERT_EQ((*nan)->kind(), ast::NodeKind::RealLiteral);
  EXPECT_EQ(std::bit_cast<uint64_t>(ast::As<ast::RealLiteral>(**nan).Value), 0xFFF8000000000000ULL);
}

TEST(WireDecodeGolden, EmptyRecordsAndKeyForms) {
  // The shortest record: magic, version, flags, a hot count of 0 and an entry count of 0.
  EXPECT_TRUE(DecodeInline(Unhex("CA 01 02 00 00")).value()->Attributes.empty());
  InternTable t;
  EXPECT_TRUE(Decode(Unhex("CA 01 00 00 00"), &t).value()->Attributes.empty());
  // Both values include the inline-names bit 02. The further bits, 04 and 08, must not change what
  // is read.
  for (const char* flags : {"06", "0A"}) {
    auto d = DecodeInline(Unhex(std::string("CA 01 ") + flags + " 00 01 01 41 04 02"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->String(), "[A = 1]");
  }
  // Hot pairs with huge ids or offsets past the end are skipped; trailing bytes
  // are ignored; duplicate names both appear.
  auto d = DecodeInline(Unhex("CA 01 02 01 80 80 80 80 80 20 7F 02 01 61 04 02 01 61 04 04 FF FF"));
  // The single pair holds the id 2^40 and the offset 127 in a record of 22 bytes. The decoder
  // steps over both numbers without using them.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->String(), "[a = 1; a = 2]");
  // A scope byte of 7 is kept; a text operator decodes to its operator.
  auto e = DecodeNodeInline(Unhex("12 02 3C 3D 14 07 01 78 04 02"));
  // 12 02 3C 3D is a binary operator spelled "<=", 14 07 01 78 is the attribute x with scope 7,
  // and 04 02 is the integer 1.
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ((*e)->kind(), ast::NodeKind::BinaryOp);
  const auto& op = ast::As<ast::BinaryOp>(**e);
  EXPECT_EQ(op.Op, ast::BinaryOperator::Le);
  EXPECT_EQ(ast::As<ast::AttributeReference>(*op.Left).Scope, 7);
}

// Each 0A 01 is a list announcing one element, so the caller must append the innermost node. As an
// attribute value, Chain(1000) fills the depths 0 to 999 and what follows sits at depth 1000.
std::string Chain(int lists) {
  std::string s;
  for (int i = 0; i < lists; ++i) s += Unhex("0A 01");
  return s;
}

TEST(WireDecodeMalformed, Table) {
  InternTable seven;
  // Seven names take the ids 0 to 6, so 7 is the first unknown one.
  for (int i = 0; i < 7; ++i) seven.Intern("n" + std::to_string(i));
  struct Case {
    std::string in;
    const char* detail;
    const InternTable* table = nullptr;
  };
  const std::string big(1, '\0');
  // Several rows sit right at a limit. Count 5 has four bytes after it. 80 80 80 80 10 is 2^32,
  // one more than an id may be. Nine bytes of 80 and then 02 would set bit 64, too much for a
  // uvarint. In the last two rows a thousand lists are followed by a list with an element at depth
  // 1001, and by an empty record at depth 1000.
  const Case cases[] = {
      {"", "short header"},
      {Unhex("CA"), "short header"},
      {Unhex("CA 01"), "short header"},
      {Unhex("CB 01 00"), "bad magic 0xcb"},
      {Unhex("CA 02 00"), "unsupported version 2"},
      {Unhex("CA 01 03 00 00"), "standalone ad; use DecodeStandalone"},
      {Unhex("CA 01 00 00 00"), "interned ad requires an intern table"},
      {Unhex("CA 01 02 00 05 00 00 00 00"), "count 5 exceeds remaining input"},
      {Unhex("CA 01 02 00 01 80 80 80 80 80 80 80 80 80 01 61"), "string length 9223372036854775808 exceeds remaining input"},
      {Unhex("CA 01 02 00 01 01 61 07 00 03"), "attr-ref id 3 in an ad with no intern table"},
      {Unhex("CA 01 00 00 01 07 00"), "unknown intern id 7", &seven},
      {Unhex("CA 01 00 00 01 80 80 80 80 10 00"), "intern id 4294967296 out of range", &seven},
      {Unhex("CA 01 02 00 01 01 61 04 80 80 80 80 80 80 80 80 80 80 01"), "bad varint"},
      {Unhex("CA 01 02 80 80 80 80 80 80 80 80 80 02 00"), "bad uvarint"},
      {Unhex("CA 01 02 00 01 01 61 05 00 00"), "short float64"},
      {Unhex("CA 01 02 00 01 01 61 08 15 04 02 04 02"), "bad operator id 21"},
      {Unhex("CA 01 02 00 01 01 61 09 04 04 02"), "bad operator id 4"},
      {Unhex("CA 01 02 00 01 01 61 18"), "unknown node tag 0x18"},
      {Unhex("CA 01 02 00 01 01 61"), "unexpected end of input"},
      {Unhex("CA 01 02 00 01 01 61 12 02 3D 7E 04 02"), "unexpected end of input"},
      {Unhex("CA 01 02 00 01 01 61 13 05 3D 7E"), "string length 5 exceeds remaining input"},
      {Unhex("CA 01 02 00 01 01 61 17 01 6B 01 00"), "no decryption key"},
      {Unhex("CA 01 02 00 01 01 61") + Chain(1000) + Unhex("0A 01 04 02"), "nesting deeper than depth 1000"},
      {Unhex("CA 01 02 00 01 01 61") + Chain(1000) + Unhex("0B 00 00"), "nesting deeper than depth 1000"},
  };
  for (const auto& c : cases) {
    auto d = Decode(c.in, c.table);
    ASSERT_FALSE(d.has_value()) << Hex(c.in);
    // Holds for the sealed row too, since the missing-key error carries ErrMalformed as a second
    // cause.
    EXPECT_TRUE(base::Is(d.error(), ErrMalformed)) << d.error().message();
    EXPECT_THAT(d.error().message(), HasSubstr(c.detail)) << Hex(c.in);
  }
  // The deepest accepted: an empty list at depth 1000.
  EXPECT_TRUE(DecodeInline(Unhex("CA 01 02 00 01 01 61") + Chain(1000) + Unhex("0A 00")).has_value());
}

// Operator texts outside the tables: [a = (1 =~ 2); b = (?x)], inline names.
TEST(WireOtherOperators, ReadBackAndWriteAgainWithTheSameText) {
  // 00 02 is no hot pairs and two entries. The value of a is 12 with the text 3D 7E and the
  // integers 1 and 2; the value of b is 13 with the text 3F and the attribute x.
  const std::string in = Unhex("CA 01 02 00 02 01 61 12 02 3D 7E 04 02 04 04 01 62 13 01 3F 14 00 01 78");
  auto d = DecodeInline(in);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const auto& attrs = (*d)->Attributes;
  ASSERT_EQ(attrs.size(), 2u);
  ASSERT_EQ(attrs[0]->Value->kind(), ast::NodeKind::BinaryOp);
  const auto& b = ast::As<ast::BinaryOp>(*attrs[0]->Value);
  EXPECT_EQ(b.Op, ast::BinaryOperator::Other);
  EXPECT_EQ(b.Text(), "=~");
  ASSERT_EQ(attrs[1]->Value->kind(), ast::NodeKind::UnaryOp);
  EXPECT_EQ(ast::As<ast::UnaryOp>(*attrs[1]->Value).Text(), "?");
  // The tree text marks the operator in a form no parser accepts.
  EXPECT_EQ((*d)->String(), "[a = (1 #\"=~\" 2); b = (#\"?\"x)]");

  std::string again;
  ASSERT_TRUE(EncodeInline(again, d->get()).has_value());
  // Compared as hex so that a mismatch prints readably.
  EXPECT_EQ(Hex(again), Hex(in));

  // Interned and back keeps the text form.
  InternTable t;
  std::string interned;
  ASSERT_TRUE(AppendInternedFromInline(interned, in, t, nullptr));
  std::string back;
  ASSERT_TRUE(AppendInlineFromInternedUnopened(back, interned, &t.resolve()));
  // Equal bytes after the way there and back show that neither direction replaced the operator
  // text or dropped anything around it.
  EXPECT_EQ(Hex(back), Hex(in));
  auto di = Decode(interned, &t);
  ASSERT_TRUE(di.has_value());
  std::string interned2;
  // Encoding into the same table finds the names already there, so the ids and with them the bytes
  // can match.
  ASSERT_TRUE(Encode(interned2, di->get(), t).has_value());
  EXPECT_EQ(Hex(interned2), Hex(interned));

  std::string text;
  // This writer works from the node bytes, with no tree in between, and has to give the same text
  // as String() on the decoded record above.
  ASSERT_TRUE(AppendNodeTextInlineOldEnc(text, Unhex("12 02 3D 7E 04 02 04 04"), nullptr, false).has_value());
  EXPECT_EQ(text, "(1 #\"=~\" 2)");
  text.clear();
  ASSERT_TRUE(AppendNodeTextInlineOldEnc(text, Unhex("13 01 3F 14 00 01 78"), nullptr, false).has_value());
  EXPECT_EQ(text, "(#\"?\"x)");
  // A line feed in the text cannot break the line it is written on.
  text.clear();
  ASSERT_TRUE(AppendNodeTextInlineOldEnc(text, Unhex("12 02 0A 79 04 02 04 04"), nullptr, false).has_value());
  EXPECT_EQ(text, "(1 #\"\\ny\" 2)");
  // A table operator carried as text reads as that operator.
  text.clear();
  ASSERT_TRUE(AppendNodeTextInlineOldEnc(text, Unhex("12 01 2B 04 02 04 04"), nullptr, false).has_value());
  EXPECT_EQ(text, "(1 + 2)");
  auto plus = DecodeNodeInline(Unhex("12 01 2B 04 02 04 04"));
  ASSERT_TRUE(plus.has_value());
  // 2B is "+", so the tree must hold Add and not Other with a text.
  EXPECT_EQ(ast::As<ast::BinaryOp>(**plus).Op, ast::BinaryOperator::Add);

  // Every cut of a node holding one still reports the cut.
  const std::string node = Unhex("12 02 3D 7E 04 02 04 04");
  // Covers all proper prefixes, the empty one included. None is a complete node, because the right
  // operand comes last.
  for (size_t n = 0; n < node.size(); ++n) {
    const std::string cut = node.substr(0, n);
    auto r = DecodeNodeInline(cut);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
    std::string out;
    EXPECT_FALSE(AppendNodeTextInlineOldEnc(out, cut, nullptr, false).has_value()) << n;
    // Wraps the cut as the value of a one-entry inline record, so that the transcoder has to
    // notice it as well.
    std::string rec = Unhex("CA 01 02 00 01 01 61") + cut;
    std::string tx;
    EXPECT_FALSE(AppendInternedFromInline(tx, rec, t, nullptr)) << n;
  }
}

TEST(WireDecodeMalformed, EntryPointsRefuseTheOtherKeyForm) {
  const std::string interned = Unhex("CA 01 00 00 00");
  const std::string inl = Unhex("CA 01 02 00 00");
  InternTable t;
  auto a = DecodeResolveEnc(inl, &t.resolve(), nullptr);
  auto b = DecodeInlineEnc(interned, nullptr);
  auto c = DecodeInlineRedact(interned);
  // The bytes are no record, yet the error is about the resolver, which is checked before the
  // header.
  auto e = DecodeResolveEnc("garbage", nullptr, nullptr);
  auto f = DecodeResolveEncRedact(interned, nullptr, nullptr);
  EXPECT_THAT(a.error().message(), HasSubstr("inline ad; use DecodeInline"));
  EXPECT_THAT(b.error().message(), HasSubstr("DecodeInlineEnc requires an inline-names ad"));
  EXPECT_THAT(c.error().message(), HasSubstr("DecodeInlineEnc requires an inline-names ad"));
  EXPECT_THAT(e.error().message(), HasSubstr("interned ad requires a resolver"));
  EXPECT_THAT(f.error().message(), HasSubstr("interned ad requires a resolver"));
  for (const auto& r : {a, b, c, e, f}) EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
  // The same two records pass through their own entry points, so the refusals above come from the
  // key form and not from the bytes.
  EXPECT_TRUE(DecodeResolveEnc(interned, &t.resolve(), nullptr).has_value());
  EXPECT_TRUE(DecodeInlineEnc(inl, nullptr).has_value());
}

TEST(WireDecodeMalformed, EveryTruncationIsRefused) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Gen g(seed);
    const auto r = g.Record(4, 4, false);
    InternTable t;
    std::string interned, inl;
    ASSERT_TRUE(Encode(interned, r.get(), t).has_value());
    ASSERT_TRUE(EncodeInline(inl, r.get()).has_value());
    // No proper prefix may decode: either a header byte or a count is missing, or the entry count
    // promises more than is left. An empty record needs all of its five bytes too.
    for (size_t n = 0; n < interned.size(); ++n) {
      auto d = Decode(std::string_view(interned).substr(0, n), &t);
      ASSERT_FALSE(d.has_value()) << seed << " at " << n;
      EXPECT_TRUE(base::Is(d.error(), ErrMalformed));
    }
    for (size_t n = 0; n < inl.size(); ++n) {
      auto d = DecodeInline(std::string_view(inl).substr(0, n));
      ASSERT_FALSE(d.has_value()) << seed << " at " << n;
      EXPECT_TRUE(base::Is(d.error(), ErrMalformed));
    }
  }
}

// Flipped bytes never crash a decoder or an accessor; whatever fails is malformed.
TEST(WireDecodeMalformed, CorruptedBytesAreRefusedOrRead) {
  std::mt19937 rng(7);
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    Gen g(seed);
    const auto r = g.Record(5, 5, false);
    InternTable t;
    std::string good;
    // Odd seeds test the interned form and even ones the inline form; Decode takes both by their
    // flags.
    ASSERT_TRUE(seed % 2 ? Encode(good, r.get(), t).has_value() : EncodeInline(good, r.get()).has_value());
    for (int k = 0; k < 50; ++k) {
      std::string bad = good;
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
        // Starts behind the three header bytes, so the damage reaches the body instead of stopping
        // at the magic or version check. The modulus cannot be zero, because even an empty record
        // has two bytes after the header. The random byte may equal the old one, so a record can
        // also stay intact.
        bad[3 + rng() % (bad.size() - 3)] = static_cast<char>(rng());
      }
      auto d = Decode(bad, &t);
      if (!d) {
        EXPECT_TRUE(base::Is(d.error(), ErrMalformed)) << d.error().message();
      }
      // The accessors run on the same bytes whether or not Decode refused them. Their results are
      // dropped, since what counts is that each call returns; a build with a memory checker makes
      // this stricter.
      Ad ad(bad);
      ad.ForEachNamed(&t, [](std::string_view, std::string_view node) {
        (void)NodeLen(node);
        (void)NumberValue(node);
        return true;
      });
      (void)ad.Lookup(1);
      (void)ad.LookupByName("a");
      ad.ForEachHot([](uint32_t, std::string_view) { return true; });
    }
  }
}

}  // namespace
}  // namespace rovel::wire
