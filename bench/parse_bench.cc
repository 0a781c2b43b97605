// Parsing job records as bracketed text beside parsing the same records as JSON.
#include <benchmark/benchmark.h>

#include "job_corpus.h"
#include "json_baseline.h"
#include "rovel/parser/parser.h"

namespace {


// Times two parsers over one corpus, which Corpus() builds on first use and keeps, so that both
// benchmarks draw on the same set of text pairs.
const bench::TextPairs& Corpus() {
  static const bench::TextPairs texts = bench::MakeTextPairs(2000, [](std::string r) { return r; });
  return texts;
}

void BM_ParseRecordText(benchmark::State& state) {
  bench::ParseEachText(state, Corpus().text, [&](const std::string& text) {
    auto r = rovel::parser::ParseRovel(text);
    // A text that does not parse marks the run as an error, with the parser's message.
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  });
}

void BM_ParseJsonNlohmann(benchmark::State& state) { bench::ParseEachJsonNlohmann(state, Corpus().json); }

BENCHMARK(BM_ParseRecordText);
BENCHMARK(BM_ParseJsonNlohmann);

}  // namespace

BENCHMARK_MAIN();
