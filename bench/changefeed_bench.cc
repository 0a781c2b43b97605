// The HTTP change feed read by libcurl subscribers (1 and 16), beside
// PostgreSQL 15 with a trigger that pg_notify's each change to libpq LISTEN
// clients. Two workloads per side, interleaved:
//   Burst: 2,000 single-change commits as fast as the writer can; events/s
//          delivered (changes times subscribers over the time to the last one).
//   Paced: 10,000 changes/s for one second; commit-to-client latency p50/p99.
// Neither side waits for the disk at commit (an in-memory table; PostgreSQL
// with synchronous_commit off): the delivery is measured, not the fsync.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/changefeed/server.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "../tests/changefeed/sse_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using changefeed_test::SseClient;

constexpr int kBurst = 2000;
// Paced runs last kPacedCount / kPacedRate seconds, here 10000 / 10000 = 1, so the two change
// together to keep that length.
constexpr int kPacedRate = 10000;
constexpr int kPacedCount = 10000;

// Writers stamp each change with this value and receivers subtract it from a raw Clock count, so
// both ends must use the same clock, ticking in nanoseconds.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Arrival latencies of the changes numbered from a run's first one.
struct Tally {
  std::mutex mu;  // guards lat and got
  std::vector<std::int64_t> lat;
  std::int64_t got = 0;
  std::atomic<std::int64_t> lastNs{0};
  // Called from the receiving threads. They may take the lock out of arrival order, so lastNs only
  // moves forward; the load and store cannot lose an update because both happen under mu.
  void add(std::int64_t sentNs, std::int64_t atNs) {
    std::lock_guard l(mu);
    lat.push_back(atNs - sentNs);
    ++got;
    lastNs = std::max<std::int64_t>(lastNs.load(), atNs);
  }
  // Polls until n events are in or d has passed. The 200 microsecond sleep does not blur the
  // result, since the run's end is taken from lastNs and not from when this returns.
  bool waitFor(std::int64_t n, std::chrono::seconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      {
        std::lock_guard l(mu);
        if (got >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  void reset() {
    std::lock_guard l(mu);
    lat.clear();
    got = 0;
    lastNs = 0;
  }
};

void report(benchmark::State& state, Tally& t, std::int64_t firstNs, std::int64_t expect,
            bool paced) {
  std::lock_guard l(t.mu);
  if (t.got < expect) {
    state.SkipWithError("not every change arrived");
    return;
  }
  // Runs from just before the first put to the last arrival at any subscriber. With 2000 changes
  // and 16 subscribers, 32000 events over 0.5 s give 64000 events/s.
  const double secs = static_cast<double>(t.lastNs - firstNs) / 1e9;
  state.SetIterationTime(secs);
  state.counters["events_per_s"] = static_cast<double>(t.got) / secs;
  if (paced) {
    // Sorting lets the percentiles be read by index: 10000 latencies give p50 at index 5000 and
    // p99 at 9900. The list cannot be empty here because got has reached expect.
    std::sort(t.lat.begin(), t.lat.end());
    state.counters["p50_us"] = t.lat[t.lat.size() / 2] / 1e3;
    state.counters["p99_us"] = t.lat[t.lat.size() * 99 / 100] / 1e3;
  }
}

// Commits n changes through put (paced at kPacedRate when asked), waits for
// every subscriber to receive them and reports the run.
void drive(benchmark::State& state, Tally& tally, std::atomic<bool>& live, int subs, bool paced,
           const std::function<void()>& put) {
  const int n = paced ? kPacedCount : kBurst;
  for (auto _ : state) {
    // The tally is cleared before live opens the gate, so an event counted for this run is not
    // wiped and one arriving between runs is dropped.
    tally.reset();
    live = true;
    const std::int64_t first = nowNs();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (paced) {
        // Each deadline is counted from start, not from the previous put, so a slow commit is
        // caught up instead of delaying the whole schedule. Change 5000 is due at 500,000,000 ns,
        // half a second in.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000LL * i / kPacedRate));
      }
      put();
    }
    // The result is not needed: report compares the count with the same target and marks the run
    // as an error if the ten seconds ran out.
    tally.waitFor(static_cast<std::int64_t>(n) * subs, std::chrono::seconds(10));
    report(state, tally, first, static_cast<std::int64_t>(n) * subs, paced);
    live = false;
  }
}

// ---- the feed ----

struct FeedSide {
  base::TempDir dir;
  // The feed is given a raw pointer to the catalog, so catalog stays declared before feed and is
  // destroyed after it.
  std::unique_ptr<rovel::db::Catalog> catalog;
  std::shared_ptr<rovel::db::DB> table;
  std::unique_ptr<rovel::changefeed::ChangeFeed> feed;
  std::int64_t seq = 0;

  bool start() {
    rovel::db::CatalogConfig c;
    c.Dir = dir.Join("db");
    auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(c));
    if (!cat) return false;
    catalog = std::move(*cat);
    auto t = catalog->CreateTableInMemory("jobs");
    if (!t) return false;
    table = *t;
    rovel::changefeed::ChangeFeedOptions o;
    // Port 0 lets the system pick a free port, which runFeed reads back through Address(). The
    // token must match the bearer header its clients send.
    o.Config = [](std::string_view k) {
      return k == "VELMARDB_CHANGEFEED_ADDRESS" ? std::string("127.0.0.1:0")
             : k == "VELMARDB_CHANGEFEED_TOKEN" ? std::string("bench-token")
                                                : std::string();
    };
    o.Catalog = catalog.get();
    auto f = rovel::changefeed::startChangeFeed(base::Context::Background(), o);
    if (!f || !*f) return false;
    feed = std::move(*f);
    return true;
  }
  // The key comes from a sequence that continues across runs, so each change inserts a new row. t0
  // is taken before parsing and Put, so the latency includes both.
  void put(std::int64_t i) {
    const std::string text =
        "[ n = " + std::to_string(i) + "; t0 = " + std::to_string(nowNs()) + "; owner = \"alice\" ]";
    std::string key = "k";
    key += std::to_string(i);
    (void)table->Put(key, *rovel::parser::ParseRovel(text));
  }
};

// Built once, on the first call, and kept until the process ends. A failed start ends the program,
// unlike pgSide, whose failure only skips the PostgreSQL runs.
FeedSide* feedSide() {
  static FeedSide* s = [] {
    auto* f = new FeedSide;
    if (!f->start()) {
      std::fprintf(stderr, "changefeed_bench: the feed did not start\n");
      std::exit(1);
    }
    return f;
  }();
  return s;
}

void runFeed(benchmark::State& state, bool paced) {
  FeedSide& side = *feedSide();
  const int subs = static_cast<int>(state.range(0));
  // The subscribers' callbacks hold references to tally and live, so both are declared before
  // clients and outlive them, on the early return too.
  Tally tally;
  std::atomic<bool> live{false};
  std::vector<std::unique_ptr<SseClient>> clients;
  for (int i = 0; i < subs; ++i) {
    clients.push_back(std::make_unique<SseClient>(
        "http://" + side.feed->Address() + "/changefeed/v1/subscribe?table=jobs&cursor=" +
            changefeed_test::UrlEscape(base::Base64Encode(*side.table->WatchCursor())),
        "Bearer bench-token", [&](const nlohmann::json& e, Clock::time_point at) {
          if (!live || e.value("kind", "") != "upsert") return;
          tally.add(e["ad"]["t0"].get<std::int64_t>(), at.time_since_epoch().count());
        },
        true));
  }
  // Writing starts only when every subscriber has reported synced; otherwise connection setup
  // would count as delivery latency.
  for (auto& c : clients) {
    if (!c->WaitKind("synced")) {
      state.SkipWithError(("subscription ended with status " + std::to_string(c->Status())).c_str());
      return;
    }
  }
  drive(state, tally, live, subs, paced, [&] { side.put(side.seq++); });
  int reconnects = 0;
  for (auto& c : clients) reconnects += c->Reconnects();
  state.counters["resumes"] = reconnects;
  for (auto& c : clients) c->Stop();
}

// ---- PostgreSQL ----

struct PgSide {
  bench::PgServer pg{"changefeed_bench"};
  std::int64_t seq = 0;
  bool start() {
    if (!pg.start()) return false;
    // SET and PREPARE last only for their session, so put has to run on the same connection. The
    // trigger builds the shape the feed sends, with t0 inside ad, so both receivers read the same
    // fields.
    return pg.exec("SET synchronous_commit = off") && pg.exec("CREATE TABLE jobs (k text PRIMARY KEY, n bigint, t0 bigint, owner text)") &&
           pg.exec(
               "CREATE FUNCTION jobs_notify() RETURNS trigger AS $$ BEGIN "
               "PERFORM pg_notify('jobs', json_build_object('kind','upsert','key',NEW.k,'ad',"
               "json_build_object('n',NEW.n,'t0',NEW.t0,'owner',NEW.owner))::text); "
               "RETURN NEW; END $$ LANGUAGE plpgsql") &&
           pg.exec("CREATE TRIGGER jobs_chg AFTER INSERT OR UPDATE ON jobs FOR EACH ROW "
                   "EXECUTE FUNCTION jobs_notify()") &&
           pg.exec("PREPARE up(text, bigint, bigint) AS INSERT INTO jobs VALUES ($1, $2, $3, "
                   "'alice') ON CONFLICT (k) DO UPDATE SET n = EXCLUDED.n, t0 = EXCLUDED.t0");
  }
  void put(std::int64_t i) {
    std::string k = "k";
    k += std::to_string(i);
    const std::string n = std::to_string(i);
    const std::string t = std::to_string(nowNs());
    const char* vals[] = {k.c_str(), n.c_str(), t.c_str()};
    // Outside a transaction block each call commits by itself, and PostgreSQL sends notifications
    // at commit, so every put is delivered separately. Null lengths and formats mean all three
    // parameters are text.
    PGresult* r = PQexecPrepared(pg.conn(), "up", 3, vals, nullptr, nullptr, 0);
    PQclear(r);
  }
};

// A null result is remembered too, so a failed start is not retried.
PgSide* pgSide() {
  static PgSide* s = [] {
    auto* p = new PgSide;
    if (!p->start()) {
      std::fprintf(stderr, "changefeed_bench: PostgreSQL did not start\n");
      delete p;
      return static_cast<PgSide*>(nullptr);
    }
    return p;
  }();
  return s;
}

// One LISTEN connection on its own thread.
class PgListener {
 public:
  // LISTEN completes before the constructor returns, so a listener misses nothing that drive
  // writes afterwards. From then on only the thread uses conn_, until it is joined.
  PgListener(const PgSide& side, Tally& tally, std::atomic<bool>& live) {
    conn_ = PQconnectdb(("host=" + side.pg.dir() + " user=postgres dbname=postgres").c_str());
    PQclear(PQexec(conn_, "LISTEN jobs"));
    th_ = std::thread([this, &tally, &live] {
      const int fd = PQsocket(conn_);
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for an idle thread to see stop_.
        if (poll(&p, 1, 50) <= 0) continue;
        PQconsumeInput(conn_);
        // One read can bring in many notifications, and poll does not report data already read, so
        // the queue is emptied before polling again.
        while (PGnotify* n = PQnotifies(conn_)) {
          const auto at = Clock::now();
          if (live) {
            // Parsing runs with exceptions off: malformed text gives a non-object and is skipped.
            // The arrival time was taken earlier, so an event's own parsing is not in its latency.
            auto j = nlohmann::json::parse(n->extra, nullptr, false);
            if (j.is_object()) tally.add(j["ad"]["t0"].get<std::int64_t>(), at.time_since_epoch().count());
          }
          PQfreemem(n);
        }
      }
    });
  }
  // The thread must be joined before PQfinish, or it could still be using the freed connection.
  ~PgListener() {
    stop_ = true;
    th_.join();
    PQfinish(conn_);
  }

 private:
  PGconn* conn_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

void runPg(benchmark::State& state, bool paced) {
  PgSide* side = pgSide();
  if (side == nullptr) {
    state.SkipWithError("PostgreSQL unavailable");
    return;
  }
  const int subs = static_cast<int>(state.range(0));
  Tally tally;
  std::atomic<bool> live{false};
  std::vector<std::unique_ptr<PgListener>> ls;
  for (int i = 0; i < subs; ++i) ls.push_back(std::make_unique<PgListener>(*side, tally, live));
  drive(state, tally, live, subs, paced, [&] { side->put(side->seq++); });
}

void BM_FeedBurst(benchmark::State& s) { runFeed(s, false); }
void BM_PgNotifyBurst(benchmark::State& s) { runPg(s, false); }
void BM_FeedPaced10k(benchmark::State& s) { runFeed(s, true); }
void BM_PgNotifyPaced10k(benchmark::State& s) { runPg(s, true); }

// The reported time is what report passes to SetIterationTime, and a single iteration keeps the
// library from repeating the workload to fill its minimum time.
#define FEED_ARGS ->Arg(1)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_FeedBurst) FEED_ARGS;
BENCHMARK(BM_PgNotifyBurst) FEED_ARGS;
BENCHMARK(BM_FeedPaced10k) FEED_ARGS;
BENCHMARK(BM_PgNotifyPaced10k) FEED_ARGS;

}  // namespace

int main(int argc, char** argv) {
  // Done before the feed, subscribers or other threads start, as libcurl's global setup is not
  // thread-safe in every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return bench::RunInterleaved(argc, argv, [] {
    feedSide();
    pgSide();
  });
}
