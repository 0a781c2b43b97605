// The fitted-row layout with its example record, decoding of fitted rows,
// integer widths, and the numeric cells and statistics every columnar
// aggregate reads through.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/columnar/num_col.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// Renders bytes as upper-case pairs with one space between them, so the expected rows below can be
// written as text. The loop reads unsigned char because a plain char may be negative from 0x80 up
// and would then index d below its start.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The fields are given out of order on purpose: the tests show layoutSchema placing booleans first
// by id, then integers by width, the real, and the string last. That gives ids 2, 7, 5, 3, 9, 4,
// and a field's index in this order is also its escape bit.
adSchema ExampleSchema() {
  return layoutSchema({F(7, kFieldBool), F(3, kFieldInt, 2, true), F(9, kFieldReal, 8), F(5, kFieldInt, 1),
                       F(4, kFieldString), F(2, kFieldBool)});
}

TEST(FittedRow, ExampleRecordByteForByte) {
  const adSchema s = ExampleSchema();
  ASSERT_EQ(s.fields.size(), 6u);
  const std::uint32_t ids[] = {2, 7, 5, 3, 9, 4};
  for (int i = 0; i < 6; i++) EXPECT_EQ(s.fields[i].id, ids[i]) << i;
  // The booleans share byte 0 of the fixed part, and the slots follow without gaps: 1 byte at 1, 2
  // bytes at 2, 8 bytes at 4, which ends at fixedLen 12.
  EXPECT_EQ(s.fields[0].boolBit, 0u);
  EXPECT_EQ(s.fields[1].boolBit, 1u);
  EXPECT_EQ(s.fields[2].off, 1u);
  EXPECT_EQ(s.fields[3].off, 2u);
  EXPECT_EQ(s.fields[4].off, 4u);
  EXPECT_EQ(s.boolBytes, 1u);
  EXPECT_EQ(s.fixedLen, 12u);
  EXPECT_EQ(s.escBytes, 1u);

  // Attribute 2 is left out and 11 is not in the schema, so one row shows both an escape bit and a
  // tail entry.
  const std::string rec =
      Rec({{7, NBool(true)}, {3, NInt(300)}, {5, NInt(-3)}, {9, NReal(1.5)}, {4, NStr("ab")}, {11, NStr("x")}});
  std::string row;
  ASSERT_TRUE(encodeExceptLocal(s, rec, nullptr, nullptr, row));
  // Escape byte 01 marks field 2 absent, and 02 is the boolean byte with bit 1 set for field 7. FD
  // is -3, 2C 01 is 300 in little-endian order, and the next eight bytes are 1.5. Then come the
  // length-prefixed "ab" and the remainder: id 0B, a string tag, length 1 and "x".
  EXPECT_EQ(Hex(row), "01 02 FD 2C 01 00 00 00 00 00 00 F8 3F 02 61 62 0B 06 01 78");

  auto parts = splitRecord(s, row);
  ASSERT_TRUE(parts);
  // The head is the escape byte plus the 12 fixed bytes.
  EXPECT_EQ(parts->head.size(), 13u);
  EXPECT_EQ(Hex(parts->strings), "02 61 62");
  EXPECT_EQ(Hex(parts->remainder), "0B 06 01 78");

  std::vector<std::tuple<std::uint32_t, std::string, bool>> seen;
  ASSERT_TRUE(forEachKeyed(s, row, [&](std::uint32_t id, std::string_view node, bool tail) {
    seen.emplace_back(id, std::string(node), tail);
    return true;
  }));
  // Fields come in schema order, not record order. The absent field 2 is not reported, and just
  // the remainder's entry has the tail flag set.
  const std::vector<std::tuple<std::uint32_t, std::string, bool>> want{
      {7, NBool(true), false}, {5, NInt(-3), false},  {3, NInt(300), false},
      {9, NReal(1.5), false},  {4, NStr("ab"), false}, {11, NStr("x"), true}};
  EXPECT_EQ(seen, want);
}

TEST(FittedRow, EncodingEdgeCases) {
  const adSchema s = ExampleSchema();
  struct Case {
    const char* name;
    attrs rec;
    std::string hex;
  };
  // 3F sets all six escape bits, and a field held in its slot clears its own: 3E for index 0, 2F
  // for index 4. Escaped slots stay zero. Tail integers are zigzag varints, so 200 becomes 400,
  // written 90 03, and -1 becomes 01. Tail entries keep the record's order, hence 9 before 5.
  const Case cases[] = {
      {"no schema attribute: all escaped, attributes in the tail in order",
       {{12, NInt(1)}, {11, NBool(false)}},
       "3F 00 00 00 00 00 00 00 00 00 00 00 00 0C 04 02 0B 02"},
      {"a false boolean is present with its bit clear", {{2, NBool(false)}}, "3E 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NaN and a value past the width escape to the tail",
       {{9, NReal(std::nan(""))}, {5, NInt(200)}},
       "3F 00 00 00 00 00 00 00 00 00 00 00 00 09 05 00 00 00 00 00 00 F8 7F 05 04 90 03"},
      {"infinity fits its real slot", {{9, NReal(INFINITY)}}, "2F 00 00 00 00 00 00 00 00 00 00 F0 7F"},
      {"a negative value escapes an unsigned field", {{3, NInt(-1)}}, "3F 00 00 00 00 00 00 00 00 00 00 00 00 03 04 01"},
  };
  for (const Case& c : cases) {
    std::string row;
    ASSERT_TRUE(encodeExceptLocal(s, Rec(c.rec), nullptr, nullptr, row)) << c.name;
    EXPECT_EQ(Hex(row), c.hex) << c.name;
  }
}

TEST(FittedRow, DecodingNeverReadsPastTheRow) {
  const adSchema s = ExampleSchema();
  std::string row;
  ASSERT_TRUE(encodeExceptLocal(
      s, Rec({{7, NBool(true)}, {3, NInt(300)}, {4, NStr("ab")}, {11, NStr("x")}}), nullptr, nullptr, row));
  // A prefix is refused unless it ends where the remainder begins (a row
  // without cold entries); none is read past.
  for (std::size_t n = 0; n < row.size(); n++) {
    const std::string cut = row.substr(0, n);
    const bool ok = forEachKeyed(s, cut, [](std::uint32_t, std::string_view, bool) { return true; });
    // The row is 13 head bytes, 3 string bytes and a 4-byte remainder. splitRecord does not decode
    // the remainder, so it accepts every cut from 16 up, while forEachKeyed refuses 17 to 19,
    // which end inside the last entry.
    EXPECT_EQ(ok, n == 16) << n;
    EXPECT_EQ(splitRecord(s, cut).has_value(), n >= 16) << n;
  }
  int calls = 0;
  // A callback that returns false ends the walk early, which still counts as success; the row
  // holds four values.
  EXPECT_TRUE(forEachKeyed(s, row, [&](std::uint32_t, std::string_view, bool) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(IntWidth, ChosenFromSamples) {
  std::vector<std::int64_t> bytes;
  for (int i = 0; i <= 255; i++) bytes.push_back(i);
  EXPECT_EQ(chooseIntWidth(bytes, 0.95), std::make_pair(1, true));
  bytes.push_back(-1);
  // One negative sample rules out unsigned, although 256 of 257 values would fit an unsigned byte.
  // A signed byte covers just 129 of them, so the width grows to 2.
  EXPECT_EQ(chooseIntWidth(bytes, 0.95), std::make_pair(2, false));
  std::vector<std::int64_t> mostly(96, 7);
  mostly.insert(mostly.end(), 4, 70000);
  // 96 of 100 samples fit one byte, which meets the 0.95 share; the four large ones do not widen
  // the column.
  EXPECT_EQ(chooseIntWidth(mostly, 0.95), std::make_pair(1, true));
  EXPECT_EQ(chooseIntWidth({}, 0.95), std::make_pair(8, false));
  EXPECT_EQ(chooseIntWidth({std::int64_t{1} << 50, std::int64_t{1} << 60}, 0.95), std::make_pair(8, false));

  struct Fit {
    std::int64_t v;
    int width;
    bool uns;
    bool fits;
  };
  // The pairs sit on either side of a width's limit; for 6 signed bytes that limit is 2^47 - 1.
  const Fit fits[] = {{255, 1, true, true},       {256, 1, true, false},   {-128, 1, false, true},
                      {-129, 1, false, false},    {65535, 2, true, true},  {-32769, 2, false, false},
                      {4294967295, 4, true, true}, {-1, 8, true, false},   {INT64_MIN, 8, false, true},
                      {140737488355327, 6, false, true}, {140737488355328, 6, false, false}};
  for (const Fit& f : fits) EXPECT_EQ(intFitsWidth(f.v, f.width, f.uns), f.fits) << f.v << " w" << f.width;
}

TEST(NumCells, SlotWordsAndNodes) {
  const char ff[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
  EXPECT_EQ(readIntLE(ff, 4, false), -1);
  EXPECT_EQ(readIntLE(ff, 4, true), 4294967295);
  EXPECT_EQ(loadCell(ff, 4, false), -1);
  EXPECT_EQ(loadCell(ff, 4, true), 4294967295);

  struct Case {
    std::string node;
    std::optional<colVal> want;
  };
  const Case cases[] = {
      {NBool(true), colVal{1, 1, kFieldBool}}, {NInt(-5), colVal{-5, -5, kFieldInt}},
      {NReal(2.5), colVal{2.5, 0, kFieldReal}}, {NStr("7"), std::nullopt},
      {NUndef(), std::nullopt},                 {NList({NInt(1)}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = nodeColVal(c.node);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << Hex(c.node);
    if (got) {
      EXPECT_EQ(got->kind, c.want->kind);
      EXPECT_EQ(got->i, c.want->i);
      EXPECT_EQ(got->f, c.want->f);
    }
  }
  EXPECT_FALSE(isExprNode(NInt(1)));
  EXPECT_TRUE(isExprNode(NList({NInt(1)})));
  EXPECT_EQ(toNumValue(colVal{1, 1, kFieldBool}), (NumValue{1, 1, kNumBool}));
  EXPECT_EQ(toNumValue(colVal{2.5, 9, kFieldReal}), (NumValue{2.5, 0, kNumReal}));
  EXPECT_EQ(toNumValue(colVal{3, 3, kFieldInt}), (NumValue{3, 3, kNumInt}));
}

colVal I(std::int64_t i) { return colVal{static_cast<double>(i), i, kFieldInt}; }
colVal R(double f) { return colVal{f, 0, kFieldReal}; }
colVal B(bool b) { return colVal{b ? 1.0 : 0.0, b ? 1 : 0, kFieldBool}; }

TEST(StatsAccum, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<colVal> vals;
    NumStats want;
  };
  // With no values the starting infinities are reported as 0, but NaN values count in N and leave
  // them in place. In the last case the wrapped sum is INT64_MAX + 2 = INT64_MIN + 1.
  const std::vector<Case> cases = {
      {"empty", {}, NumStats{}},
      {"only NaN keeps the infinities", {R(NAN), R(NAN)}, NumStats{2, NAN, inf, -inf, 0, 0, 0, true, false, true}},
      {"booleans count as integers", {B(true), B(false), B(true)}, NumStats{3, 2, 0, 1, 2, 0, 1, false, true, false}},
      {"integers and reals", {I(4), R(-1.5), I(-2)}, NumStats{3, 0.5, -2, 4, 2, -2, 4, true, false, false}},
      {"the integer sum wraps", {I(INT64_MAX), I(2)}, NumStats{2, std::ldexp(1.0, 63) + 2, 2, double(INT64_MAX),
                                                               INT64_MIN + 1, 2, INT64_MAX, false, false, false}},
  };
  // NaN is unequal to itself, so the defaulted comparison of NumStats would fail on a NaN sum.
  const auto same = [](const NumStats& a, const NumStats& b) {
    const auto eqf = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
    return a.N == b.N && eqf(a.Sum, b.Sum) && eqf(a.Min, b.Min) && eqf(a.Max, b.Max) && a.IntSum == b.IntSum &&
           a.IntMin == b.IntMin && a.IntMax == b.IntMax && a.AnyReal == b.AnyReal && a.AnyBool == b.AnyBool &&
           a.AnyNaN == b.AnyNaN;
  };
  for (const Case& c : cases) {
    statsAccum one;
    for (const colVal& v : c.vals) one.add(v);
    EXPECT_TRUE(same(one.result(), c.want)) << c.name;
    // Split at every point and merged (with an empty one between): the same.
    for (std::size_t cut = 0; cut <= c.vals.size(); cut++) {
      statsAccum a, empty, b;
      for (std::size_t i = 0; i < c.vals.size(); i++) (i < cut ? a : b).add(c.vals[i]);
      // An empty accumulator holds 0 as its integer minimum, which must not be merged in: the last
      // case would then report 0 instead of 2.
      a.merge(empty);
      a.merge(b);
      EXPECT_TRUE(same(a.result(), c.want)) << c.name << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace rovel::collections
