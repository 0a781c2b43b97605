// Heap allocations per row on the SQL executor's read paths, counted by a
// replaced global allocator on the thread that runs the statement (the
// executor's own work: reading the rows, building records, rendering the
// result), over 100,000 job records of bench/sql_dataset.h served in process
// on TCP loopback. The server's and the client reader's threads are counted
// apart (process-wide), so the executor's part is not hidden among them.
//   projection/wire  SELECT Key, Owner, Cpus, Mem ... WHERE Mem <= 5000 (5%)
//   projection/text  the same with wire rows off (old-syntax text rows)
//   projection/text/records
//                    the text rows each parsed into a record first (the
//                    executor's earlier path)
//   projection/wire/records, star/wire/records
//                    the wire cases with every wire row read as a record first
//                    (the executor's earlier path)
//   star/wire        SELECT * ... WHERE Mem <= 5000 (whole records)
//   star/text, star/text/records
//                    the same with wire rows off (bracketed record texts), the
//                    cells read from the texts, and each text parsed into a
//                    record first (the executor's earlier path)
//   scan/aggregate   SELECT COUNT(*), SUM(Cpus) ... WHERE Mem <= 5000: the
//                    client-side reduction's scan of wire rows
//   point/key        SELECT * ... WHERE Key = '<key>' (per statement)
//   ordered/wire     the projection ORDER BY Cpus DESC, Key
//   distinct/wire    SELECT DISTINCT * ... WHERE Mem <= 5000
//   ordered/wire/records, distinct/wire/records
//                    the same with every wire row read as a record first
// Counters: allocs/row (the executor's thread), process allocs/row. The result
// rows themselves are allocations the Result type holds (a row vector and its
// cells' strings past the small-string buffer), counted too.
//   --records=N loads another number of records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "dbrpc_loopback.h"
#include "served_catalog.h"
#include "interleaved_main.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/server/server.h"
#include "sql_dataset.h"

namespace {
thread_local uint64_t tAllocs = 0;
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// The counting allocator: every allocation of the process passes here.
void* operator new(std::size_t n) {
  tAllocs++;
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  tAllocs++;
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace dbrpc = rovel::dbrpc;
namespace ds = bench::sqlds;

size_t gRecords = 100'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_row_alloc_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Fixture {
  std::string dir = bench::TempDir("sql_row_alloc_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  std::unique_ptr<repl::Executor> exec;
  std::unique_ptr<repl::Executor> textExec;
  std::unique_ptr<repl::Executor> recordExec;
  std::unique_ptr<repl::Executor> textRecordExec;
};
Fixture* gF = nullptr;

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  std::string err;
  f->cat = bench::OpenCatalogIn(f->dir, &err);
  if (!f->cat) Fail(err);
  auto table = f->cat->EnsureTable(ds::kTable);
  if (!table || !ds::LoadVelmar(**table, gRecords)) Fail("loading the table failed");
  f->server = bench::ComposedServer(f->cat);
  f->ln = bench::ServeLoopback(f->server);
  f->client = bench::DialLoopback(*f->server, f->ln->Addr());
  f->exec = repl::NewExecutor(f->client);
  f->textExec = repl::NewExecutor(f->client);
  f->textExec->wireRowsOff = true;
  f->recordExec = repl::NewExecutor(f->client);
  f->recordExec->rowCellsOff = true;
  f->textRecordExec = repl::NewExecutor(f->client);
  f->textRecordExec->wireRowsOff = true;
  f->textRecordExec->rowCellsOff = true;
}

void Run(benchmark::State& state, repl::Executor& ex, const std::string& sql, bool perStatement) {
  auto st = repl::Parse(sql);
  if (!st) return state.SkipWithError(st.error().message().c_str());
  // One run first, so that what is made once (the key read's proof, caches)
  // is not counted.
  if (auto r = ex.Exec(**st); !r) return state.SkipWithError(r.error().message().c_str());
  uint64_t rows = 0, mine = 0, all = 0;
  for (auto _ : state) {
    const uint64_t t0 = tAllocs, g0 = gAllocs.load();
    size_t n = 0;
    {
      // Freed inside the count: its rows are what this statement built.
      auto r = ex.Exec(**st);
      if (!r) return state.SkipWithError(r.error().message().c_str());
      n = r->Rows.size();
    }
    mine += tAllocs - t0;
    all += gAllocs.load() - g0;
    rows += perStatement ? 1 : n;
  }
  const double per = rows ? 1.0 / static_cast<double>(rows) : 0;
  state.counters[perStatement ? "allocs/stmt" : "allocs/row"] = static_cast<double>(mine) * per;
  state.counters[perStatement ? "process allocs/stmt" : "process allocs/row"] = static_cast<double>(all) * per;
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

const std::string kWhere = " FROM jobs WHERE Mem <= " + std::to_string(ds::kMemCut);

void BM_ProjectionWire(benchmark::State& s) { Run(s, *gF->exec, "SELECT Key, Owner, Cpus, Mem" + kWhere, false); }
void BM_ProjectionText(benchmark::State& s) {
  Run(s, *gF->textExec, "SELECT Key, Owner, Cpus, Mem" + kWhere, false);
}
void BM_ProjectionTextRecords(benchmark::State& s) {
  Run(s, *gF->textRecordExec, "SELECT Key, Owner, Cpus, Mem" + kWhere, false);
}
void BM_StarWire(benchmark::State& s) { Run(s, *gF->exec, "SELECT *" + kWhere, false); }
void BM_StarText(benchmark::State& s) { Run(s, *gF->textExec, "SELECT *" + kWhere, false); }
void BM_StarTextRecords(benchmark::State& s) { Run(s, *gF->textRecordExec, "SELECT *" + kWhere, false); }
void BM_ProjectionWireRecords(benchmark::State& s) {
  Run(s, *gF->recordExec, "SELECT Key, Owner, Cpus, Mem" + kWhere, false);
}
void BM_StarWireRecords(benchmark::State& s) { Run(s, *gF->recordExec, "SELECT *" + kWhere, false); }
void BM_ScanAggregate(benchmark::State& s) {
  // Per row scanned into the reduction, not per result row.
  auto st = repl::Parse("SELECT COUNT(*), SUM(Cpus)" + kWhere);
  if (!st) return s.SkipWithError(st.error().message().c_str());
  const double matched = static_cast<double>(ds::FilteredCount(gRecords));
  uint64_t mine = 0, all = 0;
  (void)gF->exec->Exec(**st);
  for (auto _ : s) {
    const uint64_t t0 = tAllocs, g0 = gAllocs.load();
    {
      auto r = gF->exec->Exec(**st);
      if (!r) return s.SkipWithError(r.error().message().c_str());
    }
    mine += tAllocs - t0;
    all += gAllocs.load() - g0;
  }
  const double n = matched * static_cast<double>(s.iterations());
  s.counters["allocs/row"] = static_cast<double>(mine) / n;
  s.counters["process allocs/row"] = static_cast<double>(all) / n;
}
const std::string kOrder = " ORDER BY Cpus DESC, Key";
void BM_OrderedWire(benchmark::State& s) {
  Run(s, *gF->exec, "SELECT Key, Owner, Cpus, Mem" + kWhere + kOrder, false);
}
void BM_OrderedWireRecords(benchmark::State& s) {
  Run(s, *gF->recordExec, "SELECT Key, Owner, Cpus, Mem" + kWhere + kOrder, false);
}
void BM_DistinctWire(benchmark::State& s) { Run(s, *gF->exec, "SELECT DISTINCT *" + kWhere, false); }
void BM_DistinctWireRecords(benchmark::State& s) { Run(s, *gF->recordExec, "SELECT DISTINCT *" + kWhere, false); }
void BM_PointKey(benchmark::State& s) { Run(s, *gF->exec, "SELECT * FROM jobs WHERE Key = 'job0004242'", true); }

}  // namespace

BENCHMARK(BM_ProjectionWire)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ProjectionText)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ProjectionTextRecords)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_StarWire)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_StarText)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_StarTextRecords)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ProjectionWireRecords)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_StarWireRecords)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ScanAggregate)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_OrderedWire)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_OrderedWireRecords)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DistinctWire)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DistinctWireRecords)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_PointKey)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1000);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(gF->dir);
  return 0;
}
