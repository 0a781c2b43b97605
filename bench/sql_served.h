// The sides of the SQL benchmarks: a velmardb catalog served by the database
// protocol's server with the operations the velmardb program composes (counted by
// operation), on TCP loopback, with one client connected to it; and the fixture
// that holds it beside its executor, the PostgreSQL server and the SQLite file.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counting_ops.h"
#include "dbrpc_loopback.h"
#include "pg_server.h"
#include "served_catalog.h"
#include "sql_peer_loops.h"
#include "repl/exec/exec.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/server/server.h"

namespace bench {

struct ServedCatalog {
  std::shared_ptr<CountingOps> ops;
  std::shared_ptr<rovel::dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<rovel::dbrpc::Client> client;
};

inline ServedCatalog ServeCatalog(std::shared_ptr<rovel::db::Catalog> cat) {
  ServedCatalog s;
  s.server = ComposedServer(std::move(cat), [&](std::shared_ptr<rovel::dbrpc::Operations> reads) {
    s.ops = std::make_shared<CountingOps>(std::move(reads));
    return s.ops;
  });
  s.ln = ServeLoopback(s.server);
  s.client = DialLoopback(*s.server, s.ln->Addr());
  return s;
}

// What a comparison of N statements holds, named for its temporary directory
// and its PostgreSQL server.
template <size_t N>
struct SqlPeerFixture {
  explicit SqlPeerFixture(const char* name) : dir(TempDir(name)), pg(name) {}
  std::string dir;
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<CountingOps> ops;
  std::shared_ptr<rovel::dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::unique_ptr<repl::Executor> exec;
  std::unique_ptr<repl::Statement> stmts[N];
  bool ours[N] = {};  // the statement ran here before timing
  size_t want[N] = {};
  PgServer pg;
  bool pgOK = false;
  PGconn* pgConn = nullptr;
  std::string litePath;
  sqlite3* lite = nullptr;
  sqlite3_stmt* litePrepared[N] = {};

  // Opens the catalog under dir; the error text, empty on success.
  std::string OpenCatalog() {
    std::string err;
    cat = OpenCatalogIn(dir, &err);
    return err;
  }

  // Connects to the started PostgreSQL server and prepares statement q as
  // names[q]; pgOK tells whether every step worked.
  template <class SqlOf>
  void PreparePostgres(const char* const (&names)[N], const SqlOf& sqlOf) {
    if (pgOK) pgOK = bench::PreparePostgres(pg, &pgConn, names, sqlsOf(sqlOf));
  }

  // Opens the loaded SQLite file read-only and prepares every statement; the
  // error text, empty on success.
  template <class SqlOf>
  std::string PrepareSQLite(const SqlOf& sqlOf) {
    return bench::PrepareSQLite(litePath, &lite, litePrepared, sqlsOf(sqlOf));
  }

  template <class SqlOf>
  static std::vector<std::string> sqlsOf(const SqlOf& sqlOf) {
    std::vector<std::string> out;
    for (size_t q = 0; q < N; q++) out.push_back(sqlOf(q));
    return out;
  }

  // Runs every statement once before timing: checks its row count against want,
  // marks it ours and prints one line per statement, what line(rows, requests)
  // says of it; a statement the executor refuses is reported and left out. The
  // error text, empty on success.
  template <class Line>
  std::string ReportPaths(const char* const (&names)[N], const Line& line) {
    for (size_t q = 0; q < N; q++) {
      ops->Take();
      auto r = exec->Exec(*stmts[q]);
      if (!r) {
        std::printf("%-6s not run here: %s\n", names[q], r.error().message().c_str());
        continue;
      }
      if (r->Rows.size() != want[q])
        return std::string(names[q]) + ": " + std::to_string(r->Rows.size()) + " rows, want " +
               std::to_string(want[q]);
      ours[q] = true;
      std::printf("%-6s %s\n", names[q], line(r->Rows.size(), ops->Take()).c_str());
    }
    std::fflush(stdout);
    return "";
  }

  // The requests a statement sent, as "Name xN, ...".
  static std::string RequestsText(const std::map<std::string, uint64_t>& taken) {
    std::string sent;
    for (const auto& [name, n] : taken) sent += (sent.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    return sent;
  }

  // Serves cat and connects the executor to it.
  void Serve() {
    ServedCatalog served = ServeCatalog(cat);
    ops = served.ops;
    server = served.server;
    ln = std::move(served.ln);
    client = served.client;
    exec = repl::NewExecutor(client);
  }
};

}  // namespace bench
