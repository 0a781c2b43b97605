// The columnar count and numeric statistics of a sealed, columnar table
// against DuckDB, PostgreSQL 15 and the memory's streaming read rate: a
// dozen job attributes over --records rows (5,000,000 by default) put into a
// table of one shard, synced and converted to columns; then
//   count: RequestCpus > 4 && RequestMemory <= 16384 && QDate >= T
//   stats: count, sum, min, max of RequestMemory where RequestCpus >= 8
// at one worker and one worker per core. The count runs on the calling
// thread; its all-core figure is the statistics pass of RequestCpus under
// the count's query (its N is the count). The count's slot bytes per second
// are set beside the one-thread read rate.
//
// Ours, PostgreSQL (typed columns, an index on QDate and one on RequestCpus,
// analyzed; parallel workers off for one thread, one per core for all) and
// the streaming read run interleaved, one repetition of each after the
// other; DuckDB (its node API, an in-memory table loaded once from a CSV,
// SET threads to match) runs its repetitions after, in its own process.
// Medians of --reps=5, ratios peer/ours, the load average before and after.
//
// Usage: numeric_count_bench [--records=5000000] [--reps=5] [--no-peers]
//        [--profile=count|stats1|statsN] (runs that query 1000 times, alone,
//        for perf, and prints nothing else)
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/temp_dir.h"
#include "duckdb_peer.h"
#include "pg_server.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/record.h"
#include "run_stats.h"

namespace {

namespace rc = rovel::collections;
using bench::duckMs;
using bench::loadAverage;
using bench::median;
using bench::timeMs;

constexpr std::int64_t kQDateFrom = 1'750'000'000;  // T: about half the rows
const char* const kCountQuery = "RequestCpus > 4 && RequestMemory <= 16384 && QDate >= 1750000000";
const char* const kStatsQuery = "RequestCpus >= 8";

// The rows as typed columns: what every side loads.
struct jobs {
  std::vector<std::int64_t> cluster, proc, status, prio, qdate, cpus, mem, disk, image, starts;
  std::vector<double> wall;
  std::vector<std::uint8_t> owner;
  std::size_t size() const { return cluster.size(); }
};

const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};

jobs makeJobs(std::size_t n) {
  std::mt19937_64 rng(77);
  const auto num = [&rng](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  jobs j;
  for (auto* v : {&j.cluster, &j.proc, &j.status, &j.prio, &j.qdate, &j.cpus, &j.mem, &j.disk, &j.image, &j.starts})
    v->reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    j.cluster.push_back(static_cast<std::int64_t>(1 + i / 4));
    j.proc.push_back(static_cast<std::int64_t>(i % 4));
    j.owner.push_back(static_cast<std::uint8_t>(rng() % 6));
    j.status.push_back(num(1, 7));
    j.prio.push_back(num(-5, 5));
    j.qdate.push_back(num(1'700'000'000, 1'800'000'000));
    j.cpus.push_back(num(1, 16));
    j.mem.push_back(num(512, 65536));
    j.disk.push_back(num(1'000'000, 100'000'000));
    j.image.push_back(num(1000, 10'000'000));
    j.starts.push_back(num(0, 5));
    j.wall.push_back(static_cast<double>(num(0, 8'640'000)) / 10);
  }
  return j;
}

// One row as text, fields separated by sep (CSV or PostgreSQL's COPY).
std::string rowText(const jobs& j, std::size_t i, char sep) {
  char b[256];
  std::snprintf(b, sizeof b, "%lld%c%lld%c%s%c%lld%c%lld%c%lld%c%lld%c%lld%c%lld%c%lld%c%lld%c%.1f\n",
                static_cast<long long>(j.cluster[i]), sep, static_cast<long long>(j.proc[i]), sep, kOwners[j.owner[i]],
                sep, static_cast<long long>(j.status[i]), sep, static_cast<long long>(j.prio[i]), sep,
                static_cast<long long>(j.qdate[i]), sep, static_cast<long long>(j.cpus[i]), sep,
                static_cast<long long>(j.mem[i]), sep, static_cast<long long>(j.disk[i]), sep,
                static_cast<long long>(j.image[i]), sep, static_cast<long long>(j.starts[i]), sep, j.wall[i]);
  return b;
}
const char* const kColumnNames =
    "ClusterId,ProcId,Owner,JobStatus,JobPrio,QDate,RequestCpus,RequestMemory,RequestDisk,ImageSize,NumJobStarts,"
    "RemoteWallClockTime";

// The true answers, from the typed columns.
struct truth {
  std::int64_t count = 0, statsN = 0, statsSum = 0, statsMin = INT64_MAX, statsMax = INT64_MIN;
};
truth answers(const jobs& j) {
  truth t;
  for (std::size_t i = 0; i < j.size(); i++) {
    if (j.cpus[i] > 4 && j.mem[i] <= 16384 && j.qdate[i] >= kQDateFrom) t.count++;
    if (j.cpus[i] >= 8) {
      t.statsN++;
      t.statsSum += j.mem[i];
      t.statsMin = std::min(t.statsMin, j.mem[i]);
      t.statsMax = std::max(t.statsMax, j.mem[i]);
    }
  }
  return t;
}

// Streaming read of buf by threads workers (each a contiguous slice);
// returns bytes per second.
double streamRate(const std::vector<std::uint64_t>& buf, int threads, volatile std::uint64_t* sink) {
  std::vector<std::uint64_t> part(static_cast<std::size_t>(threads));
  const double ms = timeMs([&] {
    std::vector<std::thread> ts;
    const std::size_t per = buf.size() / static_cast<std::size_t>(threads);
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        const std::uint64_t* p = buf.data() + per * static_cast<std::size_t>(t);
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        for (std::size_t i = 0; i + 4 <= per; i += 4) a += p[i], b += p[i + 1], c += p[i + 2], d += p[i + 3];
        part[static_cast<std::size_t>(t)] = a + b + c + d;
      });
    }
    for (auto& t : ts) t.join();
  });
  for (std::uint64_t v : part) *sink = *sink + v;
  return static_cast<double>(buf.size() / static_cast<std::size_t>(threads) * static_cast<std::size_t>(threads) * 8) /
         (ms / 1000);
}

// Statistics of attr over the rows matching q by exactly workers workers
// (the pass of NumStatsQuery with its worker count forced).
rc::NumStats statsBy(const rc::Collection& c, const rovel::vm::Query& q, const char* attr, int workers) {
  auto [id, known] = c.internTable().LookupID(attr);
  auto preds = rc::numPredsCT(c, q, *c.schemaScanNow()->schema);
  if (!known || !preds) std::abort();
  std::vector<std::unique_ptr<rc::statsAccum>> accs;
  const bool ok = rc::valuesPar(
      c, id, attr, *preds, c.schemaScanNow()->cache,
      [&accs] {
        accs.push_back(std::make_unique<rc::statsAccum>());
        rc::statsAccum* a = accs.back().get();
        return rc::colValSink([a](const rc::colVal& v) { a->add(v); });
      },
      [&accs] {
        for (std::size_t i = 1; i < accs.size(); i++) accs[0]->merge(*accs[i]);
      },
      rc::valuePassOptions{.forceWorkers = workers});
  if (!ok || accs.empty()) std::abort();
  return accs[0]->result();
}

// Rows held in columnar blocks, and slot bytes of the named fields over them.
std::pair<std::uint64_t, std::uint64_t> columnarRows(const rc::Collection& c, const std::vector<const char*>& attrs) {
  std::uint64_t rows = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    rc::Shard::Snapshot snap = c.shard(sh).snapshot();
    for (const rc::SegWindow& w : snap.windows) {
      const auto cs = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
      if (cs != nullptr) rows += cs->rows();
    }
  }
  std::uint64_t width = 0;
  const rc::adSchema& s = *c.schemaScanNow()->schema;
  for (const char* a : attrs) {
    auto [id, known] = c.internTable().LookupID(a);
    const int f = known ? s.byID(id) : -1;
    if (f >= 0) width += s.fields[static_cast<std::size_t>(f)].width;
  }
  return {rows, rows * width};
}

bool duckdb(const std::string& dir, const jobs& j, int reps, int threads, std::string* json) {
  if (bench::findNodeDir().empty()) return false;
  const std::string csv = dir + "/rows.csv";
  {
    std::ofstream f(csv);
    f << kColumnNames << '\n';
    for (std::size_t i = 0; i < j.size(); i++) f << rowText(j, i, ',');
  }
  return bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "numeric_count_duckdb.mjs", dir,
                                csv + " " + std::to_string(reps) + " " + std::to_string(threads), json);
}

double pgQuery(bench::PgServer& pg, const std::string& sql, std::string* first) {
  return timeMs([&] {
    PGresult* r = PQexec(pg.conn(), sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(pg.conn()));
    } else if (first != nullptr) {
      *first = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 5'000'000;
  int reps = 5;
  bool peers = true;
  std::string profile;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    if (std::strcmp(argv[i], "--no-peers") == 0) peers = false;
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const double loadBefore = loadAverage();
  const jobs j = makeJobs(n);
  const truth want = answers(j);

  base::TempDir tmp;
  if (tmp.path().empty()) return 1;
  rc::Options o;
  o.Dir = tmp.path() + "/table";
  o.Shards = 1;  // one active segment: nearly every row sealed
  o.ColBudget = 1 << 20;
  o.QueryParallelism = cores;
  o.AggMinBytes = 1;
  auto opened = rc::Open(o);
  if (!opened) {
    std::fprintf(stderr, "numeric_count_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  rc::Collection& c = **opened;
  const double putMs = timeMs([&] {
    std::vector<rc::AdUpdate> batch;
    for (std::size_t i = 0; i < n; i++) {
      auto r = rovel::Rovel::New();
      r->InsertValue("ClusterId", rovel::NewIntValue(j.cluster[i]));
      r->InsertValue("ProcId", rovel::NewIntValue(j.proc[i]));
      r->InsertValue("Owner", rovel::NewStringValue(kOwners[j.owner[i]]));
      r->InsertValue("JobStatus", rovel::NewIntValue(j.status[i]));
      r->InsertValue("JobPrio", rovel::NewIntValue(j.prio[i]));
      r->InsertValue("QDate", rovel::NewIntValue(j.qdate[i]));
      r->InsertValue("RequestCpus", rovel::NewIntValue(j.cpus[i]));
      r->InsertValue("RequestMemory", rovel::NewIntValue(j.mem[i]));
      r->InsertValue("RequestDisk", rovel::NewIntValue(j.disk[i]));
      r->InsertValue("ImageSize", rovel::NewIntValue(j.image[i]));
      r->InsertValue("NumJobStarts", rovel::NewIntValue(j.starts[i]));
      r->InsertValue("RemoteWallClockTime", rovel::NewRealValue(j.wall[i]));
      batch.push_back({"job" + std::to_string(i), r->AST()});
      // Durable batches: one sync each.
      if (batch.size() == 20000 || i + 1 == n) {
        if (!c.Update(batch)) std::abort();
        batch.clear();
      }
    }
  });
  if (!c.syncAll()) std::abort();
  const double convertMs = timeMs([&] {
    if (!c.BuildAndEnableSchemaScan(0, 12)) std::abort();
  });
  const auto [colRows, slotBytes] = columnarRows(c, {"RequestCpus", "RequestMemory", "QDate"});

  auto countQ = rovel::vm::Parse(kCountQuery);
  auto statsQ = rovel::vm::Parse(kStatsQuery);
  if (!countQ || !statsQ) std::abort();

  if (!profile.empty()) {
    for (int i = 0; i < 1000; i++) {
      if (profile == "count") {
        if (rc::CountNumericQuery(c, **countQ).first != want.count) std::abort();
      } else if (statsBy(c, **statsQ, "RequestMemory", profile == "stats1" ? 1 : cores).N != want.statsN) {
        std::abort();
      }
    }
    return 0;
  }

  // PostgreSQL: typed columns, indexes a user would add, analyzed.
  bench::PgServer pg("numeric_count_bench");
  bool havePg = peers && pg.start();
  if (havePg) {
    havePg = pg.exec("CREATE TABLE jobs (ClusterId bigint, ProcId int, Owner text, JobStatus int, JobPrio int, "
                     "QDate bigint, RequestCpus int, RequestMemory bigint, RequestDisk bigint, ImageSize bigint, "
                     "NumJobStarts int, RemoteWallClockTime double precision)");
    std::string lines;
    for (std::size_t i = 0; i < n; i++) lines += rowText(j, i, '\t');
    havePg = havePg && pg.copy("jobs", lines) && pg.exec("CREATE INDEX ON jobs (QDate)") &&
             pg.exec("CREATE INDEX ON jobs (RequestCpus)") && pg.exec("VACUUM ANALYZE jobs");
  }
  const std::string pgCount =
      "SELECT count(*) FROM jobs WHERE RequestCpus > 4 AND RequestMemory <= 16384 AND QDate >= " +
      std::to_string(kQDateFrom);
  const std::string pgStats =
      "SELECT count(RequestMemory), sum(RequestMemory), min(RequestMemory), max(RequestMemory) FROM jobs "
      "WHERE RequestCpus >= 8";
  const std::string pgOne = "SET max_parallel_workers_per_gather = 0";
  const std::string pgAll = "SET max_parallel_workers_per_gather = " + std::to_string(cores);

  std::vector<std::uint64_t> buf(std::size_t{64} << 20);  // 512 MiB, far past any cache
  for (std::size_t i = 0; i < buf.size(); i++) buf[i] = i;
  volatile std::uint64_t sink = 0;

  std::map<std::string, std::vector<double>> t;
  std::string pgGot;
  for (int rep = 0; rep < reps; rep++) {
    t["count1"].push_back(timeMs([&] {
      auto [got, ok] = rc::CountNumericQuery(c, **countQ);
      if (!ok || got != want.count) {
        std::fprintf(stderr, "count: %lld (ok %d), want %lld\n", static_cast<long long>(got), ok,
                     static_cast<long long>(want.count));
        std::abort();
      }
    }));
    t["countN"].push_back(timeMs([&] {
      if (statsBy(c, **countQ, "RequestCpus", cores).N != want.count) std::abort();
    }));
    for (int w : {1, cores}) {
      t[w == 1 ? "stats1" : "statsN"].push_back(timeMs([&] {
        const rc::NumStats st = statsBy(c, **statsQ, "RequestMemory", w);
        if (st.N != want.statsN || st.IntSum != want.statsSum || st.IntMin != want.statsMin ||
            st.IntMax != want.statsMax)
          std::abort();
      }));
    }
    if (havePg) {
      (void)pg.exec(pgOne);
      t["pg_count1"].push_back(pgQuery(pg, pgCount, &pgGot));
      if (pgGot != std::to_string(want.count)) std::fprintf(stderr, "postgres count %s\n", pgGot.c_str());
      t["pg_stats1"].push_back(pgQuery(pg, pgStats, nullptr));
      (void)pg.exec(pgAll);
      t["pg_countN"].push_back(pgQuery(pg, pgCount, nullptr));
      t["pg_statsN"].push_back(pgQuery(pg, pgStats, nullptr));
    }
    t["bw1"].push_back(streamRate(buf, 1, &sink));
    t["bwN"].push_back(streamRate(buf, cores, &sink));
  }
  // The public entry at the table's own worker choice gives the same.
  {
    auto [st, ok] = rc::NumStatsQuery(c, statsQ->get(), "RequestMemory");
    if (!ok || st.N != want.statsN || st.IntSum != want.statsSum) std::abort();
  }
  if (havePg) pg.stop();
  buf = {};

  std::string duck;
  const bool haveDuck = peers && duckdb(tmp.path(), j, reps, cores, &duck);
  const double loadAfter = loadAverage();

  std::printf("numeric_count_bench: %zu records (%llu in columnar blocks), %d repetitions, %d cores, load average "
              "%.1f before, %.1f after; put %.0f ms, conversion %.0f ms\n",
              n, static_cast<unsigned long long>(colRows), reps, cores, loadBefore, loadAfter, putMs, convertMs);
  std::printf("count %lld rows; statistics over %lld rows\n", static_cast<long long>(want.count),
              static_cast<long long>(want.statsN));
  if (!havePg) std::printf("postgres: not run\n");
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());
  std::printf("%-8s %8s %10s %10s %10s %9s %9s\n", "query", "threads", "ours ms", "duckdb ms", "pg ms", "duck/ours",
              "pg/ours");
  for (const char* q : {"count", "stats"}) {
    for (const char* w : {"1", "N"}) {
      const std::string k = std::string(q) + w;
      const double ours = median(t[k]);
      const double d = haveDuck ? duckMs(duck, k) : -1;
      const double p = havePg ? median(t["pg_" + k]) : -1;
      std::printf("%-8s %8s %10.1f %10.1f %10.1f %9.2f %9.2f\n", q, w[0] == '1' ? "1" : std::to_string(cores).c_str(),
                  ours, d, p, d > 0 ? d / ours : 0, p > 0 ? p / ours : 0);
    }
  }
  const double bw1 = median(t["bw1"]), bwN = median(t["bwN"]);
  const double slotRate = static_cast<double>(slotBytes) / (median(t["count1"]) / 1000);
  std::printf("streaming read: %.2f GB/s on 1 thread, %.2f GB/s on %d\n", bw1 / 1e9, bwN / 1e9, cores);
  std::printf("count slot bytes %llu: %.2f GB/s on 1 thread, %.2f of the 1-thread read rate\n",
              static_cast<unsigned long long>(slotBytes), slotRate / 1e9, slotRate / bw1);
  return 0;
}
