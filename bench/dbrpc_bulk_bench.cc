// Bulk reads over the database protocol: 1,000,000 job records of four
// attributes (an integer, a real, a string of eight values and a boolean) in a
// table served by the protocol's server on TCP loopback in this process.
//   - all rows and the 10% filter as typed value batches with string
//     dictionaries (values/s);
//   - the same as wire-form rows with the per-stream name table (rows/s), and
//     with inline names for the byte comparison;
//   - the whole table listed in pages of 1,000 rows, each page resuming from
//     the previous page's cursor: pages/s, and the same pages read in this
//     process without the protocol.
// In the same run, interleaved:
// - PostgreSQL 15, started here and reached on 127.0.0.1 over TCP, the same
//   rows in a typed table whose key is its primary key:
//   `COPY (SELECT …) TO STDOUT (FORMAT binary)` of all rows and of the 10%
//   filter (values/s), a prepared `SELECT` with binary results of the same
//   (rows/s), and keyset pages, a prepared
//   `SELECT … WHERE key > $1 ORDER BY key LIMIT 1000` (pages/s);
// - a plain TCP echo on loopback of the bytes our answers weigh on the wire:
//   one request answered by the bytes of each streamed answer, and for the
//   pages a request and a page's bytes per page. That is the limit.
// VELMAR_BULK_RECORDS (or `--records=N`) loads fewer records for a smoke run;
// without PostgreSQL's programs its rows are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/db/db.h"
#include "rovel/db/raw.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/client/cursor_client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace {

namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr size_t kChunk = 10'000;
constexpr int32_t kPage = 1000;
// RequestMemory is uniform in 1..32,000: a tenth of the records.
constexpr const char* kFilter = "RequestMemory <= 3200";
constexpr const char* kPgFilter = "memory <= 3200";
const std::vector<std::string> kNames = {"RequestMemory", "CpuLoad", "Owner", "Idle"};
size_t gRecords = 1'000'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_bulk_bench: %s\n", what.c_str());
  std::exit(1);
}

// Counts the bytes of every message the client reads, with the transport's
// 4-byte length in front: what the answer weighs on the socket.
class CountingConn final : public dbrpc::MsgConn {
 public:
  CountingConn(std::unique_ptr<dbrpc::MsgConn> inner, std::atomic<uint64_t>* bytes)
      : inner_(std::move(inner)), bytes_(bytes) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::string> ReadMsg() override {
    auto m = inner_->ReadMsg();
    if (m) bytes_->fetch_add(m->size() + 4, std::memory_order_relaxed);
    return m;
  }
  base::Status WriteMsg(std::string_view frame) override { return inner_->WriteMsg(frame); }

 private:
  std::unique_ptr<dbrpc::MsgConn> inner_;
  std::atomic<uint64_t>* bytes_;
};

struct Fixture {
  std::shared_ptr<rovel::db::DB> table;
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  std::shared_ptr<dbrpc::Client> inlineClient;  // never asks for the name table
  std::atomic<uint64_t> received{0};

  bench::PgServer pg{"dbrpc_bulk_bench"};
  bool pgOK = false;

  bench::EchoServer echo;
  int echoFd = -1;

  // What our answers weigh on the socket, measured once: by form (typed,
  // wire with names) and filter (all, 10%).
  uint64_t streamBytes[2][2] = {};
  int64_t streamRows[2][2] = {};
  uint64_t pageRequestBytes = 0;
  std::vector<uint64_t> pageBytes;
};

Fixture* gF = nullptr;

std::string KeyOf(size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "job%09zu.submit01.example.org", i);
  return buf;
}

// withNames false: a client that takes the server for one without the name
// table, so that its wire rows carry their names inline.
std::shared_ptr<dbrpc::Client> Dial(Fixture& f, bool withNames = true) {
  auto c = tolvan::stream::Dial(kCtx, f.ln->Addr(), std::chrono::seconds(2));
  if (!c) Fail("cannot dial the server");
  auto conn = dbrpc::NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c)));
  dbrpc::SessionAttrMap attrs = f.server->SessionAttrs();
  if (!withNames) {
    std::vector<dbrpc::Feature> features;
    for (const auto& feat : dbrpc::ServerFeatures())
      if (feat != "wirenames") features.push_back(feat);
    attrs = dbrpc::sessionAttrsFor(features);
  }
  return dbrpc::Client::NewClient(std::make_unique<CountingConn>(std::move(conn), &f.received),
                                  {dbrpc::Client::WithPeerSessionAttrs(std::move(attrs))});
}

bool PgPrepare(PGconn* c, const char* name, const std::string& sql, int params) {
  PGresult* r = PQprepare(c, name, sql.c_str(), params, nullptr);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "dbrpc_bulk_bench: prepare %s: %s", name, PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// Walks the whole table in pages; calls onPage with each page's rows.
template <typename OnPage>
bool WalkPages(const std::shared_ptr<dbrpc::Client>& c, OnPage&& onPage) {
  rovel::db::SeqCursor at;
  for (;;) {
    int64_t rows = 0;
    auto page = dbrpc::QueryRawProjectedFromSeqStream(
        c, kCtx, "ads", "", kPage,
        [&](std::string_view row) {
          benchmark::DoNotOptimize(row.data());
          ++rows;
          return true;
        },
        kNames, at);
    if (!page) return false;
    onPage(rows);
    if (!page->More) return true;
    at = page->Next;
  }
}

enum Form { kTyped = 0, kWireNames = 1, kWireInline = 2 };

// Reads one streamed answer; the rows it held, or -1 when it failed.
int64_t ReadStream(const std::shared_ptr<dbrpc::Client>& c, Form form, bool filtered) {
  const char* constraint = filtered ? kFilter : "";
  int64_t rows = 0;
  base::Status st;
  if (form == kTyped) {
    st = dbrpc::QueryValuesStreamOpts(c, kCtx, "ads", constraint, 0, false, kNames,
                                      dbrpc::ValueStreamOptions{.Dictionary = true},
                                      [&](const dbrpc::ValueBatch& b) {
                                        rows += b.Rows;
                                        benchmark::DoNotOptimize(b.Cols.data());
                                        return true;
                                      });
  } else {
    st = dbrpc::queryRawWireStream(form == kWireNames ? c : gF->inlineClient, kCtx, dbrpc::op::QueryRawWireOpts, 0,
                                   "ads", constraint, kNames, 0, false, [&](std::string_view row) {
                                     benchmark::DoNotOptimize(row.data());
                                     ++rows;
                                     return true;
                                   });
  }
  if (!st) {
    std::fprintf(stderr, "dbrpc_bulk_bench: stream failed: %s\n", st.error().message().c_str());
    return -1;
  }
  return rows;
}

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!d) Fail("cannot open the table");
  f->table = *d;
  f->pgOK = f->pg.start(bench::FreePort()) &&
            f->pg.exec("CREATE UNLOGGED TABLE jobs (key text COLLATE \"C\" PRIMARY KEY, memory bigint NOT NULL, "
                       "cpuload double precision NOT NULL, owner text NOT NULL, idle boolean NOT NULL)");
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  for (size_t from = 0; from < gRecords; from += kChunk) {
    const size_t n = std::min(kChunk, gRecords - from);
    std::mt19937_64 rng(42 + from);
    auto tx = f->table->Begin();
    std::string lines;
    for (size_t j = 0; j < n; ++j) {
      const std::string key = KeyOf(from + j);
      const std::string mem = std::to_string(1 + rng() % 32000);
      const std::string load = std::to_string(static_cast<double>(rng() % 100000) / 1000.0);
      const char* owner = owners[rng() % 8];
      const bool idle = rng() % 2 == 0;
      const std::string text = "[ RequestMemory = " + mem + "; CpuLoad = " + load + "; Owner = \"" + owner +
                               "\"; Idle = " + (idle ? "true" : "false") + " ]";
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) Fail("generated record does not parse");
      tx->NewRovel(key, *tree);
      if (f->pgOK) lines += key + "\t" + mem + "\t" + load + "\t" + owner + "\t" + (idle ? "t" : "f") + "\n";
    }
    if (!tx->Commit()) Fail("load commit failed");
    if (f->pgOK && !f->pg.copy("jobs", lines)) f->pgOK = false;
  }
  if (f->pgOK) f->pgOK = f->pg.exec("VACUUM ANALYZE jobs");
  if (f->pgOK) {
    PGconn* c = f->pg.conn();
    const std::string cols = "memory, cpuload, owner, idle";
    f->pgOK = PgPrepare(c, "all", "SELECT " + cols + " FROM jobs", 0) &&
              PgPrepare(c, "filter", "SELECT " + cols + " FROM jobs WHERE " + kPgFilter, 0) &&
              PgPrepare(c, "page", "SELECT key, " + cols + " FROM jobs WHERE key > $1 ORDER BY key LIMIT 1000", 1);
  }

  f->cat->Add("ads", f->table);
  f->server =
      dbrpc::Server::New(f->cat, std::make_shared<dbrpc::ReadOps>(f->cat, std::make_shared<dbrpc::TxnOps>(f->cat)));
  f->ln = bench::ServeLoopback(f->server);
  f->client = Dial(*f);
  f->inlineClient = Dial(*f, false);
  f->echoFd = bench::DialEcho(f->echo.port);

  for (int form = 0; form < 2; ++form) {
    for (int filtered = 0; filtered < 2; ++filtered) {
      const uint64_t before = f->received.load();
      const int64_t rows = ReadStream(f->client, static_cast<Form>(form), filtered != 0);
      if (rows < 0) Fail("stream read failed");
      f->streamRows[form][filtered] = rows;
      f->streamBytes[form][filtered] = f->received.load() - before;
      std::fprintf(stderr, "dbrpc_bulk_bench: %s %s: %lld rows, %llu bytes\n", form == 0 ? "typed" : "wire",
                   filtered ? "10%" : "all", static_cast<long long>(rows),
                   static_cast<unsigned long long>(f->streamBytes[form][filtered]));
    }
  }

  // The pages' weights on the socket, one by one, for the echo.
  // Length prefix, head, table, limit, empty constraint, cursor, names.
  f->pageRequestBytes = 4 + 9 + 7 + 4 + 4 + 24 + 4 + KeyOf(0).size() + 4;
  for (const auto& n : kNames) f->pageRequestBytes += 4 + n.size();
  uint64_t before = f->received.load();
  int64_t rows = 0;
  if (!WalkPages(f->client, [&](int64_t n) {
        const uint64_t now = f->received.load();
        f->pageBytes.push_back(now - before);
        before = now;
        rows += n;
      })) {
    Fail("page walk failed");
  }
  uint64_t total = 0;
  for (auto b : f->pageBytes) total += b;
  std::fprintf(stderr, "dbrpc_bulk_bench: %zu records; pages: %zu of them, %lld rows, %llu bytes\n", gRecords,
               f->pageBytes.size(), static_cast<long long>(rows), static_cast<unsigned long long>(total));
}

void SetRates(benchmark::State& state, int64_t rows, int64_t values, int64_t pages, uint64_t bytes) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  if (values > 0)
    state.counters["values_per_second"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsIterationInvariantRate);
  if (pages > 0)
    state.counters["pages_per_second"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- ours ----

void BM_ProtocolTypedValues(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  int64_t rows = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint64_t before = gF->received.load();
    rows = ReadStream(gF->client, kTyped, filtered);
    if (rows < 0) return state.SkipWithError("typed read failed");
    bytes = gF->received.load() - before;
  }
  SetRates(state, rows, rows * static_cast<int64_t>(kNames.size()), 0, bytes);
}

// range(1): 1 with the name table, 0 with inline names.
void BM_ProtocolWireRows(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  const Form form = state.range(1) != 0 ? kWireNames : kWireInline;
  int64_t rows = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint64_t before = gF->received.load();
    rows = ReadStream(gF->client, form, filtered);
    if (rows < 0) return state.SkipWithError("wire read failed");
    bytes = gF->received.load() - before;
  }
  SetRates(state, rows, rows * static_cast<int64_t>(kNames.size()), 0, bytes);
}

void BM_ProtocolPages(benchmark::State& state) {
  int64_t rows = 0, pages = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    rows = pages = 0;
    const uint64_t before = gF->received.load();
    if (!WalkPages(gF->client, [&](int64_t n) {
          rows += n;
          ++pages;
        })) {
      return state.SkipWithError("page walk failed");
    }
    bytes = gF->received.load() - before;
  }
  SetRates(state, rows, 0, pages, bytes);
}

// The same pages read in this process without the protocol: the table
// layer's share of the time.
void BM_InProcessPages(benchmark::State& state) {
  int64_t rows = 0, pages = 0;
  for (auto _ : state) {
    rows = pages = 0;
    rovel::db::SeqCursor at;
    for (;;) {
      auto p = gF->table->QueryRawProjectedFromSeq("", kNames, at, kPage);
      if (!p) return state.SkipWithError("page failed");
      p->Rows([&](const rovel::collections::RawAd& ad) {
        benchmark::DoNotOptimize(ad.Exprs.data());
        ++rows;
        return true;
      });
      ++pages;
      if (!p->Page->More) break;
      at = p->Page->Next;
    }
  }
  SetRates(state, rows, 0, pages, 0);
}

// ---- PostgreSQL ----

// COPY … TO STDOUT (FORMAT binary): one message per row after the header.
void BM_PostgresCopyBinary(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  const bool filtered = state.range(0) != 0;
  PGconn* conn = gF->pg.conn();
  const std::string sql = std::string("COPY (SELECT memory, cpuload, owner, idle FROM jobs") +
                          (filtered ? std::string(" WHERE ") + kPgFilter : "") + ") TO STDOUT (FORMAT binary)";
  int64_t rows = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT) {
      PQclear(r);
      return state.SkipWithError("COPY refused");
    }
    PQclear(r);
    // The signature block arrives with the first row and the trailer as a
    // last message of its own.
    rows = -1;
    bytes = 0;
    char* buf = nullptr;
    int n;
    while ((n = PQgetCopyData(conn, &buf, 0)) > 0) {
      bytes += static_cast<uint64_t>(n);
      ++rows;
      PQfreemem(buf);
    }
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
  }
  SetRates(state, rows, rows * 4, 0, bytes);
}

void BM_PostgresSelectBinary(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  const char* stmt = state.range(0) != 0 ? "filter" : "all";
  PGconn* conn = gF->pg.conn();
  int64_t rows = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(conn, stmt, 0, nullptr, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      return state.SkipWithError("SELECT failed");
    }
    rows = PQntuples(r);
    bytes = 0;
    for (int i = 0; i < rows; ++i)
      for (int c = 0; c < 4; ++c) bytes += static_cast<uint64_t>(PQgetlength(r, i, c));
    PQclear(r);
  }
  SetRates(state, rows, rows * 4, 0, bytes);
}

void BM_PostgresKeysetPages(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* conn = gF->pg.conn();
  int64_t rows = 0, pages = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    rows = pages = 0;
    bytes = 0;
    std::string last;
    for (;;) {
      const char* params[1] = {last.c_str()};
      PGresult* r = PQexecPrepared(conn, "page", 1, params, nullptr, nullptr, 1);
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        PQclear(r);
        return state.SkipWithError("page query failed");
      }
      const int n = PQntuples(r);
      for (int i = 0; i < n; ++i)
        for (int c = 0; c < 5; ++c) bytes += static_cast<uint64_t>(PQgetlength(r, i, c));
      rows += n;
      ++pages;
      if (n > 0) last.assign(PQgetvalue(r, n - 1, 0), static_cast<size_t>(PQgetlength(r, n - 1, 0)));
      PQclear(r);
      if (n < kPage) break;
    }
  }
  SetRates(state, rows, 0, pages, bytes);
}

// ---- the loopback copy: the limit ----

// range(0): 0 typed, 1 wire with names; range(1): filtered.
void BM_LoopbackStream(benchmark::State& state) {
  const auto form = static_cast<size_t>(state.range(0));
  const auto filtered = static_cast<size_t>(state.range(1));
  const uint64_t bytes = gF->streamBytes[form][filtered];
  const int64_t rows = gF->streamRows[form][filtered];
  std::string buf;
  const std::string request(64, 'q');
  for (auto _ : state) {
    if (!bench::EchoCall(gF->echoFd, request, bytes, buf)) return state.SkipWithError("echo failed");
  }
  SetRates(state, rows, rows * static_cast<int64_t>(kNames.size()), 0, bytes);
}

void BM_LoopbackPages(benchmark::State& state) {
  std::string buf;
  const std::string request(gF->pageRequestBytes, 'q');
  int64_t pages = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    pages = 0;
    bytes = 0;
    for (uint64_t b : gF->pageBytes) {
      if (!bench::EchoCall(gF->echoFd, request, b, buf)) return state.SkipWithError("echo failed");
      bytes += b;
      ++pages;
    }
  }
  SetRates(state, static_cast<int64_t>(gRecords), 0, pages, bytes);
}

BENCHMARK(BM_ProtocolTypedValues)->ArgName("filtered")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProtocolWireRows)
    ->ArgNames({"filtered", "names"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ProtocolPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcessPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresCopyBinary)->ArgName("filtered")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresSelectBinary)->ArgName("filtered")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresKeysetPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackStream)
    ->ArgNames({"wire", "filtered"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoopbackPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("VELMAR_BULK_RECORDS"); e && *e) gRecords = std::strtoull(e, nullptr, 10);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0)
      gRecords = std::strtoull(argv[i] + 10, nullptr, 10);
    else
      args.push_back(argv[i]);
  }
  if (gRecords == 0) gRecords = 1;
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
