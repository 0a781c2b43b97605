// Counting the rows of 64K-row batches that match a predicate, three ways: through
// the vector engine and its wide kernels (on a 2-byte raw plane; as a code interval
// on a dictionary column), through the scalar forms on the same columns, and row by
// row with the compiled Matcher over the same rows as encoded records (its fastest
// path) and as trees. Predicates: `x < 1000` over a signed 2-byte plane,
// `owner == "alice"` over a dictionary-coded string column. rows_per_s is the figure
// to compare; the VecEval runs include the in-memory test source's column load.
// Control flow and lists, beside the row Matcher on the same records:
// `x < 0 ? x > -1000 : owner == "alice"` (a ternary blended row by row) and
// `member(7, tags)` over an integer list attribute (a fused list function).
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/simd_compare.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/vm/vec_test_source.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/operators.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

namespace vm = rovel::vm;
constexpr int64_t kRows = 64 * 1024;
constexpr int64_t kLimit = 1000;
const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi",
                               "ivan", "judy", "mallory", "niaj", "olivia", "peggy", "rupert", "sybil"};

struct Batch {
  std::vector<int64_t> x;
  std::vector<std::string> owner;
  std::vector<rovel::Value> tags;  // integer lists of 0 to 7 elements
  std::vector<uint8_t> plane;  // x as signed 16-bit little-endian
  vm::testing::MemSource src{kRows};
  std::vector<std::string> encoded;
  std::vector<std::shared_ptr<rovel::Rovel>> trees;
};

const Batch& Data() {
  static const Batch* b = [] {
    auto* d = new Batch;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> xs(-32768, 32767), os(0, 15), ts(0, 31), tn(0, 7);
    rovel::wire::HotNameSet hot{"x", "owner", "tags"};
    for (int64_t i = 0; i < kRows; i++) {
      d->x.push_back(xs(rng));
      d->owner.push_back(kOwners[os(rng)]);
      std::vector<rovel::Value> tv;
      for (int k = tn(rng); k > 0; k--) tv.push_back(rovel::NewIntValue(ts(rng)));
      d->tags.push_back(rovel::NewListValue(std::move(tv)));
      auto rec = rovel::Rovel::New();
      rec->InsertAttr("x", d->x.back());
      rec->InsertAttrString("owner", d->owner.back());
      rec->InsertValue("tags", d->tags.back());
      std::string enc;
      if (!rovel::wire::EncodeInlineWithHot(enc, rec->AST().get(), &hot)) std::abort();
      d->encoded.push_back(std::move(enc));
      d->trees.push_back(std::move(rec));
    }
    d->src.raw("x", d->x, 2, false);
    d->src.dict("owner", d->owner);
    d->src.list("tags", d->tags, 0);
    d->plane = d->src.column("x")->plane;
    return d;
  }();
  return *b;
}

void Report(benchmark::State& state, int64_t matched) {
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

int64_t Count(const std::vector<uint64_t>& mask) {
  int64_t c = 0;
  for (uint64_t w : mask) c += std::popcount(w);
  return c;
}

// The wide kernel on the plane, in place.
void BM_PlaneLess_Simd(benchmark::State& state) {
  const Batch& d = Data();
  std::vector<uint64_t> mask(static_cast<size_t>(vm::MaskWords(kRows)));
  int64_t matched = 0;
  for (auto _ : state) {
    if (!vm::CompareRawPlane("<", d.plane, 2, false, kLimit, kRows, mask)) {
      state.SkipWithError("no wide kernel on this processor");
      return;
    }
    matched = Count(mask);
    benchmark::DoNotOptimize(matched);
  }
  state.SetLabel(vm::simdTargetName());
  Report(state, matched);
}

// The same kernel restricted to its 256-bit form, as on a processor without AVX-512.
void BM_PlaneLess_SimdAVX2(benchmark::State& state) {
  hwy::SetSupportedTargetsForTest(HWY_AVX2);
  vm::simdRedetect();
  BM_PlaneLess_Simd(state);
  hwy::SetSupportedTargetsForTest(0);
  vm::simdRedetect();
}

// A predicate through the vector engine: column load, constant, comparison, count.
void CountVec(benchmark::State& state, const char* text) {
  Batch& d = const_cast<Batch&>(Data());
  auto q = vm::Parse(text);
  vm::VecScratch scratch;
  const std::vector<uint64_t> all(static_cast<size_t>(vm::MaskWords(kRows)), ~uint64_t{0});
  int64_t matched = 0;
  for (auto _ : state) {
    auto [v, ok] = vm::VecEval(**q, &d.src, kRows, &scratch);
    if (!ok) {
      state.SkipWithError("vector engine gave up");
      return;
    }
    matched = v->CountTrue(all);
    benchmark::DoNotOptimize(matched);
  }
  Report(state, matched);
}

void BM_PlaneLess_VecEval(benchmark::State& state) { CountVec(state, "x < 1000"); }

// The scalar form over the same plane.
void BM_PlaneLess_Scalar(benchmark::State& state) {
  const Batch& d = Data();
  std::vector<uint64_t> mask(static_cast<size_t>(vm::MaskWords(kRows)));
  int64_t matched = 0;
  for (auto _ : state) {
    vm::scalarBaseMaskRaw(vm::kBaseLess, d.plane.data(), 2, false, kLimit, kRows, mask.data());
    matched = Count(mask);
    benchmark::DoNotOptimize(matched);
  }
  Report(state, matched);
}

// The scalar form over the integers widened to 64 bits.
void BM_PlaneLess_ScalarInts(benchmark::State& state) {
  const Batch& d = Data();
  std::vector<uint64_t> mask(static_cast<size_t>(vm::MaskWords(kRows)));
  int64_t matched = 0;
  for (auto _ : state) {
    vm::CompareIntsPlane("<", d.x, kLimit, kRows, mask);
    matched = Count(mask);
    benchmark::DoNotOptimize(matched);
  }
  Report(state, matched);
}

void MatchEncoded(benchmark::State& state, const char* text) {
  const Batch& d = Data();
  auto q = vm::Parse(text);
  vm::Matcher m = (*q)->Matcher();
  int64_t matched = 0, fell = 0;
  for (auto _ : state) {
    matched = fell = 0;
    for (const std::string& rec : d.encoded) {
      vm::EncodedMatch r = m.MatchEncoded(rec);
      matched += r.matched;
      fell += r.fellBack;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["fell_back"] = static_cast<double>(fell);
  Report(state, matched);
}

void MatchTrees(benchmark::State& state, const char* text) {
  const Batch& d = Data();
  auto q = vm::Parse(text);
  vm::Matcher m = (*q)->Matcher();
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& r : d.trees) matched += m.Matches(r.get());
    benchmark::DoNotOptimize(matched);
  }
  Report(state, matched);
}

void BM_PlaneLess_MatcherEncoded(benchmark::State& state) { MatchEncoded(state, "x < 1000"); }
void BM_PlaneLess_MatcherTrees(benchmark::State& state) { MatchTrees(state, "x < 1000"); }

// Dictionary string equality through the vector engine: one range search, then a
// code range test per row.
void BM_DictEq_VecEval(benchmark::State& state) { CountVec(state, "owner == \"alice\""); }

// What the test source costs alone: the codes copied into the batch's column.
void BM_DictEq_LoadOnly(benchmark::State& state) {
  Batch& d = const_cast<Batch&>(Data());
  std::unique_ptr<vm::Vec> v = vm::NewColumnVec(kRows);
  for (auto _ : state) {
    if (!d.src.LoadColumn("owner", rovel::ast::ScopeNone, v.get())) std::abort();
    benchmark::DoNotOptimize(v->I.data());
  }
  Report(state, 0);
}

// The code interval test alone on the batch's codes ("alice" is one code), by the
// wide kernel and by its scalar form.
void CodesInterval(benchmark::State& state, bool wide) {
  const Batch& d = Data();
  const vm::testing::Column* c = d.src.column("owner");
  std::vector<int64_t> codes;
  for (const rovel::Value& v : c->rows) codes.push_back(v.intVal);
  rovel::vm::DictRange r = c->dict->Range("alice");
  if (!wide) {
    hwy::SetSupportedTargetsForTest(HWY_SSE4);
    vm::simdRedetect();
  }
  std::vector<uint64_t> mask(static_cast<size_t>(vm::MaskWords(kRows)));
  int64_t matched = 0;
  for (auto _ : state) {
    vm::codesInRange(codes.data(), kRows, r.lo, r.hi, mask.data());
    matched = Count(mask);
    benchmark::DoNotOptimize(matched);
  }
  hwy::SetSupportedTargetsForTest(0);
  vm::simdRedetect();
  Report(state, matched);
}
void BM_DictEq_CodesSimd(benchmark::State& state) { CodesInterval(state, true); }
void BM_DictEq_CodesScalar(benchmark::State& state) { CodesInterval(state, false); }

// Scalar: every row's code resolved and its string compared, as a column without the
// range search would.
void BM_DictEq_Scalar(benchmark::State& state) {
  const Batch& d = Data();
  const vm::testing::Column* c = d.src.column("owner");
  std::vector<int64_t> codes;
  for (const rovel::Value& v : c->rows) codes.push_back(v.intVal);
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (int64_t code : codes) matched += rovel::CompareStringsFold(c->dict->At(code).first, "alice") == 0;
    benchmark::DoNotOptimize(matched);
  }
  Report(state, matched);
}

void BM_DictEq_MatcherEncoded(benchmark::State& state) { MatchEncoded(state, "owner == \"alice\""); }
void BM_DictEq_MatcherTrees(benchmark::State& state) { MatchTrees(state, "owner == \"alice\""); }

constexpr const char* kTernary = "x < 0 ? x > -1000 : owner == \"alice\"";
void BM_Ternary_VecEval(benchmark::State& state) { CountVec(state, kTernary); }
void BM_Ternary_MatcherEncoded(benchmark::State& state) { MatchEncoded(state, kTernary); }
void BM_Ternary_MatcherTrees(benchmark::State& state) { MatchTrees(state, kTernary); }

constexpr const char* kListMember = "member(7, tags)";
void BM_ListMember_VecEval(benchmark::State& state) { CountVec(state, kListMember); }
void BM_ListMember_MatcherEncoded(benchmark::State& state) { MatchEncoded(state, kListMember); }
void BM_ListMember_MatcherTrees(benchmark::State& state) { MatchTrees(state, kListMember); }

BENCHMARK(BM_PlaneLess_Simd);
BENCHMARK(BM_PlaneLess_SimdAVX2);
BENCHMARK(BM_PlaneLess_VecEval);
BENCHMARK(BM_PlaneLess_Scalar);
BENCHMARK(BM_PlaneLess_ScalarInts);
BENCHMARK(BM_PlaneLess_MatcherEncoded);
BENCHMARK(BM_PlaneLess_MatcherTrees);
BENCHMARK(BM_DictEq_VecEval);
BENCHMARK(BM_DictEq_LoadOnly);
BENCHMARK(BM_DictEq_CodesSimd);
BENCHMARK(BM_DictEq_CodesScalar);
BENCHMARK(BM_DictEq_Scalar);
BENCHMARK(BM_DictEq_MatcherEncoded);
BENCHMARK(BM_DictEq_MatcherTrees);
BENCHMARK(BM_Ternary_VecEval);
BENCHMARK(BM_Ternary_MatcherEncoded);
BENCHMARK(BM_Ternary_MatcherTrees);
BENCHMARK(BM_ListMember_VecEval);
BENCHMARK(BM_ListMember_MatcherEncoded);
BENCHMARK(BM_ListMember_MatcherTrees);

}  // namespace

BENCHMARK_MAIN();
