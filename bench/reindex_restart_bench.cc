// Restart to the first indexed answer and a full reindex of a directory
// store, beside PostgreSQL 15 in the same run.
//
// Both sides hold the same job-like records (16 shards here; one table with a
// primary key there) with four indexes: Owner and State (categorical), Cpus
// and QDate (numeric); PostgreSQL gets a B-tree on each.
// - restart: ours closes the store, opens it and answers Owner == "user17"
//   from the segments' indexes (mapped sidecars where sealed); PostgreSQL
//   restarts with `pg_ctl restart -m fast`, reconnects and answers
//   `SELECT count(*) FROM jobs WHERE owner = 'user17'` (an index scan).
// - reindex: ours rebuilds every segment's indexes and sidecars (the
//   definition alternates between the four indexes and the four plus one
//   more categorical index no record holds, so every sidecar is stale);
//   PostgreSQL runs `REINDEX TABLE jobs`.
// Rounds (default 5) interleave the sides, alternating which goes first;
// each figure is the median. Flags: --records=N (default 1,000,000),
// --rounds=N, --dir=PATH (where the store goes; default under /tmp),
// --ours-only (no PostgreSQL: for profiling our side), --reuse (keep the store
// under --dir between runs: an existing one is not loaded again),
// --restart-only (no reindex rounds).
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

#include "pg_server.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

namespace {

namespace col = rovel::collections;
using clk = std::chrono::steady_clock;

const char* const kState[] = {"Idle", "Running", "Held", "Completed", "Removed"};

std::string recordText(std::size_t i, std::mt19937_64& rng) {
  return "[Owner = \"user" + std::to_string(rng() % 500) + "\"; State = \"" + kState[rng() % 5] +
         "\"; Cpus = " + std::to_string(1 + rng() % 64) + "; QDate = " + std::to_string(1700000000 + i) +
         "; Cmd = \"/home/submit01.example.org/bin/job" + std::to_string(i % 1000) + "\"]";
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::median;

col::Options storeOptions(const std::string& dir) {
  col::Options o;
  o.Shards = 16;
  o.Dir = dir;
  o.CategoricalAttrs = {"Owner", "State"};
  o.ValueAttrs = {"Cpus", "QDate"};
  return o;
}

// Records matching Owner == "user17" counted from the segments' indexes:
// the store's foreground catch-up first, as a read runs it before planning,
// then an index built here for any segment still without one.
std::uint64_t indexedAnswer(col::Collection& c) {
  c.catchUpIndexes();
  col::usableProbe p;
  p.attrID = *c.spec()->resolveIndexed(&c.internTable(), "Owner");
  p.cat = true;
  p.op = "==";
  p.svals = {"user17"};
  const col::probeList l = {p};
  std::uint64_t n = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    col::PinnedSegments pinned = c.shard(s).pinWithRecords([](const col::Segment&) { return true; });
    for (const auto& seg : pinned.segments()) {
      std::shared_ptr<const col::readIndex> idx = seg->idx.load();
      if (!idx || idx->coveredUpto() < seg->used())
        idx = col::buildSegIndex(*seg, static_cast<std::uint32_t>(seg->used()), *c.spec(), nullptr, false);
      if (auto b = idx->candidateOffsets(l)) n += b->cardinality();
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 1'000'000;
  int rounds = 5;
  std::string dir;
  bool oursOnly = false;
  bool reuse = false;
  bool restartOnly = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--ours-only") == 0) oursOnly = true;
    if (std::strcmp(argv[i], "--reuse") == 0) reuse = true;
    if (std::strcmp(argv[i], "--restart-only") == 0) restartOnly = true;
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::max<std::size_t>(1000, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
  }
  if (dir.empty()) {
    std::string tmpl = "/tmp/reindex_restart_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  const std::string storeDir = dir + "/store";
  const bool reused = reuse && std::filesystem::exists(storeDir);
  if (!reused) std::filesystem::remove_all(storeDir);

  // The data, written once to both sides.
  std::mt19937_64 rng(20261228);
  std::vector<std::string> texts;
  texts.reserve(records);
  if (!reused)
    for (std::size_t i = 0; i < records; i++) texts.push_back(recordText(i, rng));
  auto t0 = clk::now();
  if (!reused) {
    auto c = col::Open(storeOptions(storeDir));
    if (!c) {
      std::fprintf(stderr, "open: %s\n", c.error().message().c_str());
      return 1;
    }
    // Transactions of 1,000 records: one commit each, not one per record.
    for (std::size_t i = 0; i < records; i += 1000) {
      auto t = (*c)->Begin();
      const std::size_t end = std::min(records, i + 1000);
      for (std::size_t j = i; j < end; j++) {
        auto ad = rovel::parser::ParseRovel(texts[j]);
        if (!ad) return 1;
        t->Put("job" + std::to_string(j), *ad);
      }
      if (t->Commit().Committed != static_cast<std::int64_t>(end - i)) return 1;
    }
    if (!(*c)->syncAll()) return 1;
    (void)(*c)->Reindex();
    if (!(*c)->Close()) return 1;
  }
  std::printf("loaded %zu records into the store in %.0f ms\n", records, ms(clk::now() - t0));

  bench::PgServer pg("reindex_restart_bench");
  bool pgUp = !oursOnly && pg.start();
  if (pgUp) {
    pgUp = pg.exec(
               "CREATE TABLE jobs (key text PRIMARY KEY, owner text, state text, cpus integer, qdate bigint, cmd "
               "text)");
    std::string lines;
    std::mt19937_64 again(20261228);
    for (std::size_t i = 0; i < records && pgUp; i++) {
      lines += "job" + std::to_string(i) + "\tuser" + std::to_string(again() % 500) + "\t" + kState[again() % 5] + "\t" +
               std::to_string(1 + again() % 64) + "\t" + std::to_string(1700000000 + i) +
               "\t/home/submit01.example.org/bin/job" + std::to_string(i % 1000) + "\n";
      if (lines.size() > (32 << 20) || i + 1 == records) {
        pgUp = pg.copy("jobs", lines);
        lines.clear();
      }
    }
    pgUp = pgUp && pg.exec("CREATE INDEX ON jobs (owner)") && pg.exec("CREATE INDEX ON jobs (state)") &&
           pg.exec("CREATE INDEX ON jobs (cpus)") && pg.exec("CREATE INDEX ON jobs (qdate)") &&
           pg.exec("VACUUM ANALYZE jobs") && pg.exec("CHECKPOINT");
  }
  const std::string pgQuery = "SELECT count(*) FROM jobs WHERE owner = 'user17'";

  std::vector<double> oursRestart, pgRestart, oursReindex, pgReindex, oursClose, oursOpen;
  int fromSnapshot = 0;  // shards the last timed open loaded from their directory snapshot
  std::uint64_t oursAnswer = 0;
  std::int64_t pgAnswer = -1;
  for (int r = 0; r < rounds; r++) {
    for (int side = 0; side < 2; side++) {
      const bool ours = (side == 0) == (r % 2 == 0);
      if (ours) {
        // Restart: the close is timed with the open, as pg_ctl restart's
        // shutdown is.
        auto c = col::Open(storeOptions(storeDir));
        if (!c) return 1;
        auto s = clk::now();
        if (!(*c)->Close()) return 1;
        const auto closed = clk::now();
        col::OpenReport rep;
        c = col::Open(storeOptions(storeDir), base::PosixFs(), &rep);
        if (!c) return 1;
        fromSnapshot = 0;
        for (const auto& sh : rep.shards) fromSnapshot += sh.dirRebuilt ? 0 : 1;
        const auto opened = clk::now();
        oursAnswer = indexedAnswer(**c);
        oursRestart.push_back(ms(clk::now() - s));
        oursClose.push_back(ms(closed - s));
        oursOpen.push_back(ms(opened - closed));
        // Reindex: every sidecar is stale under the other definition.
        if (restartOnly) {
          if (!(*c)->Close()) return 1;
          continue;
        }
        const bool extra = r % 2 == 0;
        (void)(*c)->setIndexedAttrs(extra ? col::NameList{"Owner", "State", "Nobody"} : col::NameList{"Owner", "State"},
                                    {"Cpus", "QDate"});
        s = clk::now();
        const auto res = (*c)->ReindexAll();
        oursReindex.push_back(ms(clk::now() - s));
        if (res.Failed != 0) std::fprintf(stderr, "reindex: %lld failed\n", static_cast<long long>(res.Failed));
        if (!(*c)->Close()) return 1;
      } else if (pgUp) {
        auto s = clk::now();
        pgUp = pg.restart();
        pgAnswer = pgUp ? pg.count(pgQuery) : -1;
        pgRestart.push_back(ms(clk::now() - s));
        s = clk::now();
        pgUp = pgUp && pg.exec("REINDEX TABLE jobs");
        pgReindex.push_back(ms(clk::now() - s));
      }
    }
  }
  std::printf("answers: ours %llu, PostgreSQL %lld\n", static_cast<unsigned long long>(oursAnswer),
              static_cast<long long>(pgAnswer));
  auto report = [&](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = median(a), mb = median(b);
    if (b.empty()) {
      std::printf("%s: ours %.1f ms (median of %zu); PostgreSQL not measured\n", what, ma, a.size());
      return;
    }
    std::printf("%s: ours %.1f ms, PostgreSQL %.1f ms (medians of %zu and %zu): ours/PostgreSQL %.2fx\n", what, ma,
                mb, a.size(), b.size(), ma / mb);
  };
  report("restart to the first indexed answer", oursRestart, pgRestart);
  std::printf("  of which ours: close %.1f ms, open %.1f ms (medians); %d of 16 shards opened from their snapshot\n",
              median(oursClose), median(oursOpen), fromSnapshot);
  report("full reindex", oursReindex, pgReindex);
  if (!reuse) std::filesystem::remove_all(storeDir);
  return 0;
}
