// Parsing job records as bracketed text beside parsing the same records as JSON.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "job_corpus.h"
#include "rovel/parser/parser.h"

namespace {

const std::vector<bench::JobText>& Corpus() {
  static const std::vector<bench::JobText> corpus = bench::MakeJobCorpus(2000);
  return corpus;
}

template <typename Fn>
void RunOverCorpus(benchmark::State& state, bool json, Fn parse) {
  const auto& corpus = Corpus();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto& t = corpus[i];
    const std::string& text = json ? t.json : t.record;
    parse(text);
    bytes += static_cast<int64_t>(text.size());
    if (++i == corpus.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.SetLabel("records/s = items_per_second");
}

void BM_ParseRecordText(benchmark::State& state) {
  RunOverCorpus(state, false, [&](const std::string& text) {
    auto r = rovel::parser::ParseRovel(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  });
}

void BM_ParseJsonNlohmann(benchmark::State& state) {
  RunOverCorpus(state, true, [&](const std::string& text) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

BENCHMARK(BM_ParseRecordText);
BENCHMARK(BM_ParseJsonNlohmann);

}  // namespace

BENCHMARK_MAIN();
