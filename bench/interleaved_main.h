// The main function of the side-by-side benchmarks: five repetitions interleaved at
// random, so that load on a shared machine falls on every side alike, reported as
// aggregates (the median among them). Flags on the command line take precedence.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// argv without the flags that begin with prefix ("--records="); the number
// after the last of them, at least min, replaces *value.
inline std::vector<char*> TakeCountFlag(int argc, char** argv, const char* prefix, size_t* value, size_t min) {
  std::vector<char*> rest;
  const size_t n = std::strlen(prefix);
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], prefix, n) == 0) {
      *value = std::max<size_t>(min, std::strtoull(argv[i] + n, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

// The console report, then the median real time per iteration over the
// repetitions of each pair of benchmarks (by function name) and how many times
// faster the first is than the second.
class MedianRatios : public benchmark::ConsoleReporter {
 public:
  explicit MedianRatios(std::vector<std::pair<std::string, std::string>> pairs)
      : ConsoleReporter(OO_Tabular), pairs_(std::move(pairs)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With aggregates only, the median aggregate stands for the repetitions.
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (r.run_type == Run::RT_Iteration) {
        times_[r.run_name.function_name].push_back(t);
        count_[r.run_name.function_name]++;
      } else if (r.aggregate_name == "median") {
        times_[r.run_name.function_name] = {t};
        count_[r.run_name.function_name] = r.repetitions;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [a, b] : pairs_) {
      const double ta = median(a), tb = median(b);
      if (ta <= 0 || tb <= 0) {
        std::printf("%s / %s: not measured\n", a.c_str(), b.c_str());
        continue;
      }
      std::printf("median of %ld: %s %.1f ms, %s %.1f ms: %.2fx\n", static_cast<long>(count_[a]), a.c_str(), ta * 1e3,
                  b.c_str(), tb * 1e3, tb / ta);
    }
  }
  // The median seconds per iteration of a benchmark (by function name), 0 when
  // it was not measured; and how many repetitions that median is over.
  double Median(const std::string& name) { return median(name); }
  int64_t Repetitions(const std::string& name) { return count_[name]; }

 private:
  double median(const std::string& name) {
    auto& v = times_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, std::vector<double>> times_;  // seconds per iteration, one per repetition
  std::map<std::string, int64_t> count_;               // repetitions measured
};

// prepare runs after the flags are read and before any timing: data sets built there
// are not charged to the first repetition. display, when given, replaces the console
// report.
inline int RunInterleaved(int argc, char** argv, const std::function<void()>& prepare = {},
                          benchmark::BenchmarkReporter* display = nullptr) {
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
  if (display != nullptr) {
    benchmark::RunSpecifiedBenchmarks(display);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
