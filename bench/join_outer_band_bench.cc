// Outer-driven key batches and band joins in process (a catalog in a
// temporary directory) against PostgreSQL 15 and DuckDB over the same rows:
// 2,000,000 job-history records in an archive table indexed by Owner and
// Machine (1,000 owners, 20,000 machines; Ts from 0 to 999,999 s, two jobs a
// second, appended in time order). Joins, each result consumed whole:
//   outer200  200 machines (an archive table, read in its fixed order) =
//             jobs by Machine: about 20,000 rows; ours runs outer-driven
//             (64 keys a batch through the Machine index) and, beside it,
//             hashed (planners off, over MaxHashRows: it fails) for contrast
//   band      jobs banded to 10,000 time windows [100 i, 100 i + 40): each
//             job whose Ts falls in a window, about 800,000 rows; the
//             windows are sorted by Lo and each job takes its window by
//             binary search, the window's Hi tested as a second band
// PostgreSQL has the same rows with indexes on jobs (owner), (machine),
// (ts) and windows (lo), analyzed, default parallel workers: what its users
// would add; DuckDB (node API, default threads) reads the same CSV files.
// Ours and PostgreSQL run interleaved, one repetition after the other; DuckDB
// runs its repetitions after. Medians of --reps=3, ratios, load average.
//
// Usage: join_outer_band_bench [--records=2000000] [--reps=3] [--ours=outer200|band]
// [--serial] (--ours: only that join of ours, no peers, lanes off with
// --serial; for profiling)
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "duckdb_peer.h"
#include "join_data.h"
#include "join_run.h"
#include "pg_server.h"
#include "run_stats.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_tuning.h"

namespace {

using bench::duckMs;
using bench::loadAverage;
using bench::median;
using bench::timeMs;
namespace db = rovel::db;
using Names = std::vector<std::string>;

// Times an equality join driven from a small table and a range join against PostgreSQL and DuckDB.
// main generates the jobs once, and loadOurs, loadPg and writeCsv each derive times, outer
// machines and windows from the same constants and helpers, so the stores hold equal rows. queries
// pairs each join spec with the SQL that must mean the same. The timed loop then alternates our
// run and PostgreSQL's, and medians are looked up by query name. With --ours, main returns before
// any peer is started.
constexpr int kOuterHosts = 200;
constexpr int kWindows = 10000;
// Larger than kWindowWidth, so windows never overlap and a job matches at most one. 10,000 steps
// of 100 cover the times 0 to 999,999 that 2,000,000 jobs span; with 200,000 jobs only the first
// 1,000 windows find any.
constexpr int kWindowStep = 100;
// At two jobs a second a full window holds 80 jobs, hence 800,000 pairs over 10,000 windows.
constexpr int kWindowWidth = 40;

// Jobs 14 and 15 both get time 7. The time comes from the position in the vector and is no field
// of jobRow, so each loader has to pass the same index.
std::int64_t tsOf(std::size_t i) { return static_cast<std::int64_t>(i / 2); }
// Takes every 100th machine: 0, 100, up to 19,900. They are distinct and all below kMachines, and
// each has about 2,000,000 / 20,000 = 100 jobs.
int outerMachine(int i) { return i * (bench::kMachines / kOuterHosts); }

using query = bench::joinQuery;

// The name is the key for medians, for DuckDB's times and for --ours, so a renamed query has to be
// renamed in the DuckDB script too.
std::vector<query> queries() {
  std::vector<query> q;
  {
    db::JoinSpec s;
    // The small table stands on the left as the outer side; its 200 machines supply the keys for
    // looking up jobs.
    s.Left = {"hosts200", "h", "", Names{"Machine"}};
    s.Right = {"jobs", "j", "", Names{"ReqId"}};
    s.Equi = {{"Machine", "Machine"}};
    q.push_back({"outer200", s, "SELECT h.machine, j.reqid FROM hosts200 h JOIN jobs j ON j.machine = h.machine"});
  }
  {
    db::JoinSpec s;
    s.Left = {"jobs", "j", "", Names{"ReqId"}};
    s.Right = {"windows", "w", "", Names{"Id"}};
    // Both bands restate the SQL from the window's side. As Hi = Lo + 40, Ts < Hi is the same as
    // Lo > Ts - 40, which bounds Lo on both sides. Ts 739 admits Lo in (699, 739] and finds window
    // 700; Ts 740 admits (700, 740] and finds none. This holds only while all windows have the
    // same width.
    s.Band = {{"Lo", std::string("j.Ts - ") + std::to_string(kWindowWidth), "j.Ts", true, false},
              {"Hi", "j.Ts", "", true, false}};
    q.push_back({"band", s, "SELECT w.id, j.reqid FROM jobs j JOIN windows w ON j.ts >= w.lo AND j.ts < w.hi"});
  }
  return q;
}

using outcome = bench::joinOutcome;

// The tuning's first flag turns the planners on, the second the parallel lanes; {false, true}
// gives the hashed contrast run.
outcome runOurs(db::Catalog& cat, const db::JoinSpec& spec, db::joinTuning tuning) {
  return bench::runJoinTuned(cat, spec, tuning);
}

bool loadOurs(db::Catalog& cat, const std::vector<bench::jobRow>& jobs) {
  db::ArchiveConfig cfg;
  // The Machine index is what the outer-driven batches probe; without it outer200 would not
  // measure that path.
  cfg.CategoricalAttrs = {"Owner", "Machine"};
  auto a = cat.CreateArchiveTable("jobs", cfg);
  if (!a) {
    std::fprintf(stderr, "join_outer_band_bench: %s\n", a.error().message().c_str());
    return false;
  }
  // Appending in index order keeps Ts from ever falling along the archive.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Owner", rovel::NewStringValue(bench::ownerName(jobs[i].owner)));
    r->InsertValue("Machine", rovel::NewStringValue(bench::machineName(jobs[i].machine)));
    r->InsertValue("Cpus", rovel::NewIntValue(jobs[i].cpus));
    r->InsertValue("Ts", rovel::NewIntValue(tsOf(i)));
    r->InsertValue("ReqId", rovel::NewIntValue(jobs[i].reqid));
    if (!(*a)->AppendDeferred(r->AST())) return false;
  }
  // Completes the deferred appends, so it has to come before the reindex and any join.
  if (!(*a)->Flush()) return false;
  (void)(*a)->store().Reindex();
  // A default configuration, with no indexed attributes named: this table is only read through,
  // not probed.
  auto h = cat.CreateArchiveTable("hosts200", db::ArchiveConfig{});
  if (!h) return false;
  for (int i = 0; i < kOuterHosts; ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Machine", rovel::NewStringValue(bench::machineName(outerMachine(i))));
    if (!(*h)->Append(r->AST())) return false;
  }
  auto w = cat.CreateTable("windows");
  if (!w) return false;
  for (int i = 0; i < kWindows; ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Id", rovel::NewIntValue(i));
    // The last window starts at 999,900 and ends at 999,940.
    r->InsertValue("Lo", rovel::NewIntValue(static_cast<std::int64_t>(i) * kWindowStep));
    r->InsertValue("Hi", rovel::NewIntValue(static_cast<std::int64_t>(i) * kWindowStep + kWindowWidth));
    if (!(*w)->Put("w" + std::to_string(i), r->AST())) return false;
  }
  return true;
}

// The call in main also sees bench::loadPg, found through the argument types, and only the missing
// third argument selects this one. A default for extra there would make the call ambiguous; the
// same goes for writeCsv.
bool loadPg(bench::PgServer& pg, const std::vector<bench::jobRow>& jobs) {
  std::string jl, hl, wl;
  // Loops by index, since tsOf needs the position of the job.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& j = jobs[i];
    jl += bench::ownerName(j.owner) + '\t' + bench::machineName(j.machine) + '\t' + std::to_string(j.cpus) + '\t' +
          std::to_string(tsOf(i)) + '\t' + std::to_string(j.reqid) + '\n';
  }
  for (int i = 0; i < kOuterHosts; ++i) hl += bench::machineName(outerMachine(i)) + '\n';
  for (int i = 0; i < kWindows; ++i)
    wl += std::to_string(i) + '\t' + std::to_string(i * kWindowStep) + '\t' + std::to_string(i * kWindowStep + kWindowWidth) + '\n';
  // Column order has to match the strings built above. Indexes follow the copies, and VACUUM
  // ANALYZE comes last so that the planner sees the full tables.
  return pg.exec("CREATE TABLE jobs (owner text, machine text, cpus int, ts bigint, reqid bigint)") &&
         pg.exec("CREATE TABLE hosts200 (machine text)") &&
         pg.exec("CREATE TABLE windows (id int, lo bigint, hi bigint)") && pg.copy("jobs", jl) &&
         pg.copy("hosts200", hl) && pg.copy("windows", wl) && pg.exec("CREATE INDEX ON jobs (owner)") &&
         pg.exec("CREATE INDEX ON jobs (machine)") && pg.exec("CREATE INDEX ON jobs (ts)") &&
         pg.exec("CREATE INDEX ON windows (lo)") && pg.exec("VACUUM ANALYZE");
}

// Differs from the shared writer in carrying ts instead of mem.
void writeCsv(const std::string& dir, const std::vector<bench::jobRow>& jobs) {
  std::ofstream f(dir + "/jobs.csv");
  f << "owner,machine,cpus,ts,reqid\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& j = jobs[i];
    f << bench::ownerName(j.owner) << ',' << bench::machineName(j.machine) << ',' << j.cpus << ',' << tsOf(i) << ','
      << j.reqid << '\n';
  }
  std::ofstream h(dir + "/hosts200.csv");
  h << "machine\n";
  for (int i = 0; i < kOuterHosts; ++i) h << bench::machineName(outerMachine(i)) << '\n';
  std::ofstream w(dir + "/windows.csv");
  w << "id,lo,hi\n";
  for (int i = 0; i < kWindows; ++i) w << i << ',' << i * kWindowStep << ',' << i * kWindowStep + kWindowWidth << '\n';
}

// Plain EXPLAIN plans the statement without running it. Each result row is one line of the plan;
// the first four are joined with slashes. The text is copied before PQclear frees it, and a failed
// EXPLAIN gives an empty string.
std::string pgPlanTop(bench::PgServer& pg, const std::string& sql) {
  PGresult* r = PQexec(pg.conn(), ("EXPLAIN " + sql).c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r) && i < 4; ++i) out += std::string(i ? " / " : "") + PQgetvalue(r, i, 0);
  }
  PQclear(r);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2'000'000;
  int reps = 3;
  std::string only;
  bool serial = false;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--ours=", 7) == 0) only = argv[i] + 7;
    if (std::strcmp(argv[i], "--serial") == 0) serial = true;
    // Text that is no number parses as 0 and is raised to 1, so there is at least one job; --reps
    // is treated alike, which keeps the medians from being empty.
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  const double loadBefore = loadAverage();
  const auto jobs = bench::makeJobs(n);
  // Declared before the catalog, so it is destroyed after it and the directory outlives the open
  // tables.
  base::TempDir dir;
  db::CatalogConfig cc;
  cc.Dir = dir.Join("catalog");
  auto opened = db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!opened) {
    std::fprintf(stderr, "join_outer_band_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& cat = **opened;
  if (!loadOurs(cat, jobs)) return 1;
  if (!only.empty()) {
    for (const auto& q : queries()) {
      if (q.name != only) continue;
      std::vector<double> ms;
      outcome o;
      for (int rep = 0; rep < reps; ++rep) {
        // Each pass overwrites o, so the rows and the error printed below come from the last
        // repetition, while the median covers all.
        o = runOurs(cat, q.spec, {true, !serial});
        ms.push_back(o.ms);
      }
      std::printf("%s: %lld rows, median %.1f ms%s%s\n", only.c_str(), static_cast<long long>(o.rows), median(ms),
                  o.err.empty() ? "" : ", failed: ", o.err.c_str());
      // Where a run's time goes: set-up, loading and sorting until the first
      // row, then the rows.
      double first = -1;
      const double all = timeMs([&] {
        // Starts before joinTuned, so the time to the first row includes planning and set-up.
        const auto t0 = std::chrono::steady_clock::now();
        auto seq = db::joinTuned(cat, q.spec, {}, nullptr, {true, !serial});
        if (!seq) return;
        (void)(*seq)([&](const rovel::RovelPtr&) {
          // Only the first row sets the value; -1 means no row has arrived, and it is printed as
          // such if the join fails or is empty.
          if (first < 0)
            first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          return true;
        });
      });
      std::printf("  one more run: %.1f ms, the first row after %.1f ms\n", all, first);
    }
    return 0;
  }

  bench::PgServer pg("join_outer_band_bench");
  // If the server does not start or the load fails, the benchmark goes on without it: times print
  // as -1, ratios and row counts as 0.
  const bool havePg = pg.start() && loadPg(pg, jobs);

  const auto qs = queries();
  std::map<std::string, std::vector<double>> ours, hashed, peer;
  std::map<std::string, outcome> lastOurs, lastHashed;
  std::map<std::string, std::int64_t> pgRows;
  // Alternating inside each repetition spreads a change in machine load over both sides.
  for (int rep = 0; rep < reps; ++rep) {
    for (const auto& q : qs) {
      outcome a = runOurs(cat, q.spec, {true, true});
      ours[q.name].push_back(a.ms);
      lastOurs[q.name] = a;
      if (q.name == "outer200") {
        // This run is expected to exceed the hash limit. Its error is kept as a result and
        // printed, and its time is then the time until it failed.
        outcome b = runOurs(cat, q.spec, {false, true});
        hashed[q.name].push_back(b.ms);
        lastHashed[q.name] = b;
      }
      if (havePg) {
        peer[q.name].push_back(timeMs([&] {
          // PQexec returns once the whole result is in client memory, so the time covers all rows
          // as ours does. After an error PQntuples gives 0.
          PGresult* r = PQexec(pg.conn(), q.sql.c_str());
          if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(pg.conn()));
          pgRows[q.name] = PQntuples(r);
          PQclear(r);
        }));
      }
    }
  }
  std::map<std::string, std::string> pgPlans;
  if (havePg) {
    // Taken after the timed loop, so planning calls do not disturb it, and before the server
    // stops.
    for (const auto& q : qs) pgPlans[q.name] = pgPlanTop(pg, q.sql);
    pg.stop();
  }

  std::string duck;
  base::TempDir tmp;
  bool haveDuck = false;
  if (!tmp.path().empty() && !bench::findNodeDir().empty()) {
    // Runs after PostgreSQL has stopped, so the two do not compete for the machine. duck receives
    // the script's output, or on failure the text printed as the reason.
    writeCsv(tmp.path(), jobs);
    haveDuck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "join_outer_band_duckdb.mjs", tmp.path(),
                                      tmp.path() + " " + std::to_string(reps), &duck);
  }
  const double loadAfter = loadAverage();

  std::printf("join_outer_band_bench: %zu jobs in an archive indexed by Owner and Machine, %d outer machines, %d "
              "windows, %d repetitions, %u processors, load average %.1f before, %.1f after\n",
              n, kOuterHosts, kWindows, reps, std::thread::hardware_concurrency(), loadBefore, loadAfter);
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());
  std::printf("%-9s %8s %8s %9s %9s %10s %8s %9s\n", "join", "rows", "pg rows", "ours ms", "pg ms", "duckdb ms",
              "pg/ours", "duck/ours");
  for (const auto& q : qs) {
    // -1 marks a peer that did not run, and its ratio then prints as 0. Otherwise a ratio above 1
    // means ours was faster: 200 ms against 50 ms gives 4.00.
    const double o = median(ours[q.name]), p = havePg ? median(peer[q.name]) : -1,
                 d = haveDuck ? duckMs(duck, q.name) : -1;
    const outcome& lo = lastOurs[q.name];
    std::printf("%-9s %8lld %8lld %9.1f %9.1f %10.1f %8.2f %9.2f\n", q.name.c_str(), static_cast<long long>(lo.rows),
                static_cast<long long>(pgRows[q.name]), o, p, d, p > 0 ? p / o : 0, d > 0 ? d / o : 0);
    if (!lo.err.empty()) std::printf("  %s failed: %s\n", q.name.c_str(), lo.err.c_str());
    // The counters come from the last repetition and show which path the join took. At 64 keys a
    // batch, 200 distinct machines need 4 batches, the last with 8 keys.
    std::printf("  %s: outer-driven batches %lld, probe keys %lld, largest batch %lld records, band windows %lld, "
                "band candidates %lld, pairs %lld; build side: %s\n",
                q.name.c_str(), static_cast<long long>(lo.st.OuterDrivenBatches),
                static_cast<long long>(lo.st.ProbeKeys), static_cast<long long>(lo.st.HashRows),
                static_cast<long long>(lo.st.BandWindows), static_cast<long long>(lo.st.BandCandidates),
                static_cast<long long>(lo.st.Pairs), lo.st.BuildSideWhy.c_str());
    if (havePg) std::printf("  %s: PostgreSQL plan: %s\n", q.name.c_str(), pgPlans[q.name].c_str());
    // Tests with count because operator[] would insert an empty entry; only outer200 has one.
    if (hashed.count(q.name)) {
      const outcome& lh = lastHashed[q.name];
      // The temporary string behind c_str() lives until the printf call is complete, so the
      // pointer stays valid there but must not be stored.
      std::printf("  %s hashed (planners off): %.1f ms, %s\n", q.name.c_str(), median(hashed[q.name]),
                  lh.err.empty() ? (std::to_string(lh.rows) + " rows").c_str() : lh.err.c_str());
    }
  }
  return 0;
}
