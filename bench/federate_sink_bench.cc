// The hub's mutable-table sink alone, in process, over a persistent hub table:
// a catch-up that writes N job rows of about 1 KiB (50 attributes) in batches
// of 4096 with the cursor saved after each commit, beside the same rows
// written as bare 4096-row table transactions (what the sink adds is the
// difference); and a replay of rows the hub already holds, which the sink
// reads and compares but does not write. Rows per second; every file lives
// under TMPDIR (or /tmp). Repetitions are interleaved. --records=N (default
// 20000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_run_dir.h"
#include "interleaved_main.h"
#include "rovel/db/db.h"
#include "rovel/db/replicate/replicate.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "server/federate/metrics.h"
#include "server/federate/table_sink.h"

namespace {

namespace fs = std::filesystem;
using rovel::replicate::Change;

std::size_t gRecords = 20000;

struct runDir : bench::RunDir {
  runDir() : bench::RunDir("federate-sink-bench") {}
};

// A job row of about 1 KiB in 50 attributes, as a spoke's jobs table holds.
rovel::ast::RovelPtr jobRow(std::size_t i) {
  std::string t = "[ ClusterId = " + std::to_string(i) + "; ProcId = 0; Owner = \"alice\"; JobStatus = 2";
  for (int a = 0; a < 23; a++) t += "; Int" + std::to_string(a) + " = " + std::to_string(i * 31 + a);
  for (int a = 0; a < 23; a++) t += "; Str" + std::to_string(a) + " = \"value-" + std::to_string(a) + "-x\"";
  t += "; Cmd = \"/usr/bin/sleep\" ]";
  auto r = rovel::parser::ParseRovel(t);
  if (!r) std::abort();
  return *r;
}

const std::vector<Change>& changes() {
  static const std::vector<Change> v = [] {
    std::vector<Change> out;
    out.reserve(gRecords + 1);
    for (std::size_t i = 0; i < gRecords; i++) {
      Change c;
      c.Kind = "upsert";
      c.Key = std::to_string(i) + ".0";
      c.Ad = jobRow(i);
      c.Cursor = "cur-" + std::to_string(i);
      out.push_back(std::move(c));
    }
    Change s;
    s.Kind = "synced";
    s.Cursor = "cur-synced";
    out.push_back(std::move(s));
    return out;
  }();
  return v;
}

std::shared_ptr<rovel::db::DB> openTable(const std::string& dir) {
  rovel::db::TableConfig cfg;
  cfg.Dir = dir;
  auto t = rovel::db::DB::OpenConfig(cfg);
  if (!t) std::abort();
  return *t;
}

void runSession(federate::tableSink& s) {
  s.BeginSession();
  for (Change c : changes())
    if (!s.Apply(c)) std::abort();
  if (!s.Flush()) std::abort();
  s.EndSession();
}

void BM_SinkCatchUpWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    runDir d;
    auto tbl = openTable(d.path + "/jobs");
    auto store = std::make_shared<rovel::replicate::FileCursorStore>(d.path + "/jobs.cursor");
    auto sink = *federate::tableSink::newTableSink(tbl, "jobs", "Sub-A", store, federate::NewMetrics(), nullptr, nullptr);
    (void)changes();
    state.ResumeTiming();
    runSession(*sink);
    state.PauseTiming();
    (void)tbl->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords));
}

void BM_BareTxnWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    runDir d;
    auto tbl = openTable(d.path + "/jobs");
    (void)changes();
    state.ResumeTiming();
    std::unique_ptr<rovel::db::Txn> t;
    std::size_t n = 0;
    for (const Change& c : changes()) {
      if (c.Kind != "upsert") continue;
      if (!t) t = tbl->Begin();
      t->NewRovel("5:sub-a:" + c.Key, c.Ad);
      if (++n % 4096 == 0) {
        if (!t->Commit()) std::abort();
        t.reset();
      }
    }
    if (t && !t->Commit()) std::abort();
    state.PauseTiming();
    (void)tbl->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords));
}

void BM_SinkReplayHeld(benchmark::State& state) {
  runDir d;
  auto tbl = openTable(d.path + "/jobs");
  auto store = std::make_shared<rovel::replicate::FileCursorStore>(d.path + "/jobs.cursor");
  auto sink = *federate::tableSink::newTableSink(tbl, "jobs", "Sub-A", store, federate::NewMetrics(), nullptr, nullptr);
  runSession(*sink);
  for (auto _ : state) runSession(*sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords));
  (void)tbl->Close();
}

}  // namespace

BENCHMARK(BM_SinkCatchUpWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareTxnWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SinkReplayHeld)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1);
  int n = static_cast<int>(rest.size());
  bench::MedianRatios display(
      std::vector<std::pair<std::string, std::string>>{{"BM_SinkCatchUpWrite", "BM_BareTxnWrite"}});
  return bench::RunInterleaved(n, rest.data(), {}, &display);
}
