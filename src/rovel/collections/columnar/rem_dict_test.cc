/*
 * Checks that building a dictionary and expanding it again are exact inverses: buildRemnantDict
 * rewrites remnants in place, remnantDictRegion lays out the returned entries, and
 * expandRemnantWith must restore the former bytes. Tests therefore copy the remnants before
 * building. The helpers make remnants from source text or from hand-made value nodes, so that
 * references, placeholders and padded counts can be planted byte by byte. The last test carries
 * dictionaries through blocks, a segment and its serialized payload, and back.
 */
#include "rovel/collections/columnar/rem_dict.h"

#include <gtest/gtest.h>

#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// Writes the attribute names into the record itself, which is why ValueOf can look a value up by
// name without an intern table.
std::string Enc(wire::InternTable& t, std::string_view text) {
  auto ad = parser::ParseRovel(text);
  EXPECT_TRUE(ad) << text;
  std::string out;
  EXPECT_TRUE(wire::EncodeInline(out, ad->get()));
  (void)t;
  return out;
}

// The value node of attribute name of an inline-names record.
std::string ValueOf(std::string_view rec, std::string_view name) { return std::string(*wire::Ad(rec).LookupByName(name)); }

// An inline-names remnant of the given (name, value node) entries.
std::string Inline(const std::vector<std::pair<std::string, std::string>>& entries) {
  // An empty record is encoded only to borrow its head, the bytes SplitBody places before the
  // body. The rest is written by hand: for one entry X that is a zero byte, the count 1, the name
  // length 1, the letter X and the value node.
  wire::InternTable t;
  const std::string empty = Enc(t, "[]");
  const wire::Ad::Split sp = wire::Ad(empty).SplitBody();
  EXPECT_TRUE(sp.ok && sp.inlineKeys);
  std::string r(sp.head);
  r.push_back('\0');
  r += Uv(entries.size());
  for (const auto& [n, v] : entries) r += Uv(n.size()) + n + v;
  return r;
}
// A remnant holding one attribute "X" with the given value node.
std::string WithValue(std::string_view value) { return Inline({{"X", std::string(value)}}); }

TEST(RemnantDict, RepeatedValuesAreEnteredOnce) {
  wire::InternTable t;
  std::vector<std::string> rems;
  // Req and Tags are equal in the four records, while Seq is a plain integer that differs. Two
  // entries are expected, numbered in the order in which the values first appear.
  for (int i = 0; i < 4; i++)
    rems.push_back(Enc(t, "[Req = Cpus * 2 + Memory; Tags = {\"a\", \"b\"}; Seq = " + std::to_string(i) + "]"));
  const std::vector<std::string> before = rems;
  auto entries = buildRemnantDict(rems);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], ValueOf(before[0], "Req"));
  EXPECT_EQ(entries[1], ValueOf(before[0], "Tags"));
  const std::string region = remnantDictRegion(entries);
  std::string dst;
  // dst is reused, so e->first has to be compared before the next round writes over it.
  for (std::size_t i = 0; i < rems.size(); i++) {
    EXPECT_LT(rems[i].size(), before[i].size());
    auto e = expandRemnantWith(rems[i], region, 2, nullptr, dst);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->second);
    EXPECT_EQ(e->first, before[i]);
  }
  // The region: n + 1 offsets, then the entries.
  std::string want;
  // Two entries need three offsets, the last one marking the end of the data. Entries of 10 and 7
  // bytes would give 0, 10 and 17.
  PutU32(want, 0);
  PutU32(want, static_cast<std::uint32_t>(entries[0].size()));
  PutU32(want, static_cast<std::uint32_t>(entries[0].size() + entries[1].size()));
  want += entries[0] + entries[1];
  EXPECT_EQ(region, want);
  // A reference is 255 and the index.
  EXPECT_NE(rems[0].find(std::string("\xFF\x00", 2)), std::string::npos);
  EXPECT_NE(rems[0].find(std::string("\xFF\x01", 2)), std::string::npos);
}

TEST(RemnantDict, APaddedCountIsKept) {
  // Writers of remnants may pad the attribute count to five bytes: the
  // rewrite keeps those bytes, so that it expands back to the same record.
  wire::InternTable t;
  const std::string expr = ValueOf(Enc(t, "[A = B * 2 + 1]"), "A");
  std::string padded = Inline({{"X", expr}});
  const wire::Ad::Split sp = wire::Ad(padded).SplitBody();
  // The bytes 81 80 80 80 00 still decode to 1: the first gives its low seven bits, and the other
  // four add nothing. The explicit length 6 covers the zero byte before the count and these five,
  // since the literal holds NULs that would otherwise end it.
  padded = std::string(sp.head) + std::string("\0\x81\x80\x80\x80\x00", 6) + std::string(sp.body);
  // Confirms that the padded form is readable, so that a later failure points to the rewrite and
  // not to the input.
  ASSERT_TRUE(wire::Ad(padded).SplitBody().ok);
  // Two copies are needed, because a value that occurs once gets no entry.
  std::vector<std::string> rems = {padded, padded};
  auto entries = buildRemnantDict(rems);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LT(rems[0].size(), padded.size());
  std::string dst;
  auto e = expandRemnantWith(rems[0], remnantDictRegion(entries), 1, nullptr, dst);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, padded);
}

TEST(RemnantDict, WhatNeverBecomesAnEntry) {
  wire::InternTable t;
  // One case: the remnants to build from and the number of entries expected. Zero entries also
  // means that the remnants must keep their bytes.
  struct c {
    const char* name;
    std::vector<std::string> rems;
    std::size_t entries;
  };
  // An empty list and a list of one undefined: 2 and 3 bytes.
  const std::string ref2 = NList({});
  const std::string ref3 = NList({NUndef()});
  // A reference to index 0 takes two bytes, 255 and a one-byte varint. Replacing a 2-byte node
  // would save nothing, while a 3-byte node saves one byte per use, so these sizes sit on either
  // side of the limit.
  ASSERT_EQ(wire::NodeLenKeyed(ref2, true).value_or(0), 2u);
  ASSERT_EQ(wire::NodeLenKeyed(ref3, true).value_or(0), 3u);
  const std::vector<c> cases = {
      {"no repeats", {Enc(t, "[A = B + 1]"), Enc(t, "[A = B + 2]")}, 0},
      {"strings, integers, booleans", {Enc(t, "[A = \"x\"; B = 1; C = true]"), Enc(t, "[A = \"x\"; B = 1; C = true]")}, 0},
      {"2-byte node at index 0", {WithValue(ref2), WithValue(ref2)}, 0},
      {"3-byte node at index 0", {WithValue(ref3), WithValue(ref3)}, 1},
      {"once only", {Enc(t, "[A = B + 1]")}, 0},
  };
  for (const auto& k : cases) {
    std::vector<std::string> r = k.rems;
    EXPECT_EQ(buildRemnantDict(r).size(), k.entries) << k.name;
    if (k.entries == 0) {
      EXPECT_EQ(r, k.rems) << k.name;
    }
  }
}

TEST(RemnantDict, ReferencesAndHotTablesAreLeftAlone) {
  wire::InternTable t;
  // A remnant that already holds a reference is neither counted past it nor
  // rewritten; the other two still share their value.
  const std::string expr = ValueOf(Enc(t, "[A = B * 2 + 1]"), "A");
  // R comes before X, so a walk meets the reference first, and the X behind it must not count as a
  // use of the expression.
  const std::string held = Inline({{"R", "\xFF" + Uv(0)}, {"X", expr}});
  std::vector<std::string> rems = {held, WithValue(expr), WithValue(expr)};
  const std::vector<std::string> before = rems;
  auto entries = buildRemnantDict(rems);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(rems[0], before[0]);
  EXPECT_NE(rems[1], before[1]);

  // A hot table would not come back from the rewrite: left unchanged.
  auto ad = parser::ParseRovel("[A = B * 2 + 1; B = 3]");
  wire::InternTable names;
  // The hot set holds ids from names, so the same table must be passed to EncodeWithHot.
  const wire::HotIDSet hot = {names.Intern("B")};
  std::string withHot;
  ASSERT_TRUE(wire::EncodeWithHot(withHot, ad->get(), names, &hot));
  std::vector<std::string> hr = {withHot, withHot};
  // The repeated value still yields an entry although the remnant is not rewritten: an entry does
  // not imply that some remnant refers to it.
  EXPECT_EQ(buildRemnantDict(hr).size(), 1u);
  EXPECT_EQ(hr[0], withHot);
}

TEST(RemnantDict, ExpansionErrors) {
  wire::InternTable t;
  const std::string expr = ValueOf(Enc(t, "[A = B * 2 + 1]"), "A");
  const std::string region = remnantDictRegion({expr});
  std::string dst;
  struct c {
    const char* name;
    std::string rem;
    std::string region;
    std::uint32_t n;
    bool ok;
  };
  // A region made by hand with one entry: offsets 0 and 2, then the bytes 255 and 0. That entry is
  // itself a reference to index 0, so following it would lead back to itself; expansion has to
  // fail instead.
  std::string chained;
  PutU32(chained, 0);
  PutU32(chained, 2);
  chained += "\xFF";
  chained.push_back('\0');
  // With n = 1 only index 0 is in range. Six bytes cannot hold the two offsets, which take eight,
  // and a lone 255 lacks its index.
  const std::vector<c> cases = {
      {"resolves", WithValue("\xFF" + Uv(0)), region, 1, true},
      {"index n", WithValue("\xFF" + Uv(1)), region, 1, false},
      {"entry beginning with 255", WithValue("\xFF" + Uv(0)), chained, 1, false},
      {"region too short", WithValue("\xFF" + Uv(0)), region.substr(0, 6), 1, false},
      {"malformed remnant", WithValue("\xFF"), region, 1, false},
  };
  for (const auto& k : cases) {
    auto e = expandRemnantWith(k.rem, k.region, k.n, nullptr, dst);
    EXPECT_EQ(e.has_value(), k.ok) << k.name;
    if (!e) {
      EXPECT_TRUE(base::Is(e.error(), ErrColExpand)) << k.name;
    }
  }
  // A placeholder without moved lists stays in place.
  const std::string moved = WithValue("\xFE" + Uv(3));
  // Nothing is expanded here, so the flag is false and the result is the remnant itself, not a
  // copy in dst.
  auto e = expandRemnantWith(moved, region, 1, nullptr, dst);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->second);
  EXPECT_EQ(e->first, moved);
  // With a resolver it is replaced.
  const movedResolver res = [&](std::uint64_t i) -> std::optional<std::string_view> {
    if (i == 3) return std::string_view(expr);
    return std::nullopt;
  };
  e = expandRemnantWith(moved, region, 1, &res, dst);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, WithValue(expr));
  // The resolver knows index 3 only. Its nullopt for 4 fails the whole expansion, whereas a null
  // resolver leaves the placeholder in place.
  EXPECT_FALSE(expandRemnantWith(WithValue("\xFE" + Uv(4)), region, 1, &res, dst));
}

TEST(RemnantDict, BlocksAndTheirSection) {
  // Two blocks; the first repeats a list, the second repeats nothing.
  wire::InternTable t;
  auto s = std::make_shared<const adSchema>(layoutStoredSchema({F(t.Intern("Seq"), kFieldInt, 8)}));
  const colLayout l = resolveColLayout(*s, {});
  std::vector<std::string> rems, rows;
  // Remnants 0 and 1 share one list; remnants 2 and 3 hold {2} and {3}, so the second block has
  // nothing to enter.
  for (int i = 0; i < 4; i++) {
    rems.push_back(Enc(t, i < 2 ? "[Tags = {\"a\", \"b\", \"c\"}]" : "[Tags = {" + std::to_string(i) + "}]"));
    std::string row;
    ASSERT_TRUE(encodeExceptLocal(*s, Rec({{t.Intern("Seq"), NInt(i)}}), nullptr, nullptr, row));
    rows.push_back(row);
  }
  colBuildResult r;
  r.blocks.push_back(encodeColumnarBlock(s, {rows[0], rows[1]}, l, nullptr, IdentityCodec()));
  r.blocks.push_back(encodeColumnarBlock(s, {rows[2], rows[3]}, l, nullptr, IdentityCodec()));
  r.offs = {0, 64, 128, 192};
  const std::vector<std::string> before = rems;
  attachRemnantDicts(r.blocks, rems, IdentityCodec());
  EXPECT_EQ(r.blocks[0]->remDictN, 1u);
  EXPECT_EQ(r.blocks[1]->remDictN, 0u);
  EXPECT_EQ(r.blocks[1]->remDictCompS.n, 0u);
  EXPECT_NE(rems[0], before[0]);
  EXPECT_EQ(rems[2], before[2]);
  std::string dst;
  for (int i = 0; i < 4; i++) {
    // i / 2 picks the block and i % 2 the row within it: i = 3 is row 1 of the second block. This
    // works because remnants are in segment row order.
    const columnarBlock* b = r.blocks[static_cast<std::size_t>(i / 2)].get();
    auto e = expandRemnant(b, rems[static_cast<std::size_t>(i)], i % 2, nullptr, dst);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, before[static_cast<std::size_t>(i)]);
  }

  // "RDCT": the magic, the block count, per block the region and its count.
  colSegment c = makeColSegment(std::move(r), {});
  const colNamer nameOf = [&t](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, ok] = t.Name(id);
    return ok ? std::optional<std::string_view>(n) : std::nullopt;
  };
  const std::string p = marshalColPayload(c, nameOf);
  const std::size_t at = p.find("RDCT");
  ASSERT_NE(at, std::string::npos);
  std::string want = "RDCT";
  PutU32(want, 2);
  PutBytes(want, c.blocks[0]->bytes(c.blocks[0]->remDictCompS));
  PutU32(want, 1);
  PutBytes(want, "");
  PutU32(want, 0);
  EXPECT_EQ(p.substr(at, want.size()), want);
  auto back = unmarshalColPayload(p, *IdentityCodec(), [&t](std::string_view n) { return t.Intern(n); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->blocks[0]->remDictN, 1u);
  // Marshalling the decoded segment again must give identical bytes, which covers much more than
  // the one field compared above.
  EXPECT_EQ(marshalColPayload(*back, nameOf), p);

  // A count above 16,777,216, or a region with count 0: the payload is
  // malformed.
  for (auto [count, region] : {std::pair<std::uint32_t, std::string>{16777217, "r"},
                               std::pair<std::uint32_t, std::string>{0, "r"}}) {
    // The first 8 bytes, the magic and the block count, stay valid. Only the first block's region
    // and count are altered, so the refusal comes from them.
    std::string bad = want.substr(0, 8);
    PutBytes(bad, region);
    PutU32(bad, count);
    PutBytes(bad, "");
    PutU32(bad, 0);
    std::string q = p.substr(0, at) + bad + p.substr(at + want.size());
    auto got = unmarshalColPayload(q, *IdentityCodec(), [&t](std::string_view n) { return t.Intern(n); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrColPayloadMalformed));
  }
}

}  // namespace
}  // namespace rovel::collections
