// History import: a stand-in jobqd on loopback serves N job-history records
// of about 1.5 KB (newest first, over the remote history query) and the
// importer appends each to an archive table of a velmardb protocol server
// on loopback, one durable append per record, as a first import. Beside it
// in the same run: PostgreSQL 15 (started here on a private socket) taking
// the same records as prepared single-row INSERTs, each its own committed
// transaction, into a table indexed on GlobalJobId and JobqdName; and the
// limit, one loopback round trip of the record plus one durable append
// (a write into a file allocated ahead, and fdatasync) per record. Repetitions are interleaved.
//
//   history_import_bench [--records=N]   (default 1,000,000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "dbrpc_loopback.h"
#include "historyimport/importer.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "plugins/runloop/log.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "served_catalog.h"
#include "standin_jobqd.h"

namespace {

namespace fs = std::filesystem;
const base::ContextPtr kCtx = base::Context::Background();
size_t gRecords = 1'000'000;
constexpr const char* kJobqd = "submit01.example.org";

std::shared_ptr<rovel::Rovel> record(std::int64_t i) {
  auto r = jobqd_standin::HistoryRecord(kJobqd, i, 0, 1700000000 + i);
  r->InsertAttrString("Iwd", "/home/alice/runs/" + std::to_string(i % 1000));
  r->InsertAttrString("Args", std::string(1300, static_cast<char>('a' + i % 26)));
  r->InsertAttr("RequestMemory", 2048);
  r->InsertAttr("RemoteWallClockTime", 3600 + i % 100);
  return r;
}

// ---- velmardb ----

struct Ours {
  std::string dir = bench::TempDir("history_import_bench");
  std::shared_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<rovel::dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::unique_ptr<jobqd_standin::StandInJobqd> jobqd;
  std::string err;
  Ours() {
    cat = bench::OpenCatalogIn(dir, &err);
    if (!cat) return;
    server = bench::ComposedServer(cat);
    ln = bench::ServeLoopback(server);
    jobqd_standin::Options o;
    o.generate = record;
    o.generated = static_cast<std::int64_t>(gRecords);
    jobqd = std::make_unique<jobqd_standin::StandInJobqd>(o);
  }
};
Ours& ours() {
  static Ours* o = new Ours;
  return *o;
}

struct oneJobqd : historyimport::Discovery {
  base::Result<std::vector<historyimport::JobqdRef>> Jobqds(const base::ContextPtr&, std::string_view,
                                                            std::string_view) override {
    return std::vector<historyimport::JobqdRef>{{kJobqd, ours().jobqd->Addr()}};
  }
};

void BM_Importer(benchmark::State& state) {
  if (!ours().cat) return state.SkipWithError(ours().err.c_str());
  static int rep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int r = rep++;
    auto client = bench::DialLoopback(*ours().server, ours().ln->Addr());
    historyimport::DBWriter w(client);
    auto cur = historyimport::FileCursors::New(ours().dir + "/cursors-" + std::to_string(r) + ".json");
    oneJobqd disc;
    historyimport::JobqdHistorySource src;
    src.WriteTimeout = std::chrono::hours(24);
    plugins::Logger quiet(stderr, plugins::Level::Warn);
    historyimport::Importer imp;
    imp.Disc = &disc;
    imp.Src = &src;
    imp.W = &w;
    imp.Cur = cur->get();
    imp.Log = &quiet;
    historyimport::Job job;
    job.Name = "bench";
    job.Source = "history";
    job.Table = "history_" + std::to_string(r);
    state.ResumeTiming();
    auto [stats, st] = imp.RunJob(kCtx, job);
    state.PauseTiming();
    (void)client->Close();
    state.ResumeTiming();
    if (!st || stats.Imported != static_cast<std::int64_t>(gRecords)) {
      return state.SkipWithError(st ? "short import" : st.error().message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gRecords));
}

// ---- PostgreSQL ----

struct Pg {
  bench::PgServer server{"history_import_bench"};
  PGconn* conn = nullptr;
  bool ok = false;
  Pg() {
    ok = server.start();
    if (!ok) return;
    conn = PQconnectdb(server.connInfo().c_str());
    ok = PQstatus(conn) == CONNECTION_OK;
  }
  bool exec(const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return good;
  }
};
Pg& pg() {
  static Pg* p = new Pg;
  return *p;
}

void BM_PostgresInsert(benchmark::State& state) {
  if (!pg().ok) return state.SkipWithError("PostgreSQL unavailable");
  static int rep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string t = "history_" + std::to_string(rep++);
    bool ok = pg().exec("CREATE TABLE " + t + " (global_job_id text, jobqd_name text, ad text)") &&
              pg().exec("CREATE INDEX ON " + t + " (global_job_id)") &&
              pg().exec("CREATE INDEX ON " + t + " (jobqd_name)");
    PGresult* pr = PQprepare(pg().conn, t.c_str(),
                             ("INSERT INTO " + t + " (global_job_id, jobqd_name, ad) VALUES ($1, $2, $3)").c_str(), 3,
                             nullptr);
    ok = ok && PQresultStatus(pr) == PGRES_COMMAND_OK;
    PQclear(pr);
    if (!ok) return state.SkipWithError("setup failed");
    state.ResumeTiming();
    // The records come the same way: from the jobqd, as text, newest first.
    for (std::int64_t i = static_cast<std::int64_t>(gRecords); i >= 1; i--) {
      auto r = record(i);
      const std::string id = r->EvaluateAttrString("GlobalJobId").value_or("");
      const std::string text = rovel::MarshalOld(*r).value_or("");
      const char* vals[3] = {id.c_str(), kJobqd, text.c_str()};
      PGresult* res = PQexecPrepared(pg().conn, t.c_str(), 3, vals, nullptr, nullptr, 0);
      const bool good = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!good) return state.SkipWithError("insert failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gRecords));
}

// ---- The limit: a loopback round trip and a durable append per record ----

void BM_Limit(benchmark::State& state) {
  if (!ours().cat) return state.SkipWithError(ours().err.c_str());
  const std::string text = rovel::MarshalOld(*record(1)).value_or("");
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!l) return state.SkipWithError("listen");
  std::thread echo([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    std::string buf(text.size(), '\0');
    const char ack = 1;
    while ((*c)->ReadFull(buf.data(), buf.size()) && (*c)->Write(&ack, 1)) {
    }
  });
  auto conn = tolvan::stream::Dial(kCtx, (*l)->Addr(), std::chrono::seconds(2));
  if (!conn) return state.SkipWithError("dial");
  const std::string path = ours().dir + "/limit.log";
  // The log is allocated ahead, as a store's segments are, so that a sync
  // writes the data and not the file's growing size too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char ack = 0;
  bool ok = fd >= 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(text.size() * gRecords)) == 0 && ::fsync(fd) == 0;
  for (auto _ : state) {
    for (size_t i = 0; ok && i < gRecords; i++) {
      ok = (*conn)->Write(text.data(), text.size()) && (*conn)->ReadFull(&ack, 1) &&
           ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(i * text.size())) ==
               static_cast<ssize_t>(text.size()) &&
           ::fdatasync(fd) == 0;
    }
  }
  if (fd >= 0) ::close(fd);
  (void)(*conn)->Close();
  echo.join();
  (*l)->Close();
  if (!ok) return state.SkipWithError("round trip or append failed");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gRecords));
}

BENCHMARK(BM_Importer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresInsert)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Limit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1);
  const int rc = bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), [] {
    (void)ours();
    (void)pg();
  });
  pg().server.stop();
  fs::remove_all(ours().dir);
  return rc;
}
