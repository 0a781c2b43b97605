// The binary record format over generated job records: encode and decode time per
// record, and the time of one attribute lookup in the encoded bytes (through the
// hot table, and by scanning; by id in interned records and by a prepared name in
// inline-names records, as a scan reads them), beside the same lookup in the
// record's JSON text with simdjson's on-demand parser. Repetitions are interleaved. Lookups report their heap allocations per
// operation, counted by this program's operator new; the encode benchmark
// reports the encoded size as a fraction of the JSON text.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>

#include "interleaved_main.h"
#include "job_corpus.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
namespace {
// Out of line, so that the compiler does not take the free() inlined into a
// container's deallocation for the release of a new-expression's memory
// (-Wmismatched-new-delete): operator new above takes it from malloc.
[[gnu::noinline]] void Free(void* p) noexcept { std::free(p); }
}  // namespace
void operator delete(void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }

namespace {

namespace wire = rovel::wire;

constexpr size_t kRecords = 2000;
constexpr const char* kHotName = "RequestMemory";  // listed in the hot table
constexpr const char* kScanName = "Site";          // near the end, not hot

struct Fixture {
  std::vector<rovel::ast::RovelPtr> trees;
  std::vector<std::string> encoded;
  std::vector<std::string> inlineEncoded;  // inline names, the same hot names
  std::vector<simdjson::padded_string> json;
  std::unique_ptr<wire::InternTable> table = wire::NewInternTable();
  wire::HotIDSet hot;
  uint32_t hotID = 0;
  uint32_t scanID = 0;
  double encodedBytes = 0;
  double jsonBytes = 0;
};

const Fixture& Data() {
  static const Fixture* f = [] {
    auto* d = new Fixture;
    d->hotID = d->table->Intern(kHotName);
    d->scanID = d->table->Intern(kScanName);
    wire::HotNameSet hotNames;
    for (const char* n : {"Owner", "Arch", "OpSys", "RequestCpus", kHotName}) {
      d->hot.insert(d->table->Intern(n));
      std::string lower(n);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      hotNames.insert(lower);
    }
    for (auto& t : bench::MakeJobCorpus(kRecords)) {
      auto tree = rovel::parser::ParseRovel(t.record);
      if (!tree) std::abort();
      std::string enc;
      if (!wire::EncodeWithHot(enc, tree->get(), *d->table, &d->hot)) std::abort();
      d->encodedBytes += static_cast<double>(enc.size());
      d->jsonBytes += static_cast<double>(t.json.size());
      std::string inl;
      if (!wire::EncodeInlineWithHot(inl, tree->get(), &hotNames)) std::abort();
      d->inlineEncoded.push_back(std::move(inl));
      d->trees.push_back(*tree);
      d->encoded.push_back(std::move(enc));
      d->json.emplace_back(t.json);
    }
    return d;
  }();
  return *f;
}

void BM_EncodeWithHot(benchmark::State& state) {
  const Fixture& d = Data();
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    if (!wire::EncodeWithHot(buf, d.trees[i].get(), *d.table, &d.hot)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
    if (++i == d.trees.size()) i = 0;
  }
  state.counters["size_vs_json"] = d.encodedBytes / d.jsonBytes;
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const Fixture& d = Data();
  size_t i = 0;
  for (auto _ : state) {
    auto r = wire::Decode(d.encoded[i], d.table.get());
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
    if (++i == d.encoded.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Fn>
void CountedLookups(benchmark::State& state, size_t n, Fn lookup) {
  size_t i = 0;
  int64_t sum = 0;
  const int64_t before = allocations.load();
  for (auto _ : state) {
    sum += lookup(i);
    if (++i == n) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

int64_t IntOf(std::optional<std::string_view> node) {
  if (!node) return -1;
  auto lit = wire::NumberValue(*node);
  return lit ? lit->Int : -1;
}

void BM_WireHotLookup(benchmark::State& state) {
  const Fixture& d = Data();
  CountedLookups(state, d.encoded.size(), [&](size_t i) { return IntOf(wire::Ad(d.encoded[i]).Lookup(d.hotID)); });
}

void BM_WireScannedLookup(benchmark::State& state) {
  const Fixture& d = Data();
  CountedLookups(state, d.encoded.size(), [&](size_t i) {
    auto node = wire::Ad(d.encoded[i]).Lookup(d.scanID);
    return node ? static_cast<int64_t>(node->size()) : -1;
  });
}

// A prepared name in inline-names records, as the encoded matcher reads one.
int64_t NameLookupIn(std::string_view rec, const wire::NameLookup::Key& key) {
  wire::NameLookup look;
  look.Reset(rec);
  std::optional<wire::ScalarView> v;
  if (look.FindScalar(key, &v) != wire::NameLookup::Status::kFound || !v) return -1;
  return v->Kind == wire::kLitString ? static_cast<int64_t>(v->Str.size()) : v->Int;
}

void BM_NameLookupHot(benchmark::State& state) {
  const Fixture& d = Data();
  const auto key = wire::NameLookup::Key::Of(kHotName);
  CountedLookups(state, d.inlineEncoded.size(), [&](size_t i) { return NameLookupIn(d.inlineEncoded[i], key); });
}

void BM_NameLookupScanned(benchmark::State& state) {
  const Fixture& d = Data();
  const auto key = wire::NameLookup::Key::Of(kScanName);
  CountedLookups(state, d.inlineEncoded.size(), [&](size_t i) { return NameLookupIn(d.inlineEncoded[i], key); });
}

void BM_SimdjsonLookupHotAttr(benchmark::State& state) {
  const Fixture& d = Data();
  simdjson::ondemand::parser parser;
  CountedLookups(state, d.json.size(), [&](size_t i) {
    auto doc = parser.iterate(d.json[i]);
    int64_t v = -1;
    if (doc[kHotName].get_int64().get(v)) return int64_t{-1};
    return v;
  });
}

void BM_SimdjsonLookupScanAttr(benchmark::State& state) {
  const Fixture& d = Data();
  simdjson::ondemand::parser parser;
  CountedLookups(state, d.json.size(), [&](size_t i) {
    auto doc = parser.iterate(d.json[i]);
    std::string_view v;
    if (doc[kScanName].get_string().get(v)) return int64_t{-1};
    return static_cast<int64_t>(v.size());
  });
}

BENCHMARK(BM_EncodeWithHot);
BENCHMARK(BM_Decode);
BENCHMARK(BM_WireHotLookup);
BENCHMARK(BM_NameLookupHot);
BENCHMARK(BM_SimdjsonLookupHotAttr);
BENCHMARK(BM_WireScannedLookup);
BENCHMARK(BM_NameLookupScanned);
BENCHMARK(BM_SimdjsonLookupScanAttr);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
