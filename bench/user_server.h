// The user's path for the side-by-side benchmarks: the real velmardb program
// under the configuration `make run` writes (authentication by the file
// system, encryption and integrity required, rights for the local user from
// 127.0.0.1), on a free loopback port in a temporary directory, its table
// filled in the store before the program starts; sessions opened as
// velmardb-cli opens them (dbconnect, the configuration file read as the
// shell reads it); PostgreSQL beside it with the sessions held on both; the
// sizes a run takes from the environment; and the loop that runs n clients
// for a fixed time.
#pragma once

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "dbconnect/connect.h"
#include "dbrpc_loopback.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "rovel/db/catalog.h"
#include "velmardb_home.h"
#include "velmarkit/config/config.h"

namespace bench::user {

using namespace std::chrono_literals;

inline size_t EnvCount(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

// The sizes of a run, from the environment:
//   VELMAR_BENCH_RECORDS   records (at least 1000)
//   VELMAR_BENCH_CLIENTS   client counts ("1,8,64")
//   VELMAR_BENCH_SECONDS   seconds per throughput run
//   VELMAR_BENCH_REPS      repetitions
struct Settings {
  size_t records = 1'000'000;
  std::vector<int> clients = {1, 8, 64};
  double seconds = 2;
  int reps = 3;
};

inline Settings SettingsFromEnv(size_t defaultRecords) {
  Settings s;
  s.records = std::max<size_t>(1000, EnvCount("VELMAR_BENCH_RECORDS", defaultRecords));
  s.reps = static_cast<int>(std::max<size_t>(1, EnvCount("VELMAR_BENCH_REPS", 3)));
  if (const char* v = std::getenv("VELMAR_BENCH_SECONDS"); v != nullptr && *v != '\0') s.seconds = std::atof(v);
  if (s.seconds <= 0) s.seconds = 2;
  if (const char* c = std::getenv("VELMAR_BENCH_CLIENTS"); c != nullptr && *c != '\0') {
    s.clients.clear();
    for (const char* p = c; *p != '\0';) {
      const int n = std::atoi(p);
      if (n > 0 && n <= 512) s.clients.push_back(n);
      while (*p != '\0' && *p != ',') p++;
      if (*p == ',') p++;
    }
    if (s.clients.empty()) s.clients = {1, 8, 64};
  }
  return s;
}

// What scripts/run writes on its first start, under root.
inline std::string MakeRunConfig(const std::string& root) {
  const std::string me = velmardb_home::LocalUser();
  std::string t = "# Written once by make run; edit freely, it is not written again.\n";
  t += "LOG = " + root + "\n";
  t += "VELMARDB_DIR = " + root + "/db\n";
  t += "VELMARDB_ADDRESS_FILE = " + root + "/velmardb.address\n";
  t += "COLLECTOR_HOST =\n";
  if (::geteuid() == 0) t += "DROP_PRIVILEGES = false\nFS_ROOT_TO_VELMAR = false\n";
  t += "UID_DOMAIN = localhost\n";
  t += "SEC_DEFAULT_AUTHENTICATION = REQUIRED\n";
  t += "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n";
  t += "SEC_DEFAULT_ENCRYPTION = REQUIRED\n";
  t += "SEC_DEFAULT_INTEGRITY = REQUIRED\n";
  t += "ALLOW_READ = " + me + "@localhost/127.0.0.1\n";
  t += "ALLOW_WRITE = " + me + "@localhost/127.0.0.1\n";
  t += "ALLOW_ADMINISTRATOR = " + me + "@localhost/127.0.0.1\n";
  for (const char* l : {"NEGOTIATOR", "CONFIG", "DAEMON", "ADVERTISE_MACHD", "ADVERTISE_JOBQD", "ADVERTISE_MASTER"})
    t += std::string("DENY_") + l + " = *\n";
  return t;
}

// One velmardb program in a temporary directory. Every method that can fail
// returns false (or an error) with a note in *err; the caller decides whether
// the run goes on.
class Server {
 public:
  // who names the benchmark (the directory, the notes).
  explicit Server(const char* who) : who_(who), dir_(bench::TempDir(who)), root_(dir_ + "/var") {}
  ~Server() { Remove(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes the configuration and fills table in the store through fill,
  // with the program not yet running.
  bool Load(const char* table, const std::function<bool(rovel::db::DB&)>& fill, std::string* err) {
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/db").c_str(), 0755);
    std::ofstream(configPath(), std::ios::trunc) << MakeRunConfig(root_);
    rovel::db::CatalogConfig cc;
    cc.Dir = root_ + "/db";
    auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
    if (!cat) return fail(err, "open catalog: " + cat.error().message());
    auto t = (*cat)->EnsureTable(table);
    if (!t) return fail(err, "ensure table: " + t.error().message());
    if (!fill(**t)) return fail(err, "filling the table failed");
    t->reset();
    if (!(*cat)->Close()) return fail(err, "close catalog after load");
    return true;
  }

  // Starts the program (VELMAR_BENCH_PROGRAM when set, else program) and
  // waits until it serves; the first start also reads the shell's
  // configuration.
  bool Start(const char* program, std::string* err) {
    const std::string addrFile = root_ + "/velmardb.address";
    std::error_code ec;
    std::filesystem::remove(addrFile, ec);
    addr_.clear();
    const char* other = std::getenv("VELMAR_BENCH_PROGRAM");
    proc_ = velmardb_home::Spawn(other != nullptr && *other != '\0' ? other : program,
                                 {"velmardb", "-listen", "127.0.0.1:0"},
                                 velmardb_home::ChildEnv({"VELMAR_CONFIG=" + configPath(),
                                                          "VELMARDB_ADDRESS_FILE=" + addrFile}),
                                 root_ + "/velmardb.out");
    if (!proc_.running()) return fail(err, "velmardb did not start");
    velmardb_home::WaitFor(
        [&] {
          std::string text = velmardb_home::ReadText(addrFile);
          if (!text.empty() && text.back() == '\n') addr_ = velmardb_home::AddressOf(text);
          return !addr_.empty() || proc_.ended();
        },
        600s);
    if (addr_.empty()) return fail(err, "no address file; out:\n" + velmardb_home::ReadText(root_ + "/velmardb.out"));
    if (cfg_ != nullptr) return true;
    // The shell's configuration: the file make run wrote, read as the tool.
    ::setenv("VELMAR_CONFIG", configPath().c_str(), 1);
    velmarkit::config::ConfigOptions opts;
    opts.Subsystem = "TOOL";
    auto cfg = velmarkit::config::NewWithOptions(std::move(opts));
    if (!cfg) return fail(err, "config: " + cfg.error().message());
    cfg_ = std::make_unique<velmarkit::config::Config>(std::move(*cfg));
    return true;
  }

  // A clean stop: SIGTERM and the wait for the end; false when the program
  // did not end by itself within the limit (it is killed then).
  bool Stop(std::chrono::milliseconds limit = 120s) {
    if (!proc_.running()) return true;
    const int code = velmardb_home::Terminate(proc_, limit);
    proc_.kill();
    return code == 0;
  }

  // Stops the program and removes the directory; safe to call more than once.
  void Remove() {
    if (proc_.running()) {
      velmardb_home::Terminate(proc_, 60s);
      proc_.kill();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  // A session as velmardb-cli opens one.
  base::Result<dbconnect::Session> Connect() const {
    return dbconnect::Connect(base::Context::Background(), *cfg_, addr_);
  }

  const std::string& addr() const { return addr_; }
  // The environment of a velmardb-cli run against this program.
  std::vector<std::string> cliEnv() const { return velmardb_home::ChildEnv({"VELMAR_CONFIG=" + configPath()}); }
  const velmarkit::config::Config& cfg() const { return *cfg_; }
  int pid() const { return proc_.pid(); }
  // The data directory the program serves.
  std::string dataDir() const { return root_ + "/db"; }
  std::string logTail() const { return velmardb_home::ReadText(root_ + "/VelmardbLog"); }

 private:
  std::string configPath() const { return root_ + "/velmar_config"; }
  bool fail(std::string* err, std::string what) const {
    *err = std::move(what);
    return false;
  }
  const char* who_;
  std::string dir_, root_;
  velmardb_home::Process proc_;
  std::string addr_;
  std::unique_ptr<velmarkit::config::Config> cfg_;
};

// A statement every PostgreSQL session prepares.
struct PgStatement {
  const char* name;
  const char* sql;
  int params;
};

// Both systems of a run and the sessions their clients hold, one per client
// on each side.
struct Pair {
  explicit Pair(const char* who) : who(who), server(who), pg(who) {}
  const char* who;
  Server server;
  std::vector<dbconnect::Session> sessions;
  std::vector<std::unique_ptr<repl::Executor>> execs;
  bench::PgServer pg;
  bool pgOK = false;  // PostgreSQL runs and its sessions are open
  std::vector<PGconn*> pgConns;

  // n PostgreSQL sessions, each with stmts prepared; pgOK says whether
  // they all could be.
  void OpenPg(int n, const std::vector<PgStatement>& stmts) {
    for (int t = 0; pgOK && t < n; t++) {
      PGconn* c = PQconnectdb(pg.connInfo().c_str());
      pgConns.push_back(c);
      pgOK = PQstatus(c) == CONNECTION_OK;
      for (const PgStatement& st : stmts) {
        if (!pgOK) break;
        PGresult* r = PQprepare(c, st.name, st.sql, st.params, nullptr);
        pgOK = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
      }
    }
    if (!pgOK) std::fprintf(stderr, "%s: PostgreSQL not available; its rows are left out\n", who);
  }
  // Closes the held sessions on both sides.
  void CloseHeld() {
    execs.clear();
    for (auto& s : sessions)
      if (s.close) s.close();
    sessions.clear();
    for (PGconn* c : pgConns) PQfinish(c);
    pgConns.clear();
    // The server notices the closed connections on its own threads.
    std::this_thread::sleep_for(300ms);
  }
  // The sessions closed and both servers stopped and removed.
  void Shutdown() {
    CloseHeld();
    server.Remove();
    pg.stop();
  }
  // The note and the server's log on stderr, the shutdown and the exit.
  [[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\nserver log tail:\n%s\n", who, what.c_str(), server.logTail().c_str());
    Shutdown();
    std::exit(1);
  }
};

// What n clients did in a timed run: operations per second and, when
// latencies were asked for, each operation's time in microseconds (unsorted).
struct RunResult {
  double perSecond = 0;
  std::vector<double> latencyUs;
  bool bad = false;  // an operation gave a wrong answer
};

// n clients running op (client t, its i-th operation; false on a wrong
// answer) for seconds, started together.
inline RunResult RunClients(const std::function<bool(int, uint64_t)>& op, int n, double seconds,
                            bool latencies = false) {
  std::atomic<bool> stop{false}, bad{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(n));
  std::barrier start(n + 1);
  std::vector<std::thread> th;
  for (int t = 0; t < n; t++)
    th.emplace_back([&, t] {
      start.arrive_and_wait();
      uint64_t i = 0;
      auto& mine = lat[static_cast<size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto a = std::chrono::steady_clock::now();
        if (!op(t, i++)) {
          bad = true;
          break;
        }
        if (latencies)
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
      }
      total += i;
    });
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& x : th) x.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RunResult r;
  r.perSecond = static_cast<double>(total.load()) / took;
  r.bad = bad;
  for (auto& l : lat) r.latencyUs.insert(r.latencyUs.end(), l.begin(), l.end());
  return r;
}

// The q-quantile (0..1) of v, 0 when empty.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

}  // namespace bench::user
