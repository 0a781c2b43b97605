// A replication sink following a busy table: writer threads upsert a batch of
// records into a durable source table while one follower takes the source's
// watch and applies every change to a durable copy through a table sink.
// Reported: records per second from the first write until the copy holds the
// whole batch, and the lag of each record from the moment its write was
// issued until the copy holds it (p50, p99, microseconds).
//
// Beside it PostgreSQL 15 (private socket, default durability) keeps a copy
// by trigger: each upsert of the source table upserts the copy table in the
// same transaction, so a record is in the copy once its commit returns. The
// same writers, the same batch; repetitions are interleaved.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/watch.h"
#include "rovel/db/db.h"
#include "rovel/db/replicate/replicate.h"
#include "rovel/parser/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
using rovel::collections::WatchEvent;
using rovel::collections::WatchKind;
namespace db = rovel::db;
namespace rp = rovel::replicate;

// Keys run from k0 to k3999, and a round is complete when all of them are counted. With four
// writers, each one takes 1,000 keys.
constexpr int kBatch = 4000;
constexpr int kWriters = 4;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string recordText(int key, std::int64_t round) {
  return "[ Src = \"main\"; job = " + std::to_string(key) + "; round = " + std::to_string(round) +
         "; owner = \"alice\"; state = \"running\"; host = \"submit01.example.org\" ]";
}

// Sorts the caller's lags in place and picks by truncated rank: with 12,000 values, p50 is index
// 5999 and p99 index 11879. Nanoseconds become microseconds on the way out; an empty list sets no
// counters.
void percentiles(benchmark::State& state, std::vector<std::int64_t>& lagNs) {
  if (lagNs.empty()) return;
  std::sort(lagNs.begin(), lagNs.end());
  auto at = [&](double q) {
    return static_cast<double>(lagNs[static_cast<std::size_t>(q * static_cast<double>(lagNs.size() - 1))]) /
           1000.0;
  };
  state.counters["lag_p50_us"] = at(0.50);
  state.counters["lag_p99_us"] = at(0.99);
}

// ---- velmardb: source table, watch, sink, copy ----

struct Follow {
  // Declared first so that it is destroyed last, after the tables and the sink whose files lie
  // under it.
  base::TempDir root;
  std::shared_ptr<db::DB> src, dst;
  std::unique_ptr<rp::Sink> sink;
  std::thread follower;
  std::shared_ptr<base::Context> ctx;
  base::CancelFunc cancel;

  // Issue time of each key's outstanding write, 0 when there is none. Writers set it and the
  // follower clears it, hence atomics; the vector is sized once because atomics cannot be moved.
  std::vector<std::atomic<std::int64_t>> issued = std::vector<std::atomic<std::int64_t>>(kBatch);
  // Written by the follower before it takes mu to raise applied. A reader that has seen applied ==
  // kBatch under mu therefore sees all the lags of that round.
  std::vector<std::int64_t> lag = std::vector<std::int64_t>(kBatch);
  std::mutex mu;  // guards applied and round
  std::condition_variable cv;
  int applied = 0;
  std::int64_t round = -1;

  bool start() {
    db::TableConfig sc;
    sc.Dir = root.Join("source");
    auto s = db::DB::OpenConfig(sc);
    db::TableConfig dc;
    dc.Dir = root.Join("copy");
    auto d = db::DB::OpenConfig(dc);
    if (!s || !d) return false;
    src = *s;
    dst = *d;
    auto sk = rp::NewTableSink(dst, "main", std::make_shared<rp::FileCursorStore>(root.Join("copy.cursor")));
    if (!sk) return false;
    sink = std::move(*sk);
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    // Started last, because run() uses src, sink and ctx at once. Every failure above returns
    // before a thread exists.
    follower = std::thread([this] { run(); });
    return true;
  }

  // Body of the follower thread. When one watch ends, the loop opens another at the sink's cursor,
  // until ctx is cancelled or a watch cannot be opened.
  void run() {
    while (!ctx->Done()) {
      auto w = src->Watch(ctx, sink->Cursor());
      if (!w) return;
      std::uint64_t ver = 0;
      (*w)([&](const WatchEvent& e) {
        auto [c, ok] = rp::ChangeFromWatch(e, "main", ++ver);
        if (!ok) return false;
        if (!sink->Apply(c)) std::abort();
        // Called after Apply has succeeded, so the lag includes the write to the copy. Changes of
        // other kinds are applied but not counted.
        if (c.Kind == rp::kUpsert) noteApplied(c);
        return true;
      });
    }
  }

  // Turns the key back into its index by skipping the leading letter, so "k17" gives 17, and
  // credits that key's outstanding write.
  void noteApplied(const rp::Change& c) {
    int key = 0;
    std::from_chars(c.Key.data() + 1, c.Key.data() + c.Key.size(), key);
    if (key < 0 || key >= kBatch) return;
    const std::int64_t t = issued[static_cast<std::size_t>(key)].load();
    if (t == 0) return;  // written in an earlier round, caught up again
    // Clearing the stamp makes a repeated delivery of the same write return at the check above, so
    // applied rises once per stamp and reaches kBatch only when every key has arrived.
    issued[static_cast<std::size_t>(key)].store(0);
    lag[static_cast<std::size_t>(key)] = nowNs() - t;
    std::lock_guard l(mu);
    if (++applied == kBatch) cv.notify_all();
  }

  // The order matters: the follower uses the sink and the source until it is joined, so both are
  // released only afterwards. The null and joinable checks let this run after a partial start too.
  void stop() {
    if (cancel) cancel();
    if (follower.joinable()) follower.join();
    sink.reset();
    if (dst) (void)dst->Close();
    if (src) (void)src->Close();
  }
};

Follow* gFollow = nullptr;

void BM_SinkFollowsBusyTable(benchmark::State& state) {
  Follow& f = *gFollow;
  std::vector<std::int64_t> lags;
  for (auto _ : state) {
    {
      // No stamp is outstanding here, since the previous iteration waited for all its keys, so the
      // follower cannot raise the count between this reset and the first new write.
      std::lock_guard l(f.mu);
      f.applied = 0;
      f.round++;
    }
    const std::int64_t round = f.round;
    std::vector<rovel::ast::RovelPtr> recs(kBatch);
    // Parsed before the clock starts, so the timed part holds the writes and the following, not
    // the parsing.
    for (int i = 0; i < kBatch; i++) recs[static_cast<std::size_t>(i)] = *rovel::parser::ParseRovel(recordText(i, round));
    const auto t0 = Clock::now();
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; w++)
      ws.emplace_back([&, w] {
        // Strided split: writer 1 takes keys 1, 5, 9 up to 3997, so no two writers touch the same
        // key or stamp.
        for (int i = w; i < kBatch; i += kWriters) {
          // Must precede the Put. Otherwise the follower could see the change while the stamp is
          // still 0 and skip it, and the wait below would never end.
          f.issued[static_cast<std::size_t>(i)].store(nowNs());
          if (!f.src->Put("k" + std::to_string(i), recs[static_cast<std::size_t>(i)])) std::abort();
        }
      });
    for (auto& t : ws) t.join();
    {
      std::unique_lock l(f.mu);
      // Joining the writers shows only that the source has the batch; this waits for the copy. The
      // predicate is checked under mu, so a notification sent before the wait is not missed.
      f.cv.wait(l, [&] { return f.applied == kBatch; });
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    lags.insert(lags.end(), f.lag.begin(), f.lag.end());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  percentiles(state, lags);
}

// ---- PostgreSQL: trigger-fed copy ----

bench::PgServer* gPg = nullptr;
std::vector<PGconn*> gPgConns;

bool pgPrepare() {
  // Static, so the server object outlives this call and gPg stays valid for main, which stops it.
  static bench::PgServer pg("replicate_sink_bench");
  if (!pg.start()) return false;
  gPg = &pg;
  const char* ddl[] = {
      "CREATE TABLE src (k text PRIMARY KEY, job bigint, round bigint, owner text, state text, host text)",
      "CREATE TABLE copy (k text PRIMARY KEY, job bigint, round bigint, owner text, state text, host text)",
      "CREATE FUNCTION feed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO copy VALUES (NEW.k, NEW.job, NEW.round, NEW.owner, NEW.state, NEW.host) "
      "ON CONFLICT (k) DO UPDATE SET job = EXCLUDED.job, round = EXCLUDED.round, owner = EXCLUDED.owner, "
      "state = EXCLUDED.state, host = EXCLUDED.host; RETURN NULL; END $$",
      "CREATE TRIGGER feed AFTER INSERT OR UPDATE ON src FOR EACH ROW EXECUTE FUNCTION feed()",
  };
  for (const char* s : ddl)
    if (!pg.exec(s)) return false;
  for (int w = 0; w < kWriters; w++) {
    PGconn* c = PQconnectdb(("host=" + pg.dir() + " user=postgres dbname=postgres").c_str());
    if (PQstatus(c) != CONNECTION_OK) return false;
    // A prepared statement belongs to its session, so each connection prepares its own "up". The
    // null type list leaves the server to infer the three parameter types.
    PGresult* r = PQprepare(c, "up",
                            "INSERT INTO src VALUES ($1, $2, $3, 'alice', 'running', 'submit01.example.org') "
                            "ON CONFLICT (k) DO UPDATE SET job = EXCLUDED.job, round = EXCLUDED.round, "
                            "owner = EXCLUDED.owner, state = EXCLUDED.state, host = EXCLUDED.host",
                            3, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return false;
    gPgConns.push_back(c);
  }
  return true;
}

void BM_PgTriggerCopy(benchmark::State& state) {
  if (gPgConns.empty()) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  std::vector<std::int64_t> lags;
  std::vector<std::int64_t> lag(kBatch);
  std::int64_t round = 0;
  for (auto _ : state) {
    round++;
    const auto t0 = Clock::now();
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; w++)
      ws.emplace_back([&, w] {
        // One connection per writer, since libpq does not allow two threads to use the same PGconn
        // at once.
        PGconn* c = gPgConns[static_cast<std::size_t>(w)];
        for (int i = w; i < kBatch; i += kWriters) {
          const std::string k = "k" + std::to_string(i), job = std::to_string(i), rd = std::to_string(round);
          const char* vals[] = {k.c_str(), job.c_str(), rd.c_str()};
          // The trigger runs inside this statement, so the time until it returns covers the source
          // row and its copy. Each writer fills only its own slots of lag, which are read after
          // the join.
          const std::int64_t t = nowNs();
          PGresult* r = PQexecPrepared(c, "up", 3, vals, nullptr, nullptr, 0);
          if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
          PQclear(r);
          lag[static_cast<std::size_t>(i)] = nowNs() - t;
        }
      });
    for (auto& t : ws) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    lags.insert(lags.end(), lag.begin(), lag.end());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  percentiles(state, lags);
}

// The time is set by hand from the first write to the end of the batch. Three fixed iterations
// give 12,000 lags per run.
BENCHMARK(BM_SinkFollowsBusyTable)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgTriggerCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Follow f;
  if (!f.start()) {
    std::fprintf(stderr, "replicate_sink_bench: cannot open the tables\n");
    return 1;
  }
  gFollow = &f;
  if (!pgPrepare()) std::fprintf(stderr, "replicate_sink_bench: PostgreSQL side skipped\n");
  const int rc = bench::RunInterleaved(argc, argv);
  // Connections are closed before their server is stopped. f.stop() must run before f goes out of
  // scope, because destroying a thread that is still joinable terminates the program.
  for (PGconn* c : gPgConns) PQfinish(c);
  if (gPg) gPg->stop();
  f.stop();
  return rc;
}
