/*
 * Checks how Vec keeps rows in its different forms (a state byte with a payload, a raw byte plane,
 * dictionary codes, one constant cell, a two-bit mask) and what survives when one form is turned
 * into another. The tests fill small vectors by hand and read them back through valueData, value
 * or Cell. The order of steps inside a test matters, because conversions such as ensureInts and
 * toMask change the vector in place. The last tests do the same for ListColumn element access and
 * for the strings a VecScratch holds on to.
 */
#include "rovel/collections/vm/vec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rovel/collections/vm/vec_test_source.h"

namespace rovel::vm {
namespace {

// The entries {"b", "A"} sort to A = 0 and b = 1, so code 0 reads "A", while code 2 lies past the
// two entries and reads as an error.
TEST(Vec, CodeRowWithoutDictionaryIsError) {
  auto v = NewVec(2);
  v->St[0] = kStCode;
  v->I[0] = 0;
  EXPECT_TRUE(v->valueData(0).IsError());
  EXPECT_EQ(v->Cell(0).state, kStError);
  testing::SortedDict d({"b", "A"});
  v->Dict = &d;
  EXPECT_EQ(v->valueData(0).String(), "\"A\"");
  v->I[0] = 2;
  EXPECT_TRUE(v->valueData(0).IsError());
}

// The plane is little-endian: FF FF is -1 when signed and 65535 when unsigned, and 02 00 is 2
// either way.
TEST(Vec, RawWidthAndSign) {
  const uint8_t plane[] = {0xFF, 0xFF, 0x02, 0x00};
  auto v = NewVec(2);
  v->Raw = plane;
  v->RawWidth = 2;
  EXPECT_EQ(v->valueData(0).String(), "-1");
  v->RawUnsigned = true;
  EXPECT_EQ(v->valueData(0).String(), "65535");
  EXPECT_EQ(v->Cell(1).bits, 2);
  v->ensureInts();
  EXPECT_TRUE(v->Raw.empty());
  EXPECT_EQ(v->St[0], kStInt);
  EXPECT_EQ(v->I[0], 65535);
  // Odd widths read byte by byte.
  const uint8_t three[] = {0xFE, 0xFF, 0xFF};
  auto t = NewVec(1);
  t->Raw = three;
  t->RawWidth = 3;
  // The bytes give 0xFFFFFE, whose sign has to be extended from bit 23 to reach -2.
  EXPECT_EQ(t->valueData(0).String(), "-2");
}

// A mask has no place for a string, so row 0 turns into an error; NaN counts as true and zero as
// false. Going back gives Boolean cells, so the original real is gone.
TEST(Vec, MaskConversions) {
  auto v = NewColumnVec(5);
  v->SetString(0, "x");
  v->SetReal(1, std::nan(""));
  v->SetInt(2, 0);
  v->St[3] = kStUndef;
  v->St[4] = kStError;
  v->toMask();
  EXPECT_TRUE(v->value(0).IsError());
  EXPECT_EQ(v->value(1).String(), "true");
  EXPECT_EQ(v->value(2).String(), "false");
  EXPECT_TRUE(v->value(3).IsUndefined());
  v->toData();
  EXPECT_EQ(v->St[3], kStUndef);
  EXPECT_EQ(v->St[4], kStError);
  EXPECT_EQ(v->St[1], kStBool);
}

// Integer ones in a raw plane are not Booleans and count as nothing. For the constant, the two
// selection words offer 128 bits but only the 70 rows may count.
TEST(Vec, CountTrue) {
  const uint8_t plane[] = {1, 1, 1};
  auto r = NewVec(3);
  r->Raw = plane;
  r->RawWidth = 1;
  std::vector<uint64_t> all{~uint64_t{0}};
  EXPECT_EQ(r->CountTrue(all), 0);
  auto c = NewColumnVec(70);
  c->Const = true;
  c->SetBool(0, true);
  std::vector<uint64_t> sel{~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(c->CountTrue(sel), 70);
  c->toMask();
  EXPECT_EQ(c->CountTrue(sel), 70);
  EXPECT_FALSE(c->Const);
  sel[1] = 1;
  // All 64 rows of the first word plus row 64 make 65.
  EXPECT_EQ(c->CountTrue(sel), 65);
}

// A negative source row and a list value are both refused, and the target row is left undefined
// rather than keeping its earlier state.
TEST(Vec, CopyElemAndSetValueData) {
  auto a = NewVec(2), b = NewVec(2);
  b->SetString(1, "q");
  EXPECT_FALSE(a->CopyElem(0, b.get(), -1));
  EXPECT_EQ(a->St[0], kStUndef);
  EXPECT_TRUE(a->CopyElem(0, b.get(), 1));
  EXPECT_EQ(a->valueData(0).String(), "\"q\"");
  EXPECT_FALSE(a->setValueData(1, NewListValue({NewIntValue(1)})));
  EXPECT_EQ(a->St[1], kStUndef);
}

// One hundred rows need two 64-bit mask words. Refitting to 50 clears Const but not the cells, so
// a caller must not expect zeroed rows.
TEST(Vec, FitVecAndCopy) {
  std::unique_ptr<Vec> v = NewVec(2);
  fitVec(v, 100);
  EXPECT_EQ(v->n, 100);
  EXPECT_EQ(v->St[99], kStInt);
  EXPECT_EQ(v->Hi.size(), 2u);
  v->Const = true;
  v->SetInt(0, 4);
  fitVec(v, 50);
  EXPECT_FALSE(v->Const);
  EXPECT_EQ(v->I[0], 4);  // contents stay
  auto w = NewColumnVec(50);
  v->Const = true;
  ASSERT_TRUE(copyVec(w.get(), v.get()));
  EXPECT_TRUE(w->Const);
  // Row 49 is answered from row 0 while Const is set; materialize then writes the 4 into every
  // row.
  EXPECT_EQ(w->valueData(49).String(), "4");
  auto x = NewVec(3);
  // Three rows cannot take a copy of fifty, so the lengths have to match.
  EXPECT_FALSE(copyVec(x.get(), v.get()));
  w->materialize();
  EXPECT_EQ(w->I[49], 4);
}

TEST(Vec, MaskStates) {
  EXPECT_EQ(valueToMaskState(Value{}).first, kMaskUndef);
  EXPECT_EQ(valueToMaskState(NewErrorValue()).first, kMaskError);
  EXPECT_EQ(valueToMaskState(NewBoolValue(true)).first, kMaskTrue);
  // An integer has no mask state, not even 1.
  EXPECT_FALSE(valueToMaskState(NewIntValue(1)).second);
}

TEST(ListColumn, Elements) {
  ListColumn c;
  c.N = 2;
  c.Present = {0b01};
  // These are the offsets 0, 2, 2 as four little-endian bytes each: row 0 owns elements 0 and 1,
  // and row 1 is empty.
  c.Offs = {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  c.Kind = 5;
  c.Dict = {"x", "y"};
  c.Codes = {1, 0};
  c.CodeWidth = 1;
  EXPECT_TRUE(c.Has(0));
  EXPECT_FALSE(c.Has(1));
  EXPECT_EQ(c.Bounds(0), std::make_pair(0u, 2u));
  EXPECT_EQ(c.Elem(0).String(), "\"y\"");
  // While Valid was empty, both elements counted as defined; now bit 0 is clear, so element 0 is
  // undefined although its code is still there.
  c.Valid = {0b10};
  EXPECT_TRUE(c.Elem(0).IsUndefined());
  EXPECT_EQ(c.Elem(1).String(), "\"x\"");
  EXPECT_TRUE(c.Elem(5).IsUndefined());
}

TEST(VecScratch, ReleaseDropsStrings) {
  VecScratch s;
  s.reset(2);
  Vec* v = s.push();
  // A string of 100 characters outgrows the usual in-object buffer, so it stands for heap memory
  // that Release has to let go.
  v->SetString(0, std::string(100, 'z'));
  s.Release();
  EXPECT_TRUE(s.stack[0]->S[0].empty());
}

}  // namespace
}  // namespace rovel::vm
