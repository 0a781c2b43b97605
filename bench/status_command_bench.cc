// The status command over loopback: a database of 1,000 tables whose status
// record also carries the states of 70 children (40 exporters, 30 import
// jobs), asked for by 1 and 8 clients. Each request is what a status client
// does: connect, authenticate (CLAIMTOBE, no encryption), send the request
// record, read the reply record. Latency p50/p99 as counters (microseconds);
// items/s are replies/s. The reply record built in process alone is timed too.
// In the same run, interleaved: PostgreSQL 15, started here and reached on
// 127.0.0.1 over TCP with one kept connection per client, answering a
// prepared SELECT over pg_stat_user_tables for its 1,000 tables.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "interleaved_main.h"
#include "latency_loop.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/status_command.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace {

using namespace std::chrono_literals;

// Compares the cost of one full status request with an equivalent statistics query on PostgreSQL.
// Prepare builds a single heap Fixture holding the catalog, a command server running on its own
// thread, and an optional PostgreSQL instance with its connections; the benchmarks reach it
// through gF. askStatus makes a new connection for each request, while BM_PostgresStat reuses a
// prepared connection per thread and BM_BuildRecordOnly skips the network altogether. After the
// runs, main shuts things down in order: cancel the context, join the serving thread, close the
// connections, stop PostgreSQL, close the catalog, delete the directory.
const base::ContextPtr kCtx = base::Context::Background();
constexpr int kTables = 1000;
constexpr int kExporters = 40;
constexpr int kImportJobs = 30;
// Also the number of PostgreSQL connections opened, which BM_PostgresStat indexes by thread, so no
// benchmark over them may ask for more threads than this.
constexpr int kMaxClients = 8;


// Zero-padded to four digits, so 7 gives t0007 and text order equals numeric order up to t9999.
// Both databases use these names.
std::string tableName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%04d", i);
  return buf;
}

// Allocated by Prepare and kept until the process exits, so its destructor does not run and main
// tears the parts down by hand. The serving thread uses ctx, ln and commands, which must stay
// alive until it is joined.
struct Fixture {
  std::string dir;
  std::unique_ptr<rovel::db::Catalog> cat;
  std::unique_ptr<tolvan::server::Server> commands;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::thread serving;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  server::AugmentFunc augment;

  bench::PgServer pg{"status_command_bench"};
  bool pgOK = false;
  // Indexed by benchmark thread number, because a PGconn must not be used by two threads at once.
  std::vector<PGconn*> pgConns;
};

// Null until Prepare runs, which is why Fail and main test it first.
Fixture* gF = nullptr;

// Handed to Augment as a callback. The kind follows i % 3, so 40 exporters split into 14, 13 and
// 13, and restarts cycle through 0 to 3. Heartbeats are set relative to the current time, so they
// are two seconds old at whatever moment this is called.
std::vector<server::ExporterStatus> exporters() {
  std::vector<server::ExporterStatus> out;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kExporters; i++) {
    server::ExporterStatus e;
    e.Name = "export-" + std::to_string(i);
    e.Kind = i % 3 == 0 ? "kafka" : i % 3 == 1 ? "opensearch" : "dropbox";
    e.Running = true;
    e.Restarts = i % 4;
    e.LastBeat = now - 2s;
    e.DocsIndexed = 1000 * i;
    out.push_back(std::move(e));
  }
  return out;
}

// The import counterpart of exporters, with totals rising from 0 to 145,000 in steps of 5,000.
std::vector<server::ImporterStatus> importers() {
  std::vector<server::ImporterStatus> out;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kImportJobs; i++) {
    server::ImporterStatus j;
    j.Name = "import-" + std::to_string(i);
    j.Running = true;
    j.Jobqds = 4;
    j.ImportedTotal = 5000 * i;
    j.LastBeat = now - 1s;
    j.LastCycle = now - 30s;
    out.push_back(std::move(j));
  }
  return out;
}

// The thousand tables reserve gigabytes: a failed start must not leave them behind.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "status_command_bench: %s\n", what.c_str());
  if (gF != nullptr && !gF->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gF->dir, ec);
  }
  std::exit(1);
}

void Prepare() {
  auto* f = new Fixture;
  // Published before the first step that can fail, so Fail can find the directory to remove.
  gF = f;
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl holds the
  // real path afterwards, and dir is set only once that directory exists.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/status_command_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp failed");
  f->dir = tmpl;
  rovel::db::CatalogConfig cc;
  cc.Dir = f->dir + "/db";
  auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!cat) Fail("cannot open the catalog: " + cat.error().message());
  f->cat = std::move(*cat);
  auto rec = rovel::parser::ParseRovel("[Key = \"k1\"; Owner = \"alice\"; Cpus = 4]");
  if (!rec) Fail("record does not parse");
  // One record per table, matching the single row each PostgreSQL table gets below.
  for (int i = 0; i < kTables; i++) {
    auto tb = f->cat->CreateTable(tableName(i));
    if (!tb) Fail("create table: " + tb.error().message());
    if (!(*tb)->Put("k1", *rec)) Fail("put failed");
  }

  auto sc = std::make_shared<tolvan::security::SecurityConfig>();
  sc->AuthMethods = {"CLAIMTOBE"};
  sc->Authentication = "REQUIRED";
  sc->Encryption = "OPTIONAL";
  f->commands = tolvan::server::Server::New(sc);
  f->commands->HandshakeDeadline = 5s;
  // Grants the READ level and refuses any other, whoever the user is.
  f->commands->Authorizer = [](const std::string& level, const std::string&, const std::string&) {
    return level == "READ";
  };
  f->augment = server::Augment(*f->cat, nullptr, exporters, importers, "127.0.0.1:7000");
  server::registerSyncStatus(
      *f->commands,
      [](rovel::Rovel& r) {
        r.InsertAttrString("Name", "velmardb@submit01.example.org");
        r.InsertAttrString("Machine", "submit01.example.org");
      },
      f->augment);
  // Port 0 lets the system choose a free port; clients learn the real one from ln->Addr().
  auto ln = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!ln) Fail("listen failed");
  f->ln = std::move(*ln);
  std::tie(f->ctx, f->cancel) = base::Context::WithCancel(base::Context::Background());
  // Captures the pointer by value, so the thread does not depend on this function's locals. Serve
  // is given the cancellable context that main cancels before joining.
  f->serving = std::thread([f] { (void)f->commands->Serve(f->ctx, *f->ln); });

  // From here on a failure only clears pgOK: the status benchmarks still run and BM_PostgresStat
  // skips itself.
  f->pgOK = f->pg.start(bench::FreePort());
  if (f->pgOK) {
    std::string ddl = "BEGIN;";
    for (int i = 0; i < kTables; i++) {
      ddl += "CREATE TABLE " + tableName(i) + " (key text PRIMARY KEY, owner text, cpus int);";
      ddl += "INSERT INTO " + tableName(i) + " VALUES ('k1', 'alice', 4);";
    }
    ddl += "COMMIT;";
    // Run after the COMMIT so that it sees the rows and fills last_analyze, one of the columns the
    // benchmark query reads.
    f->pgOK = f->pg.exec(ddl) && f->pg.exec("ANALYZE");
  }
  for (int i = 0; i < kMaxClients && f->pgOK; i++) {
    PGconn* c = PQconnectdb(f->pg.connInfo().c_str());
    f->pgOK = PQstatus(c) == CONNECTION_OK;
    // Prepared statements belong to one session, so each connection prepares its own copy under
    // the same name.
    PGresult* r = PQexec(c,
                         "PREPARE stat AS SELECT relname, seq_scan, idx_scan, n_tup_ins, n_tup_upd, n_tup_del, "
                         "n_live_tup, n_dead_tup, last_analyze FROM pg_stat_user_tables ORDER BY relname");
    f->pgOK = f->pgOK && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    // Kept even when the connection failed, because libpq requires PQfinish for it too; main does
    // that for the whole list.
    f->pgConns.push_back(c);
  }
  if (!f->pgOK) std::fprintf(stderr, "status_command_bench: PostgreSQL unavailable; its rows are skipped\n");
}

// One status round trip as a client does it; the reply's attribute count, 0
// on failure.
std::size_t askStatus() {
  auto c = tolvan::stream::Dial(kCtx, gF->ln->Addr(), 2s);
  if (!c) return 0;
  tolvan::stream::Stream st(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c)));
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = {"CLAIMTOBE"};
  cc.User = "alice";
  // The command is named in the handshake settings, so the request sent afterwards can be an empty
  // record.
  cc.Command = server::kStatusCommand;
  cc.Encryption = "NEVER";
  tolvan::security::Authenticator a(cc, &st);
  if (!a.ClientHandshake(kCtx)) return 0;
  auto out = tolvan::message::Message::NewMessageForStream(&st);
  auto req = rovel::Rovel::New();
  if (!tolvan::message::PutRovel(out, kCtx, *req) || !out.FinishMessage(kCtx)) return 0;
  auto in = tolvan::message::Message::NewMessageFromStream(&st);
  auto reply = tolvan::message::GetRovel(in, kCtx);
  if (!reply) return 0;
  return (*reply)->Size();
}

using bench::TimedLoop;

void BM_StatusCommand(benchmark::State& state) {
  std::size_t attrs = 0;
  // Each table is expected to add at least seven attributes, so a reply passes only with more than
  // 7,000. The 0 that askStatus returns on failure therefore counts as a failed request.
  TimedLoop(state, [&] { return (attrs = askStatus()) > 7 * kTables; });
  // The library sums counters over threads by default, so with 8 clients setting this in every
  // thread would report eight times the real size.
  if (state.thread_index() == 0) state.counters["attrs"] = static_cast<double>(attrs);
}

void BM_PostgresStat(benchmark::State& state) {
  if (!gF->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  PGconn* c = gF->pgConns[static_cast<std::size_t>(state.thread_index())];
  TimedLoop(state, [&] {
    PGresult* r = PQexecPrepared(c, "stat", 0, nullptr, nullptr, nullptr, 0);
    // An answer counts only if it has exactly one row per table, so a partial result is not taken
    // for a fast one.
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == kTables;
    PQclear(r);
    return ok;
  });
}

// The reply record alone, built in process: what the command costs beside
// the connection, the handshake and the transfer.
void BM_BuildRecordOnly(benchmark::State& state) {
  // Uses the same augment function as the server, so the table and child states come from the same
  // source as in the full request.
  server::statusReporter rep(nullptr, gF->augment);
  auto req = rovel::Rovel::New();
  TimedLoop(state, [&] { return rep.handle(*req)->Size() > 7 * kTables; });
}

// Clients spend much of a request waiting on the socket, so rates are based on wall time, not CPU
// time.
BENCHMARK(BM_StatusCommand)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PostgresStat)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BuildRecordOnly)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::RunInterleaved(argc, argv, Prepare);
  if (gF) {
    // Must come before the join, which waits for Serve to return.
    gF->cancel();
    gF->serving.join();
    for (PGconn* c : gF->pgConns) PQfinish(c);
    gF->pg.stop();
    (void)gF->cat->Close();
    std::error_code ec;
    std::filesystem::remove_all(gF->dir, ec);
  }
  return rc;
}
