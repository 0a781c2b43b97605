// The join planners and lanes in process (an in-memory catalog) against
// PostgreSQL 15 and DuckDB over the same rows: 2,000,000 jobs, 1,000 owners,
// 20,000 machines, 1,000 quotas and 5,000 projects. Joins, each result
// consumed whole:
//   build_side  owners = 800,000 jobs (Cpus <= 8) written with the jobs as
//               the build side (over MaxHashRows unless the planner
//               exchanges the sides)
//   probe200    200 owners (Owner < "owner0200") = jobs indexed by Owner
//   probe20     20 owners (Grp == "grp7") = jobs indexed by Owner
//   chain4      jobs = projects = quotas = owners of one group, written with
//               the largest table first
//   eq_all      the same 800,000 jobs = owners, at 1 lane and at every lane
//               count
// Ours runs planned and unplanned (planners off; lanes on for both), each
// printing the planner sentences. Ours and PostgreSQL (the same indexes,
// default parallel workers, analyzed) run interleaved, one repetition after
// the other; DuckDB (node API, default threads) runs its repetitions after.
// Medians of --reps=3, ratios, load average.
//
// Usage: join_plan_bench [--records=2000000] [--reps=3] [--lanes-only]
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

using query = bench::joinQuery;

// 8 of 20 Cpus values: about 800,000 jobs, over MaxHashRows and under MaxRows.
constexpr const char* kJobs = "Cpus <= 8";

db::JoinStep stepOn(const db::JoinSide& side, const std::string& left, const std::string& right) {
  return db::JoinStep{db::JoinInner, side, {}, {{left, right}}, {}};
}

std::vector<query> queries() {
  std::vector<query> q;
  {
    db::JoinSpec s;
    s.Left = {"owners", "o", "", Names{"Grp"}};
    s.Right = {"jobs", "j", kJobs, Names{"ReqId"}};
    s.Equi = {{"o.Owner", "Owner"}};
    q.push_back({"build_side", s,
                 "SELECT o.grp, j.reqid FROM owners o JOIN jobs j ON j.owner = o.owner WHERE j.cpus <= 8"});
  }
  {
    db::JoinSpec s;
    s.Left = {"owners", "o", "Owner < \"owner0200\"", Names{"Grp"}};
    s.Steps = {stepOn({"jobs", "j", "", Names{"ReqId"}}, "o.Owner", "Owner")};
    q.push_back({"probe200", s,
                 "SELECT o.grp, j.reqid FROM owners o JOIN jobs j ON j.owner = o.owner WHERE o.owner < 'owner0200'"});
  }
  {
    db::JoinSpec s;
    s.Left = {"owners", "o", "Grp == \"grp7\"", Names{"Owner"}};
    s.Steps = {stepOn({"jobs", "j", "", Names{"ReqId"}}, "o.Owner", "Owner")};
    q.push_back({"probe20", s,
                 "SELECT o.owner, j.reqid FROM owners o JOIN jobs j ON j.owner = o.owner WHERE o.grp = 'grp7'"});
  }
  {
    db::JoinSpec s;
    s.Left = {"jobs", "j", "", Names{"ReqId"}};
    s.Steps = {stepOn({"projects", "p", "", Names{"Proj"}}, "j.Owner", "Owner"),
               stepOn({"quotas", "q", "", Names{"Cap"}}, "j.Owner", "Owner"),
               stepOn({"owners", "o", "Grp == \"grp7\"", Names{"Grp"}}, "j.Owner", "Owner")};
    q.push_back({"chain4", s,
                 "SELECT j.reqid, p.proj, q.cap, o.grp FROM jobs j JOIN projects p ON p.owner = j.owner "
                 "JOIN quotas q ON q.owner = j.owner JOIN owners o ON o.owner = j.owner WHERE o.grp = 'grp7'"});
  }
  {
    db::JoinSpec s;
    s.Left = {"jobs", "j", kJobs, Names{"ReqId"}};
    s.Right = {"owners", "o", "", Names{"Grp"}};
    s.Equi = {{"Owner", "Owner"}};
    q.push_back({"eq_all", s,
                 "SELECT j.reqid, o.grp FROM jobs j JOIN owners o ON j.owner = o.owner WHERE j.cpus <= 8"});
  }
  return q;
}

using outcome = bench::joinOutcome;

outcome runOurs(db::Catalog& cat, const db::JoinSpec& spec, db::joinTuning tuning) {
  return bench::runJoinTuned(cat, spec, tuning);
}

void printWhy(const std::string& name, const char* how, const db::JoinStats& st) {
  if (!st.BuildSideWhy.empty()) std::printf("  %s %s: build side: %s\n", name.c_str(), how, st.BuildSideWhy.c_str());
  if (!st.ChainOrderWhy.empty()) std::printf("  %s %s: chain order: %s\n", name.c_str(), how, st.ChainOrderWhy.c_str());
  for (size_t i = 0; i < st.ProbeSteps.size(); ++i) {
    const auto& p = st.ProbeSteps[i];
    std::printf("  %s %s: probe step %zu (%s): %s\n", name.c_str(), how, i, p.Alias.c_str(),
                p.Why.empty() ? ("narrowed on " + p.Attr + " to " + std::to_string(p.Keys) + " keys").c_str()
                              : p.Why.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2'000'000;
  int reps = 3;
  bool lanesOnly = false;  // only eq_all by lane count, without the peers
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    if (std::strcmp(argv[i], "--lanes-only") == 0) lanesOnly = true;
  }
  const double loadBefore = loadAverage();
  const auto jobs = bench::makeJobs(n);
  auto opened = db::Catalog::OpenCatalogConfig(db::CatalogConfig{});
  if (!opened) {
    std::fprintf(stderr, "join_plan_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& cat = **opened;
  if (!bench::loadCatalog(cat, jobs, true)) return 1;
  cat.Table("owners").first->AddIndex({"Grp"}, {});
  cat.Table("owners").first->Reindex();

  bench::PgServer pg("join_plan_bench");
  bool havePg = !lanesOnly && pg.start() && bench::loadPg(pg, jobs, true) && pg.exec("CREATE INDEX ON owners (grp)") &&
                pg.exec("ANALYZE owners");

  const auto qs = queries();
  const int cap = cat.JoinTokenCapacity();
  std::map<std::string, std::vector<double>> planned, unplanned, peer;
  std::map<int, std::vector<double>> lanes;  // eq_all by lane count (1: serial)
  std::map<std::string, outcome> lastPlanned, lastUnplanned;
  std::map<std::string, std::int64_t> pgRows;
  for (int rep = 0; rep < reps; ++rep) {
    for (const auto& q : qs) {
      if (lanesOnly) break;
      outcome a = runOurs(cat, q.spec, {true, true});
      outcome b = runOurs(cat, q.spec, {false, true});
      planned[q.name].push_back(a.ms);
      unplanned[q.name].push_back(b.ms);
      lastPlanned[q.name] = a;
      lastUnplanned[q.name] = b;
      if (havePg) {
        peer[q.name].push_back(timeMs([&] {
          PGresult* r = PQexec(pg.conn(), q.sql.c_str());
          if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(pg.conn()));
          pgRows[q.name] = PQntuples(r);
          PQclear(r);
        }));
      }
    }
    // eq_all at each lane count: the pool's other tokens are held meanwhile.
    const db::JoinSpec& eq = qs.back().spec;
    lanes[1].push_back(runOurs(cat, eq, {true, false}).ms);
    for (int k = 2; k <= cap; ++k) {
      for (int t = 0; t < cap - k; ++t) (void)cat.TryTakeJoinToken();
      lanes[k].push_back(runOurs(cat, eq, {true, true}).ms);
      for (int t = 0; t < cap - k; ++t) cat.ReturnJoinToken();
    }
  }
  if (havePg) pg.stop();

  std::string duck;
  base::TempDir tmp;
  bool haveDuck = false;
  if (!lanesOnly && !tmp.path().empty() && !bench::findNodeDir().empty()) {
    bench::writeCsv(tmp.path(), jobs, true);
    haveDuck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "join_plan_duckdb.mjs", tmp.path(),
                                      tmp.path() + " " + std::to_string(reps), &duck);
  }
  const double loadAfter = loadAverage();

  std::printf("join_plan_bench: %zu jobs, 1000 owners, 20000 machines, 1000 quotas, 5000 projects, %d repetitions, "
              "%u processors, %d lane tokens, load average %.1f before, %.1f after\n",
              n, reps, std::thread::hardware_concurrency(), cap, loadBefore, loadAfter);
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());
  std::printf("%-10s %8s %8s %10s %12s %9s %10s %8s %9s %12s\n", "join", "rows", "pg rows", "planned ms",
              "unplanned ms", "pg ms", "duckdb ms", "pg/ours", "duck/ours", "unpl/planned");
  for (const auto& q : qs) {
    if (lanesOnly) break;
    const double o = median(planned[q.name]), u = median(unplanned[q.name]), p = havePg ? median(peer[q.name]) : -1,
                 d = haveDuck ? duckMs(duck, q.name) : -1;
    const outcome& lp = lastPlanned[q.name];
    const outcome& lu = lastUnplanned[q.name];
    std::printf("%-10s %8lld %8lld %10.1f %12.1f %9.1f %10.1f %8.2f %9.2f %12.2f%s\n", q.name.c_str(),
                static_cast<long long>(lp.rows), static_cast<long long>(pgRows[q.name]), o, u, p, d,
                p > 0 ? p / o : 0, d > 0 ? d / o : 0, lu.err.empty() ? u / o : 0,
                lu.err.empty() ? "" : "  (unplanned fails)");
    if (!lp.err.empty()) std::printf("  %s planned failed: %s\n", q.name.c_str(), lp.err.c_str());
    if (!lu.err.empty()) std::printf("  %s unplanned failed: %s\n", q.name.c_str(), lu.err.c_str());
    printWhy(q.name, "planned", lp.st);
  }
  const double one = median(lanes[1]);
  std::printf("eq_all by lanes (median ms, speed-up over 1 lane, share of n x 1 lane):\n");
  for (const auto& [k, v] : lanes) {
    const double m = median(v);
    std::printf("  %d lane%s %9.1f ms  x%.2f  %.2f\n", k, k == 1 ? " " : "s", m, one / m, one / m / k);
  }
  return 0;
}
