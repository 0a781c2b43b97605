// The shell as a user pipes statements into it, beside the command-line
// clients a user would pipe them into instead:
//
//  - velmardb-cli -addr <addr>, reading stdin, against the real velmardb
//    program on loopback (its table keyed by Key);
//  - psql -X -q against PostgreSQL 15 on a private Unix socket, durability at
//    its defaults (synchronous_commit on, fsync on), the table with a primary
//    key;
//  - sqlite3 -init /dev/null on a file, journal mode and synchronous at their
//    defaults, the table with a primary key (-init /dev/null keeps a user's
//    ~/.sqliterc out, as -X does for psql);
//  - the limit: one loopback TCP round trip of small messages per statement,
//    plus a small appended write and fsync of a file in the same temporary
//    directory per write;
//  - the floor: the same round trips, and per write a small overwrite of a
//    file written before and an fdatasync, which is what a preallocated log
//    pays (on a busy disk PostgreSQL's mixed run has come in under the limit).
//
// Workloads (shell_workload.h), the same text through every client, one
// statement per line: "mixed" (4,000 INSERT, 4,000 point SELECT, 1,000 UPDATE
// and 1,000 DELETE by key, interleaved, on 10,000 preloaded rows) and "reads"
// (10,000 point SELECTs on them); "start" is each client started on empty
// input, connected and ended. Before every run the table is made afresh and
// loaded with the 10,000 rows, outside the timing.
//
// Each run is timed from exec to the reaped exit: that is the whole cost a
// user pays, start-up included. The statements' own cost is that less the
// client's median "start". Every run is checked: exit status 0, no error line,
// one row printed per SELECT, and the table's row count afterwards.
//
// Five repetitions of every (workload, client), interleaved at random, so that
// load on the shared machine falls on every side alike; the summary gives the
// medians, their ratios and the load average over the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "loopback_echo.h"
#include "pg_server.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "shell_pipe.h"
#include "shell_server.h"
#include "shell_workload.h"

namespace {

using namespace bench::shell;
using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr auto kRunLimit = 900s;  // one client run; far above any sane run

enum Side { kVelmar, kPsql, kSqlite, kLimit, kFloor, kSides };
const char* const kSideNames[kSides] = {"velmardb-cli", "psql", "sqlite3", "limit", "floor"};
enum Load { kMixed, kReads, kStart, kLoads };
const char* const kLoadNames[kLoads] = {"mixed", "reads", "start"};

struct World {
  base::TempDir tmp;
  ShellServer velmar;
  bench::PgServer pg{"shell_bench"};
  bool pgOK = false;
  std::string litePath;
  std::unique_ptr<bench::EchoServer> echo;
  int echoFd = -1;
  Workload loads[kLoads];
};
World* gW = nullptr;

void Cleanup() {
  if (gW == nullptr) return;
  gW->velmar.stop();
  gW->pg.stop();
  if (gW->echoFd >= 0) ::close(gW->echoFd);
  delete gW;  // removes the temporary directory
  gW = nullptr;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "shell_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

// ---- fresh tables of the preloaded rows ----

std::string ResetVelmar() {
  if (auto err = gW->velmar.dropTable(kTable); !err.empty()) return err;
  if (auto st = dbrpc::CreateTable(gW->velmar.client(), kCtx, kTable); !st) return "create: " + st.error().message();
  std::vector<dbrpc::AdKV> ads;
  for (int i = 0; i < kRows; i++) {
    const Row r = RowOf(i);
    ads.push_back({r.key, "Key = \"" + r.key + "\"\nOwner = \"" + r.owner + "\"\nCpus = " + std::to_string(r.cpus) +
                              "\nMem = " + std::to_string(r.mem) + "\n"});
  }
  auto tx = dbrpc::BeginTable(gW->velmar.client(), kCtx, kTable);
  if (!tx) return "begin: " + tx.error().message();
  auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
  if (err) return "load: " + err->message();
  if (!rejects.empty()) return "load refused: " + rejects[0].Err;
  if (auto st = tx->Commit(kCtx); !st) return "commit: " + st.error().message();
  return "";
}

std::string ResetPostgres() {
  auto& pg = gW->pg;
  if (!pg.exec(std::string("DROP TABLE IF EXISTS ") + kTable) ||
      !pg.exec(std::string("CREATE TABLE ") + kTable +
               " (Key text PRIMARY KEY, Owner text NOT NULL, Cpus bigint NOT NULL, Mem bigint NOT NULL)"))
    return "PostgreSQL: cannot make the table";
  std::string lines;
  for (int i = 0; i < kRows; i++) {
    const Row r = RowOf(i);
    lines += r.key + "\t" + r.owner + "\t" + std::to_string(r.cpus) + "\t" + std::to_string(r.mem) + "\n";
  }
  // Statistics and a checkpoint now, so that neither falls inside a run.
  if (!pg.copy(kTable, lines) || !pg.exec(std::string("ANALYZE ") + kTable) || !pg.exec("CHECKPOINT"))
    return "PostgreSQL: cannot load the table";
  return "";
}

bool LiteExec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string ResetSqlite() {
  ::unlink(gW->litePath.c_str());
  ::unlink((gW->litePath + "-journal").c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(gW->litePath.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "SQLite: cannot open the file";
  }
  std::string err;
  sqlite3_stmt* ins = nullptr;
  if (!LiteExec(db, std::string("CREATE TABLE ") + kTable +
                        " (Key TEXT PRIMARY KEY, Owner TEXT NOT NULL, Cpus INTEGER NOT NULL, Mem INTEGER NOT NULL)") ||
      !LiteExec(db, "BEGIN") ||
      sqlite3_prepare_v2(db, (std::string("INSERT INTO ") + kTable + " VALUES (?, ?, ?, ?)").c_str(), -1, &ins,
                         nullptr) != SQLITE_OK) {
    err = std::string("SQLite: ") + sqlite3_errmsg(db);
  }
  for (int i = 0; err.empty() && i < kRows; i++) {
    const Row r = RowOf(i);
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, r.key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, r.owner.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, r.cpus);
    sqlite3_bind_int64(ins, 4, r.mem);
    if (sqlite3_step(ins) != SQLITE_DONE) err = std::string("SQLite insert: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(ins);
  if (err.empty() && !LiteExec(db, "COMMIT")) err = std::string("SQLite: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return err;
}

std::string Reset(Side s) {
  switch (s) {
    case kVelmar: return ResetVelmar();
    case kPsql: return ResetPostgres();
    case kSqlite: return ResetSqlite();
    default: return "";
  }
}

// ---- the rows a run left ----

long long SqliteRows() {
  sqlite3* db = nullptr;
  long long n = -1;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open_v2(gW->litePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + kTable).c_str(), -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    n = sqlite3_column_int64(q, 0);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

long long RowsLeft(Side s) {
  switch (s) {
    case kVelmar: return gW->velmar.rows(kTable);
    case kPsql: return gW->pg.count(std::string("SELECT count(*) FROM ") + kTable);
    case kSqlite: return SqliteRows();
    default: return -1;
  }
}

// ---- the clients ----

PipeRun RunClient(Side s, const std::string& input) {
  switch (s) {
    case kVelmar:
      return RunPiped(VELMARDB_CLI_PATH, {"velmardb-cli", "-addr", gW->velmar.addr()}, gW->velmar.cliEnv(), input,
                      kRunLimit);
    case kPsql:
      // The server's own psql, not the version-picking wrapper script.
      return RunPiped(gW->pg.bin() + "/psql",
                      {"psql", "-X", "-q", "-h", gW->pg.dir(), "-U", "postgres", "-d", "postgres"},
                      velmardb_home::ChildEnv({}), input, kRunLimit);
    default:
      return RunPiped("/usr/bin/sqlite3", {"sqlite3", "-init", "/dev/null", gW->litePath},
                      velmardb_home::ChildEnv({}), input, kRunLimit);
  }
}

void TimeClient(benchmark::State& state, Load l, Side s) {
  if (s == kPsql && !gW->pgOK) return state.SkipWithError("PostgreSQL not available");
  const Workload& w = gW->loads[l];
  for (auto _ : state) {
    if (l != kStart) {
      if (auto err = Reset(s); !err.empty()) return state.SkipWithError(err.c_str());
    }
    const PipeRun r = RunClient(s, w.input);
    std::string bad;
    if (!r.started) bad = "did not start";
    else if (r.killed) bad = "killed after the run limit";
    else if (r.errors > 0) bad = std::to_string(r.errors) + " error lines, the first: " + r.firstError;
    else if (r.exitCode != 0) bad = "exit status " + std::to_string(r.exitCode) + ": " + r.lastStderr;
    else if (r.rows != w.selects) bad = std::to_string(r.rows) + " rows printed, want " + std::to_string(w.selects);
    else if (const long long left = l == kStart ? w.rowsAfter : RowsLeft(s); left != w.rowsAfter)
      bad = std::to_string(left) + " rows left in the table, want " + std::to_string(w.rowsAfter);
    if (!bad.empty()) return state.SkipWithError((std::string(kSideNames[s]) + ": " + bad).c_str());
    state.SetIterationTime(r.seconds);
  }
  state.counters["statements"] = static_cast<double>(w.writes + w.selects);
}

constexpr size_t kSyncRecord = 100;

// The sync file of the floor: every byte the run will write already written
// and synced, so that a write changes no block map and no size.
int WrittenFile(const std::string& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const std::string zeros(bytes, '\0');
  if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()) || ::fsync(fd) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One loopback round trip of the statement's text for a 64-byte answer per
// statement, and for each write a 100-byte record made durable: the limit
// appends it to a file and fsyncs, as asked of it; the floor overwrites the
// next record of a file written before and fdatasyncs, as a database's
// preallocated log does (PostgreSQL's WAL is written so, and has beaten the
// limit).
void TimeLimit(benchmark::State& state, Load l, bool floor) {
  const Workload& w = gW->loads[l];
  const std::string path = gW->tmp.Join("limit.log");
  const std::string record(kSyncRecord, 'r');
  std::string reply;
  for (auto _ : state) {
    const int fd = floor ? WrittenFile(path, static_cast<size_t>(w.writes) * kSyncRecord)
                         : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("cannot open the sync file");
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    off_t off = 0;
    for (size_t at = 0; ok && at < w.input.size();) {
      const size_t nl = w.input.find('\n', at);
      const std::string_view stmt(w.input.data() + at, nl - at);
      at = nl + 1;
      ok = bench::EchoCall(gW->echoFd, std::string(stmt), 64, reply);
      if (!ok || stmt.starts_with("SELECT")) continue;
      if (floor) {
        ok = ::pwrite(fd, record.data(), record.size(), off) == static_cast<ssize_t>(record.size()) &&
             ::fdatasync(fd) == 0;
        off += static_cast<off_t>(record.size());
      } else {
        ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) && ::fsync(fd) == 0;
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    ::unlink(path.c_str());
    if (!ok) return state.SkipWithError("echo or fsync failed");
    state.SetIterationTime(took);
  }
  state.counters["statements"] = static_cast<double>(w.writes + w.selects);
}

// ---- the summary ----

// The console report, then per workload the median exec-to-exit time of each
// client, the statements' own time (less the client's start), the ratios, the
// goals and the load average seen while the runs went on.
class ShellSummary : public benchmark::ConsoleReporter {
 public:
  ShellSummary() : ConsoleReporter(OO_Tabular) { sampleLoad(); }
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration) {
        times_[name].push_back(t);
        count_[name]++;
      } else if (r.aggregate_name == "median") {
        medians_[name] = t;
        count_[name] = r.repetitions;
      }
    }
    sampleLoad();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    sampleLoad();
    for (int l : {kMixed, kReads}) table(static_cast<Load>(l));
    std::printf("\nstart (exec of the client on empty input to its exit, connection included):\n");
    for (int s = 0; s < kLimit; s++) {
      const double t = median(kStart, static_cast<Side>(s));
      if (t > 0) std::printf("  %-13s %9.1f ms\n", kSideNames[s], t * 1e3);
      else std::printf("  %-13s not measured\n", kSideNames[s]);
    }
    goals();
    std::printf("\nload average (1 min) over the run: %.2f to %.2f on %ld processors; at the end %s\n", loadMin_,
                loadMax_, ::sysconf(_SC_NPROCESSORS_ONLN), loadEnd_.c_str());
  }

 private:
  static std::string key(Load l, Side s) { return std::string(kLoadNames[l]) + "/" + kSideNames[s]; }
  double median(Load l, Side s) {
    const std::string k = key(l, s);
    if (auto it = medians_.find(k); it != medians_.end()) return it->second;
    auto& v = times_[k];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  // The statements' own time: the run less the client's start and exit.
  double own(Load l, Side s) {
    const double t = median(l, s);
    if (t <= 0 || s >= kLimit) return t;
    const double st = median(kStart, s);
    return st > 0 ? t - st : 0;
  }
  void table(Load l) {
    std::printf("\n%s: %s\n", kLoadNames[l],
                l == kMixed ? "4,000 INSERT, 4,000 SELECT, 1,000 UPDATE, 1,000 DELETE by key on 10,000 rows"
                            : "10,000 point SELECTs on 10,000 rows");
    std::printf("  (x limit, x floor: statements over the limit, the floor; psql/it, sqlite/it: that client's "
                "statements over this side's, above 1 when this side is faster; cold/lim: exec-to-exit over the limit)\n");
    std::printf("  %-13s %12s %12s %9s %9s %9s %9s %9s %9s\n", "side", "exec-to-exit", "statements", "us/stmt",
                "x limit", "x floor", "psql/it", "sqlite/it", "cold/lim");
    // Without writes the floor is the limit.
    const double lim = median(l, kLimit), flo = l == kMixed ? median(l, kFloor) : lim, pg = own(l, kPsql), lite = own(l, kSqlite);
    for (int si = 0; si < kSides; si++) {
      const Side s = static_cast<Side>(si);
      const double whole = median(l, s), mine = own(l, s);
      if (whole <= 0) {
        if (s == kFloor) continue;
        std::printf("  %-13s not measured\n", kSideNames[s]);
        continue;
      }
      auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
      if (mine <= 0) {
        std::printf("  %-13s %9.1f ms   (no start measured) %46.2fx   (median of %ld)\n", kSideNames[s], whole * 1e3,
                    ratio(whole, lim), static_cast<long>(count_[key(l, s)]));
        continue;
      }
      std::printf("  %-13s %9.1f ms %9.1f ms %9.1f %8.2fx %8.2fx %8.2fx %8.2fx %8.2fx   (median of %ld)\n",
                  kSideNames[s], whole * 1e3, mine * 1e3, mine * 1e6 / kStatements, ratio(mine, lim),
                  ratio(mine, flo), ratio(pg, mine),
                  ratio(lite, mine), ratio(whole, lim), static_cast<long>(count_[key(l, s)]));
    }
  }
  void goals() {
    auto line = [](const char* goal, double got, double want, bool above) {
      if (got <= 0) return (void)std::printf("  %-40s not measured\n", goal);
      const bool met = above ? got >= want : got <= want;
      std::printf("  %-40s %6.2fx  %s\n", goal, got, met ? "met" : "missed");
    };
    auto quot = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    std::printf("\ngoals (statements' own time):\n");
    line("mixed within 1.25x of the limit", quot(own(kMixed, kVelmar), median(kMixed, kLimit)), 1.25, false);
    line("mixed within 1.25x of the floor", quot(own(kMixed, kVelmar), median(kMixed, kFloor)), 1.25, false);
    line("mixed ahead of psql (psql / velmardb-cli)", quot(own(kMixed, kPsql), own(kMixed, kVelmar)), 1.0, true);
    line("mixed 3x sqlite3 (sqlite3 / velmardb-cli)", quot(own(kMixed, kSqlite), own(kMixed, kVelmar)), 3.0, true);
    line("reads 2x psql (psql / velmardb-cli)", quot(own(kReads, kPsql), own(kReads, kVelmar)), 2.0, true);
  }
  void sampleLoad() {
    double avg[3] = {};
    if (::getloadavg(avg, 3) != 3) return;
    loadMin_ = std::min(loadMin_, avg[0]);
    loadMax_ = std::max(loadMax_, avg[0]);
    char b[64];
    std::snprintf(b, sizeof b, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
    loadEnd_ = b;
  }
  std::map<std::string, std::vector<double>> times_;  // seconds, one per repetition
  std::map<std::string, double> medians_;
  std::map<std::string, int64_t> count_;
  double loadMin_ = 1e9, loadMax_ = 0;
  std::string loadEnd_;
};

void Prepare() {
  gW = new World;
  if (gW->tmp.path().empty()) Fail("no temporary directory");
  std::atexit(Cleanup);
  gW->loads[kMixed] = MixedWorkload();
  gW->loads[kReads] = ReadWorkload();

  if (auto err = gW->velmar.start(gW->tmp.path()); !err.empty()) Fail("velmardb: " + err);

  // Without the notice of dropping a table that is not there yet.
  gW->pgOK = gW->pg.start() && gW->pg.exec("SET client_min_messages TO warning");
  gW->litePath = gW->tmp.Join("items.db");

  gW->echo = std::make_unique<bench::EchoServer>();
  gW->echoFd = bench::DialEcho(gW->echo->port);

  for (int l = 0; l < kLoads; l++) {
    for (int s = 0; s < kSides; s++) {
      if ((l == kStart && s >= kLimit) || (l != kMixed && s == kFloor)) continue;  // the floor differs only in writes
      const std::string name = std::string(kLoadNames[l]) + "/" + kSideNames[s];
      auto* b = s >= kLimit ? benchmark::RegisterBenchmark(name.c_str(), TimeLimit, static_cast<Load>(l), s == kFloor)
                            : benchmark::RegisterBenchmark(name.c_str(), TimeClient, static_cast<Load>(l),
                                                           static_cast<Side>(s));
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A client that ends early fails the write of its input instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  ShellSummary summary;
  bench::RunInterleaved(argc, argv, Prepare, &summary);
  Cleanup();
  return 0;
}
