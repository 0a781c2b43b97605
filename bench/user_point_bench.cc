// Point reads as a user meets them: the real velmardb program under the
// configuration `make run` writes (authentication by the file system,
// encryption and integrity required, rights for the local user from
// 127.0.0.1), on a free loopback port in a temporary directory, each client
// connecting and authenticating as velmardb-cli does (dbconnect, the
// configuration file read as the shell reads it), beside PostgreSQL 15 over
// TCP loopback (primary key, prepared statements), on 1,000,000 job records
// (bench/sql_dataset.h; loaded into the store before the server starts, and
// by COPY into PostgreSQL).
//
//   key/Tx        a fresh read by key as a client program makes it: Begin,
//                 LookupRovel, Abort (client library, tx.h)
//   key/KeyRead   the same record through KeyRead, one request
//   sql/point     SELECT * FROM jobs WHERE Key = '<key>' as the shell runs a
//                 line: parsed, then run by the session's executor (its key
//                 proof adopted on its first statement, before timing)
//   pg/point      SELECT * FROM jobs WHERE key = $1, prepared
//   first/sql     N sessions connecting together, each timing its first point
//                 SELECT on a new executor (the connection and handshake are
//                 timed apart, as first/connect)
//   first/pg      N PostgreSQL sessions connecting together, each timing its
//                 first SELECT by key (unprepared, as a new session's first)
//
// For each repetition, client count and workload (in a shuffled order, both
// systems interleaved) the clients run for a fixed time; the report gives the
// median over repetitions of throughput (operations per second) and the ratio
// velmardb / PostgreSQL, and for the first-statement rows the median session's
// time and the slowest session's.
//
// Settings from the environment:
//   VELMAR_BENCH_RECORDS   records (default 1000000, at least 1000)
//   VELMAR_BENCH_CLIENTS   client counts (default "1,8,64")
//   VELMAR_BENCH_SECONDS   seconds per throughput run (default 2)
//   VELMAR_BENCH_REPS      repetitions (default 3)
//   VELMAR_BENCH_PROGRAM   the velmardb to run (default the one built beside
//                          it), to compare two builds
//   VELMAR_BENCH_ONLY      a workload name (key/Tx, sql/point, ...) to run
//                          alone, for profiling the server (its pid is
//                          printed at the start)
//   VELMAR_BENCH_COLD_FIRST  1: each first/sql run meets a server just
//                          started with no saved key proof (stopped
//                          cleanly and its saved proofs removed), as after
//                          a load or a crash: the sessions' first SELECTs
//                          wait for the table's proof to be built
// Everything lives under TMPDIR (or /tmp); both servers are stopped on every
// way out.
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbconnect/connect.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/key_read_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/key_proof_file.h"
#include "run_stats.h"
#include "sql_dataset.h"
#include "user_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;
namespace ds = bench::sqlds;

const base::ContextPtr kCtx = base::Context::Background();

size_t gRecords = ds::kRecords;
std::vector<int> gClients = {1, 8, 64};
double gSeconds = 2;
int gReps = 3;
std::string gOnly;
bool gColdFirst = false;

bench::user::Pair* gF = nullptr;

void Cleanup() {
  if (gF != nullptr) gF->Shutdown();
}

[[noreturn]] void Fail(const std::string& what) { gF->Fail(what); }

size_t PointIndex(int t, uint64_t i) { return (static_cast<uint64_t>(t) * 7919 + i * 104729) % gRecords; }

std::string PointSql(size_t i) { return "SELECT * FROM jobs WHERE Key = '" + ds::KeyOf(i) + "'"; }

// A session as velmardb-cli opens one; fails the run when it cannot.
dbconnect::Session Connect() {
  auto s = gF->server.Connect();
  if (!s) Fail("connect: " + s.error().message());
  return std::move(*s);
}

// A clean stop and a start with the saved key proofs removed between.
void RestartWithoutProof() {
  if (!gF->server.Stop()) Fail("velmardb did not stop cleanly");
  std::error_code ec;
  std::filesystem::remove(gF->server.dataDir() + "/" + std::string(dbrpc::kKeyProofFile), ec);
  std::string err;
  if (!gF->server.Start(VELMARDB_PATH, &err)) Fail(err);
}

void StartVelmar() {
  std::string err;
  const auto t0 = Clock::now();
  if (!gF->server.Load(ds::kTable, [](rovel::db::DB& t) { return ds::LoadVelmar(t, gRecords); }, &err)) Fail(err);
  std::fprintf(stderr, "user_point_bench: %zu records stored in %.1f s\n", gRecords,
               std::chrono::duration<double>(Clock::now() - t0).count());
  const auto t1 = Clock::now();
  if (!gF->server.Start(VELMARDB_PATH, &err)) Fail(err);
  std::fprintf(stderr, "user_point_bench: velmardb pid %d serving at %s after %.1f s\n", gF->server.pid(),
               gF->server.addr().c_str(), std::chrono::duration<double>(Clock::now() - t1).count());
}

// The sessions the throughput runs hold, one per client on each side, each
// velmardb session's first point SELECT run (it adopts the table's key proof)
// so that the runs meet what every later statement meets.
void OpenHeld() {
  const int most = *std::max_element(gClients.begin(), gClients.end());
  for (int t = 0; t < most; t++) {
    gF->sessions.push_back(Connect());
    gF->execs.push_back(repl::NewExecutor(gF->sessions.back().client));
    auto r = gF->execs[t]->ExecString(PointSql(PointIndex(t, 0)));
    if (!r || r->Rows.size() != 1) Fail("a warm-up point SELECT failed");
  }
  gF->OpenPg(most, {{"point", "SELECT * FROM jobs WHERE key = $1", 1}});
}

void Prepare() {
  gF = new bench::user::Pair("user_point_bench");
  StartVelmar();
  gF->pgOK = gF->pg.start(bench::FreePort()) && ds::LoadPostgres(gF->pg, gRecords);
  OpenHeld();
}

// ---- the client loops: one operation on client t, its i-th; false on a wrong answer ----

bool KeyTx(int t, uint64_t i) {
  const std::string key = ds::KeyOf(PointIndex(t, i));
  auto tx = dbrpc::BeginTable(gF->sessions[t].client, kCtx, ds::kTable);
  if (!tx) return false;
  auto got = tx->LookupRovel(kCtx, key);
  const bool ok = got && got->Found;
  return tx->Abort(kCtx).has_value() && ok;
}

bool KeyRead(int t, uint64_t i) {
  auto got = dbrpc::KeyReadOf(gF->sessions[t].client, kCtx, ds::kTable, {ds::KeyOf(PointIndex(t, i))});
  return got && *got && (*got)->Texts.size() == 1 && (*got)->Texts[0].has_value();
}

bool SqlPoint(int t, uint64_t i) {
  auto r = gF->execs[t]->ExecString(PointSql(PointIndex(t, i)));
  return r && r->Rows.size() == 1;
}

bool PgPoint(int t, uint64_t i) {
  const std::string k = ds::KeyOf(PointIndex(t, i));
  const char* params[] = {k.c_str()};
  PGresult* r = PQexecPrepared(gF->pgConns[t], "point", 1, params, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  PQclear(r);
  return ok;
}

// n clients running op for gSeconds; operations per second.
double Throughput(bool (*op)(int, uint64_t), int n) {
  const bench::user::RunResult r = bench::user::RunClients(op, n, gSeconds);
  if (r.bad) Fail("a read gave a wrong answer");
  return r.perSecond;
}

// n sessions starting together: each connects, then times its first point
// SELECT; the session times in ms (connect, first statement), sorted apart.
struct FirstTimes {
  std::vector<double> connect, first;
  int refused = 0;  // connection attempts refused and made again
};

FirstTimes FirstSql(int n, int rep) {
  FirstTimes out{std::vector<double>(n), std::vector<double>(n)};
  std::barrier start(n);
  std::atomic<bool> bad{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> th;
  for (int t = 0; t < n; t++)
    th.emplace_back([&, t] {
      start.arrive_and_wait();
      const auto t0 = Clock::now();
      // The server lets few handshakes from one host wait at once and
      // refuses the rest: a refused session tries again, as a user would.
      auto s = gF->server.Connect();
      for (int attempt = 0; !s && attempt < 500; attempt++) {
        refused++;
        std::this_thread::sleep_for(2ms);
        s = gF->server.Connect();
      }
      const auto t1 = Clock::now();
      if (!s) {
        std::fprintf(stderr, "user_point_bench: %s\n", s.error().message().c_str());
        bad = true;
        return;
      }
      auto ex = repl::NewExecutor(s->client);
      auto r = ex->ExecString(PointSql(PointIndex(t + 1000 * rep, 7)));
      const auto t2 = Clock::now();
      if (!r || r->Rows.size() != 1) {
        std::fprintf(stderr, "user_point_bench: %s\n", r ? "wrong row count" : r.error().message().c_str());
        bad = true;
      }
      ex.reset();
      s->close();
      out.connect[t] = std::chrono::duration<double, std::milli>(t1 - t0).count();
      out.first[t] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    });
  for (auto& x : th) x.join();
  if (bad) Fail("a new session's first point SELECT failed");
  out.refused = refused;
  return out;
}

FirstTimes FirstPg(int n, int rep) {
  FirstTimes out{std::vector<double>(n), std::vector<double>(n)};
  std::barrier start(n);
  std::atomic<bool> bad{false};
  std::vector<std::thread> th;
  for (int t = 0; t < n; t++)
    th.emplace_back([&, t] {
      start.arrive_and_wait();
      const auto t0 = Clock::now();
      PGconn* c = PQconnectdb(gF->pg.connInfo().c_str());
      const auto t1 = Clock::now();
      if (PQstatus(c) != CONNECTION_OK) {
        bad = true;
        PQfinish(c);
        return;
      }
      const std::string sql = "SELECT * FROM jobs WHERE key = '" + ds::KeyOf(PointIndex(t + 1000 * rep, 7)) + "'";
      PGresult* r = PQexec(c, sql.c_str());
      const auto t2 = Clock::now();
      if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) bad = true;
      PQclear(r);
      PQfinish(c);
      out.connect[t] = std::chrono::duration<double, std::milli>(t1 - t0).count();
      out.first[t] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    });
  for (auto& x : th) x.join();
  if (bad) Fail("a new PostgreSQL session's first SELECT failed");
  return out;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct Throughputs {
  const char* name;
  bool (*op)(int, uint64_t);
  bool pg;
};
const Throughputs kRuns[] = {
    {"key/Tx", KeyTx, false},
    {"key/KeyRead", KeyRead, false},
    {"sql/point", SqlPoint, false},
    {"pg/point", PgPoint, true},
};

}  // namespace

int main() {
  const bench::user::Settings set = bench::user::SettingsFromEnv(ds::kRecords);
  gRecords = set.records;
  gReps = set.reps;
  gSeconds = set.seconds;
  gClients = set.clients;
  if (const char* o = std::getenv("VELMAR_BENCH_ONLY"); o != nullptr) gOnly = o;
  if (const char* o = std::getenv("VELMAR_BENCH_COLD_FIRST"); o != nullptr) gColdFirst = std::string(o) == "1";
  std::atexit(Cleanup);
  ::signal(SIGPIPE, SIG_IGN);
  Prepare();

  std::map<std::pair<std::string, int>, std::vector<double>> tput;
  std::map<std::pair<std::string, int>, std::vector<double>> firstMed, firstMax, connMed, refusedConn;
  std::mt19937 rng(12345);
  for (int rep = 0; rep < gReps; rep++) {
    for (int n : gClients) {
      std::vector<int> order = {0, 1, 2, 3};
      std::shuffle(order.begin(), order.end(), rng);
      for (int k : order) {
        const auto& w = kRuns[k];
        if (!gOnly.empty() && gOnly != w.name) continue;
        if (w.pg && !gF->pgOK) continue;
        tput[{w.name, n}].push_back(Throughput(w.op, n));
      }
      if (!gOnly.empty() && !gOnly.starts_with("first/")) continue;
      // Both servers bound the sessions one host holds (velmardb 64 per
      // peer, PostgreSQL 100): the first-statement runs start theirs with
      // none held.
      gF->CloseHeld();
      std::vector<int> firsts = {4, 5};
      std::shuffle(firsts.begin(), firsts.end(), rng);
      for (int k : firsts) {
        const char* name = k == 4 ? "first/sql" : "first/pg";
        if (!gOnly.empty() && gOnly != name) continue;
        if (k == 5 && !gF->pgOK) continue;
        if (k == 4 && gColdFirst) RestartWithoutProof();
        FirstTimes ft = k == 4 ? FirstSql(n, rep) : FirstPg(n, rep);
        firstMed[{name, n}].push_back(bench::median(ft.first));
        firstMax[{name, n}].push_back(Max(ft.first));
        connMed[{name, n}].push_back(bench::median(ft.connect));
        refusedConn[{name, n}].push_back(ft.refused);
      }
      OpenHeld();
    }
  }

  std::printf("user_point_bench: %zu records, %d repetitions, %.1f s per run; medians over repetitions\n", gRecords,
              gReps, gSeconds);
  std::printf("%-14s %8s %14s %14s %8s\n", "workload", "clients", "velmardb/s", "postgres/s", "ratio");
  for (const char* name : {"key/Tx", "key/KeyRead", "sql/point"}) {
    for (int n : gClients) {
      auto it = tput.find({name, n});
      if (it == tput.end()) continue;
      const double ours = bench::median(it->second);
      auto pg = tput.find({"pg/point", n});
      const double theirs = pg == tput.end() ? 0 : bench::median(pg->second);
      std::printf("%-14s %8d %14.0f %14.0f %8.2f\n", name, n, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }
  }
  std::printf("%-14s %8s %14s %14s %14s %10s\n", "first", "sessions", "connect ms", "first med ms", "first max ms",
              "refused");
  for (const char* name : {"first/sql", "first/pg"})
    for (int n : gClients) {
      auto it = firstMed.find({name, n});
      if (it == firstMed.end()) continue;
      std::printf("%-14s %8d %14.2f %14.2f %14.2f %10.0f\n", name, n, bench::median(connMed[{name, n}]), bench::median(it->second),
                  bench::median(firstMax[{name, n}]), bench::median(refusedConn[{name, n}]));
    }
  std::fflush(stdout);
  return 0;
}
