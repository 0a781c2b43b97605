// Parsing job records in the old line syntax beside parsing the same records as
// JSON with nlohmann::json.
#include <benchmark/benchmark.h>

#include "job_corpus.h"
#include "json_baseline.h"
#include "rovel/parser/old_syntax.h"

namespace {


// The corpus's bracketed text holds one "  name = value;" per line: dropping the
// brackets, the indent and the separators gives the old form.
std::string ToOld(const std::string& bracketed) {
  std::string out;
  size_t pos = 0;
  while (pos < bracketed.size()) {
    size_t end = bracketed.find('\n', pos);
    if (end == std::string::npos) end = bracketed.size();
    std::string_view line(bracketed.data() + pos, end - pos);
    pos = end + 1;
    if (line == "[" || line == "]") continue;
    if (line.starts_with("  ")) line.remove_prefix(2);
    if (line.ends_with(';')) line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

const bench::TextPairs& Corpus() {
  static const bench::TextPairs texts = bench::MakeTextPairs(10'000, [](std::string r) { return ToOld(r); });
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
