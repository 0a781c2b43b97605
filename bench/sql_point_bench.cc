// A point SELECT by key through the SQL executor, and a filtered scan of
// 1,000,000 records streamed as wire rows and as text, at 1, 16 and 64 clients,
// beside PostgreSQL 15 in the same run (TCP loopback both; PostgreSQL with its
// primary key and prepared statements). The data set is bench/sql_dataset.h.
//   point/Sql           SELECT * FROM jobs WHERE Key = '<key>', prepared, one
//                       executor per client (each follows the table's watch
//                       once before the timed runs, as a session does on its
//                       first point SELECT)
//   point/Sql/four-requests
//                       the same, each read by key through Begin, LookupRovel,
//                       Abort and WatchHead as before KeyRead (one request)
//   point/Sql/scan-path the same statement with key reads off: the full scan
//                       every point SELECT took before (one client)
//   point/Postgres      SELECT * FROM jobs WHERE key = $1, prepared
//   first/Sql           the first point SELECT of a session: a new executor on
//                       the client's connection, its first statement (1 and 8
//                       sessions starting together), adopting the key proof
//                       the server keeps (built once, in Prepare, by eight
//                       sessions starting together on the cold server, and
//                       timed there)
//   first/Sql/replay    the same with each session replaying the table's watch
//                       itself, as before the server kept the proof
//   scan/Wire           Key, Owner, Cpus, Mem of the records with Mem <= 5000
//                       (5%) as wire-form rows (QueryRawWireStream)
//   scan/Text           the same rows as old-syntax record text
//                       (QueryRawProjectStream)
//   scan/Postgres/binary, scan/Postgres/text
//                       the same SELECT, prepared, all rows in binary or text
//   scan/Sql/Wire       SELECT Key, Owner, Cpus, Mem FROM jobs WHERE Mem <= 5000
//                       through the executor, parsed once, cells from wire rows
//   scan/Sql/Wire/records  the same with every wire row read as a record first
//                       (the executor's earlier path)
//   scan/Sql/Text       the same with wire rows off (old-syntax text rows)
//   scan/Sql/Text/records  the text rows each parsed into a record first (the
//                       executor's earlier path)
//   ordered/Sql/Wire, ordered/Sql/Wire/records, ordered/Postgres/binary
//                       the scan ORDER BY Cpus DESC, Key: cells and sort keys
//                       from wire rows, wire rows read as records first, and
//                       PostgreSQL's sort of the same rows
// Repetitions are interleaved at random; the report gives medians and ratios.
//   --records=N loads fewer records.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbrpc_loopback.h"
#include "served_catalog.h"
#include "interleaved_main.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/dbrpc/server/server.h"
#include "sql_dataset.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
namespace ds = bench::sqlds;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kMaxClients = 64;
constexpr size_t kPointStatements = 1024;
size_t gRecords = ds::kRecords;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_point_bench: %s\n", what.c_str());
  std::exit(1);
}

size_t PointIndex(int t, uint64_t i) { return (static_cast<uint64_t>(t) * 7919 + i * 104729) % gRecords; }

const std::vector<std::string> kScanNames = {"Key", "Owner", "Cpus", "Mem"};
const std::string kScanWhere = "Mem <= " + std::to_string(ds::kMemCut);
const char* kPgScan = "SELECT key, owner, cpus, mem FROM jobs WHERE mem <= 5000";
const char* kPgOrdered = "SELECT key, owner, cpus, mem FROM jobs WHERE mem <= 5000 ORDER BY cpus DESC, key";

struct Fixture {
  std::string dir = bench::TempDir("sql_point_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> clients[kMaxClients];
  std::unique_ptr<repl::Executor> execs[kMaxClients];
  std::unique_ptr<repl::Executor> fourExecs[kMaxClients];  // without KeyRead
  std::unique_ptr<repl::Executor> scanExec;
  // The filtered scan through the executor: cells from wire rows, wire rows
  // read as records, and text rows; then the ordered scan from cells and from
  // records; then text rows read as records. A statement each, as Exec may change it.
  std::unique_ptr<repl::Executor> scanExecs[6][kMaxClients];
  std::unique_ptr<repl::Statement> scanStmts[6][kMaxClients];
  std::vector<std::unique_ptr<repl::Statement>> points[kMaxClients];
  size_t wantScan = 0;
  bench::PgServer pg{"sql_point_bench"};
  bool pgOK = false;
  PGconn* pgConns[kMaxClients] = {};
};

Fixture* gF = nullptr;

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  f->wantScan = ds::FilteredCount(gRecords);
  std::string err;
  f->cat = bench::OpenCatalogIn(f->dir, &err);
  if (!f->cat) Fail(err);
  auto table = f->cat->EnsureTable(ds::kTable);
  if (!table) Fail("cannot make the table");
  if (!ds::LoadVelmar(**table, gRecords)) Fail("loading the table failed");
  f->server = bench::ComposedServer(f->cat);
  f->ln = bench::ServeLoopback(f->server);
  for (int t = 0; t < kMaxClients; t++) {
    f->clients[t] = bench::DialLoopback(*f->server, f->ln->Addr());
    f->execs[t] = repl::NewExecutor(f->clients[t]);
    f->fourExecs[t] = repl::NewExecutor(f->clients[t]);
    f->fourExecs[t]->serverKeyReadsOff = true;
    for (size_t i = 0; i < kPointStatements; i++) {
      auto st = repl::Parse("SELECT * FROM jobs WHERE Key = '" + ds::KeyOf(PointIndex(t, i)) + "'");
      if (!st) Fail("parse: " + st.error().message());
      f->points[t].push_back(std::move(*st));
    }
  }
  f->scanExec = repl::NewExecutor(f->clients[0]);
  for (int k = 0; k < 6; k++)
    for (int t = 0; t < kMaxClients; t++) {
      f->scanExecs[k][t] = repl::NewExecutor(f->clients[t]);
      f->scanExecs[k][t]->rowCellsOff = k == 1 || k == 4 || k == 5;
      f->scanExecs[k][t]->wireRowsOff = k == 2 || k == 5;
      auto st = repl::Parse("SELECT Key, Owner, Cpus, Mem FROM jobs WHERE " + kScanWhere +
                            (k == 3 || k == 4 ? " ORDER BY Cpus DESC, Key" : ""));
      if (!st) Fail("parse: " + st.error().message());
      f->scanStmts[k][t] = std::move(*st);
    }
  f->scanExec->keyReadsOff = true;
  // The server builds its key proof of the table on the first point SELECT
  // that asks for it: eight sessions start together on the cold server here,
  // timed once each, as no timed run meets it.
  {
    std::vector<double> took(8);
    std::atomic<bool> failed{false};
    std::vector<std::thread> cold;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < 8; t++)
      cold.emplace_back([&, t] {
        std::string why;
        std::vector<std::string> keys;
        if (!f->execs[t]->keyReadPlan(*f->points[t][0], &keys, &why)) failed = true;
        took[t] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      });
    for (auto& th : cold) th.join();
    if (failed) Fail("a point SELECT would not read by key");
    std::sort(took.begin(), took.end());
    std::fprintf(stderr,
                 "sql_point_bench: 8 sessions' first point SELECT on the cold server, %zu records: "
                 "fastest %.1f ms, median %.1f ms, slowest %.1f ms\n",
                 gRecords, took[0], took[4], took[7]);
  }
  // Each session's first point SELECT follows the table's watch; done here,
  // eight at a time, so that the timed runs meet what every later one meets.
  std::atomic<int> next{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> warm;
  for (int w = 0; w < 8; w++)
    warm.emplace_back([&] {
      for (int t; (t = next.fetch_add(1)) < kMaxClients;) {
        std::string why;
        std::vector<std::string> keys;
        if (!f->execs[t]->keyReadPlan(*f->points[t][0], &keys, &why)) bad = true;
        if (!f->fourExecs[t]->keyReadPlan(*f->points[t][0], &keys, &why)) bad = true;
      }
    });
  for (auto& th : warm) th.join();
  if (bad) Fail("a point SELECT would not read by key");

  f->pgOK = f->pg.start(bench::FreePort()) && ds::LoadPostgres(f->pg, gRecords);
  for (int t = 0; f->pgOK && t < kMaxClients; t++) {
    f->pgConns[t] = PQconnectdb(f->pg.connInfo().c_str());
    f->pgOK = PQstatus(f->pgConns[t]) == CONNECTION_OK;
    PGresult* r = PQprepare(f->pgConns[t], "point", "SELECT * FROM jobs WHERE key = $1", 1, nullptr);
    f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    r = PQprepare(f->pgConns[t], "scan", kPgScan, 0, nullptr);
    f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    r = PQprepare(f->pgConns[t], "ordered", kPgOrdered, 0, nullptr);
    f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
}

template <bool FourRequests>
void BM_SqlPoint(benchmark::State& state) {
  const int t = state.thread_index();
  repl::Executor& ex = FourRequests ? *gF->fourExecs[t] : *gF->execs[t];
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = ex.Exec(*gF->points[t][i++ % kPointStatements]);
    if (!r) return state.SkipWithError(("SQL: " + r.error().message()).c_str());
    if (r->Rows.size() != 1) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(r->Rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}

template <bool Replay>
void BM_SqlFirstPoint(benchmark::State& state) {
  const int t = state.thread_index();
  uint64_t i = 0;
  for (auto _ : state) {
    auto ex = repl::NewExecutor(gF->clients[t]);
    ex->serverKeyProofsOff = Replay;
    auto r = ex->Exec(*gF->points[t][i++ % kPointStatements]);
    if (!r) return state.SkipWithError(("SQL: " + r.error().message()).c_str());
    if (r->Rows.size() != 1) return state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqlPointScanPath(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = gF->scanExec->Exec(*gF->points[0][i++ % kPointStatements]);
    if (!r) return state.SkipWithError(("SQL: " + r.error().message()).c_str());
    if (r->Rows.size() != 1) return state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PgPoint(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  const int t = state.thread_index();
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string k = ds::KeyOf(PointIndex(t, i++ % kPointStatements));
    const char* params[] = {k.c_str()};
    PGresult* r = PQexecPrepared(gF->pgConns[t], "point", 1, params, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    if (!ok) return state.SkipWithError("PostgreSQL query failed");
  }
  state.SetItemsProcessed(state.iterations());
}

template <bool Wire>
void BM_Scan(benchmark::State& state) {
  const auto& c = gF->clients[state.thread_index()];
  for (auto _ : state) {
    size_t rows = 0, bytes = 0;
    auto onRow = [&](std::string_view row) {
      rows++;
      bytes += row.size();
      return true;
    };
    base::Status st = Wire ? dbrpc::QueryRawWireStream(c, kCtx, ds::kTable, kScanWhere, 0, false, kScanNames, onRow)
                           : dbrpc::QueryRawProjectStream(c, kCtx, ds::kTable, kScanWhere, 0, onRow, kScanNames);
    if (!st) return state.SkipWithError(("RPC: " + st.error().message()).c_str());
    if (rows != gF->wantScan) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gF->wantScan));
}

template <int Kind>
void BM_SqlScan(benchmark::State& state) {
  const int t = state.thread_index();
  repl::Executor& ex = *gF->scanExecs[Kind][t];
  for (auto _ : state) {
    auto r = ex.Exec(*gF->scanStmts[Kind][t]);
    if (!r) return state.SkipWithError(("SQL: " + r.error().message()).c_str());
    if (r->Rows.size() != gF->wantScan) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(r->Rows.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gF->wantScan));
}

template <int Format, bool Ordered = false>
void BM_PgScan(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  PGconn* conn = gF->pgConns[state.thread_index()];
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(conn, Ordered ? "ordered" : "scan", 0, nullptr, nullptr, nullptr, Format);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && static_cast<size_t>(PQntuples(r)) == gF->wantScan;
    size_t bytes = 0;
    const int n = PQntuples(r);
    for (int i = 0; ok && i < n; i++)
      for (int col = 0; col < 4; col++) bytes += static_cast<size_t>(PQgetlength(r, i, col));
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
    if (!ok) return state.SkipWithError("PostgreSQL scan failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gF->wantScan));
}

void Register() {
  for (int n : {1, 16, 64}) {
    benchmark::RegisterBenchmark("point/Sql", BM_SqlPoint<false>)->Threads(n)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1);
    benchmark::RegisterBenchmark("point/Sql/four-requests", BM_SqlPoint<true>)
        ->Threads(n)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1);
    benchmark::RegisterBenchmark("point/Postgres", BM_PgPoint)->Threads(n)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1);
  }
  for (int n : {1, 8}) {
    benchmark::RegisterBenchmark("first/Sql", BM_SqlFirstPoint<false>)
        ->Threads(n)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    benchmark::RegisterBenchmark("first/Sql/replay", BM_SqlFirstPoint<true>)
        ->Threads(n)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  benchmark::RegisterBenchmark("point/Sql/scan-path", BM_SqlPointScanPath)
      ->Threads(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  for (int n : {1, 16, 64}) {
    using Fn = void (*)(benchmark::State&);
    const std::pair<const char*, Fn> scans[] = {{"scan/Wire", BM_Scan<true>},
                                                {"scan/Text", BM_Scan<false>},
                                                {"scan/Sql/Wire", BM_SqlScan<0>},
                                                {"scan/Sql/Wire/records", BM_SqlScan<1>},
                                                {"scan/Sql/Text", BM_SqlScan<2>},
                                                {"scan/Sql/Text/records", BM_SqlScan<5>},
                                                {"scan/Postgres/binary", BM_PgScan<1>},
                                                {"scan/Postgres/text", BM_PgScan<0>},
                                                {"ordered/Sql/Wire", BM_SqlScan<3>},
                                                {"ordered/Sql/Wire/records", BM_SqlScan<4>},
                                                {"ordered/Postgres/binary", BM_PgScan<1, true>}};
    for (const auto& [name, fn] : scans)
      benchmark::RegisterBenchmark(name, fn)->Threads(n)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1000);
  std::atexit([] {
    if (gF == nullptr) return;
    for (PGconn* c : gF->pgConns)
      if (c != nullptr) PQfinish(c);
    gF->pg.stop();
    fs::remove_all(gF->dir);
  });
  Register();
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
