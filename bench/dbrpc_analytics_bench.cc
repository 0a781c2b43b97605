// The database protocol's analytics through the protocol server on TCP
// loopback, over 1,000,000 job records (sql_dataset.h), beside PostgreSQL 15
// on a private Unix socket holding the same rows:
//   owner_table    SELECT Owner, COUNT(*), SUM(Cpus), AVG(Cpus), MEDIAN(Cpus)
//                  FROM jobs GROUP BY Owner, through the SQL executor (1,000 groups)
//   owner_archive  the same over an archive table holding the same records
//   insert_groups  INSERT ... SELECT of 10,000 groups (Owner, Cpus in buckets
//                  of 7) with COUNT(*) and SUM(Mem), one InsertSelect request;
//                  PostgreSQL upserts the same rows (INSERT ... ON CONFLICT)
//   copy_rows      a copy of the 500,000 rows with Ts below the middle, Key and
//                  Owner, one InsertRows request; PostgreSQL upserts them
//   join_wire      jobs JOIN machines ON j.Mem = m.Slot (100,000 machines, one
//                  per Mem value, so every job pairs with one machine), every
//                  pair projected to j{Key, Cpus} and m{Site}, as wire records
//                  (JoinWire); PostgreSQL's hash join read through libpq in
//                  binary
//   join_text      the same pairs as record texts (Join)
//   join_grouped   the same join grouped by m.Site (40 groups) with COUNT(*)
//                  and SUM(j.Cpus), through the SQL executor; PostgreSQL's
//                  GROUP BY over its hash join
// Each run of a writing statement writes the same keys again, on both sides.
// Before measuring, the table and the archive get one maintenance pass with
// the schema-scan settings velmardb's maintenance uses, as a served table has
// once the server has run a while.
// PostgreSQL gets an index on (owner, cpus), one on jobs (mem), its tables'
// primary keys (machines' is slot); its
// durability settings are its defaults. Repetitions are interleaved at random
// and reported as medians. --records=N loads fewer records (the copy then
// takes the first half of them).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/join_client.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/parser/parser.h"
#include "served_catalog.h"
#include "sql_dataset.h"
#include "sql_peer_loops.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace agg = rovel::collections;
namespace ds = bench::sqlds;

size_t gRecords = ds::kRecords;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_analytics_bench: %s\n", what.c_str());
  std::exit(1);
}

enum Query { kOwnerTable, kOwnerArchive, kInsertGroups, kCopyRows, kJoinWire, kJoinText, kJoinGrouped, kQueries };
const char* const kNames[kQueries] = {"owner_table", "owner_archive", "insert_groups", "copy_rows",
                                      "join_wire",   "join_text",     "join_grouped"};
constexpr int64_t kCpuBucket = 7;
constexpr int64_t kMachines = 100'000;  // one per Mem value (1 to 100,000)
constexpr int64_t kSites = 40;

std::string MachineSite(int64_t slot) { return "site" + std::to_string(slot % kSites); }

int64_t copyCut() { return ds::kTsBase + static_cast<int64_t>(gRecords / 2); }

std::string OurSQL(Query q) {
  const char* agg = "SELECT Owner, COUNT(*), SUM(Cpus), AVG(Cpus), MEDIAN(Cpus) FROM ";
  switch (q) {
    case kOwnerTable: return std::string(agg) + "jobs GROUP BY Owner";
    case kOwnerArchive: return std::string(agg) + "jobhist GROUP BY Owner";
    case kJoinGrouped:
      return "SELECT m.Site, COUNT(*), SUM(j.Cpus) FROM jobs j JOIN machines m ON j.Mem = m.Slot GROUP BY m.Site";
    default: return "";
  }
}

std::vector<std::string> PeerSQLs() {
  const std::string agg =
      "SELECT owner, count(*), sum(cpus), avg(cpus), percentile_disc(0.5) WITHIN GROUP (ORDER BY cpus) FROM ";
  return {agg + "jobs GROUP BY owner", agg + "jobhist GROUP BY owner",
          "INSERT INTO totals SELECT owner, (cpus / 7) * 7 AS b, count(*), sum(mem) FROM jobs GROUP BY owner, b "
          "ON CONFLICT (owner, b) DO UPDATE SET n = EXCLUDED.n, s = EXCLUDED.s",
          "INSERT INTO copies SELECT key, owner FROM jobs WHERE ts < " + std::to_string(copyCut()) +
              " ON CONFLICT (key) DO UPDATE SET owner = EXCLUDED.owner",
          "SELECT j.key, j.cpus, m.site FROM jobs j JOIN machines m ON j.mem = m.slot",
          "SELECT j.key, j.cpus, m.site FROM jobs j JOIN machines m ON j.mem = m.slot",
          "SELECT m.site, count(*), sum(j.cpus) FROM jobs j JOIN machines m ON j.mem = m.slot GROUP BY m.site"};
}

struct Fixture {
  std::string dir = bench::TempDir("dbrpc_analytics_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  std::unique_ptr<repl::Executor> exec;
  std::unique_ptr<repl::Statement> stmts[kQueries];
  size_t want[kQueries] = {};
  bench::PgServer pg{"dbrpc_analytics_bench"};
  bool pgOK = false;
  PGconn* pgConn = nullptr;
};

Fixture* gF = nullptr;

void ExpectedRows(size_t* want) {
  std::set<std::string> owners;
  std::set<std::pair<std::string, int64_t>> groups;
  std::set<std::string> sites;
  size_t copied = 0;
  for (size_t i = 0; i < gRecords; i++) {
    const ds::Row r = ds::RowAt(i);
    owners.insert(r.owner);
    groups.insert({r.owner, r.cpus / kCpuBucket});
    sites.insert(MachineSite(r.mem));
    copied += r.ts < copyCut() ? 1 : 0;
  }
  want[kJoinWire] = gRecords;
  want[kJoinText] = gRecords;
  want[kJoinGrouped] = sites.size();
  want[kOwnerTable] = owners.size();
  want[kOwnerArchive] = owners.size();
  want[kInsertGroups] = groups.size();
  want[kCopyRows] = copied;
}

const std::vector<agg::GroupCol> kGroups = {{"Owner", 0, ""}, {"Cpus", kCpuBucket, ""}};
const std::vector<agg::AggSpec> kAggs = {{agg::AggCount, "*", "", "", "", 0}, {agg::AggSum, "Mem", "", "", "", 0}};
const std::vector<std::string> kInsertNames = {"Owner", "Cpus", "n", "s"};
const std::vector<std::string> kCopyAttrs = {"Key", "Owner"};

dbrpc::JoinRequest JobsToMachines() {
  dbrpc::JoinRequest r;
  r.Spec.Left = rovel::db::JoinSide{"jobs", "j", "", std::vector<std::string>{"Key", "Cpus"}};
  r.Spec.Right = rovel::db::JoinSide{"machines", "m", "", std::vector<std::string>{"Site"}};
  r.Spec.Equi = {{"j.Mem", "Slot"}};
  return r;
}

// The joined pairs as wire records or texts; their count.
base::Result<int64_t> RunJoin(Query q) {
  const base::ContextPtr ctx = base::Context::Background();
  static const dbrpc::JoinRequest req = JobsToMachines();
  int64_t rows = 0;
  size_t bytes = 0;
  const auto take = [&](std::string_view row) {
    ++rows;
    bytes += row.size();
    return true;
  };
  base::Status st = q == kJoinWire ? dbrpc::JoinWireStats(gF->client, ctx, false, take, nullptr, req)
                                   : dbrpc::JoinStats(gF->client, ctx, take, nullptr, req);
  if (!st) return std::unexpected(st.error());
  benchmark::DoNotOptimize(bytes);
  return rows;
}

base::Result<int64_t> RunOurs(Query q) {
  const base::ContextPtr ctx = base::Context::Background();
  if (q == kJoinWire || q == kJoinText) return RunJoin(q);
  if (q == kInsertGroups) return dbrpc::InsertSelect(gF->client, ctx, "totals", "jobs", "", kGroups, kAggs, kInsertNames);
  return dbrpc::InsertRows(gF->client, ctx, "copies", "jobs", "Ts < " + std::to_string(copyCut()), kCopyAttrs,
                           kCopyAttrs);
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
  auto hist = f->cat->CreateArchiveTable("jobhist", {});
  if (!hist) Fail("cannot make the archive: " + hist.error().message());
  for (size_t i = 0; i < gRecords; i++) {
    auto tree = rovel::parser::ParseRovel(ds::RecordText(ds::RowAt(i)));
    if (!tree || !(*hist)->Append(*tree)) Fail("loading the archive failed");
  }
  auto machines = f->cat->EnsureTable("machines");
  if (!machines) Fail("cannot make machines");
  {
    auto tx = (*machines)->Begin();
    for (int64_t slot = 1; slot <= kMachines; slot++) {
      auto tree = rovel::parser::ParseRovel("[ Slot = " + std::to_string(slot) + "; Site = \"" + MachineSite(slot) +
                                            "\"; Host = \"node" + std::to_string(slot) + ".example.org\" ]");
      if (!tree) Fail("machine record");
      tx->NewRovel("m" + std::to_string(slot), *tree);
    }
    if (!tx->Commit()) Fail("loading machines failed");
  }
  for (const char* name : {"totals", "copies"}) {
    if (!f->cat->EnsureTable(name)) Fail(std::string("cannot make ") + name);
  }
  if (!(*f->cat->EnsureTable("totals"))->SetPrimaryKey({"Owner", "Cpus"})) Fail("primary key of totals");
  if (!(*f->cat->EnsureTable("copies"))->SetPrimaryKey({"Key"})) Fail("primary key of copies");

  // The columns velmardb's maintenance builds on its first pass (its
  // default options convert sealed segments of tables and archives); the
  // grouped aggregates read them where they can answer exactly.
  rovel::db::MaintainOptions maintain;
  maintain.SchemaScanHotTopN = 32;
  maintain.ArchiveSchemaScanHotTopN = 32;
  (*table)->Maintain(maintain);
  (*hist)->Maintain(maintain);

  f->server = bench::ComposedServer(f->cat);
  f->ln = bench::ServeLoopback(f->server);
  f->client = bench::DialLoopback(*f->server, f->ln->Addr());
  f->exec = repl::NewExecutor(f->client);
  for (Query q : {kOwnerTable, kOwnerArchive, kJoinGrouped}) {
    auto st = repl::Parse(OurSQL(q));
    if (!st) Fail("parse: " + st.error().message());
    f->stmts[q] = std::move(*st);
    auto r = f->exec->Exec(*f->stmts[q]);
    if (!r) Fail(std::string(kNames[q]) + ": " + r.error().message());
    if (r->Rows.size() != f->want[q]) Fail(std::string(kNames[q]) + ": wrong row count");
  }
  for (Query q : {kInsertGroups, kCopyRows, kJoinWire, kJoinText}) {
    auto n = RunOurs(q);
    if (!n) Fail(std::string(kNames[q]) + ": " + n.error().message());
    if (static_cast<size_t>(*n) != f->want[q]) Fail(std::string(kNames[q]) + ": wrong count " + std::to_string(*n));
  }

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords) &&
            f->pg.exec("CREATE TABLE jobhist AS SELECT * FROM jobs") &&
            f->pg.exec("CREATE INDEX jobs_owner_cpus ON jobs (owner, cpus)") &&
            f->pg.exec("CREATE INDEX jobhist_owner_cpus ON jobhist (owner, cpus)") &&
            f->pg.exec("CREATE TABLE totals (owner text, b integer, n bigint, s bigint, PRIMARY KEY (owner, b))") &&
            f->pg.exec("CREATE TABLE copies (key text PRIMARY KEY, owner text)") &&
            f->pg.exec("CREATE TABLE machines (slot integer PRIMARY KEY, site text NOT NULL, host text NOT NULL)") &&
            f->pg.exec("INSERT INTO machines SELECT s, 'site' || (s % " + std::to_string(kSites) +
                       "), 'node' || s || '.example.org' FROM generate_series(1, " + std::to_string(kMachines) +
                       ") s") &&
            f->pg.exec("CREATE INDEX jobs_mem ON jobs (mem)") && f->pg.exec("VACUUM ANALYZE machines") &&
            f->pg.exec("VACUUM ANALYZE jobs") && f->pg.exec("VACUUM ANALYZE jobhist");
  f->pgOK = f->pgOK && bench::PreparePostgres(f->pg, &f->pgConn, kNames, PeerSQLs());
  if (!f->pgOK) std::fprintf(stderr, "dbrpc_analytics_bench: PostgreSQL is not available; its rows are skipped\n");
}

// Every cell of a binary result touched, as a reader decoding it would.
bool ReadBinary(PGresult* r, size_t want) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK || static_cast<size_t>(PQntuples(r)) != want) return false;
  const int rows = PQntuples(r), cols = PQnfields(r);
  size_t bytes = 0;
  for (int i = 0; i < rows; i++)
    for (int c = 0; c < cols; c++) {
      benchmark::DoNotOptimize(PQgetvalue(r, i, c));
      bytes += static_cast<size_t>(PQgetlength(r, i, c));
    }
  benchmark::DoNotOptimize(bytes);
  return true;
}

template <Query Q>
void BM_Ours(benchmark::State& state) {
  if constexpr (Q == kOwnerTable || Q == kOwnerArchive || Q == kJoinGrouped) {
    bench::TimeSql(state, *gF->exec, *gF->stmts[Q], gF->want[Q]);
  } else {
    for (auto _ : state) {
      auto n = RunOurs(Q);
      if (!n) return state.SkipWithError(n.error().message().c_str());
      if (static_cast<size_t>(*n) != gF->want[Q]) return state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations());
  }
}

template <Query Q>
void BM_Postgres(benchmark::State& state) {
  if constexpr (Q == kOwnerTable || Q == kOwnerArchive || Q == kJoinGrouped) {
    bench::TimePostgres(state, gF->pgOK, gF->pgConn, kNames[Q], gF->want[Q]);
  } else if constexpr (Q == kJoinWire || Q == kJoinText) {
    // PostgreSQL's fastest way to hand over the pairs: its binary format
    // (the same rows serve as the peer of both of our forms).
    if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
    for (auto _ : state) {
      PGresult* r = PQexecPrepared(gF->pgConn, kNames[Q], 0, nullptr, nullptr, nullptr, 1);
      const bool ok = ReadBinary(r, gF->want[Q]);
      PQclear(r);
      if (!ok) return state.SkipWithError("PostgreSQL join failed");
    }
    state.SetItemsProcessed(state.iterations());
  } else {
    if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
    for (auto _ : state) {
      PGresult* r = PQexecPrepared(gF->pgConn, kNames[Q], 0, nullptr, nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK &&
                      std::strtoull(PQcmdTuples(r), nullptr, 10) == gF->want[Q];
      PQclear(r);
      if (!ok) return state.SkipWithError("PostgreSQL statement failed");
    }
    state.SetItemsProcessed(state.iterations());
  }
}

void Register() {
  static const bench::QuerySide<kQueries> sides[] = {
      {"Velmar",
       {BM_Ours<kOwnerTable>, BM_Ours<kOwnerArchive>, BM_Ours<kInsertGroups>, BM_Ours<kCopyRows>, BM_Ours<kJoinWire>,
        BM_Ours<kJoinText>, BM_Ours<kJoinGrouped>}},
      {"Postgres",
       {BM_Postgres<kOwnerTable>, BM_Postgres<kOwnerArchive>, BM_Postgres<kInsertGroups>, BM_Postgres<kCopyRows>,
        BM_Postgres<kJoinWire>, BM_Postgres<kJoinText>, BM_Postgres<kJoinGrouped>}},
  };
  bench::RegisterQuerySides(kNames, sides);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1000);
  std::atexit([] {
    if (gF == nullptr) return;
    if (gF->pgConn != nullptr) PQfinish(gF->pgConn);
    gF->pg.stop();
    std::filesystem::remove_all(gF->dir);
  });
  Register();
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
