// A restart as a user meets it: the real velmardb program under the
// configuration `make run` writes (bench/user_server.h), on the job records
// of bench/sql_dataset.h (indexes on Owner and Mem, loaded in the store
// before the program starts), aged by durable one-row UPDATEs by key from 16
// sessions, then stopped cleanly (SIGTERM) and started again, repeatedly;
// beside PostgreSQL 15 on the same rows, restarted with pg_ctl restart -m
// fast, interleaved. Each restart gives
//
//   serve     exec of the program (pg_ctl restart for PostgreSQL) to its
//             address file (PostgreSQL: to the first accepted connection)
//   first     a new session's first SELECT * FROM jobs WHERE Key = <k>,
//             run through the repl Executor as velmardb-cli runs it
//             (PostgreSQL: a new connection's first SELECT by primary key),
//             with the connection's opening; with n sessions starting
//             together (first/n), the median session's time and the
//             slowest's (first/n max)
//   second    the same on a second new session, with the server warm
//
// and the report gives medians over restarts with the ratio velmardb /
// PostgreSQL.
//
// Settings from the environment: VELMAR_BENCH_RECORDS, _REPS (restarts,
// default 5) and _PROGRAM as in bench/user_server.h, and
// VELMAR_BENCH_AGE_SECONDS, the ageing before the restarts (default 60), and
// VELMAR_BENCH_SESSIONS, the counts of sessions starting together after a
// restart (default "1"; each count has a restart of its own).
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_echo.h"
#include "repl/exec/exec.h"
#include "rovel/db/db.h"
#include "run_stats.h"
#include "sql_dataset.h"
#include "user_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ds = bench::sqlds;

bench::user::Settings gSet;
double gAgeSeconds = 60;
std::vector<int> gSessions = {1};
bench::user::Pair* gP = nullptr;

void Cleanup() {
  if (gP != nullptr) gP->Shutdown();
}

double MsSince(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

std::string PointSql(uint64_t h) { return "SELECT * FROM jobs WHERE Key = '" + ds::RowAt(h % gSet.records).key + "'"; }

// The connection's opening of the last OurFirst on this thread, in ms.
thread_local double tConnectMs = 0;

// A new session's first point SELECT, in ms (with the connection's opening).
double OurFirst(uint64_t h) {
  const auto a = Clock::now();
  // The server lets few handshakes from one host wait at once and refuses
  // the rest: a refused session tries again, as a user would.
  auto s = gP->server.Connect();
  for (int attempt = 0; !s && attempt < 500; attempt++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s = gP->server.Connect();
  }
  if (!s) gP->Fail("connect: " + s.error().message());
  tConnectMs = MsSince(a);
  auto ex = repl::NewExecutor(s->client);
  auto r = ex->ExecString(PointSql(h));
  const double ms = MsSince(a);
  if (!r) gP->Fail("point SELECT: " + r.error().message());
  if (r->Rows.size() != 1) gP->Fail("point SELECT: " + std::to_string(r->Rows.size()) + " rows, want 1");
  ex.reset();
  if (s->close) s->close();
  return ms;
}

double PgFirst(uint64_t h) {
  const auto a = Clock::now();
  PGconn* c = PQconnectdb(gP->pg.connInfo().c_str());
  const std::string key = ds::RowAt(h % gSet.records).key;
  const char* params[] = {key.c_str()};
  PGresult* res = PQexecParams(c, "SELECT * FROM jobs WHERE key = $1", 1, nullptr, params, nullptr, nullptr, 0);
  const double ms = MsSince(a);
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
  PQclear(res);
  PQfinish(c);
  if (!ok) gP->Fail("postgres point SELECT failed");
  return ms;
}

// n sessions starting together, each timed by first (ms), sorted.
std::vector<double> FirstOfMany(double (*first)(uint64_t), uint64_t h, int n) {
  if (n == 1) return {first(h)};
  std::vector<double> out(static_cast<size_t>(n));
  std::barrier start(n);
  std::vector<std::thread> th;
  for (int t = 0; t < n; t++)
    th.emplace_back([&, t] {
      start.arrive_and_wait();
      out[static_cast<size_t>(t)] = first(h + 1000 * static_cast<uint64_t>(t + 1));
    });
  for (auto& x : th) x.join();
  std::sort(out.begin(), out.end());
  return out;
}

// pg_ctl restart -m fast, then the first accepted connection.
double PgServe() {
  const auto a = Clock::now();
  if (!gP->pg.restart()) gP->Fail("postgres did not restart");
  for (;;) {
    PGconn* c = PQconnectdb(gP->pg.connInfo().c_str());
    const bool ok = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    if (ok) break;
    if (MsSince(a) > 600'000) gP->Fail("postgres does not accept connections");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return MsSince(a);
}

double OurServe() {
  if (!gP->server.Stop()) gP->Fail("velmardb did not stop cleanly");
  std::string err;
  const auto a = Clock::now();
  if (!gP->server.Start(VELMARDB_PATH, &err)) gP->Fail(err);
  const double ms = MsSince(a);
  // The program's own account of its start, for the profile of a slow one.
  const std::string log = gP->server.logTail();
  if (const size_t at = log.rfind("msg=\"startup timing\""); at != std::string::npos)
    std::fprintf(stderr, "user_restart_bench: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
  return ms;
}

// 16 sessions updating one row by key each, durably, for gAgeSeconds.
void Age() {
  constexpr int kClients = 16;
  std::vector<dbconnect::Session> ss;
  std::vector<std::unique_ptr<repl::Executor>> ex;
  for (int t = 0; t < kClients; t++) {
    auto s = gP->server.Connect();
    if (!s) gP->Fail("connect: " + s.error().message());
    ss.push_back(std::move(*s));
    ex.push_back(repl::NewExecutor(ss.back().client));
  }
  const auto r = bench::user::RunClients(
      [&](int t, uint64_t i) {
        const uint64_t h = ds::Mix((static_cast<uint64_t>(t) << 40) ^ i);
        const std::string sql = "UPDATE jobs SET Cpus = " + std::to_string(1 + (h >> 48) % 64) + " WHERE Key = '" +
                                ds::RowAt((h >> 8) % gSet.records).key + "'";
        for (int attempt = 0; attempt < 100; attempt++) {
          auto x = ex[static_cast<size_t>(t)]->ExecString(sql);
          if (x) return x->Affected == 1;
          if (x.error().message().find("conflict") == std::string::npos) return false;
        }
        return false;
      },
      kClients, gAgeSeconds);
  if (r.bad) gP->Fail("ageing: an UPDATE failed");
  std::fprintf(stderr, "user_restart_bench: aged by %.0f s of UPDATEs at %.0f/s\n", gAgeSeconds, r.perSecond);
  ex.clear();
  for (auto& s : ss)
    if (s.close) s.close();
}

}  // namespace

int main() {
  gSet = bench::user::SettingsFromEnv(ds::kRecords);
  gSet.reps = static_cast<int>(bench::user::EnvCount("VELMAR_BENCH_REPS", 5));
  if (gSet.reps < 1) gSet.reps = 1;
  if (const char* a = std::getenv("VELMAR_BENCH_AGE_SECONDS"); a != nullptr && *a != '\0') gAgeSeconds = std::atof(a);
  if (const char* v = std::getenv("VELMAR_BENCH_SESSIONS"); v != nullptr && *v != '\0') {
    gSessions.clear();
    std::stringstream in(v);
    for (std::string item; std::getline(in, item, ',');)
      if (const int n = std::atoi(item.c_str()); n > 0 && n <= 256) gSessions.push_back(n);
    if (gSessions.empty()) gSessions = {1};
  }
  std::atexit(Cleanup);
  ::signal(SIGPIPE, SIG_IGN);
  gP = new bench::user::Pair("user_restart_bench");
  std::string err;
  const auto t0 = Clock::now();
  if (!gP->server.Load(ds::kTable, [](rovel::db::DB& t) { return ds::LoadVelmar(t, gSet.records) && t.AddIndex({"Owner"}, {"Mem"}); }, &err))
    gP->Fail(err);
  std::fprintf(stderr, "user_restart_bench: %zu records stored in %.1f s\n", gSet.records, MsSince(t0) / 1000);
  if (!gP->server.Start(VELMARDB_PATH, &err)) gP->Fail(err);
  gP->pgOK = gP->pg.start(bench::FreePort(), "-c fsync=on -c synchronous_commit=on") &&
             ds::LoadPostgres(gP->pg, gSet.records);
  if (!gP->pgOK) std::fprintf(stderr, "user_restart_bench: PostgreSQL not available; its rows are left out\n");
  if (gAgeSeconds > 0) Age();

  const size_t nc = gSessions.size();
  std::vector<double> serve[2], second[2];
  std::vector<std::vector<double>> first[2], firstMax[2];
  for (int i = 0; i < 2; i++) first[i].resize(nc), firstMax[i].resize(nc);
  for (int rep = 0; rep < gSet.reps; rep++) {
    for (size_t ci = 0; ci < nc; ci++) {
      const int n = gSessions[ci];
      const uint64_t h = ds::Mix(static_cast<uint64_t>(rep * 131 + static_cast<int>(ci)) + 77);
      for (int side = 0; side < 2; side++) {
        const bool pg = (rep + static_cast<int>(ci) + side) % 2 == 1;
        if (pg && !gP->pgOK) continue;
        const int i = pg ? 1 : 0;
        serve[i].push_back(pg ? PgServe() : OurServe());
        const std::vector<double> f = FirstOfMany(pg ? PgFirst : OurFirst, h, n);
        first[i][ci].push_back(bench::median(f));
        firstMax[i][ci].push_back(f.back());
        const double firstConnect = tConnectMs;
        second[i].push_back(pg ? PgFirst(h + 1) : OurFirst(h + 1));
        if (!pg)
          std::fprintf(stderr, "user_restart_bench: connect of the first %.1f ms, of the second %.1f ms\n", firstConnect,
                       tConnectMs);
        std::fprintf(stderr,
                     "user_restart_bench: restart %d %s: serve %.0f ms, first of %d: median %.1f ms, slowest %.1f ms, "
                     "second %.1f ms\n",
                     rep + 1, pg ? "postgres" : "velmardb", serve[i].back(), n, first[i][ci].back(),
                     firstMax[i][ci].back(), second[i].back());
      }
    }
  }
  std::printf("user_restart_bench: %zu records, aged by %.0f s, %d restarts each per session count, medians in ms; load %.1f\n",
              gSet.records, gAgeSeconds, gSet.reps, bench::loadAverage());
  std::printf("%-14s %12s %12s %8s\n", "step", "velmardb", "postgres", "ratio");
  auto row = [](const std::string& name, const std::vector<double>& ours, const std::vector<double>& theirs) {
    const double a = bench::median(ours), b = theirs.empty() ? 0 : bench::median(theirs);
    std::printf("%-14s %12.1f %12.1f %8.2f\n", name.c_str(), a, b, b > 0 ? a / b : 0.0);
  };
  row("serve", serve[0], serve[1]);
  for (size_t ci = 0; ci < nc; ci++) {
    const int n = gSessions[ci];
    if (n == 1) {
      row("first", first[0][ci], first[1][ci]);
      continue;
    }
    row("first/" + std::to_string(n), first[0][ci], first[1][ci]);
    row("first/" + std::to_string(n) + " max", firstMax[0][ci], firstMax[1][ci]);
  }
  row("second", second[0], second[1]);
  std::fflush(stdout);
  return 0;
}
