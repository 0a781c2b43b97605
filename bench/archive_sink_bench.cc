// The hub's archive sink alone, in process, over a persistent hub archive: a
// catch-up into an empty archive that appends N history records of about
// 1 KiB (50 attributes) with the hub's indexes, beside the same records appended bare (deferred,
// one sync at the end: what the sink adds is the difference); a reconnect's
// replay of records the hub already holds (tail probes per 4 MiB batch); and
// a full replay after a Reset over the same held records (count probes, then
// the identity set). A new sink each repetition, so each replay starts from
// an empty cursor. Records per second; files live under TMPDIR (or /tmp).
// Repetitions are interleaved. --records=N (default 20000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_run_dir.h"
#include "interleaved_main.h"
#include "rovel/db/archive.h"
#include "rovel/db/replicate/replicate.h"
#include "rovel/parser/parser.h"
#include "server/federate/archive_sink.h"
#include "server/federate/metrics.h"

namespace {

namespace fs = std::filesystem;
using rovel::replicate::Change;

std::size_t gRecords = 20000;

struct runDir : bench::RunDir {
  runDir() : bench::RunDir("archive-sink-bench") {}
};

// A history record of about 1 KiB in 50 attributes, as a spoke's archive
// holds it.
rovel::ast::RovelPtr histRecord(std::size_t i) {
  std::string t = "[ GlobalJobId = \"submit01.example.org#" + std::to_string(i) +
                  "#1700000000\"; EnteredHistoryTime = " + std::to_string(1700000000 + i) +
                  "; ClusterId = " + std::to_string(i) + "; ProcId = 0; Owner = \"alice\"; JobStatus = 4";
  for (int a = 0; a < 21; a++) t += "; Int" + std::to_string(a) + " = " + std::to_string(i * 31 + a);
  for (int a = 0; a < 22; a++) t += "; Str" + std::to_string(a) + " = \"value-" + std::to_string(a) + "-x\"";
  t += "; Cmd = \"/usr/bin/sleep\" ]";
  auto r = rovel::parser::ParseRovel(t);
  if (!r) std::abort();
  return *r;
}

std::vector<Change> build(bool reset) {
  std::vector<Change> out;
  out.reserve(gRecords + 2);
  if (reset) {
    Change r;
    r.Kind = "reset";
    out.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < gRecords; i++) {
    Change c;
    c.Kind = "upsert";
    c.Key = std::to_string(i);
    c.Ad = histRecord(i);
    c.Cursor = "cur-" + std::to_string(i);
    out.push_back(std::move(c));
  }
  Change s;
  s.Kind = "synced";
  s.Cursor = "cur-synced";
  out.push_back(std::move(s));
  return out;
}

const std::vector<Change>& replay() {
  static const std::vector<Change> v = build(false);
  return v;
}
const std::vector<Change>& fullReplay() {
  static const std::vector<Change> v = build(true);
  return v;
}

std::shared_ptr<rovel::db::ArchiveTable> openArchive(const std::string& dir) {
  // The hub's history archive: categorical indexes on the identity and the
  // jobqd, zone maps on the times.
  rovel::db::ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"JobqdName", "Owner", "User", "GlobalJobId"};
  cfg.ValueAttrs = {"ClusterId"};
  cfg.ZoneAttrs = {"CompletionDate", "EnteredHistoryTime"};
  auto a = rovel::db::openArchiveTable(dir, std::nullopt, cfg);
  if (!a) std::abort();
  // As the hub's start-up adds the indexes the archive lacks.
  (void)(*a)->AddIndex(cfg.CategoricalAttrs, cfg.ValueAttrs);
  return *a;
}

std::unique_ptr<federate::archiveSink> newSink(const std::shared_ptr<rovel::db::ArchiveTable>& arch) {
  auto s = federate::archiveSink::newArchiveSink(base::Context::Background(), arch, "history", "Sub-A",
                                    std::make_shared<rovel::replicate::MemCursorStore>(), federate::NewMetrics(),
                                    nullptr, nullptr, nullptr);
  if (!s) std::abort();
  (*s)->setGates(std::make_shared<federate::probeGate>(2), std::make_shared<federate::probeGate>(1));
  return std::move(*s);
}

void runSession(federate::archiveSink& s, const std::vector<Change>& changes) {
  s.BeginSession();
  for (Change c : changes)
    if (!s.Apply(c)) std::abort();
  if (!s.Flush()) std::abort();
  s.EndSession();
}

void BM_ArchiveCatchUp(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    runDir d;
    auto arch = openArchive(d.path + "/history");
    auto sink = newSink(arch);
    (void)replay();
    state.ResumeTiming();
    runSession(*sink, replay());
    state.PauseTiming();
    sink.reset();
    (void)arch->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords));
}

void BM_BareAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    runDir d;
    auto arch = openArchive(d.path + "/history");
    (void)replay();
    state.ResumeTiming();
    for (const Change& c : replay())
      if (c.Ad && !arch->AppendDeferred(c.Ad)) std::abort();
    if (!arch->Flush()) std::abort();
    state.PauseTiming();
    (void)arch->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords));
}

// The archive one catch-up filled, shared by the replays.
std::shared_ptr<rovel::db::ArchiveTable> heldArchive() {
  static runDir d;
  static std::shared_ptr<rovel::db::ArchiveTable> arch = [] {
    auto a = openArchive(d.path + "/history");
    auto sink = newSink(a);
    runSession(*sink, replay());
    return a;
  }();
  return arch;
}

void replayHeld(benchmark::State& state, const std::vector<Change>& changes) {
  auto arch = heldArchive();
  for (auto _ : state) {
    state.PauseTiming();
    auto sink = newSink(arch);
    state.ResumeTiming();
    runSession(*sink, changes);
    state.PauseTiming();
    sink.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords));
}

void BM_ArchiveReplayHeld(benchmark::State& state) { replayHeld(state, replay()); }
void BM_ArchiveFullReplay(benchmark::State& state) { replayHeld(state, fullReplay()); }

}  // namespace

BENCHMARK(BM_ArchiveCatchUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ArchiveReplayHeld)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ArchiveFullReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1);
  int n = static_cast<int>(rest.size());
  bench::MedianRatios display(std::vector<std::pair<std::string, std::string>>{
      {"BM_ArchiveCatchUp", "BM_BareAppend"},
      {"BM_ArchiveReplayHeld", "BM_ArchiveCatchUp"},
      {"BM_ArchiveFullReplay", "BM_ArchiveCatchUp"}});
  return bench::RunInterleaved(n, rest.data(), {}, &display);
}
