// A PostgreSQL 15 server for the side-by-side benchmarks: a fresh cluster in a
// temporary directory, reachable only on a private Unix socket there (or, when
// started with a port, on 127.0.0.1 alone as well), stopped
// and removed again by stop() or the destructor (or, when the benchmark is
// killed first, by a watcher process once it is gone).
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace bench {

inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One field of a COPY text-format line: backslash, tab and line feed escaped.
inline std::string PgCopyEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    if (ch == '\n') out += "\\n";
    else if (ch == '\\') out += "\\\\";
    else if (ch == '\t') out += "\\t";
    else out += ch;
  }
  return out;
}

class PgServer {
 public:
  // who names the benchmark in notes on stderr.
  explicit PgServer(std::string who) : who_(std::move(who)) {}
  // Starts a fresh cluster; false (and a note on stderr) when it cannot.
  // tcpPort above 0 also listens on 127.0.0.1 at that port, and conn() and
  // connInfo() go through it. extraOpts are more server settings ("-c
  // wal_level=logical").
  bool start(int tcpPort = 0, const std::string& extraOpts = "") {
    bin_ = Run("pg_config --bindir 2>/dev/null");
    if (bin_.empty() || access((bin_ + "/initdb").c_str(), X_OK) != 0) {
      // The package's server programs live beside its version's directory.
      bin_ = "/usr/lib/postgresql/15/bin";
      if (access((bin_ + "/initdb").c_str(), X_OK) != 0) return note("no initdb found");
    }
    // Under $TMPDIR when set, like the benchmarks' other data.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/" + who_ + "_pg.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return note("mkdtemp failed");
    dir_ = tmpl;
    // The server refuses to run as root: run it as the package's user.
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("postgres");
      if (pw == nullptr) return note("running as root and no postgres user");
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return note("chown failed");
      as_ = "runuser -u postgres -- ";
    }
    chmod(dir_.c_str(), 0700);
    const std::string data = dir_ + "/data";
    if (std::system((as_ + bin_ + "/initdb -D " + data + " -U postgres -A trust >" + dir_ +
                     "/initdb.log 2>&1")
                        .c_str()) != 0) {
      return note("initdb failed (see " + dir_ + "/initdb.log)");
    }
    const std::string listen =
        tcpPort > 0 ? "-c listen_addresses='127.0.0.1' -c port=" + std::to_string(tcpPort) : "-c listen_addresses=''";
    const std::string opts = listen + " -c unix_socket_directories='" + dir_ +
                             "' -c shared_buffers=1536MB -c max_worker_processes=20 "
                             "-c max_parallel_workers=20 -c max_parallel_workers_per_gather=14 "
                             "-c jit=off " + extraOpts;
    if (std::system((as_ + bin_ + "/pg_ctl -D " + data + " -w -l " + dir_ + "/server.log -o \"" +
                     opts + "\" start >/dev/null 2>&1")
                        .c_str()) != 0) {
      return note("pg_ctl start failed (see " + dir_ + "/server.log)");
    }
    started_ = true;
    // A benchmark killed before stop() would leave the server running and its
    // cluster on disk: a watcher stops and removes them once this process is gone.
    std::system(("sh -c 'while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; " +
                 as_ + bin_ + "/pg_ctl -D " + data + " -m immediate -w stop; rm -rf " + dir_ +
                 "' >/dev/null 2>&1 &")
                    .c_str());
    connInfo_ = (tcpPort > 0 ? "host=127.0.0.1 port=" + std::to_string(tcpPort) : "host=" + dir_) +
                " user=postgres dbname=postgres";
    conn_ = PQconnectdb(connInfo_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) return note(std::string("connect: ") + PQerrorMessage(conn_));
    return true;
  }
  ~PgServer() { stop(); }
  void stop() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    if (started_) {
      std::system((as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop >/dev/null 2>&1").c_str());
      started_ = false;
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    dir_.clear();
  }
  // pg_ctl restart (a fast shutdown, the start's options kept) and a new
  // connection; false when either fails.
  bool restart() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    if (std::system((as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w restart >/dev/null 2>&1").c_str()) != 0)
      return note("pg_ctl restart failed");
    conn_ = PQconnectdb(connInfo_.c_str());
    return PQstatus(conn_) == CONNECTION_OK || note(std::string("connect: ") + PQerrorMessage(conn_));
  }
  PGconn* conn() const { return conn_; }
  // The postmaster's process id, from its pid file; 0 when not running.
  int postmasterPid() const {
    if (!started_) return 0;
    std::ifstream in(dir_ + "/data/postmaster.pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  // What PQconnectdb takes to reach this server.
  const std::string& connInfo() const { return connInfo_; }
  // The socket directory, the server programs' directory, and the prefix that
  // runs a program as the server's user (empty unless running as root).
  const std::string& dir() const { return dir_; }
  const std::string& bin() const { return bin_; }
  const std::string& runAs() const { return as_; }
  bool exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "postgres: %s: %s", sql.c_str(), PQerrorMessage(conn_));
    PQclear(r);
    return ok;
  }
  // COPY rows (text format lines) into table.
  bool copy(const std::string& table, const std::string& lines) {
    PGresult* r = PQexec(conn_, ("COPY " + table + " FROM STDIN").c_str());
    const bool in = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!in) return note(std::string("copy: ") + PQerrorMessage(conn_));
    if (PQputCopyData(conn_, lines.data(), static_cast<int>(lines.size())) != 1) return note("copy data");
    if (PQputCopyEnd(conn_, nullptr) != 1) return note("copy end");
    r = PQgetResult(conn_);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while ((r = PQgetResult(conn_)) != nullptr) PQclear(r);
    return ok || note(std::string("copy: ") + PQerrorMessage(conn_));
  }
  // pg_dump -Fc of one table of the database "postgres" to file.
  bool dumpTable(const std::string& table, const std::string& file) const {
    return std::system((as_ + bin_ + "/pg_dump " + clientArgs() + " -Fc -t " + table + " -f " + file + " postgres")
                           .c_str()) == 0 ||
           note("pg_dump failed");
  }
  // Drops and makes the database db again, empty.
  bool recreateDatabase(const std::string& db) const {
    std::system((as_ + bin_ + "/dropdb " + clientArgs() + " --if-exists " + db).c_str());
    return std::system((as_ + bin_ + "/createdb " + clientArgs() + " " + db).c_str()) == 0 || note("createdb failed");
  }
  // pg_restore of a dump into db with that many jobs.
  bool restoreInto(const std::string& db, const std::string& file, int jobs) const {
    return std::system((as_ + bin_ + "/pg_restore " + clientArgs() + " -j " + std::to_string(jobs) + " -d " + db +
                        " " + file)
                           .c_str()) == 0 ||
           note("pg_restore failed");
  }
  std::int64_t count(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::int64_t n = -1;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return n;
  }

 private:
  std::string clientArgs() const { return "-h " + dir_ + " -U postgres"; }
  bool note(const std::string& what) const {
    std::fprintf(stderr, "%s: PostgreSQL skipped: %s\n", who_.c_str(), what.c_str());
    return false;
  }
  std::string who_, bin_, dir_, as_, connInfo_;
  bool started_ = false;
  PGconn* conn_ = nullptr;
};

}  // namespace bench
