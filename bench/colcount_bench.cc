// Columnar counts against our row scan, DuckDB and the memory bandwidth:
// job-like records (bench/columnar_jobs.h) in a table whose sealed segments
// are converted to columns, counted with CountConstraint for a conjunction,
// a disjunction, an absent attribute and a query the vector engine cannot
// take (served by the column scope); the same table's row scan with the
// columns unused (no column prefilter), DuckDB on one thread over a table of
// the same rows, and a one-thread streaming read of the table's column
// bytes for the bandwidth.
//
// Usage: colcount_bench [--records=N] [--reps=R]
// Prints medians over R interleaved runs with the load average; DuckDB is
// skipped with a note when node or the package is missing.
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
};
const countCase kCases[] = {
    {"and", "Owner == \"alice\" && RequestCpus >= 8"},
    {"or", "Owner == \"bob\" || RequestMemory > 60000"},
    {"absent", "isUndefined(ExitCode)"},
    // TARGET is undefined in a count, so this is the DuckDB query's count;
    // the scoped reference keeps the vector engine out.
    {"scoped", "TARGET.RequestCpus =?= undefined && RequestCpus > 4 && regexp(\"step1\", Cmd)"},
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
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::atoll(argv[i] + 10);
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::atoi(argv[i] + 7);
  }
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
  bench::jobCorpus corpus(42);
  {
    std::ofstream csv(dir + "/jobs.csv");
    csv << bench::jobRow::csvHeader();
    for (std::int64_t i = 0; i < records; i++) {
      const bench::jobRow r = corpus.next(i);
      csv << r.csvLine();
      auto ad = rovel::parser::ParseRovel(r.recordText());
      if (!ad || !c->Put("job" + std::to_string(i), *ad)) {
        std::fprintf(stderr, "put failed\n");
        return 1;
      }
    }
  }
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

  std::vector<std::vector<double>> ours(std::size(kCases)), rows(std::size(kCases));
  std::vector<std::int64_t> oursN(std::size(kCases)), rowsN(std::size(kCases));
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
    }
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
    std::printf("\n");
  }
  if (duck) std::printf("duckdb: %s", json.c_str());
  std::printf("load average %.1f\n", bench::loadAverage());
  std::error_code ec;
  c.reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
