// Durable one-row commits on a group of three: commits/s and p99 latency at
// 1, 16 and 64 clients, each client overwriting a row of its own in one
// transaction at a time and waiting for it to be acknowledged.
//
// Sides, measured in one run with their repetitions interleaved:
// - velmardb: three real velmardb processes in consistent mode on loopback
//   (free ports, homes in a temporary directory); clients write through the
//   database protocol to the leader, which answers a commit only once the
//   group has committed and applied it.
// - PostgreSQL 15: a primary and two synchronous standbys made with
//   pg_basebackup -R, synchronous_standby_names = 'ANY 1 (s1, s2)'; clients
//   run a prepared INSERT ... ON CONFLICT DO UPDATE in autocommit through
//   libpq over loopback TCP.
// - the limit of one client: two fsyncs of a small write to a file in the
//   same file system plus one TCP loopback round trip.
//
// Every process started here is stopped at the end, and by a watcher process
// when this one dies first; the data lives under --dir (default $TMPDIR or
// /tmp) and is removed.
//
// Flags: --clients=1,16,64 --reps=5 --seconds=4 --warmup=1 --dir=PATH
//        --only=ours|pg|limit (repeatable)
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_echo.h"
#include "pg_server.h"
#include "rovel/dbrpc/client/tx.h"
#include "run_stats.h"
#include "velmardb_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Flags {
  std::vector<int> clients = {1, 16, 64};
  int reps = 5;
  double seconds = 4;
  double warmup = 1;
  std::string dir;
  std::set<std::string> only;
  bool want(const std::string& side) const { return only.empty() || only.count(side) > 0; }
};

// ---- the timed run shared by both databases ----

// One run's figures: commits per second over the measured window and the
// 99th percentile of the commit latencies in it.
struct RunFigures {
  double perSec = 0;
  double p99Ms = 0;
  double p50Ms = 0;
  double maxMs = 0;
  bool ok = false;
};

// Runs op on n client threads: warmup seconds unmeasured, then seconds
// measured. op(client, sequence) makes one acknowledged commit; false stops
// the run as failed.
RunFigures RunClients(int n, double warmup, double seconds, const std::function<bool(int, int64_t)>& op) {
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(n));
  const auto start = Clock::now() + 50ms;
  const auto mFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto mTo = mFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> ts;
  for (int c = 0; c < n; ++c) {
    ts.emplace_back([&, c] {
      auto& mine = lat[static_cast<size_t>(c)];
      mine.reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      for (int64_t seq = 0; !failed.load(); ++seq) {
        const auto t0 = Clock::now();
        if (t0 >= mTo) break;
        if (!op(c, seq)) {
          failed.store(true);
          break;
        }
        const auto t1 = Clock::now();
        if (t0 >= mFrom && t1 <= mTo) mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_until(start);
  go.store(true);
  for (auto& t : ts) t.join();
  RunFigures f;
  if (failed.load()) return f;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.perSec = static_cast<double>(all.size()) / seconds;
  f.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.p50Ms = all[all.size() / 2];
  f.maxMs = all.back();
  f.ok = true;
  return f;
}

// A shell loop that, once this process is gone, runs cleanup: a benchmark
// killed before its destructors ran leaves no server or data behind.
void Watch(const std::string& cleanup) {
  const std::string cmd = "setsid sh -c 'while kill -0 " + std::to_string(::getpid()) +
                          " 2>/dev/null; do sleep 1; done; " + cleanup + "' >/dev/null 2>&1 &";
  (void)std::system(cmd.c_str());
}

std::string MakeDir(const std::string& base, const std::string& prefix) {
  std::string tmpl = base + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// ---- the limit: two fsyncs and a loopback round trip ----

struct Limit {
  double fsyncMs = 0, rttMs = 0;
  double perCommitMs() const { return 2 * fsyncMs + rttMs; }
};

// Median of small appends each followed by fsync, in a file under dir, and
// median of 64-byte TCP loopback ping-pongs.
std::optional<Limit> MeasureLimit(const std::string& dir) {
  Limit l;
  const std::string path = dir + "/limit.fsync";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  const std::string rec(100, 'r');
  std::vector<double> fs;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    if (::pwrite(fd, rec.data(), rec.size(), static_cast<off_t>(i * rec.size())) != static_cast<ssize_t>(rec.size()) ||
        ::fsync(fd) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    fs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  ::unlink(path.c_str());
  l.fsyncMs = bench::median(fs);

  static bench::EchoServer* echo = new bench::EchoServer;  // serves for the life of the process
  const int c = bench::DialEcho(echo->port);
  const std::string ping(64, 'p');
  std::string buf;
  std::vector<double> rt;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    if (!bench::EchoCall(c, ping, 64, buf)) {
      ::close(c);
      return std::nullopt;
    }
    rt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(c);
  l.rttMs = bench::median(rt);
  return l;
}

// ---- PostgreSQL: a primary and two synchronous standbys ----

class PgGroup {
 public:
  ~PgGroup() { stop(); }

  // The reason when the group could not be started, else empty.
  std::string start(const std::string& base, int maxClients) {
    bin_ = bench::Run("pg_config --bindir 2>/dev/null");
    if (bin_.empty() || ::access((bin_ + "/initdb").c_str(), X_OK) != 0) bin_ = "/usr/lib/postgresql/15/bin";
    if (::access((bin_ + "/initdb").c_str(), X_OK) != 0) return "no initdb found (scripts/install-deps --bench)";
    dir_ = MakeDir(base, "ha_commit_pg");
    if (dir_.empty()) return "mkdtemp failed under " + base;
    // The server refuses to run as root: run it as the package's user.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return "running as root and no postgres user";
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown failed";
      as_ = "runuser -u postgres -- ";
    }
    ::chmod(dir_.c_str(), 0700);
    std::string stopAll;
    for (const char* n : {"p", "s1", "s2"}) stopAll += as_ + bin_ + "/pg_ctl -D " + dir_ + "/" + n + " -m immediate -w stop; ";
    Watch(stopAll + "rm -rf " + dir_);

    for (int& p : port_) p = bench::FreePort();
    if (!sh(bin_ + "/initdb -D " + data(0) + " -U postgres -A trust >" + dir_ + "/initdb.log 2>&1"))
      return "initdb failed (see " + dir_ + "/initdb.log)";
    // Durability left at its defaults (fsync, synchronous_commit on); a
    // commit returns once one of the two standbys has flushed it.
    appendConf(data(0) + "/postgresql.conf",
               "listen_addresses = '127.0.0.1'\nport = " + std::to_string(port_[0]) +
                   "\nunix_socket_directories = '" + dir_ + "'\nmax_connections = " +
                   std::to_string(maxClients + 20) +
                   "\nmax_wal_senders = 10\nwal_level = replica\nshared_buffers = 512MB\njit = off\n"
                   "synchronous_standby_names = 'ANY 1 (s1, s2)'\n");
    if (!startOne(0)) return "primary did not start (see " + dir_ + "/p.log)";
    for (int s = 1; s <= 2; ++s) {
      const std::string name = "s" + std::to_string(s);
      if (!sh(bin_ + "/pg_basebackup -h 127.0.0.1 -p " + std::to_string(port_[0]) + " -U postgres -D " + data(s) +
              " -R -X stream -c fast >" + dir_ + "/" + name + ".basebackup.log 2>&1"))
        return "pg_basebackup failed (see " + dir_ + "/" + name + ".basebackup.log)";
      // The standby names itself so that the primary counts it as s1 or s2.
      appendConf(data(s) + "/postgresql.auto.conf",
                 "primary_conninfo = 'host=127.0.0.1 port=" + std::to_string(port_[0]) +
                     " user=postgres application_name=" + name + "'\n");
      appendConf(data(s) + "/postgresql.conf", "port = " + std::to_string(port_[s]) + "\n");
      if (!startOne(s)) return "standby " + name + " did not start (see " + dir_ + "/" + name + ".log)";
    }
    conninfo_ = "host=127.0.0.1 port=" + std::to_string(port_[0]) + " user=postgres dbname=postgres";
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string e = PQerrorMessage(c);
      PQfinish(c);
      return "connect: " + e;
    }
    std::string err;
    if (!exec(c, "CREATE TABLE kv (id integer PRIMARY KEY, v text NOT NULL)", &err)) {
      PQfinish(c);
      return err;
    }
    // Both standbys streaming and counted for the quorum before any timing.
    bool ready = velmardb_home::WaitFor(
        [&] {
          return count(c, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'quorum' AND "
                          "state = 'streaming'") == 2;
        },
        180s, 100ms);
    PQfinish(c);
    if (!ready) return "the standbys did not reach the quorum within 3 minutes";
    return "";
  }

  void stop() {
    for (int i = 2; i >= 0; --i) {
      if (started_[i]) sh(bin_ + "/pg_ctl -D " + data(i) + " -m fast -w stop >/dev/null 2>&1");
      started_[i] = false;
    }
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
    dir_.clear();
  }

  const std::string& conninfo() const { return conninfo_; }

  static bool exec(PGconn* c, const std::string& sql, std::string* err) {
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok && err != nullptr) *err = sql + ": " + PQerrorMessage(c);
    PQclear(r);
    return ok;
  }
  static int64_t count(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    int64_t n = -1;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return n;
  }

 private:
  std::string data(int i) const { return dir_ + "/" + (i == 0 ? std::string("p") : "s" + std::to_string(i)); }
  bool sh(const std::string& cmd) const { return std::system((as_ + cmd).c_str()) == 0; }
  void appendConf(const std::string& path, const std::string& text) const {
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  bool startOne(int i) {
    const std::string log = dir_ + "/" + (i == 0 ? std::string("p") : "s" + std::to_string(i)) + ".log";
    started_[i] = sh(bin_ + "/pg_ctl -D " + data(i) + " -w -t 300 -l " + log + " start >/dev/null 2>&1");
    return started_[i];
  }

  std::string bin_, dir_, as_, conninfo_;
  int port_[3] = {0, 0, 0};
  bool started_[3] = {false, false, false};
};

// n libpq connections, each with the upsert prepared and its row in place.
class PgClients {
 public:
  std::string open(const std::string& conninfo, int n) {
    for (int i = 0; i < n; ++i) {
      PGconn* c = PQconnectdb(conninfo.c_str());
      conns_.push_back(c);
      if (PQstatus(c) != CONNECTION_OK) return std::string("connect: ") + PQerrorMessage(c);
      PGresult* r =
          PQprepare(c, "up", "INSERT INTO kv (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v", 2,
                    nullptr);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return std::string("prepare: ") + PQerrorMessage(c);
    }
    return "";
  }
  ~PgClients() {
    for (PGconn* c : conns_) PQfinish(c);
  }
  bool upsert(int client, int64_t seq) {
    PGconn* c = conns_[static_cast<size_t>(client)];
    const std::string id = std::to_string(client);
    const std::string v = "seq " + std::to_string(seq) + " by client " + id + " on submit01.example.org";
    const char* vals[2] = {id.c_str(), v.c_str()};
    PGresult* r = PQexecPrepared(c, "up", 2, vals, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "ha_commit_bench: postgres upsert: %s", PQerrorMessage(c));
    PQclear(r);
    return ok;
  }

 private:
  std::vector<PGconn*> conns_;
};

// ---- velmardb: three nodes in consistent mode ----

std::string RowKey(int client) { return "row" + std::to_string(client) + ".submit01.example.org"; }

class VelmarGroup {
 public:
  static constexpr int kNodes = 3;
  ~VelmarGroup() { stop(); }

  std::string start(const std::string& base) {
    dir_ = MakeDir(base, "ha_commit_velmar");
    if (dir_.empty()) return "mkdtemp failed under " + base;
    for (auto& a : addr_) a = "127.0.0.1:" + std::to_string(bench::FreePort());
    const std::string me = velmardb_home::LocalUser();
    if (me.empty()) return "no name for this user";
    // The nodes prove to each other through the file system that they run as
    // this user, who holds DAEMON (the consensus connections need it); the
    // clients name themselves alice, a writer.
    const std::string access = "SEC_DEFAULT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
                               "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
                               "FS_ROOT_TO_VELMAR = false\n"
                               "ALLOW_READ = */127.0.0.1\n"
                               "ALLOW_WRITE = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n"
                               "ALLOW_DAEMON = " + me + "@example.org/127.0.0.1\n"
                               "VELMARDB_HA_MODE = consistent\n";
    for (int i = 0; i < kNodes; ++i) {
      const std::string root = dir_ + "/n" + std::to_string(i + 1);
      ::mkdir(root.c_str(), 0755);
      homes_[i] = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, root);
      // n1 makes the group; the others join it through n1.
      homes_[i]->configure(access + "VELMARDB_NODE_ID = n" + std::to_string(i + 1) + "\n" +
                           (i == 0 ? "VELMARDB_RAFT_BOOTSTRAP = true\n" : "VELMARDB_RAFT_SEED = " + addr_[0] + "\n"));
    }
    for (int i = 0; i < kNodes; ++i) {
      homes_[i]->clearAddress();
      procs_[i] = homes_[i]->start({"-listen", addr_[i]});
      if (!procs_[i].running()) return "velmardb did not start";
    }
    std::string kill = "kill -9";
    for (auto& p : procs_) kill += " " + std::to_string(p.pid());
    Watch(kill + "; rm -rf " + dir_);
    for (int i = 0; i < kNodes; ++i) {
      if (homes_[i]->waitAddress(procs_[i]).empty())
        return "node n" + std::to_string(i + 1) + " did not come up; out:\n" + homes_[i]->out() + "\nlog:\n" +
               homes_[i]->log();
    }
    for (int i = 1; i < kNodes; ++i) {
      if (!velmardb_home::WaitFor([&] { return homes_[i]->countLines({"consistent HA: joined cluster"}) > 0; }, 300s,
                                  100ms))
        return "node n" + std::to_string(i + 1) + " did not join within 5 minutes; log:\n" + homes_[i]->log();
    }
    // The leader is the node that takes a write; the others refuse it until
    // the group has elected one.
    std::string last;
    const bool found = velmardb_home::WaitFor(
        [&] {
          for (int i = 0; i < kNodes; ++i) {
            auto c = velmardb_home::Connect(addr_[i]);
            if (!c) {
              last = "connect: " + c.error().message();
              continue;
            }
            last = commitOn(*c, "probe.submit01.example.org", "Probe = 1");
            (void)(*c)->Close();
            if (last.empty()) {
              leader_ = i;
              return true;
            }
          }
          return false;
        },
        300s, 200ms);
    if (!found) return "no node took a write within 5 minutes (" + last + "); n1 log:\n" + homes_[0]->log();
    return "";
  }

  void stop() {
    for (int i = 0; i < kNodes; ++i) {
      if (procs_[i].running()) (void)velmardb_home::Terminate(procs_[i], 30s);
      procs_[i].kill();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    dir_.clear();
  }

  // Whether every node holds what the leader holds in the rows of the first
  // n clients once the followers have caught up (within 2 minutes): the
  // commits measured were replicated, not only taken by the leader.
  bool sameRowsEverywhere(int n) const {
    const std::string want = rowsOn(leader_, n);
    if (want.empty() || want[0] == '!') return false;
    for (int i = 0; i < kNodes; ++i) {
      if (i != leader_ && !velmardb_home::WaitFor([&] { return rowsOn(i, n) == want; }, 120s, 100ms)) {
        std::fprintf(stderr, "ha_commit_bench: n%d differs from the leader n%d:\n%s\nagainst\n%s\n", i + 1,
                     leader_ + 1, rowsOn(i, n).substr(0, 400).c_str(), want.substr(0, 400).c_str());
        return false;
      }
    }
    return true;
  }

  const std::string& leaderAddr() const { return addr_[leader_]; }
  pid_t leaderPid() const { return procs_[leader_].pid(); }
  int leader() const { return leader_; }

  // The texts of the rows of the first n clients on node i, each marked
  // found or missing; "!" and the reason when the node could not be read.
  std::string rowsOn(int i, int n) const {
    const auto ctx = base::Context::Background();
    auto c = velmardb_home::Connect(addr_[i]);
    if (!c) return "!connect: " + c.error().message();
    std::string all;
    auto tx = rovel::dbrpc::Begin(*c, ctx);
    if (!tx) all = "!begin: " + tx.error().message();
    for (int k = 0; tx && k < n; ++k) {
      auto l = tx->LookupRovel(ctx, RowKey(k));
      if (!l) {
        all = "!lookup: " + l.error().message();
        break;
      }
      all += (l->Found ? "+" : "-") + l->Text + "\n";
    }
    if (tx) (void)tx->Abort(ctx);
    (void)(*c)->Close();
    return all;
  }

  // Begin, NewRovel and Commit; empty, or what failed.
  static std::string commitOn(const std::shared_ptr<rovel::dbrpc::Client>& c, const std::string& key,
                              const std::string& text) {
    const auto ctx = base::Context::Background();
    auto tx = rovel::dbrpc::Begin(c, ctx);
    if (!tx) return "begin: " + tx.error().message();
    if (auto st = tx->NewRovel(ctx, key, text); !st) {
      (void)tx->Abort(ctx);
      return "NewRovel: " + st.error().message();
    }
    if (auto st = tx->Commit(ctx); !st) return "commit: " + st.error().message();
    return "";
  }

 private:
  std::string dir_;
  std::string addr_[kNodes];
  std::unique_ptr<velmardb_home::Home> homes_[kNodes];
  velmardb_home::Process procs_[kNodes];
  int leader_ = 0;
};

class VelmarClients {
 public:
  std::string open(const std::string& addr, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = velmardb_home::Connect(addr);
      if (!c) return "connect: " + c.error().message();
      conns_.push_back(*c);
    }
    return "";
  }
  ~VelmarClients() {
    for (auto& c : conns_) (void)c->Close();
  }
  bool upsert(int client, int64_t seq) {
    const std::string id = std::to_string(client);
    const std::string text = "Owner = \"alice\"\nSeq = " + std::to_string(seq) + "\nClient = " + id +
                             "\nHost = \"submit01.example.org\"";
    const std::string err = VelmarGroup::commitOn(conns_[static_cast<size_t>(client)], RowKey(client), text);
    if (err.empty()) return true;
    std::fprintf(stderr, "ha_commit_bench: velmardb %s\n", err.c_str());
    return false;
  }

 private:
  std::vector<std::shared_ptr<rovel::dbrpc::Client>> conns_;
};

// ---- flags and the report ----

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  const char* t = std::getenv("TMPDIR");
  f.dir = t != nullptr && *t != '\0' ? t : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&](const char* name) -> std::optional<std::string> {
      const std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = val("clients")) {
      f.clients.clear();
      for (size_t pos = 0; pos <= v->size();) {
        const size_t comma = v->find(',', pos);
        const std::string one = v->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (const int n = std::atoi(one.c_str()); n > 0 && n <= 1024) f.clients.push_back(n);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (auto v = val("reps")) {
      f.reps = std::clamp(std::atoi(v->c_str()), 1, 100);
    } else if (auto v = val("seconds")) {
      f.seconds = std::clamp(std::atof(v->c_str()), 0.2, 600.0);
    } else if (auto v = val("warmup")) {
      f.warmup = std::clamp(std::atof(v->c_str()), 0.0, 600.0);
    } else if (auto v = val("dir")) {
      f.dir = *v;
    } else if (auto v = val("only")) {
      f.only.insert(*v);
    } else {
      std::fprintf(stderr,
                   "usage: ha_commit_bench [--clients=1,16,64] [--reps=5] [--seconds=4] [--warmup=1] [--dir=PATH] "
                   "[--only=ours|pg|limit]...\n");
      std::exit(2);
    }
  }
  if (f.clients.empty()) f.clients = {1, 16, 64};
  return f;
}

// Makes a side's servers and opens n clients to where(servers); both null,
// and a note on stderr, when either step fails.
template <typename G, typename C, typename Start, typename Where>
bool StartSide(const char* name, std::unique_ptr<G>& g, std::unique_ptr<C>& c, Start start, Where where, int n) {
  g = std::make_unique<G>();
  std::string err = start(*g);
  if (err.empty()) {
    c = std::make_unique<C>();
    err = c->open(where(*g), n);
  }
  if (err.empty()) return true;
  std::fprintf(stderr, "ha_commit_bench: %s skipped: %s\n", name, err.c_str());
  c.reset();
  g.reset();
  return false;
}

struct Cell {
  std::vector<double> perSec, p99, p50;
  void add(const RunFigures& r) {
    perSec.push_back(r.perSec);
    p99.push_back(r.p99Ms);
    p50.push_back(r.p50Ms);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Flags f = ParseFlags(argc, argv);
  std::error_code ec;
  fs::create_directories(f.dir, ec);
  ::signal(SIGPIPE, SIG_IGN);
  const int maxClients = *std::max_element(f.clients.begin(), f.clients.end());

  std::printf("ha_commit_bench: load average %.2f at start, %d cores\n", bench::loadAverage(),
              static_cast<int>(std::thread::hardware_concurrency()));

  std::unique_ptr<VelmarGroup> ours;
  std::unique_ptr<VelmarClients> oursClients;
  if (f.want("ours") &&
      StartSide(
          "velmardb", ours, oursClients, [&](VelmarGroup& g) { return g.start(f.dir); },
          [](VelmarGroup& g) { return g.leaderAddr(); }, maxClients)) {
    std::printf("velmardb: 3 nodes, leader n%d at %s (pid %d)\n", ours->leader() + 1, ours->leaderAddr().c_str(),
                static_cast<int>(ours->leaderPid()));
  }
  std::unique_ptr<PgGroup> pg;
  std::unique_ptr<PgClients> pgClients;
  if (f.want("pg")) {
    (void)StartSide(
        "PostgreSQL", pg, pgClients, [&](PgGroup& g) { return g.start(f.dir, maxClients); },
        [](PgGroup& g) { return g.conninfo(); }, maxClients);
  }
  std::fflush(stdout);

  std::map<int, Cell> oursCells, pgCells;
  std::vector<double> fsyncMs, rttMs, limitMs;
  int failures = 0;
  for (int rep = 0; rep < f.reps; ++rep) {
    if (f.want("limit")) {
      if (auto l = MeasureLimit(f.dir)) {
        fsyncMs.push_back(l->fsyncMs);
        rttMs.push_back(l->rttMs);
        limitMs.push_back(l->perCommitMs());
        std::printf("rep %d limit: fsync %.3f ms, loopback round trip %.3f ms, one commit %.3f ms\n", rep + 1,
                    l->fsyncMs, l->rttMs, l->perCommitMs());
      } else {
        std::fprintf(stderr, "ha_commit_bench: limit not measured in rep %d\n", rep + 1);
      }
    }
    for (int n : f.clients) {
      // Which side goes first alternates, so a trend in the machine's load
      // falls on both alike.
      for (int k = 0; k < 2; ++k) {
        const bool oursTurn = (k == 0) == (rep % 2 == 0);
        // One side's run at n clients: recorded, and printed as it ends.
        auto measure = [&](const char* name, Cell& cell, auto& clients) {
          auto r = RunClients(n, f.warmup, f.seconds, [&](int c, int64_t s) { return clients->upsert(c, s); });
          if (!r.ok) ++failures;
          else cell.add(r);
          std::printf("rep %d %-10s %3d clients: %9.1f commits/s  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms%s\n",
                      rep + 1, name, n, r.perSec, r.p50Ms, r.p99Ms, r.maxMs, r.ok ? "" : "  FAILED");
        };
        if (oursTurn && oursClients) measure("velmardb", oursCells[n], oursClients);
        if (!oursTurn && pgClients) measure("PostgreSQL", pgCells[n], pgClients);
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nmedian of %d runs (%.1f s measured each, after %.1f s warm-up); load average %.2f at the end\n",
              f.reps, f.seconds, f.warmup, bench::loadAverage());
  if (!limitMs.empty()) {
    const double lm = bench::median(limitMs);
    std::printf("limit of one client: 2 x fsync %.3f ms + loopback round trip %.3f ms = %.3f ms, %.1f commits/s\n",
                bench::median(fsyncMs), bench::median(rttMs), lm, 1000.0 / lm);
  }
  std::printf("%8s | %14s %10s | %14s %10s | %12s | %12s\n", "clients", "velmardb c/s", "p99 ms", "PostgreSQL c/s",
              "p99 ms", "ours / PG", "limit / ours");
  for (int n : f.clients) {
    const double o = bench::median(oursCells[n].perSec), p = bench::median(pgCells[n].perSec);
    const double op99 = bench::median(oursCells[n].p99), pp99 = bench::median(pgCells[n].p99);
    char ratio[32] = "-", lim[32] = "-";
    if (o > 0 && p > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", o / p);
    if (n == 1 && o > 0 && !limitMs.empty())
      std::snprintf(lim, sizeof lim, "%.2fx", (1000.0 / bench::median(limitMs)) / o);
    std::printf("%8d | %14.1f %10.3f | %14.1f %10.3f | %12s | %12s\n", n, o, op99, p, pp99, ratio, lim);
  }
  std::printf("goals: velmardb >= 2x PostgreSQL at 64 clients; limit / velmardb <= 1.3x at 1 client\n");
  std::fflush(stdout);

  if (ours) {
    const bool same = ours->sameRowsEverywhere(maxClients);
    std::printf("velmardb: the %d rows are %s on all 3 nodes\n", maxClients, same ? "the same" : "NOT the same");
    if (!same) ++failures;
  }
  oursClients.reset();
  if (ours) ours->stop();
  pgClients.reset();
  if (pg) pg->stop();
  return failures == 0 ? 0 : 1;
}
