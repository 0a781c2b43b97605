// Parsing job records as bracketed text beside parsing the same records as JSON.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "job_corpus.h"
#include "rovel/parser/parser.h"

namespace {

// The same records in both forms, the bracketed text and the JSON text.
struct Texts {
  std::vector<std::string> record, json;
};

const Texts& Corpus() {
  static const Texts texts = [] {
    Texts t;
    for (auto& j : bench::MakeJobCorpus(2000)) {
      t.record.push_back(std::move(j.record));
      t.json.push_back(std::move(j.json));
    }
    return t;
  }();
  return texts;
}

void BM_ParseRecordText(benchmark::State& state) {
  bench::ParseEachText(state, Corpus().record, [&](const std::string& text) {
    auto r = rovel::parser::ParseRovel(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  });
}

void BM_ParseJsonNlohmann(benchmark::State& state) {
  bench::ParseEachText(state, Corpus().json, [&](const std::string& text) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

BENCHMARK(BM_ParseRecordText);
BENCHMARK(BM_ParseJsonNlohmann);

}  // namespace

BENCHMARK_MAIN();
