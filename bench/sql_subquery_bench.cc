// SQL subqueries and UNION end to end over 1,000,000 job records (sql_dataset.h)
// and the table of their 1,000 owners (sql_owners.h): the executor over the
// database protocol, served on TCP loopback by the protocol's server with the
// operations the velmardb program composes, beside PostgreSQL 15 on a private
// Unix socket and SQLite in this process. Four statements:
//   in      the jobs whose owner is in one department: IN (SELECT ...) of 50 keys
//   exists  the owners with a job of Mem <= 10: a correlated EXISTS
//   union   jobs with Mem <= 20000 UNION jobs with Mem > 80000 (two 200,000-row
//           branches, de-duplicated)
//   branch  the first UNION branch alone, to tell the UNION's own cost apart
// each parsed once and run many times (PQexecPrepared; a prepared SQLite
// statement). Every side gets the indexes its users would make: value indexes
// on the jobs' Owner and Mem and the owners' Dept and Name here; the same in
// PostgreSQL (then VACUUM ANALYZE) and SQLite (then ANALYZE). Repetitions are
// interleaved at random; the aggregates report medians. Before timing, each
// statement's answer is checked against the generator and the requests that
// answered it are printed.
//   --records=N loads fewer records. Without PostgreSQL's programs its rows are
// skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <memory>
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
namespace ds = bench::sqlds;
namespace own = bench::sqlowners;

size_t gRecords = ds::kRecords;

constexpr const char* kDept = "dept3";
constexpr int64_t kExistsMem = 10;
constexpr int64_t kLowMem = 20000;
constexpr int64_t kHighMem = 80000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_subquery_bench: %s\n", what.c_str());
  std::exit(1);
}

enum Query { kIn, kExists, kUnion, kBranch, kQueries };
const char* const kNames[kQueries] = {"in", "exists", "union", "branch"};

std::string OurSQL(Query q) {
  switch (q) {
    case kIn:
      return std::string("SELECT Key, Mem FROM jobs WHERE Owner IN (SELECT Name FROM owners WHERE Dept = '") +
             kDept + "')";
    case kExists:
      return "SELECT o.Name FROM owners o WHERE EXISTS (SELECT j.Key FROM jobs j WHERE j.Owner = o.Name AND "
             "j.Mem <= " +
             std::to_string(kExistsMem) + ")";
    case kUnion:
      return "SELECT Key, Owner FROM jobs WHERE Mem <= " + std::to_string(kLowMem) +
             " UNION SELECT Key, Owner FROM jobs WHERE Mem > " + std::to_string(kHighMem);
    case kBranch: return "SELECT Key, Owner FROM jobs WHERE Mem <= " + std::to_string(kLowMem);
    case kQueries: break;
  }
  return "";
}

std::string PeerSQL(Query q) {
  switch (q) {
    case kIn:
      return std::string("SELECT key, mem FROM jobs WHERE owner IN (SELECT name FROM owners WHERE dept = '") +
             kDept + "')";
    case kExists:
      return "SELECT o.name FROM owners o WHERE EXISTS (SELECT 1 FROM jobs j WHERE j.owner = o.name AND j.mem <= " +
             std::to_string(kExistsMem) + ")";
    case kUnion:
      return "SELECT key, owner FROM jobs WHERE mem <= " + std::to_string(kLowMem) +
             " UNION SELECT key, owner FROM jobs WHERE mem > " + std::to_string(kHighMem);
    case kBranch: return "SELECT key, owner FROM jobs WHERE mem <= " + std::to_string(kLowMem);
    case kQueries: break;
  }
  return "";
}

struct Fixture : bench::SqlPeerFixture<kQueries> {
  Fixture() : SqlPeerFixture("sql_subquery_bench") {}
};

Fixture* gF = nullptr;

// The owners of one department hold the jobs IN keeps; EXISTS keeps each owner
// of a small job once; the two UNION branches never share a row, as a row's Mem
// is in one range or the other.
void ExpectedRows(size_t* want) {
  std::set<std::string> dept, small;
  for (size_t i = 0; i < own::kOwners; i++)
    if (own::OwnerAt(i).dept == kDept) dept.insert(own::OwnerAt(i).name);
  size_t in = 0, un = 0, low = 0;
  for (size_t i = 0; i < gRecords; i++) {
    const ds::Row r = ds::RowAt(i);
    in += dept.count(r.owner);
    if (r.mem <= kExistsMem) small.insert(r.owner);
    un += (r.mem <= kLowMem || r.mem > kHighMem) ? 1 : 0;
    low += r.mem <= kLowMem ? 1 : 0;
  }
  want[kIn] = in;
  want[kExists] = small.size();
  want[kUnion] = un;
  want[kBranch] = low;
}

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  ExpectedRows(f->want);

  if (std::string err = f->OpenCatalog(); !err.empty()) Fail(err);
  auto jobs = f->cat->EnsureTable(ds::kTable);
  if (!jobs) Fail("cannot make the jobs table");
  if (!ds::LoadVelmar(**jobs, gRecords)) Fail("loading the jobs failed");
  // The value indexes CREATE INDEX ON jobs (Owner), ON jobs (Mem) and ON
  // owners (Dept), ON owners (Name) make.
  if ((*jobs)->AddIndex({}, {"Owner", "Mem"})) (*jobs)->Reindex();
  auto owners = f->cat->EnsureTable("owners");
  if (!owners) Fail("cannot make the owners table");
  if (!own::LoadVelmar(**owners)) Fail("loading the owners failed");
  if ((*owners)->AddIndex({}, {"Dept", "Name"})) (*owners)->Reindex();

  f->Serve();
  for (int q = 0; q < kQueries; q++) {
    auto st = repl::Parse(OurSQL(static_cast<Query>(q)));
    if (!st) Fail("parse: " + st.error().message());
    f->stmts[q] = std::move(*st);
  }
  const auto path = [](size_t rows, const std::map<std::string, uint64_t>& taken) {
    return std::to_string(rows) + " rows (requests: " + Fixture::RequestsText(taken) + ")";
  };
  if (std::string err = f->ReportPaths(kNames, path); !err.empty()) Fail(err);

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords) && f->pg.exec(own::kCreatePostgres) &&
            f->pg.copy("owners", own::CopyLines()) && f->pg.exec("CREATE INDEX jobs_owner ON jobs (owner)") &&
            f->pg.exec("CREATE INDEX jobs_mem ON jobs (mem)") &&
            f->pg.exec("CREATE INDEX owners_dept ON owners (dept)") && f->pg.exec("VACUUM ANALYZE jobs") &&
            f->pg.exec("VACUUM ANALYZE owners");
  const auto peerSQL = [](size_t q) { return PeerSQL(static_cast<Query>(q)); };
  f->PreparePostgres(kNames, peerSQL);
  if (!f->pgOK) std::fprintf(stderr, "sql_subquery_bench: PostgreSQL is not available; its rows are skipped\n");

  f->litePath = f->dir + "/jobs.sqlite";
  sqlite3* load = nullptr;
  if (sqlite3_open(f->litePath.c_str(), &load) != SQLITE_OK || !ds::LoadSQLite(load, gRecords) ||
      !own::LoadSQLite(load) ||
      sqlite3_exec(load,
                   "CREATE INDEX jobs_owner ON jobs (owner); CREATE INDEX jobs_mem ON jobs (mem); "
                   "CREATE INDEX owners_dept ON owners (dept); ANALYZE",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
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
