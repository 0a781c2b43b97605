// Top-k reads over the database protocol: 1,000,000 generated job records of
// about 1 KiB in a directory table, served by the protocol's server on TCP
// loopback in this process.
//   (a) the 10 records with the largest ImageSize (no index) among those that
//       a 10% filter on ClusterId matches: `TopK`;
//   (b) the 3 records with the largest ImageSize in each of 1,000 groups of
//       the attribute Grp: `TopKRowsPerGroup`, rows in wire form.
// In the same run, interleaved: PostgreSQL 15, started here and reached on
// 127.0.0.1 over TCP, the rows in a table of the key, typed copies of the
// attributes used (ClusterId indexed, as its users would; ImageSize not) and
// the record as JSONB, read through libpq with prepared statements:
// `ORDER BY image DESC LIMIT 10` under the filter, and `row_number() OVER
// (PARTITION BY grp ORDER BY image DESC)` kept to 3.
// `--records=N` loads fewer records; without PostgreSQL's programs its rows
// are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "loopback_echo.h"
#include "job_corpus.h"
#include "pg_server.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();
constexpr size_t kChunk = 10'000;
constexpr int kGroups = 1000;
// ClusterId is uniform in 1..5,000,000: a tenth of the records.
constexpr const char* kConstraint = "ClusterId <= 500000";
size_t gRecords = 1'000'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_topk_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t IntOf(const std::string& record, const std::string& attr) {
  const std::string at = attr + " = ";
  const size_t i = record.find(at);
  return i == std::string::npos ? 0 : std::atoll(record.c_str() + i + at.size());
}

struct Fixture {
  std::string dir = bench::TempDir("dbrpc_topk_bench");
  std::shared_ptr<rovel::db::DB> table;
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  bench::PgServer pg{"dbrpc_topk_bench"};
  bool pgOK = false;
  PGconn* pgConn = nullptr;
};

Fixture* gF = nullptr;

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  rovel::db::TableConfig cfg;
  cfg.Dir = f->dir + "/ads";
  auto d = rovel::db::DB::OpenConfig(cfg);
  if (!d) Fail("cannot open the table");
  f->table = *d;
  f->pgOK = f->pg.start(bench::FreePort()) &&
            f->pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, cluster bigint NOT NULL, image bigint NOT NULL, "
                       "grp int NOT NULL, doc jsonb NOT NULL)");
  for (size_t from = 0; from < gRecords; from += kChunk) {
    const size_t n = std::min(kChunk, gRecords - from);
    auto corpus = bench::MakeJobCorpus(n, 42 + from);
    auto tx = f->table->Begin();
    std::string lines;
    for (size_t j = 0; j < n; ++j) {
      const size_t i = from + j;
      const std::string key = "job" + std::to_string(i) + ".submit01.example.org";
      const int grp = static_cast<int>(i % kGroups);
      // One more attribute, first in the record, that splits the records into the groups.
      std::string record = corpus[j].record;
      const size_t open = record.find('[');
      if (open == std::string::npos) Fail("generated record has no bracket");
      record.insert(open + 1, " Grp = " + std::to_string(grp) + ";");
      auto tree = rovel::parser::ParseRovel(record);
      if (!tree) Fail("generated record does not parse");
      tx->NewRovel(key, *tree);
      if (f->pgOK) {
        lines += key + "\t" + std::to_string(IntOf(record, "ClusterId")) + "\t" +
                 std::to_string(IntOf(record, "ImageSize")) + "\t" + std::to_string(grp) + "\t" +
                 bench::PgCopyEscape(corpus[j].json) + "\n";
      }
    }
    if (!tx->Commit()) Fail("load commit failed");
    if (f->pgOK && !f->pg.copy("jobs", lines)) f->pgOK = false;
  }
  if (f->pgOK) f->pgOK = f->pg.exec("CREATE INDEX jobs_cluster ON jobs (cluster)") && f->pg.exec("VACUUM ANALYZE jobs");
  if (f->pgOK) {
    f->pgConn = PQconnectdb(f->pg.connInfo().c_str());
    f->pgOK = PQstatus(f->pgConn) == CONNECTION_OK;
    for (const char* sql :
         {"PREPARE top AS SELECT key, cluster, image FROM jobs WHERE cluster <= 500000 ORDER BY image DESC LIMIT 10",
          "PREPARE pergroup AS SELECT key, grp, cluster, image FROM (SELECT key, grp, cluster, image, row_number() "
          "OVER (PARTITION BY grp ORDER BY image DESC) AS rn FROM jobs) t WHERE rn <= 3"}) {
      PGresult* r = PQexec(f->pgConn, sql);
      f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
  }
  f->cat->Add("ads", f->table);
  f->server = dbrpc::Server::New(f->cat, std::make_shared<dbrpc::ReadOps>(f->cat, std::make_shared<dbrpc::TxnOps>(f->cat)));
  f->ln = bench::ServeLoopback(f->server);
  f->client = bench::DialLoopback(*f->server, f->ln->Addr());
}

void BM_ProtocolTopK(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = dbrpc::TopK(gF->client, kCtx, "ads", kConstraint, "ImageSize", {"ClusterId", "ImageSize"}, true, 10);
    if (!rows || rows->size() != 10) return state.SkipWithError("top-k failed");
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresTopK(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(gF->pgConn, "top", 0, nullptr, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 10;
    PQclear(r);
    if (!ok) return state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProtocolTopKPerGroup(benchmark::State& state) {
  for (auto _ : state) {
    auto groups = dbrpc::TopKRowsPerGroup(gF->client, kCtx, "", {dbrpc::GroupCol{"Grp", 0, ""}},
                                          {{"ImageSize", true}}, 3, {"ClusterId", "ImageSize"});
    if (!groups || groups->size() != static_cast<size_t>(std::min<size_t>(kGroups, gRecords)))
      return state.SkipWithError("top-k rows failed");
    benchmark::DoNotOptimize(groups->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresTopKPerGroup(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(gF->pgConn, "pergroup", 0, nullptr, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 3 * kGroups;
    PQclear(r);
    if (!ok) return state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProtocolTopK)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PostgresTopK)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ProtocolTopKPerGroup)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PostgresTopKPerGroup)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, kChunk);
  // Every way out, std::exit included, stops PostgreSQL and removes the
  // table's files.
  std::atexit([] {
    if (gF == nullptr) return;
    if (gF->pgConn) PQfinish(gF->pgConn);
    gF->pg.stop();
    fs::remove_all(gF->dir);
  });
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
