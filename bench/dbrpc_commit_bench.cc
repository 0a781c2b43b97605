// Durable commits over the database protocol: 1 and 64 client connections,
// each running Begin, NewRovel of a 1 KiB record and Commit against a
// directory table, and a pipelined load of 1,000,000 records (NewRovelBatch
// frames in flight together, 10,000 records per transaction,
// sixteen transactions at a time on as many connections). In the same run:
// PostgreSQL 15 (started here on a private socket, durability settings at
// their defaults) with single-row INSERT transactions from as many libpq
// connections and COPY for the load, and the table's own in-process commit
// rate at the same thread counts, which is the limit the protocol can reach.
// The server runs in this process on loopback TCP; repetitions are
// interleaved.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "record_1k.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "tolvan/stream/net.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kMaxConns = 64;
constexpr int64_t kLoadRecords = 1'000'000;
constexpr int64_t kLoadTxn = 10'000;
constexpr int kLoadBatch = 500;
constexpr int kLoaders = 16;

// The 1 KiB record in the old line syntax, as clients send it.
const std::string& OldText() {
  static const std::string t = [] {
    std::string v = bench::Value();  // [ Owner = ...; Cmd = ...; Args = "..." ]
    std::string s = "Owner = \"alice\"\nCmd = \"/bin/sleep\"\nArgs = ";
    const size_t a = v.find("Args = ") + 7;
    s += v.substr(a, v.rfind('"') - a + 1);
    return s;
  }();
  return t;
}

// A small job record of the load, about 150 bytes.
std::string LoadText(int64_t i) {
  return "Owner = \"user" + std::to_string(i % 97) + "\"\nCmd = \"/bin/job\"\nRequestCpus = " +
         std::to_string(1 + i % 8) + "\nRequestMemory = " + std::to_string(1024 * (1 + i % 16)) +
         "\nJobStatus = " + std::to_string(i % 5) + "\nIwd = \"/home/user/run" + std::to_string(i % 1000) + "\"";
}
std::string LoadKey(int64_t rep, int64_t i) {
  return "load" + std::to_string(rep) + "." + std::to_string(i) + ".submit01.example.org";
}

// The server over one directory table "ads", listening on loopback.
struct Store {
  std::string dir = bench::TempDir("dbrpc_commit_bench");
  std::shared_ptr<rovel::db::DB> table;
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::vector<std::shared_ptr<dbrpc::Client>> clients;

  Store() {
    rovel::db::TableConfig cfg;
    cfg.Dir = dir + "/ads";
    auto d = rovel::db::DB::OpenConfig(cfg);
    if (!d) std::abort();
    table = *d;
    cat->Add("ads", table);
    server = dbrpc::Server::New(cat, std::make_shared<dbrpc::TxnOps>(cat));
    dbrpc::ServeOptions o;
    o.IncludePrivate = std::getenv("BENCH_PRIV") != nullptr;
    ln = bench::ServeLoopback(server, o);
    for (int i = 0; i < kMaxConns; ++i) clients.push_back(bench::DialLoopback(*server, ln->Addr()));
  }
};

Store& store() {
  static Store* s = new Store;  // lives to the end of the process; its directory is removed at exit
  return *s;
}

std::atomic<int64_t> gSeq{0};

void BM_ProtocolCommit(benchmark::State& state) {
  auto& c = store().clients[static_cast<size_t>(state.thread_index())];
  const std::string& text = OldText();
  for (auto _ : state) {
    const std::string key = bench::KeyOf(state.thread_index(), gSeq.fetch_add(1));
    auto tx = dbrpc::Begin(c, kCtx);
    if (!tx || !tx->NewRovel(kCtx, key, text) || !tx->Commit(kCtx)) {
      state.SkipWithError("protocol commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InProcessCommit(benchmark::State& state) {
  auto& t = store().table;
  const std::string& text = OldText();
  for (auto _ : state) {
    const std::string key = bench::KeyOf(state.thread_index(), gSeq.fetch_add(1));
    auto tx = t->Begin();
    if (!tx->NewRovelOld(key, text) || !tx->Commit()) {
      state.SkipWithError("in-process commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProtocolLoad(benchmark::State& state) {
  static int64_t rep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t r = rep++;
    std::vector<std::vector<dbrpc::AdKV>> txns;
    for (int64_t from = 0; from < kLoadRecords; from += kLoadTxn) {
      std::vector<dbrpc::AdKV> ads;
      for (int64_t i = from; i < from + kLoadTxn && i < kLoadRecords; ++i) ads.push_back({LoadKey(r, i), LoadText(i)});
      txns.push_back(std::move(ads));
    }
    state.ResumeTiming();
    // Transactions of one connection are independent, so the loader keeps a
    // few in flight on as many connections; each pipelines its batches.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> loaders;
    for (int w = 0; w < kLoaders; ++w) {
      loaders.emplace_back([&, w] {
        auto& c = store().clients[static_cast<size_t>(w)];
        for (size_t t = next.fetch_add(1); t < txns.size(); t = next.fetch_add(1)) {
          auto tx = dbrpc::Begin(c, kCtx);
          if (!tx) return failed.store(true);
          auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, txns[t], kLoadBatch);
          if (err || !rejects.empty() || !tx->Commit(kCtx)) return failed.store(true);
        }
      });
    }
    for (auto& l : loaders) l.join();
    if (failed.load()) return state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(state.iterations() * kLoadRecords);
}

// ---- PostgreSQL ----

struct Pg {
  bench::PgServer server{"dbrpc_commit_bench"};
  bool ok = false;
  std::vector<PGconn*> conns;
  std::string host;
  Pg() {
    ok = server.start() && server.exec("CREATE TABLE ads (key text PRIMARY KEY, ad text NOT NULL)") &&
         server.exec("CREATE TABLE load (key text PRIMARY KEY, ad text NOT NULL)");
    if (!ok) return;
    host = PQhost(server.conn());
    for (int i = 0; i < kMaxConns && ok; ++i) {
      PGconn* c = PQconnectdb(("host=" + host + " user=postgres dbname=postgres").c_str());
      ok = PQstatus(c) == CONNECTION_OK;
      PGresult* r = PQprepare(c, "ins", "INSERT INTO ads (key, ad) VALUES ($1, $2)", 2, nullptr);
      ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      conns.push_back(c);
    }
  }
};

Pg& pg() {
  static Pg* p = new Pg;
  return *p;
}

void BM_PostgresInsert(benchmark::State& state) {
  if (!pg().ok) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* c = pg().conns[static_cast<size_t>(state.thread_index())];
  const std::string& text = OldText();
  for (auto _ : state) {
    const std::string key = bench::KeyOf(state.thread_index(), gSeq.fetch_add(1));
    const char* vals[2] = {key.c_str(), text.c_str()};
    PGresult* r = PQexecPrepared(c, "ins", 2, vals, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresCopyLoad(benchmark::State& state) {
  if (!pg().ok) return state.SkipWithError("PostgreSQL unavailable");
  static int64_t rep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t r = rep++;
    std::string lines;
    lines.reserve(static_cast<size_t>(kLoadRecords) * 200);
    for (int64_t i = 0; i < kLoadRecords; ++i) lines += LoadKey(r, i) + "\t" + bench::PgCopyEscape(LoadText(i)) + "\n";
    state.ResumeTiming();
    if (!pg().server.copy("load", lines)) return state.SkipWithError("copy failed");
  }
  state.SetItemsProcessed(state.iterations() * kLoadRecords);
}

BENCHMARK(BM_ProtocolCommit)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_InProcessCommit)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PostgresInsert)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ProtocolLoad)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresCopyLoad)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::RunInterleaved(argc, argv, [] {
    (void)store();
    (void)pg();
  });
  pg().server.stop();
  (void)store().table->Close();
  fs::remove_all(store().dir);
  return rc;
}
