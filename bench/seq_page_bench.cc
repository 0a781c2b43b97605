// Exporting a table: a 3-attribute projection (Owner, JobStatus,
// RequestMemory) of 2,000,000 generated job records of ten attributes, both
// streamed in one pass and listed in pages of 1,000 rows that resume from
// the previous page's cursor (the sequence-cursor listing), until the table
// is done.
//
// Beside it in the same run, interleaved: PostgreSQL 15, started by the
// benchmark in a temporary directory on a private Unix socket only, with the
// same rows in a typed table whose key is its primary key:
// - the export as `COPY (SELECT owner, jobstatus, requestmemory FROM jobs)
//   TO STDOUT (FORMAT BINARY)`, read through libpq;
// - the pages as keyset pagination, a prepared
//   `SELECT key, owner, jobstatus, requestmemory FROM jobs WHERE key > $1
//   ORDER BY key LIMIT 1000`, each page resuming after the last key.
// rows_per_second is the rate of rows delivered. `--records=N` sets a
// smaller count; without PostgreSQL's programs its rows are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/raw_projected.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/seq_pages.h"
#include "rovel/parser/parser.h"

namespace {

namespace col = rovel::collections;

size_t gRecords = 2'000'000;
constexpr size_t kChunk = 10'000;
constexpr std::int64_t kPage = 1000;
constexpr int kWorkers = 15;
const col::NameList kNames = {"Owner", "JobStatus", "RequestMemory"};

struct Fixture {
  std::unique_ptr<col::Collection> store;
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
};
std::unique_ptr<Fixture> gFixture;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "seq_page_bench: %s\n", what);
  std::exit(1);
}

std::string KeyOf(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "job%09zu", i);
  return buf;
}

void Prepare() {
  // Held by the global at once, so that a failure's exit stops the server.
  gFixture = std::make_unique<Fixture>();
  Fixture* d = gFixture.get();
  col::Options o;
  o.Shards = 16;
  o.QueryParallelism = kWorkers;
  auto c = col::Collection::New(o);
  if (!c) Fail("cannot make the store");
  d->store = std::move(*c);
  d->store->setInlineForOpen(true);
  // The exported attributes in the hot table, as the store's tuning would
  // place attributes that every export reads.
  d->store->installHotNames({"Owner", "JobStatus", "RequestMemory", "MyType", "TargetType"});
  d->pg = std::make_unique<bench::PgServer>("seq_page_bench");
  d->pgOK = d->pg->start() &&
            d->pg->exec("CREATE UNLOGGED TABLE jobs(key text COLLATE \"C\" PRIMARY KEY, "
                        "clusterid bigint, procid bigint, owner text, jobstatus bigint, "
                        "requestmemory bigint, requestcpus bigint, qdate bigint, cmd text, "
                        "iwd text)");
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  const size_t chunks = std::max<size_t>(1, gRecords / kChunk);
  for (size_t ch = 0; ch < chunks; ch++) {
    std::mt19937_64 rng(42 + ch);
    std::vector<col::AdUpdate> ads;
    std::string lines;
    for (size_t j = 0; j < kChunk; j++) {
      const size_t i = ch * kChunk + j;
      const std::string owner = owners[rng() % 8];
      const std::string status = std::to_string(1 + rng() % 5);
      const std::string mem = std::to_string(1 + rng() % 32000);
      const std::string cpus = std::to_string(1 + rng() % 16);
      const std::string qdate = std::to_string(1'700'000'000 + rng() % 10'000'000);
      const std::string cmd = "/home/" + owner + "/bin/run_" + std::to_string(rng() % 50) + ".sh";
      const std::string iwd = "/home/" + owner + "/work/" + std::to_string(rng() % 1000);
      const std::string cluster = std::to_string(1000 + i / 100), proc = std::to_string(i % 100);
      const std::string text = "[ ClusterId = " + cluster + "; ProcId = " + proc + "; Owner = \"" +
                               owner + "\"; JobStatus = " + status + "; RequestMemory = " + mem +
                               "; RequestCpus = " + cpus + "; QDate = " + qdate + "; Cmd = \"" +
                               cmd + "\"; Iwd = \"" + iwd + "\"; MyType = \"Job\"; TargetType = \"Machine\" ]";
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) Fail("generated record does not parse");
      ads.push_back({KeyOf(i), *tree});
      if (d->pgOK) {
        lines += KeyOf(i) + "\t" + cluster + "\t" + proc + "\t" + owner + "\t" + status + "\t" +
                 mem + "\t" + cpus + "\t" + qdate + "\t" + cmd + "\t" + iwd + "\n";
      }
    }
    if (!d->store->Update(ads)) Fail("store write failed");
    if (d->pgOK) d->pgOK = d->pg->copy("jobs", lines);
  }
  if (d->pgOK) d->pgOK = d->pg->exec("VACUUM ANALYZE jobs");
  if (d->pgOK) {
    PGresult* r = PQprepare(d->pg->conn(), "page",
                            "SELECT key, owner, jobstatus, requestmemory FROM jobs WHERE key > $1 "
                            "ORDER BY key LIMIT 1000",
                            1, nullptr);
    d->pgOK = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
}

void SetRate(benchmark::State& state, std::int64_t rows, std::int64_t pages = 0) {
  state.counters["rows"] = static_cast<double>(rows);
  if (pages > 0) state.counters["pages"] = static_cast<double>(pages);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StoreExport(benchmark::State& state) {
  const Fixture& d = *gFixture;
  std::int64_t rows = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    rows = 0;
    col::ScanRawProjected(*d.store, kNames, false, false)([&](const col::RawAd& ad) {
      rows++;
      for (std::string_view e : ad.Exprs) bytes += e.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  SetRate(state, rows);
}

// The same rows rendered by scan workers over the shards' windows, each with
// its own projector, as a server answering an export on several cores would.
void BM_StoreExportParallel(benchmark::State& state) {
  const Fixture& d = *gFixture;
  const int workers = static_cast<int>(state.range(0));
  struct Worker {
    std::unique_ptr<col::rawProjector> proj;
    std::string inl;
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    char pad[64];
  };
  std::vector<Worker> ws(static_cast<std::size_t>(workers));
  for (Worker& w : ws) w.proj = std::make_unique<col::rawProjector>(*d.store, kNames, false, false);
  std::int64_t rows = 0;
  for (auto _ : state) {
    for (Worker& w : ws) w.rows = 0;
    col::scanAllParallel(
        *d.store, workers,
        [&](int at, std::string_view, std::string_view stored) {
          Worker& w = ws[static_cast<std::size_t>(at)];
          auto rec = d.store->wireToInlineRead(nullptr, stored, false, w.inl);
          if (!rec || !w.proj->render(*rec)) return true;
          w.rows++;
          for (std::string_view e : w.proj->lines()) w.bytes += e.size();
          return true;
        },
        col::ScanPlan{});
    rows = 0;
    for (const Worker& w : ws) rows += w.rows;
    benchmark::DoNotOptimize(rows);
  }
  SetRate(state, rows);
}

void BM_StorePages(benchmark::State& state) {
  const Fixture& d = *gFixture;
  std::int64_t rows = 0, pages = 0;
  std::size_t bytes = 0;
  const auto shards = static_cast<std::uint32_t>(d.store->shardCount());
  for (auto _ : state) {
    rows = 0;
    pages = 0;
    col::SeqCursor cur;
    while (cur.Shard < shards) {
      col::SeqListing l = col::QueryRawFromSeq(*d.store, nullptr, kNames, kPage, cur);
      l.rows([&](const col::RawAd& ad) {
        rows++;
        for (std::string_view e : ad.Exprs) bytes += e.size();
        return true;
      });
      if (l.page->Err) {
        state.SkipWithError(l.page->Err->message().c_str());
        return;
      }
      cur = l.page->Next;
      pages++;
    }
    benchmark::DoNotOptimize(bytes);
  }
  SetRate(state, rows, pages);
}

void BM_PostgresCopyBinary(benchmark::State& state) {
  Fixture& d = *gFixture;
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  PGconn* conn = d.pg->conn();
  std::int64_t rows = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(
        conn, "COPY (SELECT owner, jobstatus, requestmemory FROM jobs) TO STDOUT (FORMAT BINARY)");
    if (PQresultStatus(r) != PGRES_COPY_OUT) {
      PQclear(r);
      state.SkipWithError("COPY refused");
      return;
    }
    PQclear(r);
    // One message per row after the header: the 19-byte signature block
    // arrives with the first row, and the trailer as a last message.
    rows = -1;
    char* buf = nullptr;
    int n;
    while ((n = PQgetCopyData(conn, &buf, 0)) > 0) {
      bytes += static_cast<std::size_t>(n);
      rows++;
      PQfreemem(buf);
    }
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    benchmark::DoNotOptimize(bytes);
  }
  SetRate(state, rows);
}

void BM_PostgresKeysetPages(benchmark::State& state) {
  Fixture& d = *gFixture;
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  PGconn* conn = d.pg->conn();
  std::int64_t rows = 0, pages = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    rows = 0;
    pages = 0;
    std::string last;
    for (;;) {
      const char* params[1] = {last.c_str()};
      PGresult* r = PQexecPrepared(conn, "page", 1, params, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        PQclear(r);
        state.SkipWithError("page query failed");
        return;
      }
      const int n = PQntuples(r);
      for (int i = 0; i < n; i++) {
        for (int f = 1; f < 4; f++) bytes += static_cast<std::size_t>(PQgetlength(r, i, f));
      }
      rows += n;
      pages++;
      if (n > 0) last = PQgetvalue(r, n - 1, 0);
      PQclear(r);
      if (n < kPage) break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  SetRate(state, rows, pages);
}

BENCHMARK(BM_StoreExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreExportParallel)->Arg(kWorkers)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresCopyBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorePages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresKeysetPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) gRecords = std::strtoull(argv[i] + 10, nullptr, 10);
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) != 0) args.push_back(argv[i]);
  }
  const int rc = bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
  gFixture.reset();
  return rc;
}
