// SQL aggregates end to end over 1,000,000 job records (sql_dataset.h): the
// executor over the database protocol, served on TCP loopback by the
// protocol's server with the operations the velmardb program composes, beside
// PostgreSQL 15 on a private Unix socket and SQLite in this process. Four
// statements:
//   owner     SELECT Owner, COUNT(*), SUM(Cpus) FROM jobs GROUP BY Owner     (1,000 groups)
//   bucket    SELECT time_bucket(Ts, '1h'), COUNT(*) FROM jobs GROUP BY time_bucket(Ts, '1h')
//   count     SELECT COUNT(*) FROM jobs WHERE Mem <= 5000                    (5% of rows)
//   distinct  SELECT DISTINCT Owner FROM jobs
// each parsed once and run many times (PQexecPrepared; a prepared SQLite
// statement). Every side gets the indexes its users would make: a value index
// on Mem here; indexes on (owner, cpus) and on mem in PostgreSQL (then
// VACUUM ANALYZE) and SQLite (then ANALYZE). Repetitions are interleaved at
// random; the aggregates report medians. Before timing, each statement's
// answer is checked against the generator and the path that answered it (the
// server's aggregate operations, or the reduction on the client) is printed.
//   --records=N loads fewer records. Without PostgreSQL's programs its rows are
// skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "counting_ops.h"
#include "dbrpc_loopback.h"
#include "served_catalog.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/server/server.h"
#include "sql_dataset.h"
#include "sql_peer_loops.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
namespace ds = bench::sqlds;

size_t gRecords = ds::kRecords;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_agg_bench: %s\n", what.c_str());
  std::exit(1);
}

enum Query { kOwner, kBucket, kCount, kDistinct, kQueries };
const char* const kNames[kQueries] = {"owner", "bucket", "count", "distinct"};

std::string OurSQL(Query q) {
  switch (q) {
    case kOwner: return "SELECT Owner, COUNT(*), SUM(Cpus) FROM jobs GROUP BY Owner";
    case kBucket: return "SELECT time_bucket(Ts, '1h'), COUNT(*) FROM jobs GROUP BY time_bucket(Ts, '1h')";
    case kCount: return "SELECT COUNT(*) FROM jobs WHERE Mem <= " + std::to_string(ds::kMemCut);
    case kDistinct: return "SELECT DISTINCT Owner FROM jobs";
    case kQueries: break;
  }
  return "";
}

// The same statements for PostgreSQL and SQLite; ts is a non-negative count of
// seconds, so ts - ts % 3600 is its hour bucket.
std::string PeerSQL(Query q) {
  switch (q) {
    case kOwner: return "SELECT owner, count(*), sum(cpus) FROM jobs GROUP BY owner";
    case kBucket: return "SELECT ts - ts % 3600 AS b, count(*) FROM jobs GROUP BY b";
    case kCount: return "SELECT count(*) FROM jobs WHERE mem <= " + std::to_string(ds::kMemCut);
    case kDistinct: return "SELECT DISTINCT owner FROM jobs";
    case kQueries: break;
  }
  return "";
}

// Every peer statement, in query order.
std::vector<std::string> PeerSQLs() {
  std::vector<std::string> out;
  for (int q = 0; q < kQueries; q++) out.push_back(PeerSQL(static_cast<Query>(q)));
  return out;
}

using bench::CountingOps;

struct Fixture {
  std::string dir = bench::TempDir("sql_agg_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<CountingOps> ops;
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  std::unique_ptr<repl::Executor> exec;
  std::unique_ptr<repl::Statement> stmts[kQueries];
  size_t want[kQueries] = {};
  bench::PgServer pg{"sql_agg_bench"};
  bool pgOK = false;
  PGconn* pgConn = nullptr;
  std::string litePath;
  sqlite3* lite = nullptr;
  sqlite3_stmt* litePrepared[kQueries] = {};
};

Fixture* gF = nullptr;

// The rows each statement gives over the generated records.
void ExpectedRows(size_t* want) {
  std::set<std::string> owners;
  std::set<int64_t> buckets;
  for (size_t i = 0; i < gRecords; i++) {
    const ds::Row r = ds::RowAt(i);
    owners.insert(r.owner);
    buckets.insert(r.ts - r.ts % 3600);
  }
  want[kOwner] = owners.size();
  want[kBucket] = buckets.size();
  want[kCount] = 1;
  want[kDistinct] = owners.size();
}

// The COUNT the filtered statement must answer.
std::string ExpectedCount() { return std::to_string(ds::FilteredCount(gRecords)); }

// Runs each statement once, checks its answer and prints the path that
// answered it, judged by the operations the server received.
void ReportPaths() {
  for (int q = 0; q < kQueries; q++) {
    gF->ops->Take();
    auto r = gF->exec->Exec(*gF->stmts[q]);
    if (!r) Fail(std::string(kNames[q]) + ": " + r.error().message());
    if (r->Rows.size() != gF->want[q]) Fail(std::string(kNames[q]) + ": wrong row count");
    if (q == kCount && (r->Rows[0].empty() || r->Rows[0][0] != ExpectedCount()))
      Fail("count: wrong answer " + (r->Rows[0].empty() ? std::string() : r->Rows[0][0]));
    std::string sent;
    bool server = false;
    for (const auto& [name, n] : gF->ops->Take()) {
      sent += (sent.empty() ? "" : ", ") + name + " x" + std::to_string(n);
      server = server || name.find("Aggregate") != std::string::npos;
    }
    std::printf("%-8s answered by %s (requests: %s)\n", kNames[q],
                server ? "the server's aggregate operation" : "the client-side reduction", sent.c_str());
  }
  std::fflush(stdout);
}

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  ExpectedRows(f->want);

  std::string err;
  f->cat = bench::OpenCatalogIn(f->dir, &err);
  if (!f->cat) Fail(err);
  auto table = f->cat->EnsureTable(ds::kTable);
  if (!table) Fail("cannot make the table");
  if (!ds::LoadVelmar(**table, gRecords)) Fail("loading the table failed");
  // The value index on Mem, as CREATE INDEX ON jobs (Mem) makes it.
  if ((*table)->AddIndex({}, {"Mem"})) (*table)->Reindex();
  f->server = bench::ComposedServer(f->cat, [&](std::shared_ptr<dbrpc::Operations> reads) {
    f->ops = std::make_shared<CountingOps>(std::move(reads));
    return f->ops;
  });
  f->ln = bench::ServeLoopback(f->server);
  f->client = bench::DialLoopback(*f->server, f->ln->Addr());
  f->exec = repl::NewExecutor(f->client);
  for (int q = 0; q < kQueries; q++) {
    auto st = repl::Parse(OurSQL(static_cast<Query>(q)));
    if (!st) Fail("parse: " + st.error().message());
    f->stmts[q] = std::move(*st);
  }
  ReportPaths();

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords) &&
            f->pg.exec("CREATE INDEX jobs_owner_cpus ON jobs (owner, cpus)") &&
            f->pg.exec("CREATE INDEX jobs_mem ON jobs (mem)") && f->pg.exec("VACUUM ANALYZE jobs");
  f->pgOK = f->pgOK && bench::PreparePostgres(f->pg, &f->pgConn, kNames, PeerSQLs());
  if (!f->pgOK) std::fprintf(stderr, "sql_agg_bench: PostgreSQL is not available; its rows are skipped\n");

  f->litePath = f->dir + "/jobs.sqlite";
  sqlite3* load = nullptr;
  if (sqlite3_open(f->litePath.c_str(), &load) != SQLITE_OK || !ds::LoadSQLite(load, gRecords) ||
      sqlite3_exec(load, "CREATE INDEX jobs_owner_cpus ON jobs (owner, cpus); CREATE INDEX jobs_mem ON jobs (mem); "
                         "ANALYZE",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    Fail("loading SQLite failed");
  sqlite3_close(load);
  if (const std::string err = bench::PrepareSQLite(f->litePath, &f->lite, f->litePrepared, PeerSQLs()); !err.empty())
    Fail(err);
}

template <Query Q>
void BM_Sql(benchmark::State& state) {
  bench::TimeSql(state, *gF->exec, *gF->stmts[Q], gF->want[Q]);
}

template <Query Q>
void BM_Postgres(benchmark::State& state) {
  bench::TimePostgres(state, gF->pgOK, gF->pgConn, kNames[Q], gF->want[Q]);
}

template <Query Q>
void BM_SQLite(benchmark::State& state) {
  bench::TimeSQLite(state, gF->litePrepared[Q], gF->want[Q]);
}

void Register() {
  static const bench::QuerySide<kQueries> sides[] = {
      {"Sql", {BM_Sql<kOwner>, BM_Sql<kBucket>, BM_Sql<kCount>, BM_Sql<kDistinct>}},
      {"Postgres", {BM_Postgres<kOwner>, BM_Postgres<kBucket>, BM_Postgres<kCount>, BM_Postgres<kDistinct>}},
      {"SQLite", {BM_SQLite<kOwner>, BM_SQLite<kBucket>, BM_SQLite<kCount>, BM_SQLite<kDistinct>}},
  };
  bench::RegisterQuerySides(kNames, sides);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::StartSqlPeerMain<gF>(argc, argv, &gRecords);
  Register();
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
