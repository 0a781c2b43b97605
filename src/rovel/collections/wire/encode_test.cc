/*
 * Pins the exact bytes the record encoders write, and the errors they return when a tree can't be
 * stored. Most tests parse a short source text, encode it and compare a hex dump, so a changed
 * byte shows up as a readable difference. The same record often goes through both key forms:
 * interned, where names become ids from an InternTable, and inline, where the spelling itself is
 * written. Ids depend on the order in which a table first meets names, so tests that expect
 * certain ids start from a fresh table or intern the names beforehand. The refusal tests also
 * check that the destination string keeps its earlier content.
 */
#include "rovel/collections/wire/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/internal/encoder.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::XorSealer;
using testing::Hex;
using testing::MustExpr;
using testing::MustRecord;
using testing::One;
using testing::Unhex;
using ::testing::HasSubstr;

// EXPECT_TRUE is used here because ASSERT_TRUE returns without a value and so can't stand in a
// function that returns a string.
std::string Inline(const ast::Rovel* r) {
  std::string out;
  EXPECT_TRUE(EncodeInline(out, r).has_value());
  return out;
}

// Encodes a single expression with no record header around it. The table may be null when
// inlineKeys is true, as the callers below do, because names are then written out rather than
// looked up.
std::string NodeBytes(const ast::ExprPtr& e, bool inlineKeys, InternTable* table) {
  std::string out;
  internal::Encoder enc(&out, table, inlineKeys);
  EXPECT_TRUE(enc.Value("v", e.get()));
  return out;
}

TEST(WireEncodeGolden, EmptyAndAbsentRecords) {
  InternTable t;
  const ast::Rovel empty;
  // The cast gives both list elements the same pointer type; a bare nullptr beside &empty would
  // stop the compiler deducing the list's type.
  for (const ast::Rovel* r : {static_cast<const ast::Rovel*>(nullptr), &empty}) {
    std::string a, b, c, d;
    ASSERT_TRUE(Encode(a, r, t).has_value());
    ASSERT_TRUE(EncodeInline(b, r).has_value());
    ASSERT_TRUE(EncodeWithHotClosure(c, r, t, nullptr, true).has_value());
    ASSERT_TRUE(EncodeInlineDeltaSealed(d, r, {}, nullptr).has_value());
    EXPECT_EQ(Hex(a), "CA 01 00 00 00");
    EXPECT_EQ(Hex(b), "CA 01 02 00 00");
    // Flags 0A combine FlagInlineNames (02) and FlagDelta (08). The two zeros after the flags are
    // the hot-pair count and the attribute count.
    EXPECT_EQ(Hex(d), "CA 01 0A 00 00");
    // An absent record does not record `closed`; an empty one does.
    EXPECT_EQ(Hex(c), r ? "CA 01 04 00 00" : "CA 01 00 00 00");
  }
}

TEST(WireEncodeGolden, OneAttributeInline) {
  // After the header CA 01 02 come no hot pairs (00) and one attribute (01), then the key as
  // length and spelling (01 41), then the integer node 04 02. Integers are zigzag varints, so 1 is
  // stored as 2.
  EXPECT_EQ(Hex(Inline(MustRecord("[ A = 1 ]").get())), "CA 01 02 00 01 01 41 04 02");
}

TEST(WireEncodeGolden, AppendsAfterExistingBytes) {
  std::string dst = "xy";
  ASSERT_TRUE(EncodeInline(dst, MustRecord("[ A = 1 ]").get()).has_value());
  EXPECT_EQ(Hex(dst), "78 79 CA 01 02 00 01 01 41 04 02");
}

// Every node tag the encoders write, from source text, in both key forms. Ids come
// from a fresh table in the order names are written.
TEST(WireEncodeGolden, EveryNodeTag) {
  struct Case {
    const char* text;
    const char* interned;
    const char* inlined;
  };
  // In the "isnt" row 14 appears in two roles: the first is the operator's index 20 in the binary
  // list, the later ones are TagAttrRefName, also 20. Reals are eight bytes with the lowest first,
  // so 1.5 ends in F8 3F.
  const Case cases[] = {
      {"undefined", "00", "00"},
      {"error", "01", "01"},
      {"false", "02", "02"},
      {"true", "03", "03"},
      {"-3", "04 05", "04 05"},
      {"1.5", "05 00 00 00 00 00 00 F8 3F", "05 00 00 00 00 00 00 F8 3F"},
      {"\"hi\"", "06 02 68 69", "06 02 68 69"},
      {"TARGET.x", "07 02 00", "14 02 01 78"},
      {"1 + 2", "08 00 04 02 04 04", "08 00 04 02 04 04"},
      {"a isnt b", "08 14 07 00 00 07 00 01", "08 14 14 00 01 61 14 00 01 62"},
      {"!x", "09 02 07 00 00", "09 02 14 00 01 78"},
      {"{ 1, \"a\" }", "0A 02 04 02 06 01 61", "0A 02 04 02 06 01 61"},
      {"[ b = 1 ]", "0B 00 01 00 04 02", "0B 00 01 01 62 04 02"},
      {"f(1)", "0C 00 01 04 02", "15 01 66 01 04 02"},
      {"c ? 1 : 2", "0D 07 00 00 04 02 04 04", "0D 14 00 01 63 04 02 04 04"},
      {"a ?: 1", "0E 07 00 00 04 02", "0E 14 00 01 61 04 02"},
      {"r.x", "0F 07 00 00 01", "16 14 00 01 72 01 78"},
      {"l[0]", "10 07 00 00 04 00", "10 14 00 01 6C 04 00"},
      {"(1)", "11 04 02", "11 04 02"},
  };
  for (const auto& c : cases) {
    const ast::ExprPtr e = MustExpr(c.text);
    // A new table per case makes ids restart at 0; with a shared one the expected interned bytes
    // would depend on the cases before.
    InternTable t;
    EXPECT_EQ(Hex(NodeBytes(e, false, &t)), c.interned) << c.text;
    EXPECT_EQ(Hex(NodeBytes(e, true, nullptr)), c.inlined) << c.text;
  }
}

TEST(WireEncodeGolden, NegatedLiteralFolding) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  // A minus directly before a nonzero integer literal folds into it: -5 becomes 04 09, since
  // zigzag maps -5 to 9. Integer zero has no negative form, so -0 keeps its operator node, while
  // -0.0 folds because a real carries a sign bit (the final 80). Parentheses block folding, and in
  // "- -5" only the inner minus folds. The last row zigzags to 2^64 - 3, which needs the full ten
  // varint bytes.
  const Case cases[] = {
      {"-5", "04 09"},
      {"-0", "09 00 04 00"},
      {"-(5)", "09 00 11 04 0A"},
      {"-x", "09 00 14 00 01 78"},
      {"- -5", "09 00 04 09"},
      {"-0.0", "05 00 00 00 00 00 00 00 80"},
      {"-9223372036854775807", "04 FD FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(NodeBytes(MustExpr(c.text), true, nullptr)), c.bytes) << c.text;
  }
}

TEST(WireEncodeHot, InlineHotEntriesComeFirst) {
  // The set holds "b" while the record spells it "B": matching ignores case, the hash folds case
  // too, and the entry keeps the record's own spelling (01 42).
  const HotNameSet hot = {"b"};
  std::string out;
  ASSERT_TRUE(EncodeInlineWithHot(out, MustRecord("[ a = 1; B = 2 ]").get(), &hot).has_value());
  std::string want = Unhex("CA 01 02 01");
  internal::AppendUvarint(want, NameHash32("B"));
  // The leading 00 ends the hot pair and is B's offset, as its entry now comes first; 02 is the
  // attribute count. B's entry with value 2 (04 04) follows, then a's.
  want += Unhex("00 02 01 42 04 04 01 61 04 02");
  EXPECT_EQ(Hex(out), Hex(want));
}

TEST(WireEncodeHot, EmptyHotSetsGiveThePlainForms) {
  // Two fresh tables hand out the same ids for the same record, which is what lets a and b be
  // compared byte for byte.
  InternTable t1, t2;
  const auto r = MustRecord("[ a = 1; b = { x, 2 }; c = f(y) ]");
  const HotIDSet noIDs;
  // A hot name that the record lacks must add no pair, so "zzz" gives the same bytes as an empty
  // set.
  const HotNameSet noNames, absent = {"zzz"};
  std::string a, b, c, d, e;
  ASSERT_TRUE(Encode(a, r.get(), t1).has_value());
  ASSERT_TRUE(EncodeWithHot(b, r.get(), t2, &noIDs).has_value());
  ASSERT_TRUE(EncodeInline(c, r.get()).has_value());
  ASSERT_TRUE(EncodeInlineWithHot(d, r.get(), &noNames).has_value());
  ASSERT_TRUE(EncodeInlineWithHot(e, r.get(), &absent).has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
  EXPECT_EQ(c, e);
}

TEST(WireEncodeHot, InternedPairPointsAtTheValue) {
  InternTable t;
  // Ids 0 and 1 are what the fresh table gives a and b during encoding. Id 77 matches no attribute
  // and so yields no pair.
  const HotIDSet hot = {0, 1, 77};
  std::string out;
  ASSERT_TRUE(EncodeWithHot(out, MustRecord("[ a = 1; b = 2 ]").get(), t, &hot).has_value());
  // Pairs (0, 1) and (1, 4); entries stay in record order.
  EXPECT_EQ(Hex(out), "CA 01 00 02 00 01 01 04 02 00 04 02 01 04 04");
}

// Fails on each call, so encoders reach their sealing error path; the text "sealer broke" has to
// reappear in the error they return.
class FailingSealer : public Sealer {
 public:
  base::Result<std::string> Open(std::string_view, std::string_view) const override {
    return std::unexpected(base::Error::New("no"));
  }
  base::Result<SealedParts> Seal(std::string_view) const override {
    return std::unexpected(base::Error::New("sealer broke"));
  }
};

TEST(WireEncodeSeal, SealedAttributesAreNeverHot) {
  XorSealer sealer;
  const auto r = MustRecord("[ s = 1; a = 2 ]");
  auto isS = [](std::string_view n) { return n == "s"; };
  // Both names are asked to be hot, yet only a gets a pair, because s is sealed.
  const HotNameSet hot = {"s", "a"};
  std::string out;
  ASSERT_TRUE(EncodeInlineWithHotSealed(out, r.get(), &hot, isS, &sealer).has_value());
  std::string want = Unhex("CA 01 02 01");
  internal::AppendUvarint(want, NameHash32("a"));
  // a first, then s sealed: 17, "k", the xored node 04 02.
  want += Unhex("00 02 01 61 04 04 01 73 17 01 6B 02 5E 58");
  EXPECT_EQ(Hex(out), Hex(want));

  InternTable t;
  // Interning up front fixes s as 0 and a as 1, since a braced list is evaluated left to right;
  // the hot set needs the ids before encoding starts.
  const HotIDSet ids = {t.Intern("s"), t.Intern("a")};
  std::string interned;
  ASSERT_TRUE(EncodeWithHotSealed(interned, r.get(), t, &ids, isS, &sealer).has_value());
  // Interned entries keep record order, so s stays first. Its entry takes bytes 0 to 6 (id, tag
  // 17, key id, length, two sealed bytes), a's id is at 7 and its node at 8, hence the pair 01 08.
  // The sealed bytes are 04 02 xored with 5A.
  EXPECT_EQ(Hex(interned), "CA 01 00 01 01 08 02 00 17 01 6B 02 5E 58 01 04 04");
}

TEST(WireEncodeSeal, FailingSealLeavesDestinationUnchanged) {
  FailingSealer sealer;
  // The plain attribute comes before the one that fails, so an encoder that appended directly to
  // dst without undoing it would leave a's bytes behind.
  const auto r = MustRecord("[ a = 1; Secret = \"pw\" ]");
  auto isSecret = [](std::string_view n) { return n == "Secret"; };
  InternTable t;
  const std::string before = "prefix";
  for (int form = 0; form < 3; ++form) {
    std::string dst = before;
    base::Status st = form == 0   ? EncodeWithHotSealed(dst, r.get(), t, nullptr, isSecret, &sealer)
                      : form == 1 ? EncodeInlineWithHotSealed(dst, r.get(), nullptr, isSecret, &sealer)
                                  : EncodeInlineDeltaSealed(dst, r.get(), isSecret, &sealer);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrSealFailed));
    EXPECT_THAT(st.error().message(), HasSubstr("attribute Secret: sealer broke"));
    EXPECT_EQ(dst, before);
  }
}

// A chain of n parentheses around 1: the literal stands at depth n.
ast::ExprPtr Parens(int n) {
  ast::ExprPtr e = std::make_shared<ast::IntegerLiteral>(1);
  for (int i = 0; i < n; ++i) e = ast::Parenthesize(e);
  return e;
}

// An empty record already counts as depth 1, so the loop starts at 1 and n records give depth n.
// The innermost one is empty.
ast::ExprPtr NestedRecords(int n) {
  ast::ExprPtr e = std::make_shared<ast::RecordLiteral>(std::make_shared<const ast::Rovel>());
  for (int i = 1; i < n; ++i) {
    e = std::make_shared<ast::RecordLiteral>(One("r", e));
  }
  return e;
}

TEST(WireEncodeDepth, ExprDepthRules) {
  struct Case {
    ast::ExprPtr e;
    int64_t depth;
  };
  // A node without children has depth 0, including an empty list or call, but a record counts one
  // level even when empty. In "a ? b : (c + d)" the conditional, the parentheses and the sum each
  // add one, giving 3. "-5" is 0 because it folds into a literal.
  const Case cases[] = {
      {MustExpr("1"), 0},
      {MustExpr("x"), 0},
      {nullptr, 0},
      {MustExpr("-5"), 0},
      {MustExpr("-x"), 1},
      {MustExpr("{}"), 0},
      {MustExpr("f()"), 0},
      {MustExpr("{ 1 }"), 1},
      {MustExpr("[ ]"), 1},
      {MustExpr("[ a = 1 ]"), 1},
      {MustExpr("[ a = { 1 } ]"), 2},
      {MustExpr("a ? b : (c + d)"), 3},
      {MustExpr("r.x"), 1},
      {Parens(1000), 1000},
      {NestedRecords(1000), 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExprDepth(c.e.get()), c.depth) << (c.e ? c.e->String() : "absent");
  }
}

TEST(WireEncodeDepth, LimitIsEnforcedByChecksAndEncoders) {
  EXPECT_TRUE(CheckDepth(One("deep", Parens(1000)).get()).has_value());
  EXPECT_TRUE(CheckDepth(nullptr).has_value());
  // One past the limit, in two shapes, because records are counted differently from other nodes.
  for (const auto& tooDeep : {Parens(1001), NestedRecords(1001)}) {
    const auto r = One("deep", tooDeep);
    auto st = CheckDepth(r.get());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrValueTooDeep));
    EXPECT_THAT(st.error().message(),
                HasSubstr("wire: attribute \"deep\" nests to depth 1001; the limit is 1000"));
    InternTable t;
    XorSealer sealer;
    // Sealing everything shows that the depth limit also holds for values that would be hidden
    // inside a sealed node.
    auto all = [](std::string_view) { return true; };
    std::string dst = "keep";
    // The six calls share dst, so the single check after the loop covers them all.
    const base::Status results[] = {
        Encode(dst, r.get(), t),
        EncodeWithHot(dst, r.get(), t, nullptr),
        EncodeWithHotSealed(dst, r.get(), t, nullptr, all, &sealer),
        EncodeInline(dst, r.get()),
        EncodeInlineWithHot(dst, r.get(), nullptr),
        EncodeInlineDeltaSealed(dst, r.get(), all, &sealer),
    };
    for (const auto& res : results) {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(base::Is(res.error(), ErrValueTooDeep)) << res.error().message();
    }
    EXPECT_EQ(dst, "keep");
  }
}

TEST(WireEncodeDepth, VeryDeepTreesAreRefusedWithoutDeepRecursion) {
  // The message must give the true depth of 200000, so measuring can't stop at the limit, and it
  // must cope with a chain this long.
  const auto r = One("x", Parens(200000));
  std::string dst;
  auto st = EncodeInline(dst, r.get());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("depth 200000"));
  EXPECT_TRUE(dst.empty());
}

TEST(WireEncodeRefusal, UnstorableTreesAreRefused) {
  std::vector<ast::AssignmentPtr> withHole = {nullptr};
  const ast::Rovel hole(withHole);
  // A scope is stored in one byte. 300 doesn't fit, and cutting it down would silently store 44,
  // so the tree has to be refused.
  const auto badScope = One("x", std::make_shared<ast::AttributeReference>("y", static_cast<ast::AttributeScope>(300)));
  InternTable t;
  for (const ast::Rovel* r : {&hole, badScope.get()}) {
    std::string a, b;
    auto s1 = Encode(a, r, t);
    auto s2 = EncodeInline(b, r);
    ASSERT_FALSE(s1.has_value());
    ASSERT_FALSE(s2.has_value());
    EXPECT_TRUE(base::Is(s1.error(), ErrNotEncodable));
    EXPECT_TRUE(base::Is(s2.error(), ErrNotEncodable));
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
  }
}

TEST(WireEncodeBuilders, AppendHelpersAndBuildAd) {
  std::string b;
  // With inline keys the id argument goes unused and the spelling is written; with interned keys
  // the spelling is ignored and 300 becomes the varint AC 02.
  AppendKey(b, true, 0, "ab");
  AppendIntNode(b, -1);
  AppendKey(b, false, 300, "ignored");
  AppendRealNode(b, 0.0);
  AppendStringNode(b, "");
  AppendBoolNode(b, true);
  AppendUndefinedNode(b);
  AppendListHeader(b, 2);
  EXPECT_EQ(Hex(b), "02 61 62 04 01 AC 02 05 00 00 00 00 00 00 00 00 06 00 03 00 0A 02");
  // BuildAd puts a zero hot count and the given attribute count between the header and the
  // ready-made entries.
  EXPECT_EQ(Hex(BuildAd(Unhex("CA 01 0A"), 1, Unhex("01 61 04 02"))), "CA 01 0A 00 01 01 61 04 02");
}

TEST(WireEncodeBuilders, NodeFits) {
  // The bytes must hold exactly one node: a trailing byte or a real cut short fails.
  EXPECT_TRUE(nodeFits(Unhex("04 02"), false));
  EXPECT_FALSE(nodeFits(Unhex("04 02 00"), false));
  EXPECT_FALSE(nodeFits(Unhex("05 00"), false));
  EXPECT_TRUE(nodeFits(Unhex("0B 00 01 01 61 04 02"), true));
  // The same bytes read with interned keys take 01 as the id, leaving 61 as the tag, which is
  // above the highest tag, 23.
  EXPECT_FALSE(nodeFits(Unhex("0B 00 01 01 61 04 02"), false));
}

TEST(WireEncodeBuilders, ScratchPoolDropsHugeBuffers) {
  std::string big = getScratch();
  EXPECT_GE(big.capacity(), 4096u);
  // Two MiB is above the 1 MiB capacity that the test allows a buffer from the pool to have.
  big.reserve(2 << 20);
  const char* bigData = big.data();
  putScratch(std::move(big));
  std::string next = getScratch();
  EXPECT_NE(next.data(), bigData);
  EXPECT_LE(next.capacity(), size_t{1} << 20);
  putScratch(std::move(next));
}

}  // namespace
}  // namespace rovel::wire
