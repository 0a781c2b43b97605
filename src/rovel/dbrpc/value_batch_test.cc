/*
 * Checks the batch encoder and decoder against each other and against bodies written out in hex.
 * Row tests feed values through addRow and flushRows; column tests build a column batch by hand
 * and feed it through addBatch and flushColumns. Either way a Sink collects the frames, checks and
 * strips their 12-byte heads, and the test compares the body's bytes or decodes it again. Encoders
 * must be flushed before the bodies are counted, since rows wait inside them until a frame fills,
 * and the bytes under a decoded batch must stay alive while it is read.
 */
#include "rovel/dbrpc/value_batch.h"

#include <gtest/gtest.h>

#include <bit>
#include <deque>

#include "base/hex.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/db/raw.h"
#include "rovel/text.h"

namespace rovel::dbrpc {
namespace {

using db::CellKind;

std::string hex(std::string_view b) { return base::HexLower(b); }

// Hex digits with blanks between groups.
std::string unhex(std::string_view h) {
  // Bad hex records a test failure and yields an empty string instead of stopping, so the
  // comparison that follows still runs and also fails.
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  auto out = base::FromHexLower(digits);
  EXPECT_TRUE(out.has_value()) << h;
  return out.value_or("");
}

// An encoder whose frames are kept, heads cut off.
struct Sink {
  std::vector<std::string> bodies;
  // The returned function holds a pointer to this Sink, so the Sink must outlive the encoder and
  // stay where it is; the tests declare it before the encoder for that reason. The head is
  // compared with request id 9, so an encoder writing here has to be built with that id.
  std::function<void(std::string)> writer() {
    return [this](std::string f) {
      EXPECT_EQ(f.substr(0, 12), resp(9, kStatusItem));
      bodies.push_back(f.substr(12));
    };
  }
};

// Encodes the rows as exactly one body. The rows must therefore number at least one and fit one
// frame, both under 2,048 rows or equal to it and within the byte budget.
std::string rowBody(const std::vector<std::vector<Value>>& rows, size_t attrs, bool dict) {
  Sink s;
  valueEncoder e(attrs, dict, 9, s.writer());
  for (const auto& r : rows) e.addRow(r);
  e.flushRows();
  // A fatal assertion can't be used in a function that returns a value, so a wrong frame count is
  // only recorded here and the empty case is guarded below before indexing.
  EXPECT_EQ(s.bodies.size(), 1u);
  return s.bodies.empty() ? "" : s.bodies[0];
}

Value I(int64_t v) { return NewIntValue(v); }
Value S(std::string_view v) { return NewStringValue(v); }
Value B(bool v) { return NewBoolValue(v); }

struct Golden {
  const char* name;
  std::vector<Value> column;  // one attribute, one row each
  bool dict;
  std::string bytes;  // hex of the body
};

// Pins the exact bytes of a one-attribute body per column kind. In the boolean case the first
// eight values 1,0,1,1,0,0,0,0 pack lowest bit first into 0d and the ninth into 01, with validity
// ff 01. The dictionary cases weigh sizes: three ten-byte strings take 3*14 = 42 bytes plain but
// 4+14+3 = 21 with a dictionary, while one string takes 14 plain against 19.
TEST(ValueBatch, GoldenColumns) {
  const std::vector<Golden> cases = {
      {"ints with string exceptions",
       {I(7), S("x"), I(9), S("y")},
       false,
       "04000000 01000000 01 01000000 05 02000000 0700000000000000 0900000000000000 02000000"
       " 01000000 05 01000000 78 03000000 05 01000000 79"},
      {"all undefined", {Value(), Value()}, false, "02000000 01000000 00 01000000 00 00000000 02000000 00000000 00 01000000 00"},
      {"nine booleans",
       {B(true), B(false), B(true), B(true), B(false), B(false), B(false), B(false), B(true)},
       false,
       "09000000 01000000 03 02000000 ff01 09000000 02000000 0d01 00000000"},
      {"real", {NewRealValue(2.5)}, false, "01000000 01000000 02 01000000 01 01000000 0000000000000440 00000000"},
      {"strings, one repeated, as a dictionary",
       {S("abcdefghij"), S("abcdefghij"), S("abcdefghij")},
       true,
       "03000000 01000000 05 01000000 07 03000000 01000000 0a000000 6162636465666768696a 000000 00000000"},
      {"strings without a dictionary",
       {S("ab"), S("ab")},
       false,
       "02000000 01000000 04 01000000 03 02000000 02000000 6162 02000000 6162 00000000"},
      {"one string: a dictionary would cost more",
       {S("abcdefghij")},
       true,
       "01000000 01000000 04 01000000 01 01000000 0a000000 6162636465666768696a 00000000"},
      {"two strings and an int make a string column",
       {S("a"), I(1), S("b")},
       false,
       "03000000 01000000 04 01000000 05 02000000 01000000 61 01000000 62 01000000 01000000 02 0100000000000000"},
      {"tie goes to the lower code", {S("a"), I(3)}, false,
       "02000000 01000000 01 01000000 02 01000000 0300000000000000 01000000 00000000 05 01000000 61"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Value>> rows;
    for (const auto& v : c.column) rows.push_back({v});
    // The expected text goes through unhex and back to hex to drop its blanks, so a mismatch
    // prints two strings in the same form.
    EXPECT_EQ(hex(rowBody(rows, 1, c.dict)), hex(unhex(c.bytes))) << c.name;
  }
}

// Checks each cell form both ways: the bytes written, then the value read back from them. A list
// is handled apart because it doesn't come back as a list, only as a string with NonScalar set.
TEST(ValueBatch, GoldenExceptionCells) {
  const Value list = NewListValue({I(1), S("x")});
  const std::string listText = *UnparseValue(list);
  const struct {
    Value v;
    std::string bytes;
  } cases[] = {
      {Value(), "00"},
      {NewErrorValue(), "01"},
      {I(-1), "02 ffffffffffffffff"},
      {NewRealValue(1.0), "03 000000000000f03f"},
      {B(true), "04 01"},
      {B(false), "04 00"},
      {S("hi"), "05 02000000 6869"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendExcValue(out, c.v);
    EXPECT_EQ(hex(out), hex(unhex(c.bytes))) << c.v.String();
    reader r(out);
    auto back = readExcValue(r);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(back.Value.String(), c.v.String());
    EXPECT_FALSE(back.NonScalar);
  }
  std::string out;
  appendExcValue(out, list);
  EXPECT_EQ(listText, "{ 1,\"x\" }");
  // The expected cell is tag 6 followed by the text as a length-prefixed string, here nine bytes
  // long.
  std::string want = "\x06";
  putStr(want, listText);
  EXPECT_EQ(hex(out), hex(want));
  reader r(out);
  auto back = readExcValue(r);
  ASSERT_TRUE(back.Ok);
  EXPECT_TRUE(back.NonScalar);
  EXPECT_EQ(*back.Value.StringValue(), listText);
  // A boolean byte other than 0 reads true; tag 7 and short cells fail.
  const std::string twoBytes = unhex("0402"), sevenBytes = unhex("07"), shortBytes = unhex("020102");
  reader two(twoBytes);
  EXPECT_TRUE(*readExcValue(two).Value.BoolValue());
  reader seven(sevenBytes);
  EXPECT_FALSE(readExcValue(seven).Ok);
  reader shortInt(shortBytes);
  EXPECT_FALSE(readExcValue(shortInt).Ok);
  EXPECT_TRUE(shortInt.failed());
}

// Two integers outnumber the one list, so the column is typed int and the list in row 1 becomes
// its single exception.
TEST(ValueBatch, ListCellOfTheRowInputIsItsText) {
  const Value list = NewListValue({I(1), I(2)});
  std::string body = rowBody({{I(5)}, {list}, {I(6)}}, 1, false);
  reader r(body);
  ValueBatch b;
  ASSERT_TRUE(decodeValueBatch(r, b));
  ASSERT_EQ(b.Cols[0].Exceptions.size(), 1u);
  EXPECT_TRUE(b.Cols[0].Exceptions[0].NonScalar);
  EXPECT_EQ(*b.Cols[0].Exceptions[0].Value.StringValue(), "{ 1,2 }");
}

// A column batch built by hand, as a column scan would give it.
struct HandBatch {
  db::ColumnBatch b;
  std::deque<std::string> strs;
  // The row count is set up front and cell doesn't check it, so a test must add n cells to each
  // column it declares.
  HandBatch(size_t cols, int64_t n) {
    b.N = n;
    b.Cols.resize(cols);
  }
  // Appends the next row of column c, keeping Kind, Num and Str the same length so that one index
  // addresses a row in all three. The text is stored in a deque because growing it at the end
  // leaves references to earlier strings valid.
  void cell(size_t c, CellKind k, uint64_t num = 0, std::string s = "") {
    auto& col = b.Cols[c];
    col.Kind.push_back(k);
    col.Num.push_back(num);
    strs.push_back(std::move(s));
    col.Str.push_back(strs.back());
  }
};

// The two integers in rows 0 and 1 give validity byte 03, and the other five rows follow as
// exceptions. The lacking column is still written, since the encoder was built for two attributes:
// kind none with seven undefined exceptions.
TEST(ValueBatch, GoldenColumnInput) {
  // Column 0: int, int, list (an error cell here), real, boolean, string,
  // missing. Column 1 is lacking from the batch.
  HandBatch h(1, 7);
  h.cell(0, CellKind::Integer, 4);
  h.cell(0, CellKind::Integer, 5);
  h.cell(0, CellKind::Other);
  // A real travels in Num as its bit pattern, not as a converted number.
  h.cell(0, CellKind::Real, std::bit_cast<uint64_t>(1.0));
  // A nonzero Num other than 1 shows that the boolean is normalised: the expected payload byte is
  // 01.
  h.cell(0, CellKind::Boolean, 7);
  h.cell(0, CellKind::String, 0, "s");
  h.cell(0, CellKind::Missing);
  Sink s;
  valueEncoder e(2, false, 9, s.writer());
  e.addBatch(h.b);
  e.flushColumns();
  ASSERT_EQ(s.bodies.size(), 1u);
  const std::string want =
      "07000000 02000000"
      " 01 01000000 03 02000000 0400000000000000 0500000000000000 05000000"
      " 02000000 01 03000000 03 000000000000f03f 04000000 04 01 05000000 05 01000000 73 06000000 00"
      " 00 01000000 00 00000000 07000000 00000000 00 01000000 00 02000000 00 03000000 00 04000000 00 05000000 00"
      " 06000000 00";
  EXPECT_EQ(hex(s.bodies[0]), hex(unhex(want)));
}

// A column scan's list cell (kind Other with its text) goes out as the row
// input's list does, whether framed from the batch or from a pending copy
// that outlives it; an Other cell without text is an error.
TEST(ValueBatch, ListCellOfAColumnBatchIsItsText) {
  for (bool pending : {false, true}) {
    // A full frame of 2,048 rows goes straight from the batch; 2 rows wait.
    const int64_t n = pending ? 2 : 2048;
    auto h = std::make_unique<HandBatch>(1, n);
    h->cell(0, CellKind::Other, 0, "{ 1,2 }");
    h->cell(0, CellKind::Other);
    for (int64_t i = 2; i < n; ++i) h->cell(0, CellKind::Integer, 7);
    Sink s;
    valueEncoder e(1, false, 9, s.writer());
    e.addBatch(h->b);
    // Destroying the source before the flush proves that the pending rows own their text. With
    // 2,048 rows the frame has already gone out during addBatch, and the flush has nothing to
    // send.
    if (pending) h.reset();
    e.flushColumns();
    ASSERT_EQ(s.bodies.size(), 1u) << pending;
    reader r(s.bodies[0]);
    ValueBatch b;
    ASSERT_TRUE(decodeValueBatch(r, b));
    ASSERT_EQ(b.Cols[0].Exceptions.size(), 2u) << pending;
    EXPECT_TRUE(b.Cols[0].Exceptions[0].NonScalar) << pending;
    EXPECT_EQ(*b.Cols[0].Exceptions[0].Value.StringValue(), "{ 1,2 }") << pending;
    EXPECT_FALSE(b.Cols[0].Exceptions[1].NonScalar) << pending;
    EXPECT_TRUE(b.Cols[0].Exceptions[1].Value.IsError()) << pending;
  }
}

// Column 0 mixes dense integers in rows 0 and 2 with a string and an undefined exception, so
// ValueAt must count valid rows to find the dense index: row 2 reads Ints[1]. In column 1 the
// strings a, a, b cost 15 bytes plain against 4+10+3 = 17 with a dictionary, so the kind stays
// String although dictionaries are allowed.
TEST(ValueBatch, DecodeRoundTripAndAccessors) {
  std::string body = rowBody({{I(1), S("a")}, {S("z"), S("a")}, {I(3), Value()}, {Value(), S("b")}}, 2, true);
  reader r(body);
  ValueBatch b;
  ASSERT_TRUE(decodeValueBatch(r, b));
  EXPECT_EQ(b.Rows, 4);
  ASSERT_EQ(b.Cols.size(), 2u);
  EXPECT_EQ(b.Cols[0].Kind, ValueKind::Int);
  EXPECT_EQ(b.Cols[0].Ints, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(b.Cols[1].Kind, ValueKind::String);  // three short strings: no gain from a dictionary
  EXPECT_EQ(b.ValueAt(0, 0).String(), "1");
  EXPECT_EQ(b.ValueAt(0, 1).String(), "\"z\"");
  EXPECT_EQ(b.ValueAt(0, 2).String(), "3");
  EXPECT_EQ(b.ValueAt(0, 3).String(), "undefined");
  EXPECT_EQ(b.ValueAt(1, 3).String(), "\"b\"");
  EXPECT_TRUE(b.ValueAt(0, 4).IsError());   // row == Rows
  EXPECT_TRUE(b.ValueAt(2, 0).IsError());   // no such column
  EXPECT_TRUE(b.ValueAt(-1, 0).IsError());
  std::vector<Value> col;
  b.Column(1, col);
  ASSERT_EQ(col.size(), 4u);
  EXPECT_EQ(col[2].String(), "undefined");
  // Column appends, so the four values already in dst must survive a call with a bad index.
  b.Column(5, col);
  EXPECT_EQ(col.size(), 4u);
  // Only two dense integers exist, at indexes 0 and 1, so index 2 is the first one past the end.
  EXPECT_TRUE(b.Cols[0].denseAt(2).IsError());
  EXPECT_EQ(String(ValueKind::StringDict), "string-dict");
  EXPECT_EQ(String(static_cast<ValueKind>(9)), "none");

  // A row that is neither valid nor an exception reads undefined.
  ValueBatch hand;
  hand.Rows = 2;
  hand.Cols.resize(1);
  hand.Cols[0].Kind = ValueKind::Int;
  hand.Cols[0].Valid = "\x01";
  hand.Cols[0].Ints = {8};
  EXPECT_EQ(hand.ValueAt(0, 0).String(), "8");
  EXPECT_TRUE(hand.ValueAt(0, 1).IsUndefined());
}

// Going from three int columns to one string column shows that reuse shrinks the column list and
// clears the dense list of the former kind. Both bodies are named strings because Strs borrows
// from the second one after decoding.
TEST(ValueBatch, DecoderReusesTheBatch) {
  ValueBatch b;
  std::string one = rowBody({{I(1), I(2), I(3)}}, 3, false);
  std::string two = rowBody({{S("a")}, {S("b")}}, 1, false);
  reader r1(one);
  ASSERT_TRUE(decodeValueBatch(r1, b));
  EXPECT_EQ(b.Cols.size(), 3u);
  reader r2(two);
  ASSERT_TRUE(decodeValueBatch(r2, b));
  EXPECT_EQ(b.Rows, 2);
  ASSERT_EQ(b.Cols.size(), 1u);
  EXPECT_TRUE(b.Cols[0].Ints.empty());
  EXPECT_EQ(b.Cols[0].Strs, (std::vector<std::string_view>{"a", "b"}));
}

// Each body breaks one rule. Counts of ffffffff read as -1 and ffffff7f as 2,147,483,647. A
// dictionary of size 1 allows only code 0, so code 1 must fail. The huge row count comes with an
// empty bitmap and no exceptions, so the row count itself has to be checked against the bytes
// left.
TEST(ValueBatch, MalformedFramesFail) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"negative rows", "ffffffff 00000000"},
      {"negative columns", "01000000 ffffffff"},
      {"dictionary code equal to its size",
       "01000000 01000000 05 01000000 01 01000000 01000000 01000000 61 01 00000000"},
      {"exception tag 7", "01000000 01000000 00 01000000 00 00000000 01000000 00000000 07"},
      {"kind 6", "01000000 01000000 06 01000000 00 00000000 00000000"},
      {"kind none with dense cells", "01000000 01000000 00 01000000 00 01000000 00000000"},
      {"negative dense count", "01000000 01000000 01 01000000 01 ffffffff 00000000"},
      {"negative dictionary size", "01000000 01000000 05 01000000 01 01000000 ffffffff"},
      {"negative exception count", "01000000 01000000 01 01000000 00 00000000 ffffffff"},
      {"short", "01000000 01000000 01 01000000 01 01000000 0100"},
      // Counts no frame of this size could carry: refused before sizing anything.
      {"huge column count", "01000000 ffffff7f 00"},
      {"huge row count", "ffffff7f 01000000 00 00000000 00000000 00000000"},
      {"huge int count", "01000000 01000000 01 00000000 ffffff7f 00000000"},
      {"huge bool count", "01000000 01000000 03 00000000 ffffff7f 00000000 00000000"},
      {"huge string count", "01000000 01000000 04 00000000 ffffff7f 00000000"},
      {"huge dictionary", "01000000 01000000 05 00000000 01000000 ffffff7f 00000000"},
      {"huge dictionary code count", "01000000 01000000 05 00000000 ffffff7f 00000000 00000000"},
      {"huge exception count", "01000000 01000000 00 00000000 00000000 ffffff7f"},
  };
  for (const auto& c : cases) {
    std::string b = unhex(c.bytes);
    reader r(b);
    ValueBatch batch;
    EXPECT_FALSE(decodeValueBatch(r, batch)) << c.name;
  }
}

// Row 2,048 triggers a flush as it is added, which leaves one row for flushRows.
TEST(ValueBatch, RowBatchingSplitsAtRowsAndBudget) {
  Sink s;
  valueEncoder e(1, false, 9, s.writer());
  for (int i = 0; i < 2049; ++i) e.addRow(std::vector<Value>{I(i)});
  e.flushRows();
  ASSERT_EQ(s.bodies.size(), 2u);
  reader r(s.bodies[0]);
  EXPECT_EQ(r.u32(), 2048u);
  reader r2(s.bodies[1]);
  EXPECT_EQ(r2.u32(), 1u);
  EXPECT_EQ(e.RowsAdded(), 2049);

  // A row bigger than the budget goes alone, the rows around it together.
  Sink big;
  valueEncoder e2(1, false, 9, big.writer());
  EXPECT_EQ(e2.budget(), 1044480 - 25 - 20);
  const std::string huge(1100000, 'x');
  e2.addRow(std::vector<Value>{I(1)});
  // The budget for one attribute is 1,044,435 bytes, so this row overruns it alone. The pending
  // row is sent before it, and the next row finds the budget exceeded and sends it in turn, giving
  // three frames of one row.
  e2.addRow(std::vector<Value>{S(huge)});
  e2.addRow(std::vector<Value>{I(2)});
  e2.flushRows();
  ASSERT_EQ(big.bodies.size(), 3u);
  for (const auto& [i, rows] : std::vector<std::pair<int, uint32_t>>{{0, 1}, {1, 1}, {2, 1}}) {
    reader rr(big.bodies[static_cast<size_t>(i)]);
    EXPECT_EQ(rr.u32(), rows);
  }
  // A missing trailing value is undefined and counts 5.
  valueEncoder e3(2, false, 9, s.writer());
  // The bound is 1 for the row plus, per value, the size of an exception with its row index: 4+1+8
  // = 13 for an integer, 4+1+4+3 = 12 for "abc", 6 for a boolean and 5 for undefined.
  EXPECT_EQ(e3.rowBound(std::vector<Value>{I(1)}), 1 + 13 + 5);
  EXPECT_EQ(e3.rowBound(std::vector<Value>{S("abc"), B(true)}), 1 + 12 + 6);
  // 25 * 41,778 = 1,044,450, which leaves 10 bytes; one more attribute takes the budget to -15.
  EXPECT_EQ(valueBudget(41778), 10);
  EXPECT_LT(valueBudget(41779), 0);
}

TEST(ValueBatch, ColumnBatchingFramesAndCopies) {
  // 3,000 rows in one batch: a full frame of 2,048 straight from the batch,
  // then 952 pending rows, to which a second batch of 1,200 adds 1,096
  // before a frame goes out; the last 104 go at the end.
  auto batch = [](int64_t n, const std::string& prefix) {
    auto h = std::make_unique<HandBatch>(1, n);
    // Three distinct strings per batch repeat often enough for a dictionary to pay in each frame.
    // The last holds 104 rows: 624 bytes plain against 4+18+104 = 126.
    for (int64_t i = 0; i < n; ++i) h->cell(0, CellKind::String, 0, prefix + std::to_string(i % 3));
    return h;
  };
  Sink s;
  valueEncoder e(1, true, 9, s.writer());
  auto first = batch(3000, "a");
  e.addBatch(first->b);
  EXPECT_EQ(s.bodies.size(), 1u);
  EXPECT_EQ(e.pendingColumnRows(), 952);
  first.reset();  // the pending rows hold copies, not the batch's strings
  auto second = batch(1200, "b");
  e.addBatch(second->b);
  second.reset();
  EXPECT_EQ(e.pendingColumnRows(), 104);
  e.flushColumns();
  ASSERT_EQ(s.bodies.size(), 3u);
  const uint32_t want[] = {2048, 2048, 104};
  for (size_t i = 0; i < 3; ++i) {
    reader r(s.bodies[i]);
    ValueBatch b;
    ASSERT_TRUE(decodeValueBatch(r, b));
    EXPECT_EQ(b.Rows, want[i]);
    EXPECT_EQ(b.Cols[0].Kind, ValueKind::StringDict);
    if (i == 1) {
      // 2,048 = 3*682 + 2, hence the suffix 2. The 952 left-over rows come first in this frame, so
      // the second batch starts at index 952.
      EXPECT_EQ(b.ValueAt(0, 0).String(), "\"a2\"");     // row 2048 of the first batch
      EXPECT_EQ(b.ValueAt(0, 952).String(), "\"b0\"");   // the second batch's first
    }
  }
  EXPECT_EQ(e.RowsAdded(), 4200);
}

TEST(ValueBatch, ColumnTakeRespectsTheBudget) {
  // Rows of about 300 kB: three fit a frame's budget, the fourth does not.
  HandBatch h(1, 5);
  const std::string big(300000, 'q');
  for (int i = 0; i < 5; ++i) h.cell(0, CellKind::String, 0, big);
  Sink s;
  valueEncoder e(1, false, 9, s.writer());
  // Nothing is pending yet, so Bytes is the cost of the range alone. Each row costs 1 + 9 +
  // 300,000 = 300,010; three make 900,030, and a fourth would reach 1,200,040, over the budget of
  // 1,044,435.
  auto t = e.batchTake(h.b, 0);
  EXPECT_EQ(t.End, 3);
  EXPECT_EQ(t.Bytes, 3 * (1 + 300009));
  EXPECT_EQ(e.batchRangeBound(h.b, 0, 2), 2 * (1 + 300009));
  e.addBatch(h.b);
  e.flushColumns();
  ASSERT_EQ(s.bodies.size(), 2u);
  reader r(s.bodies[1]);
  EXPECT_EQ(r.u32(), 2u);

  // A row that alone exceeds the budget is still taken when nothing is pending.
  HandBatch huge(1, 1);
  huge.cell(0, CellKind::String, 0, std::string(1100000, 'z'));
  // This relies on the flushColumns above having emptied the encoder. Taking at least one row then
  // lets a caller that loops over ranges move forward even when a row can't fit.
  EXPECT_EQ(e.batchTake(huge.b, 0).End, 1);
}

// The phases object is declared before the encoder, which keeps a pointer to it, so it is
// destroyed later. A Start that differs from the default value shows that encoding recorded a time
// in it.
TEST(ValueBatch, EncodingIsTimed) {
  collections::QueryPhases ph;
  Sink s;
  valueEncoder e(1, false, 9, s.writer(), &ph);
  e.addRow(std::vector<Value>{I(1)});
  e.flushRows();
  EXPECT_NE(ph.Start, collections::PhaseTime{});
}

}  // namespace
}  // namespace rovel::dbrpc
