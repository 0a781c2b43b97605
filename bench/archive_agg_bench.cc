// Archive aggregates and top-k in process against PostgreSQL 15 and DuckDB
// over the same job-history records of about 1 KiB: top-10 by ts (zone maps
// on ts), top-10 by mem, top-3 by mem per owner, COUNT(*) by status and by
// status and hour (categorical indexes on owner and status). Each query
// names the step or rung that answered it.
//
// PostgreSQL (b-trees on owner and status, default parallel workers,
// analyzed) runs interleaved with ours, one repetition of each query after
// the other; DuckDB (its node API, default threads; skipped with a note when
// node or @duckdb/node-api is missing) runs its repetitions after. Medians of
// --reps=5 repetitions, ratios peer/ours, and the load average before and
// after.
//
// Usage: archive_agg_bench [--records=2000000] [--reps=5] [--no-peers] [--segment-mib=N]
#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "duckdb_peer.h"
#include "pg_server.h"
#include "run_stats.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/db/archive.h"
#include "rovel/dbrpc/db_reader.h"
#include "rovel/dbrpc/reads/topk_rows.h"
#include "rovel/record.h"

namespace {

namespace agg = rovel::collections;
using bench::duckMs;
using bench::loadAverage;
using bench::median;
using bench::timeMs;

// makeJobs picks an entry with `% 5`, so that divisor has to change with the length of this array.
// A larger divisor would read past the end, a smaller one would leave the last statuses unused.
const char* kStatus[] = {"completed", "running", "idle", "held", "removed"};

// One row in plain form, kept in memory for the whole run. The archive, the PostgreSQL load and
// the CSV for DuckDB are all filled from the same vector, so the systems answer over identical
// data.
struct job {
  std::string owner, status, cmd, args, iwd;
  std::int64_t ts, mem, cpus;
};

// Builds the rows from an xorshift generator with a fixed seed, so two runs with the same count
// get the same data. The state must start nonzero: xorshift maps zero to zero, and every row would
// then be alike.
std::vector<job> makeJobs(std::size_t n) {
  std::vector<job> out;
  out.reserve(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // One draw per row supplies the owner, status, memory, CPU count, command and run number through
  // different shifts and remainders. Further draws are taken just for the arguments, so changing
  // the length of args changes the rows that follow.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = next();
    job j;
    char buf[32];
    std::snprintf(buf, sizeof buf, "user%03u", static_cast<unsigned>(r % 500));
    j.owner = buf;
    j.status = kStatus[(r >> 12) % 5];
    // Times rise by 2 seconds per row, so rows arrive in ts order and an hour holds 1800 of them.
    // With 2,000,000 rows the span is about 4,000,000 seconds, which touches 1112 hour buckets, or
    // at most 5560 groups when split by status.
    j.ts = 1700000000 + static_cast<std::int64_t>(i) * 2;
    j.mem = static_cast<std::int64_t>((r >> 20) % 1'000'000);
    j.cpus = static_cast<std::int64_t>(1 + (r >> 40) % 32);
    j.cmd = "/opt/apps/sim/bin/run_stage_" + std::to_string((r >> 8) % 97);
    // About 1 KiB per record in all: arguments of varying words.
    j.args.reserve(800);
    // The loop ends at the first size of 760 or more. A piece is at most 17 characters, as in
    // `--param999=99999 `, so the string reaches 776 at most and the reserved 800 bytes are enough
    // without a reallocation.
    while (j.args.size() < 760) {
      j.args += "--param" + std::to_string(next() % 1000) + "=" + std::to_string(next() % 100000) + " ";
    }
    j.iwd = "/home/" + j.owner + "/projects/run" + std::to_string((r >> 30) % 10000) + "/work/output/stage";
    out.push_back(std::move(j));
  }
  return out;
}

// Returns false with *json untouched when no node directory is found. The caller relies on this:
// an empty string is reported as a missing install, while other text is printed as the reason for
// the failure.
bool duckdb(const std::string& dir, const std::vector<job>& jobs, int reps, std::string* json) {
  if (bench::findNodeDir().empty()) return false;
  const std::string csv = dir + "/rows.csv";
  {
    // The inner scope closes the stream before the script starts, so the buffered tail of the CSV
    // is on disk when DuckDB reads it.
    std::ofstream f(csv);
    f << "owner,status,ts,mem,cpus,cmd,args,iwd\n";
    for (const auto& j : jobs)
      f << j.owner << ',' << j.status << ',' << j.ts << ',' << j.mem << ',' << j.cpus << ',' << j.cmd << ",\""
        << j.args << "\"," << j.iwd << '\n';
  }
  return bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "archive_agg_duckdb.mjs", dir,
                                csv + " " + dir + "/jobs.duckdb " + std::to_string(reps), json);
}

// Joins the recorded steps with `+` in the order they were recorded and adds `:outcome` where a
// step has one. Two steps A and B, the second with outcome C, give `A+B:C`.
std::string stepOf(const agg::QueryPhases& p) {
  std::string out;
  for (const auto& s : agg::QueryPhases::RecordedSteps(&p)) {
    if (!out.empty()) out += "+";
    out += std::string(agg::StepName(s.Step));
    if (s.Outcome != agg::StepOutcome::None) out += ":" + std::string(agg::StepOutcomeName(s.Outcome));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2'000'000;
  int reps = 5;
  bool peers = true;
  std::int64_t segmentMiB = 0;
  for (int i = 1; i < argc; i++) {
    // The lengths passed to strncmp equal the prefix lengths, so argv[i] + 10 points at the first
    // digit. Text that is no number parses as 0 and is raised to 1. The top-10 queries abort
    // unless they get exactly 10 rows, so a run needs at least 10 records.
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    if (std::strcmp(argv[i], "--no-peers") == 0) peers = false;
    if (std::strncmp(argv[i], "--segment-mib=", 14) == 0) segmentMiB = std::atoll(argv[i] + 14);
  }
  const double loadBefore = loadAverage();
  const auto jobs = makeJobs(n);

  // Declared before the table and the reader, so it is destroyed after them and the directory
  // outlives the handles that use it.
  base::TempDir dir;
  rovel::db::ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"Owner", "Status"};
  cfg.ZoneAttrs = {"Ts"};
  // The shift turns MiB into bytes: 64 becomes 67,108,864.
  cfg.SegmentSize = segmentMiB << 20;  // 0: the archive's default
  auto opened = rovel::db::openArchiveTable(dir.Join("jobs"), std::nullopt, cfg);
  if (!opened) {
    std::fprintf(stderr, "archive_agg_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto t = *opened;
  std::size_t bytes = 0;
  // The closing Flush is inside the timed lambda, so the cost of the deferred appends counts
  // towards the append time. Building each record from the plain row counts as well. The byte
  // total adds a fixed 64 per record to the string sizes and serves only the average in the
  // report.
  const double appendMs = timeMs([&] {
    for (const auto& j : jobs) {
      auto r = rovel::Rovel::New();
      r->InsertValue("Owner", rovel::NewStringValue(j.owner));
      r->InsertValue("Status", rovel::NewStringValue(j.status));
      r->InsertValue("Ts", rovel::NewIntValue(j.ts));
      r->InsertValue("Mem", rovel::NewIntValue(j.mem));
      r->InsertValue("Cpus", rovel::NewIntValue(j.cpus));
      r->InsertValue("Cmd", rovel::NewStringValue(j.cmd));
      r->InsertValue("Args", rovel::NewStringValue(j.args));
      r->InsertValue("Iwd", rovel::NewStringValue(j.iwd));
      bytes += j.owner.size() + j.status.size() + j.cmd.size() + j.args.size() + j.iwd.size() + 24 + 40;
      if (!t->AppendDeferred(r->AST())) std::abort();
    }
    if (!t->Flush()) std::abort();
  });
  const double indexMs = timeMs([&] { (void)t->store().Reindex(); });

  auto reader = rovel::dbrpc::newArchiveReader(t);
  using S = agg::AggSpec;
  // The lambdas made by counts hold this vector by reference, so it has to live as long as the
  // queries do.
  const std::vector<S> star{S{agg::AggCount, "*", "", "", "", 0}};
  // The name is the key that ties everything together: the timing, step and row-count maps use it,
  // and so does the lookup in DuckDB's results. Renaming a query here means renaming it in the
  // DuckDB script too.
  struct query {
    std::string name;
    std::function<std::size_t(std::string& how)> run;
    std::string pg;
  };
  // Makes the runner for a descending top-10 on one attribute. The order name is captured by value
  // because the parameter is gone by the time the runner is called. The phases object is hooked
  // into the stats before the call, so that stepOf can read afterwards which steps ran.
  auto topk = [&](const std::string& order) {
    return [&t, order](std::string& how) {
      agg::QueryPhases phases;
      agg::ScanStats stats;
      stats.Phases = &phases;
      auto r = t->TopKWithStats("", {"Owner", order}, order, true, 10, &stats);
      if (!r || r->size() != 10) std::abort();
      how = stepOf(phases);
      return r->size();
    };
  };
  // Makes the runner for a grouped COUNT(*). Here the table itself writes how it answered into the
  // string, with no phases to decode, and the result size is the number of groups.
  auto counts = [&](std::vector<agg::GroupCol> g) {
    return [&t, &star, g](std::string& how) {
      auto r = t->aggregateColsAs("", g, star, nullptr, {}, false, &how);
      if (!r) std::abort();
      return r->size();
    };
  };
  const std::vector<query> queries = {
      {"top10_ts", topk("Ts"), "SELECT owner, ts FROM jobs ORDER BY ts DESC LIMIT 10"},
      {"top10_mem", topk("Mem"), "SELECT owner, mem FROM jobs ORDER BY mem DESC LIMIT 10"},
      {"top3_mem_owner",
       [&](std::string& how) {
         rovel::dbrpc::TopKRowsSpec spec;
         spec.GroupCols = {agg::GroupCol{"Owner", 0, ""}};
         spec.OrderBy = {rovel::dbrpc::TopKOrderTerm{"Mem", true}};
         spec.K = 3;
         spec.Attrs = {"Owner", "Mem"};
         auto r = rovel::dbrpc::topKRowsPerGroupWire(*reader, "", false, nullptr, spec);
         if (!r) std::abort();
         how = "wire rows, one scan";
         return r->size();
       },
       "SELECT owner, mem FROM (SELECT owner, mem, row_number() OVER (PARTITION BY owner ORDER BY mem DESC) AS rn "
       "FROM jobs) s WHERE rn <= 3"},
      {"count_status", counts({agg::GroupCol{"Status", 0, ""}}),
       "SELECT status, count(*) FROM jobs GROUP BY status"},
      {"count_status_hour", counts({agg::GroupCol{"Status", 0, ""}, agg::GroupCol{"Ts", 3600, ""}}),
       "SELECT status, ts / 3600 * 3600 AS b, count(*) FROM jobs GROUP BY status, b"},
  };

  bench::PgServer pg("archive_agg_bench");
  // With --no-peers the short circuit keeps the server from being started. From here on havePg
  // also records whether the load succeeded, so one failed statement drops PostgreSQL from the
  // measurements.
  bool havePg = peers && pg.start();
  double pgLoadMs = 0;
  if (havePg) {
    pgLoadMs = timeMs([&] {
      havePg = pg.exec("CREATE TABLE jobs (owner text, status text, ts bigint, mem bigint, cpus int, cmd text, "
                       "args text, iwd text)");
      // Rows go over in COPY batches of 100,000, which is 20 batches for 2,000,000 rows, so the
      // text of the whole table is never held at once. The fields contain no tab, newline or
      // backslash and need no escaping.
      for (std::size_t from = 0; havePg && from < jobs.size(); from += 100000) {
        std::string lines;
        for (std::size_t i = from; i < std::min(jobs.size(), from + 100000); i++) {
          const auto& j = jobs[i];
          lines += j.owner + '\t' + j.status + '\t' + std::to_string(j.ts) + '\t' + std::to_string(j.mem) + '\t' +
                   std::to_string(j.cpus) + '\t' + j.cmd + '\t' + j.args + '\t' + j.iwd + '\n';
        }
        havePg = pg.copy("jobs", lines);
      }
      // Indexes are built after the rows are in, which costs less than updating them row by row.
      // Their time and that of VACUUM ANALYZE are part of the reported PostgreSQL load.
      havePg = havePg && pg.exec("CREATE INDEX ON jobs (owner)") && pg.exec("CREATE INDEX ON jobs (status)") &&
               pg.exec("VACUUM ANALYZE jobs");
    });
  }

  std::map<std::string, std::vector<double>> ours, peer;
  std::map<std::string, std::string> how;
  std::map<std::string, std::size_t> rows;
  for (int rep = 0; rep < reps; ++rep) {
    for (const auto& q : queries) {
      // The step text and row count are overwritten in each repetition, so the report shows those
      // of the last one, while the times are collected for the median.
      ours[q.name].push_back(timeMs([&] { rows[q.name] = q.run(how[q.name]); }));
      if (havePg) {
        peer[q.name].push_back(timeMs([&] {
          PGresult* r = PQexec(pg.conn(), q.pg.c_str());
          if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(pg.conn()));
          PQclear(r);
        }));
      }
    }
  }
  // Stopped before DuckDB runs, so that the server does not compete with it for memory and CPU.
  if (havePg) pg.stop();

  std::string duck;
  base::TempDir tmp;
  const bool haveDuck = peers && !tmp.path().empty() && duckdb(tmp.path(), jobs, reps, &duck);
  const double loadAfter = loadAverage();

  std::printf("archive_agg_bench: %zu records (~%zu bytes each), %d repetitions, load average %.1f before, %.1f after\n",
              n, n ? bytes / n : 0, reps, loadBefore, loadAfter);
  std::printf("append %.0f ms, index %.0f ms; postgres load %.0f ms\n", appendMs, indexMs, pgLoadMs);
  if (!haveDuck) std::printf("duckdb: not run (%s)\n", duck.empty() ? "node or @duckdb/node-api missing" : duck.c_str());
  std::printf("%-18s %-34s %6s %10s %10s %10s %9s %9s\n", "query", "answered by", "rows", "ours ms", "pg ms",
              "duckdb ms", "pg/ours", "duck/ours");
  for (const auto& q : queries) {
    // A peer that did not run gets -1 as its time, and its ratio is then printed as 0. With 4 ms
    // for ours and 100 ms for PostgreSQL the ratio column shows 25.0.
    const double o = median(ours[q.name]), p = havePg ? median(peer[q.name]) : -1,
                 d = haveDuck ? duckMs(duck, q.name) : -1;
    std::printf("%-18s %-34s %6zu %10.2f %10.1f %10.1f %9.1f %9.2f\n", q.name.c_str(), how[q.name].c_str(),
                rows[q.name], o, p, d, p > 0 ? p / o : 0, d > 0 ? d / o : 0);
  }
  return 0;
}
