/*
 * Checks values through their public interface: accessors, display text, footprints, lazy
 * evaluation, string sharing and capture. Lazy lists come from evaluated expressions and record
 * attributes, materialized ones from NewListValue, and a counting function shows when elements are
 * really evaluated. That counter and the value size limit are shared by the whole process, so
 * counts are compared with an earlier reading and the limit is put back after use.
 */
#include "rovel/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rovel/evaluator.h"
#include "rovel/functions.h"
#include "rovel/limits.h"
#include "rovel/record.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::Eval;
using testing::Record;
using testing::Show;

// With 64-bit pointers the kind and the payload take 8 bytes each and the shared_ptr two pointers,
// 32 bytes in all. Adding a field to Value stops the build here.
static_assert(sizeof(Value) == 4 * sizeof(void*), "a value is four machine words");

// Each kind is passed to the accessors that do not fit it, which pins the error messages word for
// word. The loop skips the accessor that fits, because a result holding a value has no error to
// read.
TEST(ValueAccessors, KindsAndMessages) {
  const Value all[] = {NewUndefinedValue(), NewErrorValue(),  NewBoolValue(true),
                       NewIntValue(3),      NewRealValue(2.5), NewStringValue("s"),
                       NewListValue({}),    NewRovelValue(Rovel::New())};
  for (const Value& v : all) {
    SCOPED_TRACE(v.String());
    // The predicates add up as integers, so a sum of 1 means exactly one of them holds. IsNumber
    // stays out of the sum because it overlaps IsInteger and IsReal.
    int kinds = v.IsUndefined() + v.IsError() + v.IsBool() + v.IsInteger() + v.IsReal() + v.IsString() +
                v.IsList() + v.IsRovel();
    EXPECT_EQ(kinds, 1);
    EXPECT_EQ(v.IsNumber(), v.IsInteger() || v.IsReal());
    if (!v.IsBool()) {
      EXPECT_EQ(v.BoolValue().error().message(), "value is not a boolean");
    }
    if (!v.IsInteger()) {
      EXPECT_EQ(v.IntValue().error().message(), "value is not an integer");
    }
    if (!v.IsReal()) {
      EXPECT_EQ(v.RealValue().error().message(), "value is not a real");
    }
    if (!v.IsNumber()) {
      EXPECT_EQ(v.NumberValue().error().message(), "value is not a number");
    }
    if (!v.IsString()) {
      EXPECT_EQ(v.StringValue().error().message(), "value is not a string");
    }
    if (!v.IsList()) {
      EXPECT_EQ(v.ListValue().error().message(), "value is not a list");
    }
    if (!v.IsRovel()) {
      EXPECT_EQ(v.RovelValue().error().message(), "value is not a Rovel");
    }
  }
  EXPECT_EQ(*NewIntValue(3).NumberValue(), 3.0);
  EXPECT_EQ(*NewBoolValue(true).BoolValue(), true);
  EXPECT_EQ(*NewStringValue("abc").StringValue(), "abc");
  // A record value without a record gives a successful result holding a null pointer, so callers
  // have to test the pointer as well as the result.
  EXPECT_EQ(*NewRovelValue(nullptr).RovelValue(), nullptr);
  Value undef = NewUndefinedValue();
  EXPECT_EQ(undef.valueType, ValueType::Undefined);
  EXPECT_EQ(undef.intVal, 0);
  EXPECT_EQ(undef.ref, nullptr);
}

// Reals switch to exponent form somewhere above 100000 and below 0.0001, with at least two
// exponent digits. In the escaped string the valid UTF-8 pair C3 A9 passes through unchanged,
// while the lone FF turns into a hex escape. Kind code 9 matches no enumerator and stands for
// values built field by field.
TEST(ValueText, DisplayText) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {NewListValue({NewIntValue(1), NewStringValue("a"), NewListValue({NewIntValue(2), NewIntValue(3)})}),
       "[1 \"a\" [2 3]]"},
      {NewListValue({}), "[]"},
      {NewRealValue(1e6), "1e+06"},
      {NewRealValue(100000.0), "100000"},
      {NewRealValue(0.00001), "1e-05"},
      {NewRealValue(0.0001), "0.0001"},
      {NewRealValue(2.0), "2"},
      {NewRealValue(123456.7), "123456.7"},
      {NewRealValue(1.5e-7), "1.5e-07"},
      {NewRealValue(1e100), "1e+100"},
      {NewRealValue(-0.0), "-0"},
      {NewRealValue(std::numeric_limits<double>::infinity()), "+Inf"},
      {NewRealValue(-std::numeric_limits<double>::infinity()), "-Inf"},
      {NewRealValue(std::nan("")), "NaN"},
      {NewIntValue(-42), "-42"},
      {NewBoolValue(false), "false"},
      {NewStringValue(std::string("q\"b\\\a\x01\x7f\t\xC3\xA9\xFF", 11)), "\"q\\\"b\\\\\\a\\x01\\x7f\\t\xC3\xA9\\xff\""},
      {NewRovelValue(nullptr), "[]"},
      {Value{static_cast<ValueType>(9), 0, nullptr}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want);
  // The attributes print as a, b although they were written b, ClaimId, a. The private ClaimId is
  // dropped, and b shows its expression in parentheses instead of the result 3.
  auto r = Record("[b = 1 + 2; ClaimId = \"secret\"; a = \"x\"]");
  EXPECT_EQ(NewRovelValue(r).String(), "[a = \"x\"; b = (1 + 2)]");
}

TEST(ValueLists, LengthsAndFootprints) {
  EXPECT_EQ(Eval("{}").ListLen(), 0);
  EXPECT_EQ(Eval("{}").Footprint(), 8);
  EXPECT_EQ(NewStringValue("abc").ListLen(), 0);
  EXPECT_EQ(Eval("{1, 2, 3}").ListLen(), 3);
  // The total is 24. A materialized list of the same elements would count the string as 4 + 8 and
  // reach 28.
  EXPECT_EQ(Eval("{1, \"abcd\"}").Footprint(), 8 + 2 * 8);  // lazy: 8 per expression
  Value m = NewListValue({NewIntValue(1), NewStringValue("abcd"), NewListValue({NewIntValue(1)})});
  // The terms are the list itself, the integer, the string (4 + 8) and the nested list (8 + 8), 44
  // in all.
  EXPECT_EQ(m.Footprint(), 8 + 8 + 12 + 16);
  EXPECT_EQ(m.Footprint(), 8 + 8 + 12 + 16);  // cached
  EXPECT_EQ(NewStringValue("").Footprint(), 8);
  EXPECT_EQ(NewIntValue(1).Footprint(), 8);
  EXPECT_EQ(NewRovelValue(nullptr).Footprint(), 8);
  // A record counts its private attributes too.
  auto r = Record("[ClaimId = \"x\"]");
  EXPECT_EQ(r->String(), "[]");
  // The full text has 15 characters, so the footprint is 23, although String() shows just the two
  // brackets.
  EXPECT_EQ(NewRovelValue(r).Footprint(), static_cast<int64_t>(std::string("[ClaimId = \"x\"]").size()) + 8);
  // Plain signed arithmetic would overflow in both calls, which is undefined behavior; the helpers
  // stay at the maximum instead.
  EXPECT_EQ(satAdd(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(satMul(std::numeric_limits<int64_t>::max(), 8), std::numeric_limits<int64_t>::max());
}

// A process-wide counter of calls of a user function, to see what is evaluated.
std::atomic<int> gTicks{0};

// The static local runs the registration once per process, however many tests call this and in
// whichever order. The registered function takes no arguments and returns the count after its own
// increment.
void RegisterTick() {
  static bool once = [] {
    auto st = RegisterFunction("valueTestTick", 0, 0, [](std::span<const Value>) {
      gTicks++;
      return NewIntValue(gTicks.load());
    });
    EXPECT_TRUE(st.has_value());
    return true;
  }();
  (void)once;
}

TEST(ValueLists, LazyElementsAreEvaluatedOnEachRequest) {
  RegisterTick();
  // The attribute c refers to itself, so its element turns into an error while its neighbors still
  // evaluate.
  auto r = Record("[a = 1; c = c; l = {a, c, valueTestTick()}]");
  Value l = r->EvaluateAttr("l");
  ASSERT_TRUE(l.IsList());
  EXPECT_TRUE(l.listData()->IsLazy());
  // Read after the list was made, so the difference below counts just the two ListValue calls, one
  // tick each.
  int before = gTicks.load();
  auto elems = l.ListValue();
  ASSERT_TRUE(elems.has_value());
  ASSERT_EQ(elems->size(), 3u);
  EXPECT_EQ(Show((*elems)[0]), "1");
  EXPECT_TRUE((*elems)[1].IsError());  // the cyclic element alone
  EXPECT_TRUE(l.ListValue().has_value());
  EXPECT_EQ(gTicks.load(), before + 2);
  // The list keeps its scope alive.
  std::weak_ptr<Rovel> weak = r;
  r.reset();
  // The list owns a reference to its scope, so the record outlives the last handle held by the
  // test.
  EXPECT_FALSE(weak.expired());
  // Show evaluates the elements once more, so the expected text holds the next count: with the
  // counter at 2 it is "[1 error 3]".
  std::string want = "[1 error " + std::to_string(gTicks.load() + 1) + "]";
  EXPECT_EQ(Show(l), want);
}

TEST(ValueStrings, SharedWithTheirLiteral) {
  auto r = Record("[s = \"hello world, this is long\"]");
  ast::ExprPtr lit = r->lookupInternal("s");
  Value v = r->EvaluateAttr("s");
  // Equal addresses, not merely equal text, prove that the bytes were not copied out of the
  // literal node.
  EXPECT_EQ(v.StringView().data(), ast::As<ast::StringLiteral>(*lit).Value.data());
  EXPECT_EQ(v.intVal, 25);
  Value copy = v;
  r.reset();
  lit.reset();
  // The record and the node handle are gone by now; the bytes stay readable because the value's
  // reference keeps their owner alive.
  EXPECT_EQ(copy.StringView(), "hello world, this is long");
}

TEST(ValueCapture, DetachesLazyLists) {
  RegisterTick();
  Evaluator ev;
  // Scalars and records are returned as they are.
  auto rec = Record("[a = 1]");
  for (const Value& v : {NewStringValue("s"), NewIntValue(1), NewRovelValue(rec)}) {
    CaptureResult c = ev.Capture(v, 100, 1000);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.value.ref, v.ref);
  }
  // The record text has 7 characters and its footprint adds 8; 15 / 64 is 0 in integer division,
  // so a small record costs no work.
  EXPECT_EQ(ev.Capture(NewRovelValue(rec), 100, 1000).work, (8 + 7) / 64);

  // A lazy list with more elements than the work budget fails before any element.
  Value lazy = Eval("{valueTestTick(), valueTestTick(), valueTestTick()}");
  int before = gTicks.load();
  CaptureResult small = ev.Capture(lazy, 2, 1000);
  EXPECT_FALSE(small.ok);
  EXPECT_TRUE(small.value.IsError());
  EXPECT_EQ(gTicks.load(), before);

  // Element footprints beyond the byte limit fail.
  Value big = NewListValue({NewStringValue(std::string(100, 'x')), NewStringValue(std::string(100, 'y'))});
  Value wrapped = Eval("{1, 2}");
  // The first list measures 8 + 108 + 108 = 224 bytes and the second 24, so with 8 for the outer
  // list the total is 256. That fits into 400 but not into 200.
  EXPECT_TRUE(ev.Capture(NewListValue({big, wrapped}), 1000, 400).ok);
  EXPECT_FALSE(ev.Capture(NewListValue({big, wrapped}), 1000, 200).ok);

  // A successful capture has no lazy list inside, shares strings, and captures a list
  // reached twice only once.
  auto scope = Record("[x = \"abc\"]");
  Value inner = Expr(testing::ParseE("{x, 2}")).Eval(scope.get());
  Value outer = NewListValue({inner, inner, NewStringValue("s")});
  CaptureResult c = ev.Capture(outer, 1000, 1000);
  ASSERT_TRUE(c.ok);
  // Three outer elements plus the two of the inner list, which is charged once although it appears
  // twice.
  EXPECT_EQ(c.work, 3 + 2);
  const ListData* d = c.value.listData();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->captured());
  EXPECT_FALSE(d->vals[0].listData()->IsLazy());
  EXPECT_EQ(d->vals[0].ref, d->vals[1].ref);
  EXPECT_EQ(d->vals[2].ref, outer.listData()->vals[2].ref);
  EXPECT_EQ(Show(c.value), "[[\"abc\" 2] [\"abc\" 2] \"s\"]");
  // Footprints count the shared inner list at each place it appears: 8 + 2 * 27 + 9 = 71, where 11
  // is the string "abc" and 9 the string "s".
  EXPECT_EQ(c.value.Footprint(), 8 + 2 * (8 + 11 + 8) + 9);
  // Capturing a captured value is free.
  CaptureResult again = ev.Capture(c.value, 0, 1000);
  EXPECT_TRUE(again.ok);
  // A work budget of 0 is enough, since nothing lazy is left inside and the same list comes back.
  EXPECT_EQ(again.value.ref, c.value.ref);
}

// Lists built by the host may nest without bound: printing, measuring and releasing
// them must not recurse; capture refuses them.
TEST(ValueText, ListsHoldingThemselvesAreCut) {
  // The limit is process-wide. A small one keeps the text bound at 4 * 4096 = 16384 bytes, so the
  // doubling lists are cut early.
  SetMaxValueBytes(1 << 12);
  const size_t bound = Value::ListTextBound();
  EXPECT_EQ(bound, size_t{4} << 12);
  // { f, f } in f: each level doubles the text down to the depth limit.
  for (const char* rec : {"[f = {f, f}]", "[f = {1, {f}, f, \"x\"}]", "[f = {g, g}; g = {f, 2}]"}) {
    const std::string text = Record(rec)->EvaluateAttr("f").String();
    // The 3 extra bytes are the closing dots, which come on top of the bound.
    EXPECT_EQ(text.size(), bound + 3) << rec;
    EXPECT_EQ(text.substr(text.size() - 3), "...") << rec;
  }
  // One self-reference nests only down to the depth limit; a long flat list is cut
  // too; shorter texts are whole.
  EXPECT_LE(Record("[f = {f}]")->EvaluateAttr("f").String().size(), bound + 3);
  std::vector<Value> many(bound, NewIntValue(1));
  EXPECT_EQ(NewListValue(std::vector<Value>(many)).String().size(), bound + 3);
  // A list of n one-digit numbers prints as 2n + 1 characters: n digits, n - 1 spaces and two
  // brackets. With n = 8191 that is 16383, one below the bound, so nothing is cut.
  many.resize(bound / 2 - 1);
  EXPECT_EQ(NewListValue(std::move(many)).String().size(), bound - 1);
  // The checks above are EXPECTs, so a failing one still reaches this reset. A limit left at 4096
  // would also cut the 400001 characters that the deep list test expects.
  SetMaxValueBytes(kDefaultMaxValueBytes);
  EXPECT_EQ(Record("[f = {{1, 2}, \"a\"}]")->EvaluateAttr("f").String(), "[[1 2] \"a\"]");
}

TEST(ValueLists, DeepHostListsNeedNoDeepStack) {
  constexpr int kDepth = 200000;
  Value v = NewIntValue(7);
  for (int i = 0; i < kDepth; i++) v = NewListValue({std::move(v)});
  std::string text = v.String();
  EXPECT_EQ(text.size(), 2u * kDepth + 1);
  // Each of the 200000 lists adds 8 and the innermost integer another 8, giving 1600008.
  EXPECT_EQ(v.Footprint(), 8 * static_cast<int64_t>(kDepth) + 8);
  Evaluator ev;
  CaptureResult c = ev.Capture(v, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(c.ok);  // nothing lazy inside: shared as it is
  // The deep branch holds nothing lazy, so the capture succeeds despite its depth; the lazy
  // sibling is what makes the outer list need capturing.
  Value lazyInside = NewListValue({v, Eval("{1}")});
  EXPECT_TRUE(ev.Capture(lazyInside, 1 << 30, 1LL << 40).ok);
  Value deepLazy = Eval("{1}");
  // Here the lazy list lies at the very bottom, below 200000 levels. The capture is refused even
  // with unlimited work and bytes, so depth alone is the reason.
  for (int i = 0; i < kDepth; i++) deepLazy = NewListValue({std::move(deepLazy)});
  EXPECT_FALSE(ev.Capture(deepLazy, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()).ok);
}

}  // namespace
}  // namespace rovel
