// Column batches and the top-k order threshold from columns against our row
// path, DuckDB, PostgreSQL 15 and the memory bandwidth, on the wide job rows
// of bench/columnar_jobs.h in a table whose sealed segments are converted to
// columns: four attributes (Owner, RequestCpus, RequestMemory, QDate) of all
// rows and of the last tenth by QDate as batches (ScanColumns), three
// (Owner, RequestCpus, QDate) of all rows and of the tenth as projected
// records (QueryProject, whose converted rows are projected from columns),
// each beside our row path (every matching record rebuilt whole and the
// names read from it; once more for the tenth under a filter the columns
// leave open), and the threshold of QDate for k = 100, all at one
// thread. DuckDB reads the same columns as data chunks and runs
// ORDER BY QDate DESC LIMIT 100 at one thread; PostgreSQL (typed columns,
// an index on QDate, analyzed, no parallel worker) sends them by binary COPY
// and runs the same ORDER BY.
//
// Usage: colexport_bench [--records=N] [--reps=R] [--no-pg]
// Prints medians over R runs with the load average; ours and PostgreSQL run
// interleaved, DuckDB its repetitions after, in its own process.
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
#include "rovel/collections/colexec/col_export.h"
#include "rovel/collections/colexec/col_topk.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

using namespace rovel::collections;

namespace {

// Rows and bytes of a binary COPY out.
std::int64_t pgCopyOut(bench::PgServer& pg, const std::string& sql) {
  PGresult* r = PQexec(pg.conn(), ("COPY (" + sql + ") TO STDOUT (FORMAT binary)").c_str());
  const bool out = PQresultStatus(r) == PGRES_COPY_OUT;
  PQclear(r);
  if (!out) return -1;
  std::int64_t rows = 0;
  char* buf = nullptr;
  int n;
  while ((n = PQgetCopyData(pg.conn(), &buf, 0)) > 0) {
    rows++;
    PQfreemem(buf);
  }
  while ((r = PQgetResult(pg.conn())) != nullptr) PQclear(r);
  return rows - 1;  // the header rides with the first row, the trailer comes alone
}

std::int64_t pgRows(bench::PgServer& pg, const std::string& sql) {
  PGresult* r = PQexec(pg.conn(), sql.c_str());
  std::int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
  PQclear(r);
  return n;
}

// The row path: every matching record rebuilt whole, the names read from it.
std::int64_t wholeRows(const Collection& c, const std::shared_ptr<const rovel::vm::Query>& q, const NameList& names) {
  ScanPlan plan;
  plan.query = q;
  wireScope scope(&c.evalCtx(false));
  std::vector<rovel::Value> row(names.size());
  std::int64_t rows = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    scanShard(
        c, i,
        [&](std::string_view, std::string_view rec) {
          scope.dict = nullptr;
          projectInto(scope, rec, names, row);
          rows++;
          return true;
        },
        plan);
  }
  return rows;
}

double readMs(const std::string& bytes) {
  std::uint64_t s = 0;
  const double ms = bench::timeMs([&] {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + i, 8);
      s += v;
    }
  });
  if (s == 42) std::printf(" ");
  return ms;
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
  // The data lies under $TMPDIR (else /tmp).
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/colexport_benchXXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  Options o;
  o.Dir = dir + "/store";
  o.SegmentSize = 4 << 20;
  o.Shards = 2;
  o.QueryParallelism = 1;  // one thread throughout
  auto opened = Open(o);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Collection> c = std::move(*opened);
  bench::PgServer pg("colexport_bench");
  bool havePg = wantPg && pg.start() &&
                pg.exec("CREATE TABLE jobs (Owner text, ClusterId bigint, ProcId int, JobStatus int, "
                        "RequestCpus int, RequestMemory int, RequestDisk bigint, Cmd text, ExitCode int, "
                        "QDate bigint, RemoteUserCpu double precision)");
  if (!bench::loadJobs(*c, dir, records, true, pg, havePg)) return 1;
  const std::int64_t qdate = 1700000000 + 3 * (records / 10 * 9);
  const std::string where = " WHERE QDate >= " + std::to_string(qdate);
  havePg = havePg && pg.exec("CREATE INDEX ON jobs (QDate)") && pg.exec("VACUUM ANALYZE jobs") &&
           pg.exec("SET max_parallel_workers_per_gather = 0");
  if (wantPg && !havePg) std::printf("postgres: not run\n");
  if (!c->syncAll() || !c->BuildAndEnableSchemaScan(4096, 4)) {
    std::fprintf(stderr, "columnar mode not enabled\n");
    return 1;
  }
  while (c->ColumnarizeSealed() > 0) {
  }
  const auto rep = c->SchemaScanReport();
  std::printf("records: %lld; %lld sealed segments, %lld converted; load average %.1f\n",
              static_cast<long long>(records), static_cast<long long>(rep.SealedSegments),
              static_cast<long long>(rep.ColumnarSegments), bench::loadAverage());

  const NameList names = {"Owner", "RequestCpus", "RequestMemory", "QDate"};
  auto all = rovel::vm::Parse("true");
  auto tenth = rovel::vm::Parse("QDate >= " + std::to_string(qdate));
  if (!all || !tenth) return 1;
  const std::string cols = "SELECT Owner, RequestCpus, RequestMemory, QDate FROM jobs";
  struct cell {
    const char* name;
    std::vector<double> ours, row, pg;
    std::int64_t oursRows = 0, rowRows = 0, pgRows = 0;
    bool declined = false;
  };
  const NameList three = {"Owner", "RequestCpus", "QDate"};
  const std::string cols3 = "SELECT Owner, RequestCpus, QDate FROM jobs";
  cell cells[7] = {{"batches_all", {}, {}, {}},   {"batches_tenth", {}, {}, {}},
                   {"projected_all", {}, {}, {}}, {"projected_tenth", {}, {}, {}},
                   {"topk", {}, {}, {}},          {"topk_cutoff", {}, {}, {}},
                   {"projected_open", {}, {}, {}}};
  // The tenth again, with a conjunct on an attribute no row writes: the
  // columns reject the other nine tenths but leave the tenth open, so its
  // rows are judged on their projections.
  auto open = rovel::vm::Parse("QDate >= " + std::to_string(qdate) + " && Hold =?= undefined");
  if (!open) return 1;
  std::int64_t projectedRecords = 0;
  ScanStats openStats;
  ColumnScanStats tenthStats;
  double threshold = 0;
  for (int r = 0; r < reps; r++) {
    for (int k = 0; k < 2; k++) {
      cell& cl = cells[k];
      const auto& q = k == 0 ? *all : *tenth;
      cl.ours.push_back(bench::timeMs([&] {
        std::int64_t rows = 0;
        std::uint64_t sum = 0;
        auto [st, ok] = ScanColumns(*c, q, names, [&](const ColumnBatch& b) {
          rows += b.N;
          for (std::size_t i = 0; i < static_cast<std::size_t>(b.N); i++) sum += b.Cols[3].Num[i];
          return true;
        });
        if (!ok) cl.declined = true;
        if (k == 1) tenthStats = st;
        cl.oursRows = rows + static_cast<std::int64_t>(sum == 1);
      }));
      cl.row.push_back(bench::timeMs([&] { cl.rowRows = wholeRows(*c, q, names); }));
      if (havePg) cl.pg.push_back(bench::timeMs([&] { cl.pgRows = pgCopyOut(pg, cols + (k == 0 ? "" : where)); }));
    }
    for (int k = 0; k < 2; k++) {
      cell& cl = cells[2 + k];
      const auto& q = k == 0 ? *all : *tenth;
      cl.ours.push_back(bench::timeMs([&] {
        std::int64_t rows = 0;
        ScanStats st;
        QueryProjectStats(*c, q, three, &st)([&](const std::vector<rovel::Value>&) {
          rows++;
          return true;
        });
        cl.oursRows = rows;
        if (k == 0) projectedRecords = st.RecordsProjected;
      }));
      cl.row.push_back(bench::timeMs([&] { cl.rowRows = wholeRows(*c, q, three); }));
      if (havePg) cl.pg.push_back(bench::timeMs([&] { cl.pgRows = pgCopyOut(pg, cols3 + (k == 0 ? "" : where)); }));
    }
    {
      cell& cl = cells[6];
      cl.ours.push_back(bench::timeMs([&] {
        std::int64_t rows = 0;
        ScanStats st;
        QueryProjectStats(*c, *open, three, &st)([&](const std::vector<rovel::Value>&) {
          rows++;
          return true;
        });
        cl.oursRows = rows;
        openStats = st;
      }));
      cl.row.push_back(bench::timeMs([&] { cl.rowRows = wholeRows(*c, *open, three); }));
      if (havePg) cl.pg.push_back(bench::timeMs([&] { cl.pgRows = pgCopyOut(pg, cols3 + where); }));
    }
    cell& tk = cells[4];
    tk.ours.push_back(bench::timeMs([&] {
      const TopKBound b = TopKOrderThreshold(*c, nullptr, "QDate", true, 100, nullptr);
      if (!b.ok) tk.declined = true;
      threshold = b.threshold;
      tk.oursRows = b.seen;
    }));
    cell& cut = cells[5];
    cut.ours.push_back(bench::timeMs([&] {
      const TopKBound b = TopKOrderCutoff(*c, nullptr, "QDate", true, 100, nullptr);
      if (!b.ok || b.threshold != threshold) cut.declined = true;
      cut.oursRows = b.seen;
    }));
    if (havePg) {
      tk.pg.push_back(
          bench::timeMs([&] { tk.pgRows = pgRows(pg, "SELECT QDate FROM jobs ORDER BY QDate DESC LIMIT 100"); }));
    }
  }
  if (havePg) pg.stop();
  std::string bytes;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/store")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<double> bw;
  for (int r = 0; r < reps; r++) bw.push_back(readMs(bytes));
  const double bwMs = bench::median(bw);
  std::printf("streaming read of the store's %.1f MB on 1 thread: %.2f ms (%.2f GB/s)\n", bytes.size() / 1e6, bwMs,
              bytes.size() / bwMs / 1e6);

  std::string json;
  const std::string args = dir + "/jobs.csv " + dir + "/jobs.duckdb " + std::to_string(reps) + " " +
                           std::to_string(qdate);
  const bool duck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "colexport_duckdb.mjs", dir, args, &json);
  if (!duck) std::printf("duckdb: not run (%s)\n", json.empty() ? "node or @duckdb/node-api missing" : json.c_str());
  std::printf("%-14s | %9s %9s | %9s %7s | %9s %7s | %9s %7s\n", "case", "ours ms", "rows", "row ms", "row/us",
              "duckdb ms", "duck/us", "pg ms", "pg/us");
  for (const cell& cl : cells) {
    const double o = bench::median(cl.ours);
    std::printf("%-14s | %9.2f %9lld |", cl.name, o, static_cast<long long>(cl.oursRows));
    if (!cl.row.empty()) {
      std::printf(" %9.2f %7.2f |", bench::median(cl.row), bench::median(cl.row) / o);
    } else {
      std::printf(" %9s %7s |", "-", "-");
    }
    const std::string dk = std::string(cl.name) == "topk_cutoff" ? "topk" : cl.name;
    const double d = duck ? bench::duckMs(json, dk) : -1;
    if (d > 0) {
      std::printf(" %9.2f %7.2f |", d, d / o);
    } else {
      std::printf(" %9s %7s |", "-", "-");
    }
    const std::vector<double>& pgMs = std::string(cl.name) == "topk_cutoff" ? cells[4].pg : cl.pg;
    if (havePg && !pgMs.empty()) std::printf(" %9.2f %7.2f", bench::median(pgMs), bench::median(pgMs) / o);
    if (cl.declined) std::printf(" DECLINED");
    if (!cl.row.empty() && cl.rowRows != cl.oursRows) std::printf(" (row path %lld rows)", static_cast<long long>(cl.rowRows));
    if (havePg && cl.pgRows >= 0) std::printf(" (pg %lld rows)", static_cast<long long>(cl.pgRows));
    std::printf("\n");
  }
  std::printf("threshold of QDate, k = 100: %.0f (rows: values seen)\n", threshold);
  std::printf("projected_all: %lld records projected from columns\n", static_cast<long long>(projectedRecords));
  std::printf("projected_open: %lld judged on projections, %lld projected, %lld rebuilt whole\n",
              static_cast<long long>(openStats.RecordsNarrowMatched), static_cast<long long>(openStats.RecordsProjected),
              static_cast<long long>(openStats.RecordsReassembled));
  std::printf("tenth: %lld vector, %lld scope, %lld churn, %lld pruned, %lld empty blocks; %lld row windows, %lld "
              "pruned windows, %lld record reads\n",
              static_cast<long long>(tenthStats.VectorBlocks), static_cast<long long>(tenthStats.ScopeBlocks),
              static_cast<long long>(tenthStats.ChurnBlocks), static_cast<long long>(tenthStats.PrunedBlocks),
              static_cast<long long>(tenthStats.EmptyBlocks), static_cast<long long>(tenthStats.RowWindows),
              static_cast<long long>(tenthStats.PrunedSegs), static_cast<long long>(tenthStats.RecordReads));
  if (duck) std::printf("duckdb: %s", json.c_str());
  std::printf("load average %.1f before, %.1f after\n", loadBefore, bench::loadAverage());
  std::error_code ec;
  c.reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
