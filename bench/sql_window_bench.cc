// SQL ranking windows end to end over 1,000,000 job records (sql_dataset.h):
// the executor over the database protocol, served on TCP loopback by the
// protocol's server with the operations the velmardb program composes, beside
// PostgreSQL 15 on a private Unix socket and SQLite in this process. Two
// statements:
//   top3  SELECT Key, Owner, Mem, ROW_NUMBER() OVER (PARTITION BY Owner ORDER BY Mem DESC) AS r
//         FROM jobs WHERE Status = 'running' QUALIFY r <= 3      (one status: a quarter of the rows)
//   rank  SELECT Key, RANK() OVER (ORDER BY Mem) AS r FROM jobs  (every row)
// the peers running the first in the subquery form they need (no QUALIFY), each
// parsed once and run many times (PQexecPrepared; a prepared SQLite statement),
// and each of ours once more as EXPLAIN ANALYZE (the plan, the run, its measurements).
// Every side gets the indexes its users would make: a value index on Status
// and on Mem here; indexes on status, (owner, mem) and mem in PostgreSQL (then
// VACUUM ANALYZE) and SQLite (then ANALYZE). Repetitions are interleaved at
// random; the aggregates report medians. Before timing, each statement's row
// count is checked against the generator on every side.
//   --records=N loads fewer records. Without PostgreSQL's programs its rows are
// skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interleaved_main.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "sql_dataset.h"
#include "sql_peer_loops.h"
#include "sql_served.h"

namespace {

namespace ds = bench::sqlds;

size_t gRecords = ds::kRecords;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_window_bench: %s\n", what.c_str());
  std::exit(1);
}

enum Query { kTop3, kRank, kQueries };
const char* const kNames[kQueries] = {"top3", "rank"};
constexpr const char* kStatus = "running";

std::string OurSQL(Query q) {
  switch (q) {
    case kTop3:
      return std::string("SELECT Key, Owner, Mem, ROW_NUMBER() OVER (PARTITION BY Owner ORDER BY Mem DESC) AS r "
                         "FROM jobs WHERE Status = '") +
             kStatus + "' QUALIFY r <= 3";
    case kRank: return "SELECT Key, RANK() OVER (ORDER BY Mem) AS r FROM jobs";
    case kQueries: break;
  }
  return "";
}

std::string PeerSQL(Query q) {
  switch (q) {
    case kTop3:
      return std::string("SELECT key, owner, mem, r FROM (SELECT key, owner, mem, row_number() OVER (PARTITION BY "
                         "owner ORDER BY mem DESC) AS r FROM jobs WHERE status = '") +
             kStatus + "') AS w WHERE r <= 3";
    case kRank: return "SELECT key, rank() OVER (ORDER BY mem) AS r FROM jobs";
    case kQueries: break;
  }
  return "";
}

struct Fixture : bench::SqlPeerFixture<kQueries> {
  Fixture() : SqlPeerFixture("sql_window_bench") {}
  std::unique_ptr<repl::Statement> analyze[kQueries];  // EXPLAIN ANALYZE of each
};

Fixture* gF = nullptr;

// The rows each statement gives over the generated records: up to three per
// owner among the rows of the status, and every row.
void ExpectedRows(size_t* want) {
  std::map<std::string, size_t> perOwner;
  for (size_t i = 0; i < gRecords; i++) {
    const ds::Row r = ds::RowAt(i);
    if (r.status == kStatus) perOwner[r.owner]++;
  }
  want[kTop3] = 0;
  for (const auto& [owner, n] : perOwner) want[kTop3] += std::min<size_t>(n, 3);
  want[kRank] = gRecords;
}

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  ExpectedRows(f->want);

  if (std::string err = f->OpenCatalog(); !err.empty()) Fail(err);
  auto table = f->cat->EnsureTable(ds::kTable);
  if (!table) Fail("cannot make the table");
  if (!ds::LoadVelmar(**table, gRecords)) Fail("loading the table failed");
  // The value indexes CREATE INDEX ON jobs (Status) and ON jobs (Mem) make.
  if ((*table)->AddIndex({}, {"Status"}) && (*table)->AddIndex({}, {"Mem"})) (*table)->Reindex();
  f->Serve();
  for (int q = 0; q < kQueries; q++) {
    auto st = repl::Parse(OurSQL(static_cast<Query>(q)));
    if (!st) Fail("parse: " + st.error().message());
    f->stmts[q] = std::move(*st);
    auto r = f->exec->Exec(*f->stmts[q]);
    if (!r) Fail(std::string(kNames[q]) + ": " + r.error().message());
    if (r->Rows.size() != f->want[q]) Fail(std::string(kNames[q]) + ": wrong row count");
    f->ours[q] = true;
    auto an = repl::Parse("EXPLAIN ANALYZE " + OurSQL(static_cast<Query>(q)));
    if (!an) Fail("parse: " + an.error().message());
    f->analyze[q] = std::move(*an);
    auto plan = f->exec->Exec(*f->analyze[q]);
    if (!plan) Fail(std::string(kNames[q]) + " EXPLAIN ANALYZE: " + plan.error().message());
    // The plan and its measurements, printed once; the returned count must be the run's.
    bool counted = false;
    std::printf("EXPLAIN ANALYZE %s\n", OurSQL(static_cast<Query>(q)).c_str());
    for (const auto& row : plan->Rows) {
      const std::string line = row.empty() ? std::string() : row[0];
      std::printf("  %s\n", line.c_str());
      counted = counted || line.find("returned=" + std::to_string(f->want[q])) != std::string::npos;
    }
    std::fflush(stdout);
    if (!counted) Fail(std::string(kNames[q]) + ": EXPLAIN ANALYZE does not report the rows returned");
  }

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords) &&
            f->pg.exec("CREATE INDEX jobs_status ON jobs (status)") &&
            f->pg.exec("CREATE INDEX jobs_owner_mem ON jobs (owner, mem)") &&
            f->pg.exec("CREATE INDEX jobs_mem ON jobs (mem)") && f->pg.exec("VACUUM ANALYZE jobs");
  const auto peerSQL = [](size_t q) { return PeerSQL(static_cast<Query>(q)); };
  f->PreparePostgres(kNames, peerSQL);
  if (!f->pgOK) std::fprintf(stderr, "sql_window_bench: PostgreSQL is not available; its rows are skipped\n");

  f->litePath = f->dir + "/jobs.sqlite";
  sqlite3* load = nullptr;
  if (sqlite3_open(f->litePath.c_str(), &load) != SQLITE_OK || !ds::LoadSQLite(load, gRecords) ||
      sqlite3_exec(load,
                   "CREATE INDEX jobs_status ON jobs (status); CREATE INDEX jobs_owner_mem ON jobs (owner, mem); "
                   "CREATE INDEX jobs_mem ON jobs (mem); ANALYZE",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    Fail("loading SQLite failed");
  sqlite3_close(load);
  if (std::string err = f->PrepareSQLite(peerSQL); !err.empty()) Fail(err);
}

// EXPLAIN ANALYZE of the statement: the plan, the same run with its
// measurements recorded, and the measurement lines.
template <Query Q>
void BM_SqlAnalyze(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gF->exec->Exec(*gF->analyze[Q]);
    if (!r) return state.SkipWithError(("EXPLAIN ANALYZE: " + r.error().message()).c_str());
    benchmark::DoNotOptimize(r->Rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  static const bench::QuerySide<kQueries> sides[] = {
      {"Sql", {bench::SqlSide<gF, kTop3>, bench::SqlSide<gF, kRank>}},
      {"Postgres", {bench::PostgresSide<gF, kNames, kTop3>, bench::PostgresSide<gF, kNames, kRank>}},
      {"SQLite", {bench::SQLiteSide<gF, kTop3>, bench::SQLiteSide<gF, kRank>}},
      {"SqlAnalyze", {BM_SqlAnalyze<kTop3>, BM_SqlAnalyze<kRank>}},
  };
  bench::RegisterQuerySides(kNames, sides);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::StartSqlPeerMain<gF>(argc, argv, &gRecords);
  Register();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* q : kNames) {
    const std::string n = q;
    for (const char* peer : {"/Postgres", "/SQLite", "/SqlAnalyze"}) pairs.emplace_back(n + "/Sql", n + peer);
  }
  bench::MedianRatios report(std::move(pairs));
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare, &report);
}
