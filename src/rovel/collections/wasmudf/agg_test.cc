/*
 * Exercises WebAssembly aggregates from loading to registration, against a small sum module whose
 * text SumAgg assembles. The guest counts the values that came through the numeric fold in its own
 * state, so one integer result shows both the sum and the path taken. The tests drive accumulators
 * with Add, AddNum, Merge and Result, and compare the aggregate's statistics with the guest calls
 * they expect. Counters accumulate and names stay loaded within a test, so the order of its checks
 * matters.
 */
#include "rovel/collections/wasmudf/agg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/wasm/wat_for_tests.h"

namespace rovel::wasmudf {
namespace {

using wasm::testing::Wat;

// A sum: integers as they are, reals truncated, strings by their length;
// its result adds a million per value that came through the numeric fold.
// A result over a sum of -1 returns status -1.
std::string SumAgg(int init_len = 24, bool fold_num = true, bool merge = true) {
  // The state is three 64-bit words: the sum at 0, the count of values at 8, the count of
  // numeric-fold values at 16. A slot takes 16 bytes, with the tag at 0, a string's length at 4
  // and the payload at 8, hence the shift by 4. $load reads a zero-length state as three zeros,
  // which lets init_len = 0 stand for an empty identity.
  std::string s = R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  (memory (export "memory") 1)
  (func (export "rovel_udaf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udaf_init") (param $out i32) (param $cap i32) (result i32)
    (i64.store (local.get $out) (i64.const 0)) (i64.store offset=8 (local.get $out) (i64.const 0))
    (i64.store offset=16 (local.get $out) (i64.const 0))
    (i32.const )" + std::to_string(init_len) + R"())
  (func $load (param $s i32) (param $len i32) (param $out i32)
    (if (i32.eqz (local.get $len))
      (then (i64.store (local.get $out) (i64.const 0)) (i64.store offset=8 (local.get $out) (i64.const 0))
            (i64.store offset=16 (local.get $out) (i64.const 0)))
      (else (memory.copy (local.get $out) (local.get $s) (i32.const 24)))))
  (func $fold (param $s i32) (param $len i32) (param $v i32) (param $n i32) (param $out i32) (param $num i32) (result i32)
    (local $i i32) (local $slot i32) (local $tag i32) (local $x i64)
    (call $load (local.get $s) (local.get $len) (local.get $out))
    (block $d (loop $l (br_if $d (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $slot (i32.add (local.get $v) (i32.shl (local.get $i) (i32.const 4))))
      (local.set $tag (i32.load (local.get $slot)))
      (local.set $x (i64.load offset=8 (local.get $slot)))
      (if (i32.eq (local.get $tag) (i32.const 4)) (then (local.set $x (i64.trunc_sat_f64_s (f64.reinterpret_i64 (local.get $x))))))
      (if (i32.eq (local.get $tag) (i32.const 5)) (then (local.set $x (i64.extend_i32_u (i32.load offset=4 (local.get $slot))))))
      (if (i32.lt_u (local.get $tag) (i32.const 2)) (then (local.set $x (i64.const 0))))
      (i64.store (local.get $out) (i64.add (i64.load (local.get $out)) (local.get $x)))
      (i64.store offset=8 (local.get $out) (i64.add (i64.load offset=8 (local.get $out)) (i64.const 1)))
      (i64.store offset=16 (local.get $out) (i64.add (i64.load offset=16 (local.get $out)) (i64.extend_i32_u (local.get $num))))
      (local.set $i (i32.add (local.get $i) (i32.const 1))) (br $l)))
    (i32.const 24))
  (func (export "rovel_udaf_fold") (param i32 i32 i32 i32 i32 i32) (result i32)
    (call $fold (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (i32.const 0)))
  (func (export "rovel_udaf_result") (param $s i32) (param $len i32) (param $r i32) (result i32)
    (call $load (local.get $s) (local.get $len) (i32.const 2048))
    (if (i64.eq (i64.load (i32.const 2048)) (i64.const -1)) (then (return (i32.const -1))))
    (i32.store (local.get $r) (i32.const 3))
    (i64.store offset=8 (local.get $r) (i64.add (i64.load (i32.const 2048)) (i64.mul (i64.load (i32.const 2064)) (i64.const 1000000))))
    (i32.const 0))
)";
  // Both folds share $fold and differ in its last argument, 0 or 1, which is added to the third
  // state word for each value.
  if (fold_num)
    s += R"((func (export "rovel_udaf_fold_num") (param i32 i32 i32 i32 i32 i32) (result i32)
    (call $fold (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (i32.const 1))))";
  // The second state goes to scratch memory at 1024, since out already holds the first; 1032 and
  // 1040 are its other two words.
  if (merge)
    s += R"((func (export "rovel_udaf_merge") (param $a i32) (param $al i32) (param $b i32) (param $bl i32) (param $out i32) (param $cap i32) (result i32)
    (call $load (local.get $a) (local.get $al) (local.get $out))
    (call $load (local.get $b) (local.get $bl) (i32.const 1024))
    (i64.store (local.get $out) (i64.add (i64.load (local.get $out)) (i64.load (i32.const 1024))))
    (i64.store offset=8 (local.get $out) (i64.add (i64.load offset=8 (local.get $out)) (i64.load (i32.const 1032))))
    (i64.store offset=16 (local.get $out) (i64.add (i64.load offset=16 (local.get $out)) (i64.load (i32.const 1040))))
    (i32.const 24)))";
  return s + ")";
}

std::shared_ptr<Loader> NewLoader(Options o) {
  auto l = Loader::New(base::Context::Background(), std::move(o));
  EXPECT_TRUE(l.has_value());
  return *l;
}

// The reason of the AggError that f raises, or None.
template <class F>
Reason Raised(F f, std::string* text = nullptr) {
  // Only AggError is caught, so another exception type leaves the helper and fails the test. text
  // is written only when something was raised; otherwise it keeps its former content.
  try {
    f();
  } catch (const AggError& e) {
    if (text) *text = e.what();
    return e.GetReason();
  }
  return Reason::None;
}

TEST(WasmAggregate, LoadChecks) {
  std::vector<Reason> seen;
  Options o;
  o.OnFailure = [&](std::string_view, Reason r, const std::optional<base::Error>&) { seen.push_back(r); };
  auto loader = NewLoader(o);
  const auto ctx = base::Context::Background();
  auto nomerge = loader->LoadAggregate(ctx, "m", Wat(SumAgg(24, true, false)));
  ASSERT_FALSE(nomerge.has_value());
  EXPECT_EQ(nomerge.error().message(), "wasmudf: m: no exported function \"rovel_udaf_merge\"");
  // The guest's init claims 20000 bytes of state. The failure shows up at load, so loading has to
  // run init; the message nests the full AggError text after the loader's own prefix.
  auto big = loader->LoadAggregate(ctx, "big", Wat(SumAgg(20'000)));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "wasmudf: big: wasmudf: aggregate big: rovel_udaf_init: aggregate state does not fit");
  // One entry only: the missing export above was an error to the caller but no failure report.
  EXPECT_EQ(seen, std::vector<Reason>{Reason::StateDoesNotFit});
  EXPECT_EQ(loader->LookupAggregate("big"), nullptr);
  auto fn = Wat(R"((module (memory (export "memory") 1)
    (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
    (func (export "rovel_udf_call") (param i32 i32 i32) (result i32) i32.const 0)))");
  auto notagg = loader->LoadAggregate(ctx, "f", fn);
  ASSERT_FALSE(notagg.has_value());
  EXPECT_EQ(notagg.error().message(), "wasmudf: f: no exported function \"rovel_udaf_abi_version\"");
  // Functions and aggregates have name spaces of their own.
  EXPECT_TRUE(loader->Load(ctx, "same", 0, 1, fn).has_value());
  EXPECT_TRUE(loader->LoadAggregate(ctx, "same", Wat(SumAgg())).has_value());
  auto again = loader->LoadAggregate(ctx, "same", Wat(SumAgg()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "wasmudf: aggregate same is already loaded");
  EXPECT_EQ(loader->LoadAggregate(ctx, "", Wat(SumAgg())).error().message(), "wasmudf: empty aggregate name");
}

TEST(WasmAggregate, Accumulators) {
  Options o;
  o.AggBatch = 4;
  o.RegionBytes = 1'000;
  auto loader = NewLoader(o);
  const auto ctx = base::Context::Background();
  auto a = loader->LoadAggregate(ctx, "sum", Wat(SumAgg()));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE((*a)->Columnar());
  auto agg = (*a)->Aggregate();

  // AggBatch values fold nothing; the next one folds them in one call.
  auto acc = agg->NewAccumulator();
  for (int i = 1; i <= 4; ++i) acc->Add(NewIntValue(i));
  EXPECT_EQ((*a)->GetStats().Folds, 0u);
  acc->Add(NewIntValue(5));
  EXPECT_EQ((*a)->GetStats().Folds, 1u);
  // Result folds what is pending first: 1+2+3+4 = 10 came from the first fold, and the waiting 5
  // makes 15 in the second.
  EXPECT_EQ(acc->Result().intVal, 15);
  EXPECT_EQ(acc->Result().intVal, 15);
  AggStats s = (*a)->GetStats();
  EXPECT_EQ(s.Folds, 2u);
  EXPECT_EQ(s.Results, 1u);  // the second came from the cache
  EXPECT_EQ(s.Values, 5u);
  // A new value must drop the cached result. The guest truncates 2.9 to 2, so 15 becomes 17 and a
  // second guest result call is counted.
  acc->Add(NewRealValue(2.9));
  EXPECT_EQ(acc->Result().intVal, 17);
  EXPECT_EQ((*a)->GetStats().Results, 2u);

  // Generic and numeric values never share a fold.
  auto mixed = agg->NewAccumulator();
  auto* col = dynamic_cast<collections::ColumnAccumulator*>(mixed.get());
  ASSERT_NE(col, nullptr);
  uint64_t folds = (*a)->GetStats().Folds;
  mixed->Add(NewIntValue(1));
  mixed->Add(NewStringValue("abc"));
  col->AddNum({0, 10, 0});
  col->AddNum({2.5, 0, 1});
  // The 1, the string's length 3, the 10 and the truncated 2 make 16; two numeric values add two
  // million. Four values would fit a single batch of 4, so exactly two more folds prove the split
  // by kind.
  EXPECT_EQ(mixed->Result().intVal, 1 + 3 + 10 + 2 + 2'000'000);
  EXPECT_EQ((*a)->GetStats().Folds, folds + 2);

  // Merging two accumulators of the aggregate.
  auto left = agg->NewAccumulator(), right = agg->NewAccumulator();
  for (int i = 1; i <= 5; ++i) left->Add(NewIntValue(i));
  for (int i = 6; i <= 10; ++i) right->Add(NewIntValue(i));
  // Both sides still hold one unfolded value here, 5 and 10, and neither may be lost: 15 + 40 =
  // 55. The right side keeps its own result of 40.
  left->Merge(*right);
  EXPECT_EQ(left->Result().intVal, 55);
  EXPECT_EQ(right->Result().intVal, 40);

  // Failures raised, with their reasons.
  auto other = loader->LoadAggregate(ctx, "other", Wat(SumAgg(0)));
  ASSERT_TRUE(other.has_value());
  auto foreign = (*other)->Aggregate()->NewAccumulator();
  EXPECT_EQ(foreign->Result().Type(), ValueType::Integer);  // an empty identity state works
  auto acc2 = agg->NewAccumulator();
  std::string text;
  // States are opaque bytes, and both guests use the same layout, so the host has to refuse by the
  // aggregate and not by the content.
  EXPECT_EQ(Raised([&] { acc2->Merge(*foreign); }, &text), Reason::GuestStatus);
  EXPECT_EQ(text, "wasmudf: aggregate sum: rovel_udaf_merge: guest status: merged with an accumulator from another aggregate");
  EXPECT_EQ(Raised([&] { acc2->Add(NewListValue({NewIntValue(1)})); }), Reason::UnsupportedArgument);
  EXPECT_EQ(Raised([&] { acc2->Add(NewStringValue(std::string(1'000, 'x'))); }), Reason::None);
  EXPECT_EQ(Raised([&] { acc2->Add(NewStringValue(std::string(1'001, 'x'))); }, &text), Reason::ArgumentsTooLarge);
  EXPECT_EQ(text, "wasmudf: aggregate sum: rovel_udaf_fold: arguments too large: one string is larger than the whole value arena");
  // None of the three refused operations left a trace in the accumulator: only the string of 1000
  // bytes counts.
  EXPECT_EQ(acc2->Result().intVal, 1'000);
  auto neg = agg->NewAccumulator();
  neg->Add(NewIntValue(-1));
  // The status is an i32 printed as unsigned, so the guest's -1 reads as 2^32 - 1 = 4294967295.
  EXPECT_EQ(Raised([&] { neg->Result(); }, &text), Reason::GuestStatus);
  EXPECT_EQ(text, "wasmudf: aggregate sum: rovel_udaf_result: guest status: guest returned status 4294967295");
  s = (*a)->GetStats();
  // The foreign merge, the list, the oversized string and the failed result; the first and the
  // last carry GuestStatus.
  EXPECT_EQ(s.Failures, 4u);
  EXPECT_EQ(s.ByReason[Reason::GuestStatus], 2u);
}

TEST(WasmAggregate, RegisterAggregateWith) {
  struct Fake : AggregateRegistry {
    std::vector<std::string> names;
    base::Status RegisterAggregate(std::string_view name, collections::AggregatePtr agg) override {
      if (name == "taken") return std::unexpected(base::Error::New("already there"));
      names.emplace_back(name);
      auto acc = agg->NewAccumulator();
      acc->Add(NewIntValue(7));
      EXPECT_EQ(acc->Result().intVal, 7);
      return {};
    }
  } reg;
  auto loader = NewLoader({});
  auto ok = RegisterAggregateWith(base::Context::Background(), *loader, reg, "s", Wat(SumAgg()), {});
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_EQ(reg.names, std::vector<std::string>{"s"});
  auto taken = RegisterAggregateWith(base::Context::Background(), *loader, reg, "taken", Wat(SumAgg()), {});
  ASSERT_FALSE(taken.status.has_value());
  EXPECT_EQ(taken.status.error().message(), "wasmudf: registering aggregate taken: already there");
  // A refusal by the registry does not unload the aggregate: the loader still knows the name.
  EXPECT_NE(loader->LookupAggregate("taken"), nullptr);
}

}  // namespace
}  // namespace rovel::wasmudf
