// User functions called from SQL over 1,000,000 job records (sql_dataset.h),
// the executor over the database protocol served on TCP loopback by the
// protocol's server in this process, beside PostgreSQL 15 on a private Unix
// socket. Two statements:
//   where  SELECT COUNT(*) FROM jobs WHERE f(Mem) > 190001     (f(x) = x*2+1; 5% of rows)
//   agg    SELECT Owner, s(Mem) FROM jobs GROUP BY Owner        (s a user sum; 1,000 groups)
//   plain  SELECT COUNT(*) FROM jobs WHERE Mem * 2 + 1 > 190001 (no function: the scan's own cost;
//          every side runs the same)
// Our sides: a WebAssembly function and aggregate configured through the
// user-function manager, and the same as a record script. PostgreSQL's: a
// PL/pgSQL function and a PL/pgSQL-state aggregate, and an SQL function (which
// the planner inlines) with an SQL-state aggregate; all IMMUTABLE and
// PARALLEL SAFE, the aggregates with a combine function, as their users would
// declare them. Repetitions are interleaved at random; medians reported. Each
// statement's answer is checked against the generator before timing.
//   --records=N loads fewer records. Without PostgreSQL's programs its rows are
// skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/temp_dir.h"
#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "served_catalog.h"
#include "sql_dataset.h"
#include "sql_peer_loops.h"
#include "userfunc/manager.h"
#include "userfunc/test_modules.h"
#include "velmarkit/config/config.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace ds = bench::sqlds;

size_t gRecords = ds::kRecords;
constexpr int64_t kCut = 190001;  // 2x+1 > 190001 for Mem above 95,000

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "userfunc_sql_bench: %s\n", what.c_str());
  std::exit(1);
}

const char* kScript =
    "def sdbl(x):\n  return x * 2 + 1\n"
    "def ssum_init():\n  return 0\n"
    "def ssum_add(s, v):\n  return s + v\n"
    "def ssum_merge(a, b):\n  return a + b\n"
    "def ssum_result(s):\n  return s\n";

enum Query { kWhere, kAgg, kPlain, kQueries };
const char* const kNames[kQueries] = {"where", "agg", "plain"};
enum Side { kWasm, kScriptSide, kPl, kSqlFn, kSides };
const char* const kPrepared[] = {"where_pl", "agg_pl", "plain_pl", "where_sql", "agg_sql", "plain_sql"};

std::string OurSQL(Side s, Query q) {
  const std::string f = s == kWasm ? "wdbl" : "sdbl", agg = s == kWasm ? "wsum" : "ssum";
  if (q == kWhere) return "SELECT COUNT(*) FROM jobs WHERE " + f + "(Mem) > " + std::to_string(kCut);
  if (q == kPlain) return "SELECT COUNT(*) FROM jobs WHERE Mem * 2 + 1 > " + std::to_string(kCut);
  return "SELECT Owner, " + agg + "(Mem) FROM jobs GROUP BY Owner";
}

std::string PeerSQL(Side s, Query q) {
  const std::string suffix = s == kPl ? "_pl" : "_sql";
  if (q == kWhere) return "SELECT count(*) FROM jobs WHERE dbl" + suffix + "(mem) > " + std::to_string(kCut);
  if (q == kPlain) return "SELECT count(*) FROM jobs WHERE mem * 2 + 1 > " + std::to_string(kCut);
  return "SELECT owner, usum" + suffix + "(mem) FROM jobs GROUP BY owner";
}

const char* kPeerDefinitions[] = {
    "CREATE FUNCTION dbl_pl(x bigint) RETURNS bigint AS $$ BEGIN RETURN x * 2 + 1; END $$ "
    "LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE",
    "CREATE FUNCTION dbl_sql(x bigint) RETURNS bigint AS $$ SELECT x * 2 + 1 $$ "
    "LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE",
    "CREATE FUNCTION usum_pl_step(s bigint, v bigint) RETURNS bigint AS $$ BEGIN RETURN s + v; END $$ "
    "LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE",
    "CREATE FUNCTION usum_sql_step(s bigint, v bigint) RETURNS bigint AS $$ SELECT s + v $$ "
    "LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE",
    "CREATE AGGREGATE usum_pl(bigint) (SFUNC = usum_pl_step, STYPE = bigint, INITCOND = '0', "
    "COMBINEFUNC = usum_pl_step, PARALLEL = SAFE)",
    "CREATE AGGREGATE usum_sql(bigint) (SFUNC = usum_sql_step, STYPE = bigint, INITCOND = '0', "
    "COMBINEFUNC = usum_sql_step, PARALLEL = SAFE)",
};

struct Fixture {
  std::string dir = bench::TempDir("userfunc_sql_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  std::unique_ptr<repl::Executor> exec;
  std::unique_ptr<userfunc::Manager> functions;
  std::unique_ptr<repl::Statement> stmts[2][kQueries];
  size_t want[kQueries] = {1, 0, 1};
  std::string wantCount;
  bench::PgServer pg{"userfunc_sql_bench"};
  bool pgOK = false;
  PGconn* pgConn = nullptr;
};

Fixture* gF = nullptr;

std::string WasmFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string in = dir + "/" + name + ".wat", out = dir + "/" + name + ".wasm";
  std::ofstream(in) << text;
  if (std::system(("wat2wasm " + in + " -o " + out).c_str()) != 0)
    Fail("wat2wasm failed (scripts/install-deps installs wabt)");
  return out;
}

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  std::set<std::string> owners;
  size_t above = 0;
  for (size_t i = 0; i < gRecords; i++) {
    const ds::Row r = ds::RowAt(i);
    owners.insert(r.owner);
    above += r.mem * 2 + 1 > kCut ? 1 : 0;
  }
  f->want[kAgg] = owners.size();
  f->wantCount = std::to_string(above);

  // The functions, configured as the server's configuration would name them.
  const std::string script = f->dir + "/funcs.rvs";
  std::ofstream(script) << kScript;
  velmarkit::config::MapGetter cfg({{"VELMARDB_WASM_FUNCTIONS", "wdbl"},
                                    {"VELMARDB_WASM_WDBL_PATH", WasmFile(f->dir, "wdbl", userfunc::testmodules::Linear(2))},
                                    {"VELMARDB_WASM_WDBL_MIN_ARGS", "1"},
                                    {"VELMARDB_WASM_AGGREGATES", "wsum"},
                                    {"VELMARDB_WASM_WSUM_PATH", WasmFile(f->dir, "wsum", userfunc::testmodules::kSum)},
                                    {"VELMARDB_SCRIPT_FUNCTIONS", "sdbl"},
                                    {"VELMARDB_SCRIPT_SDBL_PATH", script},
                                    {"VELMARDB_SCRIPT_AGGREGATES", "ssum"},
                                    {"VELMARDB_SCRIPT_SSUM_PATH", script}});
  f->functions = std::make_unique<userfunc::Manager>(base::Context::Background());
  if (auto st = f->functions->Apply(cfg); !st) Fail("user functions: " + st.error().message());

  std::string err;
  f->cat = bench::OpenCatalogIn(f->dir, &err);
  if (!f->cat) Fail(err);
  auto table = f->cat->EnsureTable(ds::kTable);
  if (!table) Fail("cannot make the table");
  if (!ds::LoadVelmar(**table, gRecords)) Fail("loading the table failed");
  // With the analytics operations, as velmardb serves them, so that the
  // executor's aggregates, user ones included, are computed by the server.
  f->server = bench::ComposedServer(f->cat, [&](std::shared_ptr<rovel::dbrpc::Operations> reads) {
    auto dbcat = std::make_shared<rovel::dbrpc::DBCatalog>(f->cat);
    return std::make_shared<rovel::dbrpc::AnalyticsOps>(std::move(dbcat), std::move(reads));
  });
  f->ln = bench::ServeLoopback(f->server);
  f->client = bench::DialLoopback(*f->server, f->ln->Addr());
  f->exec = repl::NewExecutor(f->client);
  for (int s = 0; s < 2; s++) {
    for (int q = 0; q < kQueries; q++) {
      auto st = repl::Parse(OurSQL(static_cast<Side>(s), static_cast<Query>(q)));
      if (!st) Fail("parse: " + st.error().message());
      f->stmts[s][q] = std::move(*st);
      auto r = f->exec->Exec(*f->stmts[s][q]);
      if (!r) Fail(std::string(kNames[q]) + ": " + r.error().message());
      if (r->Rows.size() != f->want[q]) Fail(std::string(kNames[q]) + ": wrong row count");
      if (q != kAgg && (r->Rows[0].empty() || r->Rows[0][0] != f->wantCount))
        Fail("where: wrong answer " + (r->Rows[0].empty() ? std::string() : r->Rows[0][0]));
    }
  }

  f->pgOK = f->pg.start() && ds::LoadPostgres(f->pg, gRecords);
  for (const char* def : kPeerDefinitions) f->pgOK = f->pgOK && f->pg.exec(def);
  f->pgOK = f->pgOK && bench::PreparePostgres(f->pg, &f->pgConn, kPrepared,
                                              {PeerSQL(kPl, kWhere), PeerSQL(kPl, kAgg), PeerSQL(kPl, kPlain),
                                               PeerSQL(kSqlFn, kWhere), PeerSQL(kSqlFn, kAgg), PeerSQL(kSqlFn, kPlain)});
  if (!f->pgOK) std::fprintf(stderr, "userfunc_sql_bench: PostgreSQL is not available; its rows are skipped\n");
}

template <Side S, Query Q>
void BM_Ours(benchmark::State& state) {
  bench::TimeSql(state, *gF->exec, *gF->stmts[S][Q], gF->want[Q]);
}

template <Side S, Query Q>
void BM_Peer(benchmark::State& state) {
  bench::TimePostgres(state, gF->pgOK, gF->pgConn, kPrepared[(S == kPl ? 0 : kQueries) + Q], gF->want[Q]);
}

void Register() {
  static const bench::QuerySide<kQueries> sides[] = {
      {"Wasm", {BM_Ours<kWasm, kWhere>, BM_Ours<kWasm, kAgg>, BM_Ours<kWasm, kPlain>}},
      {"Script", {BM_Ours<kScriptSide, kWhere>, BM_Ours<kScriptSide, kAgg>, BM_Ours<kScriptSide, kPlain>}},
      {"PgPlpgsql", {BM_Peer<kPl, kWhere>, BM_Peer<kPl, kAgg>, BM_Peer<kPl, kPlain>}},
      {"PgSqlFn", {BM_Peer<kSqlFn, kWhere>, BM_Peer<kSqlFn, kAgg>, BM_Peer<kSqlFn, kPlain>}},
  };
  bench::RegisterQuerySides(kNames, sides);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1000);
  std::atexit([] {
    if (gF == nullptr) return;
    if (gF->pgConn != nullptr) PQfinish(gF->pgConn);
    gF->pg.stop();
    if (gF->functions) gF->functions->Close();
    std::filesystem::remove_all(gF->dir);
  });
  Register();
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
