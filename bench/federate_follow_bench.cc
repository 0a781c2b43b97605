// A hub following one spoke's `jobs` table, beside PostgreSQL 15 logical
// replication of the same table.
//
//  - velmardb: a real spoke velmardb holding N job records of about 1 KB; in
//    this process a pull-replication runner (the server's session dial) into
//    a hub table through the mutable-table sink and the hub's cursor store.
//    Catch-up: from the runner's start to the first "synced" change applied
//    (its batch committed and the cursor saved). Live: a writer updates
//    existing records at the given rate (a transaction every 10 ms), each
//    record carrying the time it was written; a change's lag is from then to
//    the save of a cursor at or past it (every --flush-ms the sink hands a
//    batch over; the cursor is saved once the batch has committed).
//  - postgres: a publisher and a subscriber cluster, each on its own private
//    socket, the publisher with wal_level=logical; the same records as key,
//    write time and text. Catch-up: CREATE SUBSCRIPTION (copy_data) until
//    the table's state is ready. Live: the same updates, one UPDATE ... FROM
//    VALUES per transaction; a change's lag is from its write time to the
//    subscriber's replica trigger on the row (inside the applying
//    transaction, before its commit: a little in PostgreSQL's favour).
//
// Flags: --records=N (default 1,000,000), --rate=R changes/s (10,000),
// --live-seconds=S (10), --flush-ms=F (10), --rounds=K (3; the sides
// alternate, first side swapped every round), --sides=velmardb,postgres
// (also velmardb-blocking: the sink commits each batch before the runner
// reads on, as it did before it committed behind the stream).
// Prints each round, then medians of catch-up seconds and of the lag p50 and
// p99, and the catch-up ratio. Data lives under TMPDIR (or /tmp); every
// process started is stopped on the way out.
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "job_filler.h"
#include "pg_server.h"
#include "rovel/ast/ast.h"
#include "rovel/db/catalog.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "run_stats.h"
#include "server/federate/cursor_store.h"
#include "server/federate/hub_tables.h"
#include "server/federate/metrics.h"
#include "server/federate/table_sink.h"
#include "server/tolvansync/dial.h"
#include "server/tolvansync/runner.h"
#include "velmardb_home.h"
#include "velmarkit/config/config.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;
namespace replicate = rovel::replicate;

const base::ContextPtr kCtx = base::Context::Background();
std::size_t gRecords = 1'000'000;
std::size_t gRate = 10'000;
int gLiveSeconds = 10;
int gFlushMs = 10;
int gRounds = 3;
bool gVelmar = true, gPostgres = true, gBlocking = false;
constexpr std::size_t kLoadTx = 1000;
constexpr auto kTick = 10ms;
const std::string kJobqd = "jobqd@submit01.example.org";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "federate_follow_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string KeyOf(std::size_t i) {
  char b[48];
  std::snprintf(b, sizeof b, "%zu.0", i);
  return b;
}

// Letters that make a record about 1 KB.
const std::string& Filler() {
  static const std::string f = bench::JobFiller(860);
  return f;
}

// The record of key i written at wall time ns, in the line syntax.
std::string RecordText(std::size_t i, std::int64_t ns) {
  return "GlobalJobId = \"submit01.example.org#" + KeyOf(i) + "\"\nQDate = " + std::to_string(1700000000 + i) +
         "\nWriteNs = " + std::to_string(ns) + "\nOwner = \"alice\"\nJobStatus = 2\nCmd = \"/bin/sleep\"\nArgs = \"" +
         Filler() + "\"";
}

struct Result {
  double catchup = 0;  // seconds
  double p50 = 0, p99 = 0;  // milliseconds
  double rate = 0;  // changes/s the writer reached
  std::size_t samples = 0;  // changes whose lag was measured
  std::int64_t sessions = 1;  // watch sessions the runner opened
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  return v[at];
}

// Every tick, write(keys, wallNs) with the keys of [0, records) due by then
// at the rate (more in one transaction when the last one took longer than a
// tick), for the live seconds; the rate reached, and the changes written
// in *count and the write time of the last in *last.
double Writer(std::size_t* count, std::int64_t* last,
              const std::function<void(const std::vector<std::size_t>&, std::int64_t)>& write) {
  std::uint64_t x = 88172645463325252ull;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(gLiveSeconds);
  std::size_t written = 0;
  for (auto next = t0; next < end; next += kTick) {
    std::this_thread::sleep_until(next);
    const auto due = static_cast<std::size_t>(Seconds(Clock::now() - t0) * static_cast<double>(gRate));
    if (due <= written) continue;
    std::vector<std::size_t> keys;
    std::set<std::size_t> seen;
    while (keys.size() < std::min<std::size_t>(due - written, 5000)) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const std::size_t k = x % gRecords;
      if (seen.insert(k).second) keys.push_back(k);
    }
    *last = WallNs();
    write(keys, *last);
    written += keys.size();
  }
  *count = written;
  return static_cast<double>(written) / Seconds(Clock::now() - t0);
}

// ---- velmardb ----

// Forwards to the hub's sink; at each cursor save, the lag of every change
// applied up to that cursor.
class timedSink final : public replicate::Sink,
                        public replicate::Flusher,
                        public replicate::SessionAware,
                        public replicate::UndecodableSink {
 public:
  explicit timedSink(std::unique_ptr<federate::tableSink> in) : in_(std::move(in)) {}
  base::Status Apply(replicate::Change& c) override {
    std::int64_t ns = 0;
    if (c.Kind == replicate::kUpsert && c.Ad) {
      for (const auto& a : c.Ad->Attributes)
        if (a->Name == "WriteNs" && a->Value) ns = std::stoll(a->Value->String());
    }
    {
      std::lock_guard g(mu_);
      if (ns > 0 || !c.Cursor.empty()) seen_.push_back({c.Cursor, ns});
      if (c.Kind != replicate::kUpsert) kinds[c.Kind]++;
    }
    const auto t0 = Clock::now();
    auto r = in_->Apply(c);
    applyTime += Clock::now() - t0;
    ++applies;
    return r;
  }
  base::Status Commit(std::string_view cursor) override { return in_->Commit(cursor); }
  std::string Cursor() override { return in_->Cursor(); }
  base::Status Flush() override {
    const auto t0 = Clock::now();
    auto r = in_->Flush();
    flushTime += Clock::now() - t0;
    ++flushes;
    return r;
  }
  void BeginSession() override {
    in_->BeginSession();
    std::lock_guard g(mu_);
    seen_.clear();  // an abandoned batch is sent again
  }
  void EndSession() override { in_->EndSession(); }
  base::Status ApplyUndecodable(replicate::Change& c, const base::Error& err) override {
    return in_->ApplyUndecodable(c, err);
  }
  std::vector<double> take() {
    std::lock_guard g(mu_);
    return std::exchange(lags_, {});
  }
  // The newest write time among the committed changes.
  std::int64_t newest() {
    std::lock_guard g(mu_);
    return newest_;
  }
  // The cursor store's save of cursor succeeded (on the sink's committer
  // thread or the runner's).
  void noteSaved(std::string_view cursor) {
    if (cursor.empty()) return;
    const auto now = WallNs();
    std::lock_guard g(mu_);
    auto at = std::find_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == cursor; });
    if (at == seen_.end()) return;
    for (auto it = seen_.begin(); it != std::next(at); ++it) {
      if (it->second > 0) lags_.push_back(static_cast<double>(now - it->second) / 1e6);
      newest_ = std::max(newest_, it->second);
    }
    seen_.erase(seen_.begin(), std::next(at));
  }
  federate::tableSink& inner() { return *in_; }
  // Where the runner's thread spent its time, for the profile line.
  Clock::duration applyTime{}, flushTime{};
  std::size_t applies = 0, flushes = 0;
  std::map<std::string, int> kinds;  // changes applied by kind, upserts left out

 private:
  std::unique_ptr<federate::tableSink> in_;
  std::mutex mu_;  // guards seen_, lags_ and newest_
  // The cursor and write time of each change applied, not yet saved.
  std::deque<std::pair<std::string, std::int64_t>> seen_;
  std::vector<double> lags_;
  std::int64_t newest_ = 0;
};

// The hub's cursor store, telling the sink's timer of each save.
struct timedStore final : replicate::CursorStore {
  std::shared_ptr<replicate::CursorStore> in;
  std::function<void(std::string_view)> saved;
  base::Result<std::string> Load() override { return in->Load(); }
  base::Status Save(std::string_view cursor) override {
    const auto t0 = Clock::now();
    auto s = in->Save(cursor);
    saveNs += (Clock::now() - t0).count();
    ++saves;
    if (s && saved) saved(cursor);
    return s;
  }
  std::atomic<std::int64_t> saveNs{0}, saves{0};
};

Result RunVelmar(bool behind) {
  base::TempDir tmp;
  if (::chmod(tmp.path().c_str(), 0755) != 0) Fail("chmod");
  const std::string spokeRoot = tmp.Join("spoke");
  ::mkdir(spokeRoot.c_str(), 0755);
  velmardb_home::Home home(VELMARDB_PATH, spokeRoot);
  home.configure(velmardb_home::LocalUserAccess());
  velmardb_home::Process proc;
  std::string addr;
  auto c = home.startAndConnect(proc, &addr, velmardb_home::LocalUser());
  if (!c) Fail("spoke: " + c.error().message());
  auto client = *c;
  if (auto st = dbrpc::CreateTable(client, kCtx, "jobs"); !st) Fail("create table: " + st.error().message());
  for (std::size_t from = 0; from < gRecords; from += kLoadTx) {
    std::vector<dbrpc::AdKV> ads;
    for (std::size_t i = from; i < std::min(gRecords, from + kLoadTx); ++i) ads.push_back({KeyOf(i), RecordText(i, 0)});
    auto tx = dbrpc::BeginTable(client, kCtx, "jobs");
    if (!tx) Fail("begin: " + tx.error().message());
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 64);
    if (err || !rejects.empty()) Fail("load: " + (err ? err->message() : rejects.front().Err));
    if (auto st = tx->Commit(kCtx); !st) Fail("commit: " + st.error().message());
  }

  // The hub, in this process.
  rovel::db::CatalogConfig cc;
  cc.Dir = tmp.Join("hub");
  auto cat = rovel::db::Catalog::OpenCatalogConfig(cc);
  if (!cat) Fail("hub catalog: " + cat.error().message());
  federate::WaitGroup wg;
  auto tables = federate::ensureTables(**cat, {"jobs"}, nullptr, wg, {});
  if (!tables) Fail(tables.error().message());
  auto store = federate::cursorStore(tmp.Join("cursors"), kJobqd, {}, "jobs");
  if (!store) Fail(store.error().message());
  auto timed = std::make_shared<timedStore>();
  timed->in = *store;
  auto made = federate::tableSink::newTableSink(tables->mutables.at("jobs"), "jobs", kJobqd, timed,
                                               std::make_shared<federate::Metrics>(), nullptr, nullptr);
  if (!made) Fail(made.error().message());
  (*made)->commitBehind = behind;
  std::atomic<std::int64_t> commitNs{0}, commits{0};
  (*made)->commit = [&](rovel::db::Txn& t) {
    const auto t0 = Clock::now();
    auto s = t.Commit();
    commitNs += (Clock::now() - t0).count();
    ++commits;
    return s;
  };
  auto sink = std::make_shared<timedSink>(std::move(*made));
  timed->saved = [s = sink.get()](std::string_view cur) { s->noteSaved(cur); };
  velmarkit::config::Config conf;
  if (auto p = conf.ParseText("UID_DOMAIN = example.org\nSEC_DEFAULT_AUTHENTICATION_METHODS = CLAIMTOBE\n"
                              "SEC_DEFAULT_AUTHENTICATION = OPTIONAL\nSEC_DEFAULT_ENCRYPTION = OPTIONAL\n"
                              "SEC_DEFAULT_INTEGRITY = OPTIONAL\n",
                              "bench");
      !p)
    Fail(p.error().message());
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  tolvansync::Config rc;
  rc.Source = "jobs";
  rc.Src = kJobqd;
  rc.FlushInterval = std::chrono::milliseconds(gFlushMs);
  auto runner = tolvansync::NewRunner(server::dbSessionDial(ctx, conf, addr, "federate", ""), sink, nullptr, rc);
  if (!runner) Fail(runner.error().message());

  Result r;
  const auto t0 = Clock::now();
  std::thread run([&, ctx = ctx] { (void)(*runner)->Run(ctx); });
  if (!velmardb_home::WaitFor([&] { return (*runner)->Status().Synced; }, 7200s, 1ms))
    Fail("catch-up did not finish: " + (*runner)->Status().LastError);
  r.catchup = Seconds(Clock::now() - t0);
  const auto catchupSessions = (*runner)->Status().Sessions;
  if (static_cast<std::size_t>(tables->mutables.at("jobs")->Len()) != gRecords) Fail("hub rows differ after catch-up");
  (void)sink->take();

  std::size_t written = 0;
  std::int64_t last = 0;
  r.rate = Writer(&written, &last, [&](const std::vector<std::size_t>& keys, std::int64_t ns) {
    std::vector<dbrpc::AdKV> ads;
    for (auto k : keys) ads.push_back({KeyOf(k), RecordText(k, ns)});
    auto tx = dbrpc::BeginTable(client, kCtx, "jobs");
    if (!tx) Fail("begin: " + tx.error().message());
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 64);
    if (err || !rejects.empty()) Fail("write: " + (err ? err->message() : rejects.front().Err));
    if (auto st = tx->Commit(kCtx); !st) Fail("commit: " + st.error().message());
  });
  // A session that ends in the live stream resumes with a catch-up, which
  // sends a key's newest record once: the changes it folded have no sample.
  if (!velmardb_home::WaitFor([&] { return sink->newest() >= last; }, 1200s, 5ms)) Fail("live changes did not arrive");
  std::this_thread::sleep_for(200ms);
  auto lags = sink->take();
  r.samples = lags.size();
  r.sessions = (*runner)->Status().Sessions;
  if (r.sessions > catchupSessions)
    std::fprintf(stderr, "velmardb hub: %lld sessions in catch-up; the last session error: %s\n",
                 static_cast<long long>(catchupSessions), (*runner)->Status().LastError.c_str());
  for (const auto& [kind, n] : sink->kinds) std::fprintf(stderr, "velmardb hub: %d %s changes\n", n, kind.c_str());
  r.p50 = Quantile(lags, 0.5);
  r.p99 = Quantile(lags, 0.99);
  cancel();
  run.join();
  std::fprintf(stderr, "velmardb hub: %zu applies in %.2f s, %zu flushes in %.2f s, %lld sessions\n", sink->applies,
               Seconds(sink->applyTime), sink->flushes, Seconds(sink->flushTime),
               static_cast<long long>((*runner)->Status().Sessions));
  std::fprintf(stderr, "velmardb hub: %lld table commits in %.2f s, %lld cursor saves in %.2f s (%s)\n",
               static_cast<long long>(commits.load()), static_cast<double>(commitNs.load()) / 1e9,
               static_cast<long long>(timed->saves.load()), static_cast<double>(timed->saveNs.load()) / 1e9,
               behind ? "on the committer thread" : "on the runner's thread");
  wg.Wait();
  (void)(*cat)->Close();
  (void)client->Close();
  velmardb_home::Terminate(proc, 120s);
  return r;
}

// ---- PostgreSQL ----

std::int64_t Scalar(bench::PgServer& pg, const std::string& sql) { return pg.count(sql); }

Result RunPostgres() {
  bench::PgServer pub("federate_follow_bench_pub"), sub("federate_follow_bench_sub");
  if (!pub.start(0, "-c wal_level=logical -c max_replication_slots=8 -c max_wal_senders=8")) Fail("publisher");
  if (!sub.start(0, "-c max_logical_replication_workers=8 -c max_sync_workers_per_subscription=4")) Fail("subscriber");
  const std::string table = "CREATE TABLE jobs (key text PRIMARY KEY, wns bigint NOT NULL, ad text NOT NULL)";
  if (!pub.exec(table) || !sub.exec(table)) Fail("create table");
  std::string lines;
  for (std::size_t i = 0; i < gRecords; ++i) {
    lines += KeyOf(i) + "\t0\t" + bench::PgCopyEscape(RecordText(i, 0)) + "\n";
    if (lines.size() > (64 << 20) || i + 1 == gRecords) {
      if (!pub.copy("jobs", lines)) Fail("copy");
      lines.clear();
    }
  }
  if (!pub.exec("CREATE PUBLICATION p FOR TABLE jobs")) Fail("publication");

  Result r;
  const auto t0 = Clock::now();
  if (!sub.exec("CREATE SUBSCRIPTION s CONNECTION 'host=" + pub.dir() +
                " user=postgres dbname=postgres' PUBLICATION p"))
    Fail("subscription");
  if (!velmardb_home::WaitFor(
          [&] {
            return Scalar(sub, "SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'") == 0 &&
                   Scalar(sub, "SELECT count(*) FROM pg_subscription_rel") == 1;
          },
          7200s, 5ms))
    Fail("initial sync did not finish");
  r.catchup = Seconds(Clock::now() - t0);
  if (Scalar(sub, "SELECT count(*) FROM jobs") != static_cast<std::int64_t>(gRecords)) Fail("subscriber rows differ");

  if (!sub.exec("CREATE TABLE lag (ns bigint)") ||
      !sub.exec("CREATE FUNCTION note_lag() RETURNS trigger AS $$ BEGIN INSERT INTO public.lag VALUES "
                "((extract(epoch from clock_timestamp()) * 1000000000)::bigint - NEW.wns); RETURN NEW; END $$ "
                "LANGUAGE plpgsql") ||
      !sub.exec("CREATE TRIGGER t BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION note_lag()") ||
      !sub.exec("ALTER TABLE jobs ENABLE ALWAYS TRIGGER t"))
    Fail("lag trigger");

  PGconn* w = PQconnectdb(pub.connInfo().c_str());
  if (PQstatus(w) != CONNECTION_OK) Fail("writer connection");
  std::size_t written = 0;
  std::int64_t last = 0;
  r.rate = Writer(&written, &last, [&](const std::vector<std::size_t>& keys, std::int64_t ns) {
    std::string sql = "UPDATE jobs SET wns = v.w, ad = v.a FROM (VALUES ";
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (j) sql += ",";
      char* lit = PQescapeLiteral(w, RecordText(keys[j], ns).c_str(), RecordText(keys[j], ns).size());
      sql += "('" + KeyOf(keys[j]) + "'," + std::to_string(ns) + "::bigint," + lit + ")";
      PQfreemem(lit);
    }
    sql += ") AS v(k, w, a) WHERE jobs.key = v.k";
    PGresult* res = PQexec(w, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) Fail(std::string("update: ") + PQerrorMessage(w));
    PQclear(res);
  });
  PQfinish(w);
  const auto want = static_cast<std::int64_t>(written);
  if (!velmardb_home::WaitFor([&] { return Scalar(sub, "SELECT count(*) FROM lag") >= want; }, 600s, 20ms))
    Fail("live changes did not arrive");
  std::this_thread::sleep_for(200ms);
  PGresult* res = PQexec(sub.conn(), "SELECT ns FROM lag");
  std::vector<double> lags;
  for (int i = 0; i < PQntuples(res); ++i) lags.push_back(static_cast<double>(std::atoll(PQgetvalue(res, i, 0))) / 1e6);
  PQclear(res);
  r.samples = lags.size();
  r.p50 = Quantile(lags, 0.5);
  r.p99 = Quantile(lags, 0.99);
  sub.exec("DROP SUBSCRIPTION s");
  return r;
}

void Print(const char* side, int round, const Result& r) {
  std::printf("round %d %-8s catch-up %8.2f s (%9.0f rows/s)  live %6.0f/s  lag p50 %8.2f ms  p99 %8.2f ms  "
              "(%zu samples, %lld sessions)\n",
              round, side, r.catchup, static_cast<double>(gRecords) / r.catchup, r.rate, r.p50, r.p99, r.samples,
              static_cast<long long>(r.sessions));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto val = [&](const char* name) -> const char* {
      const std::string p = std::string(name) + "=";
      return a.starts_with(p) ? argv[i] + p.size() : nullptr;
    };
    if (auto v = val("--records")) gRecords = std::strtoull(v, nullptr, 10);
    else if (auto v = val("--rate")) gRate = std::strtoull(v, nullptr, 10);
    else if (auto v = val("--live-seconds")) gLiveSeconds = std::atoi(v);
    else if (auto v = val("--flush-ms")) gFlushMs = std::atoi(v);
    else if (auto v = val("--rounds")) gRounds = std::atoi(v);
    else if (auto v = val("--sides")) {
      gVelmar = gPostgres = gBlocking = false;
      std::string s = v;
      for (std::size_t at = 0; at <= s.size();) {
        std::size_t end = std::min(s.find(',', at), s.size());
        const std::string one = s.substr(at, end - at);
        if (one == "velmardb") gVelmar = true;
        else if (one == "postgres") gPostgres = true;
        else if (one == "velmardb-blocking") gBlocking = true;
        else Fail("unknown side " + one);
        at = end + 1;
      }
    } else {
      Fail("unknown flag " + a);
    }
  }
  if (gRecords == 0 || gRate == 0 || gLiveSeconds <= 0 || gRounds <= 0) Fail("flags must be positive");
  std::printf("federate_follow_bench: %zu records of about %zu bytes, %zu changes/s for %d s, flush %d ms, %d rounds, "
              "load average %.1f\n",
              gRecords, RecordText(0, 0).size(), gRate, gLiveSeconds, gFlushMs, gRounds, bench::loadAverage());
  std::map<std::string, std::vector<Result>> all;
  for (int round = 1; round <= gRounds; ++round) {
    std::vector<std::string> order = {"velmardb", "postgres", "velmardb-blocking"};
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    for (const auto& side : order) {
      if (side == "velmardb" && gVelmar) {
        all[side].push_back(RunVelmar(true));
        Print("velmardb", round, all[side].back());
      }
      if (side == "velmardb-blocking" && gBlocking) {
        all[side].push_back(RunVelmar(false));
        Print("velmardb-blocking", round, all[side].back());
      }
      if (side == "postgres" && gPostgres) {
        all[side].push_back(RunPostgres());
        Print("postgres", round, all[side].back());
      }
    }
  }
  std::map<std::string, Result> med;
  for (auto& [side, rs] : all) {
    std::vector<double> c, p50, p99, rate;
    for (const auto& r : rs) {
      c.push_back(r.catchup);
      p50.push_back(r.p50);
      p99.push_back(r.p99);
      rate.push_back(r.rate);
    }
    med[side] = {bench::median(c), bench::median(p50), bench::median(p99), bench::median(rate)};
    std::printf("median %-8s catch-up %8.2f s  live %6.0f/s  lag p50 %7.2f ms  p99 %7.2f ms\n", side.c_str(),
                med[side].catchup, med[side].rate, med[side].p50, med[side].p99);
  }
  if (med.contains("velmardb") && med.contains("postgres"))
    std::printf("catch-up: velmardb %.2fx PostgreSQL's initial sync (goal 1.5x); live p99 %.2f ms (goal < 50 ms), "
                "PostgreSQL %.2f ms; load average %.1f\n",
                med["postgres"].catchup / med["velmardb"].catchup, med["velmardb"].p99, med["postgres"].p99,
                bench::loadAverage());
  return 0;
}
