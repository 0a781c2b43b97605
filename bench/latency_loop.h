// The timed loop of the request benchmarks: items/s over the run and, at one
// client, the latency percentiles p50_us and p99_us as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (state.thread_index() != 0 || us.empty() || state.threads() != 1) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// call returns false on a failed request, which ends the run with an error.
template <typename Call>
void TimedLoop(benchmark::State& state, Call&& call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) return state.SkipWithError("request failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, us);
}

}  // namespace bench
