// The indexed read of an aged table: a directory store of job records with a
// value index on ClusterId, read by `ClusterId == 777` through the store's
// query path (the foreground catch-up, the planner, the indexed shard scans)
// fresh and after each step that ages it: updates committed in small
// transactions, a restart, a compaction, a columnar conversion and another
// restart. Each stage prints how many sealed segments have no index on the
// attribute (what EXPLAIN reports as scanned in full), the records the
// query visited, and the median time of the query over the reads.
//   --records=N (default 200,000)   --updates=N (default records/4)
//   --reads=N (default 15)   --dir=PATH (default under /tmp)
//   --index-after-load: the index is built by a reindex after the load (as
//   one added to a loaded table is) instead of existing before it
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/match/query_explain.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

namespace {

namespace col = rovel::collections;
using clk = std::chrono::steady_clock;

constexpr int kClusters = 2000;

std::string recordText(std::size_t i, int cluster, std::uint64_t r) {
  return "[Owner = \"user" + std::to_string(r % 500) + "\"; ClusterId = " + std::to_string(cluster) +
         "; Cpus = " + std::to_string(1 + r % 64) + "; QDate = " + std::to_string(1700000000 + i) +
         "; Cmd = \"/home/submit01.example.org/bin/job" + std::to_string(i % 1000) + "\"]";
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

col::Options storeOptions(const std::string& dir) {
  col::Options o;
  o.Shards = 16;
  o.SegmentSize = 1 << 20;
  o.Dir = dir;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"ClusterId"};
  return o;
}

std::unique_ptr<col::Collection> open(const std::string& dir) {
  auto c = col::Open(storeOptions(dir));
  if (!c) {
    std::fprintf(stderr, "open: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  col::installIndexPlanner(**c);
  return std::move(*c);
}

void stage(const char* name, col::Collection& c, const rovel::vm::QueryPtr& q, int reads) {
  std::vector<double> t;
  std::size_t n = 0;
  for (int i = 0; i < reads; i++) {
    const auto s = clk::now();
    n = 0;
    col::Query(c, q)([&](const rovel::ast::RovelPtr&) {
      n++;
      return true;
    });
    t.push_back(ms(clk::now() - s));
  }
  const col::QueryExplain ex = col::ExplainQuery(c, q);
  std::printf("%-28s unindexed segments %3lld of %3lld, est. visited %8lld, %6zu rows, first %8.2f ms, median %8.2f ms\n",
              name, static_cast<long long>(ex.UnindexedSegments),
              static_cast<long long>(ex.IndexSegments + ex.IndexSkippedSegments + ex.UnindexedSegments +
                                     ex.ZonePrunedSegments),
              static_cast<long long>(ex.EstVisited), n, t.front(), bench::median(t));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 200'000;
  std::size_t updates = 0;
  int reads = 15;
  bool afterLoad = false;
  std::string dir;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::max<std::size_t>(1000, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--updates=", 10) == 0) updates = std::strtoull(argv[i] + 10, nullptr, 10);
    if (std::strncmp(argv[i], "--reads=", 8) == 0) reads = std::max(1, std::atoi(argv[i] + 8));
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
    if (std::strcmp(argv[i], "--index-after-load") == 0) afterLoad = true;
  }
  if (updates == 0) updates = records / 4;
  if (dir.empty()) {
    std::string tmpl = "/tmp/aged_index_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  const std::string storeDir = dir + "/store";
  std::filesystem::remove_all(storeDir);
  auto q = rovel::vm::Parse("ClusterId == 777");
  if (!q) return 1;

  std::mt19937_64 rng(20261231);
  auto c = open(storeDir);
  // The index exists before the load, as a table created with it has.
  if (!afterLoad) (void)c->Reindex();
  const auto t0 = clk::now();
  for (std::size_t i = 0; i < records; i += 1000) {
    auto t = c->Begin();
    const std::size_t end = std::min(records, i + 1000);
    for (std::size_t j = i; j < end; j++) {
      auto ad = rovel::parser::ParseRovel(recordText(j, static_cast<int>(j % kClusters), rng()));
      if (!ad) return 1;
      t->Put("job" + std::to_string(j), *ad);
    }
    if (t->Commit().Committed != static_cast<std::int64_t>(end - i)) return 1;
  }
  if (!c->syncAll()) return 1;
  if (afterLoad) (void)c->Reindex();
  std::printf("loaded %zu records in %.0f ms\n", records, ms(clk::now() - t0));
  stage("fresh", *c, *q, reads);

  // Updates of random records, ten to a transaction, each moving a record
  // to another cluster.
  for (std::size_t u = 0; u < updates; u += 10) {
    auto t = c->Begin();
    for (std::size_t k = 0; k < 10; k++) {
      const std::size_t j = rng() % records;
      auto ad = rovel::parser::ParseRovel(recordText(j, static_cast<int>(rng() % kClusters), rng()));
      if (!ad) return 1;
      t->Put("job" + std::to_string(j), *ad);
    }
    (void)t->Commit();
  }
  if (!c->syncAll()) return 1;
  stage("after updates", *c, *q, reads);

  if (!c->Close()) return 1;
  c = open(storeDir);
  stage("after restart", *c, *q, reads);

  (void)c->Compact();
  stage("after compaction", *c, *q, reads);

  (void)c->BuildAndEnableSchemaScan(4096, 2);
  stage("after columnar conversion", *c, *q, reads);

  if (!c->Close()) return 1;
  c = open(storeDir);
  stage("after second restart", *c, *q, reads);
  if (!c->Close()) return 1;
  c.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
