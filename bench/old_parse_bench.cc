// Parsing job records in the old line syntax beside parsing the same records as
// JSON with nlohmann::json.
#include <benchmark/benchmark.h>

#include "job_corpus.h"
#include "json_baseline.h"
#include "rovel/parser/old_syntax.h"

namespace {


const bench::TextPairs& Corpus() {
  static const bench::TextPairs texts = bench::MakeTextPairs(10'000, [](std::string r) { return bench::ToOldLines(r); });
  return texts;
}

void BM_ParseOldRecord(benchmark::State& state) {
  bench::ParseEachText(state, Corpus().text, [&](const std::string& text) {
    auto r = rovel::parser::ParseOldRovel(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  });
}

void BM_ParseJsonNlohmann(benchmark::State& state) { bench::ParseEachJsonNlohmann(state, Corpus().json); }

BENCHMARK(BM_ParseOldRecord);
BENCHMARK(BM_ParseJsonNlohmann);

}  // namespace

BENCHMARK_MAIN();
