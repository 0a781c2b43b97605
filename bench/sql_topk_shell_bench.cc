// Top-10 as a user runs it: `SELECT GlobalJobId, ImageSize FROM jobs ORDER BY
// ImageSize DESC, GlobalJobId LIMIT 10` and the one-term `ORDER BY ImageSize
// DESC LIMIT 10`, and `SELECT COUNT(*) FROM jobs WHERE ImageSize >= 30000 AND
// ImageSize <= 30049` (1,000 rows) and `SELECT COUNT(*) FROM jobs WHERE
// ImageSize < 69999` (nearly every row), each one `velmardb-cli -e` run against the real velmardb
// program on loopback (the local user allowed to read, write and administer
// from loopback, as under `make run`; the table loaded with `velmardb-cli load` and given `CREATE INDEX ON jobs
// (ImageSize)`), beside the same statements through psql on PostgreSQL 15
// (private Unix socket, the jobs in a typed table, CREATE INDEX on imagesize,
// ANALYZE).
//
// 1,000,000 job records; ImageSize takes 50,000 values, twenty records each,
// so the tenth row is decided by the second term. Every run is checked: exit
// status 0 and the answer (the ten GlobalJobIds in order for two terms, the ten
// ImageSizes for one, the count) equal to PostgreSQL's, read once before the runs. Three
// repetitions of each, interleaved at random; the summary gives the medians
// and their ratios. --records=N loads N records; --index=0 leaves velmardb's
// table without the index (the statements then take the plain read, as
// before the bounded top-k).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "shell_pipe.h"
#include "shell_server.h"

namespace {

using namespace std::chrono_literals;
using bench::shell::PipeRun;
using bench::shell::RunPiped;

constexpr auto kRunLimit = 600s;
size_t gRecords = 1'000'000;
size_t gIndex = 1;

constexpr const char* kTwoKeys = "SELECT GlobalJobId, ImageSize FROM jobs ORDER BY ImageSize DESC, GlobalJobId LIMIT 10";
constexpr const char* kOneKey = "SELECT GlobalJobId, ImageSize FROM jobs ORDER BY ImageSize DESC LIMIT 10";
constexpr const char* kPgTwoKeys =
    "SELECT globaljobid, imagesize FROM jobs ORDER BY imagesize DESC, globaljobid LIMIT 10";
constexpr const char* kPgOneKey = "SELECT globaljobid, imagesize FROM jobs ORDER BY imagesize DESC LIMIT 10";
constexpr const char* kCount = "SELECT COUNT(*) FROM jobs WHERE ImageSize >= 30000 AND ImageSize <= 30049";
constexpr const char* kPgCount = "SELECT count(*) FROM jobs WHERE imagesize >= 30000 AND imagesize <= 30049";
constexpr const char* kWideCount = "SELECT COUNT(*) FROM jobs WHERE ImageSize < 69999";
constexpr const char* kPgWideCount = "SELECT count(*) FROM jobs WHERE imagesize < 69999";

struct World {
  base::TempDir tmp;
  bench::shell::ShellServer velmar;
  bench::PgServer pg{"sql_topk_shell_bench"};
  bool pgOK = false;
  std::vector<std::string> wantIds;    // two terms: the ids in order
  std::vector<std::string> wantSizes;  // one term: the sizes in order
  std::string wantCount;
  std::string wantWideCount;
};
World* gW = nullptr;

void Cleanup() {
  if (gW == nullptr) return;
  gW->velmar.stop();
  gW->pg.stop();
  delete gW;
  gW = nullptr;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_topk_shell_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

std::string IdOf(size_t i) {
  return "submit01.example.org#" + std::to_string(1000 + i / 10) + "." + std::to_string(i % 10) + "#1767000000";
}
long long SizeOf(size_t i) { return 20000 + static_cast<long long>((i * 7919) % 50000); }

// The job ids in a text, in order; and the ImageSize cells (five-digit numbers
// standing alone) in order.
std::vector<std::string> Ids(const std::string& text) {
  static const std::regex id(R"(submit01\.example\.org#[0-9]+\.[0-9]#1767000000)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}
std::vector<std::string> Sizes(const std::string& text) {
  static const std::regex size(R"((^|[^0-9.#])([0-9]{5})($|[^0-9.#]))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), size); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2].str());
  return out;
}

PipeRun Cli(const std::string& stmt) {
  return RunPiped(VELMARDB_CLI_PATH, {"velmardb-cli", "-addr", gW->velmar.addr(), "-e", stmt}, gW->velmar.cliEnv(),
                  "", kRunLimit);
}
PipeRun Psql(const std::string& stmt) {
  return RunPiped(gW->pg.bin() + "/psql",
                  {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", gW->pg.dir(), "-U", "postgres",
                   "-d", "postgres", "-c", stmt},
                  velmardb_home::ChildEnv({}), "", kRunLimit);
}

// Whether the text holds n as a number standing alone.
bool HoldsCount(const std::string& text, const std::string& n) {
  const std::regex count("(^|[^0-9])" + n + "($|[^0-9])");
  return std::regex_search(text, count);
}

enum class Stmt { TwoKeys, OneKey, Count, WideCount };

// One timed run and its check; false (after SkipWithError) when it failed.
bool Timed(benchmark::State& state, bool velmar, Stmt which) {
  const bool twoKeys = which == Stmt::TwoKeys;
  const bool wide = which == Stmt::WideCount;
  const char* mine = twoKeys ? kTwoKeys : which == Stmt::OneKey ? kOneKey : wide ? kWideCount : kCount;
  const char* theirs = twoKeys ? kPgTwoKeys : which == Stmt::OneKey ? kPgOneKey : wide ? kPgWideCount : kPgCount;
  PipeRun r = velmar ? Cli(mine) : Psql(theirs);
  state.SetIterationTime(r.seconds);
  if (!r.started || r.exitCode != 0 || r.errors > 0) {
    const std::string why = std::string(velmar ? "velmardb-cli" : "psql") + " failed: " +
                            (r.firstError.empty() ? r.lastStderr : r.firstError);
    state.SkipWithError(why.c_str());
    return false;
  }
  const bool same = twoKeys                ? Ids(r.head) == gW->wantIds
                    : which == Stmt::OneKey ? Sizes(r.head) == gW->wantSizes
                                            : HoldsCount(r.head, wide ? gW->wantWideCount : gW->wantCount);
  if (!same) {
    const std::string why = std::string(velmar ? "velmardb" : "PostgreSQL") + " answered otherwise:\n" + r.head;
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

void BM_VelmarTwoKeys(benchmark::State& state) {
  for (auto _ : state)
    if (!Timed(state, true, Stmt::TwoKeys)) return;
}
void BM_PostgresTwoKeys(benchmark::State& state) {
  if (!gW->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  for (auto _ : state)
    if (!Timed(state, false, Stmt::TwoKeys)) return;
}
void BM_VelmarOneKey(benchmark::State& state) {
  for (auto _ : state)
    if (!Timed(state, true, Stmt::OneKey)) return;
}
void BM_PostgresOneKey(benchmark::State& state) {
  if (!gW->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  for (auto _ : state)
    if (!Timed(state, false, Stmt::OneKey)) return;
}
void BM_VelmarCount(benchmark::State& state) {
  for (auto _ : state)
    if (!Timed(state, true, Stmt::Count)) return;
}
void BM_PostgresCount(benchmark::State& state) {
  if (!gW->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  for (auto _ : state)
    if (!Timed(state, false, Stmt::Count)) return;
}
void BM_VelmarWideCount(benchmark::State& state) {
  for (auto _ : state)
    if (!Timed(state, true, Stmt::WideCount)) return;
}
void BM_PostgresWideCount(benchmark::State& state) {
  if (!gW->pgOK) return state.SkipWithError("PostgreSQL unavailable");
  for (auto _ : state)
    if (!Timed(state, false, Stmt::WideCount)) return;
}

// The answer of one PostgreSQL statement as text, one row a line.
std::string PgText(const char* sql) {
  PGresult* r = PQexec(gW->pg.conn(), sql);
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i)
      out += std::string(PQgetvalue(r, i, 0)) + " " + PQgetvalue(r, i, 1) + "\n";
  PQclear(r);
  return out;
}

void Prepare() {
  gW = new World;
  if (gW->tmp.path().empty()) Fail("no temporary directory");
  std::atexit(Cleanup);
  std::string old, rows;
  old.reserve(gRecords * 200);
  rows.reserve(gRecords * 120);
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
  for (size_t i = 0; i < gRecords; ++i) {
    const std::string id = IdOf(i);
    const std::string owner = owners[i % 7];
    const std::string size = std::to_string(SizeOf(i));
    old += "MyType = \"Job\"\nGlobalJobId = \"" + id + "\"\nOwner = \"" + owner + "\"\nJobStatus = " +
           std::to_string(1 + i % 5) + "\nQDate = " + std::to_string(1767000000 + i) + "\nImageSize = " + size +
           "\nCmd = \"/home/" + owner + "/bin/simulate\"\n\n";
    rows += "Job\t" + id + "\t" + owner + "\t" + std::to_string(1 + i % 5) + "\t" + std::to_string(1767000000 + i) +
            "\t" + size + "\t/home/" + owner + "/bin/simulate\n";
  }
  // The local user may read, write and administer from loopback, as under `make run`.
  if (auto err = gW->velmar.start(gW->tmp.path(), true); !err.empty()) Fail("velmardb: " + err);
  PipeRun load = RunPiped(VELMARDB_CLI_PATH,
                          {"velmardb-cli", "-addr", gW->velmar.addr(), "load", "-table", "jobs", "-key", "GlobalJobId"},
                          gW->velmar.cliEnv(), old, kRunLimit);
  if (!load.started || load.exitCode != 0) Fail("velmardb-cli load: " + load.lastStderr);
  if (gIndex != 0) {
    PipeRun ix = Cli("CREATE INDEX ON jobs (ImageSize)");
    if (!ix.started || ix.exitCode != 0 || ix.errors > 0) Fail("CREATE INDEX: " + ix.firstError + ix.lastStderr);
  }
  if (gW->velmar.rows("jobs") != static_cast<long long>(gRecords)) Fail("velmardb: rows missing");

  gW->pgOK = gW->pg.start() && gW->pg.exec("SET client_min_messages TO warning") &&
             gW->pg.exec("CREATE TABLE jobs (mytype text, globaljobid text PRIMARY KEY COLLATE \"C\", owner text, "
                         "jobstatus bigint, qdate bigint, imagesize bigint, cmd text)") &&
             gW->pg.copy("jobs", rows) && gW->pg.exec("CREATE INDEX ON jobs (imagesize)") &&
             gW->pg.exec("ANALYZE jobs");
  if (!gW->pgOK) Fail("PostgreSQL unavailable: no answer to check against");
  const std::string two = PgText(kPgTwoKeys);
  gW->wantIds = Ids(two);
  gW->wantSizes = Sizes(PgText(kPgOneKey));
  if (gW->wantIds.size() != 10 || gW->wantSizes.size() != 10) Fail("PostgreSQL's answer:\n" + two);
  for (auto [sql, want] : {std::pair{kPgCount, &gW->wantCount}, std::pair{kPgWideCount, &gW->wantWideCount}}) {
    PGresult* r = PQexec(gW->pg.conn(), sql);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) *want = PQgetvalue(r, 0, 0);
    PQclear(r);
    if (want->empty()) Fail(std::string("PostgreSQL gave no count for ") + sql);
  }
  std::printf("%zu records, velmardb %s; the two-term answer begins %s\n", gRecords,
              gIndex != 0 ? "indexed on ImageSize" : "without an index", gW->wantIds[0].c_str());
  // What the server read, by its own counters.
  for (const char* q : {kTwoKeys, kOneKey, kCount, kWideCount}) {
    PipeRun x = Cli(std::string("EXPLAIN ANALYZE ") + q);
    std::printf("EXPLAIN ANALYZE %s\n%s\n", q, x.head.c_str());
  }
}

BENCHMARK(BM_VelmarTwoKeys)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresTwoKeys)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmarOneKey)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresOneKey)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmarCount)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresCount)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmarWideCount)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresWideCount)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 10);
  rest = bench::TakeCountFlag(static_cast<int>(rest.size()), rest.data(), "--index=", &gIndex, 0);
  // Three repetitions unless the command line asks otherwise.
  static char reps[] = "--benchmark_repetitions=3";
  rest.insert(rest.begin() + 1, reps);
  bench::MedianRatios summary(std::vector<std::pair<std::string, std::string>>{
      {"BM_VelmarTwoKeys", "BM_PostgresTwoKeys"},
      {"BM_VelmarOneKey", "BM_PostgresOneKey"},
      {"BM_VelmarCount", "BM_PostgresCount"},
      {"BM_VelmarWideCount", "BM_PostgresWideCount"}});
  bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), Prepare, &summary);
  Cleanup();
  return 0;
}
