// Indexed reads, durable updates and a mixed workload as a user meets them,
// on a freshly loaded table and on the same table aged: the real velmardb
// program under the configuration `make run` writes (bench/user_server.h),
// each client a session opened as velmardb-cli opens one running each
// statement as the shell runs a line (parsed, then run by the session's
// executor), beside PostgreSQL 15 over TCP loopback (primary key, indexes on
// owner and mem, prepared statements, fsync and synchronous_commit on), on
// the job records of bench/sql_dataset.h (loaded into the store with
// indexes on Owner and Mem before the program starts, and by COPY into
// PostgreSQL):
//
//   indexed   SELECT * FROM jobs WHERE Mem = <m>        (about ten rows of
//             1,000,000; the count checked against the generator)
//   update    UPDATE jobs SET Cpus = <c> WHERE Key = <k>, each its own
//             durable commit (one row; a conflict is retried and counted)
//   mixed     16 clients: 70% SELECT * by Key, 20% the update, 10%
//             SELECT * FROM jobs WHERE Owner = <u> LIMIT 20; throughput,
//             the 99th percentile of the operations' latency and, on stderr
//             after each run, the mean latency of each kind of statement
//
// indexed and update run at each client count, mixed at its own; each
// repetition runs every cell of both systems in a shuffled order. Then the
// table is aged: the mixed workload runs for VELMAR_BENCH_AGE_SECONDS on
// each system in turn, and each is stopped cleanly and started again twice
// (SIGTERM and a new velmardb; pg_ctl restart -m fast); the same cells run
// again on the aged table. The report gives medians over repetitions, the
// ratio velmardb / PostgreSQL (throughput), each server's processor time
// per statement (user and system, in µs; PostgreSQL's over all its
// processes) and the clients' (this process: the sessions' executors, or
// libpq), fresh and aged; after each phase
// the keys of a few indexed SELECTs are compared between the two systems.
//
// Settings from the environment: VELMAR_BENCH_RECORDS, _CLIENTS, _SECONDS,
// _REPS and _PROGRAM as in bench/user_server.h (defaults 1000000, "1,8,64",
// 2, 3), and
//   VELMAR_BENCH_AGE_SECONDS      mixed workload before the aged runs, per
//                                 system (default 600; 0 measures fresh only)
//   VELMAR_BENCH_MIXED_CLIENTS    clients of the mixed workload (default 16)
//   VELMAR_BENCH_WORKLOADS        the workloads to run, comma-separated
//                                 (default "indexed,update,mixed")
//   VELMAR_BENCH_AGE_OPS          with it, the ageing is this many statements
//                                 of the mixed workload on each system
//                                 instead of a time, so that two builds of
//                                 different speeds age their tables alike
//   VELMAR_BENCH_LOAD_SERVED      1: the table is made empty before the
//                                 program starts and loaded through it by
//                                 a client (Begin, batches of records in
//                                 flight, Commit, then CREATE INDEX), as a
//                                 user loads a running server; the first
//                                 point SELECT then meets a table whose
//                                 every commit the program saw
// Everything lives under TMPDIR (or /tmp); both servers are stopped on every
// way out.
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/typed_error.h"
#include "dbconnect/connect.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/db/db.h"
#include "run_stats.h"
#include "sql_dataset.h"
#include "user_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ds = bench::sqlds;

bench::user::Settings gSet;
double gAgeSeconds = 600;
uint64_t gAgeOps = 0;
int gMixedClients = 16;
std::string gWorkloads = "indexed,update,mixed";
bool gLoadServed = false;

bool Runs(const char* workload) { return ("," + gWorkloads + ",").find(std::string(",") + workload + ",") != std::string::npos; }
constexpr int kLimit = 20;

struct Fixture : bench::user::Pair {
  Fixture() : Pair("user_workload_bench") {}
  // Rows per Mem value and per owner, from the generator.
  std::vector<uint32_t> memRows;
  std::map<std::string, uint32_t> ownerRows;
};
Fixture* gF = nullptr;

// Mixes each run's parameters, so that every run reads and writes other rows.
std::atomic<uint64_t> gSalt{0};
// Our update commits refused as conflicts and made again (PostgreSQL's wait
// for the row's lock instead).
std::atomic<uint64_t> gOurConflicts{0};
// Of them, the updates that met one at all and the longest run of one
// update's: a collision of two writers' keys, against the retries it costs.
std::atomic<uint64_t> gOurConflictedUpdates{0}, gOurConflictRun{0};
std::atomic<bool> gNoted{false};

void Cleanup() {
  if (gF != nullptr) gF->Shutdown();
}

[[noreturn]] void Fail(const std::string& what) { gF->Fail(what); }

// The first wrong answer of a run, on stderr, so that a failed run says why.
bool Wrong(const char* side, const std::string& stmt, const std::string& why) {
  if (!gNoted.exchange(true)) std::fprintf(stderr, "user_workload_bench: %s: %s: %s\n", side, stmt.c_str(), why.c_str());
  return false;
}

// ---- the statements ----

enum Kind { kIndexed, kUpdate, kPoint, kLimitSel };

uint64_t Draw(int t, uint64_t i) { return ds::Mix(gSalt.load(std::memory_order_relaxed) ^ (static_cast<uint64_t>(t) << 40) ^ i); }
size_t RecordOf(uint64_t h) { return static_cast<size_t>((h >> 8) % gSet.records); }
int64_t CpusOf(uint64_t h) { return static_cast<int64_t>(1 + (h >> 48) % 64); }
Kind MixedKind(uint64_t h) {
  const uint64_t p = h % 100;
  return p < 70 ? kPoint : p < 90 ? kUpdate : kLimitSel;
}

std::string OurSql(Kind k, uint64_t h) {
  const ds::Row r = ds::RowAt(RecordOf(h));
  switch (k) {
    case kIndexed: return "SELECT * FROM jobs WHERE Mem = " + std::to_string(r.mem);
    case kUpdate: return "UPDATE jobs SET Cpus = " + std::to_string(CpusOf(h)) + " WHERE Key = '" + r.key + "'";
    case kPoint: return "SELECT * FROM jobs WHERE Key = '" + r.key + "'";
    case kLimitSel: return "SELECT * FROM jobs WHERE Owner = '" + r.owner + "' LIMIT " + std::to_string(kLimit);
  }
  return "";
}

// The prepared statements on every PostgreSQL session, by kind.
const std::vector<bench::user::PgStatement> kPg = {{"indexed", "SELECT * FROM jobs WHERE mem = $1", 1},
                                                   {"update", "UPDATE jobs SET cpus = $2 WHERE key = $1", 2},
                                                   {"point", "SELECT * FROM jobs WHERE key = $1", 1},
                                                   {"limited", "SELECT * FROM jobs WHERE owner = $1 LIMIT 20", 1}};

size_t WantRows(Kind k, uint64_t h) {
  const ds::Row r = ds::RowAt(RecordOf(h));
  switch (k) {
    case kIndexed: return gF->memRows[static_cast<size_t>(r.mem)];
    case kPoint: return 1;
    case kLimitSel: return std::min<size_t>(kLimit, gF->ownerRows[r.owner]);
    default: return 0;
  }
}

bool IsConflict(const base::Error& e) {
  return base::As<rovel::db::ConflictError>(e) != nullptr || e.message().find("conflict") != std::string::npos;
}

bool Ours(Kind k, int t, uint64_t h) {
  const std::string sql = OurSql(k, h);
  for (int attempt = 0;; attempt++) {
    auto r = gF->execs[static_cast<size_t>(t)]->ExecString(sql);
    if (!r && k == kUpdate && IsConflict(r.error()) && attempt < 100) {
      gOurConflicts++;
      if (attempt == 0) gOurConflictedUpdates++;
      for (uint64_t run = gOurConflictRun.load(); run < static_cast<uint64_t>(attempt) + 1;)
        if (gOurConflictRun.compare_exchange_weak(run, static_cast<uint64_t>(attempt) + 1)) break;
      continue;
    }
    if (!r) return Wrong("velmardb", sql, r.error().message());
    if (k == kUpdate)
      return r->Affected == 1 || Wrong("velmardb", sql, std::to_string(r->Affected) + " rows written");
    return r->Rows.size() == WantRows(k, h) ||
           Wrong("velmardb", sql, std::to_string(r->Rows.size()) + " rows, want " + std::to_string(WantRows(k, h)));
  }
}

bool Theirs(Kind k, int t, uint64_t h) {
  const ds::Row r = ds::RowAt(RecordOf(h));
  const std::string a = k == kIndexed ? std::to_string(r.mem) : k == kLimitSel ? r.owner : r.key;
  const std::string b = std::to_string(CpusOf(h));
  const char* params[] = {a.c_str(), b.c_str()};
  PGresult* res = PQexecPrepared(gF->pgConns[static_cast<size_t>(t)], kPg[k].name, kPg[k].params, params, nullptr,
                                 nullptr, 0);
  bool ok;
  if (k == kUpdate) {
    ok = PQresultStatus(res) == PGRES_COMMAND_OK && std::string(PQcmdTuples(res)) == "1";
  } else {
    ok = PQresultStatus(res) == PGRES_TUPLES_OK && static_cast<size_t>(PQntuples(res)) == WantRows(k, h);
  }
  if (!ok) Wrong("postgres", kPg[k].sql, PQresultErrorMessage(res));
  PQclear(res);
  return ok;
}

bool OurIndexed(int t, uint64_t i) { return Ours(kIndexed, t, Draw(t, i)); }
bool OurUpdate(int t, uint64_t i) { return Ours(kUpdate, t, Draw(t, i)); }
// The mixed workload's time by statement kind, per system, over one cell:
// which kind the gap between the two comes from.
struct kindTime {
  std::atomic<uint64_t> ns{0}, n{0};
};
kindTime gMixedTime[2][4];

template <typename F>
bool Timed(bool pg, Kind k, F&& f) {
  const auto a = Clock::now();
  const bool ok = f();
  gMixedTime[pg][k].ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
  gMixedTime[pg][k].n++;
  return ok;
}

bool OurMixed(int t, uint64_t i) {
  const uint64_t h = Draw(t, i);
  return Timed(false, MixedKind(h), [&] { return Ours(MixedKind(h), t, h); });
}
bool PgIndexed(int t, uint64_t i) { return Theirs(kIndexed, t, Draw(t, i)); }
bool PgUpdate(int t, uint64_t i) { return Theirs(kUpdate, t, Draw(t, i)); }
bool PgMixed(int t, uint64_t i) {
  const uint64_t h = Draw(t, i);
  return Timed(true, MixedKind(h), [&] { return Theirs(MixedKind(h), t, h); });
}

// ---- the servers and their sessions ----

int MostClients() { return std::max(gMixedClients, *std::max_element(gSet.clients.begin(), gSet.clients.end())); }

bool LoadOurs(rovel::db::DB& table) {
  // Indexes as a user who filters on Owner and Mem would declare them.
  return ds::LoadVelmar(table, gSet.records) && table.AddIndex({"Owner"}, {"Mem"});
}

void StartVelmar() {
  std::string err;
  const auto t0 = Clock::now();
  if (!gF->server.Start(VELMARDB_PATH, &err)) Fail(err);
  std::fprintf(stderr, "user_workload_bench: velmardb pid %d serving at %s after %.1f s\n", gF->server.pid(),
               gF->server.addr().c_str(), std::chrono::duration<double>(Clock::now() - t0).count());
}

// The records through the running program as a client loads them: a
// transaction per chunk, its batches in flight together, then the indexes.
void LoadServed() {
  auto s = gF->server.Connect();
  if (!s) Fail("connect: " + s.error().message());
  const auto ctx = base::Context::Background();
  constexpr size_t kChunk = 10'000;
  for (size_t from = 0; from < gSet.records; from += kChunk) {
    std::vector<rovel::dbrpc::AdKV> ads;
    for (size_t i = from; i < std::min(gSet.records, from + kChunk); i++) {
      const ds::Row r = ds::RowAt(i);
      ads.push_back({r.key, ds::OldRecordText(r)});  // the batch takes the old line syntax
    }
    auto tx = rovel::dbrpc::BeginTable(s->client, ctx, ds::kTable);
    if (!tx) Fail("begin: " + tx.error().message());
    auto [refused, failed] = tx->NewRovelBatchPipelined(ctx, ads, 256);
    if (failed || !refused.empty())
      Fail("load through the program: " + (failed ? failed->message() : "a record refused: " + refused[0].Err));
    if (auto st = tx->Commit(ctx); !st) Fail("commit: " + st.error().message());
  }
  auto exec = repl::NewExecutor(s->client);
  for (const char* sql : {"CREATE INDEX ON jobs (Owner)", "CREATE INDEX ON jobs (Mem)"})
    if (auto r = exec->ExecString(sql); !r) Fail(std::string(sql) + ": " + r.error().message());
}

// One session per client on each side; each velmardb session runs a point
// SELECT first (it adopts the table's key proof), the first of them timed.
void OpenHeld() {
  for (int t = 0; t < MostClients(); t++) {
    auto s = gF->server.Connect();
    if (!s) Fail("connect: " + s.error().message());
    gF->sessions.push_back(std::move(*s));
    gF->execs.push_back(repl::NewExecutor(gF->sessions.back().client));
    const uint64_t h = ds::Mix(static_cast<uint64_t>(t));
    // The server's processor time as well, which others' load on the
    // machine sways less than the wait (in clock ticks, 10 ms).
    const double cpu0 = t == 0 ? bench::processCpuMs(gF->server.pid()) : 0;
    const auto a = Clock::now();
    if (!Ours(kPoint, t, h)) Fail("a warm-up point SELECT failed");
    if (t == 0)
      std::fprintf(stderr, "user_workload_bench: first point SELECT of a session %.1f ms (server processor %.0f ms)\n",
                   std::chrono::duration<double, std::milli>(Clock::now() - a).count(),
                   bench::processCpuMs(gF->server.pid()) - cpu0);
  }
  gF->OpenPg(MostClients(), kPg);
}

void Prepare() {
  gF = new Fixture;
  gF->memRows.assign(100'001, 0);
  for (size_t i = 0; i < gSet.records; i++) {
    const ds::Row r = ds::RowAt(i);
    gF->memRows[static_cast<size_t>(r.mem)]++;
    gF->ownerRows[r.owner]++;
  }
  std::string err;
  const auto t0 = Clock::now();
  const std::function<bool(rovel::db::DB&)> fill = gLoadServed ? [](rovel::db::DB&) { return true; } : LoadOurs;
  if (!gF->server.Load(ds::kTable, fill, &err)) Fail(err);
  if (gLoadServed) {
    StartVelmar();
    LoadServed();
  }
  std::fprintf(stderr, "user_workload_bench: %zu records stored and indexed%s in %.1f s\n", gSet.records,
               gLoadServed ? " through the program" : "", std::chrono::duration<double>(Clock::now() - t0).count());
  if (!gLoadServed) StartVelmar();
  // PostgreSQL's defaults are durable already; stated, so that no one's
  // local settings change what is compared.
  gF->pgOK = gF->pg.start(bench::FreePort(), "-c fsync=on -c synchronous_commit=on") &&
             ds::LoadPostgres(gF->pg, gSet.records) && gF->pg.exec("CREATE INDEX ON jobs(owner)") &&
             gF->pg.exec("CREATE INDEX ON jobs(mem)") && gF->pg.exec("ANALYZE jobs");
  OpenHeld();
}

// Two clean restarts of each system, sessions closed around them.
void RestartTwice() {
  gF->CloseHeld();
  for (int round = 0; round < 2; round++) {
    const auto t0 = Clock::now();
    if (!gF->server.Stop()) Fail("velmardb did not stop cleanly");
    std::fprintf(stderr, "user_workload_bench: velmardb stopped in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count());
    StartVelmar();
    if (gF->pgOK) {
      const double ms = bench::timeMs([] { gF->pgOK = gF->pg.restart(); });
      std::fprintf(stderr, "user_workload_bench: PostgreSQL restarted in %.1f s\n", ms / 1000);
    }
  }
  OpenHeld();
}

// ---- the runs ----

struct Cell {
  const char* workload;
  bool pg;
  bool (*op)(int, uint64_t);
};
const Cell kPerCount[] = {
    {"indexed", false, OurIndexed}, {"indexed", true, PgIndexed}, {"update", false, OurUpdate}, {"update", true, PgUpdate}};
const Cell kMixed[] = {{"mixed", false, OurMixed}, {"mixed", true, PgMixed}};

// (phase, workload, postgres?, clients) -> a figure per repetition.
using Figures = std::map<std::tuple<std::string, std::string, bool, int>, std::vector<double>>;
Figures gRate, gP99, gServerUs, gClientUs;

void RunCell(const std::string& phase, const Cell& c, int n, bool latencies) {
  if ((c.pg && !gF->pgOK) || !Runs(c.workload)) return;
  // Each server's processor time per statement, user and system, over the
  // cell: PostgreSQL's over all its processes.
  auto serverCpuMs = [&] {
    return c.pg ? bench::processTreeCpuMs(gF->pg.postmasterPid()) : bench::processCpuMs(gF->server.pid());
  };
  const double cpu0 = serverCpuMs(), self0 = bench::processCpuMs(::getpid());
  const bench::user::RunResult r = bench::user::RunClients(c.op, n, gSet.seconds, latencies);
  if (r.bad) Fail(phase + " " + c.workload + (c.pg ? " (postgres)" : " (velmardb)") + ": a statement failed");
  gRate[{phase, c.workload, c.pg, n}].push_back(r.perSecond);
  if (r.perSecond > 0) {
    const double statements = r.perSecond * gSet.seconds;
    gServerUs[{phase, c.workload, c.pg, n}].push_back((serverCpuMs() - cpu0) * 1000 / statements);
    // The clients run in this process: ours the session's executor, PostgreSQL's libpq.
    gClientUs[{phase, c.workload, c.pg, n}].push_back((bench::processCpuMs(::getpid()) - self0) * 1000 / statements);
  }
  if (latencies) gP99[{phase, c.workload, c.pg, n}].push_back(bench::user::Quantile(r.latencyUs, 0.99) / 1000);
  if (std::string(c.workload) == "mixed") {
    std::string line;
    for (Kind k : {kPoint, kUpdate, kLimitSel}) {
      kindTime& kt = gMixedTime[c.pg][k];
      const uint64_t got = kt.n.exchange(0), ns = kt.ns.exchange(0);
      char one[64];
      std::snprintf(one, sizeof one, " %s %.0f us", kPg[k].name, got ? ns / 1000.0 / got : 0.0);
      line += one;
    }
    std::fprintf(stderr, "user_workload_bench: %s mixed %s, mean latency by kind:%s\n", phase.c_str(),
                 c.pg ? "postgres" : "velmardb", line.c_str());
  }
}

// The plan of the indexed SELECT as EXPLAIN gives it.
void Explain(const std::string& phase) {
  auto r = gF->execs[0]->ExecString("EXPLAIN " + OurSql(kIndexed, ds::Mix(7)));
  if (!r) Fail("explain: " + r.error().message());
  std::printf("plan of the indexed SELECT, %s:\n", phase.c_str());
  for (const auto& row : r->Rows)
    if (!row.empty()) std::printf("  %s\n", row[0].c_str());
  std::fflush(stdout);
}

// The keys of a few indexed SELECTs on both systems; the run fails when they
// differ.
void CompareKeys(const std::string& phase) {
  if (!gF->pgOK) return;
  for (uint64_t s = 0; s < 20; s++) {
    const uint64_t h = ds::Mix(1000 + s);
    const std::string sql = OurSql(kIndexed, h);
    auto r = gF->execs[0]->ExecString(sql);
    if (!r) Fail(phase + ": " + sql + ": " + r.error().message());
    const auto col = std::find(r->Columns.begin(), r->Columns.end(), "Key") - r->Columns.begin();
    if (col == static_cast<std::ptrdiff_t>(r->Columns.size())) Fail(phase + ": no Key column in " + sql);
    std::set<std::string> ours, theirs;
    for (const auto& row : r->Rows) ours.insert(row[static_cast<size_t>(col)]);
    const std::string m = std::to_string(ds::RowAt(RecordOf(h)).mem);
    const char* params[] = {m.c_str()};
    PGresult* res = PQexecPrepared(gF->pgConns[0], kPg[kIndexed].name, 1, params, nullptr, nullptr, 0);
    for (int i = 0; PQresultStatus(res) == PGRES_TUPLES_OK && i < PQntuples(res); i++)
      theirs.insert(PQgetvalue(res, i, 0));
    PQclear(res);
    // Our text cells quote strings; compare the bare keys.
    std::set<std::string> bare;
    for (const auto& k : ours) bare.insert(k.size() >= 2 && k.front() == '"' ? k.substr(1, k.size() - 2) : k);
    if (bare != theirs) Fail(phase + ": " + sql + " gave other keys than PostgreSQL's");
  }
}

void Measure(const std::string& phase, std::mt19937& rng) {
  Explain(phase);
  for (int rep = 0; rep < gSet.reps; rep++) {
    for (int n : gSet.clients) {
      std::vector<int> order = {0, 1, 2, 3};
      std::shuffle(order.begin(), order.end(), rng);
      for (int k : order) {
        gSalt = rng();
        RunCell(phase, kPerCount[k], n, false);
      }
    }
    std::vector<int> order = {0, 1};
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) {
      gSalt = rng();
      RunCell(phase, kMixed[k], gMixedClients, true);
    }
    std::fprintf(stderr, "user_workload_bench: %s repetition %d done, load %.1f\n", phase.c_str(), rep + 1,
                 bench::loadAverage());
  }
  CompareKeys(phase);
}

// The mixed workload on each system in turn for gAgeSeconds.
void Age(std::mt19937& rng) {
  for (const Cell& c : kMixed) {
    if (c.pg && !gF->pgOK) continue;
    gSalt = rng();
    if (gAgeOps > 0) {
      // Each client its share of the statements; the table ends aged alike
      // however fast the system ran them.
      std::atomic<bool> bad{false};
      std::vector<std::thread> th;
      const auto t0 = Clock::now();
      for (int t = 0; t < gMixedClients; t++)
        th.emplace_back([&, t] {
          for (uint64_t i = 0; i < gAgeOps / static_cast<uint64_t>(gMixedClients) && !bad; i++)
            if (!c.op(t, i)) bad = true;
        });
      for (auto& x : th) x.join();
      if (bad) Fail(std::string("ageing ") + (c.pg ? "PostgreSQL" : "velmardb") + ": a statement failed");
      std::fprintf(stderr, "user_workload_bench: aged %s by %llu statements of the mixed workload in %.1f s\n",
                   c.pg ? "PostgreSQL" : "velmardb", static_cast<unsigned long long>(gAgeOps),
                   std::chrono::duration<double>(Clock::now() - t0).count());
      continue;
    }
    const bench::user::RunResult r = bench::user::RunClients(c.op, gMixedClients, gAgeSeconds);
    if (r.bad) Fail(std::string("ageing ") + (c.pg ? "PostgreSQL" : "velmardb") + ": a statement failed");
    std::fprintf(stderr, "user_workload_bench: aged %s by %.0f s of the mixed workload at %.0f ops/s\n",
                 c.pg ? "PostgreSQL" : "velmardb", gAgeSeconds, r.perSecond);
  }
}

void Report() {
  const std::string aged =
      gAgeOps > 0 ? std::to_string(gAgeOps) + " statements" : std::to_string(static_cast<long long>(gAgeSeconds)) + " s";
  std::printf("user_workload_bench: %zu records, %d repetitions, %.1f s per run, aged by %s and two restarts; "
              "medians over repetitions; load %.1f\n",
              gSet.records, gSet.reps, gSet.seconds, aged.c_str(), bench::loadAverage());
  std::printf("%-6s %-8s %8s %12s %12s %7s %10s %10s %10s %10s %12s %12s\n", "phase", "workload", "clients",
              "velmardb/s", "postgres/s", "ratio", "server us", "pg us", "client us", "libpq us", "p99 ms ours",
              "p99 ms pg");
  for (const char* phase : {"fresh", "aged"})
    for (const char* w : {"indexed", "update", "mixed"}) {
      const std::vector<int> counts = std::string(w) == "mixed" ? std::vector<int>{gMixedClients} : gSet.clients;
      for (int n : counts) {
        auto ours = gRate.find({phase, w, false, n});
        if (ours == gRate.end()) continue;
        const double a = bench::median(ours->second);
        const double b = bench::median(gRate[{phase, w, true, n}]);
        std::printf("%-6s %-8s %8d %12.0f %12.0f %7.3f %10.1f %10.1f %10.1f %10.1f", phase, w, n, a, b,
                    b > 0 ? a / b : 0.0, bench::median(gServerUs[{phase, w, false, n}]),
                    bench::median(gServerUs[{phase, w, true, n}]), bench::median(gClientUs[{phase, w, false, n}]),
                    bench::median(gClientUs[{phase, w, true, n}]));
        if (auto p = gP99.find({phase, w, false, n}); p != gP99.end())
          std::printf(" %12.2f %12.2f", bench::median(p->second), bench::median(gP99[{phase, w, true, n}]));
        std::printf("\n");
      }
    }
  std::printf("update conflicts retried by velmardb: %llu\n", static_cast<unsigned long long>(gOurConflicts.load()));
  std::printf("updates that met a conflict: %llu; most conflicts of one update in a row: %llu\n",
              static_cast<unsigned long long>(gOurConflictedUpdates.load()),
              static_cast<unsigned long long>(gOurConflictRun.load()));
  std::fflush(stdout);
}

}  // namespace

int main() {
  gSet = bench::user::SettingsFromEnv(ds::kRecords);
  if (const char* a = std::getenv("VELMAR_BENCH_AGE_SECONDS"); a != nullptr && *a != '\0') gAgeSeconds = std::atof(a);
  gAgeSeconds = std::max(0.0, gAgeSeconds);
  if (const char* a = std::getenv("VELMAR_BENCH_AGE_OPS"); a != nullptr && *a != '\0')
    gAgeOps = std::strtoull(a, nullptr, 10);
  gMixedClients = static_cast<int>(std::clamp<size_t>(bench::user::EnvCount("VELMAR_BENCH_MIXED_CLIENTS", 16), 1, 64));
  if (const char* w = std::getenv("VELMAR_BENCH_WORKLOADS"); w != nullptr && *w != '\0') gWorkloads = w;
  if (const char* l = std::getenv("VELMAR_BENCH_LOAD_SERVED"); l != nullptr) gLoadServed = std::string(l) == "1";
  std::atexit(Cleanup);
  ::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "user_workload_bench: load %.1f at the start\n", bench::loadAverage());
  Prepare();
  std::mt19937 rng(12345);
  Measure("fresh", rng);
  if (gAgeSeconds > 0 || gAgeOps > 0) {
    Age(rng);
    RestartTwice();
    Measure("aged", rng);
  }
  Report();
  return 0;
}
