/*
 * Checks the byte-level rewrites between interned-names and inline-names records against a slower
 * reference: decoding the record to a tree and encoding it again. Generated records go through
 * carrying, opening, resealing and the way back to ids, while hand-written byte strings fix exact
 * outputs and refusals. One InternTable serves both the source encoding and the rewrites of a
 * test, because ids in the bytes mean something only beside the table that issued them. Output
 * strings often start with a short prefix, so the tests also see that results are appended and
 * that a failed call takes back what it wrote.
 */
#include "rovel/collections/wire/transcode.h"

#include <gtest/gtest.h>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/gen_test_util.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::XorSealer;
using testing::Hex;
using testing::MustRecord;
using testing::RecordGen;
using testing::Unhex;

// The emptiness test comes first so that n[0] is not read from an empty name.
const auto SealS = [](std::string_view n) { return !n.empty() && (n[0] == 's' || n[0] == 'S'); };

// The inline form a decoder and re-encoder give, with the count in the padded
// five-byte form the subset transforms write.
std::string Padded(std::string_view inlineAd) {
  Ad ad(inlineAd);
  auto split = ad.SplitBody();
  // These four bytes put flags 02 (inline names) and an empty hot table before the count, so the
  // count starts at offset 4, the position patched below. A count of 3 becomes 83 80 80 80 00.
  // Flags of the input are not carried over.
  std::string out = Unhex("CA 01 02 00");
  out.append(internal::kCountPlaceholder);
  internal::PatchUvarint5(out, 4, split.count);
  out.append(split.body);
  return out;
}

// Turns a failed decode into text too, so a mismatch prints the error message instead of
// dereferencing a result that holds no tree.
std::string TreeText(const base::Result<ast::RovelPtr>& r) {
  return r ? (*r)->String() : "error: " + r.error().message();
}

TEST(WireTranscode, DifferentialAgainstDecodeAndReencode) {
  XorSealer sealer;
  // Each seed gets its own table and runs twice, unsealed and sealed. The trace names the seed,
  // which is what is needed to repeat a failing record.
  for (uint32_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    RecordGen gen(seed);
    const auto tree = MustRecord(gen.Record());
    InternTable table;
    const Resolver* res = tableResolver(&table);
    for (bool sealed : {false, true}) {
      std::string src;
      ASSERT_TRUE(EncodeWithHotSealed(src, tree.get(), table, nullptr, sealed ? SealPredicate(SealS) : SealPredicate(),
                                      sealed ? &sealer : nullptr)
                      .has_value());
      // The reference tree is decoded with the sealer, so it holds opened values in both passes.
      // The re-encoding made from it therefore contains no sealed node, which the
      // inline-to-interned calls further down depend on.
      const auto decoded = DecodeResolveEnc(src, res, &sealer);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      std::string reencoded;
      ASSERT_TRUE(EncodeInline(reencoded, decoded->get()).has_value());

      // Carried: unsealed records give the re-encoded bytes; sealed ones read the same.
      std::string a = "pre";
      ASSERT_TRUE(AppendInlineFromInternedUnopened(a, src, res));
      ASSERT_EQ(a.substr(0, 3), "pre");
      if (!sealed) {
        EXPECT_EQ(Hex(a.substr(3)), Hex(reencoded));
      }
      // Carried plaintexts keep interned names, so compare with sealed values unread.
      EXPECT_EQ(TreeText(DecodeInlineRedact(std::string_view(a).substr(3))),
                TreeText(DecodeResolveEncRedact(src, res, nullptr)));

      // Opened: the plaintexts stand in place of the sealed values.
      SubsetScratch scratch;
      std::string b;
      // An empty keep accepts every attribute and reseal false opens sealed values, so the sealed
      // pass must also match the plain re-encoding, apart from the five-byte count.
      ASSERT_TRUE(internal::AppendSubsetInlineFromInterned(b, src, res, {}, &sealer, false, scratch));
      EXPECT_EQ(Hex(b), Hex(Padded(reencoded)));

      // Resealed: the same record, every sealed plaintext now in inline form.
      std::string e;
      auto r = AppendAdInlineFromInternedResealedErr(e, src, res, {}, scratch, &sealer);
      // err is a status, so has_value() means success here; the error is read only when the
      // assertion fails.
      ASSERT_TRUE(r.err.has_value()) << r.err.error().message();
      EXPECT_EQ(TreeText(DecodeInlineEnc(e, &sealer)), (*decoded)->String());
      int64_t sealedCount = 0;
      // Counts the sealed nodes in the output independently of the function's own tally. Decoding
      // each opened plaintext as an inline node shows that the names inside the seal were
      // rewritten, not just the names around it.
      EXPECT_TRUE(Ad(e).ForEachNameNode([&](std::string_view, std::string_view node) {
        if (IsEncryptedNode(node)) {
          ++sealedCount;
          auto plain = OpenEncryptedNode(node, &sealer);
          EXPECT_TRUE(plain && DecodeNodeInline(*plain).has_value());
        }
        return true;
      }));
      EXPECT_EQ(r.resealed, sealedCount);
      EXPECT_TRUE(scratch.plainBuf.empty());

      // Back to interned names through the same table: the interned encoding.
      std::string want;
      ASSERT_TRUE(Encode(want, decoded->get(), table).has_value());
      std::string f = "x";
      ASSERT_TRUE(AppendInternedFromInlineWith(f, reencoded, table));
      EXPECT_EQ(Hex(f.substr(1)), Hex(want));
      HotIDSet hot;
      // Picks one-letter names as hot, so the set varies with the generated record and may be
      // empty. The same table supplies the ids, so they agree with those the rewrite writes.
      for (const auto& attr : (*decoded)->Attributes) {
        if (attr->Name.size() == 1) hot.insert(table.Intern(attr->Name));
      }
      std::string wantHot;
      ASSERT_TRUE(EncodeWithHot(wantHot, decoded->get(), table, &hot).has_value());
      std::string g;
      ASSERT_TRUE(AppendInternedFromInline(g, reencoded, table, &hot));
      EXPECT_EQ(Hex(g), Hex(wantHot));
    }
  }
}

TEST(WireTranscode, EmptyRecordsAndFlags) {
  InternTable table;
  const struct {
    const char* src;
    const char* want;
  } cases[] = {
      {"CA 01 00 00 00", "CA 01 02 00 00"},
      {"CA 01 08 00 00", "CA 01 0A 00 00"},
      {"CA 01 0C 00 00", "CA 01 0A 00 00"},
  };
  // Traces the flag byte: 00 gains 02; 08 is kept and becomes 0A; 0C loses its 04 bit and also
  // becomes 0A.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendInlineFromInternedUnopened(out, Unhex(c.src), tableResolver(&table)));
    EXPECT_EQ(Hex(out), c.want);
    SubsetScratch scratch;
    std::string b;
    ASSERT_TRUE(internal::AppendSubsetInlineFromInterned(b, Unhex(c.src), tableResolver(&table), {}, nullptr,
                                                         false, scratch));
    // Unlike the carrying rewrite, the subset form writes flags 02 whatever the source had,
    // dropping 08 as well. A count of zero leaves the placeholder bytes as they are.
    EXPECT_EQ(Hex(b), "CA 01 02 00 80 80 80 80 00");
  }
}

TEST(WireTranscode, NestedRecordKeysChangeFormAndHotTablesEmpty) {
  InternTable table;
  const uint32_t q = table.Intern("q");
  const uint32_t r = table.Intern("r");
  // [ r = [ q = 1 ] ] with a nested hot pair (q, 0) that must be dropped.
  std::string src = Unhex("CA 01 00 00 01");
  // Ids are written through AppendUvarint from the table's answers rather than typed in as bytes,
  // so the source stays right if the interning order changes.
  internal::AppendUvarint(src, r);
  src += Unhex("0B 01");
  internal::AppendUvarint(src, q);
  src += Unhex("00 01");
  internal::AppendUvarint(src, q);
  src += Unhex("04 02");
  std::string out;
  ASSERT_TRUE(AppendInlineFromInternedUnopened(out, src, tableResolver(&table)));
  // After the header and count 01, key r becomes 01 72 (length, then letter). 0B opens the nested
  // record, 00 is its emptied hot table, 01 its count, 01 71 is q, and 04 02 is the literal copied
  // through.
  EXPECT_EQ(Hex(out), "CA 01 02 00 01 01 72 0B 00 01 01 71 04 02");
  std::string back;
  ASSERT_TRUE(AppendInternedFromInlineWith(back, out, table));
  std::string want = Unhex("CA 01 00 00 01");
  internal::AppendUvarint(want, r);
  want += Unhex("0B 00 01");
  internal::AppendUvarint(want, q);
  want += Unhex("04 02");
  EXPECT_EQ(Hex(back), Hex(want));
}

TEST(WireTranscode, SealedValuePolicies) {
  XorSealer sealer;
  InternTable table;
  const auto tree = MustRecord("[ a = 1; s = b + 2 ]");
  std::string src;
  ASSERT_TRUE(EncodeWithHotSealed(src, tree.get(), table, nullptr, SealS, &sealer).has_value());
  const Resolver* res = tableResolver(&table);
  SubsetScratch scratch;

  // Keep sees the stored sealed node.
  std::string seenTag;
  auto keep = [&](std::string_view name, std::string_view node) {
    // Records the first byte of the node handed to the predicate. Tag 17 marks a sealed node, so
    // the choice is made before any opening.
    if (name == "s") seenTag = Hex(node.substr(0, 1));
    return true;
  };
  std::string b;
  ASSERT_TRUE(internal::AppendSubsetInlineFromInterned(b, src, res, keep, nullptr, false, scratch));
  EXPECT_EQ(seenTag, "17");
  // No sealer: the sealed attribute is left out and not counted.
  EXPECT_EQ(TreeText(DecodeInline(b)), "[a = 1]");

  // A sealer that cannot seal again: an error over ErrSealFailed naming the attribute.
  sealer.failSeal = true;
  std::string e = "keep";
  auto r = AppendAdInlineFromInternedResealedErr(e, src, res, {}, scratch, &sealer);
  ASSERT_FALSE(r.err.has_value());
  EXPECT_TRUE(base::Is(r.err.error(), ErrSealFailed));
  EXPECT_EQ(r.err.error().message(),
            "attribute s: wire: sealing a value failed: re-sealing a carried value: sealer broke");
  EXPECT_EQ(e, "keep");
  EXPECT_TRUE(scratch.plainBuf.empty());

  // A sealed value that does not open cannot be carried.
  XorSealer other;
  std::string bad = src;
  // The sealed node stores its key name behind a length byte, 01 then k; adding 1 skips the
  // length. Replacing one letter keeps every length valid, so the record still parses and only
  // opening fails.
  bad[bad.find("\x01k") + 1] = 'z';
  r = AppendAdInlineFromInternedResealedErr(e, bad, res, {}, scratch, &other);
  ASSERT_FALSE(r.err.has_value());
  EXPECT_TRUE(base::Is(r.err.error(), ErrCarriedUnopened));
  // The same error answers to both kinds, so a caller that tests just for ErrMalformed also
  // catches a value that would not open.
  EXPECT_TRUE(base::Is(r.err.error(), ErrMalformed));

  // Entry checks.
  r = AppendAdInlineFromInternedResealedErr(e, "xx", res, {}, scratch, &other);
  EXPECT_TRUE(base::Is(r.err.error(), ErrMalformed));
  r = AppendAdInlineFromInternedResealedErr(e, Unhex("CA 01 02 00 00"), res, {}, scratch, &other);
  EXPECT_EQ(r.err.error().message(),
            "wire: malformed encoding: src is an inline-names ad, not an interned one");
  r = AppendAdInlineFromInternedResealedErr(e, src, res, {}, scratch, nullptr);
  EXPECT_TRUE(base::Is(r.err.error(), ErrSealFailed));
  EXPECT_EQ(e, "keep");
}

TEST(WireTranscode, RefusalsLeaveDstUnchanged) {
  InternTable table;
  table.Intern("a");  // id 0
  const Resolver* res = tableResolver(&table);
  const struct {
    const char* name;
    const char* interned;  // refused by the interned-to-inline rewrites; "" to skip
    const char* inlineAd;  // refused by the inline-to-interned rewrites; "" to skip
  } cases[] = {
      {"unknown key id", "CA 01 00 00 01 05 00", ""},
      {"key id of 2^32", "CA 01 00 00 01 80 80 80 80 10 00", ""},
      {"unknown function id", "CA 01 00 00 01 00 0C 07 00", ""},
      {"unknown tag", "CA 01 00 00 01 00 18", "CA 01 02 00 01 01 61 18"},
      {"truncated", "CA 01 00 00 02 00 00", "CA 01 02 00 01 01 61 05 00"},
      {"standalone", "CA 01 01 00 00 00", "CA 01 03 00 00 00"},
      {"bad magic", "CB 01 00 00 00", "CB 01 02 00 00"},
      {"id reference", "", "CA 01 02 00 01 01 61 07 00 00"},
      {"sealed value", "", "CA 01 02 00 01 01 61 17 01 6B 01 5A"},
      {"wrong key form", "CA 01 02 00 00", "CA 01 00 00 00"},
  };
  SubsetScratch scratch;
  // The 2^32 case guards against narrowing: 80 80 80 80 10 cut to 32 bits would be id 0, the known
  // name a, and the record would wrongly pass. Ids 5 and 7 are refused because the table holds
  // only id 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dst = "dst";
    if (*c.interned) {
      const std::string src = Unhex(c.interned);
      EXPECT_FALSE(AppendInlineFromInternedUnopened(dst, src, res));
      auto r = internal::AppendSubsetInlineFromInterned(dst, src, res, {}, nullptr, false, scratch);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
    }
    if (*c.inlineAd) {
      const std::string src = Unhex(c.inlineAd);
      EXPECT_FALSE(AppendInternedFromInlineWith(dst, src, table));
      // Id 0 is the key a used in these records, so the failing calls run with a hot entry in play
      // as well.
      HotIDSet hot = {0};
      EXPECT_FALSE(AppendInternedFromInline(dst, src, table, &hot));
    }
    // One dst passes through all the calls of a case, so bytes left behind by any of them show up
    // here.
    EXPECT_EQ(dst, "dst");
  }
}

TEST(WireTranscode, EveryTruncationFailsAndNestingIsBounded) {
  InternTable table;
  // The expression mixes a call, a selection, a list, a nested record, a string, a real, a
  // subscript and conditionals, so that the cuts fall inside many kinds of node.
  const auto tree = MustRecord("[ a = f(x.y, {1, [ q = -r ]}, \"s\" ?: (2.5 ? a[1] : c)) ]");
  std::string interned, inl;
  ASSERT_TRUE(Encode(interned, tree.get(), table).has_value());
  ASSERT_TRUE(EncodeInline(inl, tree.get()).has_value());
  // Stops before the full size, since the whole record is valid; every shorter prefix, the empty
  // one included, must be refused.
  for (size_t n = 0; n < interned.size(); ++n) {
    std::string out;
    EXPECT_FALSE(AppendInlineFromInternedUnopened(out, interned.substr(0, n), tableResolver(&table))) << n;
  }
  for (size_t n = 0; n < inl.size(); ++n) {
    std::string out;
    EXPECT_FALSE(AppendInternedFromInlineWith(out, inl.substr(0, n), table)) << n;
  }
  // Parentheses 1000 deep stand at the limit; 1001 go past it.
  for (int depth : {1000, 1001}) {
    // Builds the nesting directly as bytes: depth parenthesis tags and then one leaf, placed as
    // the value of attribute a.
    std::string body(static_cast<size_t>(depth), static_cast<char>(TagParen));
    body.push_back(static_cast<char>(TagTrue));
    const std::string src = Unhex("CA 01 02 00 01 01 61") + body;
    std::string out;
    EXPECT_EQ(AppendInternedFromInlineWith(out, src, table), depth == 1000) << depth;
  }
}

// Uses the length of a name as its id, which makes the output predictable without a table. This
// suits only records whose names differ in length. A false second member is the refusal.
class RefusingInterner : public NameInterner {
 public:
  std::pair<uint32_t, bool> InternName(std::string_view name) override {
    if (name == "no") return {0, false};
    return {static_cast<uint32_t>(name.size()), true};
  }
};

TEST(WireTranscode, InternerRefusalFails) {
  RefusingInterner in;
  const auto ok = MustRecord("[ abc = de ]");
  const auto refused = MustRecord("[ abc = f(no) ]");
  std::string src, out;
  ASSERT_TRUE(EncodeInline(src, ok.get()).has_value());
  ASSERT_TRUE(AppendInternedFromInlineWith(out, src, in));
  // abc has three letters and gives key id 03; de has two and gives the reference 07 00 02.
  EXPECT_EQ(Hex(out), "CA 01 00 00 01 03 07 00 02");
  src.clear();
  out.clear();
  ASSERT_TRUE(EncodeInline(src, refused.get()).has_value());
  // The refused name sits inside the value, behind the key abc, so the failure comes after earlier
  // names were accepted, and out must still end up empty.
  EXPECT_FALSE(AppendInternedFromInlineWith(out, src, in));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace rovel::wire
