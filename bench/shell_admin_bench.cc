// The shell's administration commands on a table of a million records, beside
// the closest questions a user would put to the other databases' own shells:
//
//  - velmardb-cli -addr <addr> against the real velmardb program on loopback:
//    .tables, .stats, .indexes, .explain of a two-conjunct constraint, .slow;
//  - psql -X -q against PostgreSQL 15 on a private Unix socket: \dt, \d+,
//    \di+, EXPLAIN SELECT;
//  - sqlite3 -init /dev/null on a file: .tables, .indexes, EXPLAIN QUERY PLAN;
//  - the protocol call behind each velmardb-cli command, made by this process
//    on its own connection: the part of the command's time the server takes.
//
// The same rows on every side (Key, Owner, Cpus, Mem), with an index on Owner
// and one on Cpus. Each client is started once and kept; a command is timed
// from writing its line to reading the line of an echo command written right
// after it (".format table", "\echo", ".print"), so a client's start-up is
// not counted and the echo's own cost is reported as a row of its own. The
// clients' output goes through pipes, line-buffered (stdbuf for psql and
// sqlite3, which would otherwise buffer a pipe).
//
// Rounds interleave the sides in a shuffled order per command, so that load
// on the shared machine falls on every side alike; the report gives the
// median per command and side, the ratio to psql, and the load average. A
// reply that is an error or an unknown-command line is reported as such, not
// timed as an answer. Goals (reported, not asserted): every velmardb-cli
// command under 1 ms and at least three times faster than psql's.
//
// Flags: --records=N (default 1,000,000), --rounds=N (default 21).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "rovel/dbrpc/server/query_stats.h"
#include "rovel/dbrpc/client/tx.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
using Clock = std::chrono::steady_clock;

const base::ContextPtr kCtx = base::Context::Background();
constexpr char kTable[] = "jobs";
constexpr auto kReplyLimit = 60s;  // one command; far above any sane reply

std::string keyOf(size_t i) {
  char b[24];
  std::snprintf(b, sizeof b, "k%07zu", i);
  return b;
}
std::string ownerOf(size_t i) { return "user" + std::to_string(i % 50); }
int64_t cpusOf(size_t i) { return 1 + static_cast<int64_t>(i % 16); }
int64_t memOf(size_t i) { return 512 * (1 + static_cast<int64_t>(i % 8)); }

// A command-line client kept running: its standard input and output on
// pipes, standard error into a file. Killed and reaped on the way out.
class Client {
 public:
  // args[0] is looked up in PATH; echo is the command that prints mark.
  Client(std::vector<std::string> args, std::vector<std::string> env, std::string echo, std::string mark,
         const std::string& errFile)
      : echo_(std::move(echo)), mark_(std::move(mark)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    velmardb_home::Process p = shell_e2e::SpawnWith(fa, std::move(args), std::move(env));
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (!p.running()) {
      ::close(in[1]), ::close(out[0]);
      return;
    }
    proc_ = std::move(p);
    in_ = in[1];
    out_ = out[0];
  }
  ~Client() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    proc_.kill();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool running() const { return proc_.running() && in_ >= 0; }

  struct Reply {
    bool ok = false;       // the mark arrived within the limit
    double seconds = 0;    // from writing the command to reading the mark
    std::string text;      // what came before the mark
  };
  // Sends command (may be empty: the echo alone) and waits for the mark.
  Reply ask(const std::string& command) {
    Reply r;
    const std::string line = (command.empty() ? "" : command + "\n") + echo_ + "\n";
    const auto t0 = Clock::now();
    if (!writeAll(line)) return r;
    const std::string want = mark_ + "\n";
    const auto deadline = t0 + kReplyLimit;
    for (;;) {
      const size_t at = buf_.find(want);
      if (at != std::string::npos && (at == 0 || buf_[at - 1] == '\n')) {
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.text = buf_.substr(0, at);
        buf_.erase(0, at + want.size());
        r.ok = true;
        return r;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return r;
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno != EINTR) return r;
      if (n <= 0) continue;
      char chunk[64 << 10];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return r;  // the client ended
      // A reply larger than this is no listing worth keeping whole.
      if (buf_.size() < (64u << 20)) buf_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  bool writeAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t w = ::write(in_, s.data(), s.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  std::string echo_, mark_;
  velmardb_home::Process proc_;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

enum Side { kVelmar, kPsql, kSqlite, kRpc, kSides };
const char* const kSideNames[kSides] = {"velmardb-cli", "psql", "sqlite3", "protocol call"};

// The protocol call a shell command makes, on this process's own client:
// what the command costs without the shell's process and formatting.
using RpcCall = std::function<base::Status(const std::shared_ptr<dbrpc::Client>&)>;

template <typename T>
base::Status statusOf(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// One row of the report: the question in each client's words (empty: no
// counterpart there), and the protocol call behind velmardb-cli's.
struct Question {
  std::string name;
  std::string words[kRpc];
  RpcCall rpc;
};

const std::vector<Question>& questions() {
  static const std::vector<Question> q = {
      {"(echo only)", {"", "", ""}, {}},
      {"tables",
       {".tables", "\\dt", ".tables"},
       [](const auto& c) { return statusOf(dbrpc::Tables(c, kCtx)); }},
      {"stats",
       {".stats jobs", "\\d+ jobs", ""},
       [](const auto& c) { return statusOf(dbrpc::DiagnosticsBasicTable(c, kCtx, kTable)); }},
      {"indexes",
       {".indexes jobs", "\\di+", ".indexes jobs"},
       [](const auto& c) { return statusOf(dbrpc::DiagnosticsTable(c, kCtx, kTable)); }},
      {"explain",
       {".explain Owner == \"user7\" && Cpus > 8",
        "EXPLAIN SELECT * FROM jobs WHERE owner = 'user7' AND cpus > 8;",
        "EXPLAIN QUERY PLAN SELECT * FROM jobs WHERE owner = 'user7' AND cpus > 8;"},
       [](const auto& c) { return statusOf(dbrpc::ExplainTable(c, kCtx, kTable, "Owner == \"user7\" && Cpus > 8")); }},
      {"slow", {".slow", "", ""}, [](const auto& c) { return statusOf(dbrpc::QueryStats(c, kCtx, "")); }},
  };
  return q;
}

// Whether a reply is a refusal rather than an answer.
std::optional<std::string> refusal(std::string_view text) {
  for (std::string_view bad : {"unknown command", "error:", "ERROR:", "Error:", "Parse error", "not built yet"}) {
    const size_t at = text.find(bad);
    if (at != std::string_view::npos) {
      const size_t end = text.find('\n', at);
      return std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    }
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "shell_admin_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the same rows on every side ----

std::string loadVelmar(const std::shared_ptr<dbrpc::Client>& c, size_t records) {
  if (auto st = dbrpc::CreateTable(c, kCtx, kTable); !st) return "create: " + st.error().message();
  constexpr size_t kPerTxn = 50'000;
  for (size_t from = 0; from < records; from += kPerTxn) {
    std::vector<dbrpc::AdKV> ads;
    for (size_t i = from; i < std::min(records, from + kPerTxn); i++) {
      ads.push_back({keyOf(i), "Key = \"" + keyOf(i) + "\"\nOwner = \"" + ownerOf(i) + "\"\nCpus = " +
                                   std::to_string(cpusOf(i)) + "\nMem = " + std::to_string(memOf(i)) + "\n"});
    }
    auto tx = dbrpc::BeginTable(c, kCtx, kTable);
    if (!tx) return "begin: " + tx.error().message();
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 1000);
    if (err) return "batch: " + err->message();
    if (!rejects.empty()) return std::to_string(rejects.size()) + " record(s) rejected";
    if (auto st = tx->Commit(kCtx); !st) return "commit: " + st.error().message();
  }
  for (const auto& [action, attr] : {std::pair{"index.add.categorical", "Owner"}, std::pair{"index.add.value", "Cpus"}}) {
    auto r = dbrpc::AdminTable(c, kCtx, kTable, action, {attr});
    if (!r) return std::string(action) + ": " + r.error().message();
  }
  return "";
}

bool loadPg(bench::PgServer& pg, size_t records) {
  if (!pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, owner text, cpus bigint, mem bigint)")) return false;
  constexpr size_t kPerCopy = 100'000;
  for (size_t from = 0; from < records; from += kPerCopy) {
    std::string lines;
    for (size_t i = from; i < std::min(records, from + kPerCopy); i++) {
      lines += keyOf(i) + "\t" + ownerOf(i) + "\t" + std::to_string(cpusOf(i)) + "\t" + std::to_string(memOf(i)) + "\n";
    }
    if (!pg.copy("jobs", lines)) return false;
  }
  return pg.exec("CREATE INDEX jobs_owner ON jobs (owner)") && pg.exec("CREATE INDEX jobs_cpus ON jobs (cpus)") &&
         pg.exec("ANALYZE jobs");
}

std::string loadSqlite(const std::string& path, size_t records) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, sqlite3_close);
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  if (!exec("CREATE TABLE jobs (key TEXT PRIMARY KEY, owner TEXT, cpus INTEGER, mem INTEGER)") || !exec("BEGIN"))
    return sqlite3_errmsg(db);
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO jobs VALUES (?, ?, ?, ?)", -1, &ins, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db);
  for (size_t i = 0; i < records; i++) {
    const std::string k = keyOf(i), o = ownerOf(i);
    sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, o.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, cpusOf(i));
    sqlite3_bind_int64(ins, 4, memOf(i));
    if (sqlite3_step(ins) != SQLITE_DONE) {
      sqlite3_finalize(ins);
      return sqlite3_errmsg(db);
    }
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (!exec("COMMIT") || !exec("CREATE INDEX jobs_owner ON jobs (owner)") ||
      !exec("CREATE INDEX jobs_cpus ON jobs (cpus)") || !exec("ANALYZE"))
    return sqlite3_errmsg(db);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 1'000'000, rounds = 21;
  std::vector<char*> rest = bench::TakeCountFlag(argc, argv, "--records=", &records, 1);
  rest = bench::TakeCountFlag(static_cast<int>(rest.size()), rest.data(), "--rounds=", &rounds, 1);
  ::signal(SIGPIPE, SIG_IGN);

  base::TempDir tmp;
  if (tmp.path().empty()) fail("no temporary directory");
  ::chmod(tmp.path().c_str(), 0755);  // the sqlite3 file is read by this user only, but keep the tree walkable
  if (::mkdir(tmp.Join("server").c_str(), 0755) != 0) fail("mkdir");
  velmardb_home::Home home(VELMARDB_PATH, tmp.Join("server"));
  const std::string who = "alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, " + me() +
                          "@example.org/127.0.0.1\n";
  std::string extra = "ALLOW_READ = " + who + "ALLOW_WRITE = " + who + "ALLOW_ADMINISTRATOR = " + who;
  if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
  home.configure(extra);

  velmardb_home::Process server;
  std::string addr;
  auto c = home.startAndConnect(server, &addr);
  if (!c) fail("velmardb: " + c.error().message());

  const auto tLoad = Clock::now();
  if (std::string err = loadVelmar(*c, records); !err.empty()) fail("velmardb load: " + err);
  const double velmarLoad = std::chrono::duration<double>(Clock::now() - tLoad).count();

  bench::PgServer pg("shell_admin_bench");
  const bool pgOK = pg.start() && loadPg(pg, records);
  const std::string litePath = tmp.Join("jobs.sqlite");
  const std::string liteErr = loadSqlite(litePath, records);
  if (!liteErr.empty()) std::fprintf(stderr, "shell_admin_bench: SQLite skipped: %s\n", liteErr.c_str());
  std::fprintf(stderr, "loaded %zu records (velmardb %.1fs)\n", records, velmarLoad);

  const std::vector<std::string> cliEnv = velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home.configPath(),
                                                                   "HOME=" + tmp.path()});
  std::unique_ptr<Client> clients[kSides];
  clients[kVelmar] = std::make_unique<Client>(std::vector<std::string>{VELMARDB_CLI_PATH, "-addr", addr}, cliEnv,
                                              ".format table", "format: table", tmp.Join("velmar.err"));
  if (pgOK) {
    std::vector<std::string> args = {"stdbuf", "-oL", "psql", "-X", "-q", "-h", pg.dir(), "-U", "postgres", "postgres"};
    clients[kPsql] = std::make_unique<Client>(args, velmardb_home::ChildEnv({}), "\\echo @@mark@@", "@@mark@@",
                                              tmp.Join("psql.err"));
  }
  if (liteErr.empty()) {
    clients[kSqlite] = std::make_unique<Client>(
        std::vector<std::string>{"stdbuf", "-oL", "sqlite3", "-init", "/dev/null", litePath},
        velmardb_home::ChildEnv({}), ".print @@mark@@", "@@mark@@", tmp.Join("sqlite.err"));
  }
  for (int s = 0; s < kSides; s++) {
    if (clients[s] && (!clients[s]->running() || !clients[s]->ask("").ok)) {
      std::fprintf(stderr, "shell_admin_bench: %s did not answer\n", kSideNames[s]);
      clients[s].reset();
    }
  }
  if (!clients[kVelmar]) fail("velmardb-cli did not start");
  if (auto r = clients[kVelmar]->ask(".use jobs"); !r.ok) fail("velmardb-cli: .use jobs had no answer");
  // A few recorded reads, so that .slow has shapes to show.
  for (const char* q : {"SELECT Key FROM jobs WHERE Owner == \"user7\" && Cpus > 8 LIMIT 5",
                        "SELECT COUNT(*) FROM jobs WHERE Cpus > 12", "SELECT Key, Mem FROM jobs WHERE Key == \"k0000042\""}) {
    if (auto r = clients[kVelmar]->ask(q); !r.ok || refusal(r.text)) fail(std::string("velmardb-cli: ") + q + ": " + r.text);
  }

  const auto& qs = questions();
  std::vector<double> times[16][kSides];
  std::string refused[16][kSides];
  std::string sample[16][kSides];
  std::mt19937 rng(516);
  // The first round warms every side's caches and is not counted.
  for (size_t round = 0; round <= rounds; round++) {
    for (size_t q = 0; q < qs.size(); q++) {
      std::vector<int> order = {kVelmar, kPsql, kSqlite, kRpc};
      std::shuffle(order.begin(), order.end(), rng);
      for (int s : order) {
        if (s == kRpc) {
          if (!qs[q].rpc) continue;
          const auto t0 = Clock::now();
          const base::Status st = qs[q].rpc(*c);
          const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
          if (!st) refused[q][s] = st.error().message();
          if (round > 0) times[q][s].push_back(secs);
          continue;
        }
        if (!clients[s] || (q > 0 && qs[q].words[s].empty())) continue;
        Client::Reply r = clients[s]->ask(qs[q].words[s]);
        if (!r.ok) {
          refused[q][s] = "no answer";
          clients[s].reset();
          continue;
        }
        if (auto bad = refusal(r.text)) refused[q][s] = *bad;
        if (round == 0) sample[q][s] = r.text.substr(0, 400);
        if (round > 0) times[q][s].push_back(r.seconds);
      }
    }
  }

  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("\nshell admin commands on %zu records, median of %zu rounds (sides interleaved), in ms:\n", records,
              rounds);
  std::printf("%-13s %14s %14s %14s %14s   %s\n", "command", kSideNames[kVelmar], kSideNames[kPsql],
              kSideNames[kSqlite], kSideNames[kRpc], "psql / velmardb-cli");
  for (size_t q = 0; q < qs.size(); q++) {
    double med[kSides] = {};
    std::string cell[kSides];
    for (int s = 0; s < kSides; s++) {
      if (!refused[q][s].empty()) {
        cell[s] = "refused";
      } else if (times[q][s].empty()) {
        cell[s] = "-";
      } else {
        med[s] = median(times[q][s]) * 1e3;
        char b[32];
        std::snprintf(b, sizeof b, "%.3f", med[s]);
        cell[s] = b;
      }
    }
    std::string ratio = "-";
    if (med[kVelmar] > 0 && med[kPsql] > 0) {
      char b[32];
      std::snprintf(b, sizeof b, "%.1fx", med[kPsql] / med[kVelmar]);
      ratio = b;
    }
    std::printf("%-13s %14s %14s %14s %14s   %s\n", qs[q].name.c_str(), cell[kVelmar].c_str(), cell[kPsql].c_str(),
                cell[kSqlite].c_str(), cell[kRpc].c_str(), ratio.c_str());
  }
  for (size_t q = 0; q < qs.size(); q++) {
    for (int s = 0; s < kSides; s++) {
      if (!refused[q][s].empty())
        std::printf("  %s %s: %s\n", kSideNames[s], qs[q].name.c_str(), refused[q][s].c_str());
    }
  }
  std::printf("goals: each velmardb-cli command under 1 ms and at least 3x faster than psql's (reported, not asserted)\n");
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (std::getenv("SHELL_ADMIN_BENCH_SAMPLES") != nullptr) {
    for (size_t q = 1; q < qs.size(); q++) {
      for (int s = 0; s < kSides; s++) {
        if (!sample[q][s].empty())
          std::printf("\n--- %s %s\n%s", kSideNames[s], qs[q].name.c_str(), sample[q][s].c_str());
      }
    }
  }

  for (auto& cl : clients) cl.reset();
  pg.stop();
  (void)(*c)->Close();
  velmardb_home::Terminate(server);
  return 0;
}
