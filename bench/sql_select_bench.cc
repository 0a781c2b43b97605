// SQL SELECT end to end over 1,000,000 job records (sql_dataset.h): the
// executor over the database protocol, served on TCP loopback by the
// protocol's server with the operations the velmardb program composes, beside
// PostgreSQL 15 on a private Unix socket (primary key on key), SQLite in this
// process (WITHOUT ROWID, primary key on key) and the bare protocol call each
// statement comes down to. Four statements:
//   point   SELECT * FROM jobs WHERE Key = '<key>'            (a key per iteration)
//   scan    SELECT Key, Owner, Cpus, Mem FROM jobs WHERE Mem <= 5000   (5% of rows)
//   limit   SELECT Key, Owner, Cpus FROM jobs LIMIT 100
//   topk    SELECT Key, Ts FROM jobs ORDER BY Ts DESC LIMIT 10
// each prepared (parsed once, run many times; PQexecPrepared; a prepared SQLite
// statement) and unprepared (the text each time; PQexec; sqlite3_prepare per
// run), at 1 and 8 clients (a connection and an executor each). Repetitions
// are interleaved at random; the aggregates report medians.
//   --records=N loads fewer records. Without PostgreSQL's programs its rows are
// skipped. Memory: the executor's ORDER BY ... LIMIT reads every record and
// sorts on the client when the server has no ordering index, so eight clients
// hold eight copies of the table's projected rows at once (one run reached
// 15 GB of resident memory).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "served_catalog.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "sql_dataset.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
namespace ds = bench::sqlds;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kClients = 8;
// Distinct point statements parsed ahead, run in turn.
constexpr size_t kPointStatements = 1024;
size_t gRecords = ds::kRecords;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_select_bench: %s\n", what.c_str());
  std::exit(1);
}

enum Query { kPoint, kScan, kLimit, kTopK };

// The key of iteration i of client t, spread over the table.
size_t PointIndex(int t, uint64_t i) { return (static_cast<uint64_t>(t) * 7919 + i * 104729) % gRecords; }

std::string OurSQL(Query q, size_t key) {
  switch (q) {
    case kPoint: return "SELECT * FROM jobs WHERE Key = '" + ds::KeyOf(key) + "'";
    case kScan: return "SELECT Key, Owner, Cpus, Mem FROM jobs WHERE Mem <= " + std::to_string(ds::kMemCut);
    case kLimit: return "SELECT Key, Owner, Cpus FROM jobs LIMIT 100";
    case kTopK: return "SELECT Key, Ts FROM jobs ORDER BY Ts DESC LIMIT 10";
  }
  return "";
}

// The same statement for PostgreSQL and SQLite; the point key as a parameter
// ($1 or ?) when param is set.
std::string PeerSQL(Query q, size_t key, bool param, const char* mark) {
  switch (q) {
    case kPoint:
      return std::string("SELECT * FROM jobs WHERE key = ") + (param ? mark : "'" + ds::KeyOf(key) + "'");
    case kScan: return "SELECT key, owner, cpus, mem FROM jobs WHERE mem <= " + std::to_string(ds::kMemCut);
    case kLimit: return "SELECT key, owner, cpus FROM jobs LIMIT 100";
    case kTopK: return "SELECT key, ts FROM jobs ORDER BY ts DESC LIMIT 10";
  }
  return "";
}

const char* kPgNames[] = {"point", "scan", "limit", "topk"};

struct Fixture {
  std::string dir = bench::TempDir("sql_select_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> clients[kClients];
  std::unique_ptr<repl::Executor> execs[kClients];
  // Prepared statements of every client: the point ones, then one per other query.
  std::vector<std::unique_ptr<repl::Statement>> points[kClients];
  std::unique_ptr<repl::Statement> others[kClients][4];
  size_t want[4] = {1, 0, 100, 10};
  bench::PgServer pg{"sql_select_bench"};
  bool pgOK = false;
  PGconn* pgConns[kClients] = {};
  std::string litePath;
  sqlite3* lite[kClients] = {};
  sqlite3_stmt* litePrepared[kClients][4] = {};
};

Fixture* gF = nullptr;

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  f->want[kScan] = ds::FilteredCount(gRecords);
  f->want[kLimit] = std::min<size_t>(100, gRecords);
  f->want[kTopK] = std::min<size_t>(10, gRecords);

  // Our side: a catalogue with the operations the server program composes.
  std::string err;
  f->cat = bench::OpenCatalogIn(f->dir, &err);
  if (!f->cat) Fail(err);
  auto table = f->cat->EnsureTable(ds::kTable);
  if (!table) Fail("cannot make the table");
  if (!ds::LoadVelmar(**table, gRecords)) Fail("loading the table failed");
  f->server = bench::ComposedServer(f->cat);
  f->ln = bench::ServeLoopback(f->server);
  for (int t = 0; t < kClients; t++) {
    f->clients[t] = bench::DialLoopback(*f->server, f->ln->Addr());
    f->execs[t] = repl::NewExecutor(f->clients[t]);
    for (size_t i = 0; i < kPointStatements; i++) {
      auto st = repl::Parse(OurSQL(kPoint, PointIndex(t, i)));
      if (!st) Fail("parse: " + st.error().message());
      f->points[t].push_back(std::move(*st));
    }
    for (Query q : {kScan, kLimit, kTopK}) {
      auto st = repl::Parse(OurSQL(q, 0));
      if (!st) Fail("parse: " + st.error().message());
      f->others[t][q] = std::move(*st);
    }
  }

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords);
  for (int t = 0; f->pgOK && t < kClients; t++) {
    f->pgConns[t] = PQconnectdb(f->pg.connInfo().c_str());
    f->pgOK = PQstatus(f->pgConns[t]) == CONNECTION_OK;
    for (Query q : {kPoint, kScan, kLimit, kTopK}) {
      PGresult* r = PQprepare(f->pgConns[t], kPgNames[q], PeerSQL(q, 0, true, "$1").c_str(), q == kPoint ? 1 : 0,
                              nullptr);
      f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
  }

  f->litePath = f->dir + "/jobs.sqlite";
  sqlite3* load = nullptr;
  if (sqlite3_open(f->litePath.c_str(), &load) != SQLITE_OK || !ds::LoadSQLite(load, gRecords))
    Fail("loading SQLite failed");
  sqlite3_close(load);
  for (int t = 0; t < kClients; t++) {
    if (sqlite3_open_v2(f->litePath.c_str(), &f->lite[t], SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      Fail("opening SQLite failed");
    for (Query q : {kPoint, kScan, kLimit, kTopK}) {
      if (sqlite3_prepare_v2(f->lite[t], PeerSQL(q, 0, true, "?").c_str(), -1, &f->litePrepared[t][q], nullptr) !=
          SQLITE_OK)
        Fail(std::string("SQLite prepare: ") + sqlite3_errmsg(f->lite[t]));
    }
  }
}

// The rows a statement must give: the point statement one, the others their
// count over the loaded records.
bool RowsOK(Query q, size_t rows) { return rows == gF->want[q]; }

template <Query Q, bool Prepared>
void BM_Sql(benchmark::State& state) {
  const int t = state.thread_index();
  repl::Executor& ex = *gF->execs[t];
  uint64_t i = 0;
  for (auto _ : state) {
    base::Result<repl::Result> r;
    if constexpr (Prepared) {
      repl::Statement& st = Q == kPoint ? *gF->points[t][i % kPointStatements] : *gF->others[t][Q];
      r = ex.Exec(st);
    } else {
      r = ex.ExecString(OurSQL(Q, PointIndex(t, i % kPointStatements)));
    }
    i++;
    if (!r) return state.SkipWithError(("SQL: " + r.error().message()).c_str());
    if (!RowsOK(Q, r->Rows.size())) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(r->Rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The protocol call the executor makes for the statement, its rows kept as
// the bytes that arrive.
template <Query Q>
void BM_Rpc(benchmark::State& state) {
  const int t = state.thread_index();
  const auto& c = gF->clients[t];
  // The constraint exactly as the parser translates it.
  std::vector<std::string> wheres;
  for (size_t i = 0; i < (Q == kPoint ? kPointStatements : 1); i++) {
    wheres.push_back(Q == kPoint ? gF->points[t][i]->Where : gF->others[t][Q]->Where);
    if (wheres.back().empty()) wheres.back() = "true";
  }
  static const std::vector<std::string> kNames[] = {{}, {"Key", "Owner", "Cpus", "Mem"}, {"Key", "Owner", "Cpus"},
                                                    {"Key", "Ts"}};
  uint64_t i = 0;
  for (auto _ : state) {
    std::vector<std::string> rows;
    auto st = dbrpc::QueryRawWireStream(c, kCtx, ds::kTable, wheres[i++ % wheres.size()], Q == kLimit ? 100 : 0,
                                        false, kNames[Q], [&](std::string_view row) {
                                          rows.emplace_back(row);
                                          return true;
                                        });
    if (!st) return state.SkipWithError(("RPC: " + st.error().message()).c_str());
    if (Q != kTopK && !RowsOK(Q, rows.size())) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The server's own top-k call for the ORDER BY ... LIMIT statement.
void BM_RpcTopKCall(benchmark::State& state) {
  const auto& c = gF->clients[state.thread_index()];
  for (auto _ : state) {
    auto rows = dbrpc::TopK(c, kCtx, ds::kTable, "true", "Ts", {"Key", "Ts"}, true, 10);
    if (!rows) return state.SkipWithError(("TopK: " + rows.error().message()).c_str());
    if (!RowsOK(kTopK, rows->size())) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations());
}

template <Query Q, bool Prepared>
void BM_Postgres(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  const int t = state.thread_index();
  PGconn* conn = gF->pgConns[t];
  uint64_t i = 0;
  for (auto _ : state) {
    const size_t key = PointIndex(t, i++ % kPointStatements);
    PGresult* r;
    if constexpr (Prepared) {
      const std::string k = ds::KeyOf(key);
      const char* params[] = {k.c_str()};
      r = PQexecPrepared(conn, kPgNames[Q], Q == kPoint ? 1 : 0, params, nullptr, nullptr, 0);
    } else {
      r = PQexec(conn, PeerSQL(Q, key, false, "").c_str());
    }
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && RowsOK(Q, static_cast<size_t>(PQntuples(r)));
    PQclear(r);
    if (!ok) return state.SkipWithError("PostgreSQL query failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Steps a SQLite statement to its end, reading every column as an
// application would; the row count.
size_t StepAll(sqlite3_stmt* q) {
  size_t rows = 0;
  const int cols = sqlite3_column_count(q);
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int c = 0; c < cols; c++) benchmark::DoNotOptimize(sqlite3_column_text(q, c));
    rows++;
  }
  return rows;
}

template <Query Q, bool Prepared>
void BM_SQLite(benchmark::State& state) {
  const int t = state.thread_index();
  sqlite3* db = gF->lite[t];
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string k = ds::KeyOf(PointIndex(t, i++ % kPointStatements));
    size_t rows;
    if constexpr (Prepared) {
      sqlite3_stmt* q = gF->litePrepared[t][Q];
      sqlite3_reset(q);
      if (Q == kPoint) sqlite3_bind_text(q, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      rows = StepAll(q);
    } else {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, PeerSQL(Q, PointIndex(t, (i - 1) % kPointStatements), false, "").c_str(), -1, &q,
                             nullptr) != SQLITE_OK)
        return state.SkipWithError(sqlite3_errmsg(db));
      rows = StepAll(q);
      sqlite3_finalize(q);
    }
    if (!RowsOK(Q, rows)) return state.SkipWithError("SQLite query: wrong row count");
  }
  state.SetItemsProcessed(state.iterations());
}

// Every side of every statement at 1 and 8 clients.
void Register() {
  using Fn = void (*)(benchmark::State&);
  struct Side {
    const char* name;
    Fn fn[4];
  };
  const Side sides[] = {
      {"Sql/prepared", {BM_Sql<kPoint, true>, BM_Sql<kScan, true>, BM_Sql<kLimit, true>, BM_Sql<kTopK, true>}},
      {"Sql/unprepared",
       {BM_Sql<kPoint, false>, BM_Sql<kScan, false>, BM_Sql<kLimit, false>, BM_Sql<kTopK, false>}},
      {"Rpc", {BM_Rpc<kPoint>, BM_Rpc<kScan>, BM_Rpc<kLimit>, BM_Rpc<kTopK>}},
      {"Postgres/prepared",
       {BM_Postgres<kPoint, true>, BM_Postgres<kScan, true>, BM_Postgres<kLimit, true>, BM_Postgres<kTopK, true>}},
      {"Postgres/unprepared",
       {BM_Postgres<kPoint, false>, BM_Postgres<kScan, false>, BM_Postgres<kLimit, false>,
        BM_Postgres<kTopK, false>}},
      {"SQLite/prepared",
       {BM_SQLite<kPoint, true>, BM_SQLite<kScan, true>, BM_SQLite<kLimit, true>, BM_SQLite<kTopK, true>}},
      {"SQLite/unprepared",
       {BM_SQLite<kPoint, false>, BM_SQLite<kScan, false>, BM_SQLite<kLimit, false>, BM_SQLite<kTopK, false>}},
  };
  const char* queries[] = {"point", "scan", "limit", "topk"};
  for (int q = 0; q < 4; q++) {
    for (const Side& side : sides) {
      benchmark::RegisterBenchmark((std::string(queries[q]) + "/" + side.name).c_str(), side.fn[q])
          ->Threads(1)
          ->Threads(kClients)
          ->UseRealTime()
          ->Unit(q == kScan || q == kTopK ? benchmark::kMillisecond : benchmark::kMicrosecond)
          ->MinTime(1);
    }
  }
  benchmark::RegisterBenchmark("topk/Rpc/topk-call", BM_RpcTopKCall)
      ->Threads(1)
      ->Threads(kClients)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1000);
  // Every way out, std::exit included, stops PostgreSQL and removes the files.
  std::atexit([] {
    if (gF == nullptr) return;
    for (PGconn* c : gF->pgConns) {
      if (c != nullptr) PQfinish(c);
    }
    gF->pg.stop();
    for (int t = 0; t < kClients; t++) {
      for (sqlite3_stmt* q : gF->litePrepared[t]) sqlite3_finalize(q);
      sqlite3_close(gF->lite[t]);
    }
    fs::remove_all(gF->dir);
  });
  Register();
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
