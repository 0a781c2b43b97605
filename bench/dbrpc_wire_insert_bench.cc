// Wire-form inserts over the database protocol: 100,000 generated job records
// of about 1 KiB, held by the client as parsed records, inserted in one
// transaction with NewRovelBatchWire frames of kBatch records each and
// committed, into a fresh directory table served by the protocol's server in
// this process on TCP loopback.
// In the same run, interleaved: PostgreSQL 15 started here on a private Unix
// socket, durability settings at their defaults, the same records as (key
// text PRIMARY KEY, doc jsonb) inserted into a fresh table in one
// transaction: prepared multi-row INSERTs of kInsertRows rows each, and
// binary COPY FROM STDIN. Each side builds its wire bytes inside the timing.
// The medians are printed with the ratios at the end. `--records=N` inserts
// fewer records; without PostgreSQL's programs its rows are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "job_corpus.h"
#include "pg_server.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();
constexpr size_t kBatch = 1000;
constexpr int kSenders = 4;
constexpr size_t kInsertRows = 1000;  // 2,000 parameters a statement
size_t gRecords = 100'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_wire_insert_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Fixture {
  std::string dir = bench::TempDir("dbrpc_wire_insert_bench");
  std::vector<std::string> keys;
  std::vector<dbrpc::AdWire> ads;  // the client's records
  std::vector<std::string> json;   // the same records for PostgreSQL
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  bench::PgServer pg{"dbrpc_wire_insert_bench"};
  bool pgOK = false;
  std::string insertSQL;
};

Fixture* gF = nullptr;

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  auto corpus = bench::MakeJobCorpus(gRecords, 42);
  for (size_t i = 0; i < gRecords; ++i) {
    auto rec = rovel::Parse(corpus[i].record);
    if (!rec) Fail("generated record does not parse: " + rec.error().message());
    f->keys.push_back("job" + std::to_string(i) + ".submit01.example.org");
    f->ads.push_back({f->keys.back(), *rec});
    f->json.push_back(std::move(corpus[i].json));
  }
  f->server = dbrpc::Server::New(f->cat, std::make_shared<dbrpc::TxnOps>(f->cat));
  f->ln = bench::ServeLoopback(f->server);
  f->client = bench::DialLoopback(*f->server, f->ln->Addr());

  f->pgOK = f->pg.start() && f->pg.exec("SET client_min_messages = warning");
  if (f->pgOK) {
    std::string sql = "INSERT INTO jobs (key, doc) VALUES ";
    for (size_t r = 0; r < kInsertRows; ++r)
      sql += (r ? ",($" : "($") + std::to_string(2 * r + 1) + ",$" + std::to_string(2 * r + 2) + "::jsonb)";
    f->insertSQL = sql;
  }
}

// A fresh, empty jobs table and, for the INSERTs, its prepared statement.
bool PgFreshTable(bool prepare) {
  if (!gF->pg.exec("DROP TABLE IF EXISTS jobs") ||
      !gF->pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, doc jsonb NOT NULL)") || !gF->pg.exec("DEALLOCATE ALL"))
    return false;
  if (!prepare) return true;
  PGresult* r = PQprepare(gF->pg.conn(), "ins", gF->insertSQL.c_str(), static_cast<int>(2 * kInsertRows), nullptr);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

bool PgCountIs(size_t n) { return gF->pg.count("SELECT count(*) FROM jobs") == static_cast<std::int64_t>(n); }

void BM_ProtocolWireInsert(benchmark::State& state) {
  static int rep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "jobs" + std::to_string(rep++);
    rovel::db::TableConfig cfg;
    cfg.Dir = gF->dir + "/" + name;
    auto table = rovel::db::DB::OpenConfig(cfg);
    if (!table) return state.SkipWithError("cannot open the table");
    gF->cat->Add(name, *table);
    state.ResumeTiming();

    auto tx = dbrpc::BeginTable(gF->client, kCtx, name);
    if (!tx) return state.SkipWithError("begin failed");
    // Calls on one Tx are independent: kSenders threads each encode and send
    // the next batch, so batches are in flight together.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    for (int w = 0; w < kSenders; ++w) {
      senders.emplace_back([&] {
        for (size_t from = next.fetch_add(kBatch); from < gF->ads.size(); from = next.fetch_add(kBatch)) {
          const size_t to = std::min(gF->ads.size(), from + kBatch);
          const std::vector<dbrpc::AdWire> batch(gF->ads.begin() + static_cast<long>(from),
                                                 gF->ads.begin() + static_cast<long>(to));
          auto [rejects, err] = tx->NewRovelBatchWire(kCtx, batch);
          if (err || !rejects.empty()) return failed.store(true);
        }
      });
    }
    for (auto& s : senders) s.join();
    if (failed.load()) return state.SkipWithError("wire batch failed");
    if (!tx->Commit(kCtx)) return state.SkipWithError("commit failed");

    state.PauseTiming();
    const size_t n = (*table)->Len();
    gF->cat->Remove(name);
    if (!(*table)->Close()) return state.SkipWithError("close failed");
    fs::remove_all(cfg.Dir);
    if (n != gF->ads.size()) return state.SkipWithError("records missing after the commit");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gRecords));
}

void BM_PostgresMultiRowInsert(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  PGconn* c = gF->pg.conn();
  std::vector<const char*> vals(2 * kInsertRows);
  for (auto _ : state) {
    state.PauseTiming();
    if (!PgFreshTable(true)) return state.SkipWithError("fresh table failed");
    state.ResumeTiming();
    if (!gF->pg.exec("BEGIN")) return state.SkipWithError("begin failed");
    size_t from = 0;
    for (; from + kInsertRows <= gRecords; from += kInsertRows) {
      for (size_t r = 0; r < kInsertRows; ++r) {
        vals[2 * r] = gF->keys[from + r].c_str();
        vals[2 * r + 1] = gF->json[from + r].c_str();
      }
      PGresult* res = PQexecPrepared(c, "ins", static_cast<int>(vals.size()), vals.data(), nullptr, nullptr, 0);
      const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!ok) return state.SkipWithError("insert failed");
    }
    // What does not fill a whole statement goes in one of its own.
    if (from < gRecords) {
      std::string sql = "INSERT INTO jobs (key, doc) VALUES ";
      std::vector<const char*> rest;
      for (size_t i = from; i < gRecords; ++i) {
        sql += (i > from ? ",($" : "($") + std::to_string(rest.size() + 1) + ",$" + std::to_string(rest.size() + 2) +
               "::jsonb)";
        rest.push_back(gF->keys[i].c_str());
        rest.push_back(gF->json[i].c_str());
      }
      PGresult* res = PQexecParams(c, sql.c_str(), static_cast<int>(rest.size()), nullptr, rest.data(), nullptr,
                                   nullptr, 0);
      const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!ok) return state.SkipWithError("insert failed");
    }
    if (!gF->pg.exec("COMMIT")) return state.SkipWithError("commit failed");
    state.PauseTiming();
    if (!PgCountIs(gRecords)) return state.SkipWithError("rows missing after the commit");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gRecords));
}

void PutBE16(std::string& b, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  b += static_cast<char>(u >> 8);
  b += static_cast<char>(u & 0xff);
}
void PutBE32(std::string& b, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((u >> s) & 0xff);
}

void BM_PostgresBinaryCopy(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL not available");
  PGconn* c = gF->pg.conn();
  constexpr size_t kChunk = 1 << 20;
  for (auto _ : state) {
    state.PauseTiming();
    if (!PgFreshTable(false)) return state.SkipWithError("fresh table failed");
    state.ResumeTiming();
    // COPY is its own transaction, committed when it ends.
    PGresult* res = PQexec(c, "COPY jobs (key, doc) FROM STDIN (FORMAT binary)");
    const bool in = PQresultStatus(res) == PGRES_COPY_IN;
    PQclear(res);
    if (!in) return state.SkipWithError("copy refused");
    std::string buf("PGCOPY\n\377\r\n\0", 11);
    PutBE32(buf, 0);  // flags
    PutBE32(buf, 0);  // header extension
    for (size_t i = 0; i < gRecords; ++i) {
      PutBE16(buf, 2);
      PutBE32(buf, static_cast<std::int32_t>(gF->keys[i].size()));
      buf += gF->keys[i];
      PutBE32(buf, static_cast<std::int32_t>(gF->json[i].size() + 1));
      buf += '\1';  // the jsonb binary form: a version byte, then the text
      buf += gF->json[i];
      if (buf.size() >= kChunk) {
        if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1) return state.SkipWithError("copy data");
        buf.clear();
      }
    }
    PutBE16(buf, -1);
    if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
      return state.SkipWithError("copy end");
    res = PQgetResult(c);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "copy: %s", PQerrorMessage(c));
    PQclear(res);
    while ((res = PQgetResult(c)) != nullptr) PQclear(res);
    if (!ok) return state.SkipWithError("copy failed");
    state.PauseTiming();
    if (!PgCountIs(gRecords)) return state.SkipWithError("rows missing after the copy");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gRecords));
}

BENCHMARK(BM_ProtocolWireInsert)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresMultiRowInsert)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresBinaryCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1);
  // Every way out, std::exit included, stops PostgreSQL and removes the
  // tables' files.
  std::atexit([] {
    if (gF == nullptr) return;
    gF->pg.stop();
    fs::remove_all(gF->dir);
  });
  bench::MedianRatios ratios({{"BM_ProtocolWireInsert", "BM_PostgresMultiRowInsert"},
                              {"BM_ProtocolWireInsert", "BM_PostgresBinaryCopy"}});
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare, &ratios);
}
