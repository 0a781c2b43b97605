// Benchmark mode end to end beside PostgreSQL 15: the real velmardb started
// with -benchmark on generated data, its -benchmark-client sweep over the
// history table at 1 and 4 clients (the wire, values and Arrow arms), and the
// same generated history rows in PostgreSQL read whole by
// COPY (SELECT ...) TO STDOUT in text and in binary with as many libpq
// connections in parallel. The sides alternate, in turn
// order rotated every repetition; the report gives the median rows/s of each
// arm and the ratios to PostgreSQL's binary COPY.
//
//   benchmode_bench [--rows=N] [--reps=N] [--iterations=N]
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dataset.h"
#include "bench_run_dir.h"
#include "pg_server.h"
#include "run_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "benchmode_bench: %s\n", why.c_str());
  std::exit(1);
}

int64_t Flag(int argc, char** argv, const char* prefix, int64_t def) {
  const size_t n = std::strlen(prefix);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix, n) == 0) def = std::max<int64_t>(1, std::atoll(argv[i] + n));
  return def;
}

// The benchmark server, started and read up to its addresses; SIGINT stops it.
class ModeServer {
 public:
  ModeServer(const std::string& dir, int64_t rows) {
    int fds[2];
    if (pipe(fds) != 0) Fail("pipe");
    pid_ = fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string r = std::to_string(rows);
      execl(VELMARDB_PATH, VELMARDB_PATH, "-benchmark", "-benchmark-dir", dir.c_str(), "-benchmark-rows", r.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[1024];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      std::fputs(line, stderr);
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      if (auto p = s.find("dbrpc:"); p != std::string::npos) Addr = s.substr(s.find_first_not_of(' ', p + 6));
      if (auto p = s.find("flight sql:"); p != std::string::npos)
        FlightAddr = s.substr(s.find_first_not_of(' ', p + 11));
      if (s.starts_with("Ctrl-C")) break;
    }
    if (Addr.empty() || FlightAddr.empty()) Fail("the benchmark server printed no addresses");
  }
  ~ModeServer() {
    kill(pid_, SIGINT);
    int st = 0;
    waitpid(pid_, &st, 0);
    if (out_ != nullptr) std::fclose(out_);
  }
  std::string Addr, FlightAddr;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The arms the goals name; the record-text arms are an order slower and
// would take most of a run.
constexpr const char* kArms = "dbrpc/wire,dbrpc/values,arrow/flight-sql";

// rows/s per transport from one client sweep's report.
std::map<std::string, double> Sweep(const ModeServer& s, int64_t clients, int64_t iterations) {
  const std::string cmd = std::string(VELMARDB_PATH) + " -benchmark-client " + s.Addr + " -benchmark-client-flight " +
                          s.FlightAddr + " -benchmark-table history -benchmark-transports " + kArms +
                          " -benchmark-clients " + std::to_string(clients) +
                          " -benchmark-iterations " + std::to_string(iterations) + " 2>&1";
  std::map<std::string, double> out;
  std::istringstream in(bench::Run(cmd));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string t; f >> t;) w.push_back(t);
    // transport limit conc rows MB/s rows/s B/row [note]
    if (w.size() < 7 || w[0].find('/') == std::string::npos || w[2] != std::to_string(clients)) continue;
    out[w[0]] = std::atof(w[5].c_str());
  }
  if (out.empty()) Fail("no rows in the client's report:\n" + in.str());
  return out;
}

constexpr const char* kSelect = "SELECT cluster_id, owner, job_status, memory_usage FROM history";

// Rows/s of clients connections each copying the whole projection out
// iterations times, all at once.
double PgCopy(const std::string& connInfo, int64_t clients, int64_t iterations, bool binary) {
  const std::string sql =
      std::string("COPY (") + kSelect + ") TO STDOUT" + (binary ? " WITH (FORMAT binary)" : "");
  std::vector<PGconn*> conns;
  for (int64_t i = 0; i < clients; ++i) {
    conns.push_back(PQconnectdb(connInfo.c_str()));
    if (PQstatus(conns.back()) != CONNECTION_OK) Fail(std::string("connect: ") + PQerrorMessage(conns.back()));
  }
  std::vector<int64_t> rows(clients, 0);
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int64_t i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      PGconn* c = conns[i];
      for (int64_t it = 0; it < iterations; ++it) {
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) != PGRES_COPY_OUT) Fail(std::string("copy: ") + PQerrorMessage(c));
        PQclear(r);
        char* buf = nullptr;
        int n;
        // One message a row; binary adds a header message and a trailer.
        while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
          if (!binary || (n != 2 && std::memcmp(buf, "PGCOPY\n", 7) != 0)) ++rows[i];
          PQfreemem(buf);
        }
        while ((r = PQgetResult(c)) != nullptr) PQclear(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int64_t total = 0;
  for (int64_t n : rows) total += n;
  for (PGconn* c : conns) PQfinish(c);
  return static_cast<double>(total) / secs;
}

// The generated history rows, with the attributes the sweep reads typed.
void LoadPg(bench::PgServer& pg, int64_t rows) {
  if (!pg.exec("CREATE TABLE history (cluster_id bigint, proc_id int, owner text, job_status int, "
               "memory_usage bigint, PRIMARY KEY (cluster_id, proc_id))"))
    Fail("create table");
  bench::Generator gen(bench::DefaultGenConfig(bench::Shape(bench::kShapeHistory)), rows);
  std::string lines;
  auto intOf = [](const rovel::Rovel& ad, const char* name) {
    auto v = ad.EvaluateAttr(name).IntValue();
    if (!v) Fail(std::string("generated record without integer ") + name);
    return std::to_string(*v);
  };
  for (int64_t i = 0; i < rows; ++i) {
    auto g = gen.Ad(i);
    if (!g) Fail(g.error().message());
    const rovel::Rovel& ad = *g->Ad;
    auto owner = ad.EvaluateAttr("Owner").StringValue();
    if (!owner) Fail("generated record without Owner");
    lines += intOf(ad, "ClusterId") + '\t' + intOf(ad, "ProcId") + '\t' + bench::PgCopyEscape(std::string(*owner)) +
             '\t' + intOf(ad, "JobStatus") + '\t' + intOf(ad, "MemoryUsage") + '\n';
    if (lines.size() > (8u << 20) || i + 1 == rows) {
      if (!pg.copy("history", lines)) Fail("copy in");
      lines.clear();
    }
  }
  // Hint bits set and statistics taken, as a loaded table in use would have.
  if (!pg.exec("VACUUM ANALYZE history")) Fail("vacuum");
  if (pg.count("SELECT count(*) FROM history") != rows) Fail("postgres row count");
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = Flag(argc, argv, "--rows=", 1000000);
  const int64_t reps = Flag(argc, argv, "--reps=", 3);
  const int64_t iterations = Flag(argc, argv, "--iterations=", 2);

  bench::PgServer pg{"benchmode_bench"};
  if (!pg.start()) Fail("PostgreSQL could not start");
  std::fprintf(stderr, "loading %lld rows into PostgreSQL...\n", static_cast<long long>(rows));
  LoadPg(pg, rows);

  bench::RunDir dir("benchmode_bench");
  const std::string scratch = dir.path + "/scratch";
  ModeServer srv(scratch, rows);

  // arm name -> clients -> rows/s of every repetition
  std::map<std::string, std::map<int64_t, std::vector<double>>> got;
  const std::vector<int64_t> clientCounts = {1, 4};
  for (int64_t rep = 0; rep < reps; ++rep) {
    for (int64_t c : clientCounts) {
      // Three sides, their order rotated each repetition.
      for (int64_t k = 0; k < 3; ++k) {
        switch ((k + rep) % 3) {
          case 0:
            for (const auto& [arm, rate] : Sweep(srv, c, iterations)) got[arm][c].push_back(rate);
            break;
          case 1:
            got["pg/copy-text"][c].push_back(PgCopy(pg.connInfo(), c, iterations, false));
            break;
          default:
            got["pg/copy-binary"][c].push_back(PgCopy(pg.connInfo(), c, iterations, true));
        }
      }
      std::fprintf(stderr, "rep %lld clients %lld done (load %.1f)\n", static_cast<long long>(rep + 1),
                   static_cast<long long>(c), bench::loadAverage());
    }
  }

  std::printf("\nhistory table, %lld rows, %lld reads per client, median of %lld repetitions (rows/s)\n",
              static_cast<long long>(rows), static_cast<long long>(iterations), static_cast<long long>(reps));
  std::printf("%-24s %14s %14s %10s %10s\n", "arm", "1 client", "4 clients", "x pg-bin 1", "x pg-bin 4");
  const double pg1 = bench::median(got["pg/copy-binary"][1]), pg4 = bench::median(got["pg/copy-binary"][4]);
  for (auto& [arm, byC] : got) {
    const double m1 = bench::median(byC[1]), m4 = bench::median(byC[4]);
    std::printf("%-24s %14.0f %14.0f %10.2f %10.2f\n", arm.c_str(), m1, m4, pg1 > 0 ? m1 / pg1 : 0,
                pg4 > 0 ? m4 / pg4 : 0);
  }
  std::printf("goals: dbrpc/wire and dbrpc/values 3x pg/copy-binary, arrow/flight-sql 2x\n");
  return 0;
}
