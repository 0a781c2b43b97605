// The baseline the parse benchmarks compare with: the same records' JSON parsed by
// nlohmann::json, one text an iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "job_corpus.h"

namespace bench {

inline void ParseEachJsonNlohmann(benchmark::State& state, const std::vector<std::string>& json) {
  ParseEachText(state, json, [](const std::string& text) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

}  // namespace bench
