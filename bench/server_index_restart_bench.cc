// Restart of the real velmardb program to its first indexed answer, beside
// PostgreSQL 15 restarted to the same answer, in one run.
//
// Both sides hold the same job-like records with four indexes: Owner and
// State (categorical), Cpus and QDate (numeric). Ours is an archive table
// (the table kind whose index definitions are kept across restarts), loaded
// in this process before the program first starts; PostgreSQL gets a table
// with a B-tree on each of the four columns.
// - ours: SIGTERM to the running program, its exit, exec of the program, its
//   address file (polled every millisecond), a connection and the records of
//   Owner == "user17" streamed back projected to Owner, counted;
// - PostgreSQL: `pg_ctl restart -m fast`, a connection and
//   `SELECT owner FROM jobs WHERE owner = 'user17'` (an index scan), counted.
// Each timed figure includes the shutdown, as pg_ctl restart's does. Rounds
// (default 5) interleave the sides, alternating which goes first; each figure
// is the median. Flags: --records=N (default 1,000,000), --rounds=N;
// VELMAR_BENCH_PROGRAM, the velmardb to run (default the one built beside
// it), to compare two builds.
// Everything lives under TMPDIR (or /tmp); every process started is stopped
// on the way out.
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "pg_server.h"
#include "rovel/db/archive.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/parser/parser.h"
#include "velmardb_home.h"
#include "run_stats.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
const char* const kState[] = {"Idle", "Running", "Held", "Completed", "Removed"};

struct Row {
  std::uint64_t owner, state, cpus;
};
Row rowOf(std::mt19937_64& rng) {
  const std::uint64_t o = rng() % 500, s = rng() % 5, c = 1 + rng() % 64;
  return {o, s, c};
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::median;

velmardb_home::Process* gProc = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server_index_restart_bench: %s\n", what.c_str());
  if (gProc != nullptr) gProc->kill();
  std::exit(1);
}

// Starts the program and waits for its address; the connected client.
std::shared_ptr<dbrpc::Client> startVelmar(velmardb_home::Home& home, velmardb_home::Process& p) {
  home.clearAddress();
  p = home.start();
  const std::string addr = home.waitAddress(p, 600s, 1ms);
  if (addr.empty()) fail("velmardb did not start:\n" + home.out() + home.log());
  auto c = velmardb_home::Connect(addr);
  if (!c) fail("connect: " + c.error().message());
  return *c;
}

void stopVelmar(velmardb_home::Home& home, velmardb_home::Process& p) {
  p.signal(SIGTERM);
  if (velmardb_home::ExitCode(p.wait(600s)) != 0) fail("velmardb did not stop cleanly:\n" + home.log());
}

// The records of Owner == "user17", streamed back projected to Owner.
std::int64_t oursAnswer(const std::shared_ptr<dbrpc::Client>& c) {
  std::int64_t n = 0;
  auto st = dbrpc::QueryRawProjectStream(
      c, kCtx, "jobs", "Owner == \"user17\"", 0,
      [&](std::string_view) {
        n++;
        return true;
      },
      {"Owner"});
  if (!st) fail("query: " + st.error().message());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 1'000'000;
  int rounds = 5;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0)
      records = std::max<std::size_t>(1000, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  const std::string root = bench::TempDir("server_index_restart_bench");
  const char* program = std::getenv("VELMAR_BENCH_PROGRAM");
  velmardb_home::Home home(program != nullptr && *program != '\0' ? program : VELMARDB_PATH, root);
  velmardb_home::Process proc;
  gProc = &proc;

  // Our side, loaded in process before the program first starts.
  auto t0 = clk::now();
  {
    rovel::db::CatalogConfig cfg;
    cfg.Dir = home.dbDir();
    auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cfg));
    if (!cat) fail("open catalog: " + cat.error().message());
    rovel::db::ArchiveConfig ac;
    ac.CategoricalAttrs = {"Owner", "State"};
    ac.ValueAttrs = {"Cpus", "QDate"};
    auto a = (*cat)->CreateArchiveTable("jobs", ac);
    if (!a) fail("create archive: " + a.error().message());
    std::mt19937_64 rng(20261228);
    for (std::size_t i = 0; i < records; i++) {
      const Row r = rowOf(rng);
      auto ad = rovel::parser::ParseRovel("[Owner = \"user" + std::to_string(r.owner) + "\"; State = \"" +
                                          kState[r.state] + "\"; Cpus = " + std::to_string(r.cpus) +
                                          "; QDate = " + std::to_string(1700000000 + i) +
                                          "; Cmd = \"/home/submit01.example.org/bin/job" +
                                          std::to_string(i % 1000) + "\"]");
      if (!ad) fail("parse record");
      if (!(*a)->AppendDeferred(*ad)) fail("append");
    }
    a->reset();
    if (!(*cat)->Close()) fail("close catalog after load");
  }
  std::printf("loaded %zu records into the archive in %.0f ms\n", records, ms(clk::now() - t0));

  bench::PgServer pg("server_index_restart_bench");
  bool pgUp = pg.start() && pg.exec("CREATE TABLE jobs (owner text, state text, cpus integer, qdate bigint, cmd text)");
  {
    std::string lines;
    std::mt19937_64 again(20261228);
    for (std::size_t i = 0; i < records && pgUp; i++) {
      const Row r = rowOf(again);
      lines += "user" + std::to_string(r.owner) + "\t" + kState[r.state] + "\t" + std::to_string(r.cpus) + "\t" +
               std::to_string(1700000000 + i) + "\t/home/submit01.example.org/bin/job" + std::to_string(i % 1000) +
               "\n";
      if (lines.size() > (32 << 20) || i + 1 == records) {
        pgUp = pg.copy("jobs", lines);
        lines.clear();
      }
    }
    pgUp = pgUp && pg.exec("CREATE INDEX ON jobs (owner)") && pg.exec("CREATE INDEX ON jobs (state)") &&
           pg.exec("CREATE INDEX ON jobs (cpus)") && pg.exec("CREATE INDEX ON jobs (qdate)") &&
           pg.exec("VACUUM ANALYZE jobs") && pg.exec("CHECKPOINT");
  }
  const std::string pgQuery = "SELECT count(*) FROM (SELECT owner FROM jobs WHERE owner = 'user17') q";

  // The first start builds what a first open of the loaded archive builds;
  // from then on each round restarts a running program.
  auto client = startVelmar(home, proc);
  std::int64_t ours = oursAnswer(client), theirs = -1;
  std::vector<double> oursMs, pgMs;
  for (int r = 0; r < rounds; r++) {
    for (int side = 0; side < 2; side++) {
      if ((side == 0) == (r % 2 == 0)) {
        const auto s = clk::now();
        client.reset();
        stopVelmar(home, proc);
        client = startVelmar(home, proc);
        ours = oursAnswer(client);
        oursMs.push_back(ms(clk::now() - s));
      } else if (pgUp) {
        const auto s = clk::now();
        pgUp = pg.restart();
        theirs = pgUp ? pg.count(pgQuery) : -1;
        pgMs.push_back(ms(clk::now() - s));
      }
    }
  }
  client.reset();
  stopVelmar(home, proc);
  gProc = nullptr;
  pg.stop();
  std::printf("answers: ours %lld, PostgreSQL %lld\n", static_cast<long long>(ours), static_cast<long long>(theirs));
  if (pgMs.empty()) {
    std::printf("velmardb restart to the first indexed answer: %.1f ms (median of %zu); PostgreSQL not measured\n",
                median(oursMs), oursMs.size());
  } else {
    std::printf(
        "velmardb restart to the first indexed answer: ours %.1f ms, PostgreSQL %.1f ms (medians of %zu and %zu): "
        "ours/PostgreSQL %.2fx\n",
        median(oursMs), median(pgMs), oursMs.size(), pgMs.size(), median(oursMs) / median(pgMs));
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
