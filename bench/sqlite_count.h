// The SQLite side of the filter benchmarks: one count query timed per iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>

namespace bench {

// Runs `sql` (a single-row count) once an iteration; the count, or none (and the
// benchmark skipped) when it does not prepare.
inline std::optional<int64_t> TimeCount(benchmark::State& state, sqlite3* db, const char* sql) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return std::nullopt;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    sqlite3_reset(q);
    if (sqlite3_step(q) == SQLITE_ROW) matched = sqlite3_column_int64(q, 0);
    benchmark::DoNotOptimize(matched);
  }
  sqlite3_finalize(q);
  return matched;
}

}  // namespace bench
