// An hourly per-owner summary over job history, three ways, in one run:
//
//  - scheduler: the real velmardb running the statement as a schedule. Each
//    repetition drops the schedule and creates it again (DROP SCHEDULE, then
//    CREATE SCHEDULE ... EVERY '1h', both through velmardb-cli -e), so that it
//    is due at the next tick of the server's 5 s tick loop; the figure is the
//    schedule row's LastDurationSeconds, the time from the tick that starts
//    the run (its checks, the row marked in progress, the statement through
//    the in-process session) to the finish that writes the row again. The
//    wait for the tick is not in it.
//  - shell: the same statement run by velmardb-cli -addr <addr> -e against the
//    same server, timed from exec to the reaped exit (start-up, handshake
//    and the statement: the whole cost a user pays at a prompt or in cron);
//    shell-start is the same with SELECT count(*) FROM summary, what a run
//    of the shell costs besides its statement; row-write is one durable
//    one-row transaction through the protocol client, what the scheduler's
//    row write before each run costs.
//  - postgres: PostgreSQL 15 on a private Unix socket running
//    INSERT INTO summary SELECT owner, count(*), sum(remotewallclocktime)
//    FROM history GROUP BY owner ON CONFLICT (owner) DO UPDATE ... through
//    libpq, autocommit; history a typed table with its primary key, VACUUM
//    ANALYZE done, shared_buffers 1536 MB, parallel workers allowed (its
//    INSERT ... SELECT uses none; the plan is printed).
//
// The history is --records=1000000 job records of 16 attributes of
// --owners=500 owners user001..user500. velmardb holds them twice, as the
// archive "history" (what a server's job history is) and as the mutable
// table "history_rows", and both are summarised into the table "summary"
// (PRIMARY KEY (Owner)); all three are written into the server's directory
// before it first starts, then opened again and given one pass of the
// maintenance the server runs. The statement names its columns, since
// count(*) is no attribute name:
//   INSERT INTO summary (Owner, Jobs, WallClock)
//     SELECT Owner, count(*), sum(RemoteWallClockTime) FROM history GROUP BY Owner
//
// Before measuring, velmardb is started and restarted once (the layout a
// served store has). Warm cache: one untimed run of every side first, then
// --reps=5 repetitions with the sides in a new random order each time.
// Cold cache: before every run its server is restarted (velmardb by SIGTERM
// and a fresh start, PostgreSQL by pg_ctl restart) and the page cache of its
// data files is dropped (fsync, then POSIX_FADV_DONTNEED on every file:
// nothing else on the machine is touched). Every run is checked: exit status
// 0, no error, summary rows = owners and their job counts adding up to the
// records. Medians, ratios and the load average are printed at the end.
//
// Data lives under TMPDIR (or /tmp) and is removed at the end; every process
// started here is stopped, also when a check fails.
//
// Flags: --records=N --owners=N --reps=N --no-pg --no-sched --no-shell
//        --no-cold --no-warm --sources=archive,table
//        --data=DIR keeps velmardb's home in DIR and reuses it when a run
//        with the same --records and --owners loaded it before (for
//        profiling; it is not removed)
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run_dir.h"
#include "pg_server.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "run_stats.h"
#include "schedule/record.h"
#include "shell_pipe.h"
#include "sql_dataset.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr const char* kScheduleName = "bench_hourly";
constexpr auto kRunLimit = 1800s;  // one run; far above any sane one

struct Flags {
  size_t records = 1'000'000;
  int owners = 500;
  int reps = 5;
  bool pg = true, sched = true, shell = true, cold = true, warm = true;
  std::vector<std::string> sources = {"archive", "table"};
  std::string data;  // kept velmardb home, loaded once and reused
};
Flags gFlags;

// ---- the history records: a pure function of their index ----

using bench::sqlds::Mix;

constexpr int64_t kQBase = 1767225600;  // 2026-01-01T00:00:00Z

struct Job {
  int64_t cluster, proc, wall, userCpu, cpus, mem, qdate, start, done, exitCode;
  std::string owner, globalId, cmd, iwd, args;
};

std::string OwnerName(int64_t o) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%03lld", static_cast<long long>(o + 1));
  return buf;
}

Job JobAt(size_t i) {
  const uint64_t h = Mix(i);
  Job j;
  j.cluster = 100000 + static_cast<int64_t>(i / 4);
  j.proc = static_cast<int64_t>(i % 4);
  j.owner = OwnerName(static_cast<int64_t>(h % static_cast<uint64_t>(gFlags.owners)));
  j.wall = static_cast<int64_t>((h >> 16) % 86400);
  j.userCpu = j.wall * static_cast<int64_t>((h >> 34) % 100) / 100;
  j.cpus = 1 + static_cast<int64_t>((h >> 40) % 16);
  j.mem = 512 * (1 + static_cast<int64_t>((h >> 44) % 32));
  j.qdate = kQBase + static_cast<int64_t>(i) * 3;
  j.start = j.qdate + static_cast<int64_t>((h >> 50) % 600);
  j.done = j.start + j.wall;
  j.exitCode = (h >> 58) % 10 == 0 ? 1 : 0;
  j.globalId = "submit01.example.org#" + std::to_string(j.cluster) + "." + std::to_string(j.proc) + "#" +
               std::to_string(j.qdate);
  j.cmd = "/home/" + j.owner + "/bin/sim_stage" + std::to_string((h >> 8) % 40);
  j.iwd = "/home/" + j.owner + "/runs/run" + std::to_string((h >> 20) % 5000);
  j.args = "--steps " + std::to_string(1000 + (h >> 24) % 9000) + " --seed " + std::to_string((h >> 36) % 100000) +
           " --out result.dat";
  return j;
}

std::string KeyOf(const Job& j) { return std::to_string(j.cluster) + "." + std::to_string(j.proc); }

std::shared_ptr<rovel::Rovel> RecordOf(const Job& j) {
  auto r = rovel::Rovel::New();
  r->InsertValue("GlobalJobId", rovel::NewStringValue(j.globalId));
  r->InsertValue("ClusterId", rovel::NewIntValue(j.cluster));
  r->InsertValue("ProcId", rovel::NewIntValue(j.proc));
  r->InsertValue("Owner", rovel::NewStringValue(j.owner));
  r->InsertValue("JobStatus", rovel::NewIntValue(4));
  r->InsertValue("ExitCode", rovel::NewIntValue(j.exitCode));
  r->InsertValue("RemoteWallClockTime", rovel::NewIntValue(j.wall));
  r->InsertValue("RemoteUserCpu", rovel::NewIntValue(j.userCpu));
  r->InsertValue("RequestCpus", rovel::NewIntValue(j.cpus));
  r->InsertValue("RequestMemory", rovel::NewIntValue(j.mem));
  r->InsertValue("QDate", rovel::NewIntValue(j.qdate));
  r->InsertValue("JobStartDate", rovel::NewIntValue(j.start));
  r->InsertValue("CompletionDate", rovel::NewIntValue(j.done));
  r->InsertValue("Cmd", rovel::NewStringValue(j.cmd));
  r->InsertValue("Iwd", rovel::NewStringValue(j.iwd));
  r->InsertValue("Arguments", rovel::NewStringValue(j.args));
  return r;
}

// ---- the world: velmardb and PostgreSQL over the same rows ----

enum Side { kSched, kShell, kStart, kRowWrite, kPg, kSides };
const char* const kSideNames[kSides] = {"scheduler", "shell", "shell-start", "row-write", "postgres"};

struct World {
  bench::RunDir dir{"schedule_bench"};
  std::unique_ptr<velmardb_home::Home> home;
  velmardb_home::Process server;
  std::string addr;
  std::shared_ptr<dbrpc::Client> client;
  bench::PgServer pg{"schedule_bench"};
  bool pgOK = false;
};
World* gW = nullptr;

void Cleanup() {
  if (gW == nullptr) return;
  gW->client.reset();
  gW->server.kill();
  gW->pg.stop();
  delete gW;  // removes the directory
  gW = nullptr;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "schedule_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

std::string SourceTable(const std::string& source) { return source == "archive" ? "history" : "history_rows"; }

std::string Statement(const std::string& source) {
  return "INSERT INTO summary (Owner, Jobs, WallClock) SELECT Owner, count(*), sum(RemoteWallClockTime) FROM " +
         SourceTable(source) + " GROUP BY Owner";
}

// The history as the archive and the table, and the empty keyed summary,
// written into the server's database directory before the server first
// starts; one maintenance pass, as a served store has had once its server
// has run a while.
void LoadVelmar() {
  rovel::db::CatalogConfig cc;
  cc.Dir = gW->home->dbDir();
  auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!opened) Fail("cannot open the catalog: " + opened.error().message());
  std::shared_ptr<rovel::db::Catalog> cat(std::move(*opened));
  auto hist = cat->CreateArchiveTable("history", {});
  if (!hist) Fail("cannot make the archive: " + hist.error().message());
  auto rows = cat->EnsureTable("history_rows");
  if (!rows) Fail("cannot make history_rows");
  constexpr size_t kChunk = 10'000;
  for (size_t from = 0; from < gFlags.records; from += kChunk) {
    auto tx = (*rows)->Begin();
    for (size_t i = from; i < std::min(gFlags.records, from + kChunk); i++) {
      const Job j = JobAt(i);
      if (!(*hist)->AppendDeferred(RecordOf(j)->AST())) Fail("appending to the archive failed");
      tx->NewRovel(KeyOf(j), RecordOf(j)->AST());
    }
    if (!tx->Commit()) Fail("loading history_rows failed");
  }
  if (!(*hist)->Flush()) Fail("flushing the archive failed");
  auto summary = cat->EnsureTable("summary");
  if (!summary || !(*summary)->SetPrimaryKey({"Owner"})) Fail("cannot make summary PRIMARY KEY (Owner)");
  if (!cat->EnsureTable("bench_rows")) Fail("cannot make bench_rows");
  if (auto st = cat->Close(); !st) Fail("closing the catalog: " + st.error().message());
  cat.reset();
  // Opened again, the stores seal what they were writing; then one pass of the
  // maintenance the server runs, as a store it has served a while has had.
  cc = {};
  cc.Dir = gW->home->dbDir();
  opened = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!opened) Fail("cannot open the catalog again: " + opened.error().message());
  cat = std::shared_ptr<rovel::db::Catalog>(std::move(*opened));
  rovel::db::MaintainOptions maintain;
  maintain.HotTopN = 32;
  maintain.Retrain = true;
  maintain.MinIndexDemand = 10;
  maintain.IndexBudgetHighFrac = 0.1;
  maintain.ArchiveIndexMinDemand = 100;
  maintain.SchemaScanHotTopN = 32;
  maintain.ArchiveSchemaScanHotTopN = 32;
  auto [archive, found] = cat->ArchiveTable("history");
  auto table = cat->EnsureTable("history_rows");
  if (!found || !table) Fail("the history is gone after reopening");
  (*table)->Maintain(maintain);
  archive->Maintain(maintain);
  if (auto st = cat->Close(); !st) Fail("closing the catalog: " + st.error().message());
}

void LoadPostgres() {
  auto& pg = gW->pg;
  if (!pg.exec("CREATE TABLE history (globaljobid text NOT NULL, clusterid bigint NOT NULL, procid bigint NOT NULL, "
               "owner text NOT NULL, jobstatus integer NOT NULL, exitcode integer NOT NULL, "
               "remotewallclocktime bigint NOT NULL, remoteusercpu bigint NOT NULL, requestcpus integer NOT NULL, "
               "requestmemory bigint NOT NULL, qdate bigint NOT NULL, jobstartdate bigint NOT NULL, "
               "completiondate bigint NOT NULL, cmd text NOT NULL, iwd text NOT NULL, arguments text NOT NULL, "
               "PRIMARY KEY (clusterid, procid))") ||
      !pg.exec("CREATE TABLE summary (owner text PRIMARY KEY, jobs bigint NOT NULL, wallclock bigint NOT NULL)"))
    Fail("PostgreSQL: cannot make the tables");
  constexpr size_t kChunk = 100'000;
  for (size_t from = 0; from < gFlags.records; from += kChunk) {
    std::string lines;
    for (size_t i = from; i < std::min(gFlags.records, from + kChunk); i++) {
      const Job j = JobAt(i);
      lines += bench::PgCopyEscape(j.globalId) + "\t" + std::to_string(j.cluster) + "\t" + std::to_string(j.proc) +
               "\t" + j.owner + "\t4\t" + std::to_string(j.exitCode) + "\t" + std::to_string(j.wall) + "\t" +
               std::to_string(j.userCpu) + "\t" + std::to_string(j.cpus) + "\t" + std::to_string(j.mem) + "\t" +
               std::to_string(j.qdate) + "\t" + std::to_string(j.start) + "\t" + std::to_string(j.done) + "\t" +
               bench::PgCopyEscape(j.cmd) + "\t" + bench::PgCopyEscape(j.iwd) + "\t" + bench::PgCopyEscape(j.args) +
               "\n";
    }
    if (!pg.copy("history", lines)) Fail("PostgreSQL: loading history failed");
  }
  // Visibility map and statistics now, and a checkpoint, so that none of
  // them falls inside a run.
  if (!pg.exec("VACUUM ANALYZE history") || !pg.exec("CHECKPOINT")) Fail("PostgreSQL: VACUUM ANALYZE failed");
}

// PostgreSQL's plan of the statement, on standard error.
void ShowPgPlan(const char* stmt) {
  PGresult* r = PQexec(gW->pg.conn(), (std::string("EXPLAIN (COSTS OFF) ") + stmt).c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    std::fprintf(stderr, "schedule_bench: PostgreSQL's plan:\n");
    for (int i = 0; i < PQntuples(r); i++) std::fprintf(stderr, "  %s\n", PQgetvalue(r, i, 0));
  }
  PQclear(r);
}

const char* kPgStatement =
    "INSERT INTO summary SELECT owner, count(*), sum(remotewallclocktime) FROM history GROUP BY owner "
    "ON CONFLICT (owner) DO UPDATE SET jobs = EXCLUDED.jobs, wallclock = EXCLUDED.wallclock";

// ---- velmardb: start, restart, the shell and the checks ----

void StartVelmar() {
  auto c = gW->home->startAndConnect(gW->server, &gW->addr);
  if (!c) Fail("velmardb: " + c.error().message());
  gW->client = *c;
}

void RestartVelmar() {
  if (gW->client) (void)gW->client->Close();
  gW->client.reset();
  if (velmardb_home::Terminate(gW->server, 600s) != 0) Fail("velmardb did not stop cleanly");
  StartVelmar();
}

// Writes back and drops from the page cache every file under dir; only the
// files of the server being measured.
void EvictFiles(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

bench::shell::PipeRun Cli(const std::string& stmt) {
  return bench::shell::RunPiped(VELMARDB_CLI_PATH, {"velmardb-cli", "-addr", gW->addr, "-e", stmt},
                                velmardb_home::ChildEnv({"VELMAR_CONFIG=" + gW->home->configPath()}), "",
                                kRunLimit);
}

std::string CliFailure(const bench::shell::PipeRun& r) {
  if (!r.started) return "velmardb-cli did not start";
  if (r.killed) return "velmardb-cli outlasted its limit";
  if (r.exitCode != 0 || r.errors > 0)
    return "velmardb-cli exit " + std::to_string(r.exitCode) + ": " +
           (r.firstError.empty() ? r.lastStderr : r.firstError) + "\n" + r.head;
  return "";
}

// The records of a velmardb table as parsed records.
std::vector<std::shared_ptr<rovel::Rovel>> TableRecords(const std::string& table) {
  auto tx = dbrpc::BeginTable(gW->client, kCtx, table);
  if (!tx) Fail("velmardb: begin on " + table + ": " + tx.error().message());
  auto [texts, err] = tx->Query(kCtx, "true", 0);
  (void)tx->Abort(kCtx);
  if (err) Fail("velmardb: reading " + table + ": " + err->message());
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  for (const auto& t : texts) {
    auto tree = rovel::parser::ParseRovel(t);
    if (!tree) Fail("velmardb: a record of " + table + " does not parse: " + t);
    out.push_back(rovel::Rovel::FromAST(*tree));
  }
  return out;
}

// The summary's rows add up: one per owner, their counts to the records.
void CheckVelmarSummary(const std::string& who) {
  const auto rows = TableRecords("summary");
  double jobs = 0;
  for (const auto& r : rows) jobs += r->EvaluateAttrNumber("Jobs").value_or(0);
  if (rows.size() != static_cast<size_t>(gFlags.owners) || jobs != static_cast<double>(gFlags.records))
    Fail(who + ": summary holds " + std::to_string(rows.size()) + " rows counting " + std::to_string(jobs) +
         " jobs, want " + std::to_string(gFlags.owners) + " and " + std::to_string(gFlags.records));
}

void CheckPgSummary() {
  const auto rows = gW->pg.count("SELECT count(*) FROM summary");
  const auto jobs = gW->pg.count("SELECT sum(jobs) FROM summary");
  if (rows != gFlags.owners || jobs != static_cast<int64_t>(gFlags.records))
    Fail("postgres: summary holds " + std::to_string(rows) + " rows counting " + std::to_string(jobs) + " jobs");
}

// ---- the three sides ----

// What a run of the shell costs besides its statement: start-up, handshake
// and a trivial query.
double RunShellStart() {
  const auto r = Cli("SELECT count(*) FROM summary");
  if (auto f = CliFailure(r); !f.empty()) Fail("shell-start: " + f);
  return r.seconds;
}

// One durable one-row transaction through the protocol client: the cost of
// the row write the scheduler makes before a run (marking it in progress).
double RunRowWrite() {
  const auto t0 = Clock::now();
  auto tx = dbrpc::BeginTable(gW->client, kCtx, "bench_rows");
  if (!tx) Fail("row-write: begin: " + tx.error().message());
  if (auto st = tx->NewRovel(kCtx, "bench_row", "Name = \"bench_row\"\nRuns = 1\n"); !st)
    Fail("row-write: " + st.error().message());
  if (auto st = tx->Commit(kCtx); !st) Fail("row-write: commit: " + st.error().message());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RunShell(const std::string& source) {
  const auto r = Cli(Statement(source));
  if (auto f = CliFailure(r); !f.empty()) Fail("shell: " + f);
  CheckVelmarSummary("shell");
  return r.seconds;
}

// The schedule's row, when there is one.
std::optional<std::pair<schedule::Definition, schedule::Status>> ScheduleRow() {
  auto tx = dbrpc::BeginTable(gW->client, kCtx, std::string(schedule::kSchedulesTable));
  if (!tx) return std::nullopt;  // no table yet
  auto got = tx->LookupRovel(kCtx, kScheduleName);
  (void)tx->Abort(kCtx);
  if (!got || !got->Found) return std::nullopt;
  auto rec = rovel::ParseOld(got->Text);
  if (!rec) Fail("scheduler: the schedule's row does not parse: " + got->Text);
  return schedule::fromAd(**rec);
}

void DropSchedule() {
  if (!ScheduleRow()) return;
  const auto r = Cli(std::string("DROP SCHEDULE ") + kScheduleName);
  if (auto f = CliFailure(r); !f.empty()) Fail("DROP SCHEDULE: " + f);
}

// Drops and creates the schedule (due at the next tick), waits until its
// row records the run; the row's duration.
double RunScheduled(const std::string& source) {
  DropSchedule();
  const auto r = Cli(std::string("CREATE SCHEDULE ") + kScheduleName + " EVERY '1h' AS " + Statement(source));
  if (auto f = CliFailure(r); !f.empty()) Fail("CREATE SCHEDULE: " + f);
  const auto until = Clock::now() + kRunLimit;
  for (;;) {
    if (auto row = ScheduleRow(); row && row->second.Runs > 0 && !row->second.InProgress &&
                                  !schedule::IsZero(row->second.LastFinish)) {
      const auto& st = row->second;
      if (!st.LastError.empty()) Fail("scheduler: the run failed: " + st.LastError);
      if (st.LastRows != gFlags.owners)
        Fail("scheduler: the run wrote " + std::to_string(st.LastRows) + " rows, want " +
             std::to_string(gFlags.owners));
      CheckVelmarSummary("scheduler");
      return std::chrono::duration<double>(st.LastDuration).count();
    }
    if (Clock::now() > until) Fail("scheduler: the run was not recorded in time");
    std::this_thread::sleep_for(5ms);
  }
}

double RunPg() {
  PGconn* c = gW->pg.conn();
  const auto t0 = Clock::now();
  PGresult* res = PQexec(c, kPgStatement);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK && std::atoll(PQcmdTuples(res)) == gFlags.owners;
  if (!ok) Fail(std::string("postgres: ") + PQerrorMessage(c) + " (" + PQcmdTuples(res) + " rows)");
  PQclear(res);
  CheckPgSummary();
  return s;
}

// One run of side (over source, for velmardb), cold when asked: its server
// restarted and its files out of the page cache first. Seconds.
double RunOnce(Side side, const std::string& source, bool cold) {
  if (cold) {
    if (side == kPg) {
      if (!gW->pg.restart()) Fail("postgres: restart failed");
      EvictFiles(gW->pg.dir() + "/data");
    } else {
      // With no schedule left, the restarted server has nothing due at once.
      DropSchedule();
      RestartVelmar();
      EvictFiles(gW->home->dbDir());
    }
  }
  switch (side) {
    case kSched: return RunScheduled(source);
    case kShell: return RunShell(source);
    case kStart: return RunShellStart();
    case kRowWrite: return RunRowWrite();
    default: return RunPg();
  }
}

bool Wanted(Side s) {
  return ((s == kSched || s == kRowWrite) && gFlags.sched) || ((s == kShell || s == kStart) && gFlags.shell) ||
         (s == kPg && gW->pgOK);
}

// (side, source) pairs of one repetition; PostgreSQL has one history table.
struct Cell {
  Side side;
  std::string source;
  std::string name() const {
    return source.empty() ? std::string(kSideNames[side]) : kSideNames[side] + ("/" + source);
  }
};

std::vector<Cell> Cells() {
  std::vector<Cell> out;
  for (const auto& src : gFlags.sources)
    for (Side s : {kSched, kShell})
      if (Wanted(s)) out.push_back({s, src});
  if (Wanted(kStart)) out.push_back({kStart, ""});
  if (Wanted(kRowWrite)) out.push_back({kRowWrite, ""});
  if (Wanted(kPg)) out.push_back({kPg, ""});
  return out;
}

void ParseFlags(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto val = [&](const char* p) -> const char* {
      return a.rfind(p, 0) == 0 ? argv[i] + std::strlen(p) : nullptr;
    };
    if (const char* v = val("--records=")) gFlags.records = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    else if (const char* v = val("--owners=")) gFlags.owners = std::clamp(std::atoi(v), 1, 999);
    else if (const char* v = val("--reps=")) gFlags.reps = std::max(1, std::atoi(v));
    else if (const char* v = val("--data=")) gFlags.data = v;
    else if (const char* v = val("--sources=")) {
      gFlags.sources.clear();
      std::string s = v;
      for (size_t p = 0; p <= s.size();) {
        const size_t q = std::min(s.find(',', p), s.size());
        const std::string one = s.substr(p, q - p);
        if (one != "archive" && one != "table") Fail("--sources takes archive and table");
        gFlags.sources.push_back(one);
        p = q + 1;
      }
    } else if (a == "--no-pg") gFlags.pg = false;
    else if (a == "--no-sched") gFlags.sched = false;
    else if (a == "--no-shell") gFlags.shell = false;
    else if (a == "--no-cold") gFlags.cold = false;
    else if (a == "--no-warm") gFlags.warm = false;
    else Fail("unknown flag " + a);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ParseFlags(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const double loadBefore = bench::loadAverage();
  gW = new World;
  const std::string root = (gFlags.data.empty() ? gW->dir.path : gFlags.data) + "/velmardb";
  std::error_code ec;
  const std::string marker = root + "/.loaded";
  const std::string shape = std::to_string(gFlags.records) + " " + std::to_string(gFlags.owners) + "\n";
  const bool loaded = !gFlags.data.empty() && velmardb_home::ReadText(marker) == shape;
  if (!gFlags.data.empty() && !loaded) fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  gW->home = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, root);
  // Schedules are an administrator's statements.
  const std::string access = velmardb_home::LocalUserAccess(true);
  if (access.empty()) Fail("no name for this user");
  gW->home->configure(access);

  std::fprintf(stderr, "schedule_bench: loading %zu records of %d owners\n", gFlags.records, gFlags.owners);
  const double velmarLoadMs = loaded ? 0 : bench::timeMs(LoadVelmar);
  if (!gFlags.data.empty()) std::ofstream(marker) << shape;
  // Started and restarted once: the store then has its segments sealed and
  // converted as a served one has, so warm and cold runs read the same layout.
  StartVelmar();
  RestartVelmar();
  double pgLoadMs = 0;
  if (gFlags.pg) {
    gW->pgOK = gW->pg.start();
    if (gW->pgOK) pgLoadMs = bench::timeMs(LoadPostgres);
    if (gW->pgOK) ShowPgPlan(kPgStatement);
  }
  std::fprintf(stderr, "schedule_bench: loaded (velmardb %.0f ms, postgres %.0f ms)\n", velmarLoadMs, pgLoadMs);

  const auto cells = Cells();
  std::mt19937 rng(20261230);
  // (cache, cell name) -> seconds of each repetition
  std::map<std::string, std::map<std::string, std::vector<double>>> secs;
  for (const bool cold : {false, true}) {
    if ((cold && !gFlags.cold) || (!cold && !gFlags.warm)) continue;
    const char* cache = cold ? "cold" : "warm";
    if (!cold)
      for (const auto& c : cells) (void)RunOnce(c.side, c.source, false);
    for (int rep = 0; rep < gFlags.reps; rep++) {
      auto order = cells;
      std::shuffle(order.begin(), order.end(), rng);
      for (const auto& c : order) {
        const double s = RunOnce(c.side, c.source, cold);
        secs[cache][c.name()].push_back(s);
        std::fprintf(stderr, "  %s %-20s rep %d: %.3f s\n", cache, c.name().c_str(), rep + 1, s);
      }
    }
  }
  DropSchedule();
  const double loadAfter = bench::loadAverage();

  std::printf("\nschedule_bench: %zu history records, %d owners, median of %d (load average %.1f before, %.1f after)\n",
              gFlags.records, gFlags.owners, gFlags.reps, loadBefore, loadAfter);
  std::printf("%-6s %-20s %10s %10s %10s\n", "cache", "side", "median s", "min s", "max s");
  for (const auto& [cache, byCell] : secs) {
    for (const auto& [name, v] : byCell)
      std::printf("%-6s %-20s %10.3f %10.3f %10.3f\n", cache.c_str(), name.c_str(), bench::median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  }
  std::printf("\nratios (goals: postgres/scheduler >= 2, scheduler/shell <= 1.05)\n");
  for (const auto& [cache, byCell] : secs) {
    auto med = [&](const std::string& n) {
      auto it = byCell.find(n);
      return it == byCell.end() ? 0.0 : bench::median(it->second);
    };
    for (const auto& src : gFlags.sources) {
      const double sch = med("scheduler/" + src), sh = med("shell/" + src), pg = med("postgres");
      if (sch > 0 && pg > 0)
        std::printf("%-6s %-8s postgres/scheduler %6.2f\n", cache.c_str(), src.c_str(), pg / sch);
      if (sh > 0 && pg > 0) std::printf("%-6s %-8s postgres/shell     %6.2f\n", cache.c_str(), src.c_str(), pg / sh);
      if (sch > 0 && sh > 0)
        std::printf("%-6s %-8s scheduler/shell    %6.2f\n", cache.c_str(), src.c_str(), sch / sh);
    }
  }
  Cleanup();
  return 0;
}
