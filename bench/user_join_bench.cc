// An equality join as a user meets it: the real velmardb program under the
// configuration `make run` writes (user_server.h), the statement run by the
// executor of a session opened as velmardb-cli opens one, beside PostgreSQL 15
// over TCP loopback and DuckDB (its node API, default threads):
//
//   count   SELECT COUNT(*) FROM jobs j JOIN machines m ON j.Machine = m.Name
//   agg     SELECT m.Site, COUNT(*), SUM(j.Cpus) FROM jobs j JOIN machines m
//           ON j.Machine = m.Name GROUP BY m.Site              (40 groups)
//
// over 1,000,000 job records (Key, Owner, Machine, Cpus, Mem) and 10,000
// machine records (Name, Site, Cores), every job on one of the machines. The
// tables are filled in the store before the program starts; PostgreSQL gets
// what its users would make: a primary key on the machines' name, an index on
// the jobs' machine, then VACUUM ANALYZE. Ours and PostgreSQL run interleaved
// in a shuffled order per repetition, after one warm-up each; DuckDB runs its
// repetitions after. Every answer is checked against the generator. The
// report gives medians and the ratios.
//
// Settings from the environment:
//   VELMAR_BENCH_RECORDS   job records (default 1000000, at least 1000)
//   VELMAR_BENCH_REPS      repetitions (default 5)
//   VELMAR_BENCH_PROGRAM   the velmardb to run (default the one built beside it)
//   VELMAR_BENCH_BASE      another velmardb (an earlier build), run beside it
//                          on its own copy of the tables, its repetitions
//                          interleaved with the others: the rows "base"
//   VELMAR_BENCH_ONLY      count or agg: only ours, that statement, run
//                          VELMAR_BENCH_REPS times, for profiling the server
//                          (its pid is printed at the start; each run prints
//                          its time and the server's processor time)
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "duckdb_peer.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"
#include "user_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMachines = 10'000;
constexpr int kSites = 40;

size_t gRecords = 1'000'000;
int gReps = 5;
std::string gOnly;
bench::user::Pair* gF = nullptr;
bench::user::Server* gBase = nullptr;  // VELMAR_BENCH_BASE's program, when given

void Cleanup() {
  if (gF != nullptr) gF->Shutdown();
  if (gBase != nullptr) gBase->Remove();
}

[[noreturn]] void Fail(const std::string& what) { gF->Fail(what); }

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Job {
  std::string key, owner, machine;
  int64_t cpus, mem;
};

std::string MachineName(size_t m) {
  char b[32];
  std::snprintf(b, sizeof b, "node%05zu.example.org", m);
  return b;
}
std::string SiteOf(size_t m) { return "site" + std::to_string(m % kSites); }
int64_t CoresOf(size_t m) { return static_cast<int64_t>(8 << (m % 4)); }

Job JobAt(size_t i) {
  const uint64_t h = Mix(i);
  char key[16];
  std::snprintf(key, sizeof key, "job%07zu", i);
  return {key, "user" + std::to_string(h % 1000), MachineName((h >> 12) % kMachines),
          static_cast<int64_t>(1 + (h >> 30) % 32), static_cast<int64_t>(1 + (h >> 40) % 65536)};
}

std::string JobText(const Job& j) {
  return "[ Key = \"" + j.key + "\"; Owner = \"" + j.owner + "\"; Machine = \"" + j.machine +
         "\"; Cpus = " + std::to_string(j.cpus) + "; Mem = " + std::to_string(j.mem) + " ]";
}
std::string MachineText(size_t m) {
  return "[ Name = \"" + MachineName(m) + "\"; Site = \"" + SiteOf(m) + "\"; Cores = " + std::to_string(CoresOf(m)) +
         " ]";
}

bool Fill(rovel::db::DB& table, size_t n, const std::function<std::pair<std::string, std::string>(size_t)>& rec) {
  constexpr size_t kChunk = 10'000;
  for (size_t from = 0; from < n; from += kChunk) {
    auto tx = table.Begin();
    for (size_t i = from; i < std::min(n, from + kChunk); i++) {
      auto [key, text] = rec(i);
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) return false;
      tx->NewRovel(key, *tree);
    }
    if (!tx->Commit()) return false;
  }
  return true;
}

bool LoadPostgres(bench::PgServer& pg) {
  if (!pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, owner text NOT NULL, machine text NOT NULL, "
               "cpus integer NOT NULL, mem integer NOT NULL)") ||
      !pg.exec("CREATE TABLE machines (name text PRIMARY KEY, site text NOT NULL, cores integer NOT NULL)"))
    return false;
  std::string lines;
  for (size_t m = 0; m < kMachines; m++)
    lines += MachineName(m) + "\t" + SiteOf(m) + "\t" + std::to_string(CoresOf(m)) + "\n";
  if (!pg.copy("machines", lines)) return false;
  constexpr size_t kChunk = 100'000;
  for (size_t from = 0; from < gRecords; from += kChunk) {
    lines.clear();
    for (size_t i = from; i < std::min(gRecords, from + kChunk); i++) {
      const Job j = JobAt(i);
      lines += j.key + "\t" + j.owner + "\t" + j.machine + "\t" + std::to_string(j.cpus) + "\t" +
               std::to_string(j.mem) + "\n";
    }
    if (!pg.copy("jobs", lines)) return false;
  }
  return pg.exec("CREATE INDEX jobs_machine ON jobs (machine)") && pg.exec("VACUUM ANALYZE jobs") &&
         pg.exec("VACUUM ANALYZE machines");
}

// The CSV files of the DuckDB side, in dir.
bool WriteCsv(const std::string& dir) {
  std::ofstream jobs(dir + "/jobs.csv"), machines(dir + "/machines.csv");
  jobs << "key,owner,machine,cpus,mem\n";
  for (size_t i = 0; i < gRecords; i++) {
    const Job j = JobAt(i);
    jobs << j.key << ',' << j.owner << ',' << j.machine << ',' << j.cpus << ',' << j.mem << '\n';
  }
  machines << "name,site,cores\n";
  for (size_t m = 0; m < kMachines; m++) machines << MachineName(m) << ',' << SiteOf(m) << ',' << CoresOf(m) << '\n';
  return static_cast<bool>(jobs) && static_cast<bool>(machines);
}

enum Query { kCount, kAgg, kQueries };
const char* const kNames[kQueries] = {"count", "agg"};

std::string OurSQL(Query q) {
  if (q == kCount) return "SELECT COUNT(*) FROM jobs j JOIN machines m ON j.Machine = m.Name";
  return "SELECT m.Site, COUNT(*), SUM(j.Cpus) FROM jobs j JOIN machines m ON j.Machine = m.Name GROUP BY m.Site";
}
std::string PgSQL(Query q) {
  if (q == kCount) return "SELECT count(*) FROM jobs j JOIN machines m ON j.machine = m.name";
  return "SELECT m.site, count(*), sum(j.cpus) FROM jobs j JOIN machines m ON j.machine = m.name GROUP BY m.site";
}

// The answers: the count, and per site (count, sum of cpus).
struct Expected {
  int64_t count = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> sites;
};
Expected gWant;

void ComputeExpected() {
  for (size_t i = 0; i < gRecords; i++) {
    const Job j = JobAt(i);
    const size_t m = static_cast<size_t>(std::stoul(j.machine.substr(4, 5)));
    auto& s = gWant.sites[SiteOf(m)];
    s.first++;
    s.second += j.cpus;
    gWant.count++;
  }
}

bool CheckRows(Query q, const std::vector<std::vector<std::string>>& rows) {
  if (q == kCount) return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == std::to_string(gWant.count);
  if (rows.size() != gWant.sites.size()) return false;
  for (const auto& r : rows) {
    if (r.size() != 3) return false;
    std::string site = r[0];
    if (site.size() >= 2 && site.front() == '"') site = site.substr(1, site.size() - 2);
    auto it = gWant.sites.find(site);
    if (it == gWant.sites.end() || r[1] != std::to_string(it->second.first) ||
        r[2] != std::to_string(it->second.second))
      return false;
  }
  return true;
}

// The server's processor time of each of our runs, by row name: on a loaded
// machine it moves less than the wall time.
std::map<std::string, std::vector<double>> gCpu;

// exec 0 runs on our program, exec 1 on the base program.
double RunOurs(Query q, size_t exec = 0) {
  const std::string sql = OurSQL(q);
  std::vector<std::vector<std::string>> rows;
  const int pid = exec == 0 ? gF->server.pid() : gBase->pid();
  const double cpu0 = bench::processCpuMs(pid);
  const double ms = bench::timeMs([&] {
    auto r = gF->execs[exec]->ExecString(sql);
    if (!r) Fail(std::string(kNames[q]) + ": " + r.error().message());
    rows = std::move(r->Rows);
  });
  if (!CheckRows(q, rows)) Fail(std::string(kNames[q]) + ": a wrong answer");
  gCpu[std::string(exec == 0 ? "ours/" : "base/") + kNames[q]].push_back(bench::processCpuMs(pid) - cpu0);
  return ms;
}

double RunPg(Query q) {
  std::vector<std::vector<std::string>> rows;
  const double ms = bench::timeMs([&] {
    PGresult* r = PQexecPrepared(gF->pgConns[0], kNames[q], 0, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); i++) {
        rows.emplace_back();
        for (int c = 0; c < PQnfields(r); c++) rows.back().emplace_back(PQgetvalue(r, i, c));
      }
    }
    PQclear(r);
  });
  if (!CheckRows(q, rows)) Fail(std::string("pg ") + kNames[q] + ": a wrong answer");
  return ms;
}

}  // namespace

int main() {
  const bench::user::Settings set = bench::user::SettingsFromEnv(gRecords);
  gRecords = set.records;
  gReps = static_cast<int>(bench::user::EnvCount("VELMAR_BENCH_REPS", 5));
  if (gReps < 1) gReps = 1;
  if (const char* o = std::getenv("VELMAR_BENCH_ONLY"); o != nullptr) gOnly = o;
  std::atexit(Cleanup);
  ::signal(SIGPIPE, SIG_IGN);
  gF = new bench::user::Pair("user_join_bench");
  ComputeExpected();

  std::string err;
  const auto t0 = Clock::now();
  auto jobRec = [](size_t i) {
    Job j = JobAt(i);
    return std::pair{j.key, JobText(j)};
  };
  auto machineRec = [](size_t m) { return std::pair{MachineName(m), MachineText(m)}; };
  auto load = [&](bench::user::Server& server) {
    if (!server.Load("jobs", [&](rovel::db::DB& t) { return Fill(t, gRecords, jobRec); }, &err) ||
        !server.Load("machines", [&](rovel::db::DB& t) { return Fill(t, kMachines, machineRec); }, &err))
      Fail(err);
  };
  load(gF->server);
  std::fprintf(stderr, "user_join_bench: %zu jobs and %zu machines stored in %.1f s\n", gRecords, kMachines,
               std::chrono::duration<double>(Clock::now() - t0).count());
  if (!gF->server.Start(VELMARDB_PATH, &err)) Fail(err);
  std::fprintf(stderr, "user_join_bench: velmardb pid %d serving at %s\n", gF->server.pid(), gF->server.addr().c_str());
  auto s = gF->server.Connect();
  if (!s) Fail("connect: " + s.error().message());
  gF->sessions.push_back(std::move(*s));
  gF->execs.push_back(repl::NewExecutor(gF->sessions.back().client));
  const char* basePath = std::getenv("VELMAR_BENCH_BASE");
  const bool haveBase = basePath != nullptr && *basePath != '\0';
  if (haveBase) {
    gBase = new bench::user::Server("user_join_bench_base");
    load(*gBase);
    ::unsetenv("VELMAR_BENCH_PROGRAM");
    if (!gBase->Start(basePath, &err)) Fail("base: " + err);
    auto b = gBase->Connect();
    if (!b) Fail("connect to base: " + b.error().message());
    gF->sessions.push_back(std::move(*b));
    gF->execs.push_back(repl::NewExecutor(gF->sessions.back().client));
    std::fprintf(stderr, "user_join_bench: base %s pid %d\n", basePath, gBase->pid());
  }

  if (!gOnly.empty()) {
    const Query q = gOnly == "agg" ? kAgg : kCount;
    for (int rep = 0; rep < gReps; rep++) {
      const double ms = RunOurs(q);
      std::printf("%s %.1f ms, server processor %.0f ms\n", kNames[q], ms, gCpu[std::string("ours/") + kNames[q]].back());
    }
    return 0;
  }

  gF->pgOK = gF->pg.start(bench::FreePort()) && LoadPostgres(gF->pg);
  if (gF->pgOK) gF->OpenPg(1, {{"count", PgSQL(kCount).c_str(), 0}, {"agg", PgSQL(kAgg).c_str(), 0}});

  std::map<std::string, std::vector<double>> ms;
  std::mt19937 rng(12345);
  for (int q = 0; q < kQueries; q++) {
    RunOurs(Query(q));  // warm-up
    if (haveBase) RunOurs(Query(q), 1);
    if (gF->pgOK) RunPg(Query(q));
  }
  gCpu.clear();
  for (int rep = 0; rep < gReps; rep++) {
    std::vector<int> order = {0, 1, 2, 3, 4, 5};
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) {
      const auto q = Query(k % kQueries);
      if (k < kQueries) {
        ms[std::string("ours/") + kNames[q]].push_back(RunOurs(q));
      } else if (k < 2 * kQueries) {
        if (gF->pgOK) ms[std::string("pg/") + kNames[q]].push_back(RunPg(q));
      } else if (haveBase) {
        ms[std::string("base/") + kNames[q]].push_back(RunOurs(q, 1));
      }
    }
  }

  std::string duck;
  bool haveDuck = false;
  {
    const std::string dir = bench::TempDir("user_join_bench_duck");
    if (!dir.empty() && WriteCsv(dir)) {
      haveDuck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "user_join_duckdb.mjs", dir,
                                        dir + " " + std::to_string(gReps), &duck);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());

  std::printf("user_join_bench: %zu jobs x %zu machines, %d repetitions, medians (ms); load %.2f\n", gRecords,
              kMachines, gReps, bench::loadAverage());
  std::printf("%-8s %10s %10s %10s %10s %9s %9s %9s\n", "query", "velmardb", "base", "postgres", "duckdb",
              "ours/base", "ours/pg", "ours/duck");
  for (int q = 0; q < kQueries; q++) {
    const double ours = bench::median(ms[std::string("ours/") + kNames[q]]);
    const double base = haveBase ? bench::median(ms[std::string("base/") + kNames[q]]) : 0;
    const double pg = gF->pgOK ? bench::median(ms[std::string("pg/") + kNames[q]]) : 0;
    const double dk = haveDuck ? bench::duckMs(duck, kNames[q]) : -1;
    std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %9.2f %9.2f %9.2f\n", kNames[q], ours, base, pg, dk,
                base > 0 ? ours / base : 0.0, pg > 0 ? ours / pg : 0.0, dk > 0 ? ours / dk : 0.0);
  }
  std::printf("server processor time per statement (ms, medians):\n");
  for (int q = 0; q < kQueries; q++) {
    const double ours = bench::median(gCpu[std::string("ours/") + kNames[q]]);
    const double base = haveBase ? bench::median(gCpu[std::string("base/") + kNames[q]]) : 0;
    std::printf("%-8s %10.0f %10.0f %9.2f\n", kNames[q], ours, base, base > 0 ? ours / base : 0.0);
  }
  std::fflush(stdout);
  return 0;
}
