// The analytics a user runs, on the user's path, beside PostgreSQL 15 and
// DuckDB in one run:
//
//   range_count  SELECT COUNT(*) FROM jobs WHERE QDate >= a AND QDate < b
//                                            (994 records, QDate indexed)
//   top10        SELECT Key, ImageSize FROM jobs ORDER BY ImageSize DESC, Key
//                LIMIT 10                    (ImageSize indexed)
//   sel_count    SELECT COUNT(*) FROM jobs WHERE Status = 'held' AND Cpus > 62
//                                            (about 0.8%, nothing indexed)
//   rows_5pct    SELECT Key, Cpus, Mem FROM jobs WHERE Mem <= 5000
//                                            (5% of the rows, returned whole)
//   group_owner  SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner
//                                            (1,000 groups)
//
// velmardb twice: the real program under the configuration `make run` writes
// (user_server.h), loaded with `velmardb-cli load`, given CREATE INDEX on QDate
// and ImageSize through `velmardb-cli -e` and restarted (the statements meet
// the table as a restart leaves it: its sealed segments and, in each shard,
// the active one the load left, which the restart does not seal); the
// second copy ("columnar") also gets `.schema
// rebuild jobs` before its restart, which turns the columnar mode on. Each
// statement runs on the executor of a session opened as velmardb-cli opens
// one. PostgreSQL gets a typed table (primary key on key), COPY through psql,
// indexes on qdate and imagesize and ANALYZE, and answers through libpq.
// DuckDB (node API, a file database, default threads) loads the same rows
// from CSV and answers through a node process that stays up, so that its
// statements interleave with the others'.
//
// Every repetition runs each (system, statement) once in a shuffled order,
// after one warm-up of each; the report gives medians, the ratios to
// PostgreSQL and DuckDB, the load times and the load average. Every answer is
// compared with PostgreSQL's (rows sorted where the statement has no order,
// quotes of strings dropped); a difference ends the run with exit status 1.
//
// The records are a pure function of their index and are written to the
// load files as they are made, so 10,000,000 records need no more memory than
// 1,000,000 (the files take about 150 bytes a record and system, and are
// deleted once loaded).
//
// Usage: analytics_user_bench [--records=N]   (default 1,000,000)
// Environment: VELMAR_BENCH_REPS (3), VELMAR_BENCH_RECORDS (as --records),
//   VELMAR_BENCH_PROGRAM (the velmardb to run), VELMAR_BENCH_BASE (another
//   velmardb, an earlier build, loaded the same way, row and columnar, its
//   statements in the same shuffled rounds: the "base" columns),
//   VELMAR_BENCH_ONLY (a
//   statement's name, or columnar: and the name: that table of ours alone,
//   that statement, for profiling; VELMAR_BENCH_EXPLAIN=1 prints its EXPLAIN
//   ANALYZE before and after; VELMAR_BENCH_WRITE_EVERY=n inserts a record that
//   changes no answer before every n-th of its statements;
//   VELMAR_BENCH_IDLE_MS=n leaves the server idle n ms before each one);
//   VELMAR_BENCH_BACK_TO_BACK=n runs each cell's statement n times in a row
//   and times the last, the statement as a warm server and client meet it
//   (the shuffled rounds otherwise meet each one after the other systems'
//   statements, with the processors gone idle).
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "duckdb_peer.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "run_stats.h"
#include "shell_pipe.h"
#include "sql_dataset.h"
#include "user_server.h"

namespace {

using namespace std::chrono_literals;
using bench::shell::PipeRun;
using bench::shell::RunPiped;
using Clock = std::chrono::steady_clock;

constexpr int64_t kQDate0 = 1700000000;
constexpr int64_t kRangeRows = 994;

struct Job {
  char key[24];
  std::string owner;
  int64_t imageSize, qdate, cpus, mem;
  const char* status;
};

// ImageSize takes 50,000 values, so at a million records twenty share each
// and the tenth row of the top-10 is decided by Key.
Job JobAt(size_t i) {
  static const char* const kStatus[] = {"idle", "running", "held", "done"};
  const uint64_t h = bench::sqlds::Mix(i);
  Job j;
  std::snprintf(j.key, sizeof j.key, "job%08zu", i);
  j.owner = "user" + std::to_string(h % 1000);
  j.imageSize = static_cast<int64_t>(1 + (h >> 10) % 50000);
  j.qdate = kQDate0 + 3 * static_cast<int64_t>(i);
  j.cpus = static_cast<int64_t>(1 + (h >> 26) % 64);
  j.mem = static_cast<int64_t>(1 + (h >> 32) % 100000);
  j.status = kStatus[(h >> 50) % 4];
  return j;
}

// The three load files, written in one pass: the old line syntax for
// velmardb-cli load, COPY text for psql, CSV for DuckDB.
bool WriteLoadFiles(const std::string& dir, size_t n) {
  std::ofstream ours(dir + "/jobs.txt"), pg(dir + "/jobs.tsv"), duck(dir + "/jobs.csv");
  duck << "key,owner,imagesize,qdate,cpus,mem,status\n";
  std::string a, b, c;
  for (size_t i = 0; i < n; i++) {
    const Job j = JobAt(i);
    const std::string is = std::to_string(j.imageSize), qd = std::to_string(j.qdate), cp = std::to_string(j.cpus),
                      me = std::to_string(j.mem);
    a += std::string("Key = \"") + j.key + "\"\nOwner = \"" + j.owner + "\"\nImageSize = " + is + "\nQDate = " + qd +
         "\nCpus = " + cp + "\nMem = " + me + "\nStatus = \"" + j.status + "\"\n\n";
    const std::string row = std::string(j.key) + "\t" + j.owner + "\t" + is + "\t" + qd + "\t" + cp + "\t" + me + "\t" +
                            j.status + "\n";
    b += row;
    std::string csv = row;
    std::replace(csv.begin(), csv.end(), '\t', ',');
    c += csv;
    if (a.size() > (4 << 20) || i + 1 == n) {
      ours << a, pg << b, duck << c;
      a.clear(), b.clear(), c.clear();
    }
  }
  return static_cast<bool>(ours) && static_cast<bool>(pg) && static_cast<bool>(duck);
}

struct Query {
  const char* name;
  std::string ours, theirs;
  bool ordered;  // the statement fixes the order of its rows
};

std::vector<Query> Queries(size_t records) {
  const int64_t first = static_cast<int64_t>(records) / 2;
  const int64_t a = kQDate0 + 3 * first, b = a + 3 * kRangeRows - 2;
  const std::string ra = std::to_string(a), rb = std::to_string(b);
  return {
      {"range_count", "SELECT COUNT(*) FROM jobs WHERE QDate >= " + ra + " AND QDate < " + rb,
       "SELECT count(*) FROM jobs WHERE qdate >= " + ra + " AND qdate < " + rb, true},
      {"top10", "SELECT Key, ImageSize FROM jobs ORDER BY ImageSize DESC, Key LIMIT 10",
       "SELECT key, imagesize FROM jobs ORDER BY imagesize DESC, key LIMIT 10", true},
      {"sel_count", "SELECT COUNT(*) FROM jobs WHERE Status = 'held' AND Cpus > 62",
       "SELECT count(*) FROM jobs WHERE status = 'held' AND cpus > 62", true},
      {"rows_5pct", "SELECT Key, Cpus, Mem FROM jobs WHERE Mem <= 5000",
       "SELECT key, cpus, mem FROM jobs WHERE mem <= 5000", false},
      {"group_owner", "SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner",
       "SELECT owner, count(*) FROM jobs GROUP BY owner", false},
  };
}

using Rows = std::vector<std::vector<std::string>>;

// One text per answer: cells without the quotes our shell puts around
// strings, rows sorted unless the statement orders them.
std::string Canonical(Rows rows, bool ordered) {
  for (auto& r : rows)
    for (auto& c : r)
      if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
  if (!ordered) std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) {
    for (const auto& c : r) out += c + "\t";
    out += "\n";
  }
  return out;
}

// DuckDB's node process, kept running: a statement a line on its standard
// input, an answer a line on its standard output.
class DuckPeer {
 public:
  bool start(const std::string& dir, double* loadMs, std::string* err) {
    if (!bench::prepareDuckdbDir(VELMAR_BENCH_SOURCE_DIR, "analytics_user_duckdb.mjs", dir)) {
      *err = "node or @duckdb/node-api missing";
      return false;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    proc_ = velmardb_home::SpawnWith(fa, "/bin/sh",
                                     {"sh", "-c", "cd '" + dir + "' && exec node analytics_user_duckdb.mjs '" + dir + "'"},
                                     velmardb_home::ChildEnv({}));
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toNode_ = in[1];
    fromNode_ = ::fdopen(out[0], "r");
    if (!proc_.running() || fromNode_ == nullptr) {
      *err = "node did not start";
      return false;
    }
    nlohmann::json j;
    if (!readLine(&j) || !j.contains("load_ms")) {
      *err = "no load figure from node";
      return false;
    }
    *loadMs = j["load_ms"].get<double>();
    return true;
  }
  // The statement's time in ms inside DuckDB and its rows; false on an error.
  bool run(const std::string& sql, double* ms, Rows* rows, std::string* err) {
    const std::string line = sql + "\n";
    if (::write(toNode_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      *err = "write to node failed";
      return false;
    }
    nlohmann::json j;
    if (!readLine(&j)) {
      *err = "node ended";
      return false;
    }
    if (j.contains("error")) {
      *err = j["error"].get<std::string>();
      return false;
    }
    *ms = j["ms"].get<double>();
    rows->clear();
    for (const auto& r : j["rows"]) {
      rows->emplace_back();
      for (const auto& c : r) rows->back().push_back(c.get<std::string>());
    }
    return true;
  }
  void stop() {
    if (toNode_ >= 0) ::close(toNode_);
    toNode_ = -1;
    if (fromNode_ != nullptr) std::fclose(fromNode_);
    fromNode_ = nullptr;
    if (proc_.running() && !proc_.wait(30s)) proc_.kill();
  }
  ~DuckPeer() { stop(); }

 private:
  bool readLine(nlohmann::json* j) {
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, fromNode_);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    std::free(buf);
    if (n <= 0) return false;
    *j = nlohmann::json::parse(text, nullptr, false);
    return !j->is_discarded();
  }
  velmardb_home::Process proc_;
  int toNode_ = -1;
  FILE* fromNode_ = nullptr;
};

// One velmardb program: the row table, or the one with the columnar mode on.
struct Ours {
  Ours(const char* who, bool columnar, std::string program)
      : server(who), columnar(columnar), program(std::move(program)) {}
  bench::user::Server server;
  bool columnar;
  std::string program;
  std::vector<dbconnect::Session> sessions;
  std::unique_ptr<repl::Executor> exec;
  double loadS = 0, indexS = 0;
  std::string columnarState;  // what .stats says of the columnar form

  void closeSession() {
    exec.reset();
    for (auto& s : sessions)
      if (s.close) s.close();
    sessions.clear();
  }
};

std::vector<std::unique_ptr<Ours>> gOurs;
bench::PgServer* gPg = nullptr;
DuckPeer* gDuck = nullptr;
std::string gDir;

void Cleanup() {
  for (auto& o : gOurs) {
    o->closeSession();
    o->server.Remove();
  }
  gOurs.clear();
  if (gDuck != nullptr) gDuck->stop();
  if (gPg != nullptr) gPg->stop();
  std::error_code ec;
  if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
  gDir.clear();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "analytics_user_bench: %s\n", what.c_str());
  for (auto& o : gOurs) std::fprintf(stderr, "server log tail:\n%s\n", o->server.logTail().c_str());
  std::exit(1);  // Cleanup runs at exit
}

PipeRun Cli(const Ours& o, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"velmardb-cli", "-addr", o.server.addr()});
  return RunPiped(VELMARDB_CLI_PATH, std::move(args), o.server.cliEnv(), input, 3600s);
}

void Connect(Ours& o) {
  auto s = o.server.Connect();
  if (!s) Fail("connect: " + s.error().message());
  o.sessions.push_back(std::move(*s));
  o.exec = repl::NewExecutor(o.sessions.back().client);
}

// Loads the records as a user would and leaves a session open on them.
void LoadOurs(Ours& o, const std::string& file, size_t records) {
  std::string err;
  // The configuration and an empty catalog; the records come through the shell.
  if (!o.server.Load("jobs", [](rovel::db::DB&) { return true; }, &err)) Fail(err);
  if (!o.server.Start(o.program.c_str(), &err)) Fail(err);
  const PipeRun load = RunPiped("/bin/sh",
                                {"sh", "-c",
                                 std::string("exec '") + VELMARDB_CLI_PATH + "' -addr " + o.server.addr() +
                                     " load -table jobs -key Key < '" + file + "'"},
                                o.server.cliEnv(), "", 7200s);
  if (load.exitCode != 0) Fail("load: " + load.lastStderr);
  o.loadS = load.seconds;
  for (const char* attr : {"QDate", "ImageSize"}) {
    const PipeRun ix = Cli(o, {"-e", std::string("CREATE INDEX ON jobs (") + attr + ")"});
    if (ix.exitCode != 0 || ix.errors != 0) Fail(std::string("CREATE INDEX ") + attr + ": " + ix.firstError);
    o.indexS += ix.seconds;
  }
  if (o.columnar) {
    const PipeRun sc = Cli(o, {}, ".schema rebuild jobs\n");
    if (sc.exitCode != 0 || sc.errors != 0) Fail(".schema rebuild: " + sc.firstError + sc.lastStderr);
  }
  // The statements meet the table as a restart leaves it; a clean stop does
  // not seal the active segments.
  if (!o.server.Stop()) Fail("velmardb did not stop cleanly");
  if (!o.server.Start(o.program.c_str(), &err)) Fail(err);
  const PipeRun st = Cli(o, {}, ".stats jobs\n");
  for (size_t at = 0; at < st.head.size();) {
    size_t nl = st.head.find('\n', at);
    if (nl == std::string::npos) nl = st.head.size();
    const std::string line = st.head.substr(at, nl - at);
    if (line.find("columnar") != std::string::npos) o.columnarState += (o.columnarState.empty() ? "" : " | ") + line;
    at = nl + 1;
  }
  Connect(o);
  std::printf("velmardb %s%s: %zu records loaded in %.1f s, indexed in %.1f s; %s\n", o.columnar ? "columnar" : "row",
              o.program == VELMARDB_PATH ? "" : (" (" + o.program + ")").c_str(), records, o.loadS, o.indexS, o.columnarState.c_str());
  std::fflush(stdout);
}

bool RunPg(PGconn* c, const std::string& sql, Rows* rows) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  rows->clear();
  if (ok)
    for (int i = 0; i < PQntuples(r); i++) {
      rows->emplace_back();
      for (int f = 0; f < PQnfields(r); f++) rows->back().emplace_back(PQgetvalue(r, i, f));
    }
  PQclear(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = bench::user::EnvCount("VELMAR_BENCH_RECORDS", 1'000'000);
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::strtoull(argv[i] + 10, nullptr, 10);
  records = std::max<size_t>(records, 2 * kRangeRows + 2);
  const int reps = static_cast<int>(std::max<size_t>(1, bench::user::EnvCount("VELMAR_BENCH_REPS", 3)));
  const char* onlyEnv = std::getenv("VELMAR_BENCH_ONLY");
  std::string only = onlyEnv != nullptr ? onlyEnv : "";
  const bool onlyColumnar = only.starts_with("columnar:");
  if (onlyColumnar) only = only.substr(9);
  ::signal(SIGPIPE, SIG_IGN);
  std::atexit(Cleanup);
  const double loadBefore = bench::loadAverage();
  gDir = bench::TempDir("analytics_user_bench");
  const std::vector<Query> queries = Queries(records);

  const auto t0 = Clock::now();
  if (!WriteLoadFiles(gDir, records)) Fail("writing the load files failed");
  std::printf("analytics_user_bench: %zu records written in %.1f s\n", records,
              std::chrono::duration<double>(Clock::now() - t0).count());

  // The program under test, and VELMAR_BENCH_BASE's beside it when given.
  std::string program = VELMARDB_PATH;
  if (const char* p = std::getenv("VELMAR_BENCH_PROGRAM"); p != nullptr && *p != '\0') program = p;
  ::unsetenv("VELMAR_BENCH_PROGRAM");
  const char* baseEnv = std::getenv("VELMAR_BENCH_BASE");
  const std::string base = baseEnv != nullptr && only.empty() ? baseEnv : "";
  if (only.empty() || !onlyColumnar) gOurs.push_back(std::make_unique<Ours>("analytics_user_row", false, program));
  if (only.empty() || onlyColumnar) gOurs.push_back(std::make_unique<Ours>("analytics_user_col", true, program));
  if (!base.empty()) {
    gOurs.push_back(std::make_unique<Ours>("analytics_user_base_row", false, base));
    gOurs.push_back(std::make_unique<Ours>("analytics_user_base_col", true, base));
  }
  for (auto& o : gOurs) LoadOurs(*o, gDir + "/jobs.txt", records);
  std::filesystem::remove(gDir + "/jobs.txt");

  if (!only.empty()) {
    const auto q = std::find_if(queries.begin(), queries.end(), [&](const Query& x) { return only == x.name; });
    if (q == queries.end()) Fail("no statement named " + only);
    std::printf("velmardb pid %d\n", gOurs[0]->server.pid());
    if (const char* e = std::getenv("VELMAR_BENCH_EXPLAIN"); e != nullptr && *e == '1') {
      const PipeRun ex = Cli(*gOurs[0], {"-e", "EXPLAIN ANALYZE " + q->ours});
      std::printf("%s", ex.head.c_str());
    }
    std::fflush(stdout);
    // The server's processor time moves less than the wall time on a loaded
    // machine: it is given per statement beside the median.
    // With VELMAR_BENCH_WRITE_EVERY=n a record that changes no answer (a new
    // key at the bottom of every order, outside every range) is inserted
    // before every n-th statement, untimed; the statements right after a
    // write are reported apart.
    const char* everyEnv = std::getenv("VELMAR_BENCH_WRITE_EVERY");
    const int writeEvery = everyEnv != nullptr ? std::max(0, std::atoi(everyEnv)) : 0;
    // With VELMAR_BENCH_IDLE_MS=n the server idles n ms before each statement,
    // as it does between its turns in the shuffled rounds.
    const char* idleEnv = std::getenv("VELMAR_BENCH_IDLE_MS");
    const int idleMs = idleEnv != nullptr ? std::max(0, std::atoi(idleEnv)) : 0;
    std::vector<double> walls, afterWrite;
    const int pid = gOurs[0]->server.pid();
    const double cpu0 = bench::processCpuMs(pid);
    for (int r = 0; r < reps; r++) {
      const bool wrote = writeEvery > 0 && r % writeEvery == 0;
      if (wrote) {
        const std::string ins = "INSERT INTO jobs (Key, Owner, ImageSize, QDate, Cpus, Mem, Status) VALUES ('write" +
                                std::to_string(r) + "', 'nobody', -1, -1, 1, 1, 'idle')";
        if (auto res = gOurs[0]->exec->ExecString(ins); !res) Fail(res.error().message());
      }
      if (idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
      const double ms = bench::timeMs([&] {
        if (auto res = gOurs[0]->exec->ExecString(q->ours); !res) Fail(res.error().message());
      });
      (wrote ? afterWrite : walls).push_back(ms);
      if (reps <= 20) std::printf("%s %.1f ms\n", q->name, ms);
      std::fflush(stdout);
    }
    std::printf("%s: %d statements, median %.2f ms, server processor time %.3f ms per statement\n", q->name, reps,
                walls.empty() ? 0.0 : bench::user::Quantile(walls, 0.5), (bench::processCpuMs(pid) - cpu0) / reps);
    if (!afterWrite.empty())
      std::printf("%s: %zu statements right after a write, median %.2f ms (writes included in the processor time)\n",
                  q->name, afterWrite.size(), bench::user::Quantile(afterWrite, 0.5));
    if (const char* e = std::getenv("VELMAR_BENCH_EXPLAIN"); e != nullptr && *e == '1') {
      const PipeRun ex = Cli(*gOurs[0], {"-e", "EXPLAIN ANALYZE " + q->ours});
      std::printf("%s", ex.head.c_str());
    }
    return 0;
  }

  // PostgreSQL: a typed table, COPY through psql, the indexes and ANALYZE.
  gPg = new bench::PgServer("analytics_user_bench");  // stopped by Cleanup
  bench::PgServer& pg = *gPg;
  double pgCopyS = 0, pgIndexS = 0;
  if (!pg.start() ||
      !pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, owner text NOT NULL, imagesize bigint NOT NULL, "
               "qdate bigint NOT NULL, cpus integer NOT NULL, mem integer NOT NULL, status text NOT NULL)"))
    Fail("PostgreSQL did not start");
  {
    const PipeRun copy = RunPiped(pg.bin() + "/psql",
                                  {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg.dir(), "-U", "postgres", "-d",
                                   "postgres", "-c", "\\copy jobs FROM '" + gDir + "/jobs.tsv'"},
                                  velmardb_home::ChildEnv({}), "", 7200s);
    if (copy.exitCode != 0) Fail("COPY: " + copy.lastStderr);
    pgCopyS = copy.seconds;
    std::filesystem::remove(gDir + "/jobs.tsv");
    pgIndexS = bench::timeMs([&] {
                 if (!pg.exec("CREATE INDEX ON jobs (qdate)") || !pg.exec("CREATE INDEX ON jobs (imagesize)") ||
                     !pg.exec("ANALYZE jobs"))
                   Fail("PostgreSQL index or ANALYZE failed");
               }) /
               1e3;
    std::printf("PostgreSQL: COPY %.1f s, indexes and ANALYZE %.1f s\n", pgCopyS, pgIndexS);
  }

  gDuck = new DuckPeer;  // stopped by Cleanup
  DuckPeer& duck = *gDuck;
  double duckLoadMs = 0;
  std::string duckErr;
  if (!duck.start(gDir, &duckLoadMs, &duckErr)) Fail("DuckDB: " + duckErr);
  std::filesystem::remove(gDir + "/jobs.csv");
  std::printf("DuckDB: CSV load and CHECKPOINT %.1f s\n", duckLoadMs / 1e3);
  std::fflush(stdout);

  // Systems: 0 and 1 ours (row, columnar), 2 PostgreSQL, 3 DuckDB, 4 and 5
  // the base program's row and columnar tables.
  const size_t kSystems = base.empty() ? 4 : 6;
  const char* const kSystemNames[] = {"velmardb row", "velmardb columnar", "PostgreSQL", "DuckDB", "base row",
                                      "base columnar"};
  const auto oursOf = [](size_t sys) { return sys < 2 ? sys : sys - 2; };
  std::vector<std::string> want(queries.size());
  int wrong = 0;
  std::map<std::pair<size_t, size_t>, std::vector<double>> ms;
  const auto runCell = [&](size_t q, size_t sys, bool timed) {
    Rows rows;
    double took = 0;
    if (sys < 2 || sys > 3) {
      took = bench::timeMs([&] {
        auto r = gOurs[oursOf(sys)]->exec->ExecString(queries[q].ours);
        if (!r) Fail(std::string(kSystemNames[sys]) + " " + queries[q].name + ": " + r.error().message());
        rows = std::move(r->Rows);
      });
    } else if (sys == 2) {
      bool ok = false;
      took = bench::timeMs([&] { ok = RunPg(pg.conn(), queries[q].theirs, &rows); });
      if (!ok) Fail(std::string("PostgreSQL ") + queries[q].name + ": " + PQerrorMessage(pg.conn()));
    } else {
      std::string err;
      if (!duck.run(queries[q].theirs, &took, &rows, &err)) Fail(std::string("DuckDB ") + queries[q].name + ": " + err);
    }
    const std::string got = Canonical(std::move(rows), queries[q].ordered);
    if (want[q].empty()) want[q] = got;
    if (got != want[q]) {
      std::fprintf(stderr, "%s on %s: answered\n%.400s\nwant\n%.400s\n", queries[q].name, kSystemNames[sys],
                   got.c_str(), want[q].c_str());
      wrong++;
    }
    if (timed) ms[{q, sys}].push_back(took);
  };
  // The warm-up, PostgreSQL first: its answers are the ones compared with.
  for (size_t q = 0; q < queries.size(); q++)
    for (size_t sys = 0; sys < kSystems; sys++) runCell(q, (sys + 2) % kSystems, false);
  const char* backEnv = std::getenv("VELMAR_BENCH_BACK_TO_BACK");
  const int backToBack = backEnv != nullptr ? std::max(1, std::atoi(backEnv)) : 1;
  std::mt19937 rng(20270102);
  for (int r = 0; r < reps; r++) {
    std::vector<std::pair<size_t, size_t>> cells;
    for (size_t q = 0; q < queries.size(); q++)
      for (size_t sys = 0; sys < kSystems; sys++) cells.emplace_back(q, sys);
    std::shuffle(cells.begin(), cells.end(), rng);
    for (const auto& [q, sys] : cells) {
      for (int i = 1; i < backToBack; i++) runCell(q, sys, false);
      runCell(q, sys, true);
    }
  }

  std::printf("analytics_user_bench: %zu records, medians of %d (ms)%s; load average %.1f before, %.1f after\n", records,
              reps, backToBack > 1 ? (", the last of " + std::to_string(backToBack) + " back to back").c_str() : "",
              loadBefore, bench::loadAverage());
  std::printf("%-12s %10s %10s %10s %10s %9s %9s %9s %9s %9s", "statement", "row", "columnar", "postgres", "duckdb",
              "row/pg", "col/pg", "row/duck", "col/duck", "col/row");
  if (!base.empty()) std::printf(" %10s %10s %9s %9s", "base row", "base col", "row/base", "col/base");
  std::printf("\n");
  for (size_t q = 0; q < queries.size(); q++) {
    double m[6] = {};
    for (size_t s = 0; s < kSystems; s++) m[s] = bench::median(ms[{q, s}]);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-12s %10.2f %10.2f %10.2f %10.2f %9.2f %9.2f %9.2f %9.2f %9.2f", queries[q].name, m[0], m[1], m[2],
                m[3], ratio(m[0], m[2]), ratio(m[1], m[2]), ratio(m[0], m[3]), ratio(m[1], m[3]), ratio(m[1], m[0]));
    if (!base.empty())
      std::printf(" %10.2f %10.2f %9.2f %9.2f", m[4], m[5], ratio(m[0], m[4]), ratio(m[1], m[5]));
    std::printf("\n");
  }
  std::printf("load (s): velmardb load %.1f + CREATE INDEX %.1f (columnar copy %.1f + %.1f); PostgreSQL COPY %.1f + "
              "indexes and ANALYZE %.1f; DuckDB %.1f; load/COPY %.2f\n",
              gOurs[0]->loadS, gOurs[0]->indexS, gOurs[1]->loadS, gOurs[1]->indexS, pgCopyS, pgIndexS,
              duckLoadMs / 1e3, pgCopyS > 0 ? gOurs[0]->loadS / pgCopyS : 0.0);
  if (wrong > 0) {
    std::printf("answers: %d differ from PostgreSQL's\n", wrong);
    return 1;
  }
  std::printf("answers: every system agrees with PostgreSQL on every statement\n");
  return 0;
}
