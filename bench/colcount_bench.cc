// Columnar counts against our row scan, DuckDB and the memory bandwidth:
// job-like records (bench/columnar_jobs.h) in a table whose sealed segments
// are converted to columns, counted with CountConstraint for a conjunction,
// a disjunction, an absent attribute and a query the vector engine cannot
// take (served by the column scope); the same table's row scan with the
// columns unused (no column prefilter), DuckDB on one thread over a table of
// the same rows, PostgreSQL 15 on one thread (typed columns, the indexes
// its users would add for these queries, analyzed, parallel workers off),
// and a one-thread streaming read of the table's column bytes for the
// bandwidth.
//
// Usage: colcount_bench [--records=N] [--reps=R] [--no-pg]
// Prints medians over R runs with the load average; ours, the row scan and
// PostgreSQL run interleaved, one repetition of each after the other; DuckDB
// runs its repetitions after, in its own process. DuckDB or PostgreSQL is
// skipped with a note when it is missing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "duckdb_peer.h"
#include "columnar_jobs.h"
#include "columnar_load.h"
#include "pg_server.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

using namespace rovel::collections;

namespace {

struct countCase {
  const char* name;
  const char* ours;
  const char* pg;
};
const countCase kCases[] = {
    {"and", "Owner == \"alice\" && RequestCpus >= 8",
     "SELECT count(*) FROM jobs WHERE Owner = 'alice' AND RequestCpus >= 8"},
    {"or", "Owner == \"bob\" || RequestMemory > 60000",
     "SELECT count(*) FROM jobs WHERE Owner = 'bob' OR RequestMemory > 60000"},
    {"absent", "isUndefined(ExitCode)", "SELECT count(*) FROM jobs WHERE ExitCode IS NULL"},
    // TARGET is undefined in a count, so this is the peers' queries' count;
    // the scoped reference keeps the vector engine out.
    {"scoped", "TARGET.RequestCpus =?= undefined && RequestCpus > 4 && regexp(\"step1\", Cmd)",
     "SELECT count(*) FROM jobs WHERE RequestCpus > 4 AND Cmd LIKE '%step1%'"},
};

std::int64_t rowScanCount(const Collection& c, const rovel::vm::QueryPtr& q) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    (void)scanShard(c, i, [&](std::string_view, std::string_view) {
      n++;
      return true;
    }, ScanPlan{q});
  }
  return n;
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
  const double loadBefore = bench::loadAverage();
  if (const char* r = std::getenv("BENCH_REPS")) reps = std::max(1, std::atoi(r));
  char tmpl[] = "/tmp/colcount_benchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  Options o;
  o.Dir = dir + "/store";
  o.SegmentSize = 4 << 20;
  o.Shards = 2;
  auto opened = Open(o);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Collection> c = std::move(*opened);
  // PostgreSQL gets the same rows as typed columns, loaded by COPY in
  // batches beside our puts.
  bench::PgServer pg("colcount_bench");
  bool havePg = wantPg && pg.start() &&
                pg.exec("CREATE TABLE jobs (Owner text, ClusterId bigint, ProcId int, JobStatus int, "
                        "RequestCpus int, RequestMemory int, RequestDisk bigint, Cmd text, ExitCode int)");
  if (!bench::loadJobs(*c, dir, records, false, pg, havePg)) return 1;
  // The indexes a user would add for these counts: owner then cpus (also
  // serving the owner arm of the disjunction), memory, the exit code (a
  // b-tree keeps the nulls) and trigrams for the command's substring.
  havePg = havePg && pg.exec("CREATE INDEX ON jobs (Owner, RequestCpus)") &&
           pg.exec("CREATE INDEX ON jobs (RequestMemory)") && pg.exec("CREATE INDEX ON jobs (ExitCode)") &&
           pg.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm") &&
           pg.exec("CREATE INDEX ON jobs USING gin (Cmd gin_trgm_ops)") && pg.exec("VACUUM ANALYZE jobs") &&
           pg.exec("SET max_parallel_workers_per_gather = 0");
  if (wantPg && !havePg) std::printf("postgres: not run\n");
  if (!c->syncAll() || !c->BuildAndEnableSchemaScan(4096, 4)) {
    std::fprintf(stderr, "columnar mode not enabled\n");
    return 1;
  }
  while (c->ColumnarizeSealed() > 0) {
  }
  const auto rep = c->SchemaScanReport();
  std::printf("records: %lld; %lld sealed segments, %lld with columns (%lld converted), %lld schema fields; load "
              "average %.1f\n",
              static_cast<long long>(records), static_cast<long long>(rep.SealedSegments),
              static_cast<long long>(rep.CoveredSegments), static_cast<long long>(rep.ColumnarSegments),
              static_cast<long long>(rep.SchemaFields), bench::loadAverage());

  std::vector<std::vector<double>> ours(std::size(kCases)), rows(std::size(kCases)), pgMs(std::size(kCases));
  std::vector<std::int64_t> oursN(std::size(kCases)), rowsN(std::size(kCases)), pgN(std::size(kCases));
  std::vector<bool> answered(std::size(kCases), true);
  for (int r = 0; r < reps; r++) {
    for (std::size_t k = 0; k < std::size(kCases); k++) {
      ours[k].push_back(bench::timeMs([&] {
        auto [n, ok] = CountConstraint(*c, kCases[k].ours);
        oursN[k] = n;
        if (!ok) answered[k] = false;
      }));
      auto q = rovel::vm::Parse(kCases[k].ours);
      const colPrefilterMaker saved = currentColPrefilterMaker();
      setColPrefilterMaker(nullptr);
      rows[k].push_back(bench::timeMs([&] { rowsN[k] = rowScanCount(*c, *q); }));
      setColPrefilterMaker(saved);
      if (havePg) pgMs[k].push_back(bench::timeMs([&] { pgN[k] = pg.count(kCases[k].pg); }));
    }
  }
  if (havePg) {
    // Its plans, for the report.
    for (const countCase& k : kCases) {
      PGresult* r = PQexec(pg.conn(), (std::string("EXPLAIN ") + k.pg).c_str());
      std::printf("postgres plan (%s):", k.name);
      for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); i++)
        std::printf(" %s;", PQgetvalue(r, i, 0));
      std::printf("\n");
      PQclear(r);
    }
    pg.stop();
  }
  // The bandwidth: one thread reading the store's files' bytes once they
  // are in memory.
  std::string bytes;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/store")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<double> bw;
  volatile std::uint64_t sink = 0;
  for (int r = 0; r < reps; r++) {
    bw.push_back(bench::timeMs([&] {
      std::uint64_t s = 0;
      const std::size_t words = bytes.size() / 8;
      for (std::size_t i = 0; i < words; i++) {
        std::uint64_t v;
        std::memcpy(&v, bytes.data() + i * 8, 8);
        s += v;
      }
      sink = s;
    }));
  }
  const double bwMs = bench::median(bw);
  std::printf("streaming read of the store's %.1f MB: %.2f ms (%.2f GB/s), load %.1f\n", bytes.size() / 1e6, bwMs,
              bytes.size() / bwMs / 1e6, bench::loadAverage());

  std::string json;
  const bool duck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "colcount_duckdb.mjs", dir,
                                           dir + "/jobs.csv " + dir + "/jobs.duckdb " + std::to_string(reps), &json);
  if (!duck) std::printf("duckdb: not run (%s)\n", json.empty() ? "node or @duckdb/node-api missing" : json.c_str());
  for (std::size_t k = 0; k < std::size(kCases); k++) {
    const double o = bench::median(ours[k]), rs = bench::median(rows[k]);
    const double rate = records / o / 1e3;  // million records per second
    std::printf("%-7s ours %8.2f ms (%6.1f M rec/s, count %lld%s) | row scan %8.2f ms (count %lld) x%.1f", kCases[k].name,
                o, rate, static_cast<long long>(oursN[k]), answered[k] ? "" : ", declined", rs,
                static_cast<long long>(rowsN[k]), rs / o);
    if (duck) {
      const double d = bench::duckMs(json, kCases[k].name);
      std::printf(" | duckdb %8.2f ms, duckdb/ours %.2f", d, d / o);
    }
    if (havePg) {
      const double p = bench::median(pgMs[k]);
      std::printf(" | postgres %8.2f ms (count %lld%s), pg/ours %.1f", p, static_cast<long long>(pgN[k]),
                  pgN[k] == oursN[k] ? "" : ", differs", p / o);
    }
    std::printf("\n");
  }
  if (duck) std::printf("duckdb: %s", json.c_str());
  std::printf("load average %.1f before, %.1f after\n", loadBefore, bench::loadAverage());
  std::error_code ec;
  c.reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
