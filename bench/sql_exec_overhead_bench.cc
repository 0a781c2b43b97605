// What the SQL executor adds over the protocol call it makes: 100,000 records of
// key, owner, cpus, mem, status and ts in an in-memory table, served by the
// protocol's server on TCP loopback in this process, read by
//   (a) a point SELECT by key (`SELECT * FROM jobs WHERE Key == "job-N"`), and
//   (b) a filtered scan whose condition holds for 5% of the records,
// each through `Exec` of a statement parsed once (prepared) and through
// `ExecString` (unprepared); interleaved in the same run, the bare wire-form row
// stream the executor sends, each row decoded into a record and kept (what a caller
// holding a result needs), and the executor's read alone, without rendering.
// `--records=N` loads another count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

namespace dbrpc = rovel::dbrpc;

size_t gRecords = 100'000;
std::shared_ptr<dbrpc::Client> gClient;
std::unique_ptr<repl::Executor> gExec;
std::vector<std::string> gPointSQL;
std::vector<std::unique_ptr<repl::Statement>> gPointStmt;
std::unique_ptr<repl::Statement> gScanStmt;
const char* kScanSQL = "SELECT * FROM jobs WHERE Status == \"held\"";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_exec_overhead_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string KeyOf(size_t i) { return "job-" + std::to_string(i); }

void Prepare() {
  auto cat = std::make_shared<dbrpc::MapCatalog>();
  auto db = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!db) Fail(db.error().message());
  cat->Add("jobs", *db);
  static const char* kOwners[] = {"alice", "bob", "carol", "dave"};
  for (size_t i = 0; i < gRecords; ++i) {
    const std::string k = KeyOf(i);
    const std::string text = "[ Key = \"" + k + "\"; Owner = \"" + kOwners[i % 4] + "\"; Cpus = " +
                             std::to_string(1 + i % 64) + "; Mem = " + std::to_string(1024 * (1 + i % 32)) +
                             "; Status = \"" + (i % 20 == 0 ? "held" : "running") + "\"; Ts = " +
                             std::to_string(1767225600 + i) + " ]";
    auto rec = rovel::parser::ParseRovel(text);
    if (!rec || !(*db)->Put(k, *rec)) Fail("loading " + k);
  }
  auto ops = std::make_shared<dbrpc::ReadOps>(
      cat, std::make_shared<dbrpc::InspectOps>(cat, std::make_shared<dbrpc::TxnOps>(cat)));
  static auto server = dbrpc::Server::New(cat, ops);
  static auto listener = bench::ServeLoopback(server);
  gClient = bench::DialLoopback(*server, listener->Addr());
  gExec = repl::NewExecutor(gClient);
  for (size_t i = 0; i < 1024; ++i) {
    gPointSQL.push_back("SELECT * FROM jobs WHERE Key == \"" + KeyOf((i * 7919) % gRecords) + "\"");
    auto s = repl::Parse(gPointSQL.back());
    if (!s) Fail(s.error().message());
    gPointStmt.push_back(std::move(*s));
  }
  auto s = repl::Parse(kScanSQL);
  if (!s) Fail(s.error().message());
  gScanStmt = std::move(*s);
}

size_t BareRead(std::string_view constraint) {
  size_t n = 0;
  std::vector<rovel::RovelPtr> kept;
  auto st = dbrpc::QueryRawWireStream(gClient, base::Context::Background(), "jobs", constraint, 0, false, {},
                                      [&](std::string_view row) {
                                        auto tree = rovel::wire::DecodeInline(row);
                                        if (!tree) Fail(tree.error().message());
                                        auto rec = rovel::Rovel::FromAST(std::move(*tree));
                                        kept.push_back(std::move(rec));
                                        ++n;
                                        return true;
                                      });
  if (!st) Fail(st.error().message());
  return n;
}

void BM_Point_Bare(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = (i++ % 1024 * 7919) % gRecords;
    if (BareRead("Key == \"" + KeyOf(k) + "\"") != 1) Fail("point read");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Point_ExecPrepared(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto r = gExec->Exec(*gPointStmt[i++ % 1024]);
    if (!r || r->Rows.size() != 1) Fail(r ? "point select" : r.error().message());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Point_ExecString(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto r = gExec->ExecString(gPointSQL[i++ % 1024]);
    if (!r || r->Rows.size() != 1) Fail(r ? "point select" : r.error().message());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Scan5_Bare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BareRead("Status == \"held\""));
}

void BM_Scan5_ExecPrepared(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gExec->Exec(*gScanStmt);
    if (!r || r->Rows.size() != gRecords / 20) Fail(r ? "scan" : r.error().message());
  }
}

// The executor's read alone, without rendering the rows.
void BM_Scan5_ReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gExec->queryAdsAsOf("jobs", "Status == \"held\"", 0, "");
    if (!r || r->size() != gRecords / 20) Fail(r ? "scan" : r.error().message());
  }
}

void BM_Scan5_ExecString(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gExec->ExecString(kScanSQL);
    if (!r || r->Rows.size() != gRecords / 20) Fail(r ? "scan" : r.error().message());
  }
}

BENCHMARK(BM_Point_Bare)->UseRealTime();
BENCHMARK(BM_Point_ExecPrepared)->UseRealTime();
BENCHMARK(BM_Point_ExecString)->UseRealTime();
BENCHMARK(BM_Scan5_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan5_ExecPrepared)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan5_ReadOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan5_ExecString)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 20);
  return bench::RunInterleaved(static_cast<int>(args.size()), args.data(), Prepare);
}
