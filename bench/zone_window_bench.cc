// Counting the records of a time window in an append-only table whose
// sealed segments carry zone maps: 5,000,000 records of about 200 bytes with
// a rising time attribute T, in 8 MiB segments of one shard, counted over
// windows of 0.01%, 0.1%, 1% and 10% of the records through the store's
// query scan (leading segments cut by the zone prefix, the others skipped by
// their zone maps, the rest read). Beside it in the same run: PostgreSQL 15
// counting the same rows with a BRIN index on t and, in a second table, with
// a B-tree on t (both vacuumed and analysed, prepared statements), and SQLite
// counting with a B-tree on t (in memory). prune_ns is the cost of the zone
// test of one sealed segment. `--records=N` sets a smaller count.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "sqlite_count.h"

namespace {

namespace col = rovel::collections;
namespace ast = rovel::ast;

// Not a constant because --records can replace it. Main does so before Data() runs; the load,
// Window and Expected all read it, so it must not change afterwards.
size_t gRecords = 5'000'000;
constexpr size_t kChunk = 10'000;
constexpr std::int64_t kT0 = 1'700'000'000'000;  // T of the first record, milliseconds
constexpr std::int64_t kStep = 10;               // T rises by this much per record
// Fractions of gRecords, paired by index with the labels below. Of 5,000,000 records they select
// 500, 5,000, 50,000 and 500,000.
const double kWidths[] = {0.0001, 0.001, 0.01, 0.1};
const char* const kWidthNames[] = {"0.01%", "0.1%", "1%", "10%"};

// The same rows in three databases, built once by Data() and shared by the benchmarks. pgOK turns
// false at the first PostgreSQL step that fails; the PostgreSQL benchmarks then report an error
// while the others still run.
struct Fixture {
  std::unique_ptr<col::Collection> store;
  sqlite3* lite = nullptr;
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
  std::uint64_t storedBytes = 0;
  std::size_t segments = 0;
};

// Filler of exactly 120 characters that depends on i alone, so separate calls give every database
// the same text. For i = 0 the prefix has 20 characters and the fill starts at 'a' + 20, which is
// 'u', then runs on through the alphabet.
std::string Pad(size_t i) {
  std::string s = "submit" + std::to_string(i % 997) + ".example.org/";
  while (s.size() < 120) s += static_cast<char>('a' + (i * 7 + s.size()) % 26);
  return s;
}

// Builds the record's tree directly, with no text to parse. Data() repeats these formulas for the
// SQL rows, so a change to an attribute here has to be made there too.
ast::RovelPtr Record(size_t i) {
  auto attr = [](const char* n, ast::ExprPtr v) { return std::make_shared<ast::AttributeAssignment>(n, std::move(v)); };
  std::vector<ast::AssignmentPtr> a;
  a.push_back(attr("T", std::make_shared<ast::IntegerLiteral>(kT0 + static_cast<std::int64_t>(i) * kStep)));
  a.push_back(attr("Owner", std::make_shared<ast::StringLiteral>("user" + std::to_string(i % 211))));
  a.push_back(attr("Cluster", std::make_shared<ast::IntegerLiteral>(static_cast<std::int64_t>(i % 512))));
  a.push_back(attr("Status", std::make_shared<ast::IntegerLiteral>(static_cast<std::int64_t>(i % 7))));
  a.push_back(attr("Pad", std::make_shared<ast::StringLiteral>(Pad(i))));
  return std::make_shared<ast::Rovel>(std::move(a));
}

// The half-open range [lo, hi) of T for a window that starts 45% into the records and holds at
// least one. For 5,000,000 records and width 0.001, first is 2,250,000 and len 5,000, giving
// 1,700,022,500,000 to 1,700,022,550,000. The widest window, 10%, ends at 55%, inside the table.
std::pair<std::int64_t, std::int64_t> Window(double width) {
  const auto n = static_cast<std::int64_t>(gRecords);
  const std::int64_t first = n * 45 / 100;
  const auto len = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(n) * width));
  return {kT0 + first * kStep, kT0 + (first + len) * kStep};
}

void LiteExec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Loads all three databases on the first call and returns the same fixture afterwards. Rows go in
// by rising T, and the SQL indexes are built only after the last row.
Fixture& Data() {
  static Fixture* f = [] {
    auto* d = new Fixture;
    col::Options o;
    // With a single shard, shard 0 holds the whole table, which is why the benchmarks scan and
    // snapshot only that one.
    o.Shards = 1;
    o.AppendOnly = true;
    o.SegmentSize = 8 << 20;
    o.ZoneAttrs = {"T"};
    o.QueryParallelism = 1;
    auto c = col::Collection::New(o);
    if (!c) std::abort();
    d->store = std::move(*c);
    d->store->setInlineForOpen(true);
    d->store->installHotNames({"T"});

    sqlite3_open(":memory:", &d->lite);
    // The BEGIN keeps all the inserts in one transaction, ended by the COMMIT after the loop;
    // otherwise SQLite would commit each row separately.
    LiteExec(d->lite, "CREATE TABLE r(t INTEGER, owner TEXT, cluster INTEGER, status INTEGER, pad TEXT); BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d->lite, "INSERT INTO r VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr);

    d->pg = std::make_unique<bench::PgServer>("zone_window_bench");
    // Two tables with the same rows, each given one index later, so the planner cannot answer the
    // BRIN query from the B-tree or the reverse.
    d->pgOK = d->pg->start() &&
              d->pg->exec("CREATE TABLE rb(t bigint, owner text, cluster int, status int, pad text)") &&
              d->pg->exec("CREATE TABLE rt(t bigint, owner text, cluster int, status int, pad text)");
    std::string copy;
    for (size_t base = 0; base < gRecords; base += kChunk) {
      std::vector<col::AdUpdate> ads;
      ads.reserve(kChunk);
      for (size_t i = base; i < std::min(gRecords, base + kChunk); i++) {
        ads.push_back({"r" + std::to_string(i), Record(i)});
        const std::int64_t t = kT0 + static_cast<std::int64_t>(i) * kStep;
        const std::string owner = "user" + std::to_string(i % 211), pad = Pad(i);
        sqlite3_bind_int64(ins, 1, t);
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on owner
        // and pad, which end with this iteration.
        sqlite3_bind_text(ins, 2, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 3, static_cast<std::int64_t>(i % 512));
        sqlite3_bind_int64(ins, 4, static_cast<std::int64_t>(i % 7));
        sqlite3_bind_text(ins, 5, pad.data(), static_cast<int>(pad.size()), SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        // One row in COPY's text form, tabs between columns and a newline at the end. The
        // generated values contain no tab, newline or backslash, so nothing needs escaping.
        copy += std::to_string(t) + "\t" + owner + "\t" + std::to_string(i % 512) + "\t" + std::to_string(i % 7) +
                "\t" + pad + "\n";
      }
      if (!d->store->Update(ads)) std::abort();
      // Rows are sent in batches of over 64 MiB, some 460,000 rows, and the last chunk sends
      // whatever remains. The same buffer goes to both tables.
      if (d->pgOK && (copy.size() > (64 << 20) || base + kChunk >= gRecords)) {
        d->pgOK = d->pg->copy("rb", copy) && d->pg->copy("rt", copy);
        copy.clear();
      }
    }
    sqlite3_finalize(ins);
    LiteExec(d->lite, "COMMIT; CREATE INDEX r_t ON r(t); ANALYZE");
    if (d->pgOK) {
      // VACUUM cannot run inside a transaction block, hence one exec per statement. It also marks
      // pages all-visible, which lets the B-tree count be answered from the index without visiting
      // the table.
      d->pgOK = d->pg->exec("CREATE INDEX rb_t ON rb USING brin(t)") && d->pg->exec("CREATE INDEX rt_t ON rt(t)") &&
                d->pg->exec("VACUUM ANALYZE rb") && d->pg->exec("VACUUM ANALYZE rt");
    }
    // Taken after the last Update, so the segment count and the used bytes cover the whole load.
    // The count includes a window that is still active.
    auto snap = d->store->shard(0).snapshot();
    d->segments = snap.windows.size();
    for (const col::SegWindow& w : snap.windows) d->storedBytes += w.used;
    std::fprintf(stderr, "zone_window_bench: %zu records, %.1f stored bytes each, %zu segments\n", gRecords,
                 static_cast<double>(d->storedBytes) / static_cast<double>(gRecords), d->segments);
    return d;
  }();
  return *f;
}

std::string WindowQuery(double width) {
  auto [lo, hi] = Window(width);
  return "T >= " + std::to_string(lo) + " && T < " + std::to_string(hi);
}

// The count each database must return. lo falls exactly on a record's T and records lie kStep
// apart, so the 50,000 ms window of the 0.1% case holds 5,000 of them.
std::int64_t Expected(double width) {
  auto [lo, hi] = Window(width);
  return (hi - lo) / kStep;
}

// Parsing is done once, outside the timed loop. The count and the statistics are cleared in each
// iteration, so the counters describe a single scan, the last, and not a total over the run.
void BM_Velmar(benchmark::State& state, double width) {
  Fixture& d = Data();
  auto q = rovel::vm::Parse(WindowQuery(width));
  if (!q) {
    state.SkipWithError("query does not parse");
    return;
  }
  std::int64_t n = 0;
  col::ScanStats stats;
  for (auto _ : state) {
    n = 0;
    stats = col::ScanStats{};
    col::scanShard(*d.store, 0, [&](std::string_view, std::string_view) {
      n++;
      return true;
    }, col::ScanPlan{*q, false, &stats});
    benchmark::DoNotOptimize(n);
  }
  if (n != Expected(width)) state.SkipWithError("wrong count");
  state.counters["matched"] = static_cast<double>(n);
  state.counters["segs_read"] = static_cast<double>(stats.SegmentsScanned);
  state.counters["segs_pruned"] = static_cast<double>(stats.SegmentsPruned);
}

void BM_Pg(benchmark::State& state, double width, const char* table) {
  Fixture& d = Data();
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  const std::string name = std::string("c_") + table;
  // The null type list leaves the server to infer the parameter types from the comparison with t.
  // Values travel as text in both directions, hence the decimal strings and atoll.
  PGresult* p = PQprepare(d.pg->conn(), name.c_str(),
                          ("SELECT count(*) FROM " + std::string(table) + " WHERE t >= $1 AND t < $2").c_str(), 2,
                          nullptr);
  PQclear(p);
  auto [lo, hi] = Window(width);
  const std::string los = std::to_string(lo), his = std::to_string(hi);
  const char* params[] = {los.c_str(), his.c_str()};
  std::int64_t n = 0;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(d.pg->conn(), name.c_str(), 2, params, nullptr, nullptr, 0);
    // A failed execution gives -1, which no window expects, so the check after the loop reports
    // it.
    n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    benchmark::DoNotOptimize(n);
  }
  // The connection is shared and the name depends only on the table, so the statement must go
  // before the next run or width prepares it again.
  PQclear(PQexec(d.pg->conn(), ("DEALLOCATE " + name).c_str()));
  if (n != Expected(width)) state.SkipWithError("wrong count");
}

void BM_SQLite(benchmark::State& state, double width) {
  Fixture& d = Data();
  auto [lo, hi] = Window(width);
  const std::string sql =
      "SELECT count(*) FROM r WHERE t >= " + std::to_string(lo) + " AND t < " + std::to_string(hi);
  auto n = bench::TimeCount(state, d.lite, sql.c_str());
  if (n && *n != Expected(width)) state.SkipWithError("wrong count");
}

// The zone test of every sealed segment's window against a window query,
// per segment.
void BM_PrunePerSegment(benchmark::State& state) {
  Fixture& d = Data();
  auto q = rovel::vm::Parse(WindowQuery(0.001));
  // Scope and snapshot are made once, before the loop, which leaves only the walk over the windows
  // and their zone tests in the measured time.
  auto scope = d.store->queryScope(q->get());
  auto snap = d.store->shard(0).snapshot();
  std::int64_t excluded = 0, tested = 0;
  for (auto _ : state) {
    for (const col::SegWindow& w : snap.windows) {
      if (w.active) continue;
      excluded += d.store->zoneScopeExcludes(scope.get(), w) ? 1 : 0;
      tested++;
    }
    benchmark::DoNotOptimize(excluded);
  }
  // An inverted rate is elapsed seconds divided by the value, so scaling the tests by 1e-9 yields
  // nanoseconds per test: 2,000,000 tests in 0.01 s give 0.01 / 0.002 = 5.
  state.counters["prune_ns"] = benchmark::Counter(static_cast<double>(tested) * 1e-9,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The zone prefix's cut of the same query, per sealed segment it covers.
void BM_PrefixCutPerSegment(benchmark::State& state) {
  Fixture& d = Data();
  auto q = rovel::vm::Parse(WindowQuery(0.001));
  auto scope = d.store->queryScope(q->get());
  std::int64_t skipped = 0, segs = 0;
  for (auto _ : state) {
    // Each iteration takes a fresh zoned snapshot, so its cost is part of the figure. The time is
    // spread over all the fixture's segments, not just the skipped ones.
    col::Collection::ZonedSnapshot z = d.store->snapshotZoned(0, scope.get());
    skipped += z.skipped;
    segs += static_cast<std::int64_t>(d.segments);
    benchmark::DoNotOptimize(skipped);
  }
  state.counters["cut_ns_per_seg"] = benchmark::Counter(static_cast<double>(segs) * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything calls Data(), which sizes the load by gRecords. The remaining
  // arguments go on to RunInterleaved.
  std::vector<char*> rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 100'000);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t k = 0; k < 4; k++) {
    // The lambdas capture w by value because they run from RunInterleaved, after this loop has
    // ended.
    const double w = kWidths[k];
    const std::string sfx = std::string("/") + kWidthNames[k];
    benchmark::RegisterBenchmark(("velmar" + sfx).c_str(), [w](benchmark::State& s) { BM_Velmar(s, w); })
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("pg_brin" + sfx).c_str(), [w](benchmark::State& s) { BM_Pg(s, w, "rb"); })
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("pg_btree" + sfx).c_str(), [w](benchmark::State& s) { BM_Pg(s, w, "rt"); })
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("sqlite_btree" + sfx).c_str(), [w](benchmark::State& s) { BM_SQLite(s, w); })
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    // The names must match the registered ones, so both are built from the same prefix and suffix,
    // as in "velmar/1%" beside "pg_brin/1%".
    pairs.push_back({"velmar" + sfx, "pg_brin" + sfx});
    pairs.push_back({"velmar" + sfx, "pg_btree" + sfx});
    pairs.push_back({"velmar" + sfx, "sqlite_btree" + sfx});
  }
  benchmark::RegisterBenchmark("prune_per_segment", BM_PrunePerSegment)->UseRealTime();
  benchmark::RegisterBenchmark("prefix_cut", BM_PrefixCutPerSegment)->UseRealTime();
  bench::MedianRatios report(pairs);
  return bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), [] { (void)Data(); }, &report);
}
