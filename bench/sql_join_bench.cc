// SQL joins end to end over 1,000,000 job records (sql_dataset.h) and a table
// of their 1,000 owners: the executor over the database protocol, served on TCP
// loopback by the protocol's server with the operations the velmardb program
// composes, beside PostgreSQL 15 on a private Unix socket and SQLite in this
// process. Three statements:
//   equi   jobs JOIN owners ON the owner, filtered to Mem <= 5000   (5% of the jobs)
//   three  the same, then JOIN owners again for each owner's manager
//   agg    the equality join grouped by the owner's department       (20 groups)
// each parsed once and run many times (PQexecPrepared; a prepared SQLite
// statement). Every side gets the indexes its users would make: a value index
// on Mem and on the owners' Name here; indexes on mem and on the owners' name
// in PostgreSQL (then VACUUM ANALYZE) and SQLite (then ANALYZE). Repetitions are
// interleaved at random; the aggregates report medians. Before timing, each
// statement's answer is checked against the generator and the path that
// answered it (a join in the store, or pairing here) is printed.
//   --records=N loads fewer records. Without PostgreSQL's programs its rows are
// skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "counting_ops.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "sql_dataset.h"
#include "sql_owners.h"
#include "sql_peer_loops.h"
#include "sql_served.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
namespace ds = bench::sqlds;

size_t gRecords = ds::kRecords;

using bench::sqlowners::kOwners;
using bench::sqlowners::OwnerAt;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_join_bench: %s\n", what.c_str());
  std::exit(1);
}

enum Query { kEqui, kThree, kAgg, kQueries };
const char* const kNames[kQueries] = {"equi", "three", "agg"};

std::string OurSQL(Query q) {
  const std::string cut = std::to_string(ds::kMemCut);
  switch (q) {
    case kEqui:
      return "SELECT j.Key, j.Mem, o.Dept FROM jobs j JOIN owners o ON j.Owner = o.Name WHERE j.Mem <= " + cut;
    case kThree:
      return "SELECT j.Key, o.Dept, m.Dept FROM jobs j JOIN owners o ON j.Owner = o.Name "
             "JOIN owners m ON o.Manager = m.Name WHERE j.Mem <= " +
             cut;
    case kAgg:
      return "SELECT o.Dept, COUNT(*), SUM(j.Cpus) FROM jobs j JOIN owners o ON j.Owner = o.Name WHERE j.Mem <= " +
             cut + " GROUP BY o.Dept";
    case kQueries: break;
  }
  return "";
}

std::string PeerSQL(Query q) {
  const std::string cut = std::to_string(ds::kMemCut);
  switch (q) {
    case kEqui:
      return "SELECT j.key, j.mem, o.dept FROM jobs j JOIN owners o ON j.owner = o.name WHERE j.mem <= " + cut;
    case kThree:
      return "SELECT j.key, o.dept, m.dept FROM jobs j JOIN owners o ON j.owner = o.name "
             "JOIN owners m ON o.manager = m.name WHERE j.mem <= " +
             cut;
    case kAgg:
      return "SELECT o.dept, count(*), sum(j.cpus) FROM jobs j JOIN owners o ON j.owner = o.name WHERE j.mem <= " +
             cut + " GROUP BY o.dept";
    case kQueries: break;
  }
  return "";
}

struct Fixture : bench::SqlPeerFixture<kQueries> {
  Fixture() : SqlPeerFixture("sql_join_bench") {}
};

Fixture* gF = nullptr;

// Both joins keep every filtered job once (each job's owner exists, and so does
// each owner's manager); the aggregate gives one row per department met.
void ExpectedRows(size_t* want) {
  std::set<std::string> depts;
  size_t kept = 0;
  for (size_t i = 0; i < gRecords; i++) {
    const ds::Row r = ds::RowAt(i);
    if (r.mem > ds::kMemCut) continue;
    kept++;
    depts.insert(OwnerAt(std::stoul(r.owner.substr(4))).dept);
  }
  want[kEqui] = kept;
  want[kThree] = kept;
  want[kAgg] = depts.size();
}

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  ExpectedRows(f->want);

  if (std::string err = f->OpenCatalog(); !err.empty()) Fail(err);
  auto jobs = f->cat->EnsureTable(ds::kTable);
  if (!jobs) Fail("cannot make the jobs table");
  if (!ds::LoadVelmar(**jobs, gRecords)) Fail("loading the jobs failed");
  // The value indexes CREATE INDEX ON jobs (Mem) and ON owners (Name) make.
  if ((*jobs)->AddIndex({}, {"Mem"})) (*jobs)->Reindex();
  auto owners = f->cat->EnsureTable("owners");
  if (!owners) Fail("cannot make the owners table");
  if (!bench::sqlowners::LoadVelmar(**owners)) Fail("loading the owners failed");
  if ((*owners)->AddIndex({}, {"Name"})) (*owners)->Reindex();

  f->Serve();
  for (int q = 0; q < kQueries; q++) {
    auto st = repl::Parse(OurSQL(static_cast<Query>(q)));
    if (!st) Fail("parse: " + st.error().message());
    f->stmts[q] = std::move(*st);
  }
  const auto path = [](size_t, const std::map<std::string, uint64_t>& taken) {
    bool store = false;
    for (const auto& [name, n] : taken)
      store = store || name.find("Join") != std::string::npos || name.find("join") != std::string::npos;
    return std::string("answered by ") + (store ? "a join in the store" : "pairing here, on the client") +
           " (requests: " + Fixture::RequestsText(taken) + ")";
  };
  if (std::string err = f->ReportPaths(kNames, path); !err.empty()) Fail(err);

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords) &&
            f->pg.exec(bench::sqlowners::kCreatePostgres) &&
            f->pg.copy("owners", bench::sqlowners::CopyLines()) && f->pg.exec("CREATE INDEX jobs_mem ON jobs (mem)") &&
            f->pg.exec("VACUUM ANALYZE jobs") && f->pg.exec("VACUUM ANALYZE owners");
  const auto peerSQL = [](size_t q) { return PeerSQL(static_cast<Query>(q)); };
  f->PreparePostgres(kNames, peerSQL);
  if (!f->pgOK) std::fprintf(stderr, "sql_join_bench: PostgreSQL is not available; its rows are skipped\n");

  f->litePath = f->dir + "/jobs.sqlite";
  sqlite3* load = nullptr;
  if (sqlite3_open(f->litePath.c_str(), &load) != SQLITE_OK || !ds::LoadSQLite(load, gRecords) ||
      !bench::sqlowners::LoadSQLite(load) ||
      sqlite3_exec(load, "CREATE INDEX jobs_mem ON jobs (mem); ANALYZE", nullptr, nullptr, nullptr) != SQLITE_OK)
    Fail("loading SQLite failed");
  sqlite3_close(load);
  if (std::string err = f->PrepareSQLite(peerSQL); !err.empty()) Fail(err);
}

void Register() { bench::RegisterSqlPeerSides<gF, kNames>(std::make_index_sequence<kQueries>()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::StartSqlPeerMain<gF>(argc, argv, &gRecords);
  Register();
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
