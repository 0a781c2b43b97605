// Aggregates over an indexed range as a user sends them: velmardb-cli -e
// against the real velmardb program on loopback, beside psql -c against
// PostgreSQL 15 on a private Unix socket. The same job-like records on both
// sides (default 1,000,000), a value index on QDate here and a b-tree index
// on qdate there (then ANALYZE). QDate grows by 3 per record, so the range
// of 2,982 seconds in the middle of the table holds 994 records:
//   count      SELECT COUNT(*) FROM jobs WHERE QDate >= a AND QDate < b
//   sum        SELECT SUM(RequestCpus) FROM jobs WHERE <the range>
//   count+and  SELECT COUNT(*) FROM jobs WHERE <the range> AND JobStatus = 2
//                                    (a conjunct no index decides)
// With --before=PATH a second velmardb program (an older build) is loaded
// with the same records and measured in the same rounds. Each round runs
// every (query, side) once in a random order; the figures are the medians
// over the rounds, timed from exec to the reaped exit (client start-up
// included, and shown on its own). Every answer is checked against the
// others and against the count the data implies.
//
// --range=N reads N records instead of 994 (to find where the full scan
// wins again).
//
// Usage: index_agg_bench [--records=N] [--reps=R] [--before=PATH] [--range=N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pg_server.h"
#include "run_stats.h"
#include "shell_pipe.h"
#include "shell_server.h"

namespace {

using namespace std::chrono_literals;
using bench::shell::PipeRun;
using bench::shell::RunPiped;

constexpr long long kQDate0 = 1700000000;

std::string jobsText(long long n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 160);
  for (long long i = 0; i < n; i++) {
    out += "Key = \"j" + std::to_string(i) + "\"\n";
    out += "Owner = \"alice" + std::to_string(i % 37) + "\"\n";
    out += "RequestCpus = " + std::to_string(1 + i % 16) + "\n";
    out += "RequestMemory = " + std::to_string(1024 * (1 + i % 64)) + "\n";
    out += "QDate = " + std::to_string(kQDate0 + 3 * i) + "\n";
    out += "Cmd = \"/home/alice/bin/step" + std::to_string(i % 1000) + ".sh\"\n";
    out += "JobStatus = " + std::to_string(i % 5) + "\n\n";
  }
  return out;
}

std::string pgCopyText(long long n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 80);
  for (long long i = 0; i < n; i++) {
    out += "j" + std::to_string(i) + "\talice" + std::to_string(i % 37) + "\t" + std::to_string(1 + i % 16) + "\t" +
           std::to_string(1024 * (1 + i % 64)) + "\t" + std::to_string(kQDate0 + 3 * i) + "\t/home/alice/bin/step" +
           std::to_string(i % 1000) + ".sh\t" + std::to_string(i % 5) + "\n";
  }
  return out;
}

// The single value a one-row result printed: the line after the dashes of
// the table format, or the only line of psql -At.
std::string answerOf(const PipeRun& r, bool table) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < r.head.size()) {
    std::size_t nl = r.head.find('\n', at);
    if (nl == std::string::npos) nl = r.head.size();
    std::string l = r.head.substr(at, nl - at);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
    while (!l.empty() && l.front() == ' ') l.erase(l.begin());
    if (!l.empty()) lines.push_back(l);
    at = nl + 1;
  }
  if (!table) return lines.empty() ? "?" : lines[0];
  for (std::size_t i = 0; i + 1 < lines.size(); i++)
    if (!lines[i].empty() && lines[i].find_first_not_of('-') == std::string::npos) return lines[i + 1];
  return "?";
}

struct velmarSide {
  std::string name;
  std::string program;
  bench::shell::ShellServer srv;
};

}  // namespace

int main(int argc, char** argv) {
  long long records = 1000000;
  int reps = 3;
  std::string before;
  long long width = 994;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::atoll(argv[i] + 10);
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--before=", 9) == 0) before = argv[i] + 9;
    if (std::strncmp(argv[i], "--range=", 8) == 0) width = std::atoll(argv[i] + 8);
  }
  if (records < 2000) records = 2000;
  width = std::clamp<long long>(width, 1, records / 2);
  ::signal(SIGPIPE, SIG_IGN);
  const double loadBefore = bench::loadAverage();
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/index_agg_benchXXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  std::vector<std::unique_ptr<velmarSide>> sides;
  sides.push_back(std::make_unique<velmarSide>(velmarSide{"velmardb", VELMARDB_PATH, {}}));
  if (!before.empty()) sides.push_back(std::make_unique<velmarSide>(velmarSide{"before", before, {}}));
  bench::PgServer pg("index_agg_bench");
  int rc = 0;
  const auto done = [&] {
    for (auto& s : sides) s->srv.stop();
    pg.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  const std::string text = jobsText(records);
  for (auto& s : sides) {
    const std::string home = dir + "/" + s->name;
    std::filesystem::create_directories(home);
    // CREATE INDEX is an administrative action.
    if (auto err = s->srv.start(home, true, "", s->program); !err.empty()) {
      std::fprintf(stderr, "%s: %s\n", s->name.c_str(), err.c_str());
      done();
      return 1;
    }
    const PipeRun load = RunPiped(VELMARDB_CLI_PATH,
                                  {"velmardb-cli", "-addr", s->srv.addr(), "load", "-table", "jobs", "-key", "Key"},
                                  s->srv.cliEnv(), text, 1800s);
    if (!load.started || load.exitCode != 0 || s->srv.rows("jobs") != records) {
      std::fprintf(stderr, "%s: load failed: %s\n", s->name.c_str(), load.lastStderr.c_str());
      done();
      return 1;
    }
    const PipeRun ix = RunPiped(VELMARDB_CLI_PATH,
                                {"velmardb-cli", "-addr", s->srv.addr(), "-e", "CREATE INDEX ON jobs (QDate)"},
                                s->srv.cliEnv(), "", 1800s);
    if (ix.exitCode != 0 || ix.errors != 0) {
      std::fprintf(stderr, "%s: CREATE INDEX failed: %s\n", s->name.c_str(), ix.firstError.c_str());
      done();
      return 1;
    }
    // A clean restart seals the segments the load filled.
    if (auto err = s->srv.restart(); !err.empty()) {
      std::fprintf(stderr, "%s: restart: %s\n", s->name.c_str(), err.c_str());
      done();
      return 1;
    }
    std::printf("%s: %lld records loaded in %.1f s, indexed in %.1f s\n", s->name.c_str(), records, load.seconds,
                ix.seconds);
  }
  const bool withPg = pg.start() &&
                      pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, owner text, requestcpus int, "
                              "requestmemory int, qdate bigint, cmd text, jobstatus int)") &&
                      pg.copy("jobs", pgCopyText(records)) && pg.exec("CREATE INDEX ON jobs (qdate)") &&
                      pg.exec("ANALYZE jobs");
  if (!withPg) std::printf("PostgreSQL: not measured\n");

  // width records (994 unless asked) from the middle of the table.
  const long long first = records / 2, a = kQDate0 + 3 * first, b = a + 3 * width - 2;
  const std::string range = "QDate >= " + std::to_string(a) + " AND QDate < " + std::to_string(b);
  const std::string pgRange = "qdate >= " + std::to_string(a) + " AND qdate < " + std::to_string(b);
  long long sum = 0, and2 = 0;
  for (long long i = first; i < first + width; i++) {
    sum += 1 + i % 16;
    and2 += i % 5 == 2 ? 1 : 0;
  }
  struct query {
    const char* name;
    std::string ours, theirs, want;
  };
  const std::vector<query> queries = {
      {"count", "SELECT COUNT(*) FROM jobs WHERE " + range, "SELECT COUNT(*) FROM jobs WHERE " + pgRange,
       std::to_string(width)},
      {"sum", "SELECT SUM(RequestCpus) FROM jobs WHERE " + range,
       "SELECT SUM(requestcpus) FROM jobs WHERE " + pgRange, std::to_string(sum)},
      {"count+and", "SELECT COUNT(*) FROM jobs WHERE " + range + " AND JobStatus = 2",
       "SELECT COUNT(*) FROM jobs WHERE " + pgRange + " AND jobstatus = 2", std::to_string(and2)},
  };
  const std::size_t nSides = sides.size() + (withPg ? 1 : 0);
  // (query, side) -> times in ms; side nSides is client start-up.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> ms;
  std::vector<std::vector<double>> start(nSides);
  int wrong = 0;
  const auto runOurs = [&](velmarSide& s, const std::string& stmt) {
    return RunPiped(VELMARDB_CLI_PATH, {"velmardb-cli", "-addr", s.srv.addr(), "-e", stmt}, s.srv.cliEnv(), "", 600s);
  };
  const auto runPg = [&](const std::string& stmt) {
    return RunPiped(pg.bin() + "/psql", {"psql", "-X", "-q", "-At", "-h", pg.dir(), "-U", "postgres", "-d", "postgres",
                                         "-c", stmt},
                    velmardb_home::ChildEnv({}), "", 600s);
  };
  // What each side answered with EXPLAIN ANALYZE: the path that ran.
  for (auto& s : sides) {
    const PipeRun e = runOurs(*s, "EXPLAIN ANALYZE " + queries[0].ours);
    const auto after = [&](const char* label) {
      const std::size_t at = e.head.find(label);
      if (at == std::string::npos) return std::string("?");
      const std::size_t from = at + std::strlen(label);
      std::string v = e.head.substr(from, e.head.find('\n', at) - from);
      while (!v.empty() && v.back() == ' ') v.pop_back();
      return v;
    };
    // The statement's own time as the shell measured it, start-up left out.
    std::printf("%s answered by:%s; time: total=%s\n", s->name.c_str(), after("answered by:").c_str(),
                after("time: total=").c_str());
  }
  std::mt19937 rng(20261231);
  for (int r = 0; r < reps; r++) {
    std::vector<std::pair<std::size_t, std::size_t>> cells;
    for (std::size_t q = 0; q <= queries.size(); q++)
      for (std::size_t s = 0; s < nSides; s++) cells.emplace_back(q, s);
    std::shuffle(cells.begin(), cells.end(), rng);
    for (const auto& [q, s] : cells) {
      const bool ours = s < sides.size();
      if (q == queries.size()) {
        const PipeRun p = ours ? runOurs(*sides[s], "") : runPg("");
        start[s].push_back(p.seconds * 1e3);
        continue;
      }
      const PipeRun p = ours ? runOurs(*sides[s], queries[q].ours) : runPg(queries[q].theirs);
      ms[{q, s}].push_back(p.seconds * 1e3);
      const std::string got = answerOf(p, ours);
      if (p.exitCode != 0 || got != queries[q].want) {
        std::fprintf(stderr, "%s on %s: answered %s, want %s %s\n", queries[q].name,
                     ours ? sides[s]->name.c_str() : "PostgreSQL", got.c_str(), queries[q].want.c_str(),
                     p.firstError.c_str());
        wrong++;
      }
    }
  }
  std::printf("%-10s |", "query");
  for (auto& s : sides) std::printf(" %12s ms |", s->name.c_str());
  if (withPg) std::printf(" %12s ms |", "PostgreSQL");
  if (withPg) std::printf(" %8s", "x PG");
  if (sides.size() > 1) std::printf(" %10s", "after/bef");
  std::printf("\n");
  for (std::size_t q = 0; q <= queries.size(); q++) {
    std::printf("%-10s |", q == queries.size() ? "start-up" : queries[q].name);
    std::vector<double> med(nSides);
    for (std::size_t s = 0; s < nSides; s++) {
      med[s] = bench::median(q == queries.size() ? start[s] : ms[{q, s}]);
      std::printf(" %15.1f |", med[s]);
    }
    if (withPg) std::printf(" %8.2f", med[sides.size()] > 0 ? med[0] / med[sides.size()] : 0);
    if (sides.size() > 1) std::printf(" %10.2f", med[1] > 0 ? med[0] / med[1] : 0);
    std::printf("\n");
  }
  std::printf("medians of %d, client start-up included; load average %.1f before, %.1f after\n", reps, loadBefore,
              bench::loadAverage());
  if (wrong > 0) {
    std::printf("answers: %d wrong\n", wrong);
    rc = 1;
  } else {
    std::printf("answers: every side agrees with the data\n");
  }
  done();
  return rc;
}
