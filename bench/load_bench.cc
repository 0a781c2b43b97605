// Bulk load as a user runs it: 1,000,000 job records (about 480 bytes each in
// the old line syntax, 22 attributes, as a batch system's long queue listing
// prints them) piped into `velmardb-cli load -table jobs -key GlobalJobId`
// against the real velmardb program on loopback, beside the same jobs piped
// into psql as COPY into a typed table of all the columns, then the primary
// key and ANALYZE (what a PostgreSQL user runs for a bulk load), on
// PostgreSQL 15 started here on a private Unix socket with its durability
// defaults; and beside the sqlite3 shell's .import of the same rows (tab
// separated, from a file written beforehand) into a table of all the
// columns on a file, then a unique index on the key and ANALYZE, journal and
// synchronous at their defaults.
//
// Each run is timed from exec to the reaped exit of the client, and checked:
// exit status 0, and the table's row count afterwards. Before every run the
// table is dropped (the SQLite file removed), outside the timing. Five repetitions of each side,
// interleaved at random; the summary gives the medians, their ratio and the
// load average over the run. --records=N loads N records instead;
// --before-cli=PATH adds the same load through another velmardb-cli (an older
// build) against the same server, interleaved with the others;
// --before-server=PATH adds the load through this velmardb-cli into a second
// server, that program (an older build), interleaved likewise. Each velmardb
// run reports the processor seconds of the server (server_cpu_s) and of the
// client (client_cpu_s) it took. With both, the older client also loads into
// the older server (BM_VelmarLoadBeforeBoth): the two builds end to end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "run_stats.h"
#include "shell_pipe.h"
#include "shell_server.h"

namespace {

using namespace std::chrono_literals;
using bench::shell::PipeRun;
using bench::shell::RunPiped;

constexpr auto kRunLimit = 3600s;
size_t gRecords = 1'000'000;
std::string gBeforeCli;
std::string gBeforeServer;

struct World {
  base::TempDir tmp;
  bench::shell::ShellServer velmar;
  bench::shell::ShellServer before;  // started for --before-server
  bench::PgServer pg{"load_bench"};
  bool pgOK = false;
  std::string oldText;  // the velmardb-cli input
  std::string psqlText;  // the psql input
  std::string litePath, liteText;  // the SQLite file and the sqlite3 input
  double loadMin = 1e9, loadMax = 0;
};
World* gW = nullptr;

void Cleanup() {
  if (gW == nullptr) return;
  gW->velmar.stop();
  gW->before.stop();
  gW->pg.stop();
  delete gW;
  gW = nullptr;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

void NoteLoad() {
  double avg[3];
  if (::getloadavg(avg, 3) != 3) return;
  gW->loadMin = std::min(gW->loadMin, avg[0]);
  gW->loadMax = std::max(gW->loadMax, avg[0]);
}

// One job's values, the same on both sides.
struct Job {
  std::string id, owner, cmd, iwd;
  long long cluster, proc, status, qdate, cpus, mem, disk, prio, runs, starts, exitCode, entered, imageSize,
      universe, jobPrio, nice;
};

Job JobOf(size_t i) {
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
  Job j;
  j.cluster = static_cast<long long>(1000 + i / 10);
  j.proc = static_cast<long long>(i % 10);
  j.id = "submit01.example.org#" + std::to_string(j.cluster) + "." + std::to_string(j.proc) + "#1767000000";
  j.owner = owners[i % 7];
  j.cmd = "/home/" + j.owner + "/bin/simulate";
  j.iwd = "/home/" + j.owner + "/runs/r" + std::to_string(i % 97);
  j.status = static_cast<long long>(1 + i % 5);
  j.qdate = static_cast<long long>(1767000000 + i);
  j.cpus = static_cast<long long>(1 + i % 8);
  j.mem = static_cast<long long>(1024 << (i % 4));
  j.disk = static_cast<long long>(100000 + (i * 7919) % 900000);
  j.prio = static_cast<long long>(i % 20);
  j.runs = static_cast<long long>(i % 3);
  j.starts = static_cast<long long>(i % 4);
  j.exitCode = static_cast<long long>(i % 2);
  j.entered = j.qdate + 60;
  j.imageSize = static_cast<long long>(20000 + i % 5000);
  j.universe = 5;
  j.jobPrio = 0;
  j.nice = 0;
  return j;
}

void AppendOld(std::string& out, const Job& j) {
  auto num = [&](const char* name, long long v) {
    out += name;
    out += " = ";
    out += std::to_string(v);
    out += '\n';
  };
  auto str = [&](const char* name, const std::string& v) {
    out += name;
    out += " = \"";
    out += v;
    out += "\"\n";
  };
  str("MyType", "Job");
  str("GlobalJobId", j.id);
  num("ClusterId", j.cluster);
  num("ProcId", j.proc);
  str("Owner", j.owner);
  str("Cmd", j.cmd);
  str("Iwd", j.iwd);
  num("JobStatus", j.status);
  num("QDate", j.qdate);
  num("EnteredCurrentStatus", j.entered);
  num("RequestCpus", j.cpus);
  num("RequestMemory", j.mem);
  num("RequestDisk", j.disk);
  num("JobPrio", j.prio);
  num("NumJobStarts", j.starts);
  num("JobRunCount", j.runs);
  num("ExitCode", j.exitCode);
  num("ImageSize", j.imageSize);
  num("JobUniverse", j.universe);
  num("NiceUser", j.nice);
  out += "Requirements = TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory\n";
  out += "Rank = TARGET.KFlops\n\n";
}

void AppendCopy(std::string& out, const Job& j) {
  const std::string t = "\t";
  out += "Job" + t + j.id + t + std::to_string(j.cluster) + t + std::to_string(j.proc) + t + j.owner + t + j.cmd +
         t + j.iwd + t + std::to_string(j.status) + t + std::to_string(j.qdate) + t + std::to_string(j.entered) + t +
         std::to_string(j.cpus) + t + std::to_string(j.mem) + t + std::to_string(j.disk) + t +
         std::to_string(j.prio) + t + std::to_string(j.starts) + t + std::to_string(j.runs) + t +
         std::to_string(j.exitCode) + t + std::to_string(j.imageSize) + t + std::to_string(j.universe) + t +
         std::to_string(j.nice) + t + "TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory" + t +
         "TARGET.KFlops\n";
}

constexpr const char* kPgTable =
    "CREATE TABLE jobs (mytype text, globaljobid text NOT NULL, clusterid bigint, procid bigint, owner text, "
    "cmd text, iwd text, jobstatus bigint, qdate bigint, enteredcurrentstatus bigint, requestcpus bigint, "
    "requestmemory bigint, requestdisk bigint, jobprio bigint, numjobstarts bigint, jobruncount bigint, "
    "exitcode bigint, imagesize bigint, jobuniverse bigint, niceuser bigint, requirements text, rank text)";

// Processor seconds (user and system) of this process's reaped children.
double ChildrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void VelmarLoadWith(benchmark::State& state, const std::string& cli, bench::shell::ShellServer& server) {
  double serverCpu = 0, clientCpu = 0;
  for (auto _ : state) {
    if (auto err = server.dropTable("jobs"); !err.empty()) return state.SkipWithError(err.c_str());
    NoteLoad();
    const double s0 = bench::processCpuMs(server.pid()) / 1e3, c0 = ChildrenCpuSeconds();
    PipeRun r = RunPiped(cli,
                         {"velmardb-cli", "-addr", server.addr(), "load", "-table", "jobs", "-key", "GlobalJobId"},
                         server.cliEnv(), gW->oldText, kRunLimit);
    serverCpu += bench::processCpuMs(server.pid()) / 1e3 - s0;
    clientCpu += ChildrenCpuSeconds() - c0;
    NoteLoad();
    state.SetIterationTime(r.seconds);
    if (!r.started || r.exitCode != 0) {
      const std::string why = "velmardb-cli load failed: " + r.lastStderr;
      return state.SkipWithError(why.c_str());
    }
    if (server.rows("jobs") != static_cast<long long>(gRecords)) return state.SkipWithError("velmardb: rows missing");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gRecords));
  state.counters["server_cpu_s"] = serverCpu / static_cast<double>(state.iterations());
  state.counters["client_cpu_s"] = clientCpu / static_cast<double>(state.iterations());
}

void BM_VelmarLoad(benchmark::State& state) { VelmarLoadWith(state, VELMARDB_CLI_PATH, gW->velmar); }
void BM_VelmarLoadBefore(benchmark::State& state) { VelmarLoadWith(state, gBeforeCli, gW->velmar); }
void BM_VelmarLoadBeforeServer(benchmark::State& state) { VelmarLoadWith(state, VELMARDB_CLI_PATH, gW->before); }
void BM_VelmarLoadBeforeBoth(benchmark::State& state) { VelmarLoadWith(state, gBeforeCli, gW->before); }

void BM_PostgresCopy(benchmark::State& state) {
  if (!gW->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  for (auto _ : state) {
    if (!gW->pg.exec("DROP TABLE IF EXISTS jobs") || !gW->pg.exec(kPgTable) || !gW->pg.exec("CHECKPOINT"))
      return state.SkipWithError("PostgreSQL: cannot make the table");
    NoteLoad();
    PipeRun r = RunPiped(gW->pg.bin() + "/psql",
                         {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", gW->pg.dir(), "-U", "postgres", "-d",
                          "postgres"},
                         velmardb_home::ChildEnv({}), gW->psqlText, kRunLimit);
    NoteLoad();
    state.SetIterationTime(r.seconds);
    if (!r.started || r.exitCode != 0) {
      const std::string why = "psql failed: " + r.lastStderr;
      return state.SkipWithError(why.c_str());
    }
    if (gW->pg.count("SELECT count(*) FROM jobs") != static_cast<long long>(gRecords))
      return state.SkipWithError("PostgreSQL: rows missing");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gRecords));
}

constexpr const char* kLiteTable =
    "CREATE TABLE jobs (mytype TEXT, globaljobid TEXT NOT NULL, clusterid INTEGER, procid INTEGER, owner TEXT, "
    "cmd TEXT, iwd TEXT, jobstatus INTEGER, qdate INTEGER, enteredcurrentstatus INTEGER, requestcpus INTEGER, "
    "requestmemory INTEGER, requestdisk INTEGER, jobprio INTEGER, numjobstarts INTEGER, jobruncount INTEGER, "
    "exitcode INTEGER, imagesize INTEGER, jobuniverse INTEGER, niceuser INTEGER, requirements TEXT, rank TEXT);\n";

long long SqliteRows() {
  sqlite3* db = nullptr;
  long long n = -1;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open_v2(gW->litePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM jobs", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    n = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

void BM_SqliteImport(benchmark::State& state) {
  for (auto _ : state) {
    ::unlink(gW->litePath.c_str());
    ::unlink((gW->litePath + "-journal").c_str());
    NoteLoad();
    PipeRun r = RunPiped("/usr/bin/sqlite3", {"sqlite3", "-init", "/dev/null", "-bail", gW->litePath},
                         velmardb_home::ChildEnv({}), gW->liteText, kRunLimit);
    NoteLoad();
    state.SetIterationTime(r.seconds);
    if (!r.started || r.exitCode != 0) {
      const std::string why = "sqlite3 failed: " + r.lastStderr;
      return state.SkipWithError(why.c_str());
    }
    if (SqliteRows() != static_cast<long long>(gRecords)) return state.SkipWithError("SQLite: rows missing");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gRecords));
}

void Prepare() {
  gW = new World;
  if (gW->tmp.path().empty()) Fail("no temporary directory");
  std::atexit(Cleanup);
  gW->oldText.reserve(gRecords * 500);
  std::string rows;
  rows.reserve(gRecords * 260);
  for (size_t i = 0; i < gRecords; ++i) {
    const Job j = JobOf(i);
    AppendOld(gW->oldText, j);
    AppendCopy(rows, j);
  }
  gW->psqlText = "COPY jobs FROM STDIN;\n" + rows + "\\.\nALTER TABLE jobs ADD PRIMARY KEY (globaljobid);\nANALYZE jobs;\n";
  // The ascii mode reads fields as they stand, without CSV quoting.
  const std::string rowsPath = gW->tmp.Join("jobs.tsv");
  if (!(std::ofstream(rowsPath, std::ios::trunc) << rows)) Fail("cannot write " + rowsPath);
  gW->litePath = gW->tmp.Join("jobs.db");
  gW->liteText = std::string(kLiteTable) + ".mode ascii\n.separator \"\\t\" \"\\n\"\n.import " + rowsPath +
                 " jobs\nCREATE UNIQUE INDEX jobs_globaljobid ON jobs (globaljobid);\nANALYZE jobs;\n";

  if (auto err = gW->velmar.start(gW->tmp.path()); !err.empty()) Fail("velmardb: " + err);
  if (!gBeforeServer.empty()) {
    const std::string dir = gW->tmp.Join("before");
    ::mkdir(dir.c_str(), 0755);
    if (auto err = gW->before.start(dir, false, "", gBeforeServer); !err.empty()) Fail("velmardb (before): " + err);
  }
  gW->pgOK = gW->pg.start() && gW->pg.exec("SET client_min_messages TO warning");
  std::printf("%zu records: %.0f MB of old line text, %.0f MB of COPY text\n", gRecords, gW->oldText.size() / 1e6,
              gW->psqlText.size() / 1e6);
}

void RegisterLoad(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_VelmarLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteImport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1);
  std::vector<std::pair<std::string, std::string>> pairs{{"BM_VelmarLoad", "BM_PostgresCopy"},
                                                          {"BM_VelmarLoad", "BM_SqliteImport"}};
  for (auto it = rest.begin(); it != rest.end();) {
    if (std::strncmp(*it, "--before-cli=", 13) == 0) {
      gBeforeCli = *it + 13;
      it = rest.erase(it);
    } else if (std::strncmp(*it, "--before-server=", 16) == 0) {
      gBeforeServer = *it + 16;
      it = rest.erase(it);
    } else {
      ++it;
    }
  }
  if (!gBeforeCli.empty()) {
    RegisterLoad("BM_VelmarLoadBefore", BM_VelmarLoadBefore);
    pairs.push_back({"BM_VelmarLoadBefore", "BM_PostgresCopy"});
    pairs.push_back({"BM_VelmarLoad", "BM_VelmarLoadBefore"});
  }
  if (!gBeforeServer.empty()) {
    RegisterLoad("BM_VelmarLoadBeforeServer", BM_VelmarLoadBeforeServer);
    pairs.push_back({"BM_VelmarLoadBeforeServer", "BM_PostgresCopy"});
    pairs.push_back({"BM_VelmarLoad", "BM_VelmarLoadBeforeServer"});
  }
  if (!gBeforeServer.empty() && !gBeforeCli.empty()) {
    RegisterLoad("BM_VelmarLoadBeforeBoth", BM_VelmarLoadBeforeBoth);
    pairs.push_back({"BM_VelmarLoadBeforeBoth", "BM_PostgresCopy"});
    pairs.push_back({"BM_VelmarLoad", "BM_VelmarLoadBeforeBoth"});
  }
  bench::MedianRatios summary(pairs);
  bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), Prepare, &summary);
  if (gW != nullptr) std::printf("load average (1 min) over the runs: %.2f to %.2f\n", gW->loadMin, gW->loadMax);
  Cleanup();
  return 0;
}
