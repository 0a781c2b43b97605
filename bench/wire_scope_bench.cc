// Judging stored records of a store that seals values: through the wire scope
// (literal values read in place from the encoded record, decoding only when it
// falls back) beside decoding each record and matching the tree, the path such
// stores took before. Job-like records of about fifty attributes, "Owner"
// sealed; the query reads three unsealed attributes. Reports ns per record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "job_corpus.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

using namespace rovel;
using namespace rovel::collections;

constexpr std::size_t kRecords = 100'000;
const char* kQuery = "RequestMemory >= 16384 && JobStatus == 2 && RequestCpus > 4";

std::unique_ptr<Collection> gStore;
std::vector<std::string> gRecs;
vm::QueryPtr gQuery;

void Prepare() {
  Options o;
  o.Shards = 1;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"Owner"};
  auto c = Collection::New(std::move(o));
  if (!c) std::abort();
  gStore = std::move(*c);
  gStore->setInlineForOpen(true);
  for (const bench::JobText& t : bench::MakeJobCorpus(kRecords)) {
    auto tree = parser::ParseRovel(t.record);
    if (!tree) std::abort();
    std::string b;
    if (!gStore->encodeAdInto(b, tree->get())) std::abort();
    gRecs.push_back(std::move(b));
  }
  auto q = vm::Parse(kQuery);
  if (!q) std::abort();
  gQuery = *q;
}

void run(benchmark::State& state, bool keyless, bool scoped) {
  vm::Matcher m = gQuery->Matcher();
  const wireCtx& ctx = gStore->evalCtx(keyless);
  wireScope scope(&ctx);
  std::int64_t matched = 0;
  for (auto _ : state) {
    for (const std::string& rec : gRecs) {
      bool ok;
      if (scoped) {
        scope.ad = rec;
        scope.fellBack = false;
        Value v = m.EvalResolved(
            [&](std::string_view name, ast::AttributeScope s) { return scope.resolve(name, s); });
        if (scope.fellBack) std::abort();
        ok = isTrueValue(v);
      } else {
        auto tree = ctx.decodeWire(rec);
        if (!tree) std::abort();
        ok = m.Matches(Rovel::FromAST(*tree).get());
      }
      matched += ok;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(state.iterations() * gRecs.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WireScopeFull(benchmark::State& s) { run(s, false, true); }
void BM_DecodeMatchFull(benchmark::State& s) { run(s, false, false); }
void BM_WireScopeKeyless(benchmark::State& s) { run(s, true, true); }
void BM_DecodeMatchKeyless(benchmark::State& s) { run(s, true, false); }

BENCHMARK(BM_WireScopeFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMatchFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WireScopeKeyless)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMatchKeyless)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv, Prepare); }
