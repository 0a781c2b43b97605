// A table copied out of a running server and back in over the database
// protocol on loopback TCP: Snapshot to a local file, then Restore of that
// file into another table. In the same run, interleaved: the table's own
// snapshot to a local file in-process and its restore from it (the limit the
// protocol can reach), and pg_dump -Fc / pg_restore of the same rows in
// PostgreSQL 15 on a private socket.
//
// Records of about 200 bytes. DBRPC_SNAPSHOT_RECORDS sets the count
// (default 10,000,000; the restore holds the whole table in memory while it
// checks the stream, so a smaller machine needs fewer).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/snapshot_client.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
using rovel::db::DB;

// Read once during static initialization, so the variable has to be in the environment before the
// process starts. atoll turns text without a leading number into 0.
const std::int64_t kRecords = [] {
  const char* n = std::getenv("DBRPC_SNAPSHOT_RECORDS");
  return n ? std::atoll(n) : 10'000'000;
}();
constexpr std::size_t kBatch = 4096;
const base::ContextPtr kCtx = base::Context::Background();

// Points into the object that gF->pg owns. Prepare sets it before calling start(), so the exit
// handler can stop a server whose setup failed halfway.
bench::PgServer* gPg = nullptr;  // stopped by the exit handler

// Leaves through std::exit, which runs the handler registered in main but does not unwind the
// callers' local objects.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbrpc_snapshot_bench: %s\n", what.c_str());
  std::exit(1);
}

// One generated record, the common source of RecordText and CopyLine, so the tables and PostgreSQL
// are loaded with the same values.
struct Row {
  std::string key, owner, cmd, args;
  std::int64_t cluster = 0, proc = 0, memory = 0;
};

// About 200 bytes of record text: short attributes that repeat across
// records and a short argument list of its own.
Row MakeRow(std::int64_t i) {
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  static const char* words[] = {"--input", "--output", "data", "run", "--seed", "sample"};
  // The state depends on i alone, so every run generates the same rows. The calls to next() below
  // share this state: adding or reordering one changes all the values drawn after it.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(i) * 0xbf58476d1ce4e5b9ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  Row r;
  char key[48];
  std::snprintf(key, sizeof key, "%lld.submit01.example.org", static_cast<long long>(i));
  r.key = key;
  r.owner = owners[next() % 6];
  r.cmd = "/home/" + r.owner + "/bin/run_" + std::to_string(next() % 50) + ".sh";
  // A hundred consecutive records share a cluster: i = 1234567 gives cluster 12345 and proc 67.
  r.cluster = i / 100;
  r.proc = i % 100;
  // Ranges from 512 to 8703.
  r.memory = static_cast<std::int64_t>(512 + next() % 8192);
  // Stops at the first length of 40 or more. A round adds 5 to 12 characters, so the result has 40
  // to 51, including the trailing space.
  while (r.args.size() < 40) {
    r.args += words[next() % 6];
    r.args += std::to_string(next() % 1000);
    r.args += ' ';
  }
  return r;
}

// Nothing is escaped here: MakeRow produces no quotes or backslashes. The key is left out because
// it travels beside the parsed record in the batch.
std::string RecordText(const Row& r) {
  return "[ Owner = \"" + r.owner + "\"; Cmd = \"" + r.cmd + "\"; ClusterId = " + std::to_string(r.cluster) +
         "; ProcId = " + std::to_string(r.proc) + "; RequestMemory = " + std::to_string(r.memory) +
         "; Args = \"" + r.args + "\" ]";
}

// The fields must keep the column order of the CREATE TABLE in Prepare. Tabs and newlines act as
// separators, and MakeRow puts none inside a value.
std::string CopyLine(const Row& r) {
  return r.key + "\t" + r.owner + "\t" + r.cmd + "\t" + std::to_string(r.cluster) + "\t" +
         std::to_string(r.proc) + "\t" + std::to_string(r.memory) + "\t" + r.args + "\n";
}

std::shared_ptr<DB> OpenTable(const std::string& dir) {
  rovel::db::TableConfig c;
  c.Dir = dir;
  auto db = DB::OpenConfig(std::move(c));
  if (!db) Fail("open table: " + db.error().message());
  return *db;
}

// Both snapshots read src, while the protocol restores into dst and the in-process restore into
// local. The source is never overwritten, and each restore can be counted on its own.
struct Fixture {
  base::TempDir tmp;
  std::shared_ptr<DB> src, dst, local;
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<dbrpc::Client> client;
  std::string rpcFile, localFile, pgDump;
  // Keys plus record text as generated, not the size of any snapshot file.
  std::int64_t textBytes = 0;
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
};
Fixture* gF = nullptr;  // lives to the end of the process; removed by the exit handler

void Prepare() {
  auto* f = new Fixture;
  gF = f;
  if (f->tmp.path().empty()) Fail("no temporary directory");
  f->src = OpenTable(f->tmp.path() + "/src");
  f->dst = OpenTable(f->tmp.path() + "/dst");
  f->local = OpenTable(f->tmp.path() + "/local");
  f->rpcFile = f->tmp.path() + "/rpc.snap";
  f->localFile = f->tmp.path() + "/local.snap";
  f->pg = std::make_unique<bench::PgServer>("dbrpc_snapshot_bench");
  gPg = f->pg.get();
  // A failure here is not fatal: pgOK stays false, no COPY text is built, and only the PostgreSQL
  // benchmark is skipped.
  f->pgOK = f->pg->start() && f->pg->exec("CREATE TABLE jobs(key text PRIMARY KEY, owner text, cmd text, "
                                          "cluster bigint, proc bigint, memory bigint, args text)");
  std::vector<rovel::collections::AdUpdate> batch;
  std::string copy;
  for (std::int64_t i = 0; i < kRecords; i++) {
    Row r = MakeRow(i);
    const std::string text = RecordText(r);
    f->textBytes += static_cast<std::int64_t>(r.key.size() + text.size());
    auto tree = rovel::parser::ParseRovel(text);
    if (!tree) Fail("generated record does not parse");
    batch.push_back({r.key, *tree});
    if (f->pgOK) copy += CopyLine(r);
    // The second condition flushes the short last batch: 10,000,000 records make 2,441 full
    // batches and one of 1,664. Flushing also keeps the COPY text down to one batch at a time.
    if (batch.size() == kBatch || i + 1 == kRecords) {
      if (!f->src->store().Update(batch)) Fail("store write failed");
      batch.clear();
      if (f->pgOK && !f->pg->copy("jobs", copy)) f->pgOK = false;
      copy.clear();
    }
  }
  if (f->pgOK) {
    f->pg->exec("VACUUM ANALYZE jobs");
    f->pgDump = f->tmp.path() + "/jobs.dump";
    // The server's user writes the dump: the directory is handed to it.
    if (!f->pg->runAs().empty()) std::system(("chmod 777 " + f->tmp.path()).c_str());
  }
  // RpcSnapshot and RpcRestore address the tables by these names.
  f->cat->Add("src", f->src);
  f->cat->Add("dst", f->dst);
  f->server = dbrpc::Server::New(f->cat);
  // Port 0 lets the system pick a free port, so the client below has to ask the listener for its
  // address.
  auto ln = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!ln) Fail("listen: " + ln.error().message());
  f->ln = std::move(*ln);
  // Accepts until Accept fails, with one thread per connection. The threads are detached and hold
  // a bare f, which stays valid because the fixture is never deleted. Each serving thread keeps
  // its own reference to its connection.
  std::thread([f] {
    for (;;) {
      auto c = f->ln->Accept();
      if (!c) return;
      std::shared_ptr<tolvan::stream::NetConn> conn = std::move(*c);
      std::thread([f, conn] {
        dbrpc::ServeOptions o;
        o.Privileged = true;
        (void)f->server->ServeConnOpts(dbrpc::NewStreamConn(conn), o);
      }).detach();
    }
  }).detach();
  // The listener is already open, so this can connect even before the accept thread first runs.
  auto c = tolvan::stream::Dial(kCtx, f->ln->Addr(), 2s);
  if (!c) Fail("dial: " + c.error().message());
  f->client = dbrpc::Client::NewClient(dbrpc::NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c))),
                                       {dbrpc::Client::WithPeerSessionAttrs(f->server->SessionAttrs())});
}

// Counts the table's text once per iteration, whether the iteration only writes a snapshot or also
// restores it. With 2 GB of text, a 4 s iteration reports 500 MB/s in either case.
void Rates(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * gF->textBytes);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void RpcSnapshot() {
  std::ofstream out(gF->rpcFile, std::ios::binary | std::ios::trunc);
  if (auto st = dbrpc::SnapshotTable(gF->client, kCtx, "src", out); !st) Fail("snapshot: " + st.error().message());
  // Closing flushes the last buffered bytes and can itself fail, so the stream is tested after the
  // close, not before it.
  out.close();
  if (!out) Fail("snapshot file write failed");
}

// Reads the file RpcSnapshot wrote, so that has to have run first.
void RpcRestore() {
  std::ifstream in(gF->rpcFile, std::ios::binary);
  if (auto st = dbrpc::RestoreTable(gF->client, kCtx, "dst", in); !st) Fail("restore: " + st.error().message());
}

void LocalSnapshot() {
  std::ofstream out(gF->localFile, std::ios::binary | std::ios::trunc);
  if (auto st = gF->src->Snapshot(out); !st) Fail("local snapshot: " + st.error().message());
  out.close();
  if (!out) Fail("local snapshot file write failed");
}

// Needs the file from LocalSnapshot and loads it into local, leaving src as it was for the other
// benchmarks.
void LocalRestore() {
  std::ifstream in(gF->localFile, std::ios::binary);
  if (auto st = gF->local->Restore(in); !st) Fail("local restore: " + st.error().message());
}

void BM_ProtocolSnapshotRestore(benchmark::State& state) {
  for (auto _ : state) {
    RpcSnapshot();
    RpcRestore();
  }
  // Compared after the loop, so the check adds nothing to the measured time.
  if (gF->dst->Len() != kRecords) Fail("protocol restore lost records");
  Rates(state);
}

// The snapshot half alone; set against the combined benchmark, it shows how much of the time the
// restore takes.
void BM_ProtocolSnapshot(benchmark::State& state) {
  for (auto _ : state) RpcSnapshot();
  Rates(state);
}

void BM_LocalSnapshotRestore(benchmark::State& state) {
  for (auto _ : state) {
    LocalSnapshot();
    LocalRestore();
  }
  if (gF->local->Len() != kRecords) Fail("local restore lost records");
  Rates(state);
}

void BM_LocalSnapshot(benchmark::State& state) {
  for (auto _ : state) LocalSnapshot();
  Rates(state);
}

void BM_PgDumpRestore(benchmark::State& state) {
  if (!gF->pgOK) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  for (auto _ : state) {
    // Creating the empty target database is kept out of the timing; only the dump and the restore
    // are measured.
    state.PauseTiming();
    if (!gF->pg->recreateDatabase("restored")) Fail("createdb failed");
    state.ResumeTiming();
    if (!gF->pg->dumpTable("jobs", gF->pgDump)) Fail("pg_dump failed");
    // Several jobs, as a user restoring in a hurry would ask for.
    if (!gF->pg->restoreInto("restored", gF->pgDump, 4)) Fail("pg_restore failed");
  }
  Rates(state);
}

// An iteration handles the whole table, so one is enough. Real time is used because much of the
// work runs on server threads or in other processes, which the benchmark thread's CPU time would
// not include.
BENCHMARK(BM_ProtocolSnapshotRestore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSnapshotRestore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgDumpRestore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProtocolSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Registered before Prepare can run, and called both when main returns and on std::exit. The
  // null checks cover an exit before Prepare has set the pointers.
  std::atexit([] {
    if (gPg) gPg->stop();
    if (gF) {
      // The tables first, then their directory.
      (void)gF->client->Close();
      gF->server->Close();
      std::string dir = gF->tmp.path();
      if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
  });
  // The benchmarks use gF without a null check, so Prepare must have finished before the first of
  // them starts.
  return bench::RunInterleaved(argc, argv, [] { Prepare(); });
}
