// A filtered full scan of 2,000,000 generated job records of twenty attributes:
// the count of the records that `RequestMemory >= 31000 && JobStatus == 2`
// selects (about 0.6%), through the table's query entry (plan, then the
// parallel scan, each match decoded), with 1, 6 and 15 scan workers. The
// store's query parallelism is 15; fewer workers are had by holding the other
// slots of its query semaphore, as concurrent queries would.
//
// Beside it in the same run, interleaved:
// - SQLite, an in-memory typed table of every attribute: the same count with
//   no index, and with the index a user would add for it (JobStatus,
//   RequestMemory);
// - PostgreSQL 15, started by the benchmark in a temporary directory on a
//   private Unix socket only: a parallel sequential scan over a JSONB column,
//   and over a typed table, with 1, 6 and 15 processes (the leader and its
//   workers).
// ns_per_record is the wall-clock time per stored record (printed in seconds
// with an SI prefix: "84.2n" is 84.2 ns). `--records=N` sets a
// smaller count; without PostgreSQL's programs its rows are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "sqlite_count.h"

namespace {

namespace col = rovel::collections;

size_t gRecords = 2'000'000;
constexpr size_t kChunk = 10'000;
constexpr const char* kPredicate = "RequestMemory >= 31000 && JobStatus == 2";
constexpr const char* kSqlTyped = "SELECT count(*) FROM jobs WHERE RequestMemory >= 31000 AND JobStatus = 2";
constexpr const char* kPgJson =
    "SELECT count(*) FROM jobs_json WHERE (doc->>'RequestMemory')::bigint >= 31000 "
    "AND (doc->>'JobStatus')::bigint = 2";
constexpr int kMaxWorkers = 15;

// One generated record: its attributes in order, each as record text and as
// a JSON value, and its typed columns.
struct Attr {
  const char* name;
  enum Kind { Int, Real, Str, Bool } kind;
};
constexpr std::array<Attr, 20> kAttrs = {{
    {"ClusterId", Attr::Int},       {"ProcId", Attr::Int},         {"Owner", Attr::Str},
    {"JobStatus", Attr::Int},       {"JobUniverse", Attr::Int},    {"RequestCpus", Attr::Int},
    {"RequestMemory", Attr::Int},   {"RequestDisk", Attr::Int},    {"ImageSize", Attr::Int},
    {"QDate", Attr::Int},           {"EnteredCurrentStatus", Attr::Int},
    {"JobPrio", Attr::Int},         {"NumJobStarts", Attr::Int},   {"ExitCode", Attr::Int},
    {"RemoteWallClockTime", Attr::Real},                           {"CumulativeSlotTime", Attr::Real},
    {"Cmd", Attr::Str},             {"Iwd", Attr::Str},            {"AcctGroup", Attr::Str},
    {"WantGpus", Attr::Bool},
}};

struct Row {
  std::array<std::string, kAttrs.size()> text;  // value as written in a record / SQL literal
};

Row MakeRow(std::mt19937_64& rng, size_t i) {
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  static const char* groups[] = {"group_physics", "group_bio", "group_chem", "group_cs"};
  auto num = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  Row r;
  r.text[0] = std::to_string(1000 + i / 100);
  r.text[1] = std::to_string(i % 100);
  r.text[2] = owners[rng() % 8];
  r.text[3] = std::to_string(num(1, 5));
  r.text[4] = std::to_string(rng() % 4 == 0 ? 7 : 5);
  r.text[5] = std::to_string(num(1, 16));
  r.text[6] = std::to_string(num(1, 32000));
  r.text[7] = std::to_string(num(1000, 10'000'000));
  r.text[8] = std::to_string(num(1000, 4'000'000));
  r.text[9] = std::to_string(num(1'700'000'000, 1'710'000'000));
  r.text[10] = std::to_string(num(1'700'000'000, 1'710'000'000));
  r.text[11] = std::to_string(num(-20, 20));
  r.text[12] = std::to_string(num(0, 5));
  r.text[13] = std::to_string(num(0, 3));
  r.text[14] = std::to_string(static_cast<double>(num(0, 1'000'000)) / 7.0);
  r.text[15] = std::to_string(static_cast<double>(num(0, 1'000'000)) / 3.0);
  r.text[16] = "/home/" + r.text[2] + "/bin/run_" + std::to_string(rng() % 50) + ".sh";
  r.text[17] = "/home/" + r.text[2] + "/work/" + std::to_string(rng() % 1000);
  r.text[18] = groups[rng() % 4];
  r.text[19] = rng() % 10 == 0 ? "true" : "false";
  return r;
}

std::string RecordText(const Row& r) {
  std::string s = "[ ";
  for (size_t k = 0; k < kAttrs.size(); k++) {
    s += kAttrs[k].name;
    s += " = ";
    s += kAttrs[k].kind == Attr::Str ? "\"" + r.text[k] + "\"" : r.text[k];
    s += "; ";
  }
  return s + "]";
}

std::string JsonText(const Row& r) {
  std::string s = "{";
  for (size_t k = 0; k < kAttrs.size(); k++) {
    if (k) s += ",";
    s += "\"";
    s += kAttrs[k].name;
    s += "\":";
    s += kAttrs[k].kind == Attr::Str ? "\"" + r.text[k] + "\"" : r.text[k];
  }
  return s + "}";
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

bench::PgServer* gPg = nullptr;  // stopped by the exit handler

struct Fixture {
  std::unique_ptr<col::Collection> store;
  sqlite3* db = nullptr;     // no index
  sqlite3* dbIdx = nullptr;  // with the index a user would add
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
  ~Fixture() {
    if (db) sqlite3_close(db);
    if (dbIdx) sqlite3_close(dbIdx);
  }
};

// Built once before timing; torn down (PostgreSQL stopped) at exit.
std::unique_ptr<Fixture> gFixture;

// Every way out stops the server: failures leave through std::exit.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "query_scan_bench: %s\n", what);
  std::exit(1);
}

void Prepare() {
  auto d = std::make_unique<Fixture>();
  col::Options o;
  o.Shards = 16;
  o.QueryParallelism = kMaxWorkers;
  auto c = col::Collection::New(o);
  if (!c) Fail("cannot make the store");
  d->store = std::move(*c);
  d->store->setInlineForOpen(true);
  // The predicate's attributes in the hot table, as the store's tuning would.
  d->store->installHotNames({"RequestMemory", "JobStatus"});
  std::string create = "CREATE TABLE jobs(";
  std::string marks;
  for (size_t k = 0; k < kAttrs.size(); k++) {
    static const char* types[] = {"INTEGER", "REAL", "TEXT", "INTEGER"};
    create += (k ? ", " : "") + std::string(kAttrs[k].name) + " " + types[kAttrs[k].kind];
    marks += k ? ", ?" : "?";
  }
  create += ")";
  for (sqlite3** db : {&d->db, &d->dbIdx}) {
    sqlite3_open(":memory:", db);
    Exec(*db, create);
    Exec(*db, "BEGIN");
  }
  std::string pgCreate = "CREATE UNLOGGED TABLE jobs(";
  for (size_t k = 0; k < kAttrs.size(); k++) {
    static const char* pgTypes[] = {"bigint", "double precision", "text", "boolean"};
    pgCreate += (k ? ", " : "") + std::string(kAttrs[k].name) + " " + pgTypes[kAttrs[k].kind];
  }
  pgCreate += ")";
  d->pg = std::make_unique<bench::PgServer>("query_scan_bench");
  gPg = d->pg.get();
  d->pgOK = d->pg->start() && d->pg->exec("CREATE UNLOGGED TABLE jobs_json(doc jsonb)") &&
            d->pg->exec(pgCreate);
  sqlite3_stmt* ins[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; i++) {
    sqlite3_prepare_v2(i ? d->dbIdx : d->db, ("INSERT INTO jobs VALUES (" + marks + ")").c_str(), -1,
                       &ins[i], nullptr);
  }
  const size_t chunks = std::max<size_t>(1, gRecords / kChunk);
  for (size_t ch = 0; ch < chunks; ch++) {
    std::mt19937_64 rng(42 + ch);
    std::vector<col::AdUpdate> ads;
    std::string jsonLines, typedLines;
    for (size_t j = 0; j < kChunk; j++) {
      const size_t i = ch * kChunk + j;
      Row r = MakeRow(rng, i);
      auto tree = rovel::parser::ParseRovel(RecordText(r));
      if (!tree) Fail("generated record does not parse");
      ads.push_back({"job" + std::to_string(i), *tree});
      for (sqlite3_stmt* st : ins) {
        for (size_t k = 0; k < kAttrs.size(); k++) {
          const int at = static_cast<int>(k + 1);
          switch (kAttrs[k].kind) {
            case Attr::Int:
              sqlite3_bind_int64(st, at, std::atoll(r.text[k].c_str()));
              break;
            case Attr::Real:
              sqlite3_bind_double(st, at, std::atof(r.text[k].c_str()));
              break;
            case Attr::Str:
              sqlite3_bind_text(st, at, r.text[k].data(), static_cast<int>(r.text[k].size()),
                                SQLITE_TRANSIENT);
              break;
            case Attr::Bool:
              sqlite3_bind_int64(st, at, r.text[k] == "true" ? 1 : 0);
              break;
          }
        }
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      if (d->pgOK) {
        jsonLines += JsonText(r);
        jsonLines += '\n';
        for (size_t k = 0; k < kAttrs.size(); k++) {
          typedLines += (k ? "\t" : "") + r.text[k];
        }
        typedLines += '\n';
      }
    }
    if (!d->store->Update(ads)) Fail("store write failed");
    if (d->pgOK) d->pgOK = d->pg->copy("jobs_json", jsonLines) && d->pg->copy("jobs", typedLines);
  }
  for (int i = 0; i < 2; i++) sqlite3_finalize(ins[i]);
  Exec(d->db, "COMMIT");
  Exec(d->dbIdx, "COMMIT");
  Exec(d->dbIdx, "CREATE INDEX jobs_status_mem ON jobs(JobStatus, RequestMemory); ANALYZE");
  if (d->pgOK) d->pgOK = d->pg->exec("VACUUM ANALYZE jobs_json") && d->pg->exec("VACUUM ANALYZE jobs");
  gFixture = std::move(d);
}

void SetPerRecord(benchmark::State& state, std::int64_t matched) {
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(gRecords),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StoreQuery(benchmark::State& state) {
  const Fixture& d = *gFixture;
  auto q = rovel::vm::Parse(kPredicate);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  const auto workers = static_cast<std::int64_t>(state.range(0));
  col::QuerySlots& sem = d.store->querySem();
  // The slots other queries would hold, leaving `workers` free (one: serial).
  std::int64_t held = 0;
  while (sem.capacity() - held > workers && sem.tryTake()) held++;
  if (sem.capacity() - held < workers) {
    sem.give(held);
    state.SkipWithError("fewer query slots than workers on this machine");
    return;
  }
  std::int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    col::Query(*d.store, *q)([&](const rovel::ast::RovelPtr&) {
      matched++;
      return true;
    });
    benchmark::DoNotOptimize(matched);
  }
  sem.give(held);
  SetPerRecord(state, matched);
}

void BM_SQLite(benchmark::State& state) {
  const Fixture& d = *gFixture;
  auto n = bench::TimeCount(state, state.range(0) ? d.dbIdx : d.db, kSqlTyped);
  if (n) SetPerRecord(state, *n);
}

void BM_Postgres(benchmark::State& state) {
  Fixture& d = *gFixture;
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  const auto procs = state.range(0);
  const bool json = state.range(1) == 0;
  // The leader scans too: procs processes are the leader and procs-1 workers.
  // Costs are set so that the planner takes the parallel plan at every size.
  const std::string table = json ? "jobs_json" : "jobs";
  if (!d.pg->exec("SET max_parallel_workers_per_gather = " + std::to_string(procs - 1)) ||
      !d.pg->exec("SET parallel_setup_cost = 0") || !d.pg->exec("SET parallel_tuple_cost = 0") ||
      !d.pg->exec("ALTER TABLE " + table + " SET (parallel_workers = " + std::to_string(std::max<std::int64_t>(procs - 1, 1)) + ")")) {
    state.SkipWithError("PostgreSQL settings refused");
    return;
  }
  const std::string sql = json ? kPgJson : kSqlTyped;
  std::int64_t matched = 0;
  for (auto _ : state) {
    matched = d.pg->count(sql);
    benchmark::DoNotOptimize(matched);
  }
  SetPerRecord(state, matched);
}

BENCHMARK(BM_StoreQuery)->Arg(1)->Arg(6)->Arg(15)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Postgres)
    ->ArgsProduct({{1, 6, 15}, {0, 1}})
    ->ArgNames({"workers", "typed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && std::strncmp(argv[i], "--records=", 10) == 0) {
      gRecords = std::strtoull(argv[i] + 10, nullptr, 10);
      if (gRecords < kChunk) gRecords = kChunk;
      gRecords -= gRecords % kChunk;
      continue;
    }
    rest.push_back(argv[i]);
  }
  std::atexit([] {
    if (gPg) gPg->stop();
  });
  const int rc = bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), Prepare);
  gFixture.reset();  // stops PostgreSQL
  gPg = nullptr;
  return rc;
}
