// SQL writes through the executor against a durable directory table, served
// by the protocol's server on TCP loopback in this process:
//   Txn100     BEGIN, 100 INSERT ... VALUES, COMMIT (one server transaction),
//              prepared (each statement parsed once, `Exec` of a copy with its
//              values bound) and unprepared (`ExecString` of the text), at 1
//              and 8 clients, each client its own connection and executor;
//   Single     one INSERT outside a transaction (its own durable commit);
//   Update     UPDATE ... SET Cpus = n WHERE Key == k (key lookup, then the
//              write in its own commit);
//   TxInsert   one INSERT inside an open transaction, beside the bare protocol
//              write it sends (NewRovel into an open server transaction).
// In the same run, interleaved: PostgreSQL 15 (private socket, durability at
// its defaults, INSERT ... ON CONFLICT DO UPDATE so that a write replaces as
// NewRovel does; prepared statements or literal texts; a connection per
// client) and SQLite (WAL, synchronous=FULL, one writer; the same statements).
// Items are rows written: items_per_second is rows/s.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace {

namespace dbrpc = rovel::dbrpc;

// Sets how many connections and executors the setup opens and also the highest thread count
// registered. Benchmark threads index gV->execs, gV->updates and gPgConns by thread_index(), so a
// registration with more threads than this would read past the end of those vectors.
constexpr int kClients = 8;
// Used both as the loop bound inside a transaction and as the factor in SetItemsProcessed, so the
// reported rate stays rows and not transactions: 50 iterations count as 5000 items.
constexpr int kTxnRows = 100;
constexpr int kUpdateKeys = 1024;       // preloaded rows per client for UPDATE
constexpr int kTxInsertPerCommit = 1000;  // TxInsert commits outside the timing
const base::ContextPtr kCtx = base::Context::Background();

// The directories this run made; removed on every way out.
std::vector<std::string> gTempDirs;
// Clearing the list makes a second call do nothing, so the call in Fail and the one at the end of
// main can share this function.
void RemoveTempDirs() {
  for (const auto& d : gTempDirs) std::filesystem::remove_all(d);
  gTempDirs.clear();
}

// The directories are removed before std::exit because exit does not unwind the stack. Setup code
// must therefore add a directory to gTempDirs before its first step that can fail.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_write_bench: %s\n", what.c_str());
  RemoveTempDirs();
  std::exit(1);
}

// One counter serves every thread and every database, so a key is unique across the whole run but
// one client's numbers have gaps. It is atomic because up to eight benchmark threads draw from it
// at once. A repeated key would turn an insert into a replacement and measure something else.
std::atomic<int64_t> gSeq{0};
// A key no earlier write used: every benchmark inserts new rows.
std::string NewKey(int client) { return "w" + std::to_string(client) + "-" + std::to_string(gSeq.fetch_add(1)); }
// The "u" prefix keeps the preloaded rows apart from the "w" keys of NewKey, so inserts never
// touch the rows the UPDATE benchmarks need. Client 3's row 7 is "u3-7", the same text in each
// database.
std::string UpdateKey(int client, int i) { return "u" + std::to_string(client) + "-" + std::to_string(i); }
// Cycles through 1 to 64: i = 0 gives 1, i = 63 gives 64, i = 64 gives 1 again. The result is
// never zero as long as i is not negative.
int Cpus(int64_t i) { return 1 + static_cast<int>(i % 64); }

// The key goes between the quotes without escaping, which holds because the callers pass only
// letters, digits and hyphens. Bind relies on this column order: Key is value 0 and Cpus is value
// 2.
std::string InsertSQL(const std::string& key, int cpus) {
  return "INSERT INTO jobs (Key, Owner, Cpus, Mem) VALUES ('" + key + "', 'alice', " + std::to_string(cpus) +
         ", 2048)";
}

// ---- velmardb ----

struct Velmar {
  std::string dir = bench::TempDir("sql_write_bench");
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::vector<std::shared_ptr<dbrpc::Client>> clients;
  // execs[c] runs over clients[c], and benchmark thread c uses only that executor, so an open
  // transaction belongs to one thread.
  std::vector<std::unique_ptr<repl::Executor>> execs;
  // Parsed once: the INSERT whose key and Cpus values are bound per row, BEGIN,
  // COMMIT, and per client the UPDATEs of its preloaded keys.
  std::unique_ptr<repl::Statement> insert, begin, commit;
  // updates[c][i] targets UpdateKey(c, i), which PrepareVelmar inserts just before it parses the
  // statement.
  std::vector<std::vector<std::unique_ptr<repl::Statement>>> updates;
};
Velmar* gV = nullptr;

// Parse errors end the process, so callers get a statement without checking. The move hands
// ownership from the parse result to the caller.
std::unique_ptr<repl::Statement> MustParse(const std::string& sql) {
  auto s = repl::Parse(sql);
  if (!s) Fail(sql + ": " + s.error().message());
  return std::move(*s);
}

// The prepared INSERT's copy with its values bound, as a prepared statement's
// execution binds its parameters.
void Bind(const repl::Statement& p, const std::string& key, int cpus, repl::Statement& out) {
  // The caller reuses one out statement for many rows, so each field set here is overwritten on
  // every call and the rest keep their defaults. A prepared INSERT that came to depend on another
  // Statement field would need that field copied here too.
  out.Kind = p.Kind;
  out.Table = p.Table;
  out.Columns = p.Columns;
  out.Values = p.Values;
  // Values holds literals as text, so the key has to be quoted again while the number goes in as
  // plain digits. Values 1 and 3, the owner and Mem, stay as they were parsed from the template.
  out.Values[0] = repl::quoteRovelOld(key).first;
  out.Values[2] = std::to_string(cpus);
}

// Takes an already parsed statement, so its cost leaves out parsing; MustExecString is the
// counterpart that pays for it on every call.
void MustExec(repl::Executor& e, repl::Statement& s) {
  auto r = e.Exec(s);
  if (!r) Fail(r.error().message());
}
void MustExecString(repl::Executor& e, const std::string& sql) {
  auto r = e.ExecString(sql);
  if (!r) Fail(sql + ": " + r.error().message());
}

void PrepareVelmar() {
  gV = new Velmar;  // lives to the end of the process
  // Registered before the table is opened, so that a failure further down still removes the
  // directory.
  gTempDirs.push_back(gV->dir);
  auto cat = std::make_shared<dbrpc::MapCatalog>();
  rovel::db::TableConfig cfg;
  cfg.Dir = gV->dir + "/jobs";
  auto db = rovel::db::DB::OpenConfig(cfg);
  if (!db) Fail(db.error().message());
  // The name must match the table in the SQL texts and the one VelmarTxRoundTrip passes to
  // BeginTable.
  cat->Add("jobs", *db);
  // The operation sets are nested: reads wrap inspection, which wraps transactions, and all three
  // share the catalog that the server also gets.
  auto ops = std::make_shared<dbrpc::ReadOps>(
      cat, std::make_shared<dbrpc::InspectOps>(cat, std::make_shared<dbrpc::TxnOps>(cat)));
  gV->server = dbrpc::Server::New(cat, ops);
  gV->ln = bench::ServeLoopback(gV->server);
  gV->insert = MustParse(InsertSQL("k", 1));
  gV->begin = MustParse("BEGIN");
  gV->commit = MustParse("COMMIT");
  gV->updates.resize(kClients);
  for (int c = 0; c < kClients; ++c) {
    gV->clients.push_back(bench::DialLoopback(*gV->server, gV->ln->Addr()));
    gV->execs.push_back(repl::NewExecutor(gV->clients.back()));
    // The 1024 rows of a client are loaded in one transaction, which costs one commit instead of
    // 1024. The COMMIT below also leaves the executor outside a transaction, as VelmarSingle and
    // VelmarUpdate expect.
    MustExecString(*gV->execs.back(), "BEGIN");
    for (int i = 0; i < kUpdateKeys; ++i) {
      MustExecString(*gV->execs.back(), InsertSQL(UpdateKey(c, i), 1));
      gV->updates[c].push_back(MustParse("UPDATE jobs SET Cpus = 2 WHERE Key == \"" + UpdateKey(c, i) + "\""));
    }
    MustExecString(*gV->execs.back(), "COMMIT");
  }
}

// Both modes write the same rows and differ only in parsing: the prepared one executes stored
// BEGIN and COMMIT statements and bound copies of the INSERT, the other builds and parses text for
// all 102 statements.
void VelmarTxn100(benchmark::State& state, bool prepared) {
  const int c = state.thread_index();
  repl::Executor& e = *gV->execs[c];
  repl::Statement row;
  for (auto _ : state) {
    if (prepared) {
      MustExec(e, *gV->begin);
      for (int i = 0; i < kTxnRows; ++i) {
        Bind(*gV->insert, NewKey(c), Cpus(i), row);
        MustExec(e, row);
      }
      MustExec(e, *gV->commit);
    } else {
      MustExecString(e, "BEGIN");
      for (int i = 0; i < kTxnRows; ++i) MustExecString(e, InsertSQL(NewKey(c), Cpus(i)));
      MustExecString(e, "COMMIT");
    }
  }
  state.SetItemsProcessed(state.iterations() * kTxnRows);
}

void VelmarSingle(benchmark::State& state) {
  const int c = state.thread_index();
  repl::Executor& e = *gV->execs[c];
  repl::Statement row;
  int64_t i = 0;
  for (auto _ : state) {
    Bind(*gV->insert, NewKey(c), Cpus(i++), row);
    MustExec(e, row);
  }
  state.SetItemsProcessed(state.iterations());
}

void VelmarUpdate(benchmark::State& state) {
  const int c = state.thread_index();
  repl::Executor& e = *gV->execs[c];
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps after 1024 updates, so iteration 1024 goes back to row 0 however long the
    // benchmark runs.
    auto r = e.Exec(*gV->updates[c][i++ % kUpdateKeys]);
    // An UPDATE that matches no row can still succeed, so the affected count is checked as well;
    // otherwise a missing key would be timed as a very fast write.
    if (!r || r->Affected != 1) Fail(r ? "UPDATE matched " + std::to_string(r->Affected) : r.error().message());
  }
  state.SetItemsProcessed(state.iterations());
}

// One INSERT inside an open transaction; the commits fall outside the timing.
void VelmarTxInsert(benchmark::State& state, bool prepared) {
  repl::Executor& e = *gV->execs[0];
  repl::Statement row;
  int64_t n = 0;
  MustExec(e, *gV->begin);
  for (auto _ : state) {
    if (prepared) {
      Bind(*gV->insert, NewKey(0), Cpus(n), row);
      MustExec(e, row);
    } else {
      MustExecString(e, InsertSQL(NewKey(0), Cpus(n)));
    }
    // Commits after writes 1000, 2000 and so on, which bounds the size of the open transaction.
    // The new BEGIN is inside the pause too, so only INSERTs are timed.
    if (++n % kTxInsertPerCommit == 0) {
      state.PauseTiming();
      MustExec(e, *gV->commit);
      MustExec(e, *gV->begin);
      state.ResumeTiming();
    }
  }
  // Closes the last, possibly partial, transaction. Without it executor 0 would still be inside a
  // transaction when another benchmark uses it.
  MustExec(e, *gV->commit);
  state.SetItemsProcessed(state.iterations());
}

// The protocol write such an INSERT sends, without the executor.
void VelmarTxRoundTrip(benchmark::State& state) {
  // Uses the connection of executor 0 directly, so the difference from VelmarTxInsert is the
  // executor's own work. The commit interval is the same in both to keep them comparable.
  auto& c = gV->clients[0];
  const std::string text = "Owner = \"alice\"\nCpus = 1\nMem = 2048\n";
  auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
  if (!tx) Fail(tx.error().message());
  int64_t n = 0;
  for (auto _ : state) {
    const std::string key = NewKey(0);
    if (auto st = tx->NewRovel(kCtx, key, text + "Key = \"" + key + "\"\n"); !st) Fail(st.error().message());
    if (++n % kTxInsertPerCommit == 0) {
      state.PauseTiming();
      if (auto st = tx->Commit(kCtx); !st) Fail(st.error().message());
      tx = dbrpc::BeginTable(c, kCtx, "jobs");
      if (!tx) Fail(tx.error().message());
      state.ResumeTiming();
    }
  }
  // Commits the writes since the last multiple of 1000 and leaves no transaction open on the
  // shared connection.
  if (auto st = tx->Commit(kCtx); !st) Fail(st.error().message());
  state.SetItemsProcessed(state.iterations());
}

// ---- PostgreSQL ----

bench::PgServer* gPg = nullptr;
// Indexed by client. It stays empty when the server did not start, which is why each PostgreSQL
// benchmark calls PgSkipped before using it.
std::vector<PGconn*> gPgConns;
const char* kPgUpsert =
    "INSERT INTO jobs (key, owner, cpus, mem) VALUES ($1, $2, $3, $4) ON CONFLICT (key) DO UPDATE SET "
    "owner = excluded.owner, cpus = excluded.cpus, mem = excluded.mem";

// Also used by LiteTxn100, so the text must stay within the upsert syntax that both PostgreSQL and
// SQLite accept. As in InsertSQL, the key is not escaped.
std::string PgLiteralUpsert(const std::string& key, int cpus) {
  return "INSERT INTO jobs (key, owner, cpus, mem) VALUES ('" + key + "', 'alice', " + std::to_string(cpus) +
         ", 2048) ON CONFLICT (key) DO UPDATE SET owner = excluded.owner, cpus = excluded.cpus, mem = excluded.mem";
}

// Takes ownership of the result and clears it, so callers must read what they need from it first.
// The status is saved before the clear; the error text belongs to the connection and is still
// there afterwards.
void PgMust(PGconn* c, PGresult* r) {
  const auto st = PQresultStatus(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) Fail(std::string("postgres: ") + PQerrorMessage(c));
}
void PgExec(PGconn* c, const std::string& sql) { PgMust(c, PQexec(c, sql.c_str())); }
void PgUpsert(PGconn* c, const std::string& key, int cpus) {
  // A named string, because vals keeps only a pointer into it and it must live until the call
  // returns. The null arrays mean that every parameter is sent as text.
  const std::string cp = std::to_string(cpus);
  const char* vals[] = {key.c_str(), "alice", cp.c_str(), "2048"};
  PgMust(c, PQexecPrepared(c, "upsert", 4, vals, nullptr, nullptr, 0));
}

void PreparePg() {
  gPg = new bench::PgServer("sql_write_bench");
  if (!gPg->start()) {
    // A null gPg is the mark for "not available" that PgSkipped and main test. Only a failed start
    // is tolerated; later setup errors end the run.
    delete gPg;
    gPg = nullptr;
    return;
  }
  if (!gPg->exec("CREATE TABLE jobs (key text PRIMARY KEY, owner text, cpus integer, mem integer)")) Fail("pg table");
  for (int c = 0; c < kClients; ++c) {
    PGconn* conn = PQconnectdb(gPg->connInfo().c_str());
    if (PQstatus(conn) != CONNECTION_OK) Fail(std::string("pg connect: ") + PQerrorMessage(conn));
    // Prepared statements belong to one connection in PostgreSQL, so each client prepares its own
    // pair.
    PgMust(conn, PQprepare(conn, "upsert", kPgUpsert, 4, nullptr));
    PgMust(conn, PQprepare(conn, "update", "UPDATE jobs SET cpus = $1 WHERE key = $2", 2, nullptr));
    PgExec(conn, "BEGIN");
    for (int i = 0; i < kUpdateKeys; ++i) PgUpsert(conn, UpdateKey(c, i), 1);
    PgExec(conn, "COMMIT");
    gPgConns.push_back(conn);
  }
}

bool PgSkipped(benchmark::State& state) {
  if (gPg != nullptr) return false;
  state.SkipWithError("PostgreSQL did not start");
  return true;
}

void PgTxn100(benchmark::State& state, bool prepared) {
  if (PgSkipped(state)) return;
  const int c = state.thread_index();
  PGconn* conn = gPgConns[c];
  for (auto _ : state) {
    // BEGIN and COMMIT go as plain text in both modes; only the 100 upserts between them differ.
    PgExec(conn, "BEGIN");
    for (int i = 0; i < kTxnRows; ++i) {
      if (prepared) {
        PgUpsert(conn, NewKey(c), Cpus(i));
      } else {
        PgExec(conn, PgLiteralUpsert(NewKey(c), Cpus(i)));
      }
    }
    PgExec(conn, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kTxnRows);
}

void PgSingle(benchmark::State& state) {
  if (PgSkipped(state)) return;
  const int c = state.thread_index();
  int64_t i = 0;
  for (auto _ : state) PgUpsert(gPgConns[c], NewKey(c), Cpus(i++));
  state.SetItemsProcessed(state.iterations());
}

void PgUpdate(benchmark::State& state) {
  if (PgSkipped(state)) return;
  const int c = state.thread_index();
  PGconn* conn = gPgConns[c];
  int i = 0;
  for (auto _ : state) {
    const std::string key = UpdateKey(c, i++ % kUpdateKeys);
    const char* vals[] = {"2", key.c_str()};
    PGresult* r = PQexecPrepared(conn, "update", 2, vals, nullptr, nullptr, 0);
    // Read before PgMust, which frees the result. A failed statement gives an empty string here,
    // so this test catches errors as well as a wrong row count.
    if (std::string(PQcmdTuples(r)) != "1") Fail(std::string("pg update: ") + PQerrorMessage(conn));
    PgMust(conn, r);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- SQLite ----

std::string gLiteDir;
sqlite3* gLite = nullptr;
sqlite3_stmt* gLiteUpsert = nullptr;
sqlite3_stmt* gLiteUpdate = nullptr;

void LiteExec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(gLite, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "?";
    sqlite3_free(err);
    Fail("sqlite: " + sql + ": " + e);
  }
}
// Expects a statement that returns no rows. The reset is needed before the next bind, since SQLite
// refuses to bind to a statement that has been stepped and not reset.
void LiteStep(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) Fail(std::string("sqlite: ") + sqlite3_errmsg(gLite));
  sqlite3_reset(s);
}
void LiteUpsert(const std::string& key, int cpus) {
  // SQLITE_TRANSIENT makes SQLite copy the key, so the caller's string, often a temporary, need
  // not outlive the binding.
  sqlite3_bind_text(gLiteUpsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(gLiteUpsert, 2, cpus);
  LiteStep(gLiteUpsert);
}

void PrepareSqlite() {
  gLiteDir = bench::TempDir("sql_write_bench_sqlite");
  gTempDirs.push_back(gLiteDir);
  if (sqlite3_open((gLiteDir + "/jobs.db").c_str(), &gLite) != SQLITE_OK) Fail("sqlite open");
  LiteExec("PRAGMA journal_mode=WAL");
  LiteExec("PRAGMA synchronous=FULL");
  LiteExec("CREATE TABLE jobs (key TEXT PRIMARY KEY, owner TEXT, cpus INTEGER, mem INTEGER)");
  const char* upsert =
      "INSERT INTO jobs (key, owner, cpus, mem) VALUES (?1, 'alice', ?2, 2048) ON CONFLICT (key) DO UPDATE SET "
      "owner = excluded.owner, cpus = excluded.cpus, mem = excluded.mem";
  // Preparing has to follow CREATE TABLE, because SQLite resolves table and column names when it
  // compiles a statement.
  if (sqlite3_prepare_v2(gLite, upsert, -1, &gLiteUpsert, nullptr) != SQLITE_OK) Fail("sqlite prepare");
  if (sqlite3_prepare_v2(gLite, "UPDATE jobs SET cpus = 2 WHERE key = ?1", -1, &gLiteUpdate, nullptr) != SQLITE_OK)
    Fail("sqlite prepare");
  LiteExec("BEGIN");
  // Only client 0's keys are loaded, since all SQLite benchmarks run on one thread and LiteUpdate
  // asks for client 0's keys alone.
  for (int i = 0; i < kUpdateKeys; ++i) LiteUpsert(UpdateKey(0, i), 1);
  LiteExec("COMMIT");
}

void LiteTxn100(benchmark::State& state, bool prepared) {
  for (auto _ : state) {
    LiteExec("BEGIN");
    for (int i = 0; i < kTxnRows; ++i) {
      if (prepared) {
        LiteUpsert(NewKey(0), Cpus(i));
      } else {
        LiteExec(PgLiteralUpsert(NewKey(0), Cpus(i)));
      }
    }
    LiteExec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kTxnRows);
}

void LiteSingle(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) LiteUpsert(NewKey(0), Cpus(i++));
  state.SetItemsProcessed(state.iterations());
}

void LiteUpdate(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const std::string key = UpdateKey(0, i++ % kUpdateKeys);
    sqlite3_bind_text(gLiteUpdate, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    LiteStep(gLiteUpdate);
    // An UPDATE that matches nothing still finishes with SQLITE_DONE, so LiteStep cannot notice
    // it; the change count can.
    if (sqlite3_changes(gLite) != 1) Fail("sqlite update");
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs before the databases exist, so it may only store functions, not touch gV, gPg or gLite. The
// ratio list in main repeats these names, so both must be changed together.
void Register() {
  auto reg = [](const std::string& name, auto fn, int threads) {
    // Wall time is used because much of the work is done outside the calling thread, in server
    // threads, in the PostgreSQL process and in waits for the disk, which its CPU time would not
    // show.
    benchmark::RegisterBenchmark(name.c_str(), fn)->Threads(threads)->UseRealTime()->MinTime(0.5);
  };
  for (int t : {1, kClients}) {
    const std::string c = "_c" + std::to_string(t);
    reg("Velmar_Txn100_Prepared" + c, [](benchmark::State& s) { VelmarTxn100(s, true); }, t);
    reg("Velmar_Txn100_Unprepared" + c, [](benchmark::State& s) { VelmarTxn100(s, false); }, t);
    reg("Pg_Txn100_Prepared" + c, [](benchmark::State& s) { PgTxn100(s, true); }, t);
    reg("Pg_Txn100_Unprepared" + c, [](benchmark::State& s) { PgTxn100(s, false); }, t);
    reg("Velmar_Single" + c, VelmarSingle, t);
    reg("Pg_Single" + c, PgSingle, t);
    reg("Velmar_Update" + c, VelmarUpdate, t);
    reg("Pg_Update" + c, PgUpdate, t);
  }
  // SQLite has one writer at a time.
  reg("Lite_Txn100_Prepared_c1", [](benchmark::State& s) { LiteTxn100(s, true); }, 1);
  reg("Lite_Txn100_Unprepared_c1", [](benchmark::State& s) { LiteTxn100(s, false); }, 1);
  reg("Lite_Single_c1", LiteSingle, 1);
  reg("Lite_Update_c1", LiteUpdate, 1);
  reg("Velmar_TxInsert_Prepared", [](benchmark::State& s) { VelmarTxInsert(s, true); }, 1);
  reg("Velmar_TxInsert_Unprepared", [](benchmark::State& s) { VelmarTxInsert(s, false); }, 1);
  reg("Velmar_TxRoundTrip", VelmarTxRoundTrip, 1);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  // Each pair: how many times faster the first is than the second (per row).
  bench::MedianRatios ratios({
      {"Velmar_Txn100_Prepared_c1", "Pg_Txn100_Prepared_c1"},
      {"Velmar_Txn100_Unprepared_c1", "Pg_Txn100_Unprepared_c1"},
      {"Velmar_Txn100_Prepared_c8", "Pg_Txn100_Prepared_c8"},
      {"Velmar_Txn100_Unprepared_c8", "Pg_Txn100_Unprepared_c8"},
      {"Velmar_Txn100_Prepared_c1", "Lite_Txn100_Prepared_c1"},
      {"Velmar_Txn100_Prepared_c8", "Lite_Txn100_Prepared_c1"},
      {"Velmar_Single_c1", "Pg_Single_c1"},
      {"Velmar_Single_c8", "Pg_Single_c8"},
      {"Velmar_Single_c8", "Lite_Single_c1"},
      {"Velmar_Update_c1", "Pg_Update_c1"},
      {"Velmar_Update_c8", "Pg_Update_c8"},
      {"Velmar_Update_c8", "Lite_Update_c1"},
      {"Velmar_TxRoundTrip", "Velmar_TxInsert_Prepared"},
      {"Velmar_TxRoundTrip", "Velmar_TxInsert_Unprepared"},
  });
  // The setup is passed as a function and not called here. The null checks below cover PostgreSQL
  // not starting and the setup not having run.
  const int rc = bench::RunInterleaved(argc, argv, [] {
    PrepareVelmar();
    PreparePg();
    PrepareSqlite();
  }, &ratios);
  if (gPg != nullptr) {
    // Client connections are closed before the server they talk to is stopped.
    for (PGconn* c : gPgConns) PQfinish(c);
    gPg->stop();
  }
  if (gLite != nullptr) {
    // Both statements are finalized first, because sqlite3_close refuses to close a connection
    // that still has prepared statements.
    sqlite3_finalize(gLiteUpsert);
    sqlite3_finalize(gLiteUpdate);
    sqlite3_close(gLite);
  }
  // The velmardb table stays open to the end of the process; its files go now.
  RemoveTempDirs();
  return rc;
}
