// Grouped aggregates of a table in process (AggregateColsStats) against
// PostgreSQL 15 and DuckDB over the same job-like records: GROUP BY owner with
// COUNT, SUM, AVG; hourly buckets of ts with MIN, MAX; COUNT(*) with a WHERE;
// MEDIAN and APPROX_COUNT_DISTINCT by owner; SUM with a WHERE and MAX over
// all rows. Each query names the rung of the ladder that answered it. Beside them, one pass over the touched columns held
// as plain arrays, the memory-bandwidth limit of a columnar answer.
//
// Ours over two tables holding the same records: an in-memory row table
// (the projected scan folded on the scan workers, and the serial projected
// scan it replaced, the before figure) and a table on disk whose sealed
// segments are columnar (its column rungs, or the folded scan where they
// decline); PostgreSQL runs interleaved with them, one repetition of each query after the other; DuckDB (its node API, default threads, skipped with a note when node
// or @duckdb/node-api is missing) runs its repetitions after. Medians of
// --reps=5 repetitions, ratios peer/ours, and the load average before and after.
//
// Usage: aggregate_bench [--records=2000000] [--reps=5] [--no-peers] [--no-serial]
//        [--no-columnar] [--only=QUERY]
// (for profiling: --no-peers leaves out PostgreSQL and DuckDB, --no-serial
// the serial scan, --no-columnar the columnar table, --only every other query)
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "duckdb_peer.h"
#include "pg_server.h"
#include "run_stats.h"
#include "rovel/collections/aggregate/agg_scan.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"

namespace {

namespace agg = rovel::collections;
using Clock = std::chrono::steady_clock;
using bench::duckMs;
using bench::loadAverage;
using bench::median;
using bench::timeMs;

struct job {
  std::string owner;
  std::int64_t cpus, mem, ts, reqid;
};

std::vector<job> makeJobs(std::size_t n) {
  std::vector<job> out;
  out.reserve(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    char owner[16];
    std::snprintf(owner, sizeof owner, "owner%03u", static_cast<unsigned>(x % 1000));
    out.push_back({owner, static_cast<std::int64_t>(1 + (x >> 10) % 16), static_cast<std::int64_t>((x >> 20) % 65536),
                   1700000000 + static_cast<std::int64_t>(i) * 3, static_cast<std::int64_t>((x >> 32) % 200000)});
  }
  return out;
}

struct query {
  std::string name;
  std::string constraint;
  std::vector<agg::GroupCol> groups;
  std::vector<agg::AggSpec> aggs;
  std::string pg;
  std::vector<const std::vector<std::int64_t>*> touched;  // for the bandwidth pass
};

bool duckdb(const std::string& dir, const std::vector<job>& jobs, int reps, std::string* json) {
  if (bench::findNodeDir().empty()) return false;
  const std::string csv = dir + "/rows.csv";
  {
    std::ofstream f(csv);
    f << "owner,cpus,mem,ts,reqid\n";
    for (const auto& j : jobs) f << j.owner << ',' << j.cpus << ',' << j.mem << ',' << j.ts << ',' << j.reqid << '\n';
  }
  return bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "aggregate_duckdb.mjs", dir,
                                csv + " " + dir + "/jobs.duckdb " + std::to_string(reps), json);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2'000'000;
  int reps = 5;
  bool peers = true, serialToo = true, columnar = true;
  std::string only;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    if (std::strcmp(argv[i], "--no-peers") == 0) peers = false;
    if (std::strcmp(argv[i], "--no-serial") == 0) serialToo = false;
    if (std::strcmp(argv[i], "--no-columnar") == 0) columnar = false;
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  }
  const double loadBefore = loadAverage();
  const auto jobs = makeJobs(n);

  // Ours: an in-memory table.
  auto db = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!db) {
    std::fprintf(stderr, "aggregate_bench: %s\n", db.error().message().c_str());
    return 1;
  }
  auto record = [&](std::size_t i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Owner", rovel::NewStringValue(jobs[i].owner));
    r->InsertValue("Cpus", rovel::NewIntValue(jobs[i].cpus));
    r->InsertValue("Mem", rovel::NewIntValue(jobs[i].mem));
    r->InsertValue("Ts", rovel::NewIntValue(jobs[i].ts));
    r->InsertValue("ReqId", rovel::NewIntValue(jobs[i].reqid));
    return r->AST();
  };
  const double putMs = timeMs([&] {
    for (std::size_t i = 0; i < jobs.size(); ++i)
      if (!(*db)->Put("j" + std::to_string(i), record(i))) std::abort();
  });

  // The columnar table: the same records on disk, synced, then the columnar
  // mode built, which converts the sealed segments (the last segment of each
  // shard stays in rows).
  base::TempDir colDir;
  std::shared_ptr<rovel::db::DB> cdb;
  double colMs = 0;
  std::int64_t colSegs = 0, sealedSegs = 0;
  if (columnar && !colDir.path().empty()) {
    rovel::db::TableConfig cfg;
    cfg.Dir = colDir.path();
    // Segments of 1 MiB, so that few records stay in the unsealed segment
    // of each shard; a conversion pass takes at most 64, so passes repeat
    // until every sealed segment is columnar.
    cfg.SegmentSize = 1 << 20;
    auto opened = rovel::db::DB::OpenConfig(cfg);
    if (!opened) {
      std::fprintf(stderr, "aggregate_bench: %s\n", opened.error().message().c_str());
      return 1;
    }
    cdb = *opened;
    colMs = timeMs([&] {
      // Transactions of 10,000 records: a durable commit each.
      for (std::size_t from = 0; from < jobs.size(); from += 10000) {
        auto tx = cdb->Begin();
        for (std::size_t i = from; i < std::min(jobs.size(), from + 10000); ++i)
          tx->NewRovel("j" + std::to_string(i), record(i));
        if (!tx->Commit()) std::abort();
      }
      if (!cdb->store().syncAll()) std::abort();
      for (int pass = 0; pass < 16; pass++) {
        if (!cdb->EnableSchemaScan(4096, 4)) std::abort();
        const auto info = cdb->SchemaScanInfo();
        if (info.ColumnarSegments == colSegs) break;
        colSegs = info.ColumnarSegments;
        sealedSegs = info.SealedSegments;
        if (colSegs >= sealedSegs) break;
      }
    });
  }

  // The touched columns as plain arrays (owners as codes).
  std::vector<std::int64_t> ownerCode(n), cpus(n), mem(n), ts(n), reqid(n);
  for (std::size_t i = 0; i < n; ++i) {
    ownerCode[i] = std::atoi(jobs[i].owner.c_str() + 5);
    cpus[i] = jobs[i].cpus, mem[i] = jobs[i].mem, ts[i] = jobs[i].ts, reqid[i] = jobs[i].reqid;
  }

  using S = agg::AggSpec;
  const std::vector<query> queries = {
      {"by_owner", "", {{"Owner", 0, ""}},
       {S{agg::AggCount, "*", "", "", "", 0}, S{agg::AggSum, "Cpus", "", "", "", 0}, S{agg::AggAvg, "Mem", "", "", "", 0}},
       "SELECT owner, count(*), sum(cpus), avg(mem) FROM jobs GROUP BY owner", {&ownerCode, &cpus, &mem}},
      {"hourly", "", {{"Ts", 3600, ""}},
       {S{agg::AggMin, "Mem", "", "", "", 0}, S{agg::AggMax, "Mem", "", "", "", 0}},
       "SELECT ts / 3600 * 3600 AS b, min(mem), max(mem) FROM jobs GROUP BY b", {&ts, &mem}},
      {"count_where", "Cpus > 8", {}, {S{agg::AggCount, "*", "", "", "", 0}},
       "SELECT count(*) FROM jobs WHERE cpus > 8", {&cpus}},
      {"median_ndv", "", {{"Owner", 0, ""}},
       {S{agg::AggMedian, "Mem", "", "", "", 0}, S{agg::AggApproxCountDistinct, "ReqId", "", "", "", 0}},
       // PostgreSQL has no approximate distinct count: its users count exactly.
       "SELECT owner, percentile_cont(0.5) WITHIN GROUP (ORDER BY mem), count(DISTINCT reqid) FROM jobs GROUP BY owner",
       {&ownerCode, &mem, &reqid}},
      {"sum_where", "Cpus > 8", {}, {S{agg::AggSum, "Mem", "", "", "", 0}},
       "SELECT sum(mem) FROM jobs WHERE cpus > 8", {&cpus, &mem}},
      {"max_all", "", {}, {S{agg::AggMax, "Mem", "", "", "", 0}}, "SELECT max(mem) FROM jobs", {&mem}},
  };

  // PostgreSQL: typed columns, default parallel workers, analyzed.
  bench::PgServer pg("aggregate_bench");
  bool havePg = peers && pg.start();
  if (havePg) {
    havePg = pg.exec("CREATE TABLE jobs (owner text, cpus int, mem bigint, ts bigint, reqid bigint)");
    std::string lines;
    for (const auto& j : jobs)
      lines += j.owner + '\t' + std::to_string(j.cpus) + '\t' + std::to_string(j.mem) + '\t' + std::to_string(j.ts) +
               '\t' + std::to_string(j.reqid) + '\n';
    havePg = havePg && pg.copy("jobs", lines) && pg.exec("VACUUM ANALYZE jobs");
  }

  std::map<std::string, std::vector<double>> ours, serial, colOurs, peer, pass;
  std::map<std::string, std::string> rungs, colRungs;
  std::map<std::string, std::size_t> groups;
  volatile std::int64_t sink = 0;
  for (int rep = 0; rep < reps; ++rep) {
    for (const auto& q : queries) {
      if (!only.empty() && q.name != only) continue;
      std::string rung;
      std::size_t rows = 0;
      ours[q.name].push_back(timeMs([&] {
        auto r = (*db)->aggregateColsAs(q.constraint, q.groups, q.aggs, nullptr, {}, false, &rung);
        if (!r) {
          std::fprintf(stderr, "%s: %s\n", q.name.c_str(), r.error().message().c_str());
          std::abort();
        }
        rows = r->size();
      }));
      rungs[q.name] = rung;
      groups[q.name] = rows;
      if (serialToo) {
        const std::int64_t minBytes = agg::aggParallelMinBytes.load();
        agg::aggParallelMinBytes.store(INT64_MAX);
        serial[q.name].push_back(timeMs([&] {
          auto r = (*db)->aggregateColsAs(q.constraint, q.groups, q.aggs, nullptr, {}, false, nullptr);
          if (!r || r->size() != rows) std::abort();
        }));
        agg::aggParallelMinBytes.store(minBytes);
      }
      if (cdb) {
        std::string crung;
        colOurs[q.name].push_back(timeMs([&] {
          auto r = cdb->aggregateColsAs(q.constraint, q.groups, q.aggs, nullptr, {}, false, &crung);
          if (!r || r->size() != rows) std::abort();
        }));
        colRungs[q.name] = crung;
      }
      if (havePg) {
        peer[q.name].push_back(timeMs([&] {
          PGresult* r = PQexec(pg.conn(), q.pg.c_str());
          if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(pg.conn()));
          PQclear(r);
        }));
      }
      pass[q.name].push_back(timeMs([&] {
        std::int64_t s = 0;
        for (const auto* col : q.touched) s += std::accumulate(col->begin(), col->end(), std::int64_t{0});
        sink = sink + s;
      }));
    }
  }
  if (havePg) pg.stop();

  std::string duck;
  base::TempDir tmp;
  const bool haveDuck = peers && !tmp.path().empty() && duckdb(tmp.path(), jobs, reps, &duck);
  const double loadAfter = loadAverage();

  std::printf("aggregate_bench: %zu records, %d repetitions, load average %.1f before, %.1f after; put %.0f ms\n", n,
              reps, loadBefore, loadAfter, putMs);
  if (cdb)
    std::printf("columnar table: put, sync and conversion %.0f ms, %lld of %lld sealed segments columnar\n", colMs,
                static_cast<long long>(colSegs), static_cast<long long>(sealedSegs));
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());
  std::printf("%-12s %-16s %7s %10s %10s %10s %10s %10s %8s %8s %8s %8s\n", "query", "rung", "groups", "ours ms",
              "serial ms", "pg ms", "duckdb ms", "pass ms", "pg/ours", "pg/serial", "duck/ours", "ours/pass");
  auto line = [&](const std::string& name, const std::string& rung, double o, double sr) {
    const double p = havePg ? median(peer[name]) : -1, d = haveDuck ? duckMs(duck, name) : -1,
                 b = median(pass[name]);
    std::printf("%-12s %-16s %7zu %10.1f %10.1f %10.1f %10.1f %10.2f %8.2f %8.2f %8.2f %8.1f\n", name.c_str(),
                rung.c_str(), groups[name], o, sr, p, d, b, p > 0 ? p / o : 0, p > 0 && sr > 0 ? p / sr : 0,
                d > 0 ? d / o : 0, o / b);
  };
  for (const auto& q : queries) {
    if (ours[q.name].empty()) continue;
    line(q.name, rungs[q.name], median(ours[q.name]), serialToo ? median(serial[q.name]) : -1);
  }
  if (cdb) {
    std::printf("columnar table (serial ms: -)\n");
    for (const auto& q : queries) {
      if (colOurs[q.name].empty()) continue;
      line(q.name, colRungs[q.name], median(colOurs[q.name]), -1);
    }
  }
  return 0;
}
