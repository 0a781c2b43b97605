// A whole collector answer read by the collector client, beside what a user
// would pick instead and beside the limit, interleaved in one run:
//   CollectorQuery   QueryAdsWithOptions of 10,000 records of about 1 KiB
//                    (no limit, all attributes) from a stand-in collector;
//   Postgres         the same 10,000 rows as text through libpq from a
//                    PostgreSQL started here on a private socket;
//   RawStream        the same frames read off the Tolvan stream without
//                    decoding (the limit).
// The stand-in sends ready-made frames, so every side measures its client.
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "rovel/record.h"
#include "standin_collector.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/collector/collector.h"
#include "velmarkit/collector/internal.h"
#include "velmarkit/tracehook/tracehook.h"

namespace {

constexpr int kRecords = 10000;

std::vector<std::shared_ptr<rovel::Rovel>> makeRecords() {
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; i++) {
    auto r = rovel::Rovel::New();
    r->InsertAttrString("MyType", "VelmarDB");
    r->InsertAttrString("Name", "db" + std::to_string(i) + "@node" + std::to_string(i % 97) + ".example.org");
    r->InsertAttrString("MyAddress", "<10.1." + std::to_string(i % 250) + ".7:9618?alias=node.example.org>");
    r->InsertAttrString("Machine", "node" + std::to_string(i % 97) + ".example.org");
    r->InsertAttr("Cpus", 8 + i % 56);
    r->InsertAttr("Memory", 16384 + i);
    r->InsertAttrString("State", i % 3 == 0 ? "Claimed" : "Unclaimed");
    r->InsertAttrString("Activity", "Idle");
    r->InsertAttr("UpdateSequenceNumber", i);
    r->InsertAttrString("Notes", std::string(760, static_cast<char>('a' + i % 26)));
    out.push_back(std::move(r));
  }
  return out;
}

// A PostgreSQL of its own: initdb and pg_ctl as the postgres account (the
// server refuses root), listening only on a Unix socket in its directory.
class Postgres {
 public:
  Postgres() {
    bin_ = capture("pg_config --bindir");
    dir_ = std::make_unique<base::TempDir>();
    ::chmod(dir_->path().c_str(), 0755);
    // Under root, the directory must belong to the postgres account before initdb runs, because
    // initdb creates the data directory inside it as that account. For any other user `as_` stays
    // empty and the commands run as the caller.
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) fail("no postgres account");
      if (::chown(dir_->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("chown");
      as_ = "runuser -u postgres -- ";
    }
    data_ = dir_->Join("data");
    run(as_ + bin_ + "/initdb -A trust -U postgres -D " + data_ + " >/dev/null");
    // The double quotes keep the server options one argument to pg_ctl; the single quotes inside
    // them survive for the shell that pg_ctl starts, so the empty listen_addresses still arrives
    // as a value. -w waits until the server is ready, which the connection below depends on.
    run(as_ + bin_ + "/pg_ctl -D " + data_ + " -l " + dir_->Join("log") +
        " -o \"-c listen_addresses='' -c unix_socket_directories='" + dir_->path() + "'\" -w start >/dev/null");
    // Set before connecting, so that a failed connection still shuts the server down through
    // `fail`.
    started_ = true;
    // libpq takes a host that begins with a slash as the directory of a Unix socket.
    conn_ = PQconnectdb(("host=" + dir_->path() + " dbname=postgres user=postgres").c_str());
    if (PQstatus(conn_) != CONNECTION_OK) fail(PQerrorMessage(conn_));
  }
  ~Postgres() { Stop(); }
  // May be called repeatedly: the connection and the flag are reset, so a later call from `main`,
  // the exit handler or the destructor does nothing.
  void Stop() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    if (started_) (void)std::system((as_ + bin_ + "/pg_ctl -D " + data_ + " -m fast -w stop >/dev/null").c_str());
    started_ = false;
  }
  PGconn* conn() { return conn_; }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) fail(PQerrorMessage(conn_));
    PQclear(r);
  }

 private:
  // std::exit does not unwind the stack, and inside the constructor the object is not yet
  // complete, so the destructor would not run; hence the explicit Stop.
  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "collector_query_bench: postgres: %s\n", why.c_str());
    Stop();
    std::exit(1);
  }
  void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) fail("failed: " + cmd);
  }
  // Trailing newlines and spaces are cut because the result is joined straight into a path. If the
  // command cannot be started the result is empty.
  static std::string capture(const char* cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd, "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::string bin_, as_, data_;
  std::unique_ptr<base::TempDir> dir_;
  bool started_ = false;
  PGconn* conn_ = nullptr;
};

struct World {
  std::unique_ptr<velmarkit::standins::StandInCollector> collector;
  std::shared_ptr<velmarkit::collector::Collector> client;
  std::unique_ptr<Postgres> pg;
  uint64_t answerBytes = 0;
};
// Never deleted, so the server is shut down by explicit Stop calls and not by the destructor.
World* world = nullptr;

void prepare() {
  world = new World;
  auto records = makeRecords();
  auto frames = velmarkit::standins::AnswerFrames(records);
  // Summed before the frames are moved into the collector; the total feeds the bytes per second of
  // both stream benchmarks.
  for (const auto& f : frames) world->answerBytes += f.first.size();
  world->collector = std::make_unique<velmarkit::standins::StandInCollector>();
  world->collector->SetRawAnswer(std::move(frames));
  world->client = velmarkit::collector::Collector::NewCollector(world->collector->Addr());
  world->pg = std::make_unique<Postgres>();
  world->pg->exec("CREATE TABLE ads (name text PRIMARY KEY, record text NOT NULL)");
  // One transaction around the inserts spares a commit for each row.
  world->pg->exec("BEGIN");
  for (const auto& r : records) {
    const char* params[2];
    std::string name = r->EvaluateAttrString("Name").value_or("");
    std::string text = r->String();
    params[0] = name.c_str();
    params[1] = text.c_str();
    // The null arrays leave the parameter types to the server and mark both values as text, so
    // they must be null-terminated. `name` and `text` own the bytes and have to outlive the call.
    PGresult* res = PQexecParams(world->pg->conn(), "INSERT INTO ads VALUES ($1, $2)", 2, nullptr, params, nullptr,
                                 nullptr, 0);
    PQclear(res);
  }
  world->pg->exec("COMMIT");
  // Has to follow the COMMIT, since VACUUM cannot run inside a transaction block.
  world->pg->exec("VACUUM ANALYZE ads");
  std::atexit([] {
    if (world && world->pg) world->pg->Stop();
  });
}

const base::ContextPtr kCtx = base::Context::Background();

void BM_CollectorQuery(benchmark::State& state) {
  velmarkit::collector::QueryOptions o;
  o.Limit = -1;
  o.Projection = {"*"};
  for (auto _ : state) {
    auto r = world->client->QueryAdsWithOptions(kCtx, "VelmarDB", "", &o);
    // An answer with a different record count stops the benchmark, so a partial transfer is not
    // reported as a fast one.
    if (!r || r->first.size() != kRecords) {
      state.SkipWithError(r ? "short answer" : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->first.back().get());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * world->answerBytes));
}

void BM_Postgres(benchmark::State& state) {
  for (auto _ : state) {
    // PQexec returns once the whole result is held in client memory, so the transfer of all rows
    // falls within the timed part. The loop over lengths only adds up sizes, without copying or
    // parsing the text.
    PGresult* r = PQexec(world->pg->conn(), "SELECT name, record FROM ads");
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != kRecords) {
      PQclear(r);
      state.SkipWithError("postgres query failed");
      return;
    }
    size_t n = 0;
    for (int i = 0; i < kRecords; i++) n += static_cast<size_t>(PQgetlength(r, i, 1));
    benchmark::DoNotOptimize(n);
    PQclear(r);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RawStream(benchmark::State& state) {
  // Built once outside the timed loop; dialling, sending the query and closing are repeated in
  // every iteration and count towards its time.
  auto query = velmarkit::collector::createQueryAd("VelmarDB", "", 0, std::nullopt, false).value();
  for (auto _ : state) {
    auto c = world->client->dialAndAuthenticate(kCtx, 74);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    auto st = (*c)->Stream();
    if (!velmarkit::collector::internal::sendQuery(kCtx, *st, *query)) {
      state.SkipWithError("send");
      return;
    }
    uint64_t bytes = 0;
    for (;;) {
      auto f = st->ReadFrame(kCtx);
      if (!f) {
        state.SkipWithError("read");
        return;
      }
      bytes += f->first.size();
      // The second member of the frame result ends the answer; the byte count includes that last
      // frame.
      if (f->second) break;
    }
    benchmark::DoNotOptimize(bytes);
    (void)(*c)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * world->answerBytes));
}

// Wall time is the measure here because much of each iteration is spent waiting for a peer,
// PostgreSQL being a separate process, and CPU time of the calling thread would leave that out.
BENCHMARK(BM_CollectorQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Postgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = bench::RunInterleaved(argc, argv, prepare);
  // Shuts the server down before returning; the exit handler's later call then finds nothing left
  // to stop.
  world->pg->Stop();
  return rc;
}
