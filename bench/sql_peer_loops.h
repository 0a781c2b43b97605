// The timed loops of the SQL benchmarks: our executor running a parsed statement,
// and the peers' prepared PostgreSQL and SQLite statements, each once per iteration,
// every cell read, the row count checked against what the generator says.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "repl/exec.h"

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

}  // namespace bench
