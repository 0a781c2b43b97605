// Matchmaking latency: one job request, its ten best machines by Rank, out of
// 100,000 and 1,000,000 machine records (each with its own Requirements, four
// distinct forms among them), serial (one worker) and parallel (every query
// slot). p50_ms and p99_ms are taken over every timed match of a repetition.
//
// Beside it in the same run, interleaved: PostgreSQL 15, started by the
// benchmark in a temporary directory on a private Unix socket only, on a
// typed table of the machines running the SQL its users would write: each
// distinct machine Requirements as SQL under a column naming its form, the
// request's values as parameters of a prepared statement, ORDER BY the rank
// LIMIT 10, with the indexes they would add (the rank, and the request's own
// selective columns). Serial is no parallel workers; parallel lets the planner
// take up to 14.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

namespace col = rovel::collections;

constexpr size_t kChunk = 10'000;
constexpr std::int64_t kLimit = 10;
constexpr int kMaxWorkers = 15;
std::vector<size_t> gSizes = {100'000, 1'000'000};

constexpr const char* kJob =
    "[ Owner = \"alice\"; RequestMemory = 4096; RequestCpus = 4; RequestDisk = 500000; "
    "Requirements = TARGET.Arch == \"X86_64\" && TARGET.OpSys == \"LINUX\" && "
    "TARGET.Memory >= RequestMemory; Rank = TARGET.KFlops ]";

// The machines' Requirements forms, and the same in SQL with the request's
// values as $1 RequestMemory, $2 RequestCpus, $3 RequestDisk, $4 Owner.
constexpr const char* kMachineReqs[] = {
    "TARGET.RequestMemory <= Memory && TARGET.RequestCpus <= Cpus",
    "TARGET.RequestMemory <= Memory && TARGET.RequestDisk <= Disk",
    "State == \"Unclaimed\" && TARGET.RequestCpus <= Cpus",
    "TARGET.Owner != \"mallory\" && TARGET.RequestMemory <= Memory",
};
constexpr const char* kPgMatch =
    "SELECT name, kflops FROM machines_%zu WHERE arch = 'X86_64' AND opsys = 'LINUX' "
    "AND memory >= $1 AND ((req = 0 AND $1 <= memory AND $2 <= cpus) "
    "OR (req = 1 AND $1 <= memory AND $3 <= disk) "
    "OR (req = 2 AND state = 'Unclaimed' AND $2 <= cpus) "
    "OR (req = 3 AND $4 <> 'mallory' AND $1 <= memory)) "
    "ORDER BY kflops DESC LIMIT 10";

struct Machine {
  std::string name, arch, opsys, state;
  std::int64_t memory, cpus, disk, kflops;
  int req;
};

Machine MakeMachine(std::mt19937_64& rng, size_t i, size_t n) {
  static const char* arches[] = {"X86_64", "X86_64", "X86_64", "AARCH64"};
  static const char* systems[] = {"LINUX", "LINUX", "LINUX", "WINDOWS"};
  static const std::int64_t mems[] = {2048, 4096, 8192, 16384, 32768, 65536};
  char host[64];
  std::snprintf(host, sizeof host, "slot%zu@exec%05zu.example.org", i % 8 + 1, i / 8);
  Machine m;
  m.name = host;
  m.arch = arches[rng() % 4];
  m.opsys = systems[rng() % 4];
  m.state = rng() % 3 == 0 ? "Claimed" : "Unclaimed";
  m.memory = mems[rng() % 6];
  m.cpus = static_cast<std::int64_t>(1 + rng() % 16);
  m.disk = static_cast<std::int64_t>(100'000 + rng() % 10'000'000);
  // Distinct ranks, so both sides agree on one order.
  m.kflops = static_cast<std::int64_t>(1000 + (i * 7919) % n);
  m.req = static_cast<int>(rng() % 4);
  return m;
}

std::string RecordText(const Machine& m) {
  return "[ Name = \"" + m.name + "\"; Arch = \"" + m.arch + "\"; OpSys = \"" + m.opsys +
         "\"; State = \"" + m.state + "\"; Memory = " + std::to_string(m.memory) +
         "; Cpus = " + std::to_string(m.cpus) + "; Disk = " + std::to_string(m.disk) +
         "; KFlops = " + std::to_string(m.kflops) + "; Requirements = " + kMachineReqs[m.req] +
         " ]";
}

std::string CopyLine(const Machine& m) {
  return m.name + "\t" + m.arch + "\t" + m.opsys + "\t" + m.state + "\t" + std::to_string(m.memory) +
         "\t" + std::to_string(m.cpus) + "\t" + std::to_string(m.disk) + "\t" +
         std::to_string(m.kflops) + "\t" + std::to_string(m.req) + "\n";
}

bench::PgServer* gPg = nullptr;  // stopped by the exit handler

struct Fixture {
  std::vector<std::unique_ptr<col::Collection>> stores;  // one per size
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
  std::vector<std::string> expected;  // the store's top names per size, checked against PostgreSQL
};
std::unique_ptr<Fixture> gFixture;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "match_bench: %s\n", what);
  std::exit(1);
}

std::shared_ptr<rovel::Rovel> Job() {
  auto t = rovel::parser::ParseRovel(kJob);
  if (!t) Fail("the request does not parse");
  return rovel::Rovel::FromAST(*t);
}

std::string Names(const std::vector<col::RankedMatch>& ms) {
  std::string s;
  for (const auto& m : ms) {
    auto n = m.Ad ? m.Ad->EvaluateAttrString("Name") : std::nullopt;
    s += (n ? *n : "?") + ",";
  }
  return s;
}

void Prepare() {
  auto d = std::make_unique<Fixture>();
  d->pg = std::make_unique<bench::PgServer>("match_bench");
  gPg = d->pg.get();
  d->pgOK = d->pg->start();
  for (size_t n : gSizes) {
    col::Options o;
    o.Shards = 16;
    o.QueryParallelism = kMaxWorkers;
    auto c = col::Collection::New(o);
    if (!c) Fail("cannot make the store");
    auto store = std::move(*c);
    store->setInlineForOpen(true);
    const std::string table = "machines_" + std::to_string(n);
    if (d->pgOK) {
      d->pgOK = d->pg->exec("CREATE UNLOGGED TABLE " + table +
                            "(name text, arch text, opsys text, state text, memory bigint, "
                            "cpus bigint, disk bigint, kflops bigint, req int)");
    }
    for (size_t ch = 0; ch < std::max<size_t>(1, n / kChunk); ch++) {
      std::mt19937_64 rng(7 + ch);
      std::vector<col::AdUpdate> ads;
      std::string lines;
      for (size_t j = 0; j < kChunk; j++) {
        const size_t i = ch * kChunk + j;
        Machine m = MakeMachine(rng, i, n);
        auto tree = rovel::parser::ParseRovel(RecordText(m));
        if (!tree) Fail("generated record does not parse");
        ads.push_back({m.name, *tree});
        if (d->pgOK) lines += CopyLine(m);
      }
      if (!store->Update(ads)) Fail("store write failed");
      if (d->pgOK) d->pgOK = d->pg->copy(table, lines);
    }
    if (d->pgOK) {
      d->pgOK = d->pg->exec("CREATE INDEX ON " + table + " (kflops DESC)") &&
                d->pg->exec("CREATE INDEX ON " + table + " (arch, opsys, memory)") &&
                d->pg->exec("VACUUM ANALYZE " + table);
      char sql[1024];
      std::snprintf(sql, sizeof sql, kPgMatch, n);
      PGresult* r = d->pg->conn() ? PQprepare(d->pg->conn(), table.c_str(), sql, 4, nullptr) : nullptr;
      d->pgOK = d->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    d->expected.push_back(Names(col::MatchSortedRanked(*store, Job(), kLimit)));
    d->stores.push_back(std::move(store));
  }
  gFixture = std::move(d);
}

// Per-match wall times of one repetition, as p50 and p99 counters.
class Latencies {
 public:
  void add(std::chrono::steady_clock::duration d) {
    ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  void report(benchmark::State& state) {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    auto at = [&](double q) { return ms_[std::min(ms_.size() - 1, static_cast<size_t>(q * ms_.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> ms_;
};

size_t SizeIndex(std::int64_t records) {
  for (size_t i = 0; i < gSizes.size(); i++) {
    if (gSizes[i] == static_cast<size_t>(records)) return i;
  }
  Fail("no such size");
}

void BM_Store(benchmark::State& state) {
  const Fixture& d = *gFixture;
  const size_t at = SizeIndex(state.range(0));
  const col::Collection& c = *d.stores[at];
  const bool parallel = state.range(1) != 0;
  // Serial: the slots other queries would hold, leaving one.
  col::QuerySlots& sem = c.querySem();
  std::int64_t held = 0;
  while (!parallel && sem.capacity() - held > 1 && sem.tryTake()) held++;
  auto job = Job();
  Latencies lat;
  std::string got;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = col::MatchSortedRanked(c, job, kLimit);
    lat.add(std::chrono::steady_clock::now() - t0);
    if (ms.size() != static_cast<size_t>(kLimit)) got = Names(ms);
    benchmark::DoNotOptimize(ms);
  }
  sem.give(held);
  if (!got.empty()) state.SkipWithError("fewer matches than asked");
  lat.report(state);
}

void BM_Postgres(benchmark::State& state) {
  Fixture& d = *gFixture;
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  const size_t at = SizeIndex(state.range(0));
  const bool parallel = state.range(1) != 0;
  if (!d.pg->exec(std::string("SET max_parallel_workers_per_gather = ") + (parallel ? "14" : "0"))) {
    state.SkipWithError("PostgreSQL settings refused");
    return;
  }
  const std::string stmt = "machines_" + std::to_string(gSizes[at]);
  const char* params[] = {"4096", "4", "500000", "alice"};
  Latencies lat;
  std::string names;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    PGresult* r = PQexecPrepared(d.pg->conn(), stmt.c_str(), 4, params, nullptr, nullptr, 0);
    lat.add(std::chrono::steady_clock::now() - t0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      state.SkipWithError("PostgreSQL query failed");
      return;
    }
    names.clear();
    for (int i = 0; i < PQntuples(r); i++) names += std::string(PQgetvalue(r, i, 0)) + ",";
    PQclear(r);
  }
  if (names != d.expected[at]) state.SkipWithError("PostgreSQL and the store disagree");
  lat.report(state);
}

BENCHMARK(BM_Store)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"records", "parallel"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_Postgres)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"records", "parallel"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::atexit([] {
    if (gPg) gPg->stop();
  });
  const int rc = bench::RunInterleaved(argc, argv, Prepare);
  gFixture.reset();  // stops PostgreSQL
  gPg = nullptr;
  return rc;
}
