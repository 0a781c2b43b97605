// Global replacement (replaceall) through the evaluator beside RE2's own
// GlobalReplace over the same text, the fastest API a user of RE2 would pick. The
// ordinary cases are 1 MB of words with tens of thousands of matches; the
// rescanning case (`.*x|a` over a run of "a", where every search scans to the
// text's end) measures how long the evaluation takes to end with error once its
// work is used up. Compilation: a pattern the cache does not hold, through
// regexp beside RE2's constructor alone, and an evaluation compiling one large
// pattern after another until its work is used up. Repetitions are interleaved.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "interleaved_main.h"
#include "rovel/builtins/builtins_regex.h"
#include "rovel/evaluator.h"
#include "rovel/parser/parser.h"
#include "rovel/value.h"

namespace {

struct Case {
  const char* pattern;
  const char* rewrite;  // RE2's form of the template
  const char* tmpl;     // the evaluator's
};

const Case kCases[] = {
    {"[0-9]+", "#", "#"},
    {"\\w+", "<\\0>", "<$0>"},
    {"(job) ([0-9]+)", "\\2:\\1", "$2:$1"},
};

const std::string& Words() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < (1 << 20); i++) t += "alice job " + std::to_string(10000 + i % 90000) + " ran ";
    return t;
  }();
  return text;
}

void BM_ReplaceAllEvaluator(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  std::vector<rovel::Value> args = {rovel::NewStringValue(c.pattern), rovel::NewStringValue(Words()),
                                    rovel::NewStringValue(c.tmpl)};
  size_t size = 0;
  for (auto _ : state) {
    rovel::Evaluator ev;
    rovel::Value v = ev.RecoverCyclic([&] { return rovel::BuiltinRegexps(ev, args); });
    if (!v.IsString()) {
      state.SkipWithError("not a string");
      return;
    }
    size = v.StringView().size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["out_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Words().size()));
}

void BM_ReplaceAllRe2(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  RE2 re(c.pattern);
  size_t size = 0;
  for (auto _ : state) {
    std::string s = Words();
    RE2::GlobalReplace(&s, re, c.rewrite);
    size = s.size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["out_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Words().size()));
}

// Ends with error at the default work limit.
void BM_ReplaceAllRescanUntilError(benchmark::State& state) {
  std::vector<rovel::Value> args = {rovel::NewStringValue(".*x|a"),
                                    rovel::NewStringValue(std::string(static_cast<size_t>(state.range(0)), 'a')),
                                    rovel::NewStringValue("b")};
  for (auto _ : state) {
    rovel::Evaluator ev;
    rovel::Value v = ev.RecoverCyclic([&] { return rovel::BuiltinRegexps(ev, args); });
    if (!v.IsError()) {
      state.SkipWithError("finished without error");
      return;
    }
  }
}

// A distinct pattern each time, so that every call compiles.
std::string FreshPattern() {
  static int64_t n = 0;
  return "^job" + std::to_string(n++) + "[0-9]*@submit0[12]\\.example\\.org$";
}

void BM_CompileMissEvaluator(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<rovel::Value> args = {rovel::NewStringValue(FreshPattern()),
                                      rovel::NewStringValue("job17@submit01.example.org")};
    rovel::Evaluator ev;
    rovel::Value v = ev.RecoverCyclic([&] { return rovel::BuiltinRegexp(ev, args); });
    benchmark::DoNotOptimize(v);
  }
}

void BM_CompileMissRe2(benchmark::State& state) {
  for (auto _ : state) {
    RE2 re(FreshPattern(), RE2::Quiet);
    benchmark::DoNotOptimize(RE2::PartialMatch("job17@submit01.example.org", re));
  }
}

// Ends with error at the default work limit: sixty distinct patterns of 300
// Unicode classes each, of which the engine compiles a few hundred
// milliseconds' worth apiece while work is left.
void BM_CompileSeriesUntilError(benchmark::State& state) {
  static int64_t round = 0;
  std::string classes;
  for (int i = 0; i < 300; i++) classes += "\\\\pL";
  for (auto _ : state) {
    state.PauseTiming();
    std::string text;
    for (int i = 0; i < 60; i++) {
      if (i > 0) text += " || ";
      text += "regexp(strcat(\"" + classes + "\", \"#" + std::to_string(round) + "." + std::to_string(i) +
              "\"), \"x\")";
    }
    round++;
    auto e = rovel::parser::ParseExpr(text);
    state.ResumeTiming();
    rovel::Evaluator ev;
    rovel::Value v = ev.RecoverCyclic([&] { return ev.Evaluate(e ? *e : nullptr); });
    if (!v.IsError()) {
      state.SkipWithError("finished without error");
      return;
    }
  }
}

BENCHMARK(BM_ReplaceAllEvaluator)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceAllRe2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceAllRescanUntilError)->Arg(160000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompileMissEvaluator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileMissRe2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileSeriesUntilError)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
