// The exporter plug-ins under the real velmardb, beside what each one stands
// in for. A table of job records of about 1 KB is exported from scratch (the
// snapshot), then live changes (updates of existing records, written in
// transactions of 1,000 through one connection) follow:
//
//  - dropbox_frames: velmardb-plugin-dropbox writing framed batches (wire
//    records), started by the server for an exporter made with `create`;
//  - dropbox_tar: the same writing gzip-compressed tar batches;
//  - kafka: velmardb-plugin-kafka producing to librdkafka's mock cluster in
//    this process (a fresh cluster each time);
//  - kafka_bare: a bare librdkafka producer with the plug-in's settings
//    (acks=all, idempotence, snappy) on a fresh mock cluster, producing the
//    same keys and record texts;
//  - frame_writer: the frame writer alone, the same wire records into batch
//    files of 2,000 records, each synced;
//  - postgres: PostgreSQL 15 with wal_level=logical, the same changes (COPY
//    into a temporary table, one UPDATE per transaction) streamed by
//    pg_recvlogical (test_decoding) into a file it syncs every second.
//
// A plug-in's snapshot runs from the moment its process is seen to the
// stored state counting every record; its live changes from the first write
// to the stored state counting them all (the writer's own time is part of
// both sides' figures). Flags: --records=N (default 1,000,000), --changes=M
// (default 100,000), --rounds=R (default 5; the sides' order is shuffled in
// each), --sides=a,b (default all; PostgreSQL is loaded only when it runs). Prints each round, then medians, rates and the ratios of the goals.
// Everything lives under TMPDIR (or /tmp); every process started is stopped
// on the way out.
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "job_filler.h"
#include "pg_server.h"
#include "plugins/archivedropbox/session.h"
#include "plugins/dropboxframe/frame.h"
#include "plugins/kafkasync/session.h"
#include "plugins/kafkasync/testing_mock.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "server/standin_support.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
using velmardb_home::PidsOf;

const base::ContextPtr kCtx = base::Context::Background();
std::size_t gRecords = 1'000'000;
std::size_t gChanges = 100'000;
std::size_t gRounds = 5;
constexpr std::size_t kTxRecords = 1000;
constexpr std::size_t kBatchRecords = 2000;  // the drop box's default roll count

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "exporters_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string KeyOf(std::size_t i) {
  char b[48];
  std::snprintf(b, sizeof b, "job%09zu.submit01.example.org", i);
  return b;
}

// Letters that make a record about 1 KB; compress like real arguments do,
// somewhat.
const std::string& Filler() {
  static const std::string f = bench::JobFiller(900);
  return f;
}

// The record of key i at version v, in the old line syntax.
std::string RecordText(std::size_t i, std::size_t v) {
  return "GlobalJobId = \"" + KeyOf(i) + "\"\nQDate = " + std::to_string(1700000000 + i) +
         "\nV = " + std::to_string(v) + "\nOwner = \"alice\"\nCmd = \"/bin/sleep\"\nArgs = \"" + Filler() + "\"";
}

// ---- velmardb ----

struct Velmar {
  base::TempDir tmp;
  std::unique_ptr<velmardb_home::Home> home;
  velmardb_home::Process proc;
  std::string addr;
  std::shared_ptr<dbrpc::Client> client;
  std::size_t version = 0;  // of the records' last live change

  void start() {
    if (::chmod(tmp.path().c_str(), 0755) != 0) Fail("chmod");
    home = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp.path());
    if (::chmod(home->logDir().c_str(), 01777) != 0) Fail("chmod log");
    const std::string op = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    home->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
                    "FS_ROOT_TO_VELMAR = false\n"
                    "ALLOW_READ = " + op + "\n" + "ALLOW_WRITE = " + op + "\n" +
                    "ALLOW_ADMINISTRATOR = " + op + "\n" +
                    "ALLOW_DAEMON = " + op + ", velmar@parent/127.0.0.1\n" +
                    "VELMARDB_EXPORTER_USER = nobody\n"
                    "VELMARDB_EXPORTER_DROPBOX_USER = nobody\n"
                    "VELMARDB_EXPORTER_DROPBOX_BINARY = " + server::testing::readableCopy(DROPBOX_PLUGIN) + "\n" +
                    "VELMARDB_EXPORTER_KAFKA_BINARY = " + server::testing::readableCopy(KAFKA_PLUGIN) + "\n" +
                    "VELMARDB_EXPORTER_POLL_SECONDS = 1\n"
                    "VELMARDB_EXPORTER_LIVENESS_SECONDS = 600\n");
    proc = home->start();
    addr = home->waitAddress(proc, 120s);
    if (addr.empty()) Fail("velmardb did not start:\n" + home->out() + home->log());
    auto c = velmardb_home::Connect(addr, "", {"FS"});
    if (!c) Fail("connect: " + c.error().message());
    client = *c;
    if (auto st = dbrpc::CreateTable(client, kCtx, "jobs"); !st) Fail("create table: " + st.error().message());
  }

  // Writes records [0, n) at version v in transactions of kTxRecords.
  void write(std::size_t n, std::size_t v) {
    for (std::size_t from = 0; from < n; from += kTxRecords) {
      std::vector<dbrpc::AdKV> ads;
      for (std::size_t i = from; i < std::min(n, from + kTxRecords); ++i) ads.push_back({KeyOf(i), RecordText(i, v)});
      auto tx = dbrpc::BeginTable(client, kCtx, "jobs");
      if (!tx) Fail("begin: " + tx.error().message());
      auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 64);
      if (err || !rejects.empty()) Fail("write: " + (err ? err->message() : rejects.front().Err));
      if (auto st = tx->Commit(kCtx); !st) Fail("commit: " + st.error().message());
    }
  }

  // The exporter's delivered count from its stored state; 0 before any.
  std::uint64_t delivered(const std::string& name) {
    auto got = dbrpc::GetExporterState(client, kCtx, name);
    if (!got || !got->Found || got->State.empty()) return 0;
    auto st = archivedropbox::decodeState(got->State);  // both kinds carry status.docsIndexed
    return st ? st->Status.docsIndexed : 0;
  }

  int plugin(const std::string& program, std::vector<std::string> args) {
    auto p = velmardb_home::Spawn(program, std::move(args),
                                  velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home->configPath()}),
                                  tmp.path() + "/plugin-out");
    return velmardb_home::ExitCode(p.wait(120s));
  }
};

struct Figures {
  double snapshot = 0;  // seconds for the records
  double live = 0;      // seconds for the changes
};

// Runs one exporter made by create: its snapshot, then the live changes;
// drops it and waits for its program to end.
Figures RunExporter(Velmar& v, const std::string& program, const std::string& processName, const std::string& name,
                    std::vector<std::string> createArgs) {
  std::vector<std::string> args = {processName, "create", "-addr", v.addr, "-name", name, "-table", "jobs"};
  args.insert(args.end(), createArgs.begin(), createArgs.end());
  if (v.plugin(program, args) != 0) Fail(name + ": create failed:\n" + velmardb_home::ReadText(v.tmp.path() + "/plugin-out"));
  Figures f;
  if (!velmardb_home::WaitFor([&] { return !PidsOf(processName).empty(); }, 120s, 1ms))
    Fail(name + ": the program did not start:\n" + v.home->log());
  const auto t0 = Clock::now();
  if (!velmardb_home::WaitFor([&] { return v.delivered(name) >= gRecords; }, 3600s, 5ms))
    Fail(name + ": snapshot not delivered:\n" + v.home->log());
  f.snapshot = Seconds(Clock::now() - t0);
  const auto t1 = Clock::now();
  v.write(gChanges, ++v.version);
  if (!velmardb_home::WaitFor([&] { return v.delivered(name) >= gRecords + gChanges; }, 3600s, 5ms))
    Fail(name + ": changes not delivered:\n" + v.home->log());
  f.live = Seconds(Clock::now() - t1);
  if (auto st = dbrpc::DropExporter(v.client, kCtx, name); !st) Fail("drop exporter: " + st.error().message());
  if (!velmardb_home::WaitFor([&] { return PidsOf(processName).empty(); }, 120s, 10ms)) Fail(name + ": did not stop");
  return f;
}

// ---- Kafka ----

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) static_cast<std::atomic<bool>*>(opaque)->store(true);
}

// Produces keys [0, n) at version v through an idempotent producer; the
// time to the last acknowledgement.
double BareProduce(rd_kafka_t* rk, std::size_t n, std::size_t v) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = KeyOf(i);
    const std::string value = RecordText(i, v);
    while (true) {
      const rd_kafka_resp_err_t err =
          rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("orders"), RD_KAFKA_V_PARTITION(0),
                            RD_KAFKA_V_KEY(key.data(), key.size()), RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) Fail(std::string("produce: ") + rd_kafka_err2str(err));
      rd_kafka_poll(rk, 10);
    }
    rd_kafka_poll(rk, 0);
  }
  if (rd_kafka_flush(rk, 600000) != RD_KAFKA_RESP_ERR_NO_ERROR) Fail("flush");
  return Seconds(Clock::now() - t0);
}

Figures RunBareProducer() {
  kafkasync::mockCluster mc;
  if (rd_kafka_mock_topic_create(mc.cluster(), "orders", 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) Fail("mock topic");
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::atomic<bool> failed{false};
  for (auto [k, val] : std::initializer_list<std::pair<const char*, std::string>>{
           {"bootstrap.servers", mc.bootstraps()},
           {"acks", "all"},
           {"compression.codec", "snappy"},
           {"enable.idempotence", "true"},
           {"log_level", "0"}}) {
    if (rd_kafka_conf_set(conf, k, val.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) Fail(err);
  }
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_opaque(conf, &failed);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) Fail(err);
  Figures f;
  f.snapshot = BareProduce(rk, gRecords, 0);
  f.live = BareProduce(rk, gChanges, 1);
  rd_kafka_destroy(rk);
  if (failed) Fail("bare producer: a delivery failed");
  return f;
}

Figures RunKafkaPlugin(Velmar& v, int round) {
  kafkasync::mockCluster mc;
  if (rd_kafka_mock_topic_create(mc.cluster(), "orders", 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) Fail("mock topic");
  return RunExporter(v, KAFKA_PLUGIN, "velmardb-plugin-kafka", "kafka" + std::to_string(round),
                     {"-brokers", mc.bootstraps(), "-topic", "orders", "-no-manage-topic"});
}

// ---- the frame writer alone ----

Figures RunFrameWriter(const std::string& dir, const std::vector<std::string>& wire) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::size_t seq = 0;
  auto batches = [&](std::size_t n) {
    const auto t0 = Clock::now();
    for (std::size_t from = 0; from < n; from += kBatchRecords) {
      const std::string path = dir + "/batch-" + std::to_string(++seq) + ".zuvf";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) Fail("open " + path);
      auto w = dropboxframe::Writer::New(
          [fd](std::string_view b) -> base::Status {
            while (!b.empty()) {
              const ssize_t k = ::write(fd, b.data(), b.size());
              if (k <= 0) return std::unexpected(base::Error::New("write"));
              b.remove_prefix(static_cast<std::size_t>(k));
            }
            return {};
          },
          0);
      if (!w) Fail("frame writer");
      for (std::size_t i = from; i < std::min(n, from + kBatchRecords); ++i) {
        if (!w->Write(wire[i % wire.size()])) Fail("frame write");
      }
      if (!w->Flush() || ::fsync(fd) != 0 || ::close(fd) != 0) Fail("frame flush");
      const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (d < 0 || ::fsync(d) != 0) Fail("sync dir");
      ::close(d);
    }
    return Seconds(Clock::now() - t0);
  };
  Figures f;
  f.snapshot = batches(gRecords);
  f.live = batches(gChanges);
  fs::remove_all(dir);
  return f;
}

// ---- PostgreSQL ----

struct Postgres {
  bench::PgServer pg{"exporters_bench"};
  std::size_t version = 0;

  void start() {
    if (!pg.start(0, "-c wal_level=logical -c max_replication_slots=8 -c max_wal_senders=8")) Fail("postgres");
    if (!pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, body text NOT NULL)") ||
        !pg.exec("CREATE UNLOGGED TABLE staged (key text, body text)"))
      Fail("postgres tables");
    for (std::size_t from = 0; from < gRecords; from += 10000) {
      std::string lines;
      for (std::size_t i = from; i < std::min(gRecords, from + 10000); ++i) {
        lines += KeyOf(i) + "\t" + bench::PgCopyEscape(RecordText(i, 0)) + "\n";
      }
      if (!pg.copy("jobs", lines)) Fail("postgres load");
    }
    if (!pg.exec("VACUUM ANALYZE jobs")) Fail("vacuum");
  }

  // Updates [0, n) to a new version, kTxRecords to a transaction.
  void write(std::size_t n) {
    ++version;
    for (std::size_t from = 0; from < n; from += kTxRecords) {
      std::string lines;
      for (std::size_t i = from; i < std::min(n, from + kTxRecords); ++i) {
        lines += KeyOf(i) + "\t" + bench::PgCopyEscape(RecordText(i, version)) + "\n";
      }
      if (!pg.exec("BEGIN") || !pg.copy("staged", lines) ||
          !pg.exec("UPDATE jobs SET body = staged.body FROM staged WHERE jobs.key = staged.key") ||
          !pg.exec("TRUNCATE staged") || !pg.exec("COMMIT"))
        Fail("postgres write");
    }
  }

  // pg_recvlogical follows a new slot into a file; the time from the first
  // change written to the last one in the file.
  double live(int round) {
    const std::string slot = "bench" + std::to_string(round);
    const std::string file = pg.dir() + "/" + slot + ".out";
    const std::string conn = "-d 'host=" + pg.dir() + " user=postgres dbname=postgres'";
    if (std::system((pg.runAs() + pg.bin() + "/pg_recvlogical " + conn + " --slot " + slot +
                     " --create-slot -P test_decoding >/dev/null 2>&1")
                        .c_str()) != 0)
      Fail("create slot");
    const std::string cmd = pg.runAs() + pg.bin() + "/pg_recvlogical " + conn + " --slot " + slot + " --start --no-loop -F 1 -f " +
                            file + " -P test_decoding";
    velmardb_home::Process recv =
        velmardb_home::Spawn("/bin/sh", {"sh", "-c", "exec " + cmd}, velmardb_home::ChildEnv({}), pg.dir() + "/recv.log");
    // Wait for the stream to run: the file appears once it has started.
    if (!velmardb_home::WaitFor([&] { return fs::exists(file); }, 60s, 5ms)) Fail("pg_recvlogical did not start");
    const auto t0 = Clock::now();
    write(gChanges);
    std::size_t seen = 0;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) Fail("open " + file);
    std::string tail;  // a line not yet ended
    std::vector<char> buf(1 << 20);
    const bool done = velmardb_home::WaitFor(
        [&] {
          ssize_t k;
          while ((k = ::read(fd, buf.data(), buf.size())) > 0) {
            tail.append(buf.data(), static_cast<std::size_t>(k));
            std::size_t start = 0;
            for (std::size_t nl; (nl = tail.find('\n', start)) != std::string::npos; start = nl + 1) {
              if (std::string_view(tail).substr(start, nl - start).find(": UPDATE:") != std::string_view::npos) ++seen;
            }
            tail.erase(0, start);
          }
          return seen >= gChanges;
        },
        3600s, 2ms);
    const double took = Seconds(Clock::now() - t0);
    ::close(fd);
    if (!done) Fail("pg_recvlogical delivered " + std::to_string(seen) + " of the changes");
    // Ending its connection ends pg_recvlogical (it does not loop).
    pg.exec("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = '" + slot + "'");
    if (!recv.wait(60s)) recv.kill();
    pg.exec("SELECT pg_drop_replication_slot('" + slot + "')");
    fs::remove(file);
    return took;
  }
};

// ---- the report ----

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string LoadAvg() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

std::size_t Flag(int argc, char** argv, const char* name, std::size_t def) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0) return std::max<std::size_t>(1, std::strtoull(argv[i] + n, nullptr, 10));
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  gRecords = Flag(argc, argv, "--records=", gRecords);
  gChanges = Flag(argc, argv, "--changes=", gChanges);
  gRounds = Flag(argc, argv, "--rounds=", gRounds);
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("exporters_bench: %zu records of about 1 KB, %zu live changes, %zu rounds\n", gRecords, gChanges,
              gRounds);

  // The wire records the frame writer writes: the same records, encoded as
  // the drop box renders them.
  std::vector<std::string> wire;
  for (std::size_t i = 0; i < std::min<std::size_t>(gRecords, 1000); ++i) {
    auto tree = rovel::parser::ParseRovel("[" + [&] {
      std::string t = RecordText(i, 0);
      std::replace(t.begin(), t.end(), '\n', ';');
      return t;
    }() + "]");
    if (!tree) Fail("record text");
    std::string out;
    if (!rovel::wire::EncodeInline(out, tree->get())) Fail("wire encode");
    wire.push_back(std::move(out));
  }

  Velmar v;
  v.start();
  {
    const auto t0 = Clock::now();
    v.write(gRecords, 0);
    std::printf("velmardb: loaded in %.1f s\n", Seconds(Clock::now() - t0));
  }
  std::vector<std::string> sides = {"dropbox_frames", "dropbox_tar", "kafka", "kafka_bare", "frame_writer",
                                    "postgres"};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sides=", 8) != 0) continue;
    std::vector<std::string> picked;
    std::string list = argv[i] + 8;
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      const std::string side = list.substr(at, comma - at);
      if (std::find(sides.begin(), sides.end(), side) == sides.end()) Fail("unknown side " + side);
      picked.push_back(side);
      at = comma + 1;
    }
    sides = picked;
  }
  const bool withPostgres = std::find(sides.begin(), sides.end(), "postgres") != sides.end();
  Postgres pg;
  if (withPostgres) {
    const auto t0 = Clock::now();
    pg.start();
    std::printf("postgres: loaded in %.1f s\n", Seconds(Clock::now() - t0));
  }
  const std::string scratch = v.tmp.path() + "/scratch";
  fs::create_directories(scratch);
  if (::chmod(scratch.c_str(), 0777) != 0) Fail("chmod scratch");

  std::map<std::string, std::vector<Figures>> all;
  std::mt19937 rng(14);
  for (std::size_t r = 0; r < gRounds; ++r) {
    std::vector<std::string> order = sides;
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& side : order) {
      const int round = static_cast<int>(r);
      Figures f;
      const std::string dir = scratch + "/" + side + std::to_string(r);
      if (side == "dropbox_frames" || side == "dropbox_tar") {
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0777);
        std::vector<std::string> args = {"-dir", dir};
        if (side == "dropbox_frames") args.insert(args.end(), {"-container", "frames"});
        f = RunExporter(v, DROPBOX_PLUGIN, "velmardb-plugin-dropbox", side + std::to_string(r), args);
        fs::remove_all(dir);
      } else if (side == "kafka") {
        f = RunKafkaPlugin(v, round);
      } else if (side == "kafka_bare") {
        f = RunBareProducer();
      } else if (side == "frame_writer") {
        f = RunFrameWriter(dir, wire);
      } else {
        f.live = pg.live(round);
      }
      all[side].push_back(f);
      std::printf("round %zu %-15s snapshot %8.2f s  live %8.2f s  load %s\n", r, side.c_str(), f.snapshot, f.live,
                  LoadAvg().c_str());
      std::fflush(stdout);
    }
  }

  std::map<std::string, std::pair<double, double>> rate;  // records/s, changes/s
  std::printf("\nmedians over %zu rounds:\n", gRounds);
  for (const auto& side : sides) {
    std::vector<double> s, l;
    for (const auto& f : all[side]) {
      s.push_back(f.snapshot);
      l.push_back(f.live);
    }
    const double ms = Median(s), ml = Median(l);
    rate[side] = {ms > 0 ? static_cast<double>(gRecords) / ms : 0, ml > 0 ? static_cast<double>(gChanges) / ml : 0};
    std::printf("  %-15s snapshot %8.2f s (%9.0f records/s)  live %8.2f s (%9.0f changes/s)\n", side.c_str(), ms,
                rate[side].first, ml, rate[side].second);
  }
  auto ratio = [&](const char* what, double a, double b, double goal) {
    std::printf("  %-58s %6.2fx (goal %.1fx)\n", what, b > 0 ? a / b : 0, goal);
  };
  std::printf("\nratios:\n");
  ratio("dropbox_frames live changes/s / postgres", rate["dropbox_frames"].second, rate["postgres"].second, 2.0);
  ratio("dropbox_tar live changes/s / postgres", rate["dropbox_tar"].second, rate["postgres"].second, 2.0);
  ratio("dropbox_frames snapshot records/s / frame_writer", rate["dropbox_frames"].first, rate["frame_writer"].first,
        0.7);
  ratio("dropbox_frames live changes/s / frame_writer", rate["dropbox_frames"].second, rate["frame_writer"].second,
        0.7);
  ratio("kafka snapshot records/s / kafka_bare", rate["kafka"].first, rate["kafka_bare"].first, 0.8);
  ratio("kafka live changes/s / kafka_bare", rate["kafka"].second, rate["kafka_bare"].second, 0.8);
  return 0;
}
