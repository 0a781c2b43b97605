// Parsing a mix of typical statements: the SQL parser against SQLite's
// sqlite3_prepare_v2 of the same statements in SQLite's spelling, on a table with the
// same columns (key as primary key, an index on Owner). One iteration parses (or
// prepares and finalizes) every statement of the mix once; items are statements.
// Run with 1 and 8 threads, each SQLite thread on its own connection.
//
//   sql_parse_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// BM_ParseEach parses one statement of the mix alone, to see where the time goes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <string_view>

#include "repl/parse/sql.h"

namespace {

struct pair {
  std::string_view ours;
  std::string_view sqlite;
};

constexpr std::array<pair, 6> kMix = {{
    {"SELECT * FROM jobs WHERE JobId = 'submit01.example.org#1234.0'",
     "SELECT * FROM jobs WHERE JobId = 'submit01.example.org#1234.0'"},
    {"SELECT Owner, Cpus, Memory FROM jobs WHERE Cpus > 2 AND (Owner = 'alice' OR Owner = 'bob') AND "
     "JobStatus IN (1, 2, 5)",
     "SELECT Owner, Cpus, Memory FROM jobs WHERE Cpus > 2 AND (Owner = 'alice' OR Owner = 'bob') AND "
     "JobStatus IN (1, 2, 5)"},
    {"SELECT time_bucket(QDate, '1h') AS h, Owner, COUNT(*), SUM(Cpus) FROM jobs WHERE JobStatus = 2 "
     "GROUP BY h, Owner HAVING COUNT(*) > 10",
     "SELECT (QDate / 3600) * 3600 AS h, Owner, COUNT(*), SUM(Cpus) FROM jobs WHERE JobStatus = 2 "
     "GROUP BY h, Owner HAVING COUNT(*) > 10"},
    {"SELECT Owner, QDate, Cpus FROM jobs WHERE Cpus >= 4 ORDER BY QDate DESC, Owner LIMIT 20",
     "SELECT Owner, QDate, Cpus FROM jobs WHERE Cpus >= 4 ORDER BY QDate DESC, Owner LIMIT 20"},
    {"INSERT INTO jobs (JobId, Owner, Cpus, Memory, QDate, JobStatus) VALUES "
     "('submit01.example.org#1.0', 'alice', 4, 8192, 1767225600, 1)",
     "INSERT INTO jobs (JobId, Owner, Cpus, Memory, QDate, JobStatus) VALUES "
     "('submit01.example.org#1.0', 'alice', 4, 8192, 1767225600, 1)"},
    {"UPDATE jobs SET JobStatus = CASE WHEN Cpus > 8 THEN 5 ELSE 2 END, Memory = Memory * 2 WHERE "
     "Owner = 'alice' AND JobStatus = 1",
     "UPDATE jobs SET JobStatus = CASE WHEN Cpus > 8 THEN 5 ELSE 2 END, Memory = Memory * 2 WHERE "
     "Owner = 'alice' AND JobStatus = 1"},
}};

// SQLite as a multi-threaded program would set it up: connections not shared between
// threads, and no global memory statistics (whose mutex every allocation takes).
const bool kSQLiteConfigured = [] {
  sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return sqlite3_initialize() == SQLITE_OK;
}();

void BM_Parse(benchmark::State& state) {
  for (const auto& p : kMix) {
    if (!repl::Parse(p.ours)) {
      state.SkipWithError("a statement of the mix does not parse");
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& p : kMix) {
      auto r = repl::Parse(p.ours);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMix.size()));
}

void BM_ParseEach(benchmark::State& state) {
  const auto& p = kMix[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto r = repl::Parse(p.ours);
    benchmark::DoNotOptimize(r);
  }
}

void BM_SQLitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (!kSQLiteConfigured ||
      sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(db,
                   "CREATE TABLE jobs (JobId TEXT PRIMARY KEY, Owner TEXT, Cpus INTEGER, Memory "
                   "INTEGER, QDate INTEGER, JobStatus INTEGER);"
                   "CREATE INDEX jobs_owner ON jobs (Owner);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite setup failed");
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    for (const auto& p : kMix) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, p.sqlite.data(), static_cast<int>(p.sqlite.size()), &st, nullptr) !=
          SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_finalize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMix.size()));
  sqlite3_close(db);
}

BENCHMARK(BM_Parse)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ParseEach)->DenseRange(0, kMix.size() - 1);
BENCHMARK(BM_SQLitePrepare)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
