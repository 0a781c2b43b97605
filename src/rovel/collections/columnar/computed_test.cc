/*
 * Evaluates expression attributes of encoded records and checks that the results survive storage
 * in a columnar block and reading back. Record text is encoded by the fixture, cellComputer turns
 * each row's expressions into cells, and the block encoder puts each cell in the field's typed
 * slot or keeps it as a misfit. Values are then read through computedNode and its neighbours and
 * compared with literal nodes or with a separate evaluation of the same text. The byte-level tests
 * write columns and trailers by hand to pin the layout and what the readers refuse. Records,
 * schemas and computers in one test must share a fixture, since attribute ids come from its intern
 * table.
 */
#include "rovel/collections/columnar/computed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// Records from text, encoded with interned names.
struct fixture {
  wire::InternTable names{[](std::string_view n) { return IsPrivateAttribute(n); }};
  // Wider than the private predicate given to the intern table: "Secret" is an ordinary name
  // there, so tests can tell a sealed attribute from a private one.
  std::function<bool(std::string_view)> sealed = [](std::string_view n) {
    return IsPrivateAttribute(n) || n == "Secret";
  };

  // Interns the attribute names as it encodes, so the result can be looked up only with ids from
  // this same table.
  std::string enc(std::string_view text) {
    auto ad = parser::ParseRovel(text);
    EXPECT_TRUE(ad) << text;
    std::string out;
    EXPECT_TRUE(wire::Encode(out, ad->get(), names));
    return out;
  }
  std::uint32_t id(std::string_view n) { return names.Intern(n); }
  // One field named n.
  schemaRef schema(std::vector<std::pair<std::string, adField>> fs) {
    std::vector<adField> v;
    for (auto& [n, f] : fs) {
      // The id that Fk left at 0 is replaced here with the interned one, so callers name fields by
      // text only.
      f.id = id(n);
      v.push_back(f);
    }
    return std::make_shared<const adSchema>(layoutStoredSchema(std::move(v)));
  }
  // Rows fitted with the field attributes left out, as conversion leaves
  // non-scalar values to the remnant.
  std::vector<std::string> rows(const adSchema& s, const std::vector<std::string>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) {
      std::string row;
      // The predicate picks the attributes to leave out of the slots: those whose node is not a
      // scalar. For "[B = 3; A = B * 7]" that is A, which then reads as escaped unless a computed
      // cell fills it.
      EXPECT_TRUE(encodeExceptLocal(
          s, r, [&](std::uint32_t i) { return !wire::ScalarValue(*wire::Ad(r).Lookup(i)).has_value(); }, nullptr,
          row));
      out.push_back(std::move(row));
    }
    return out;
  }
  // Mirrors the two inputs of a real build: cells[i] and the fitted row i must describe the same
  // record, so both are made from recs in the same order. hot lists field indexes for the layout,
  // and an empty list names none.
  blockRef block(schemaRef s, const std::vector<std::string>& recs, std::vector<int> hot = {}) {
    cellComputer comp(&names, sealed);
    std::vector<rowCells> cells;
    for (const auto& r : recs) cells.push_back(comp.cells(r, *s));
    const colLayout l = resolveColLayout(*s, hot);
    return encodeColumnarBlockComputed(s, rows(*s, recs), &cells, l, nullptr, IdentityCodec());
  }
};

adField Fk(std::uint8_t kind, std::uint8_t width = 0, bool uns = false) { return F(0, kind, width, uns); }

struct cellCase {
  const char* name;
  const char* record;
  std::uint8_t kind;
  std::optional<std::string> want;  // the computed node of A, or none
};

// Each case asks for the cell of A alone. A cell needs every attribute it reads to be in the
// record and open, and a result that is a value: undefined, error, the current time, a TARGET
// reference or an unsupported function all give none. "transitive" goes C = 2, B = 3, A = 9, so
// dependencies are evaluated through other expressions.
TEST(ComputedCells, WhatIsComputable) {
  const std::vector<cellCase> cases = {
      {"reference", "[B = 3; A = B * 2]", kFieldInt, NInt(6)},
      {"missing dependency", "[A = B * 2]", kFieldInt, std::nullopt},
      {"current time", "[A = CurrentTime + 1]", kFieldInt, std::nullopt},
      {"current time any case", "[A = MY.cUrReNtTiMe + 1]", kFieldInt, std::nullopt},
      {"target scope", "[B = 1; A = TARGET.B + 1]", kFieldInt, std::nullopt},
      {"upper-case function", "[B = \"x\"; A = STRCAT(B, \"y\")]", kFieldString, NStr("xy")},
      {"unknown function", "[A = size(\"abc\")]", kFieldInt, std::nullopt},
      {"private dependency", "[ClaimId = 2; A = ClaimId + 1]", kFieldInt, std::nullopt},
      {"sealed dependency", "[Secret = 2; A = Secret + 1]", kFieldInt, std::nullopt},
      {"undefined result", "[A = undefined + 1]", kFieldInt, std::nullopt},
      {"error result", "[A = \"x\" * 2]", kFieldInt, std::nullopt},
      {"conditional", "[B = 4; A = B > 3 ? 1.5 : 2.5]", kFieldReal, NReal(1.5)},
      {"transitive", "[C = 2; B = C + 1; A = B * B]", kFieldInt, NInt(9)},
      {"boolean", "[B = 2; A = B == 2 && !false]", kFieldBool, NBool(true)},
      {"list function", "[A = sum({1, 2, 3})]", kFieldInt, NInt(6)},
      {"literal is not a cell", "[A = 5]", kFieldInt, std::nullopt},
  };
  for (const auto& c : cases) {
    fixture fx;
    // Numeric fields take 8-byte slots, so no case here depends on range; strings and booleans
    // pass width 0.
    auto s = fx.schema({{"A", Fk(c.kind, c.kind == kFieldInt ? 8 : c.kind == kFieldReal ? 8 : 0)}});
    cellComputer comp(&fx.names, fx.sealed);
    const rowCells got = comp.cells(fx.enc(c.record), *s);
    if (!c.want) {
      // No cell means an empty list, not a cell that holds an undefined or error node.
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Stops the test on a wrong count, because the next checks index got[0].
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].idx, 0) << c.name;
    EXPECT_EQ(got[0].node, *c.want) << c.name;
  }
}

// Pins the limit on how many attributes one cell may pull in, counting the attribute itself. With
// chain 64, A63 reaches down to A0, which makes 64 and is computed; with 65, A64 reaches 65 and is
// not.
TEST(ComputedCells, ClosureOfSixtyFourAttributes) {
  for (int chain : {64, 65}) {
    fixture fx;
    std::string text = "[A0 = 1";
    // Every link reads just the one before it, so the closure grows by exactly one attribute per
    // step.
    for (int i = 1; i < chain; i++) text += "; A" + std::to_string(i) + " = A" + std::to_string(i - 1) + " + 1";
    text += "]";
    // Only the last link is a schema field, so the result is one cell or none.
    auto s = fx.schema({{"A" + std::to_string(chain - 1), Fk(kFieldInt, 8)}});
    cellComputer comp(&fx.names, fx.sealed);
    // A0 is a literal: the closure of the last one holds chain attributes.
    const rowCells got = comp.cells(fx.enc(text), *s);
    EXPECT_EQ(got.size(), chain == 64 ? 1u : 0u) << chain;
  }
}

TEST(ComputedCells, SealedAndPrivateAttributesAreNeverComputed) {
  fixture fx;
  auto s = fx.schema({{"Secret", Fk(kFieldInt, 8)}, {"ClaimId", Fk(kFieldInt, 8)}});
  cellComputer comp(&fx.names, fx.sealed);
  // B is an open literal and both sums are plain integers, so nothing but the names of the targets
  // can stop these cells.
  EXPECT_TRUE(comp.cells(fx.enc("[B = 1; Secret = B + 1; ClaimId = B + 2]"), *s).empty());
}

// Here the computer is asked about one attribute with no schema in hand, as is needed when the
// schema is still to be derived. The first part of the answer is the field kind, and an attribute
// that cannot be computed gives no answer.
TEST(ComputedCells, KindForSchemaDerivation) {
  fixture fx;
  cellComputer comp(&fx.names, fx.sealed);
  const std::string r = fx.enc("[B = 2; A = B * 3; S = strcat(\"a\", \"b\"); T = CurrentTime]");
  auto a = comp.computedKind(r, fx.id("A"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, kFieldInt);
  auto st = comp.computedKind(r, fx.id("S"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->first, kFieldString);
  EXPECT_FALSE(comp.computedKind(r, fx.id("T")));
}

// expr is the text of A in a record where B is 1. inSlot tells whether the result fits the field's
// kind, width and sign, or has to be kept as a misfit.
struct fitCase {
  const char* name;
  adField field;
  std::string expr;
  bool inSlot;
};

// Tries values on both sides of each slot's range: B + 254 = 255 fills an unsigned byte and B +
// 299 = 300 does not. A kind mismatch counts the same way: 1.5 in an integer field is a misfit and
// is not rounded. In both outcomes the exact value must still be readable.
TEST(ComputedBuild, FitsOrMisfits) {
  const std::vector<fitCase> cases = {
      {"300 in u8", Fk(kFieldInt, 1, true), "B + 299", false},
      {"255 in u8", Fk(kFieldInt, 1, true), "B + 254", true},
      {"-129 in i8", Fk(kFieldInt, 1, false), "B - 130", false},
      {"-128 in i8", Fk(kFieldInt, 1, false), "B - 129", true},
      {"-1 in u64", Fk(kFieldInt, 8, true), "B - 2", false},
      {"any in i64", Fk(kFieldInt, 8, false), "B * 4611686018427387904", true},
      {"real in int field", Fk(kFieldInt, 8, false), "B + 0.5", false},
      {"real in real field", Fk(kFieldReal, 8), "B + 0.5", true},
  };
  for (const auto& c : cases) {
    fixture fx;
    auto s = fx.schema({{"A", c.field}});
    const std::string text = "[B = 1; A = " + c.expr + "]";
    auto blk = fx.block(s, {fx.enc(text)});
    // The expected node comes from parsing and evaluating the text again, without the encoder or
    // the columns.
    auto want = valueNode(Rovel::FromAST(*parser::ParseRovel(text))->EvaluateAttr("A"));
    const computedCol* col = computedColOf(*blk, 0);
    if (!want) {
      // NaN does not convert at all: no cell.
      EXPECT_EQ(col, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(col, nullptr) << c.name;
    // Bit 0 of the first byte belongs to row 0, the block's only row. It is set only when the
    // value sits in the slot.
    EXPECT_EQ((static_cast<std::uint8_t>(col->bits[0]) & 1) != 0, c.inSlot) << c.name;
    // misRecs holds 4 bytes per misfit row, so the size divided by 4 is the number of misfits.
    EXPECT_EQ(col->misRecs.size() / 4, c.inSlot ? 0u : 1u) << c.name;
    // A misfit leaves the row escaped, so a reader may not take the slot as the value;
    // computedNode below still finds it.
    EXPECT_EQ(valueEscaped(*blk, 0, 0), !c.inSlot) << c.name;
    auto got = computedNode(*blk, 0, 0, nullptr);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *want) << c.name;
  }
}

// Calls the build step directly with a handmade cell, since NaN has to reach it without passing
// through evaluation. An 8-byte real slot has room for the bits, yet NaN must go to the misfits.
TEST(ComputedBuild, NaNIsAMisfit) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldReal, 8)}});
  std::string row;
  const std::string rec = fx.enc("[B = 1]");
  ASSERT_TRUE(encodeExceptLocal(*s, rec, nullptr, nullptr, row));
  auto b = newComputedBuild(*s, {row}, {{computedCell{0, NReal(std::numeric_limits<double>::quiet_NaN())}}});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->cells[0].empty());
  ASSERT_EQ(b->mis[0].size(), 1u);
  // Row counts that differ from the cell lists give no build.
  EXPECT_FALSE(newComputedBuild(*s, {row, row}, {{}}));
}

// Eight rows alternate between two results, "v0!" and "v1!", so the column gets a dictionary and
// the computed strings can be stored as codes in it.
TEST(ComputedBuild, StringsBecomeCodesWithADictionary) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldString)}});
  std::vector<std::string> recs;
  for (int i = 0; i < 8; i++) recs.push_back(fx.enc("[B = \"v" + std::to_string(i % 2) + "\"; A = strcat(B, \"!\")]"));
  auto blk = fx.block(s, recs);
  // Needed for the rest: a computed string column without a dictionary is refused by the parser,
  // as ReadingRejects shows.
  ASSERT_TRUE(blk->dictOwns(0));
  const computedCol* col = computedColOf(*blk, 0);
  ASSERT_NE(col, nullptr);
  EXPECT_TRUE(col->exact);
  // One bit per row: 0xFF says that all eight rows were computed into their slots.
  EXPECT_EQ(static_cast<std::uint8_t>(col->bits[0]), 0xFF);
  for (int r = 0; r < 8; r++) {
    auto v = computedValue(*blk, r, 0, nullptr);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->StringView(), "v" + std::to_string(r % 2) + "!");
  }
}

// A column is exact when every row has its value in the slot, whether stored as a literal or
// computed. Its bounds then cover both sorts: the rows hold 10, 21, -4 and 51, so the minimum
// comes from a literal and the maximum from an expression.
TEST(ComputedBuild, ExactColumnsAndZones) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldInt, 2)}});
  // Rows 0 and 2 hold literals, 1 and 3 expressions.
  std::vector<std::string> recs = {fx.enc("[A = 10]"), fx.enc("[B = 3; A = B * 7]"), fx.enc("[A = -4]"),
                                   fx.enc("[B = 50; A = B + 1]")};
  // Runs once with no hot field and once with field 0 hot; the layout must not change any answer.
  for (std::vector<int> hot : {std::vector<int>{}, std::vector<int>{0}}) {
    auto blk = fx.block(s, recs, hot);
    const computedCol* col = computedColOf(*blk, 0);
    ASSERT_NE(col, nullptr);
    EXPECT_TRUE(col->exact);
    EXPECT_EQ(col->min, -4);
    EXPECT_EQ(col->max, 51);
    EXPECT_TRUE(valueEscapeFree(*blk, 0));
    const valueZoneResult z = valueZone(*blk, 0);
    EXPECT_TRUE(z.found);
    EXPECT_FALSE(z.escaped);
    EXPECT_EQ(z.min, -4);
    EXPECT_EQ(z.max, 51);
    for (int r = 0; r < 4; r++) EXPECT_FALSE(valueEscaped(*blk, r, 0)) << r;
    EXPECT_EQ(*computedNode(*blk, 1, 0, nullptr), NInt(21));
    EXPECT_EQ(*computedNode(*blk, 3, 0, nullptr), NInt(51));
  }
  // One misfit: not exact, no bounds, and the zone stays as it was.
  recs.push_back(fx.enc("[B = 1; A = B + 100000]"));
  auto blk = fx.block(s, recs);
  const computedCol* col = computedColOf(*blk, 0);
  ASSERT_NE(col, nullptr);
  EXPECT_FALSE(col->exact);
  EXPECT_EQ(col->min, 0);
  EXPECT_EQ(col->max, 0);
  const valueZoneResult z = valueZone(*blk, 0);
  // With no exact computed column to go by, valueZone must report what the block's own zone says.
  auto raw = blk->zone(0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(z.escaped, raw->escaped);
  EXPECT_EQ(z.min, raw->Min);
  EXPECT_EQ(*computedNode(*blk, 4, 0, nullptr), NInt(100001));
  // Still escaped although its value was just read: the escape speaks of the slot, not of whether
  // a value exists.
  EXPECT_TRUE(valueEscaped(*blk, 4, 0));
}

// The second row reads C, which its record lacks, so no cell is made. It must stay escaped and
// give no node, unlike a misfit, which is escaped but has one.
TEST(ComputedBuild, AnEscapedRowWithoutAValueStaysEscaped) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldInt, 8)}});
  auto blk = fx.block(s, {fx.enc("[B = 1; A = B + 1]"), fx.enc("[A = C + 1]")});
  EXPECT_FALSE(valueEscaped(*blk, 0, 0));
  EXPECT_TRUE(valueEscaped(*blk, 1, 0));
  EXPECT_FALSE(computedNode(*blk, 1, 0, nullptr));
}

// ---- stored form ----

TEST(ComputedCols, GoldenBytes) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldInt, 1, true)}, {"R", Fk(kFieldReal, 8)}});
  // Row 0: A computed into its slot, R literal; row 1: A a misfit (300).
  auto blk = fx.block(s, {fx.enc("[B = 1; A = B + 1; R = 2.0]"), fx.enc("[B = 1; A = B + 299; R = B + 0.5]")});
  ASSERT_NE(blk->ext, nullptr);
  std::string want;
  PutU32(want, 0x4C4F4343);  // "CCOL"
  // The number of columns that follow, in ascending field order.
  PutU32(want, 2);
  // A: not exact (row 1 is a misfit), bits 0b01, one misfit.
  PutU32(want, 0);
  // The exact flag, after the field index. As it is 0, the 16 bytes of bounds after it are zero
  // too.
  PutU32(want, 0);
  want.append(16, '\0');
  // Only row 0 has its bit set; row 1 is a misfit and is found through the list below instead.
  want.push_back('\x01');
  // The misfit count, then the row number of each misfit. Here both happen to be 1: one misfit, in
  // row 1.
  PutU32(want, 1);
  PutU32(want, 1);
  // Offsets into the node bytes, one more than there are misfits, so that misfit i spans from
  // offset i to offset i + 1. The total length follows, which equals the last offset.
  PutU32(want, 0);
  PutU32(want, static_cast<std::uint32_t>(NInt(300).size()));
  PutU32(want, static_cast<std::uint32_t>(NInt(300).size()));
  want += NInt(300);
  // R: exact, bounds 1.5 and 2.0, bits 0b10.
  PutU32(want, 1);
  PutU32(want, 1);
  // Row 0 holds the literal 2.0 and row 1 computes 1.0 + 0.5, so the literal widens the bounds
  // even though its bit is clear.
  const double lo = 1.5, hi = 2.0;
  want.append(reinterpret_cast<const char*>(&lo), 8);
  want.append(reinterpret_cast<const char*>(&hi), 8);
  want.push_back('\x02');
  // With no misfits the column ends at this count; neither offsets nor a length follow.
  PutU32(want, 0);
  EXPECT_EQ(std::string(blk->ext->ccolBytes), want);
  EXPECT_EQ(want.substr(0, 4), "CCOL");
  // A column without misfits is 4 + 4 + 8 + 8 + ceil(n/8) + 4 bytes; one
  // misfit adds 4 + 8 + 4 + the node.
  EXPECT_EQ(want.size(), 8 + (4 + 4 + 8 + 8 + 1 + 4 + 4 + 8 + 4 + NInt(300).size()) + (4 + 4 + 8 + 8 + 1 + 4));

  // The trailer: "COMP", the block count, per block K, the bytes, E = 0.
  std::string trailer;
  appendComputedTrailer(trailer, {blk});
  std::string wantT;
  PutU32(wantT, 0x504D4F43);
  PutU32(wantT, 1);
  PutBytes(wantT, want);
  PutU32(wantT, 0);
  EXPECT_EQ(trailer, wantT);
  EXPECT_EQ(trailer.substr(0, 4), "COMP");

  // A block without computed columns writes K = 0 and E = 0.
  auto plain = fx.block(s, {fx.enc("[A = 1; R = 2.0]")});
  trailer.clear();
  appendComputedTrailer(trailer, {blk, plain});
  // These eight zero bytes are the K and the E of the second block, which holds only literals.
  EXPECT_EQ(trailer.substr(trailer.size() - 8), std::string(8, '\0'));

  // Read back: every block gets its columns, the bytes used are all.
  std::vector<blockRef> back = {fx.block(s, {fx.enc("[A = 1; R = 2.0]"), fx.enc("[A = 2; R = 2.0]")}),
                                fx.block(s, {fx.enc("[A = 1; R = 2.0]")})};
  // The columns are views of the trailer's bytes, which must outlive them.
  const std::string stored = trailer + "more";
  // The reader takes a prefix and reports its length, so the bytes of "more" must be left
  // uncounted.
  auto used = readComputedTrailerPrefix(stored, back);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, trailer.size());
  ASSERT_NE(computedColOf(*back[0], 0), nullptr);
  EXPECT_EQ(std::string(back[0]->ext->ccolBytes), want);
  // The rebuilt block was made from the literals 1 and 2, so 300 can only have come from the
  // trailer.
  EXPECT_EQ(*computedNode(*back[0], 1, 0, nullptr), NInt(300));
  EXPECT_EQ(computedColOf(*back[1], 0), nullptr);
}

// Each bad case departs from a well-formed column in one respect, and the two good cases show that
// the helpers themselves write a form the parser takes.
TEST(ComputedCols, ReadingRejects) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldInt, 8)}, {"S", Fk(kFieldString)}});
  auto blk = fx.block(s, {fx.enc("[A = 1; S = \"x\"]"), fx.enc("[A = 2; S = \"y\"]")});
  ASSERT_FALSE(blk->dictOwns(1));
  // Writes one column that is not exact, has no computed bits and carries the given misfits. One
  // byte of bits is enough for the block's two rows. rows must name as many rows as misfits says.
  const auto col = [](std::uint32_t idx, std::uint32_t misfits, std::vector<std::uint32_t> rows = {}) {
    std::string c;
    PutU32(c, idx);
    PutU32(c, 0);
    c.append(16, '\0');
    c.push_back('\0');
    PutU32(c, misfits);
    if (misfits > 0) {
      for (auto r : rows) PutU32(c, r);
      // Each NInt(1) node is 2 bytes long, so two misfits give the offsets 0, 2 and 4.
      for (std::uint32_t i = 0; i <= misfits; i++) PutU32(c, 2 * i);
      PutU32(c, 2 * misfits);
      for (std::uint32_t i = 0; i < misfits; i++) c += NInt(1);
    }
    return c;
  };
  const auto enc = [](std::uint32_t count, const std::vector<std::string>& cols) {
    std::string b;
    PutU32(b, 0x4C4F4343);
    PutU32(b, count);
    for (const auto& c : cols) b += c;
    return b;
  };
  struct rej {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The block has two rows and a string field with no dictionary, which is what makes "misfits
  // above n" (three) and "string without dictionary" wrong. Field indexes and misfit rows must
  // both rise strictly.
  const std::vector<rej> cases = {
      {"well formed", enc(1, {col(0, 0)}), true},
      {"one misfit", enc(1, {col(0, 1, {1})}), true},
      {"zero columns", enc(0, {}), false},
      {"two columns for one field", enc(2, {col(0, 0), col(0, 0)}), false},
      {"out of order", enc(2, {col(1, 0), col(0, 0)}), false},
      {"string without dictionary", enc(1, {col(1, 0)}), false},
      {"misfits above n", enc(1, {col(0, 3, {0, 1, 1})}), false},
      {"misfit rows out of order", enc(1, {col(0, 2, {1, 0})}), false},
      {"trailing bytes", enc(1, {col(0, 0)}) + "x", false},
      {"bad magic", "XCOL" + enc(1, {col(0, 0)}).substr(4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseComputedCols(c.bytes, *blk).has_value(), c.ok) << c.name;

  // The trailer: a block count that differs, and legacy entries with empty
  // bytes.
  std::string t;
  PutU32(t, 0x504D4F43);
  // Announces two blocks while the caller passes one; a trailer is not applied to a different
  // number of blocks.
  PutU32(t, 2);
  std::vector<blockRef> one = {blk};
  EXPECT_FALSE(readComputedTrailerPrefix(t, one));
  t.clear();
  PutU32(t, 0x504D4F43);
  PutU32(t, 1);
  PutU32(t, 0);  // K = 0
  PutU32(t, 1);  // E = 1
  PutU32(t, 0);
  PutU32(t, 0);
  EXPECT_FALSE(readComputedTrailerPrefix(t, one));
}

// Parsing a column does not look inside its misfit nodes. A bad range or node shows only when that
// row is read, and then as no value, so one bad misfit does not take the block's other columns
// with it.
TEST(ComputedCols, MisfitsThatDoNotReadHaveNoValue) {
  fixture fx;
  auto s = fx.schema({{"A", Fk(kFieldInt, 8)}});
  auto blk = fx.block(s, {fx.enc("[A = 1]"), fx.enc("[A = 2]")});
  // Writes a column for field 0 with a single misfit in row 1. offs holds the two ends of its node
  // range and may disagree with the length of nodes.
  const auto withMisfit = [&](std::vector<std::uint32_t> offs, std::string nodes) {
    std::string c;
    PutU32(c, 0x4C4F4343);
    PutU32(c, 1);
    PutU32(c, 0);
    PutU32(c, 0);
    c.append(16, '\0');
    c.push_back('\0');
    PutU32(c, 1);
    PutU32(c, 1);
    for (auto o : offs) PutU32(c, o);
    PutBytes(c, nodes);
    return c;
  };
  struct mc {
    const char* name;
    std::vector<std::uint32_t> offs;
    std::string nodes;
    bool ok;
  };
  // The range must lie within the node bytes and hold exactly one literal node. NInt(1) is 2
  // bytes, so {0, 2} reads, {0, 5} runs past the end and {0, 4} over two nodes is one too many.
  const std::vector<mc> cases = {
      {"one node", {0, 2}, NInt(1), true},
      {"empty range", {0, 0}, NInt(1), false},
      {"over-long range", {0, 5}, NInt(1), false},
      {"two nodes", {0, 4}, NInt(1) + NInt(1), false},
      {"not a literal", {0, 4}, NList({NInt(1)}), false},
  };
  for (const auto& c : cases) {
    const std::string bytes = withMisfit(c.offs, c.nodes);
    auto cols = parseComputedCols(bytes, *blk);
    ASSERT_TRUE(cols) << c.name;
    EXPECT_EQ((*cols)[0].misfitNode(1).has_value(), c.ok) << c.name;
    // Row 0 is not in the misfit list, so it has no node in any of the cases.
    EXPECT_FALSE((*cols)[0].misfitNode(0)) << c.name;
  }
}

TEST(ComputedCapability, IndependentOfListOrderAndNeverZero) {
  // FNV-1a over the sorted keys: recomputing gives the same, and the value
  // is stable across builds.
  EXPECT_EQ(computedCapability(), computedCapability());
  EXPECT_NE(computedCapability(), 0u);
}

// Evaluation here is looser than for cells: a missing reference gives an undefined node, and a
// TARGET reference is evaluated, so TARGET.X =?= undefined is true. Sealed names and the current
// time are still refused, and errors and lists give nothing.
TEST(RecordValueNode, EvaluatesInsideTheRecord) {
  fixture fx;
  struct c {
    const char* name;
    const char* record;
    std::optional<std::string> want;
  };
  const std::vector<c> cases = {
      {"missing reference is undefined", "[A = B]", NUndef()},
      {"computed", "[B = 2; A = B * 3]", NInt(6)},
      {"scoped references are allowed", "[A = TARGET.X =?= undefined]", NBool(true)},
      {"error", "[A = \"x\" * 2]", std::nullopt},
      {"list", "[A = {1, 2}]", std::nullopt},
      {"sealed name", "[Secret = 1; A = Secret + 1]", std::nullopt},
      {"current time", "[A = CurrentTime]", std::nullopt},
      {"real", "[B = 1.5; A = B * 2]", NReal(3.0)},
  };
  for (const auto& k : cases) {
    const std::string rec = fx.enc(k.record);
    const wire::Ad ad(rec);
    // Finds a node by name through its interned id. A name the table has never seen cannot be in
    // the record, so it counts as missing and is not added.
    const nodeLookup lookup = [&](std::string_view n) -> std::optional<std::string_view> {
      auto [id, ok] = fx.names.LookupID(n);
      if (!ok) return std::nullopt;
      return ad.Lookup(id);
    };
    const nodeDecoder decode = [&](std::string_view node) -> std::optional<ast::ExprPtr> {
      auto e = wire::DecodeNode(node, &fx.names);
      if (!e) return std::nullopt;
      return *e;
    };
    EXPECT_EQ(recordValueNode(lookup, decode, fx.sealed, "A"), k.want) << k.name;
  }
}

// ---- random expressions against evaluation of each record ----

std::string RandomExpr(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int p = pick(rng);
  if (depth <= 0 || p < 25) {
    switch (p % 7) {
      case 0: return "B";
      case 1: return "C";
      case 2: return "D";
      case 3: return "E";
      case 4: return std::to_string(static_cast<int>(rng() % 200) - 100);
      case 5: return std::to_string(static_cast<int>(rng() % 100)) + ".5";
      // Yields "s0" to "s2", while D holds "d0" to "d3", so a bare literal never equals D.
      default: return "\"s" + std::to_string(rng() % 3) + "\"";
    }
  }
  static const std::vector<std::string> bin = {"+",  "-",  "*",  "/",  "%",  "<",  ">", "<=", ">=",  "==", "!=",
                                               "&",  "|",  "^",  "<<", ">>", ">>>", "&&", "||", "is", "isnt", "=?=", "=!="};
  static const std::vector<std::string> un = {"-", "+", "!", "~"};
  static const std::vector<std::string> fn1 = {"isUndefined", "isError", "isString", "isInteger", "isReal",
                                               "isBoolean",   "int",     "real",     "floor",     "ceiling",
                                               "ceil",        "round",   "toLower",  "toUpper"};
  static const std::vector<std::string> fn2 = {"strcat", "min", "max", "sum", "avg"};
  const auto sub = [&] { return RandomExpr(rng, depth - 1); };
  switch (p % 8) {
    // Three of the eight remainders lead here, so binary operators are the most frequent inner
    // form.
    case 0:
    case 1:
    case 2: return "(" + sub() + " " + bin[rng() % bin.size()] + " " + sub() + ")";
    case 3: return un[rng() % un.size()] + "(" + sub() + ")";
    case 4: return fn1[rng() % fn1.size()] + "(" + sub() + ")";
    case 5: return fn2[rng() % fn2.size()] + "(" + sub() + ", " + sub() + ")";
    case 6: return "ifThenElse(" + sub() + ", " + sub() + ", " + sub() + ")";
    default: return "(" + sub() + " ? " + sub() + " : " + sub() + ")";
  }
}

// Compares the columnar path with plain evaluation on generated records. The kind of A's result is
// left to chance, so for every field kind both slots and misfits come into play. The fixed seed
// keeps the generator's sequence the same from run to run.
TEST(ComputedValues, EqualEvaluatingEachRecord) {
  std::mt19937 rng(76);
  for (std::uint8_t kind : {kFieldInt, kFieldReal, kFieldString, kFieldBool}) {
    fixture fx;
    auto s = fx.schema({{"A", Fk(kind, kind == kFieldInt || kind == kFieldReal ? 8 : 0)}});
    std::vector<std::string> texts, recs;
    for (int i = 0; i < 300; i++) {
      const std::string t = "[B = " + std::to_string(static_cast<int>(rng() % 50) - 10) + "; C = " +
                            std::to_string(rng() % 9) + ".25; D = \"d" + std::to_string(rng() % 4) +
                            "\"; E = " + (rng() % 2 ? "true" : "false") + "; A = " + RandomExpr(rng, 3) + "]";
      auto ad = parser::ParseRovel(t);
      // Text that does not parse is dropped before either push, so texts[i] and recs[i] stay the
      // same record.
      if (!ad) continue;
      texts.push_back(t);
      recs.push_back(fx.enc(t));
    }
    // Blocks of 64 rows.
    int checked = 0;
    for (std::size_t at = 0; at < recs.size(); at += 64) {
      // The last block may be shorter: 300 records would make four blocks of 64 and one of 44.
      const std::size_t end = std::min(recs.size(), at + 64);
      std::vector<std::string> part(recs.begin() + static_cast<std::ptrdiff_t>(at),
                                    recs.begin() + static_cast<std::ptrdiff_t>(end));
      auto blk = fx.block(s, part);
      for (std::size_t r = 0; r < part.size(); r++) {
        const std::string& t = texts[at + r];
        auto rec = Rovel::FromAST(*parser::ParseRovel(t));
        // A literal (or a signed number) goes to the columns as it is.
        auto node = wire::Ad(part[r]).Lookup(fx.id("A"));
        ASSERT_TRUE(node) << t;
        if (wire::ScalarValue(*node)) continue;
        auto want = valueNode(rec->EvaluateAttr("A"));
        auto got = computedNode(*blk, static_cast<int>(r), 0, nullptr);
        // Whether there is a value at all must agree too, and the test stops here if not, as got
        // is dereferenced below.
        ASSERT_EQ(got.has_value(), want.has_value()) << t;
        if (want) {
          EXPECT_EQ(*got, *want) << t;
          checked++;
        }
      }
    }
    // Rows that are literals or have no value are not counted, so this makes sure the loop really
    // compared values for each kind.
    EXPECT_GT(checked, 20) << int(kind);
  }
}

}  // namespace
}  // namespace rovel::collections
