// Reads over the database protocol: 1,000,000 generated job records of about
// 1 KiB in a directory table, served by the protocol's server on TCP loopback
// in this process.
//   (a) one-record reads, `Query` with limit 1 and a constraint that 10% of
//       the records match: latency at 1 client (p50 and p99 as counters, in
//       microseconds) and reads/s at 16 and 64 clients, one connection each;
//   (b) a full scan whose constraint matches 10% of the records, every match
//       streamed as record text: rows/s;
//   (c) one-record reads by key (`LookupRovel` in a transaction each client
//       keeps open), at 1, 16 and 64 clients, as (a), with the process's
//       context switches per read at one client; and the server's own work
//       for one such read in process, through the record tree and from the
//       stored bytes;
//   (d) a mixed workload at 1, 16 and 64 clients: 70% reads by key (Begin,
//       LookupRovel, Abort), 20% durable updates of one attribute, 10% the
//       first 20 matches of the filter; ops/s with p50 and p99. An update
//       whose commit conflicts with another client's is tried again (the
//       retries are counted as "conflicts").
// In the same run, interleaved:
// - PostgreSQL 15, started here and reached on 127.0.0.1 over TCP, the rows in
//   a table of the key, a typed copy of the filtered attribute (indexed, as
//   its users would) and the record as JSONB, read through libpq with
//   prepared statements: `LIMIT 1`, the filtered scan and the read by its
//   primary key, each returning the JSON text, and for (d) `LIMIT 20` and an
//   UPDATE of the one attribute in the JSONB by primary key (autocommit);
// - a TCP echo on loopback of the same bytes: for (a) a request of the size
//   of ours answered by a reply of the size of one record, for (b) the bytes
//   of the whole answer streamed in 64 KiB writes. That is the limit the
//   protocol can reach.
// `--records=N` loads fewer records, `--mixed-seconds=N` runs each repetition
// of (d) at least N seconds (10 unless given); without PostgreSQL's programs
// its rows are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/typed_error.h"
#include "dbrpc_loopback.h"
#include "loopback_echo.h"
#include "interleaved_main.h"
#include "latency_loop.h"
#include "job_corpus.h"
#include "pg_server.h"
#include "rovel/collections/query/old_lines.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "tolvan/stream/net.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kMaxConns = 64;
constexpr size_t kChunk = 10'000;
// ClusterId is uniform in 1..5,000,000: a tenth of the records.
constexpr const char* kConstraint = "ClusterId <= 500000";
size_t gRecords = 1'000'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_read_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t ClusterOf(const std::string& record) {
  const size_t at = record.find("ClusterId = ");
  return at == std::string::npos ? 0 : std::atoll(record.c_str() + at + 12);
}

// ---- the fixture ----

struct Fixture {
  std::string dir = bench::TempDir("dbrpc_read_bench");
  std::shared_ptr<rovel::db::DB> table;
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::vector<std::shared_ptr<dbrpc::Client>> clients;

  bench::PgServer pg{"dbrpc_read_bench"};
  bool pgOK = false;
  std::vector<PGconn*> pgConns;

  bench::EchoServer echo;
  std::vector<int> echoFds;

  // What one answer weighs, for the echo: one record's text, and the
  // whole filtered scan's text with the protocol's per-row framing.
  size_t oneRecordBytes = 0;
  std::uint64_t scanBytes = 0;
  std::int64_t scanRows = 0;
  size_t requestBytes = 0;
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
            f->pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, cluster bigint NOT NULL, doc jsonb NOT NULL)");
  double bytes = 0;
  for (size_t from = 0; from < gRecords; from += kChunk) {
    const size_t n = std::min(kChunk, gRecords - from);
    auto corpus = bench::MakeJobCorpus(n, 42 + from);
    auto tx = f->table->Begin();
    std::string lines;
    for (size_t j = 0; j < n; ++j) {
      const std::string key = "job" + std::to_string(from + j) + ".submit01.example.org";
      auto tree = rovel::parser::ParseRovel(corpus[j].record);
      if (!tree) Fail("generated record does not parse");
      tx->NewRovel(key, *tree);
      bytes += static_cast<double>(corpus[j].record.size());
      if (f->pgOK) {
        lines += key + "\t" + std::to_string(ClusterOf(corpus[j].record)) + "\t" + bench::PgCopyEscape(corpus[j].json) + "\n";
      }
    }
    if (!tx->Commit()) Fail("load commit failed");
    if (f->pgOK && !f->pg.copy("jobs", lines)) f->pgOK = false;
  }
  std::fprintf(stderr, "dbrpc_read_bench: %zu records, %.0f bytes of record text each on average\n", gRecords,
               bytes / static_cast<double>(gRecords));
  if (f->pgOK) {
    f->pgOK = f->pg.exec("CREATE INDEX jobs_cluster ON jobs (cluster)") && f->pg.exec("VACUUM ANALYZE jobs");
  }
  for (int i = 0; i < kMaxConns && f->pgOK; ++i) {
    PGconn* c = PQconnectdb(f->pg.connInfo().c_str());
    f->pgOK = PQstatus(c) == CONNECTION_OK;
    for (const char* sql : {"PREPARE one AS SELECT doc::text FROM jobs WHERE cluster <= 500000 LIMIT 1",
                            "PREPARE scan AS SELECT doc::text FROM jobs WHERE cluster <= 500000",
                            "PREPARE bykey AS SELECT doc::text FROM jobs WHERE key = $1",
                            "PREPARE scan20 AS SELECT doc::text FROM jobs WHERE cluster <= 500000 LIMIT 20",
                            "PREPARE setstatus AS UPDATE jobs SET doc = jsonb_set(doc, '{JobStatus}', $2::jsonb) "
                            "WHERE key = $1"}) {
      PGresult* r = PQexec(c, sql);
      f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    f->pgConns.push_back(c);
  }

  f->cat->Add("ads", f->table);
  f->server = dbrpc::Server::New(f->cat, std::make_shared<dbrpc::ReadOps>(f->cat, std::make_shared<dbrpc::TxnOps>(f->cat)));
  f->ln = bench::ServeLoopback(f->server);
  for (int i = 0; i < kMaxConns; ++i) {
    f->clients.push_back(bench::DialLoopback(*f->server, f->ln->Addr()));
    f->echoFds.push_back(bench::DialEcho(f->echo.port));
  }

  // The echo's sizes: what our answers weigh on the wire, near enough (the
  // text plus a 16-byte frame head per row).
  auto one = dbrpc::QueryLimit(f->clients[0], kCtx, kConstraint, 1);
  if (!one || one->size() != 1) Fail("one-record read failed");
  f->oneRecordBytes = (*one)[0].size() + 32;
  f->requestBytes = 32 + std::strlen(kConstraint);
  auto st = dbrpc::QueryTableStream(f->clients[0], kCtx, "ads", kConstraint, 0, [&](std::string_view row) {
    f->scanBytes += row.size() + 16;
    ++f->scanRows;
    return true;
  });
  if (!st) Fail("scan failed");
  std::fprintf(stderr, "dbrpc_read_bench: the scan returns %lld rows, %llu bytes\n",
               static_cast<long long>(f->scanRows), static_cast<unsigned long long>(f->scanBytes));
}

using bench::TimedLoop;

std::string KeyAt(size_t i) { return "job" + std::to_string(i) + ".submit01.example.org"; }

// Voluntary and involuntary context switches of this whole process so far.
long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// A different record for each read of each client.
struct KeyWalk {
  std::uint64_t x;
  explicit KeyWalk(int thread) : x(0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(thread + 1)) {}
  std::string next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return KeyAt(static_cast<size_t>((x >> 33) % gRecords));
  }
};

void BM_ProtocolOne(benchmark::State& state) {
  auto& c = gF->clients[static_cast<size_t>(state.thread_index())];
  TimedLoop(state, [&] {
    auto r = dbrpc::QueryLimit(c, kCtx, kConstraint, 1);
    return r && r->size() == 1;
  });
}

void BM_ProtocolKey(benchmark::State& state) {
  auto& c = gF->clients[static_cast<size_t>(state.thread_index())];
  auto tx = dbrpc::Begin(c, kCtx);
  if (!tx) return state.SkipWithError("begin failed");
  KeyWalk keys(state.thread_index());
  const long switches = ContextSwitches();
  TimedLoop(state, [&] {
    auto r = tx->LookupRovel(kCtx, keys.next());
    return r && r->Found;
  });
  // The process's switches (server and clients) per read, over all clients.
  if (state.thread_index() == 0 && state.threads() == 1 && state.iterations() > 0) {
    state.counters["switches_per_read"] =
        static_cast<double>(ContextSwitches() - switches) / static_cast<double>(state.iterations());
  }
  (void)tx->Abort(kCtx);
}

void BM_InProcessKey(benchmark::State& state) {
  KeyWalk keys(state.thread_index());
  TimedLoop(state, [&] {
    auto r = gF->table->LookupRovel(keys.next());
    return r && *r;
  });
}

// The server's work for one key read (LookupRovel's reply text) in this
// process, on one transaction: through the record tree as before, and written
// from the stored bytes as the server now does where it can.
void BM_KeyTextTree(benchmark::State& state) {
  auto tx = gF->table->Begin();
  KeyWalk keys(state.thread_index());
  TimedLoop(state, [&] {
    auto got = tx->LookupRovel(keys.next());
    if (!got || !*got) return false;
    auto text = rovel::MarshalOld(*rovel::Rovel::FromAST(*got));
    return text.has_value() && !text->empty();
  });
  tx->Abort();
}

void BM_KeyTextBytes(benchmark::State& state) {
  auto tx = gF->table->Begin();
  KeyWalk keys(state.thread_index());
  TimedLoop(state, [&] {
    auto text = tx->LookupRovelOldText(keys.next(), false);
    return text.has_value() && !text->empty();
  });
  tx->Abort();
}

void BM_PostgresKey(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* c = gF->pgConns[static_cast<size_t>(state.thread_index())];
  KeyWalk keys(state.thread_index());
  TimedLoop(state, [&] {
    const std::string key = keys.next();
    const char* params[] = {key.c_str()};
    PGresult* r = PQexecPrepared(c, "bykey", 1, params, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    return ok;
  });
}

// The mixed workload of one client: 70% reads by key (a transaction each:
// Begin, LookupRovel, Abort), 20% updates of one attribute committed durably,
// 10% filtered reads of the first 20 matches; the same keys on both sides.
// Each op draws its kind from the client's own sequence.
struct MixedDraw {
  std::uint64_t x;
  explicit MixedDraw(int thread) : x(0xd1b54a32d192ed03ull * static_cast<std::uint64_t>(thread + 7)) {}
  int next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((x >> 33) % 10);  // 0-6 read, 7-8 update, 9 scan
  }
};

void BM_ProtocolMixed(benchmark::State& state) {
  auto& c = gF->clients[static_cast<size_t>(state.thread_index())];
  KeyWalk keys(state.thread_index());
  MixedDraw draw(state.thread_index());
  int status = 0;
  std::int64_t conflicts = 0;
  TimedLoop(state, [&] {
    const int k = draw.next();
    if (k == 9) {
      auto r = dbrpc::QueryLimit(c, kCtx, kConstraint, 20);
      return r && r->size() == 20;
    }
    if (k <= 6) {
      auto tx = dbrpc::Begin(c, kCtx);
      if (!tx) return false;
      auto r = tx->LookupRovel(kCtx, keys.next());
      return r && r->Found && tx->Abort(kCtx).has_value();
    }
    status = status % 7 + 1;
    // Two clients may update one key at once: the later commit conflicts,
    // and a client does what PostgreSQL's row lock does for its peer, it
    // tries again.
    const std::string key = keys.next();
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto tx = dbrpc::Begin(c, kCtx);
      if (!tx || !tx->SetAttribute(kCtx, key, "JobStatus", std::to_string(status)).has_value()) return false;
      auto st = tx->Commit(kCtx);
      if (st) return true;
      if (base::As<rovel::db::ConflictError>(st.error()) == nullptr) return false;
      ++conflicts;
    }
    return false;
  });
  state.counters["conflicts"] = static_cast<double>(conflicts);
}

void BM_PostgresMixed(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* c = gF->pgConns[static_cast<size_t>(state.thread_index())];
  KeyWalk keys(state.thread_index());
  MixedDraw draw(state.thread_index());
  int status = 0;
  TimedLoop(state, [&] {
    const int k = draw.next();
    PGresult* r = nullptr;
    bool ok = false;
    if (k == 9) {
      r = PQexecPrepared(c, "scan20", 0, nullptr, nullptr, nullptr, 0);
      ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 20;
    } else if (k <= 6) {
      const std::string key = keys.next();
      const char* params[] = {key.c_str()};
      r = PQexecPrepared(c, "bykey", 1, params, nullptr, nullptr, 0);
      ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    } else {
      const std::string key = keys.next();
      status = status % 7 + 1;
      const std::string v = std::to_string(status);
      const char* params[] = {key.c_str(), v.c_str()};
      r = PQexecPrepared(c, "setstatus", 2, params, nullptr, nullptr, 0);
      ok = PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdTuples(r), "1") == 0;
    }
    PQclear(r);
    return ok;
  });
}

// The same read in this process, without the protocol.
void BM_InProcessOne(benchmark::State& state) {
  TimedLoop(state, [&] {
    auto seq = gF->table->Query(kConstraint);
    if (!seq) return false;
    int n = 0;
    (*seq)([&](const rovel::ast::RovelPtr&) { return ++n < 1; });
    return n == 1;
  });
}

void BM_PostgresOne(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* c = gF->pgConns[static_cast<size_t>(state.thread_index())];
  TimedLoop(state, [&] {
    PGresult* r = PQexecPrepared(c, "one", 0, nullptr, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    return ok;
  });
}

void BM_EchoOne(benchmark::State& state) {
  const int fd = gF->echoFds[static_cast<size_t>(state.thread_index())];
  const std::string request(gF->requestBytes, 'q');
  std::string buf;
  TimedLoop(state, [&] { return bench::EchoCall(fd, request, gF->oneRecordBytes, buf); });
}

void BM_ProtocolScan(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t rows = 0;
    auto st = dbrpc::QueryTableStream(gF->clients[0], kCtx, "ads", kConstraint, 0, [&](std::string_view) {
      ++rows;
      return true;
    });
    if (!st || rows != gF->scanRows) return state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations() * gF->scanRows);
}

// The same scan in this process, each record rendered as the server sends it.
void BM_InProcessScan(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t rows = 0;
    size_t bytes = 0;
    auto seq = gF->table->Query(kConstraint);
    if (!seq) return state.SkipWithError("scan failed");
    (*seq)([&](const rovel::ast::RovelPtr& ad) {
      bytes += ad->String().size();
      ++rows;
      return true;
    });
    benchmark::DoNotOptimize(bytes);
    if (rows != gF->scanRows) return state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations() * gF->scanRows);
}

void BM_PostgresScan(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  std::int64_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(gF->pgConns[0], "scan", 0, nullptr, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    rows = ok ? PQntuples(r) : 0;
    PQclear(r);
    if (!ok) return state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_EchoScan(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    if (!bench::EchoCall(gF->echoFds[0], std::string(gF->requestBytes, 'q'), gF->scanBytes, buf)) {
      return state.SkipWithError("echo failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * gF->scanRows);
}

// What rendering one record as text costs, which the server does for every
// row it sends.
void BM_RenderText(benchmark::State& state) {
  static const std::vector<rovel::ast::RovelPtr> ads = [] {
    std::vector<rovel::ast::RovelPtr> v;
    for (const auto& j : bench::MakeJobCorpus(1000, 7)) v.push_back(*rovel::parser::ParseRovel(j.record));
    return v;
  }();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ads[i++ % ads.size()]->String());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderText);

// One scanned row's record text as the workers make it: decoded from the
// stored bytes and written from the tree, or written from the bytes.
const std::vector<std::string>& EncodedJobs() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const auto& j : bench::MakeJobCorpus(1000, 7)) {
      std::string b;
      if (!rovel::wire::EncodeInline(b, rovel::parser::ParseRovel(j.record)->get())) Fail("encode failed");
      out.push_back(std::move(b));
    }
    return out;
  }();
  return v;
}

void BM_RowTextTree(benchmark::State& state) {
  const auto& recs = EncodedJobs();
  size_t i = 0;
  for (auto _ : state) {
    auto tree = rovel::wire::DecodeInline(recs[i++ % recs.size()]);
    benchmark::DoNotOptimize(rovel::Rovel::FromAST(*tree)->String());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowTextTree);

void BM_RowTextBytes(benchmark::State& state) {
  const auto& recs = EncodedJobs();
  size_t i = 0;
  int declined = 0;
  for (auto _ : state) {
    std::string out;
    if (!rovel::collections::AppendRecordTextWire(out, recs[i++ % recs.size()], nullptr, false)) declined++;
    benchmark::DoNotOptimize(out);
  }
  state.counters["declined"] = declined;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowTextBytes);

BENCHMARK(BM_ProtocolOne)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_InProcessOne)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PostgresOne)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EchoOne)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ProtocolKey)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_InProcessKey)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_KeyTextTree)->UseRealTime()->MinTime(2);
BENCHMARK(BM_KeyTextBytes)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PostgresKey)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ProtocolScan)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_InProcessScan)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PostgresScan)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EchoScan)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, kChunk);
  // The mixed workload's run length: at least this many seconds a repetition.
  size_t mixedSeconds = 10;
  args = bench::TakeCountFlag(static_cast<int>(args.size()), args.data(), "--mixed-seconds=", &mixedSeconds, 1);
  for (auto [name, fn] :
       {std::pair{"BM_ProtocolMixed", &BM_ProtocolMixed}, std::pair{"BM_PostgresMixed", &BM_PostgresMixed}})
    benchmark::RegisterBenchmark(name, fn)
        ->Threads(1)
        ->Threads(16)
        ->Threads(64)
        ->UseRealTime()
        ->MinTime(static_cast<double>(mixedSeconds));
  // Every way out, std::exit included, stops PostgreSQL and removes the
  // table's files. The table is not closed: connections are still being
  // served on detached threads, and the process ends right after.
  std::atexit([] {
    if (gF == nullptr) return;
    gF->pg.stop();
    fs::remove_all(gF->dir);
  });
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
