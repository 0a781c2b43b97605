// Durable table writes: DB.Put of 1 KiB records and 10-key transactions at 1,
// 8 and 64 threads, and 64 threads upserting 64 hot keys (with the optimistic
// retries a commit needed, retries_per_commit), beside the same writes as bare
// store transactions (what the table layer adds is the difference) and
// PostgreSQL 15 upserts (INSERT ... ON CONFLICT, one statement or one
// 10-statement transaction per commit, a connection per thread, durability
// settings at their defaults). The benchmark starts its own PostgreSQL with
// initdb and pg_ctl in a temporary directory, listening only on a Unix socket
// there, as the postgres user when run as root, and stops it on every way out.
// Every file lives under TMPDIR (or /tmp). Repetitions are interleaved.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "record_1k.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace {

namespace fs = std::filesystem;
using rovel::collections::Collection;
using rovel::db::DB;

using bench::KeyOf;
using bench::Record;
using bench::Value;
// WriteBench and PgBench count iterations as items, so a 10-key transaction is reported as one
// item, not ten.
constexpr int kTxnKeys = 10;
constexpr int kHotKeys = 64;

std::string HotKey(int i) { return "hot" + std::to_string(i) + ".submit01.example.org"; }
// The payload stored in PostgreSQL: the record's text.
const std::string& Payload() { return bench::Value(); }

// An empty TMPDIR counts as unset, so the directories never end up under "/".
std::string TmpRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Owns one temporary directory for the length of a run: made on construction, removed with
// everything in it on destruction. Whatever keeps files there must be closed first.
class RunDir {
 public:
  RunDir() {
    std::string tmpl = TmpRoot() + "/db_put_bench.XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~RunDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Failed operations from all threads of a run. Thread 0 reads the count with exchange(0) once the
// loop is over, so the next run starts from zero.
std::atomic<std::int64_t> gErrors{0};
// Transaction bodies started by the hot-key benchmarks, first tries included. WriteBench subtracts
// the commits to get the retries.
std::atomic<std::int64_t> gAttempts{0};

// ---- the table ----

std::unique_ptr<RunDir> gDir;
// Set by thread 0 before the timed loop and reset after it; the other threads use it only inside
// the loop.
std::shared_ptr<DB> gTable;

void OpenTable() {
  gDir = std::make_unique<RunDir>();
  rovel::db::TableConfig c;
  c.Dir = gDir->path() + "/t";
  auto db = DB::OpenConfig(std::move(c));
  if (!db) std::abort();
  gTable = std::move(*db);
}
// The order matters: the table is closed and its handle dropped before gDir deletes the files
// beneath it.
void CloseTable() {
  (void)gTable->Close();
  gTable.reset();
  gDir.reset();
}

// Runs write once per iteration on every thread between open and close (run
// by the first thread), and reports the optimistic retries when asked.
template <typename Write>
void WriteBench(benchmark::State& state, void (*open)(), void (*close)(), Write write,
                bool retries) {
  // The other threads don't wait here explicitly. The library holds every thread at the start of
  // the state loop until all have arrived, so none calls write before open has returned.
  if (state.thread_index() == 0) open();
  std::int64_t i = 0;
  // Fixed seeds that differ by thread (1 for thread 0, 7920 for thread 1) make each thread's key
  // sequence repeatable.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1);
  for (auto _ : state)
    if (!write(state.thread_index(), i, rng)) gErrors++;
  state.SetItemsProcessed(state.iterations());
  // Threads also meet at the end of the loop, so the counters are complete here and no write is
  // running when close is called.
  if (state.thread_index() == 0) {
    if (retries) {
      // iterations() is this thread's own count, hence the multiplication. With 64 threads of
      // 1,000 iterations and 80,000 attempts, the result is (80000 - 64000) / 64000 = 0.25 retries
      // per commit.
      const double commits = static_cast<double>(state.iterations() * state.threads());
      state.counters["retries_per_commit"] =
          benchmark::Counter((static_cast<double>(gAttempts.exchange(0)) - commits) / commits);
    }
    if (gErrors.exchange(0) != 0) state.SkipWithError("a write failed");
    close();
  }
}

// 2^32 is a multiple of 64, so the remainder picks the hot keys without bias.
std::string RandomHotKey(std::mt19937& rng) { return HotKey(static_cast<int>(rng() % kHotKeys)); }

void BM_DBPut(benchmark::State& state) {
  WriteBench(state, OpenTable, CloseTable, [](int t, std::int64_t& i, std::mt19937&) {
    return gTable->Put(KeyOf(t, i++), Record()).has_value();
  }, false);
}

void BM_DBTxn10(benchmark::State& state) {
  WriteBench(state, OpenTable, CloseTable, [](int t, std::int64_t& i, std::mt19937&) {
    auto tx = gTable->Begin();
    // i advances by ten per transaction, so a thread never repeats a key within a run and these
    // commits measure inserts, not contention.
    for (int k = 0; k < kTxnKeys; k++) tx->NewRovel(KeyOf(t, i++), Record());
    return tx->Commit().has_value();
  }, false);
}

void BM_DBHotPut(benchmark::State& state) {
  WriteBench(state, OpenTable, CloseTable, [](int, std::int64_t&, std::mt19937& rng) {
    // Picked outside the retried body, so that every attempt of one write goes to the same key.
    const std::string key = RandomHotKey(rng);
    return gTable->withWriteRetry([&](rovel::db::Txn& tx) {
      // Counted inside the body because withWriteRetry runs it again for each attempt.
      gAttempts.fetch_add(1, std::memory_order_relaxed);
      tx.NewRovel(key, Record());
    }).has_value();
  }, true);
}

// ---- the bare store, opened as the table opens it ----

std::unique_ptr<Collection> gStore;
std::shared_ptr<const rovel::collections::Codec> gCodec;

void OpenStore() {
  gDir = std::make_unique<RunDir>();
  auto codec = rovel::collections::NewZSTDCodec({});
  if (!codec) std::abort();
  gCodec = *codec;
  rovel::collections::Options o;
  o.Dir = gDir->path() + "/s";
  o.WatchHistory = 4096;
  o.DeltaMax = 16;
  // The options take a bare pointer, so gCodec has to outlive gStore; CloseStore resets them in
  // that order.
  o.Codec = gCodec.get();
  // A data key as every table has, so that both sides encode alike.
  auto key = rovel::crypt::RandomBytes(32);
  if (!key) std::abort();
  o.DataKey = rovel::crypt::ShareSecret(*key);
  auto c = rovel::collections::Open(o);
  if (!c) std::abort();
  gStore = std::move(*c);
}
void CloseStore() {
  (void)gStore->Close();
  gStore.reset();
  gCodec.reset();
  gDir.reset();
}

// A commit can come back without Err and still not have taken effect, so conflicts and unapplied
// writes count as failures too.
bool StoreCommit(rovel::collections::Txn& tx) {
  auto r = tx.Commit();
  return !r.Err && r.Conflicts.empty() && r.Unapplied.empty();
}

void BM_StorePut(benchmark::State& state) {
  WriteBench(state, OpenStore, CloseStore, [](int t, std::int64_t& i, std::mt19937&) {
    auto tx = gStore->Begin();
    tx->Put(KeyOf(t, i++), Record());
    return StoreCommit(*tx);
  }, false);
}

void BM_StoreTxn10(benchmark::State& state) {
  WriteBench(state, OpenStore, CloseStore, [](int t, std::int64_t& i, std::mt19937&) {
    auto tx = gStore->Begin();
    for (int k = 0; k < kTxnKeys; k++) tx->Put(KeyOf(t, i++), Record());
    return StoreCommit(*tx);
  }, false);
}

// Retried as the table's keyed writes retry a conflict.
void BM_StoreHotPut(benchmark::State& state) {
  WriteBench(state, OpenStore, CloseStore, [](int, std::int64_t&, std::mt19937& rng) {
    const std::string key = RandomHotKey(rng);
    for (int a = 0; a < DB::kWriteAttempts; a++) {
      gAttempts.fetch_add(1, std::memory_order_relaxed);
      auto tx = gStore->Begin();
      tx->Put(key, Record());
      auto r = tx->Commit();
      // Only a conflict goes round again, with a new transaction. An error or an unapplied write
      // ends the operation at once, and using up kWriteAttempts also counts as a failed write.
      if (r.Err || !r.Unapplied.empty()) return false;
      if (r.Conflicts.empty()) return true;
    }
    return false;
  }, true);
}

// ---- PostgreSQL ----

// A private server: its own data directory and socket directory, no TCP.
class PgServer {
 public:
  // Returns false at the first step that fails, possibly leaving a directory behind; Stop removes
  // it whether or not the server came up.
  bool Start() {
    std::string tmpl = TmpRoot() + "/db_put_bench_pg.XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    FILE* p = ::popen("pg_config --bindir", "r");
    if (!p) return false;
    char buf[512] = {};
    // A failed read leaves bin_ empty, which ends Start below. The trailing newline must go
    // because the path is joined with program names into shell commands.
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = '\0';
    ::pclose(p);
    bin_ = buf;
    while (!bin_.empty() && (bin_.back() == '\n' || bin_.back() == ' ')) bin_.pop_back();
    if (bin_.empty()) return false;
    if (::geteuid() == 0) {
      // PostgreSQL refuses to run as root.
      struct passwd* pw = ::getpwnam("postgres");
      if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
      // Run puts this prefix before every later command, pg_ctl stop included. The chown comes
      // first because mkdtemp creates the directory for its owner alone.
      as_ = "runuser -u postgres -- ";
    }
    const std::string data = dir_ + "/data";
    // --no-sync affects only the files initdb writes, not how the server later commits. Trust
    // authentication lets Conninfo do without a password.
    if (!Run(bin_ + "/initdb -D " + data + " -A trust -U postgres --no-sync >" + dir_ + "/initdb.log 2>&1"))
      return false;
    // -w makes pg_ctl wait until the server is ready, so connections can follow at once. The limit
    // of 200 leaves room for the 64 connections of the largest run.
    started_ = Run(bin_ + "/pg_ctl -D " + data + " -l " + dir_ + "/server.log -w -o \"-c listen_addresses='' -c unix_socket_directories='" +
                   dir_ + "' -c max_connections=200\" start >/dev/null 2>&1");
    return started_;
  }
  void Stop() {
    // Stop is reached from several places; the exchange lets the stop command run only once, and
    // clearing dir_ makes later calls do nothing.
    if (started_.exchange(false)) (void)Run(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop >/dev/null 2>&1");
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }
  // libpq takes a host that begins with a slash as a socket directory. The warning level silences
  // the notice DROP TABLE IF EXISTS gives when there is no table yet.
  std::string Conninfo() const {
    return "host=" + dir_ + " user=postgres dbname=postgres options='-c client_min_messages=warning'";
  }
  ~PgServer() { Stop(); }

 private:
  bool Run(const std::string& cmd) { return std::system((as_ + cmd).c_str()) == 0; }
  std::string dir_, bin_, as_;
  std::atomic<bool> started_{false};
};

PgServer gPg;
bool gPgUp = false;

void StopPgOnSignal(int sig) {
  gPg.Stop();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Returns null on failure. PQconnectdb hands back an object even for a failed connection, so that
// one is finished here; otherwise the caller must finish it.
PGconn* Connect() {
  PGconn* c = PQconnectdb(gPg.Conninfo().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    PQfinish(c);
    return nullptr;
  }
  return c;
}

bool Exec(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

// Holds the other threads back until thread 0 has recreated kv. The state loop's own barrier would
// come too late, since connecting and preparing happen before it and PQprepare needs the table.
std::atomic<int> gPgSetup{0};

// Recreating the table starts every run empty, as the fresh directory does for the other two
// sides.
void ResetPgTable() {
  PGconn* c = Connect();
  if (!c || !Exec(c, "DROP TABLE IF EXISTS kv; CREATE TABLE kv(k text PRIMARY KEY, v text NOT NULL)")) gErrors++;
  if (c) PQfinish(c);
}

bool Upsert(PGconn* c, const std::string& key) {
  const char* params[2] = {key.c_str(), Payload().c_str()};
  PGresult* r = PQexecPrepared(c, "up", 2, params, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

// Runs body with one prepared connection per thread.
template <typename Body>
void PgBench(benchmark::State& state, Body body) {
  if (!gPgUp) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  if (state.thread_index() == 0) {
    ResetPgTable();
    gPgSetup.store(1);
  }
  while (gPgSetup.load() == 0) {
  }
  PGconn* c = Connect();
  if (c) {
    // Prepared statements belong to a connection, so each thread prepares its own "up".
    PGresult* r = PQprepare(c, "up",
                            "INSERT INTO kv(k, v) VALUES($1, $2) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v", 2,
                            nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) gErrors++;
    PQclear(r);
  } else {
    gErrors++;
  }
  std::int64_t i = 0;
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1);
  for (auto _ : state) {
    // A thread without a connection still goes through the loop, counting an error each time, so
    // that it meets the others at the loop's barriers.
    if (!c || !body(c, state.thread_index(), i, rng)) gErrors++;
  }
  if (c) PQfinish(c);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (gErrors.exchange(0) != 0) state.SkipWithError("postgres upsert failed");
    // Closes the gate for the next run; every thread has passed the wait by now, having finished
    // the loop.
    gPgSetup.store(0);
  }
}

void BM_PgUpsert(benchmark::State& state) {
  PgBench(state, [](PGconn* c, int t, std::int64_t& i, std::mt19937&) { return Upsert(c, KeyOf(t, i++)); });
}

void BM_PgTxn10(benchmark::State& state) {
  PgBench(state, [](PGconn* c, int t, std::int64_t& i, std::mt19937&) {
    bool ok = Exec(c, "BEGIN");
    // Upsert stands before && so that it runs even after a failure, and i still advances by ten.
    for (int k = 0; k < kTxnKeys; k++) ok = Upsert(c, KeyOf(t, i++)) && ok;
    // COMMIT always runs, so the connection isn't left inside a transaction. PostgreSQL answers
    // COMMIT of a failed transaction with a rollback that still reads as PGRES_COMMAND_OK, so ok
    // must be checked as well.
    return Exec(c, "COMMIT") && ok;
  });
}

// Concurrent upserts of one key wait for each other's row lock instead of failing, so there is no
// retry loop and no retries_per_commit here.
void BM_PgHotUpsert(benchmark::State& state) {
  PgBench(state, [](PGconn* c, int, std::int64_t&, std::mt19937& rng) {
    return Upsert(c, RandomHotKey(rng));
  });
}

}  // namespace

// Real time is used because a durable commit spends much of its time waiting, which CPU time would
// leave out.
#define THREADS Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0)
BENCHMARK(BM_DBPut)->THREADS;
BENCHMARK(BM_StorePut)->THREADS;
BENCHMARK(BM_PgUpsert)->THREADS;
BENCHMARK(BM_DBTxn10)->THREADS;
BENCHMARK(BM_StoreTxn10)->THREADS;
BENCHMARK(BM_PgTxn10)->THREADS;
BENCHMARK(BM_DBHotPut)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreHotPut)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PgHotUpsert)->Threads(64)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  return bench::RunInterleaved(argc, argv, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, StopPgOnSignal);
    std::atexit([] { gPg.Stop(); });
    gPgUp = gPg.Start();
    if (!gPgUp) {
      std::fprintf(stderr, "db_put_bench: PostgreSQL did not start; its rows are skipped\n");
      // Clears away what a failed start left behind. The other benchmarks still run, while PgBench
      // sees gPgUp false and skips.
      gPg.Stop();
    }
  });
}
