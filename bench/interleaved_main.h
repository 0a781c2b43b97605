// The main function of the side-by-side benchmarks: five repetitions interleaved at
// random, so that load on a shared machine falls on every side alike, reported as
// aggregates (the median among them). Flags on the command line take precedence.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// prepare runs after the flags are read and before any timing: data sets built there
// are not charged to the first repetition.
inline int RunInterleaved(int argc, char** argv, const std::function<void()>& prepare = {}) {
  std::vector<char*> args(argv, argv + argc);
  static std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=true"};
  for (std::string& d : defaults) {
    const std::string flag = d.substr(0, d.find('='));
    const bool given = std::any_of(args.begin() + 1, args.end(),
                                   [&](char* a) { return std::strncmp(a, flag.c_str(), flag.size()) == 0; });
    if (!given) args.push_back(d.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (prepare) prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
