// Grouped counts and statistics from columns against DuckDB, PostgreSQL 15
// and the memory bandwidth: the wide job rows of bench/columnar_jobs.h in a
// table whose sealed segments are converted to columns, grouped three ways
// (count, sum, min and max of RequestMemory by Owner; statistics of
// RemoteUserCpu by RequestCpus in buckets of 4; counts by Owner and
// JobStatus with the count filter RequestMemory > 32768), each over all rows
// and under QDate >= T (half the rows), at one worker and one per core.
// DuckDB runs the same queries at the same thread counts; PostgreSQL with
// typed columns, an index on QDate, analyzed, at no parallel worker and one
// per core (parallel aggregation made cheap to choose); a streaming read of
// the store's bytes on one thread and on all gives the bandwidth.
//
// Usage: colgroup_bench [--records=N] [--reps=R] [--no-pg]
// Prints medians over R runs with the load average; ours and PostgreSQL run
// interleaved, one repetition of each after the other; DuckDB runs its
// repetitions after, in its own process. DuckDB or PostgreSQL is skipped
// with a note when it is missing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "columnar_jobs.h"
#include "columnar_load.h"
#include "duckdb_peer.h"
#include "pg_server.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

using namespace rovel::collections;

namespace {

struct groupCase {
  const char* name;
  std::vector<GroupSpec> keys;
  std::vector<GroupAggCol> aggs;
  std::vector<std::string> countFilters;
  const char* pg;  // %s: the WHERE clause
};

const std::vector<groupCase>& cases() {
  static const auto* c = new std::vector<groupCase>{
      {"mem_by_owner",
       {{"Owner", 0}},
       {{"RequestMemory", ""}},
       {},
       "SELECT Owner, count(*), sum(RequestMemory), min(RequestMemory), max(RequestMemory) FROM jobs%s GROUP BY "
       "Owner"},
      {"cpu_by_cpus4",
       {{"RequestCpus", 4}},
       {{"RemoteUserCpu", ""}},
       {},
       "SELECT (RequestCpus / 4) * 4 AS b, count(*), sum(RemoteUserCpu), min(RemoteUserCpu), max(RemoteUserCpu) "
       "FROM jobs%s GROUP BY b"},
      {"owner_status_filtered",
       {{"Owner", 0}, {"JobStatus", 0}},
       {},
       {"RequestMemory > 32768"},
       "SELECT Owner, JobStatus, count(*), count(*) FILTER (WHERE RequestMemory > 32768) FROM jobs%s GROUP BY "
       "Owner, JobStatus"},
  };
  return *c;
}

std::int64_t pgRows(bench::PgServer& pg, const std::string& sql) {
  PGresult* r = PQexec(pg.conn(), sql.c_str());
  std::int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
  PQclear(r);
  return n;
}

// One streaming read of bytes over threads threads.
double readMs(const std::string& bytes, int threads) {
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
  return bench::timeMs([&] {
    std::vector<std::thread> ts;
    const std::size_t words = bytes.size() / 8, per = (words + threads - 1) / threads;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        std::uint64_t s = 0;
        const std::size_t end = std::min(words, per * (t + 1));
        for (std::size_t i = per * t; i < end; i++) {
          std::uint64_t v;
          std::memcpy(&v, bytes.data() + i * 8, 8);
          s += v;
        }
        sums[static_cast<std::size_t>(t)] = s;
      });
    }
    for (auto& t : ts) t.join();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t records = 1000000;
  int reps = 5;
  bool wantPg = true;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::atoll(argv[i] + 10);
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::atoi(argv[i] + 7);
    if (std::strcmp(argv[i], "--no-pg") == 0) wantPg = false;
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const double loadBefore = bench::loadAverage();
  char tmpl[] = "/tmp/colgroup_benchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  Options o;
  o.Dir = dir + "/store";
  o.SegmentSize = 4 << 20;
  o.Shards = 2;
  o.QueryParallelism = cores;
  auto opened = Open(o);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Collection> c = std::move(*opened);
  bench::PgServer pg("colgroup_bench");
  bool havePg = wantPg && pg.start() &&
                pg.exec("CREATE TABLE jobs (Owner text, ClusterId bigint, ProcId int, JobStatus int, "
                        "RequestCpus int, RequestMemory int, RequestDisk bigint, Cmd text, ExitCode int, "
                        "QDate bigint, RemoteUserCpu double precision)");
  if (!bench::loadJobs(*c, dir, records, true, pg, havePg)) return 1;
  const std::int64_t qdate = 1700000000 + 3 * (records / 2);
  const std::string where = " WHERE QDate >= " + std::to_string(qdate);
  // What its users would give it: an index for the time range, statistics,
  // and parallel plans made cheap enough to be chosen on this size.
  havePg = havePg && pg.exec("CREATE INDEX ON jobs (QDate)") && pg.exec("VACUUM ANALYZE jobs") &&
           pg.exec("SET parallel_setup_cost = 0") && pg.exec("SET parallel_tuple_cost = 0") &&
           pg.exec("SET min_parallel_table_scan_size = 0") &&
           pg.exec("SET max_parallel_workers = " + std::to_string(cores)) &&
           pg.exec("ALTER TABLE jobs SET (parallel_workers = " + std::to_string(cores) + ")");
  if (wantPg && !havePg) std::printf("postgres: not run\n");
  if (!c->syncAll() || !c->BuildAndEnableSchemaScan(4096, 4)) {
    std::fprintf(stderr, "columnar mode not enabled\n");
    return 1;
  }
  while (c->ColumnarizeSealed() > 0) {
  }
  const auto rep = c->SchemaScanReport();
  std::printf("records: %lld; %lld sealed segments, %lld with columns (%lld converted), %lld schema fields; %d cores; "
              "load average %.1f\n",
              static_cast<long long>(records), static_cast<long long>(rep.SealedSegments),
              static_cast<long long>(rep.CoveredSegments), static_cast<long long>(rep.ColumnarSegments),
              static_cast<long long>(rep.SchemaFields), cores, bench::loadAverage());

  auto q = rovel::vm::Parse("QDate >= " + std::to_string(qdate));
  if (!q) return 1;
  const int threadCounts[] = {1, cores};
  const char* wheres[] = {"all", "qdate"};
  struct cell {
    std::vector<double> ours, pg;
    std::int64_t oursGroups = 0, pgGroups = 0;
    bool declined = false;
  };
  std::vector<cell> cells(cases().size() * 4);
  for (int r = 0; r < reps; r++) {
    for (std::size_t k = 0; k < cases().size(); k++) {
      const groupCase& gc = cases()[k];
      for (int wi = 0; wi < 2; wi++) {
        for (int ti = 0; ti < 2; ti++) {
          cell& cl = cells[k * 4 + static_cast<std::size_t>(wi * 2 + ti)];
          const groupRunOptions opts{.forceWorkers = threadCounts[ti]};
          cl.ours.push_back(bench::timeMs([&] {
            auto got = groupStatsAs(*c, wi == 0 ? nullptr : q->get(), gc.keys, gc.aggs, gc.countFilters, false, opts);
            if (!got.second) cl.declined = true;
            cl.oursGroups = static_cast<std::int64_t>(got.first.size());
          }));
          if (havePg) {
            (void)pg.exec("SET max_parallel_workers_per_gather = " + std::to_string(threadCounts[ti] - 1));
            char sql[512];
            std::snprintf(sql, sizeof sql, gc.pg, wi == 0 ? "" : where.c_str());
            cl.pg.push_back(bench::timeMs([&] { cl.pgGroups = pgRows(pg, sql); }));
          }
        }
      }
    }
  }
  if (havePg) {
    for (const groupCase& gc : cases()) {
      char sql[512];
      std::snprintf(sql, sizeof sql, gc.pg, where.c_str());
      PGresult* r = PQexec(pg.conn(), (std::string("EXPLAIN ") + sql).c_str());
      std::printf("postgres plan (%s, qdate, %d workers):", gc.name, cores - 1);
      for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); i++)
        std::printf(" %s;", PQgetvalue(r, i, 0));
      std::printf("\n");
      PQclear(r);
    }
    pg.stop();
  }
  // The bandwidth: a streaming read of the store's files' bytes once they
  // are in memory, on one thread and on all.
  std::string bytes;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/store")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(f), {});
  }
  for (int t : threadCounts) {
    std::vector<double> bw;
    for (int r = 0; r < reps; r++) bw.push_back(readMs(bytes, t));
    const double ms = bench::median(bw);
    std::printf("streaming read of the store's %.1f MB on %d threads: %.2f ms (%.2f GB/s)\n", bytes.size() / 1e6, t,
                ms, bytes.size() / ms / 1e6);
  }

  std::string json;
  std::string args = dir + "/jobs.csv " + dir + "/jobs.duckdb " + std::to_string(reps) + " " + std::to_string(qdate);
  for (int t : threadCounts) args += " " + std::to_string(t);
  const bool duck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "colgroup_duckdb.mjs", dir, args, &json);
  if (!duck) std::printf("duckdb: not run (%s)\n", json.empty() ? "node or @duckdb/node-api missing" : json.c_str());
  std::printf("%-22s %-5s %3s | %9s %8s | %9s %7s | %9s %7s\n", "query", "rows", "thr", "ours ms", "M rows/s",
              "duckdb ms", "duck/us", "pg ms", "pg/us");
  for (std::size_t k = 0; k < cases().size(); k++) {
    for (int wi = 0; wi < 2; wi++) {
      for (int ti = 0; ti < 2; ti++) {
        const cell& cl = cells[k * 4 + static_cast<std::size_t>(wi * 2 + ti)];
        const double o = bench::median(cl.ours);
        std::printf("%-22s %-5s %3d | %9.2f %8.1f |", cases()[k].name, wheres[wi], threadCounts[ti], o,
                    records / o / 1e3);
        const std::string dk = std::string(cases()[k].name) + "_" + wheres[wi] + "_" + std::to_string(threadCounts[ti]);
        const double d = duck ? bench::duckMs(json, dk) : -1;
        if (d > 0) {
          std::printf(" %9.2f %7.2f |", d, d / o);
        } else {
          std::printf(" %9s %7s |", "-", "-");
        }
        if (havePg) {
          const double p = bench::median(cl.pg);
          std::printf(" %9.2f %7.1f", p, p / o);
        }
        std::printf("  groups %lld%s", static_cast<long long>(cl.oursGroups), cl.declined ? " DECLINED" : "");
        if (havePg && cl.pgGroups != cl.oursGroups) std::printf(" (pg %lld groups)", static_cast<long long>(cl.pgGroups));
        std::printf("\n");
      }
    }
  }
  for (std::size_t k = 0; k < cases().size(); k++) {
    for (int wi = 0; wi < 2; wi++) {
      const double one = bench::median(cells[k * 4 + static_cast<std::size_t>(wi * 2)].ours);
      const double all = bench::median(cells[k * 4 + static_cast<std::size_t>(wi * 2 + 1)].ours);
      std::printf("scaling %-22s %-5s: %d workers %.1fx one\n", cases()[k].name, wheres[wi], cores, one / all);
    }
  }
  if (duck) std::printf("duckdb: %s", json.c_str());
  std::printf("load average %.1f before, %.1f after\n", loadBefore, bench::loadAverage());
  std::error_code ec;
  c.reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
