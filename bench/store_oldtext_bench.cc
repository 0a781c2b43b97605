// Ingesting 100,000 job records given in the old line syntax into a memory
// store: through the old-text fast encoder (UpdateOld) and through parsing
// each text into a tree and writing the trees (Update), in batches of 1,000.
// Reported as records per second; repetitions interleaved, medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "job_corpus.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/old_syntax.h"

namespace {

using rovel::collections::AdUpdate;
using rovel::collections::Collection;
using rovel::collections::OldAdUpdate;

constexpr std::size_t kRecords = 100'000;
constexpr std::size_t kBatch = 1'000;

// The records, cut into the batches both sides write.
std::vector<std::vector<OldAdUpdate>>& Batches() {
  static std::vector<std::vector<OldAdUpdate>> batches;
  return batches;
}

void Prepare() {
  auto jobs = bench::MakeJobCorpus(kRecords);
  auto& b = Batches();
  for (std::size_t i = 0; i < jobs.size(); i++) {
    if (i % kBatch == 0) b.emplace_back().reserve(kBatch);
    b.back().push_back(OldAdUpdate{"submit01.example.org#" + std::to_string(i), bench::ToOldLines(jobs[i].record)});
  }
}

std::unique_ptr<Collection> NewStore() {
  auto c = Collection::New(rovel::collections::Options{});
  return c ? std::move(*c) : nullptr;
}

template <class Ingest>
void Run(benchmark::State& state, Ingest ingest) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = NewStore();
    state.ResumeTiming();
    for (const auto& batch : Batches()) {
      if (auto st = ingest(*store, batch); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    state.PauseTiming();
    if (store->Len() != static_cast<std::int64_t>(kRecords)) state.SkipWithError("records missing");
    store.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

void BM_FastPath(benchmark::State& state) {
  Run(state, [](Collection& c, const std::vector<OldAdUpdate>& batch) { return c.UpdateOld(batch); });
}

void BM_ParseThenPut(benchmark::State& state) {
  Run(state, [](Collection& c, const std::vector<OldAdUpdate>& texts) -> base::Status {
    std::vector<AdUpdate> batch;
    batch.reserve(texts.size());
    for (const auto& t : texts) {
      auto tree = rovel::parser::ParseOldRovel(t.Text);
      if (!tree) return std::unexpected(tree.error());
      batch.push_back(AdUpdate{t.Key, *tree});
    }
    return c.Update(batch);
  });
}

BENCHMARK(BM_FastPath)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseThenPut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv, Prepare); }
