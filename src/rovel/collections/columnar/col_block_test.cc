/*
 * Exercises the columnar layer from the schema layout up to the segment builder's block cuts. Most
 * tests fit attribute records to a stored schema, encode the fitted rows into a block and read
 * cells, zones, escapes or dictionaries back from it. Expected values are worked out by hand from
 * the row format: escape bytes, then fixed-width slots, then strings, then a remainder of id and
 * value pairs for whatever found no slot. Readers are mostly called with a null cache, so each
 * result that is a view needs a holder that outlives it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {
namespace {

using namespace coltest;

schemaRef Schema(std::vector<adField> f) { return std::make_shared<const adSchema>(layoutStoredSchema(std::move(f))); }

// Fits one record with no exclusion and no id mapping, so attribute ids reach the row unchanged. A
// failed fit is reported by EXPECT, since a function that returns a value cannot use ASSERT, and
// the caller then goes on with whatever row holds.
std::string Fit(const adSchema& s, const attrs& a) {
  std::string row;
  EXPECT_TRUE(encodeExceptLocal(s, Rec(a), nullptr, nullptr, row));
  return row;
}

// Runs the full path from attributes to block. hot lists field indexes, not attribute ids, so {0}
// means the first field of the schema. The default identity codec lets a test read and rewrite the
// stored streams as plain bytes.
blockRef Block(schemaRef s, const std::vector<attrs>& recs, std::vector<int> hot = {},
               const Codec* codec = IdentityCodec()) {
  std::vector<std::string> rows;
  for (const auto& a : recs) rows.push_back(Fit(*s, a));
  return encodeColumnarBlock(s, rows, resolveColLayout(*s, hot), nullptr, codec);
}

TEST(AdSchema, LayoutAndCellLoads) {
  // Booleans share the first bytes; numeric slots follow in field order.
  auto s = layoutStoredSchema({F(1, kFieldInt, 2), F(2, kFieldBool), F(3, kFieldString), F(4, kFieldReal),
                               F(5, kFieldBool)});
  EXPECT_EQ(s.boolBytes, 1u);
  EXPECT_EQ(s.fields[1].boolBit, 0u);
  EXPECT_EQ(s.fields[4].boolBit, 1u);
  // Offset 0 of the fixed part is the byte that both booleans share, so the 2-byte integer starts
  // at 1 and the real at 1 + 2 = 3. The string field takes no fixed slot.
  EXPECT_EQ(s.fields[0].off, 1u);
  EXPECT_EQ(s.fields[3].off, 3u);
  // One boolean byte, two integer bytes and eight bytes for the real: 1 + 2 + 8 = 11. The escape
  // bytes are counted apart.
  EXPECT_EQ(s.fixedLen, 11u);
  // Each field has one escape bit, so five fields fit in one byte.
  EXPECT_EQ(s.escBytes, 1u);
  EXPECT_EQ(s.byID(4), 3);
  // An id without a field gives -1, not an index that could be used by mistake.
  EXPECT_EQ(s.byID(9), -1);

  struct Case {
    std::string bytes;
    int width;
    bool uns;
    std::int64_t want;
  };
  // Each case has its top bit set, so the result shows whether the cell was sign-extended. Six
  // 0xFF bytes read unsigned are 2^48 - 1, and the same bytes read signed are -1.
  const std::vector<Case> cases = {
      {std::string(6, '\xFF'), 6, false, -1},
      {std::string(6, '\xFF'), 6, true, 281474976710655},
      {std::string(2, '\xFF'), 2, false, -1},
      {std::string(2, '\xFF'), 2, true, 65535},
      {std::string(8, '\xFF'), 8, true, -1},  // width 8 is never extended
      {"\x80", 1, false, -128},
  };
  for (const auto& c : cases) EXPECT_EQ(loadCell(c.bytes.data(), c.width, c.uns), c.want) << c.width;
}

TEST(AdSchema, FitsOnlyWhatItsSlotHolds) {
  auto s = layoutStoredSchema({F(1, kFieldInt, 1), F(2, kFieldReal), F(3, kFieldString), F(4, kFieldBool),
                               F(5, kFieldInt, 1, true)});
  struct Case {
    const char* name;
    attrs in;
    std::string wantEsc;    // escape byte
    std::string wantRem;    // remainder
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A field's escape bit is set both when the attribute is missing and when its value does not
  // fit, and only the remainder tells the two apart. With five fields, 0x1F means that all of them
  // escaped. A misfit such as 128 in a signed byte is written to the remainder as id and value,
  // while a missing attribute leaves nothing there.
  const std::vector<Case> cases = {
      {"all fit", {{1, NInt(-5)}, {2, NReal(1.5)}, {3, NStr("x")}, {4, NBool(true)}, {5, NInt(200)}}, std::string(1, '\0'), ""},
      {"missing", {}, "\x1F", ""},
      {"int past its slot", {{1, NInt(128)}}, "\x1F", Uv(1) + NInt(128)},
      {"negative in unsigned", {{5, NInt(-1)}}, "\x1F", Uv(5) + NInt(-1)},
      {"NaN", {{2, NReal(nan)}}, "\x1F", Uv(2) + NReal(nan)},
      {"wrong kind", {{3, NInt(1)}}, "\x1F", Uv(3) + NInt(1)},
      {"no field", {{9, NUndef()}}, "\x1F", Uv(9) + NUndef()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = Fit(s, c.in);
    auto sp = splitRecord(s, row);
    ASSERT_TRUE(sp);
    // The head begins with the escape bytes, and this schema has exactly one.
    EXPECT_EQ(sp->head.substr(0, 1), c.wantEsc);
    EXPECT_EQ(sp->remainder, c.wantRem);
  }
  // An excluded attribute leaves no trace.
  std::string row;
  // Id 9 has no field and would otherwise go to the remainder, as the "no field" case above shows.
  // An empty remainder therefore proves that the exclusion was applied.
  ASSERT_TRUE(encodeExceptLocal(s, Rec({{1, NInt(1)}, {9, NUndef()}}),
                                [](std::uint32_t id) { return id == 9; }, nullptr, row));
  EXPECT_EQ(splitRecord(s, row)->remainder, "");
}

TEST(ColBlock, ZeroRows) {
  auto s = Schema({F(1, kFieldInt, 4)});
  auto b = Block(s, {});
  EXPECT_EQ(b->n, 0);
  // The offset streams hold n + 1 entries of four bytes, so even a block without rows has one zero
  // entry.
  EXPECT_EQ(b->bytes(b->strOffS), std::string(4, '\0'));
  EXPECT_EQ(b->bytes(b->coldOffS), std::string(4, '\0'));
  EXPECT_TRUE(b->metaZones().empty());
  EXPECT_TRUE(b->bytes(b->escAbsentS).empty());
  EXPECT_EQ(b->escClassOf(0), 0);
  int calls = 0;
  // A scan over no rows succeeds without calling back. False is kept for a column that cannot be
  // scanned.
  EXPECT_TRUE(b->scanInt(0, nullptr, [&](int, bool, std::int64_t) { calls++; }));
  EXPECT_EQ(calls, 0);
}

TEST(ColBlock, ColumnsZonesAndEscapes) {
  auto zstd = NewZSTDCodec({});
  ASSERT_TRUE(zstd);
  // Field 0 hot, field 1 cold; field 2 (real) escapes in every row.
  auto s = Schema({F(1, kFieldInt, 8), F(2, kFieldInt, 2), F(3, kFieldReal)});
  // 2^53 + 1 is the smallest positive integer a double cannot represent. It shows that cells keep
  // the exact integer while zones, which are doubles, round it.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  auto b = Block(s,
                 {{{1, NInt(big)}, {2, NInt(-3)}, {3, NStr("no")}},
                  {{1, NInt(7)}, {2, NInt(40000)}},
                  {{1, NInt(-1)}, {3, NUndef()}}},
                 {0}, zstd->get());
  std::vector<std::int64_t> col(3);
  ASSERT_TRUE(b->loadIntBatch(0, nullptr, col.data()));
  EXPECT_EQ(col, (std::vector<std::int64_t>{big, 7, -1}));
  ASSERT_TRUE(b->loadIntBatch(1, nullptr, col.data()));
  EXPECT_EQ(col[0], -3);
  EXPECT_EQ(col[1], 0);  // 40000 escaped the 2-byte slot
  std::vector<std::pair<int, bool>> seen;
  // The callback gets false for row 1, which escaped, and for row 2, which is missing. The scan
  // does not tell these two cases apart.
  ASSERT_TRUE(b->scanInt(1, nullptr, [&](int r, bool ok, std::int64_t) { seen.emplace_back(r, ok); }));
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, false}}));
  // The schema has three fields, so field 9 is refused.
  EXPECT_FALSE(b->scanInt(9, nullptr, [](int, bool, std::int64_t) {}));

  auto z0 = b->zone(0);
  ASSERT_TRUE(z0);
  EXPECT_EQ(z0->Max, 9007199254740992.0);  // 2^53 + 1 rounds to 2^53
  EXPECT_FALSE(z0->escaped);
  auto z2 = b->zone(2);
  ASSERT_TRUE(z2);
  EXPECT_TRUE(z2->escaped);
  // An escaped value is not covered by numeric bounds, so the zone opens to both infinities and
  // cannot rule the block out.
  EXPECT_EQ(z2->Min, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(z2->Max, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(b->mayMatch(2, {{"<", {0}}}));
  // The smallest value of field 0 is -1, so nothing lies below it and the block can be skipped.
  // The negated form just after must keep the block, because 7, for one, is not less than -1.
  EXPECT_FALSE(b->mayMatch(0, {{"<", {-1}}}));
  EXPECT_TRUE(b->mayMatch(0, {{"!<", {-1}}}));

  // Field 1: row 1 escaped into its tail, row 2 missing: class 3, one exception.
  EXPECT_EQ(b->escClassOf(1), 3);
  // The arguments are field index, then row. The first result says whether the value is missing,
  // the second whether the block could decide that without reading the tail. Row 1 holds 40000 in
  // its tail, so it is known not to be missing.
  EXPECT_EQ(b->escapeIsMissing(1, 1), (std::pair<bool, bool>{false, true}));
  EXPECT_EQ(b->escapeIsMissing(1, 2), (std::pair<bool, bool>{true, true}));
  // Row 99 lies past the three rows and gets the same answer as a missing value.
  EXPECT_EQ(b->escapeIsMissing(1, 99), (std::pair<bool, bool>{true, true}));
  // Field 2 escapes into the tail in rows 0 and 2 and is missing in row 1.
  EXPECT_EQ(b->escClassOf(2), 3);
  EXPECT_EQ(b->escExcCount(), 2);
  EXPECT_FALSE(b->fieldAbsentFromBlock(2));

  BlockCache::Bytes hold;
  // Here the arguments are row, then attribute id, so (1, 2) is row 1 and id 2, which is field 1.
  // hold must stay alive for as long as the node is read.
  auto node = b->escapedNode(1, 2, nullptr, &hold);
  ASSERT_TRUE(node);
  ASSERT_TRUE(*node);
  EXPECT_EQ(**node, NInt(40000));
  auto [v, st] = b->escapedNumCell(1, 2, nullptr);
  // Status 1 marks a number found in the tail, whose value is then valid in v.
  EXPECT_EQ(st, 1);
  EXPECT_EQ(v.i, 40000);
  EXPECT_EQ(b->escapedNumCell(0, 3, nullptr).second, 2);  // a string
  EXPECT_EQ(b->escapedNumCell(1, 3, nullptr).second, 3);  // missing: only the record tells
}

TEST(ColBlock, StoreSpans) {
  auto s = Schema({F(1, kFieldInt, 4)});
  auto b = Block(s, {{{1, NInt(1)}}});
  const std::size_t before = b->store->tail.size();
  colSpan sp;
  // Writing the bytes a span already refers to must reuse that span and leave the store's tail at
  // its old size.
  b->setBytes(sp, b->bytes(b->hotColS));
  EXPECT_EQ(sp, b->hotColS);
  EXPECT_EQ(b->store->tail.size(), before);
  // Empty content is represented by the default span.
  b->setBytes(sp, "");
  EXPECT_EQ(sp, colSpan{});
  b->setBytes(sp, "new");
  EXPECT_EQ(b->bytes(sp), "new");
  // Entry 1 is the end of row 0's strings. The only row has none, so it equals the starting offset
  // of 0.
  EXPECT_EQ(b->u32At(b->strOffS, 1), 0u);
}

TEST(StrDict, WhoGetsOneAndCodeWidths) {
  auto s = Schema({F(1, kFieldString)});
  struct Case {
    const char* name;
    std::vector<std::string> vals;
    bool dict;
    std::uint32_t width;
  };
  // Both lists hold every value twice or nearly so, which keeps them eligible for a dictionary and
  // leaves the code width as the only difference. Codes 0 to 255 fit in one byte, and the 257th
  // value needs code 256 and so two bytes.
  std::vector<std::string> v256, v257;
  for (int i = 0; i < 512; i++) v256.push_back("v" + std::to_string(i % 256));
  for (int i = 0; i < 514; i++) v257.push_back("v" + std::to_string(i % 257));
  // One distinct value in two rows earns a dictionary, two in three rows do not, and 256 in 512
  // rows do.
  const std::vector<Case> cases = {
      {"two rows, one value", {"a", "a"}, true, 1},
      {"three rows, two values", {"a", "b", "a"}, false, 0},
      {"256 values", v256, true, 1},
      {"257 values", v257, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<attrs> recs;
    for (const auto& v : c.vals) recs.push_back({{1, NStr(v)}});
    auto b = Block(s, recs);
    auto rec = b->strDictOf(0);
    ASSERT_EQ(rec.has_value(), c.dict);
    if (!c.dict) continue;
    EXPECT_EQ(rec->codeWidth, c.width);
    EXPECT_TRUE(rec->noEscape);
    // Every row's strings read back through the dictionary.
    auto strs = b->stream(nullptr, kStreamStr);
    ASSERT_TRUE(strs);
    for (std::size_t r = 0; r < c.vals.size(); r++) {
      std::string area;
      ASSERT_TRUE(b->appendStrings(area, static_cast<int>(r), **strs, nullptr));
      // Dictionary strings must come back in the row format, length prefix first, exactly as
      // strings stored inline.
      EXPECT_EQ(area, Uv(c.vals[r].size()) + c.vals[r]);
    }
  }
}

TEST(StrDict, OrderAndPruning) {
  auto s = Schema({F(1, kFieldString)});
  auto b = Block(s, {{{1, NStr("abc")}}, {{1, NStr("Abc")}}, {{1, NStr("abc")}}, {{1, NStr("Abc")}},
                     {{1, NStr("m")}}, {{1, NStr("m")}}});
  std::vector<std::string_view> e;
  BlockCache::Bytes hold;
  ASSERT_TRUE(b->dictEntries(0, nullptr, e, &hold));
  // Entries are ordered without regard to case first, and spellings that differ only in case are
  // then ordered by bytes, so "Abc" stands before "abc". Every spelling of a word is thus
  // contiguous.
  EXPECT_EQ(e, (std::vector<std::string_view>{"Abc", "abc", "m"}));
  struct Case {
    const char* op;
    std::string lit;
    bool prunes;
  };
  // The relational operators ignore case while "is" compares exactly. So == with "ABC" keeps the
  // block because of "Abc" and "abc", but is with "ABC" prunes it. For < with "a", the lowest
  // entry "Abc" already sorts above "a", so no entry can match.
  const std::vector<Case> cases = {
      {"==", "ABC", false}, {"is", "ABC", true}, {"is", "abc", false}, {"<", "a", true},
      {"<=", "ABC", false}, {">", "m", true},    {">=", "n", true},    {"in", "zz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.lit);
    EXPECT_EQ(b->dictPrunes({strProbe{0, c.op, {c.lit}}}, nullptr, e), c.prunes);
  }
  // dictPrunes was given e as its scratch list, so the entries are loaded again before they are
  // used.
  ASSERT_TRUE(b->dictEntries(0, nullptr, e, &hold));  // views of the stream hold keeps
  blockDict d{e};
  // The range is half open: entries 0 and 1 match when case is ignored, and 2 is the first that
  // does not.
  EXPECT_EQ(d.Range("ABC"), (std::pair<int, int>{0, 2}));
  EXPECT_FALSE(d.At(-1));
  EXPECT_FALSE(d.At(3));
  EXPECT_EQ(*d.At(2), "m");
  // A code equal to the entry count fails the string reader.
  std::string codes(b->bytes(b->strCodeCompS));
  // Three entries allow the codes 0, 1 and 2. The identity codec stores codes as they are, so
  // overwriting the first byte changes the code of row 0.
  codes[0] = 3;
  b->setBytes(b->strCodeCompS, codes);
  auto strs = b->stream(nullptr, kStreamStr);
  std::string area;
  EXPECT_FALSE(b->appendStrings(area, 0, **strs, nullptr));
}

// Each field's dictionary looks its stream up on its own; without a cache
// every look-up decodes a fresh copy, and each field's entries must still
// view a copy the dictionaries hold.
TEST(StrDict, EveryFieldsEntriesOutliveTheNextFieldsLookUp) {
  auto s = Schema({F(1, kFieldString), F(2, kFieldString), F(3, kFieldString)});
  std::vector<attrs> recs;
  for (int i = 0; i < 8; i++)
    recs.push_back({{1, NStr("owner" + std::to_string(i % 2))}, {2, NStr("site" + std::to_string(i % 3))},
                    {3, NStr("queue" + std::to_string(i % 4))}});
  auto b = Block(s, recs);
  const blockDicts d = b->decodeDicts(nullptr);
  ASSERT_TRUE(d.ok);
  const std::vector<std::vector<std::string>> want = {
      {"owner0", "owner1"}, {"site0", "site1", "site2"}, {"queue0", "queue1", "queue2", "queue3"}};
  for (int f = 0; f < 3; f++) {
    SCOPED_TRACE(f);
    // slot maps a field index to its position in entries and is negative for a field without a
    // dictionary.
    ASSERT_GE(d.slot[static_cast<std::size_t>(f)], 0);
    const auto& e = d.entries[static_cast<std::size_t>(d.slot[static_cast<std::size_t>(f)])];
    EXPECT_EQ(std::vector<std::string>(e.begin(), e.end()), want[static_cast<std::size_t>(f)]);
  }
}

TEST(StrDict, EscapedRowsAndMalformedRows) {
  auto s = Schema({F(1, kFieldString)});
  // Row 2 holds an integer in the string field, so it escapes while the other three rows still
  // share one dictionary value.
  auto b = Block(s, {{{1, NStr("a")}}, {{1, NStr("a")}}, {{1, NInt(1)}}, {{1, NStr("a")}}});
  auto rec = b->strDictOf(0);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->noEscape);
  std::vector<std::string_view> scratch;
  // "zz" is not in the dictionary, but the dictionary does not describe the escaped row, so it may
  // not prune.
  EXPECT_FALSE(b->dictPrunes({strProbe{0, "==", {"zz"}}}, nullptr, scratch));
  // A malformed row takes every dictionary away.
  std::vector<std::string> rows = {Fit(*s, {{1, NStr("a")}}), Fit(*s, {{1, NStr("a")}})};
  // The row ends with the length and the byte of "a". Dropping the last byte leaves a length that
  // points past the end, so the row no longer splits.
  rows[1].resize(rows[1].size() - 1);
  EXPECT_TRUE(buildStrDicts(*s, rows).fields.empty());
}

TEST(ColBuild, CutsByRowsAndBytes) {
  auto s = Schema({F(1, kFieldInt, 8)});
  // strLen(i): the length of a string attribute without a field in record i.
  const auto run = [&](int rows, colGrouping g, const std::function<std::size_t(int)>& strLen) {
    colBuildOptions o;
    o.schema = s;
    o.grouping = g;
    colBuild b(IdentityCodec(), o);
    for (int i = 0; i < rows; i++) {
      attrs a = {{1, NInt(i)}};
      // Id 9 has no field, so its string goes to the row's remainder and changes the byte count
      // without touching the fixed slots.
      if (strLen(i) > 0) a.push_back({9, NStr(std::string(strLen(i), 'x'))});
      b.feed(static_cast<std::uint32_t>(i * 8), Rec(a));
    }
    std::vector<int> sizes;
    for (const auto& blk : b.finish().blocks) sizes.push_back(blk->n);
    return sizes;
  };
  const auto none = [](int) { return std::size_t{0}; };
  EXPECT_EQ(run(8192, {}, none), std::vector<int>{8192});
  EXPECT_EQ(run(8193, {}, none), (std::vector<int>{8192, 1}));
  // A builder that was fed nothing still returns one block of zero rows.
  EXPECT_EQ(run(0, {}, none), std::vector<int>{0});
  // A fitted row is 9 bytes of head; a 100-byte string adds 1 + 1 + 1 + 100.
  const int row = 9 + 103;
  const auto all100 = [](int) { return std::size_t{100}; };
  // The 13th row reaches the target and the first 8 held at least half: 8 + 5.
  EXPECT_EQ(run(13, {13 * row - 1, 0}, all100), (std::vector<int>{8, 5}));
  // Exactly the target: no cut-back.
  EXPECT_EQ(run(13, {13 * row, 0}, all100), std::vector<int>{13});
  // Eight small rows (72 bytes) then five of 9 + 504: the 8 hold less than
  // half the target, so the block keeps all 13.
  const auto late = [](int i) { return std::size_t{i < 8 ? 0u : 500u}; };
  // A 500-byte string needs a two-byte length, which makes 1 + 1 + 2 + 500 = 504 and a row of 513.
  // The target is 72 + 2565 - 1 = 2636, and 72 is far below its half.
  EXPECT_EQ(run(13, {72 + 5 * 513 - 1, 0}, late), std::vector<int>{13});
}

TEST(ColBuild, GroupsTakeWholeGroupsOnly) {
  auto s = Schema({F(1, kFieldInt, 8)});
  colGroup g;
  g.schema = Schema({F(5, kFieldInt, 8), F(6, kFieldString)});
  g.ids = {5, 6};
  colBuildOptions o;
  o.schema = s;
  o.groups = {g};
  colBuild b(IdentityCodec(), o);
  b.feed(0, Rec({{1, NInt(1)}, {5, NInt(2)}, {6, NStr("x")}}));  // member
  b.feed(8, Rec({{1, NInt(1)}, {5, NInt(2)}}));                  // exception
  b.feed(16, Rec({{1, NInt(1)}}));                               // neither
  auto r = b.finish();
  ASSERT_EQ(r.groupBlocks.size(), 1u);
  // The first index is the base block and the second the group.
  const colGroupBlock& gb = r.groupBlocks[0][0];
  // Base row 0 is the first member and so is row 0 of the group block.
  EXPECT_EQ(gb.index(0), 0);
  EXPECT_FALSE(gb.index(1));
  EXPECT_TRUE(gb.isException(1));
  EXPECT_FALSE(gb.isException(2));
  ASSERT_TRUE(gb.blk);
  EXPECT_EQ(gb.blk->n, 1);
  // The member's group attributes are not in its base row's tail.
  BlockCache::Bytes hold;
  // Row 1 has only part of the group, so its attribute 5 has to stay in the base tail, or it would
  // be stored nowhere.
  EXPECT_FALSE(*r.blocks[0]->escapedNode(0, 5, nullptr, &hold));
  EXPECT_TRUE(*r.blocks[0]->escapedNode(1, 5, nullptr, &hold));
}

TEST(ColGroupBlock, RankOverSixtyFourRows) {
  colGroupBlock g;
  g.members.assign(9, '\xFF');  // 72 rows, all members
  // index answers nothing without a block, so an empty one stands in here. Its contents are not
  // read.
  g.blk = std::make_shared<columnarBlock>();
  rankMembers(g, 72);
  EXPECT_EQ(g.rank.size(), 2u);
  EXPECT_EQ(g.index(64), 64);
  // Row 70 lies in the second run of 64: rank[1] is 64, and six member bits precede it in byte 8,
  // which gives 70.
  EXPECT_EQ(g.index(70), 70);
  colGroupBlock none;
  EXPECT_FALSE(none.index(0));
}

}  // namespace
}  // namespace rovel::collections
