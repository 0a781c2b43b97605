// Joins in process (Join over an in-memory catalog) against PostgreSQL 15 and
// DuckDB over the same job-like rows: 2,000,000 jobs, 1,000 owners, 20,000
// machines. Four joins, each result consumed whole:
//   eq_filter  jobs with a filter (about 100,000 rows) = owners on Owner
//   chain3     the same jobs = owners = machines
//   semi       the filtered jobs that run on a machine of one site
//   left       the filtered jobs left-joined to the machines of 32+ cores
// Ours runs twice: narrowed reads (the join reads only the attributes it
// needs) and whole reads. Ours and PostgreSQL (indexes on the join keys and on
// the filter column, default parallel workers, analyzed) run interleaved, one
// repetition of each after the other; DuckDB (its node API, default threads;
// skipped with a note when node or @duckdb/node-api is missing) runs its
// repetitions after. Medians of --reps=5, ratios, load average.
//
// Usage: join_bench [--records=2000000] [--reps=5]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "duckdb_peer.h"
#include "join_data.h"
#include "pg_server.h"
#include "run_stats.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join.h"
#include "rovel/record.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::duckMs;
using bench::loadAverage;
using bench::median;
using bench::timeMs;
namespace db = rovel::db;

using bench::jobRow;
using bench::makeJobs;

using Names = std::vector<std::string>;
// The large side's filter: Cpus == 20 keeps 1/20 of the jobs (100,000 of 2,000,000).
constexpr const char* kFilter = "Cpus == 20";

struct query {
  std::string name;
  db::JoinSpec spec;
  std::string sql;
};

std::vector<query> queries() {
  std::vector<query> q;
  {
    db::JoinSpec s;
    s.Left = {"jobs", "j", kFilter, Names{"ReqId", "Mem"}};
    s.Right = {"owners", "o", "", Names{"Grp"}};
    s.Equi = {{"Owner", "Owner"}};
    q.push_back({"eq_filter", s,
                 "SELECT j.reqid, j.mem, o.grp FROM jobs j JOIN owners o ON j.owner = o.owner WHERE j.cpus = 20"});
  }
  {
    db::JoinSpec s;
    s.Left = {"jobs", "j", kFilter, Names{"ReqId"}};
    s.Steps = {db::JoinStep{db::JoinInner, {"owners", "o", "", Names{"Grp"}}, {}, {{"j.Owner", "Owner"}}, {}},
               db::JoinStep{db::JoinInner, {"machines", "m", "", Names{"Site"}}, {}, {{"j.Machine", "Machine"}}, {}}};
    q.push_back({"chain3", s,
                 "SELECT j.reqid, o.grp, m.site FROM jobs j JOIN owners o ON j.owner = o.owner "
                 "JOIN machines m ON j.machine = m.machine WHERE j.cpus = 20"});
  }
  {
    db::JoinSpec s;
    s.Kind = db::JoinSemi;
    s.Left = {"jobs", "j", kFilter, Names{"ReqId"}};
    s.Right = {"machines", "m", "Site == \"site07\"", std::nullopt};
    s.Equi = {{"Machine", "Machine"}};
    q.push_back({"semi", s,
                 "SELECT j.reqid FROM jobs j WHERE j.cpus = 20 AND EXISTS (SELECT 1 FROM machines m "
                 "WHERE m.machine = j.machine AND m.site = 'site07')"});
  }
  {
    db::JoinSpec s;
    s.Kind = db::JoinLeft;
    s.Left = {"jobs", "j", kFilter, Names{"ReqId"}};
    s.Right = {"machines", "m", "Cores >= 32", Names{"Cores"}};
    s.Equi = {{"Machine", "Machine"}};
    q.push_back({"left", s,
                 "SELECT j.reqid, m.cores FROM jobs j LEFT JOIN machines m ON j.machine = m.machine "
                 "AND m.cores >= 32 WHERE j.cpus = 20"});
  }
  return q;
}

bool duckdb(const std::string& dir, const std::vector<jobRow>& jobs, int reps, std::string* json) {
  if (bench::findNodeDir().empty()) return false;
  bench::writeCsv(dir, jobs, false);
  return bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "join_duckdb.mjs", dir, dir + " " + std::to_string(reps),
                                json);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2'000'000;
  int reps = 5;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  const double loadBefore = loadAverage();
  const auto jobs = makeJobs(n);

  auto opened = db::Catalog::OpenCatalogConfig(db::CatalogConfig{});
  if (!opened) {
    std::fprintf(stderr, "join_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& cat = **opened;
  const double putMs = timeMs([&] {
    if (!bench::loadCatalog(cat, jobs, false)) std::exit(1);
  });
  auto jt = cat.Table("jobs").first;

  bench::PgServer pg("join_bench");
  bool havePg = pg.start();
  havePg = havePg && bench::loadPg(pg, jobs, false);

  const auto qs = queries();
  std::map<std::string, std::vector<double>> narrowed, whole, peer, scan;
  std::map<std::string, std::int64_t> rowsOf, pgRows;
  for (int rep = 0; rep < reps; ++rep) {
    for (const auto& q : qs) {
      for (bool narrow : {true, false}) {
        std::int64_t rows = 0;
        const double ms = timeMs([&] {
          auto seq = narrow ? db::Join(cat, q.spec, {}, nullptr) : db::joinWholeReads(cat, q.spec, {}, nullptr);
          if (!seq) {
            std::fprintf(stderr, "%s: %s\n", q.name.c_str(), seq.error().message().c_str());
            std::abort();
          }
          db::JoinEnd end = (*seq)([&](const rovel::RovelPtr& r) {
            rows += r ? 1 : 0;
            return true;
          });
          if (end.Err) {
            std::fprintf(stderr, "%s: %s\n", q.name.c_str(), end.Err->message().c_str());
            std::abort();
          }
        });
        (narrow ? narrowed : whole)[q.name].push_back(ms);
        rowsOf[q.name] = rows;
      }
      // The floor: the large side's narrowed read alone, every row counted.
      scan[q.name].push_back(timeMs([&] {
        std::int64_t rows = 0;
        auto seq = jt->QueryRawWireRefsStats(kFilter, *q.spec.Left.Project, false, nullptr);
        if (!seq) std::abort();
        (*seq)([&](std::string_view) { return ++rows > 0; });
      }));
      if (havePg) {
        peer[q.name].push_back(timeMs([&] {
          PGresult* r = PQexec(pg.conn(), q.sql.c_str());
          if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(pg.conn()));
          pgRows[q.name] = PQntuples(r);
          PQclear(r);
        }));
      }
    }
  }
  if (havePg) pg.stop();

  std::string duck;
  base::TempDir tmp;
  const bool haveDuck = !tmp.path().empty() && duckdb(tmp.path(), jobs, reps, &duck);
  const double loadAfter = loadAverage();

  std::printf("join_bench: %zu jobs, 1000 owners, 20000 machines, %d repetitions, load average %.1f before, %.1f after; "
              "put %.0f ms\n",
              n, reps, loadBefore, loadAfter, putMs);
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());
  std::printf("%-10s %8s %8s %11s %10s %8s %9s %10s %8s %9s %11s\n", "join", "rows", "pg rows", "narrowed ms",
              "whole ms", "scan ms", "pg ms", "duckdb ms", "pg/ours", "duck/ours", "whole/narr");
  for (const auto& q : qs) {
    const double o = median(narrowed[q.name]), w = median(whole[q.name]), p = havePg ? median(peer[q.name]) : -1,
                 d = haveDuck ? duckMs(duck, q.name) : -1, f = median(scan[q.name]);
    std::printf("%-10s %8lld %8lld %11.1f %10.1f %8.1f %9.1f %10.1f %8.2f %9.2f %11.2f\n", q.name.c_str(),
                static_cast<long long>(rowsOf[q.name]), static_cast<long long>(pgRows[q.name]), o, w, f, p, d,
                p > 0 ? p / o : 0, d > 0 ? d / o : 0, w / o);
  }
  return 0;
}
