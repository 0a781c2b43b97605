// Table matching over the database protocol: 1,000 job requests matched to
// 100,000 machines with MatchTables (greedy, best rank first, one machine per
// job), served on TCP loopback in this process. The jobs come in eight
// request shapes (memory and cores asked for), named as the using attributes,
// so the server ranks the machines once per shape.
//
// Beside it in the same run, interleaved: PostgreSQL 15, started here on a
// private Unix socket, with typed tables of the jobs and the machines and the
// SQL its users would write for the same assignment: each machine's
// Requirements form as SQL under a column naming it, and per job, in one
// transaction, one prepared statement that takes the best-ranked matching
// machine not yet claimed (index on the rank) and records the claim.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/match_client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"

namespace {

namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
// The generated ranks stay distinct only while this shares no factor with the multiplier 7919 in
// Prepare.
constexpr size_t kMachines = 100'000;
constexpr size_t kJobs = 1'000;
constexpr size_t kChunk = 10'000;

// The machines' Requirements forms, and in SQL with the job's values as $1
// memory, $2 cores, $3 disk and $4 owner.
constexpr const char* kMachineReqs[] = {
    "TARGET.RequestMemory <= Memory && TARGET.RequestCpus <= Cpus",
    "TARGET.RequestMemory <= Memory && TARGET.RequestDisk <= Disk",
    "State == \"Unclaimed\" && TARGET.RequestCpus <= Cpus",
    "TARGET.Owner != \"mallory\" && TARGET.RequestMemory <= Memory",
};
// The req column holds an index into kMachineReqs, so the four OR branches must follow that
// array's order. The arch, opsys and memory tests stand for the Requirements that the jobs share,
// and the ORDER BY for their Rank. When no machine is left the statement inserts and returns no
// row, which is still a success.
constexpr const char* kPgPick =
    "INSERT INTO claimed (name, kflops) SELECT m.name, m.kflops FROM machines m "
    "WHERE m.arch = 'X86_64' AND m.opsys = 'LINUX' AND m.memory >= $1 "
    "AND ((m.req = 0 AND $1 <= m.memory AND $2 <= m.cpus) OR (m.req = 1 AND $1 <= m.memory AND $3 <= m.disk) "
    "OR (m.req = 2 AND m.state = 'Unclaimed' AND $2 <= m.cpus) OR (m.req = 3 AND $4 <> 'mallory' AND $1 <= m.memory)) "
    "AND NOT EXISTS (SELECT 1 FROM claimed c WHERE c.name = m.name) "
    "ORDER BY m.kflops DESC LIMIT 1 RETURNING name, kflops";
// Holds every job attribute that either side's expressions read: the job's own Requirements and
// Rank, and the four that kMachineReqs refers to through TARGET.
const std::vector<std::string> kUsing = {"Requirements", "Rank", "RequestMemory", "RequestCpus", "RequestDisk",
                                         "Owner"};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_match_bench: %s\n", what.c_str());
  std::exit(1);
}

// Members are destroyed in reverse order, so PostgreSQL goes first, then the client, and only then
// the listener and the server.
struct Fixture {
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  bench::PgServer pg{"dbrpc_match_bench"};
  // Turns false at the first PostgreSQL step that fails and stays false. Only the PostgreSQL
  // benchmark is then skipped.
  bool pgOK = false;
};
Fixture* gF = nullptr;

// Calls make once for each index in ascending order, which the callers rely on: their lambdas draw
// from a shared generator and append to a shared COPY text. Needs gF to be set, since the table is
// registered in its catalog.
std::shared_ptr<rovel::db::DB> Load(const std::string& name, size_t n,
                                    const std::function<std::pair<std::string, std::string>(size_t)>& make) {
  auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!d) Fail("cannot open a table");
  // One transaction per chunk: the 100,000 machines take ten commits, the 1,000 jobs a single
  // short one.
  for (size_t from = 0; from < n; from += kChunk) {
    auto tx = (*d)->Begin();
    for (size_t i = from; i < std::min(n, from + kChunk); ++i) {
      auto [key, text] = make(i);
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) Fail("generated record does not parse: " + text);
      tx->NewRovel(key, *tree);
    }
    if (!tx->Commit()) Fail("load commit failed");
  }
  gF->cat->Add(name, *d);
  return *d;
}

void Prepare() {
  gF = new Fixture;
  gF->pgOK = gF->pg.start() &&
             gF->pg.exec("CREATE TABLE machines (name text PRIMARY KEY, arch text, opsys text, state text, "
                         "memory bigint, cpus bigint, disk bigint, kflops bigint, req int)") &&
             gF->pg.exec("CREATE TABLE jobs (name text PRIMARY KEY, owner text, reqmem bigint, reqcpus bigint, "
                         "reqdisk bigint)") &&
             gF->pg.exec("CREATE TABLE claimed (name text PRIMARY KEY, kflops bigint)");
  static const char* arches[] = {"X86_64", "X86_64", "X86_64", "AARCH64"};
  static const char* systems[] = {"LINUX", "LINUX", "LINUX", "WINDOWS"};
  static const int64_t mems[] = {2048, 4096, 8192, 16384, 32768, 65536};
  // The fixed seed gives the same machines on every run. Adding, removing or reordering a draw in
  // the lambda below changes all the data after it.
  std::mt19937_64 rng(40);
  std::string copy;
  Load("machines", kMachines, [&](size_t i) {
    char host[64];
    std::snprintf(host, sizeof host, "slot%zu@exec%05zu.example.org", i % 8 + 1, i / 8);
    const std::string arch = arches[rng() % 4], os = systems[rng() % 4];
    const std::string state = rng() % 3 == 0 ? "Claimed" : "Unclaimed";
    const int64_t mem = mems[rng() % 6], cpus = static_cast<int64_t>(1 + rng() % 16);
    const int64_t disk = static_cast<int64_t>(100'000 + rng() % 10'000'000);
    // 7919 is prime and does not divide kMachines, so the remainders are a permutation of 0 to
    // 99,999. Index 13 gives 102,947, remainder 2,947, rank 3,947. Without ties, both sides agree
    // on which matching machine is best.
    const int64_t kflops = static_cast<int64_t>(1000 + (i * 7919) % kMachines);  // distinct ranks
    const int req = static_cast<int>(rng() % 4);
    // The fields follow the column order of CREATE TABLE machines. The row stores the form's
    // number, while the record below gets its text.
    copy += std::string(host) + "\t" + arch + "\t" + os + "\t" + state + "\t" + std::to_string(mem) + "\t" +
            std::to_string(cpus) + "\t" + std::to_string(disk) + "\t" + std::to_string(kflops) + "\t" +
            std::to_string(req) + "\n";
    return std::pair{std::string(host),
                     "[ Name = \"" + std::string(host) + "\"; Arch = \"" + arch + "\"; OpSys = \"" + os +
                         "\"; State = \"" + state + "\"; Memory = " + std::to_string(mem) +
                         "; Cpus = " + std::to_string(cpus) + "; Disk = " + std::to_string(disk) +
                         "; KFlops = " + std::to_string(kflops) + "; Requirements = " + kMachineReqs[req] + " ]"};
  });
  if (gF->pgOK) gF->pgOK = gF->pg.copy("machines", copy);
  // The same string collects the job rows next, so the machine rows must be gone first.
  copy.clear();
  Load("jobs", kJobs, [&](size_t i) {
    const std::string name = "job" + std::to_string(i) + ".submit01.example.org";
    // The shapes repeat every eight jobs: job 6 asks for 2048 << 2 = 8192 of memory and 4 cores,
    // job 2 for the same memory and 1 core.
    const int64_t mem = int64_t{2048} << (i % 4), cpus = i % 8 < 4 ? 1 : 4;
    copy += name + "\talice\t" + std::to_string(mem) + "\t" + std::to_string(cpus) + "\t500000\n";
    return std::pair{name, "[ Name = \"" + name + "\"; Owner = \"alice\"; RequestMemory = " + std::to_string(mem) +
                               "; RequestCpus = " + std::to_string(cpus) +
                               "; RequestDisk = 500000; Requirements = TARGET.Arch == \"X86_64\" && "
                               "TARGET.OpSys == \"LINUX\" && TARGET.Memory >= RequestMemory; Rank = TARGET.KFlops ]"};
  });
  if (gF->pgOK) {
    // The indexes are built after the rows are in, and VACUUM ANALYZE comes last so that the
    // planner has statistics on the loaded tables.
    gF->pgOK = gF->pg.copy("jobs", copy) && gF->pg.exec("CREATE INDEX ON machines (kflops DESC)") &&
               gF->pg.exec("CREATE INDEX ON machines (arch, opsys, memory)") && gF->pg.exec("VACUUM ANALYZE");
    // A prepared statement belongs to its session, so BM_PostgresGreedy must run it on this same
    // connection. The null type list lets the server infer the parameter types from the columns.
    PGresult* r = PQprepare(gF->pg.conn(), "pick", kPgPick, 4, nullptr);
    gF->pgOK = gF->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  gF->server = dbrpc::Server::New(gF->cat, std::make_shared<dbrpc::ReadOps>(
                                               gF->cat, std::make_shared<dbrpc::TxnOps>(gF->cat)));
  gF->ln = bench::ServeLoopback(gF->server);
  gF->client = bench::DialLoopback(*gF->server, gF->ln->Addr());
}

void BM_ProtocolMatchTables(benchmark::State& state) {
  int64_t assigned = 0;
  for (auto _ : state) {
    auto got = dbrpc::MatchTables(gF->client, kCtx, "jobs", "machines", "Name", "", "", 0, kUsing);
    // Err tests true on success. The answer has a row for each job, and one left without a machine
    // has an empty Resource.
    if (!got.Err || got.Rows.size() != kJobs) return state.SkipWithError("MatchTables failed");
    // Reset in each pass, so the counter reports one assignment and not the sum over all
    // iterations.
    assigned = 0;
    for (const auto& r : got.Rows) assigned += r.Resource.empty() ? 0 : 1;
  }
  state.counters["assigned"] = static_cast<double>(assigned);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kJobs));
}

void BM_PostgresGreedy(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* c = gF->pg.conn();
  int64_t assigned = 0;
  for (auto _ : state) {
    auto ok = [](PGresult* r, ExecStatusType want) { return PQresultStatus(r) == want; };
    // Emptying claimed makes each iteration start with all machines free; otherwise the NOT EXISTS
    // test would pass over those taken last time. PQexec returns the result of the last command in
    // the string.
    PGresult* r = PQexec(c, "BEGIN; TRUNCATE claimed");
    bool good = ok(r, PGRES_COMMAND_OK);
    PQclear(r);
    r = PQexec(c, "SELECT name, owner, reqmem, reqcpus, reqdisk FROM jobs");
    good = good && ok(r, PGRES_TUPLES_OK);
    assigned = 0;
    for (int i = 0; good && i < PQntuples(r); ++i) {
      // Reorders the columns to the statement's $1 memory, $2 cores, $3 disk, $4 owner. The
      // pointers lead into r, which must therefore not be cleared before the loop ends.
      const char* params[4] = {PQgetvalue(r, i, 2), PQgetvalue(r, i, 3), PQgetvalue(r, i, 4), PQgetvalue(r, i, 1)};
      PGresult* p = PQexecPrepared(c, "pick", 4, params, nullptr, nullptr, 0);
      good = ok(p, PGRES_TUPLES_OK);
      // Adds 1 for a claim and 0 when nothing matched. Later picks see the claim because they run
      // in the same transaction.
      assigned += good ? PQntuples(p) : 0;
      PQclear(p);
    }
    // Read before r is cleared, as PQntuples needs the live result.
    const bool all = good && PQntuples(r) == static_cast<int>(kJobs);
    PQclear(r);
    // Sent after a failed pick too, where it ends the aborted transaction by rolling it back.
    r = PQexec(c, "COMMIT");
    PQclear(r);
    if (!all) return state.SkipWithError("PostgreSQL assignment failed");
  }
  state.counters["assigned"] = static_cast<double>(assigned);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kJobs));
}

// Wall time is what counts here, because the work is done on server threads or in PostgreSQL's
// processes, outside this thread's CPU time.
BENCHMARK(BM_ProtocolMatchTables)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresGreedy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::RunInterleaved(argc, argv, Prepare);
  delete gF;  // stops PostgreSQL
  return rc;
}
