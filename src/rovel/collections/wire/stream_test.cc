/*
 * Pins the bytes that NodeEmitter and StreamEncoder produce, either against literal hex or against
 * what the tree encoders give for the same attributes. The cases drive an encoder attribute by
 * attribute, take the record with Bytes and compare it as hex, so a mismatch shows the differing
 * byte. Most encoder cases run over both interned and inline names. The failure cases check that a
 * refused value leaves no trace in the record, and the last test keeps one encoder across many
 * records to exercise its memory of parsed texts.
 */
#include "rovel/collections/wire/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::Hex;
using testing::MustExpr;
using testing::MustRecord;

// Uses EXPECT because a function that returns a value cannot use ASSERT. On failure the caller
// gets an empty string, since Bytes leaves its destination as it was.
std::string MustBytes(StreamEncoder& e) {
  std::string out;
  auto st = e.Bytes(out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return out;
}

// A value nested `depth` levels: a chain of unary minus over a name.
ast::ExprPtr Nested(int depth) {
  ast::ExprPtr e = ast::NewAttributeReference("x", ast::ScopeNone);
  // Each turn adds one level and the name itself adds none, so Nested(1000) sits exactly at the
  // limit and Nested(1001) is the first refused.
  for (int i = 0; i < depth; ++i) e = std::make_shared<const ast::UnaryOp>(ast::UnaryOperator::Not, e);
  return e;
}

TEST(WireNodeEmitter, GoldenNodes) {
  struct Case {
    const char* name;
    void (*emit)(NodeEmitter&);
    const char* want;
  };
  const Case cases[] = {
      {"1 + 2",
       [](NodeEmitter& em) {
         // The mark is taken before the first operand, because the head goes in front of both.
         // Here the head is 08 00, and the integers follow zigzag coded: 1 as 04 02 and 2 as 04
         // 04.
         const size_t m = em.Mark();
         em.Int(1);
         em.Int(2);
         em.WrapBinOp(m, "+");
       },
       "08 00 04 02 04 04"},
      {"-5 folds",
       [](NodeEmitter& em) {
         const size_t m = em.Mark();
         em.UnOp("-");
         em.Int(5);
         // Minus and 5 collapse into one integer literal: -5 is 9 in zigzag form, hence 04 09.
         em.FoldNegate(m);
       },
       "04 09"},
      {"-0 stays",
       [](NodeEmitter& em) {
         const size_t m = em.Mark();
         em.UnOp("-");
         em.Int(0);
         // An integer has no negative zero, so folding would lose the operator; the unary node
         // stays as written.
         em.FoldNegate(m);
       },
       "09 00 04 00"},
      {"-0.0 sets the sign",
       [](NodeEmitter& em) {
         const size_t m = em.Mark();
         em.UnOp("-");
         em.Real(0.0);
         // A real can carry the sign of zero: the sign bit is the top bit of the last byte,
         // because the double is stored low byte first.
         em.FoldNegate(m);
       },
       "05 00 00 00 00 00 00 00 80"},
      {"operator outside the table",
       [](NodeEmitter& em) {
         const size_t m = em.Mark();
         em.Int(1);
         em.Int(2);
         // An operator without a table code is spelled out after the tag: length 02, then 40 40
         // for the two characters.
         em.WrapBinOp(m, "@@");
       },
       "12 02 40 40 04 02 04 04"},
      {"call, list, record, select",
       [](NodeEmitter& em) {
         const size_t m = em.Mark();
         // With inline names this returns 0 and writes nothing; the name bytes 01 66 come in with
         // the head that WrapFuncID inserts.
         const uint32_t id = em.FuncNameID("f");
         const size_t l = em.Mark();
         em.Bool(true);
         em.WrapList(l, 1);
         const size_t r = em.Mark();
         em.RecordKey("k");
         em.Undef();
         em.WrapRecord(r, 1);
         // Select splits around its operand: tag 16 goes in front of the record at r, while the
         // name 01 6B is appended after it. WrapFuncID must come last, as it encloses both
         // arguments.
         em.WrapSelect(r, "k");
         em.WrapFuncID(m, "f", id, 2);
       },
       "15 01 66 02 0A 01 03 16 0B 00 01 01 6B 00 01 6B"},
  };
  for (const auto& c : cases) {
    std::string buf = "\xFF";  // the emitter appends after what is there
    NodeEmitter em(&buf, nullptr, true);
    c.emit(em);
    EXPECT_EQ(Hex(buf), "FF " + std::string(c.want)) << c.name;
  }
}

TEST(WireNodeEmitter, DeferredHeadsEqualWraps) {
  // (a + b) * c . s [ 1 ] at one mark, once through Wrap and once queued.
  std::string wrapped, deferred;
  // Separate tables let each path intern from scratch, so the comparison of names at the end also
  // covers the order of interning.
  InternTable t1, t2;
  {
    NodeEmitter em(&wrapped, &t1, false);
    const size_t m = em.Mark();
    em.AttrRef(0, "a");
    em.AttrRef(0, "b");
    em.WrapBinOp(m, "+");
    em.AttrRef(0, "c");
    em.WrapBinOp(m, "*");
    // Each head lands in front of the earlier ones, so the buffer ends up with subscript, select,
    // * and + in that order, followed by the operands.
    em.WrapSelect(m, "s");
    em.Int(1);
    em.WrapSubscript(m);
  }
  {
    NodeEmitter em(&deferred, &t2, false);
    const size_t m = em.Mark();
    // The level is read before anything is queued, so FlushHeads takes exactly the heads of this
    // chain.
    const size_t level = em.OpenHeads();
    em.AttrRef(0, "a");
    em.AttrRef(0, "b");
    em.DeferBinOp("+");
    em.AttrRef(0, "c");
    em.DeferBinOp("*");
    em.DeferSelect("s");
    em.Int(1);
    em.DeferTag(TagSubscript);
    em.FlushHeads(m, level);
  }
  EXPECT_EQ(Hex(deferred), Hex(wrapped));
  EXPECT_EQ(t1.Names(), t2.Names());
}

TEST(WireStreamEncoder, EmptyRecords) {
  InternTable t;
  auto in = NewStreamEncoder(t, nullptr);
  auto inl = NewInlineStreamEncoder(nullptr);
  // The five bytes are magic, version, flags, hot count and attribute count; inline names differ
  // only in the flag byte 02.
  EXPECT_EQ(Hex(MustBytes(in)), "CA 01 00 00 00");
  EXPECT_EQ(Hex(MustBytes(inl)), "CA 01 02 00 00");
}

TEST(WireStreamEncoder, InternedHotPairPointsAtValue) {
  InternTable t;
  // Interning a first gives it ID 0 and b ID 1, which fixes the key bytes expected below.
  t.Intern("a");
  const uint32_t b = t.Intern("b");
  HotIDSet hot{b};
  auto e = NewStreamEncoder(t, &hot);
  e.Int("a", 1);
  e.String("b", "xy");
  // body: 00 04 02 | 01 06 02 78 79; b's value starts at 4.
  EXPECT_EQ(Hex(MustBytes(e)), "CA 01 00 01 01 04 02 00 04 02 01 06 02 78 79");
}

TEST(WireStreamEncoder, InlineHotEntriesComeFirst) {
  HotNameSet hot{"c"};
  auto e = NewInlineStreamEncoder(&hot);
  // The hot attribute is added last, yet its entry 01 43 00 must open the body at offset 0, with a
  // and b following in the order they were added. The lower-case c in the hot set matches the name
  // C, which keeps its own spelling in the key.
  e.Int("a", 1);
  e.Bool("b", true);
  e.Undefined("C");
  const uint32_t h = NameHash32("C");
  std::string want = "CA 01 02 01 ";
  std::string idBytes;
  internal::AppendUvarint(idBytes, h);
  want += Hex(idBytes) + " 00 03 01 43 00 01 61 04 02 01 62 03";
  EXPECT_EQ(Hex(MustBytes(e)), want);
  // A second Bytes gives the same record: the order is already settled.
  EXPECT_EQ(Hex(MustBytes(e)), want);
}

TEST(WireStreamEncoder, MatchesTreeEncoders) {
  const std::pair<const char*, const char*> attrs[] = {
      {"a", "1"},
      {"B", "\"s\""},
      {"c", "x + MY.y * 2"},
      {"d", "{ 1, [ e = f(g, 2.5) ] }"},
      {"e", "-5"},
      {"F", "h.i ?: j[0]"},
      {"g", "k ? l : m"},
      {"h", "!(n) && o is undefined"},
  };
  std::string text = "[";
  for (const auto& [n, v] : attrs) text += std::string(n) + " = " + v + "; ";
  text += "]";
  auto rec = MustRecord(text);
  HotNameSet hotNames{"b", "f"};
  InternTable t1, t2, t3;
  // The hot set is needed before encoding starts, so c is interned first in all three tables. It
  // then has the same ID in each, and one hotIDs serves every encoder.
  const uint32_t cid = t1.Intern("c");
  t2.Intern("c");
  t3.Intern("c");
  HotIDSet hotIDs{cid};

  std::string want;
  ASSERT_TRUE(EncodeWithHot(want, rec.get(), t1, &hotIDs).has_value());
  auto e = NewStreamEncoder(t2, &hotIDs);
  for (const auto& a : rec->Attributes) e.Expr(a->Name, a->Value.get());
  EXPECT_EQ(Hex(MustBytes(e)), Hex(want));
  // Key bytes are table IDs, so equal records mean the same thing only if both tables hold the
  // same names.
  EXPECT_EQ(t1.Names(), t2.Names());

  auto ew = NewStreamEncoder(t3, &hotIDs);
  for (const auto& [n, v] : attrs) {
    auto st = ew.ExprWire(n, v);
    ASSERT_TRUE(st.has_value()) << v << ": " << st.error().message();
  }
  EXPECT_EQ(Hex(MustBytes(ew)), Hex(want));
  EXPECT_EQ(t1.Names(), t3.Names());

  std::string wantInline;
  ASSERT_TRUE(EncodeInlineWithHot(wantInline, rec.get(), &hotNames).has_value());
  auto ei = NewInlineStreamEncoder(&hotNames);
  for (const auto& a : rec->Attributes) ei.Expr(a->Name, a->Value.get());
  EXPECT_EQ(Hex(MustBytes(ei)), Hex(wantInline));

  auto eiw = NewInlineStreamEncoder(&hotNames);
  for (const auto& [n, v] : attrs) ASSERT_TRUE(eiw.ExprWire(n, v).has_value()) << v;
  EXPECT_EQ(Hex(MustBytes(eiw)), Hex(wantInline));
}

TEST(WireStreamEncoder, TooDeepExprIsSkippedAndRefused) {
  for (const bool inl : {false, true}) {
    InternTable t;
    auto e = inl ? NewInlineStreamEncoder(nullptr) : NewStreamEncoder(t, nullptr);
    auto ok = Nested(1000);
    e.Expr("fits", ok.get());
    // The temporary tree dies at the end of this statement, so the encoder must be finished with
    // the pointer when Expr returns.
    e.Expr("deep", Nested(1001).get());
    // A value that succeeds later must not clear the kept error.
    e.Int("after", 7);
    ASSERT_TRUE(e.Err().has_value());
    EXPECT_TRUE(base::Is(*e.Err(), ErrValueTooDeep));
    EXPECT_THAT(e.Err()->message(), ::testing::HasSubstr("\"deep\" nests to depth 1001; the limit is 1000"));
    std::string dst = "keep";
    auto st = e.Bytes(dst);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrValueTooDeep));
    EXPECT_EQ(dst, "keep");
    // Reset clears the error; the skipped name was never interned.
    e.Reset();
    EXPECT_FALSE(e.Err().has_value());
    if (!inl) {
      EXPECT_FALSE(t.LookupID("deep").second);
    }
    e.Int("after", 7);
    auto rec = MustBytes(e);
    auto back = inl ? DecodeInline(rec) : Decode(rec, &t);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ((*back)->Attributes.size(), 1u);
  }
}

TEST(WireStreamEncoder, UnencodableScopeIsRefused) {
  auto e = NewInlineStreamEncoder(nullptr);
  auto bad = ast::NewAttributeReference("x", static_cast<ast::AttributeScope>(300));
  // Scope 300 is a value the format has no bytes for, which is a different error from excessive
  // depth but blocks Bytes in the same way.
  e.Expr("a", bad.get());
  ASSERT_TRUE(e.Err().has_value());
  EXPECT_TRUE(base::Is(*e.Err(), ErrNotEncodable));
  std::string dst;
  EXPECT_FALSE(e.Bytes(dst).has_value());
  EXPECT_TRUE(dst.empty());
}

TEST(WireStreamEncoder, FailedExprWireLeavesRecordUnchanged) {
  struct Case {
    const char* text;
    const base::Error* is;  // null: any error
  };
  const Case cases[] = {
      {"", &ErrNotNative},
      {"a +", &ErrNotNative},
      {"\"a\" \"b\"", nullptr},
      {"f(x; y)", nullptr},
      {"\"unterminated", nullptr},
      {"[a = 1; a = [b = 2]", nullptr},
  };
  for (const bool inl : {false, true}) {
    InternTable t;
    // The low IDs are all hot, so a hot pair left behind for z by a failed call would show up in
    // the bytes.
    HotIDSet hotIDs{0, 1, 2, 3};
    HotNameSet hotNames{"a", "z"};
    auto e = inl ? NewInlineStreamEncoder(&hotNames) : NewStreamEncoder(t, &hotIDs);
    e.Int("a", 1);
    const std::string before = MustBytes(e);
    for (const auto& c : cases) {
      auto st = e.ExprWire("z", c.text);
      ASSERT_FALSE(st.has_value()) << c.text;
      if (c.is) {
        EXPECT_TRUE(base::Is(st.error(), *c.is)) << c.text << ": " << st.error().message();
      }
      // ExprWire hands its error back instead of keeping it, so the record stays writable after
      // each refusal.
      EXPECT_FALSE(e.Err().has_value());
      EXPECT_EQ(Hex(MustBytes(e)), Hex(before)) << c.text;
    }
  }
}

TEST(WireStreamEncoder, ExprWireRefusesTooDeep) {
  // A pair of parentheses counts as one level: 1000 around x are accepted, and one more pair is
  // refused.
  std::string fits(1000, '(');
  fits += "x";
  fits += std::string(1000, ')');
  std::string deep = "(" + fits + ")";
  auto e = NewInlineStreamEncoder(nullptr);
  ASSERT_TRUE(e.ExprWire("a", fits).has_value());
  auto st = e.ExprWire("b", deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrValueTooDeep));
  auto rec = MustBytes(e);
  // Decoding shows that a value at the limit can be read back and that the refused b left no
  // entry.
  auto back = DecodeInline(rec);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)->Attributes.size(), 1u);
}

// One inline encoder kept over many records (as a bulk load keeps it) writes
// each record as a fresh encoder does: texts that come again, more distinct
// texts than it keeps, the expression hot or not and at any place in the
// record, and refused texts refused again each time.
TEST(WireStreamEncoder, RepeatedExprTextsEncodeAsFresh) {
  std::string deep(1001, '(');
  deep += "x";
  deep += std::string(1001, ')');
  std::vector<std::string> texts = {"TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory", "TARGET.KFlops",
                                    "a +", deep, std::string(600, '(') + "1" + std::string(600, ')')};
  // Twelve short texts exceed the eight slots, so entries get replaced and must be parsed again.
  // The 600-deep text above is 1201 characters long, past the 512 that are kept, so it is parsed
  // each time.
  for (int i = 0; i < 12; ++i) texts.push_back("x + " + std::to_string(i) + " * MY.y");
  HotNameSet hot{"req"};
  auto kept = NewInlineStreamEncoder(&hot);
  // The first two texts come every third record, the rest in turn between them.
  for (size_t i = 0; i < 6 * texts.size(); ++i) {
    {
      // There are 17 texts and 102 rounds. Rounds 0 and 1 take the first two texts, round 2 takes
      // "a +", and "a +" returns at round 47 after the other 14 have had their turn.
      const std::string& text = i % 3 < 2 ? texts[i % 3] : texts[2 + (i / 3) % (texts.size() - 2)];
      // Choices of text, name and place repeat every 3, 4 and 5 rounds, so they combine
      // differently over 60 rounds.
      const bool first = i % 5 < 2;
      const char* name = i % 4 == 0 ? "Req" : "other";
      auto fresh = NewInlineStreamEncoder(&hot);
      // Reset empties the record but not the remembered texts, which is what sets kept apart from
      // fresh.
      kept.Reset();
      std::vector<bool> took;
      for (StreamEncoder* e : {&fresh, &kept}) {
        if (!first) e->Int("n", static_cast<int64_t>(i));
        took.push_back(e->ExprWire(name, text).has_value());
        if (first) e->String("s", "v");
      }
      ASSERT_EQ(took[0], took[1]) << text.substr(0, 40);
      // This also runs when the text was refused; both records then hold just the other attribute.
      EXPECT_EQ(Hex(MustBytes(kept)), Hex(MustBytes(fresh))) << text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace rovel::wire
