// The timed loops of the SQL benchmarks: our executor running a parsed statement,
// and the peers' prepared PostgreSQL and SQLite statements, each once per iteration,
// every cell read, the row count checked against what the generator says.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <utility>

#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"

namespace bench {

inline void TimeSql(benchmark::State& state, repl::Executor& exec, repl::Statement& stmt, size_t wantRows) {
  for (auto _ : state) {
    auto r = exec.Exec(stmt);
    if (!r) return state.SkipWithError(("SQL: " + r.error().message()).c_str());
    if (r->Rows.size() != wantRows) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(r->Rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}

inline void TimePostgres(benchmark::State& state, bool available, PGconn* conn, const char* prepared,
                         size_t wantRows) {
  if (!available) return state.SkipWithError("PostgreSQL not available");
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(conn, prepared, 0, nullptr, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && static_cast<size_t>(PQntuples(r)) == wantRows;
    PQclear(r);
    if (!ok) return state.SkipWithError("PostgreSQL query failed");
  }
  state.SetItemsProcessed(state.iterations());
}

inline void TimeSQLite(benchmark::State& state, sqlite3_stmt* q, size_t wantRows) {
  for (auto _ : state) {
    sqlite3_reset(q);
    size_t rows = 0;
    const int cols = sqlite3_column_count(q);
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < cols; c++) benchmark::DoNotOptimize(sqlite3_column_text(q, c));
      rows++;
    }
    if (rows != wantRows) return state.SkipWithError("SQLite query: wrong row count");
  }
  state.SetItemsProcessed(state.iterations());
}

// Connects to a started, loaded PostgreSQL and prepares each statement under the
// name at the same position; false when any step fails.
inline bool PreparePostgres(PgServer& pg, PGconn** conn, const char* const* names,
                            const std::vector<std::string>& sqls) {
  *conn = PQconnectdb(pg.connInfo().c_str());
  bool ok = PQstatus(*conn) == CONNECTION_OK;
  for (size_t q = 0; ok && q < sqls.size(); q++) {
    PGresult* r = PQprepare(*conn, names[q], sqls[q].c_str(), 0, nullptr);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  return ok;
}

// Opens a loaded SQLite file read-only and prepares each statement into
// prepared[q]; the error, empty on success.
inline std::string PrepareSQLite(const std::string& path, sqlite3** db, sqlite3_stmt** prepared,
                                 const std::vector<std::string>& sqls) {
  if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return "opening SQLite failed";
  for (size_t q = 0; q < sqls.size(); q++) {
    if (sqlite3_prepare_v2(*db, sqls[q].c_str(), -1, &prepared[q], nullptr) != SQLITE_OK)
      return std::string("SQLite prepare: ") + sqlite3_errmsg(*db);
  }
  return "";
}

// One side of a comparison: its name and one timed function per query.
template <size_t N>
struct QuerySide {
  const char* name;
  void (*fn[N])(benchmark::State&);
};

// Registers every query on every side, query by query, so that the sides of one
// query are timed next to each other.
template <size_t N, size_t S>
void RegisterQuerySides(const char* const (&names)[N], const QuerySide<N> (&sides)[S]) {
  for (size_t q = 0; q < N; q++) {
    for (const auto& side : sides) {
      benchmark::RegisterBenchmark((std::string(names[q]) + "/" + side.name).c_str(), side.fn[q])
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1);
    }
  }
}

// The three sides of one query for a fixture reached through the pointer G (its
// exec, stmts, ours, want, pgOK, pgConn and litePrepared; PostgreSQL's prepared
// statements named by Names).
template <auto& G, size_t Q>
void SqlSide(benchmark::State& state) {
  if (!G->ours[Q]) return state.SkipWithError("the executor does not run this statement");
  TimeSql(state, *G->exec, *G->stmts[Q], G->want[Q]);
}
template <auto& G, auto& Names, size_t Q>
void PostgresSide(benchmark::State& state) {
  TimePostgres(state, G->pgOK, G->pgConn, Names[Q], G->want[Q]);
}
template <auto& G, size_t Q>
void SQLiteSide(benchmark::State& state) {
  TimeSQLite(state, G->litePrepared[Q], G->want[Q]);
}

// Registers our executor, PostgreSQL and SQLite for every query of Names.
template <auto& G, auto& Names, size_t... Q>
void RegisterSqlPeerSides(std::index_sequence<Q...>) {
  static const QuerySide<sizeof...(Q)> sides[] = {
      {"Sql", {SqlSide<G, Q>...}},
      {"Postgres", {PostgresSide<G, Names, Q>...}},
      {"SQLite", {SQLiteSide<G, Q>...}},
  };
  RegisterQuerySides(Names, sides);
}

// Stops both peers of a fixture (its pgConn, pg, litePrepared, lite) and removes
// its directory; for the exit handler, so every way out cleans up.
template <class F>
void CloseSqlPeers(F& f) {
  if (f.pgConn != nullptr) PQfinish(f.pgConn);
  f.pg.stop();
  for (sqlite3_stmt* q : f.litePrepared) sqlite3_finalize(q);
  sqlite3_close(f.lite);
  std::filesystem::remove_all(f.dir);
}

// The start of a peer benchmark's main: --records=N (at least 1000) taken out
// of the arguments, and an exit handler that closes the peers of *G, so that
// every way out, std::exit included, stops PostgreSQL and removes the files.
template <auto& G>
std::vector<char*> StartSqlPeerMain(int argc, char** argv, size_t* records) {
  std::vector<char*> args = TakeCountFlag(argc, argv, "--records=", records, 1000);
  std::atexit([] {
    if (G != nullptr) CloseSqlPeers(*G);
  });
  return args;
}

}  // namespace bench
