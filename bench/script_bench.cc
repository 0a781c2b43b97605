// A registered script function called once per record against the same computation
// written as a record-language expression, both compiled and run through a Matcher:
// the script loops over a list attribute building a string; the expression joins
// the list with the built-in `join`. 1,000,000 record evaluations per repetition over
// a pool of distinct records; ns per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "rovel/collections/scriptudf/register.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

constexpr int kPool = 100000;
constexpr int64_t kCalls = 1000000;

const char* const kModule =
    "def benchJoinTags(tags):\n"
    "  out = \"\"\n"
    "  for t in tags:\n"
    "    out = strcat(out, t, \";\")\n"
    "  return out\n";

const std::vector<std::shared_ptr<rovel::Rovel>>& records() {
  static const auto* recs = [] {
    auto* v = new std::vector<std::shared_ptr<rovel::Rovel>>();
    const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    for (int i = 0; i < kPool; i++) {
      std::string text = "[ Id = " + std::to_string(i) + "; Tags = { ";
      int n = 3 + i % 4;
      for (int k = 0; k < n; k++) text += std::string(k ? ", " : "") + "\"" + words[(i + k * 3) % 8] + "\"";
      text += " }; Owner = \"alice\" ]";
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) std::abort();
      v->push_back(rovel::Rovel::FromAST(*tree));
    }
    return v;
  }();
  return *recs;
}

void registerOnce() {
  static const bool done = [] {
    auto m = rovel::vm::ParseScriptModule(kModule);
    if (!m) std::abort();
    rovel::scriptudf::rovelRegistry reg;
    auto r = rovel::scriptudf::Register(**m, reg, "benchjointags");
    if (!r.status) {
      std::fprintf(stderr, "%s\n", r.status.error().message().c_str());
      std::abort();
    }
    return true;
  }();
  (void)done;
}

void runExpr(benchmark::State& state, const char* text) {
  registerOnce();
  const auto& recs = records();
  auto tree = rovel::parser::ParseExpr(text);
  if (!tree) std::abort();
  auto q = rovel::vm::Compile(*tree);
  auto m = q->Matcher();
  // Both forms must give the same answer.
  static std::string first;
  std::string got = m.Eval(recs[5].get()).String();
  if (first.empty()) first = got;
  if (got != first) {
    std::fprintf(stderr, "disagree: %s vs %s\n", got.c_str(), first.c_str());
    std::abort();
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Eval(recs[i].get()));
    if (++i == recs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScriptFunction(benchmark::State& state) { runExpr(state, "benchJoinTags(Tags)"); }
void BM_CompiledExpression(benchmark::State& state) { runExpr(state, "strcat(join(\";\", Tags), \";\")"); }

BENCHMARK(BM_ScriptFunction)->Iterations(kCalls)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CompiledExpression)->Iterations(kCalls)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
