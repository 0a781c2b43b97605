// Start-up and shutdown of the real velmardb program on a database of job
// records of about 1 KB, beside PostgreSQL 15 on the same records:
//
//  - velmardb_first_read_after_clean_stop: exec of the program (stopped with
//    SIGTERM before) to the first record read by key over the database
//    protocol, the address file polled every millisecond;
//  - velmardb_first_read_after_kill: the same after the program was killed
//    with SIGKILL right after writing a few records;
//  - velmardb_shutdown: SIGTERM to the program's end;
//  - catalog_open_first_read: opening the same directory's catalog in this
//    process and reading the same record (what the program adds is the
//    difference);
//  - postgres_first_read_after_clean_stop / _after_kill: exec of `pg_ctl
//    start` (without waiting) to the first answered SELECT by primary key,
//    polled every millisecond, after `pg_ctl stop -m fast` or after SIGKILL of
//    the postmaster and its children;
//  - postgres_shutdown: `pg_ctl stop -m fast` to the removal of postmaster.pid.
//
// Records: VELMAR_BENCH_RECORDS (default 1,000,000); VELMAR_BENCH_PROGRAM,
// the velmardb to run (default the one built beside it), to compare two
// builds. The data stays in the
// page cache, as after a restart on a warm machine. Each repetition is one
// start (or stop); repetitions are interleaved. Everything lives under TMPDIR
// (or /tmp); every process started is stopped on the way out.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "job_corpus.h"
#include "pg_server.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;

std::int64_t gRecords = 1'000'000;
constexpr std::size_t kChunk = 10'000;
const base::ContextPtr kCtx = base::Context::Background();

std::string KeyOf(std::int64_t i) {
  char b[48];
  std::snprintf(b, sizeof b, "job%09lld.submit01.example.org", static_cast<long long>(i));
  return b;
}
// The key every first read asks for: one in the middle.
std::string ProbeKey() { return KeyOf(gRecords / 2); }

struct Velmar;
extern Velmar* gV;
void StopVelmar();

// Ends the run; the PostgreSQL watcher stops that server once this process is gone.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "server_start_bench: %s\n", what.c_str());
  StopVelmar();
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- velmardb ----

enum class Stopped { Clean, Killed };

struct Velmar {
  std::string root;
  std::unique_ptr<velmardb_home::Home> home;
  velmardb_home::Process proc;
  Stopped state = Stopped::Clean;
  std::int64_t extra = 0;  // records written before kills, after the load
};
Velmar* gV = nullptr;

void StopVelmar() {
  if (gV != nullptr) gV->proc.kill();
}

// Starts the program; the time from exec to the probe key read over the
// protocol, and the connected client.
std::pair<Clock::duration, std::shared_ptr<dbrpc::Client>> VelmarStartAndRead() {
  gV->home->clearAddress();  // a killed server leaves its address file behind
  const auto t0 = Clock::now();
  gV->proc = gV->home->start();
  const std::string addr = gV->home->waitAddress(gV->proc, 600s, 1ms);
  if (addr.empty()) Fail("velmardb did not start:\n" + gV->home->out() + gV->home->log());
  auto c = velmardb_home::Connect(addr);
  if (!c) Fail("connect: " + c.error().message());
  auto tx = dbrpc::Begin(*c, kCtx);
  if (!tx) Fail("begin: " + tx.error().message());
  auto got = tx->LookupRovel(kCtx, ProbeKey());
  if (!got || !got->Found) Fail("probe record not read");
  const auto took = Clock::now() - t0;
  (void)tx->Abort(kCtx);
  return {took, *c};
}

Clock::duration VelmarStop() {
  const auto t0 = Clock::now();
  gV->proc.signal(SIGTERM);
  auto st = gV->proc.wait(600s);
  const auto took = Clock::now() - t0;
  if (velmardb_home::ExitCode(st) != 0) Fail("velmardb did not stop cleanly:\n" + gV->home->log());
  gV->state = Stopped::Clean;
  return took;
}

void VelmarKill(const std::shared_ptr<dbrpc::Client>& c) {
  // A few commits that no clean close has covered.
  auto tx = dbrpc::Begin(c, kCtx);
  if (!tx) Fail("begin: " + tx.error().message());
  for (int i = 0; i < 100; i++) {
    const std::int64_t n = gRecords + gV->extra++;
    if (!tx->NewRovel(kCtx, KeyOf(n), "ClusterId = " + std::to_string(n) + "\nOwner = \"alice\"\n"))
      Fail("write before kill");
  }
  if (!tx->Commit(kCtx)) Fail("commit before kill");
  gV->proc.kill();
  gV->state = Stopped::Killed;
}

void EnsureVelmarStopped(Stopped want) {
  if (gV->state == want) return;
  auto [took, c] = VelmarStartAndRead();
  (void)took;
  if (want == Stopped::Clean) {
    c.reset();
    VelmarStop();
  } else {
    VelmarKill(c);
  }
}

void BM_VelmardbFirstReadAfterCleanStop(benchmark::State& state) {
  for (auto _ : state) {
    EnsureVelmarStopped(Stopped::Clean);
    auto [took, c] = VelmarStartAndRead();
    state.SetIterationTime(Seconds(took));
    c.reset();
    VelmarStop();
  }
}

void BM_VelmardbFirstReadAfterKill(benchmark::State& state) {
  for (auto _ : state) {
    EnsureVelmarStopped(Stopped::Killed);
    auto [took, c] = VelmarStartAndRead();
    state.SetIterationTime(Seconds(took));
    VelmarKill(c);
  }
}

void BM_VelmardbShutdown(benchmark::State& state) {
  for (auto _ : state) {
    EnsureVelmarStopped(Stopped::Clean);
    auto [took, c] = VelmarStartAndRead();
    (void)took;
    c.reset();
    state.SetIterationTime(Seconds(VelmarStop()));
  }
}

void BM_CatalogOpenFirstRead(benchmark::State& state) {
  for (auto _ : state) {
    EnsureVelmarStopped(Stopped::Clean);
    const auto t0 = Clock::now();
    rovel::db::CatalogConfig cfg;
    cfg.Dir = gV->home->dbDir();
    auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cfg));
    if (!cat) Fail("open catalog: " + cat.error().message());
    auto [table, ok] = (*cat)->Table("ads");
    if (!ok || !table->LookupRovel(ProbeKey())) Fail("catalog: probe record not read");
    state.SetIterationTime(Seconds(Clock::now() - t0));
    table.reset();
    if (!(*cat)->Close()) Fail("close catalog");
  }
}

// ---- PostgreSQL ----

struct Postgres {
  bench::PgServer pg{"server_start_bench"};
  bool ok = false;
  Stopped state = Stopped::Clean;
  bool running = true;
  std::string data() const { return pg.dir() + "/data"; }
  std::string connInfo() const { return "host=" + pg.dir() + " user=postgres dbname=postgres connect_timeout=5"; }
};
Postgres* gP = nullptr;

// The postmaster's pid from its pid file; 0 when there is none.
pid_t PostmasterPid() {
  std::ifstream in(gP->data() + "/postmaster.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Whether the probe SELECT is answered on a fresh connection.
bool PgAnswers(const std::string& key) {
  PGconn* c = PQconnectdb(gP->connInfo().c_str());
  bool ok = false;
  if (PQstatus(c) == CONNECTION_OK) {
    const char* params[] = {key.c_str()};
    PGresult* r = PQexecParams(c, "SELECT body FROM jobs WHERE key = $1", 1, nullptr, params, nullptr, nullptr, 0);
    ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

Clock::duration PgStartAndRead() {
  const std::string key = ProbeKey();
  const auto t0 = Clock::now();
  if (std::system((gP->pg.runAs() + gP->pg.bin() + "/pg_ctl -D " + gP->data() + " -l " + gP->pg.dir() +
                   "/server.log -W start >/dev/null 2>&1")
                      .c_str()) != 0) {
    Fail("pg_ctl start failed (see " + gP->pg.dir() + "/server.log)");
  }
  if (!velmardb_home::WaitFor([&] { return PgAnswers(key); }, 600s, 1ms)) Fail("postgres did not answer");
  gP->running = true;
  return Clock::now() - t0;
}

Clock::duration PgStop() {
  const std::string pidFile = gP->data() + "/postmaster.pid";
  const auto t0 = Clock::now();
  if (std::system((gP->pg.runAs() + gP->pg.bin() + "/pg_ctl -D " + gP->data() + " -m fast -W stop >/dev/null 2>&1")
                      .c_str()) != 0) {
    Fail("pg_ctl stop failed");
  }
  struct stat st {};
  if (!velmardb_home::WaitFor([&] { return ::stat(pidFile.c_str(), &st) != 0; }, 600s, 1ms)) Fail("postgres did not stop");
  gP->running = false;
  gP->state = Stopped::Clean;
  return Clock::now() - t0;
}

// The pids of the processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

void PgKill() {
  // A few commits that no checkpoint has covered.
  PGconn* c = PQconnectdb(gP->connInfo().c_str());
  PGresult* r = PQexec(c, ("INSERT INTO jobs SELECT 'extra' || g || '.submit01.example.org', 'x' FROM "
                           "generate_series(1, 100) g ON CONFLICT (key) DO UPDATE SET body = EXCLUDED.body || 'x'"));
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(std::string("postgres insert: ") + PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  const pid_t pm = PostmasterPid();
  if (pm <= 0) Fail("no postmaster pid");
  // The server processes this benchmark started: the postmaster and its children.
  std::vector<pid_t> all = ChildrenOf(pm);
  all.push_back(pm);
  for (pid_t p : all) ::kill(p, SIGKILL);
  if (!velmardb_home::WaitFor(
          [&] {
            for (pid_t p : all)
              if (::kill(p, 0) == 0) return false;
            return true;
          },
          60s, 1ms)) {
    Fail("postgres processes outlived SIGKILL");
  }
  gP->running = false;
  gP->state = Stopped::Killed;
}

void EnsurePgStopped(Stopped want) {
  if (!gP->running && gP->state == want) return;
  if (!gP->running) PgStartAndRead();
  if (want == Stopped::Clean) PgStop();
  else PgKill();
}

void BM_PostgresFirstReadAfterCleanStop(benchmark::State& state) {
  if (!gP->ok) return state.SkipWithError("no PostgreSQL");
  for (auto _ : state) {
    EnsurePgStopped(Stopped::Clean);
    state.SetIterationTime(Seconds(PgStartAndRead()));
    PgStop();
  }
}

void BM_PostgresFirstReadAfterKill(benchmark::State& state) {
  if (!gP->ok) return state.SkipWithError("no PostgreSQL");
  for (auto _ : state) {
    EnsurePgStopped(Stopped::Killed);
    state.SetIterationTime(Seconds(PgStartAndRead()));
    PgKill();
  }
}

void BM_PostgresShutdown(benchmark::State& state) {
  if (!gP->ok) return state.SkipWithError("no PostgreSQL");
  for (auto _ : state) {
    EnsurePgStopped(Stopped::Clean);
    PgStartAndRead();
    state.SetIterationTime(Seconds(PgStop()));
  }
}

// ---- loading ----

void Load() {
  if (const char* n = std::getenv("VELMAR_BENCH_RECORDS"); n != nullptr && *n != '\0')
    gRecords = std::max<std::int64_t>(1, std::atoll(n));
  gV = new Velmar;
  gV->root = bench::TempDir("server_start_bench");
  const char* program = std::getenv("VELMAR_BENCH_PROGRAM");
  gV->home = std::make_unique<velmardb_home::Home>(program != nullptr && *program != '\0' ? program : VELMARDB_PATH,
                                                   gV->root);
  gP = new Postgres;
  gP->ok = gP->pg.start() &&
           gP->pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, body text NOT NULL)") &&
           // The restarts below start the server with these settings.
           gP->pg.exec("ALTER SYSTEM SET listen_addresses = ''") &&
           gP->pg.exec("ALTER SYSTEM SET unix_socket_directories = '" + gP->pg.dir() + "'");

  rovel::db::CatalogConfig cfg;
  cfg.Dir = gV->home->dbDir();
  auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cfg));
  if (!cat) Fail("open catalog: " + cat.error().message());
  auto table = (*cat)->EnsureTable("ads");
  if (!table) Fail("ensure table: " + table.error().message());
  std::int64_t bytes = 0;
  for (std::int64_t from = 0; from < gRecords; from += static_cast<std::int64_t>(kChunk)) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, gRecords - from));
    auto corpus = bench::MakeJobCorpus(n, 1000 + static_cast<std::uint64_t>(from));
    auto tx = (*table)->Begin();
    std::string lines;
    for (std::size_t i = 0; i < n; i++) {
      const std::string key = KeyOf(from + static_cast<std::int64_t>(i));
      auto rec = rovel::parser::ParseRovel(corpus[i].record);
      if (!rec) Fail("parse corpus record");
      tx->NewRovel(key, *rec);
      bytes += static_cast<std::int64_t>(corpus[i].record.size());
      lines += key + "\t" + bench::PgCopyEscape(corpus[i].record) + "\n";
    }
    if (!tx->Commit()) Fail("commit load");
    if (gP->ok && !gP->pg.copy("jobs", lines)) gP->ok = false;
  }
  table->reset();
  if (!(*cat)->Close()) Fail("close catalog after load");
  std::fprintf(stderr, "server_start_bench: %lld records, %.0f bytes of record text each on average\n",
               static_cast<long long>(gRecords), static_cast<double>(bytes) / static_cast<double>(gRecords));
  if (gP->ok) {
    gP->ok = gP->pg.exec("VACUUM ANALYZE jobs") && gP->pg.exec("CHECKPOINT");
    // From here on the benchmark starts and stops the server itself.
    PgStop();
  }
}

}  // namespace

BENCHMARK(BM_VelmardbFirstReadAfterCleanStop)->Name("velmardb_first_read_after_clean_stop")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmardbFirstReadAfterKill)->Name("velmardb_first_read_after_kill")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmardbShutdown)->Name("velmardb_shutdown")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogOpenFirstRead)->Name("catalog_open_first_read")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresFirstReadAfterCleanStop)->Name("postgres_first_read_after_clean_stop")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresFirstReadAfterKill)->Name("postgres_first_read_after_kill")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresShutdown)->Name("postgres_shutdown")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  int rc = bench::RunInterleaved(argc, argv, Load);
  if (gV != nullptr) {
    // The server's own account of each start, for where its time went.
    std::istringstream lines(gV->home->log());
    for (std::string l; std::getline(lines, l);)
      if (l.find("msg=\"startup timing\"") != std::string::npos) std::printf("%s\n", l.c_str());
    gV->proc.kill();
    std::error_code ec;
    std::filesystem::remove_all(gV->root, ec);
  }
  if (gP != nullptr) gP->pg.stop();
  return rc;
}
