// A federation hub velmardb catching up three spoke velmardbs' `history`
// archives, beside PostgreSQL 15 logical replication of the same three tables
// from three publisher clusters into one subscriber.
//
//  - velmardb: three spoke servers on fixed loopback ports, each with a
//    `history` archive of N records of about 1 KB (appended through the
//    protocol by several connections per spoke; not timed), and a hub server
//    with the three as static spokes federating `history` alone. Three
//    times per round:
//      catch-up     the hub's start until its archive holds 3N records;
//      held replay  the hub stopped cleanly, each stream's saved cursor
//                   replaced by one the spoke gave before its records were
//                   appended (so the whole stream comes again, all of it
//                   held), the hub started again: until every stream is
//                   synced again (`federation_sources`, one state pass a
//                   second); the archive must still hold exactly 3N;
//      full replay  the spokes killed with SIGKILL and started again on the
//                   same ports, so each stream begins with a Reset: from the
//                   spokes serving again until every stream is synced again
//                   with its reset recorded; still exactly 3N. This includes
//                   the runners' reconnect back-off.
//  - postgres: three publisher clusters (wal_level=logical) each with a
//    `history` table of the same rows (one column per attribute, a primary
//    key), filled by COPY (not timed), and a subscriber cluster, all on
//    private Unix sockets; initial sync: from the first CREATE SUBSCRIPTION
//    (copy_data = true, three subscriptions) until every table of every
//    subscription is ready; the subscriber must hold 3N rows.
//
// Flags: --records=N (default 1,000,000), --rounds=K (3; the sides alternate,
// the first side swapped every round), --sides=velmardb,postgres,
// --load-connections=C (appending connections per spoke, 16), --keep-logs=DIR
// (each round's server logs copied to DIR/round<k>). Prints each
// round, the medians and the ratios against the goals, with the load
// average. Data lives under TMPDIR (or /tmp) and is removed after each side
// of each round; every process started is stopped on the way out, also when
// this program is killed.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "job_filler.h"
#include "pg_server.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "run_stats.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();
std::size_t gRecords = 1'000'000;
int gRounds = 3;
int gLoadConns = 16;
bool gVelmar = true, gPostgres = true;
std::string gKeepLogs;  // where each round's server logs are copied to, when set
constexpr int kSpokes = 3;
// Generous: a loaded machine slows every step, and N may be large.
constexpr auto kLimit = std::chrono::milliseconds(4h);

// A failure: thrown, so that every process and directory of the round is
// stopped and removed by its owner on the way out.
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string& what) { throw failure(what); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Once this program is gone, runs cmd: a benchmark killed part-way leaves no
// server and no data behind.
void AfterExit(const std::string& cmd) {
  (void)std::system(("sh -c 'while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; " + cmd +
                     "' >/dev/null 2>&1 &")
                        .c_str());
}
// Kills pid then, when it still runs with configuration config (a pid used
// again by another program is left alone).
void WatchOrphan(pid_t pid, const std::string& config) {
  const std::string p = std::to_string(pid);
  if (pid > 0)
    AfterExit("grep -qaF VELMAR_CONFIG=" + config + " /proc/" + p + "/environ 2>/dev/null && kill -9 " + p);
}
void WatchDir(const std::string& dir) {
  // After the servers' own watchers have killed them.
  if (!dir.empty()) AfterExit("sleep 3; rm -rf " + dir);
}

std::string JobqdOf(int s) { return "jobqd@submit0" + std::to_string(s + 1) + ".example.org"; }

// ---- the records ----

const std::string& Filler() {
  static const std::string f = bench::JobFiller(560);
  return f;
}

// The values of record i of spoke s; the same on both sides.
struct Row {
  std::string globalJobId, owner, cmd, iwd, host, args, jobqd;
  std::int64_t cluster, proc, qdate, entered, completion, status, exitCode, cpus, memory, image;
  double wall, user, sys;
};

Row RowOf(int s, std::size_t i) {
  static const char* owners[] = {"alice", "bob", "carol", "dave"};
  Row r;
  const std::string host = "submit0" + std::to_string(s + 1) + ".example.org";
  r.cluster = static_cast<std::int64_t>(i / 4 + 1);
  r.proc = static_cast<std::int64_t>(i % 4);
  r.globalJobId = host + "#" + std::to_string(r.cluster) + "." + std::to_string(r.proc) + "#1700000000";
  r.owner = owners[i % 4];
  r.qdate = 1700000000 + static_cast<std::int64_t>(i / 8);
  r.entered = 1700100000 + static_cast<std::int64_t>(i);
  r.completion = r.entered - 5;
  r.status = 4;
  r.exitCode = static_cast<std::int64_t>(i % 3 == 0);
  r.cpus = 1 + static_cast<std::int64_t>(i % 8);
  r.memory = 1024 * (1 + static_cast<std::int64_t>(i % 16));
  r.image = 20000 + static_cast<std::int64_t>(i % 9973);
  r.wall = 3600.5 + static_cast<double>(i % 1000);
  r.user = 3000.25 + static_cast<double>(i % 777);
  r.sys = 12.125 + static_cast<double>(i % 31);
  r.cmd = "/usr/bin/sleep";
  r.iwd = "/home/" + r.owner + "/run" + std::to_string(i % 100);
  r.host = "slot1@exec" + std::to_string(100 + i % 400) + ".example.org";
  r.args = Filler().substr(i % 64, 496);
  r.jobqd = JobqdOf(s);
  return r;
}

std::string Quoted(const std::string& v) { return "\"" + v + "\""; }
std::string Real(double v) {
  char b[48];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// In the line syntax, as the spoke's archive takes it.
std::string RecordText(int s, std::size_t i) {
  const Row r = RowOf(s, i);
  return "GlobalJobId = " + Quoted(r.globalJobId) + "\nClusterId = " + std::to_string(r.cluster) +
         "\nProcId = " + std::to_string(r.proc) + "\nOwner = " + Quoted(r.owner) +
         "\nQDate = " + std::to_string(r.qdate) + "\nEnteredHistoryTime = " + std::to_string(r.entered) +
         "\nCompletionDate = " + std::to_string(r.completion) + "\nJobStatus = " + std::to_string(r.status) +
         "\nExitCode = " + std::to_string(r.exitCode) + "\nRequestCpus = " + std::to_string(r.cpus) +
         "\nRequestMemory = " + std::to_string(r.memory) + "\nImageSize = " + std::to_string(r.image) +
         "\nRemoteWallClockTime = " + Real(r.wall) + "\nRemoteUserCpu = " + Real(r.user) +
         "\nRemoteSysCpu = " + Real(r.sys) + "\nCmd = " + Quoted(r.cmd) + "\nIwd = " + Quoted(r.iwd) +
         "\nLastRemoteHost = " + Quoted(r.host) + "\nArgs = " + Quoted(r.args) + "\n";
}

// One COPY text line of the same row (the publisher's jobqd in its own
// column, as the hub tags its records).
std::string CopyLine(int s, std::size_t i) {
  const Row r = RowOf(s, i);
  std::string l = r.globalJobId + "\t" + std::to_string(r.cluster) + "\t" + std::to_string(r.proc) + "\t" + r.owner +
                  "\t" + std::to_string(r.qdate) + "\t" + std::to_string(r.entered) + "\t" +
                  std::to_string(r.completion) + "\t" + std::to_string(r.status) + "\t" + std::to_string(r.exitCode) +
                  "\t" + std::to_string(r.cpus) + "\t" + std::to_string(r.memory) + "\t" + std::to_string(r.image) +
                  "\t" + Real(r.wall) + "\t" + Real(r.user) + "\t" + Real(r.sys) + "\t" + r.cmd + "\t" + r.iwd +
                  "\t" + r.host + "\t" + bench::PgCopyEscape(r.args) + "\t" + r.jobqd + "\n";
  return l;
}

const char* kPgTable =
    "CREATE TABLE history (global_job_id text PRIMARY KEY, cluster_id bigint, proc_id int, owner text, "
    "qdate bigint, entered_history_time bigint, completion_date bigint, job_status int, exit_code int, "
    "request_cpus int, request_memory bigint, image_size bigint, remote_wall_clock_time double precision, "
    "remote_user_cpu double precision, remote_sys_cpu double precision, cmd text, iwd text, last_remote_host text, "
    "args text, jobqd_name text)";

// ---- velmardb ----

struct VelmarResult {
  double catchup = 0, held = 0, full = 0;  // seconds
  double spokeRestart = 0;  // seconds from the SIGKILL until the spokes serve again
  double load = 0;  // seconds the spokes took to take their records (not timed)
};

// The records of archive on the server of c; -1 when they cannot be counted.
long long ArchiveCount(const std::shared_ptr<dbrpc::Client>& c, const std::string& archive) {
  rovel::collections::AggSpec count;
  count.Func = rovel::collections::AggCount;
  count.Arg = "*";
  auto rows = dbrpc::ArchiveAggregate(c, kCtx, archive, "true", {}, {count});
  if (!rows || rows->size() != 1 || rows->front().Values.size() != 1) {
    static std::atomic<int> told{0};
    if (told++ < 3)
      std::fprintf(stderr, "velmardb: counting %s failed: %s\n", archive.c_str(),
                   rows ? ("rows " + std::to_string(rows->size())).c_str() : rows.error().message().c_str());
    return -1;
  }
  return std::atoll(rows->front().Values.front().c_str());
}

// One spoke: its home, its process on a fixed port, a client.
struct Spoke {
  std::unique_ptr<velmardb_home::Home> home;
  velmardb_home::Process proc;
  std::string addr;  // 127.0.0.1:port, the same across restarts
  std::shared_ptr<dbrpc::Client> client;
  std::string oldCursor;  // a cursor of its history stream from before the load
};

void StartSpoke(Spoke& s) {
  s.home->clearAddress();
  s.proc = s.home->start({"-listen", s.addr});
  if (!s.proc.running()) Fail("a spoke did not start");
  WatchOrphan(s.proc.pid(), s.home->configPath());
}

void ConnectSpoke(Spoke& s) {
  const std::string got = s.home->waitAddress(s.proc, kLimit);
  if (got != s.addr) Fail("spoke at " + s.addr + " did not come up (" + got + "); log:\n" + s.home->log());
  auto c = velmardb_home::Connect(s.addr, velmardb_home::LocalUser());
  if (!c) Fail("spoke connect: " + c.error().message());
  s.client = *c;
}

// A free loopback port, held by nothing once this returns.
std::string FreeAddr() {
  velmardb_home::LoopbackListener l;
  if (!l.listening()) Fail("no free loopback port");
  return l.addr();
}

// Appends records [from, to) of spoke s over c.
void LoadRange(std::shared_ptr<dbrpc::Client> c, int s, std::size_t from, std::size_t to, std::string* err) {
  for (std::size_t i = from; i < to; ++i) {
    if (auto st = dbrpc::ArchiveAppend(c, kCtx, "history", RecordText(s, i)); !st) {
      *err = "append: " + st.error().message();
      return;
    }
  }
  (void)c->Close();
}

// The hub's federation_sources rows, by JobqdName.
std::map<std::string, std::shared_ptr<rovel::Rovel>> SourceRows(const std::shared_ptr<dbrpc::Client>& c) {
  std::map<std::string, std::shared_ptr<rovel::Rovel>> out;
  auto rows = dbrpc::QueryTable(c, kCtx, "federation_sources", "true", 0);
  if (!rows) {
    std::fprintf(stderr, "velmardb: reading federation_sources: %s\n", rows.error().message().c_str());
    return out;
  }
  for (const auto& text : *rows) {
    auto tree = rovel::parser::ParseRovel(text);
    if (!tree) Fail("unreadable federation_sources row: " + tree.error().message() + "\n" + text);
    auto ad = rovel::Rovel::FromAST(*tree);
    if (auto name = ad->EvaluateAttrString("JobqdName")) out[*name] = ad;
  }
  return out;
}

// Every spoke's history stream is synced, at or after since (Unix seconds),
// and, when resetSince is above 0, has recorded a reset at or after it.
bool AllSynced(const std::shared_ptr<dbrpc::Client>& c, std::int64_t since, std::int64_t resetSince) {
  auto rows = SourceRows(c);
  for (int s = 0; s < kSpokes; ++s) {
    auto it = rows.find(JobqdOf(s));
    if (it == rows.end()) return false;
    const auto& ad = it->second;
    if (ad->EvaluateAttrBool("HistorySynced") != true) return false;
    if (ad->EvaluateAttrInt("HistorySyncedAt").value_or(0) < since) return false;
    if (resetSince > 0 && ad->EvaluateAttrInt("LastReset").value_or(0) < resetSince) return false;
  }
  return true;
}

// A short account of the hub's streams, for a failure's message.
std::string SourcesText(const std::shared_ptr<dbrpc::Client>& c) {
  std::string out;
  for (const auto& [name, ad] : SourceRows(c)) out += ad->String() + "\n";
  return out.empty() ? "(no federation_sources rows)\n" : out;
}

class Hub {
 public:
  Hub(const std::string& root, const std::vector<Spoke>& spokes) {
    ::mkdir(root.c_str(), 0755);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, root);
    std::string conf = velmardb_home::LocalUserAccess() +
                       "SEC_DEFAULT_AUTHENTICATION_METHODS = CLAIMTOBE\n"
                       "VELMARDB_FEDERATE_TABLES = history\n"
                       "VELMARDB_FEDERATE_STATE_INTERVAL = 1\n"
                       "VELMARDB_FEDERATE_SPOKES =";
    for (int s = 0; s < kSpokes; ++s) conf += " s" + std::to_string(s + 1);
    conf += "\n";
    for (int s = 0; s < kSpokes; ++s) {
      const std::string p = "VELMARDB_FEDERATE_SPOKE_S" + std::to_string(s + 1) + "_";
      conf += p + "ADDRESS = " + spokes[s].addr + "\n" + p + "JOBQD = " + JobqdOf(s) + "\n";
    }
    home_->configure(conf);
  }
  // Starts the hub and connects to it.
  void start() {
    auto c = home_->startAndConnect(proc_, &addr_, velmardb_home::LocalUser());
    if (!c) Fail("hub: " + c.error().message());
    WatchOrphan(proc_.pid(), home_->configPath());
    client_ = *c;
  }
  void stop() {
    if (client_) (void)client_->Close();
    client_.reset();
    if (velmardb_home::Terminate(proc_, 600s) != 0) Fail("the hub did not stop cleanly; log:\n" + home_->log());
  }
  // The hub's saved cursor file of spoke s's history stream.
  std::string cursorFile(int s) const {
    const std::string want = "submit0" + std::to_string(s + 1) + ".example.org-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_->dbDir() + "/federate", ec)) {
      const std::string name = e.path().filename();
      if (name.find(want) != std::string::npos && fs::exists(e.path() / "history.cursor"))
        return (e.path() / "history.cursor").string();
    }
    return "";
  }
  const std::shared_ptr<dbrpc::Client>& client() const { return client_; }
  std::string log() const { return home_->log(); }
  const velmardb_home::Home& home() const { return *home_; }

 private:
  std::unique_ptr<velmardb_home::Home> home_;
  velmardb_home::Process proc_;
  std::string addr_;
  std::shared_ptr<dbrpc::Client> client_;
};

// Replaces file's contents durably enough for a stopped server: a new file
// renamed over it.
void WriteFile(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) Fail("writing " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) Fail("renaming " + tmp);
}

// Waits until the hub's archive holds 3N records (never more).
void WaitForCount(const Hub& hub, const char* phase) {
  const long long want = static_cast<long long>(gRecords) * kSpokes;
  long long n = -1;
  if (!velmardb_home::WaitFor(
          [&] {
            n = ArchiveCount(hub.client(), "history");
            if (n > want) Fail(std::string(phase) + ": the hub holds " + std::to_string(n) + " records, more than " +
                               std::to_string(want));
            return n == want;
          },
          kLimit, 20ms))
    Fail(std::string(phase) + ": the hub holds " + std::to_string(n) + " of " + std::to_string(want) +
         " records\n" + SourcesText(hub.client()));
}

void WaitSynced(const Hub& hub, std::int64_t since, std::int64_t resetSince, const char* phase) {
  auto next = Clock::now() + 5s;
  if (!velmardb_home::WaitFor(
          [&] {
            if (Clock::now() > next) {
              std::fprintf(stderr, "velmardb: %s: still waiting for the streams:\n%s", phase,
                           SourcesText(hub.client()).c_str());
              next = Clock::now() + 5s;
            }
            return AllSynced(hub.client(), since, resetSince);
          },
          kLimit, 20ms))
    Fail(std::string(phase) + ": the streams did not sync\n" + SourcesText(hub.client()));
}

void CheckExact(const Hub& hub, const char* phase) {
  const long long want = static_cast<long long>(gRecords) * kSpokes;
  const long long n = ArchiveCount(hub.client(), "history");
  if (n != want) Fail(std::string(phase) + ": the hub holds " + std::to_string(n) + " records, not " + std::to_string(want));
}

VelmarResult RunVelmar() {
  base::TempDir tmp;
  if (tmp.path().empty() || ::chmod(tmp.path().c_str(), 0755) != 0) Fail("temporary directory");
  std::vector<Spoke> spokes(kSpokes);
  for (int s = 0; s < kSpokes; ++s) {
    const std::string root = tmp.Join("spoke" + std::to_string(s + 1));
    ::mkdir(root.c_str(), 0755);
    spokes[s].home = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, root);
    spokes[s].home->configure(velmardb_home::LocalUserAccess());
    spokes[s].addr = FreeAddr();
    StartSpoke(spokes[s]);
  }
  WatchDir(tmp.path());
  for (auto& s : spokes) ConnectSpoke(s);

  // Each spoke's archive, the cursor of its stream before any record, then
  // its records.
  VelmarResult r;
  const auto l0 = Clock::now();
  std::size_t first = 0;  // the records appended before the old cursor
  for (int i = 0; i < kSpokes; ++i) {
    Spoke& s = spokes[static_cast<std::size_t>(i)];
    if (auto st = dbrpc::CreateArchiveTable(s.client, kCtx, "history", rovel::db::ArchiveConfig{}); !st)
      Fail("create archive: " + st.error().message());
    auto head = dbrpc::WatchHead(s.client, kCtx, "history");
    if (!head) Fail("watch head: " + head.error().message());
    if (!*head) {
      // No cursor for an empty stream: the one after its first record.
      if (auto st = dbrpc::ArchiveAppend(s.client, kCtx, "history", RecordText(i, 0)); !st)
        Fail("append: " + st.error().message());
      head = dbrpc::WatchHead(s.client, kCtx, "history");
      if (!head || !*head) Fail("the spoke gave no cursor for its history stream");
      first = 1;
    }
    s.oldCursor = **head;
  }
  {
    // Connected one after another (a burst of handshakes may be refused),
    // all before the first append starts.
    std::vector<std::shared_ptr<dbrpc::Client>> conns;
    for (int s = 0; s < kSpokes; ++s)
      for (int k = 0; k < gLoadConns; ++k) {
        auto c = velmardb_home::Connect(spokes[static_cast<std::size_t>(s)].addr, velmardb_home::LocalUser());
        if (!c) Fail("spoke connect: " + c.error().message());
        conns.push_back(*c);
      }
    std::vector<std::thread> loaders;
    std::vector<std::string> errs(conns.size());
    const std::size_t n = gRecords - first, per = static_cast<std::size_t>(gLoadConns);
    for (std::size_t j = 0; j < conns.size(); ++j) {
      const std::size_t k = j % per;
      loaders.emplace_back(LoadRange, conns[j], static_cast<int>(j / per), first + n * k / per,
                           first + n * (k + 1) / per, &errs[j]);
    }
    for (auto& t : loaders) t.join();
    for (const auto& e : errs)
      if (!e.empty()) Fail("spoke load: " + e);
  }
  r.load = Seconds(Clock::now() - l0);
  std::fprintf(stderr, "velmardb: the spokes took their records in %.1f s%s\n", r.load,
               first ? " (the old cursors cover each stream's first record)" : "");
  for (auto& s : spokes) {
    if (ArchiveCount(s.client, "history") != static_cast<long long>(gRecords)) Fail("a spoke's archive count differs");
    // The old cursor must resume the stream, not reset it, or the held
    // replay would be a full one.
    auto w = dbrpc::WatchTable(s.client, kCtx, "history", s.oldCursor);
    if (!w) Fail("watch: " + w.error().message());
    dbrpc::WatchEvent ev;
    const bool got = w->Events->Next(kCtx, ev);
    w->Stop();
    if (!got || ev.Kind != 0) Fail("the spoke does not resume its stream from the old cursor (event kind " +
                                   std::to_string(got ? ev.Kind : -1) + ")");
  }

  // (1) Catch-up.
  Hub hub(tmp.Join("hub"), spokes);
  auto t0 = Clock::now();
  hub.start();
  WaitForCount(hub, "catch-up");
  r.catchup = Seconds(Clock::now() - t0);
  std::fprintf(stderr, "velmardb: catch-up %.2f s\n", r.catchup);
  WaitSynced(hub, 0, 0, "catch-up");
  {
    // What one record's identity costs through the server's query path, for
    // comparison with the replays' per-batch and per-record probes.
    const Row last = RowOf(kSpokes - 1, gRecords - 1);
    const std::string where = "EnteredHistoryTime == " + std::to_string(last.entered) + " && JobqdName == \"" +
                              last.jobqd + "\" && GlobalJobId == \"" + last.globalJobId + "\"";
    const auto q0 = Clock::now();
    auto got = dbrpc::ArchiveQuery(hub.client(), kCtx, "history", where, 1);
    std::fprintf(stderr, "velmardb: one identity query on the hub's archive: %.1f ms (%s)\n",
                 Seconds(Clock::now() - q0) * 1e3,
                 got ? (std::to_string(got->size()) + " found").c_str() : got.error().message().c_str());
  }

  // (2) Held replay: every stream from a cursor that covers none of its
  // records, all of which the hub holds.
  hub.stop();
  for (int s = 0; s < kSpokes; ++s) {
    const std::string f = hub.cursorFile(s);
    if (f.empty()) Fail("no saved history cursor for " + JobqdOf(s));
    WriteFile(f, spokes[s].oldCursor);
  }
  // The rows the stopped hub wrote carry an earlier second than its new start.
  std::this_thread::sleep_for(1100ms);
  std::int64_t since = UnixNow();
  t0 = Clock::now();
  hub.start();
  WaitSynced(hub, since, 0, "held replay");
  r.held = Seconds(Clock::now() - t0);
  std::fprintf(stderr, "velmardb: held replay %.2f s\n", r.held);
  CheckExact(hub, "held replay");

  // (3) Full replay after an unclean restart of every spoke.
  for (auto& s : spokes) {
    s.client.reset();
    s.proc.kill();
  }
  const auto k0 = Clock::now();
  std::this_thread::sleep_for(1100ms);  // the hub's rows from before carry an earlier second
  since = UnixNow();
  for (auto& s : spokes) StartSpoke(s);
  for (auto& s : spokes) ConnectSpoke(s);
  t0 = Clock::now();
  r.spokeRestart = Seconds(t0 - k0);
  WaitSynced(hub, since, since, "full replay");
  r.full = Seconds(Clock::now() - t0);
  CheckExact(hub, "full replay");
  for (auto& s : spokes)
    if (ArchiveCount(s.client, "history") != static_cast<long long>(gRecords))
      Fail("a spoke lost records in its unclean restart");

  hub.stop();
  for (auto& s : spokes) {
    if (s.client) (void)s.client->Close();
    s.client.reset();
    if (velmardb_home::Terminate(s.proc, 600s) != 0) Fail("a spoke did not stop cleanly");
  }
  if (!gKeepLogs.empty()) {
    static int round = 0;
    const std::string to = gKeepLogs + "/round" + std::to_string(++round);
    std::error_code ec;
    fs::create_directories(to, ec);
    fs::copy_file(hub.home().logPath(), to + "/hub.log", fs::copy_options::overwrite_existing, ec);
    for (int s = 0; s < kSpokes; ++s)
      fs::copy_file(spokes[static_cast<std::size_t>(s)].home->logPath(), to + "/spoke" + std::to_string(s + 1) + ".log",
                    fs::copy_options::overwrite_existing, ec);
  }
  return r;
}

// ---- postgres ----

std::int64_t Scalar(bench::PgServer& pg, const std::string& sql) {
  const auto n = pg.count(sql);
  if (n < 0) Fail("postgres: " + sql + ": " + PQerrorMessage(pg.conn()));
  return n;
}

double RunPostgres() {
  const std::string pubOpts =
      "-c wal_level=logical -c max_wal_senders=10 -c max_replication_slots=10 -c shared_buffers=768MB "
      "-c max_wal_size=4GB";
  std::vector<std::unique_ptr<bench::PgServer>> pubs;
  for (int s = 0; s < kSpokes; ++s) {
    pubs.push_back(std::make_unique<bench::PgServer>("federate_hub_bench"));
    if (!pubs.back()->start(0, pubOpts)) Fail("postgres publisher did not start");
  }
  // Three apply workers and a table-sync worker each, side by side.
  bench::PgServer sub("federate_hub_bench");
  if (!sub.start(0, "-c max_logical_replication_workers=8 -c max_sync_workers_per_subscription=2 "
                    "-c max_wal_size=4GB"))
    Fail("postgres subscriber did not start");

  std::vector<std::thread> loaders;
  std::vector<std::string> errs(kSpokes);
  for (int s = 0; s < kSpokes; ++s)
    loaders.emplace_back([&, s] {
      auto& pub = *pubs[static_cast<std::size_t>(s)];
      if (!pub.exec(kPgTable)) {
        errs[static_cast<std::size_t>(s)] = "create table";
        return;
      }
      constexpr std::size_t kChunk = 20000;
      for (std::size_t from = 0; from < gRecords; from += kChunk) {
        std::string lines;
        for (std::size_t i = from; i < std::min(gRecords, from + kChunk); ++i) lines += CopyLine(s, i);
        if (!pub.copy("history", lines)) {
          errs[static_cast<std::size_t>(s)] = "copy";
          return;
        }
      }
      if (!pub.exec("CREATE PUBLICATION p FOR TABLE history") || !pub.exec("CHECKPOINT"))
        errs[static_cast<std::size_t>(s)] = "publication";
    });
  for (auto& t : loaders) t.join();
  for (const auto& e : errs)
    if (!e.empty()) Fail("postgres publisher: " + e);
  if (!sub.exec(kPgTable) || !sub.exec("SET client_min_messages = warning")) Fail("subscriber table");

  const auto t0 = Clock::now();
  for (int s = 0; s < kSpokes; ++s) {
    const auto& pub = *pubs[static_cast<std::size_t>(s)];
    if (!sub.exec("CREATE SUBSCRIPTION s" + std::to_string(s + 1) + " CONNECTION 'host=" + pub.dir() +
                  " user=postgres dbname=postgres' PUBLICATION p WITH (copy_data = true)"))
      Fail("subscription");
  }
  if (!velmardb_home::WaitFor(
          [&] {
            return Scalar(sub, "SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'") == 0 &&
                   Scalar(sub, "SELECT count(*) FROM pg_subscription_rel") == kSpokes;
          },
          kLimit, 20ms))
    Fail("initial sync did not finish");
  const double took = Seconds(Clock::now() - t0);
  if (Scalar(sub, "SELECT count(*) FROM history") != static_cast<std::int64_t>(gRecords) * kSpokes)
    Fail("subscriber rows differ");
  for (int s = 0; s < kSpokes; ++s) (void)sub.exec("DROP SUBSCRIPTION s" + std::to_string(s + 1));
  return took;
}

void PrintVelmar(int round, const VelmarResult& r) {
  const double rows = static_cast<double>(gRecords) * kSpokes;
  std::printf("round %d velmardb  catch-up %8.2f s (%8.0f records/s)  held replay %7.2f s  full replay %8.2f s  "
              "(spokes down %.2f s; load %.1f s untimed)  load average %.1f\n",
              round, r.catchup, rows / r.catchup, r.held, r.full, r.spokeRestart, r.load, bench::loadAverage());
  std::fflush(stdout);
}

void PrintPostgres(int round, double took) {
  std::printf("round %d postgres  initial sync %8.2f s (%8.0f rows/s)  load average %.1f\n", round, took,
              static_cast<double>(gRecords) * kSpokes / took, bench::loadAverage());
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto val = [&](const char* name) -> const char* {
      const std::string p = std::string(name) + "=";
      return a.starts_with(p) ? argv[i] + p.size() : nullptr;
    };
    if (auto v = val("--records")) gRecords = std::strtoull(v, nullptr, 10);
    else if (auto v = val("--rounds")) gRounds = std::atoi(v);
    else if (auto v = val("--load-connections")) gLoadConns = std::atoi(v);
    else if (auto v = val("--keep-logs")) gKeepLogs = v;
    else if (auto v = val("--sides")) {
      gVelmar = gPostgres = false;
      const std::string s = v;
      for (std::size_t at = 0; at <= s.size();) {
        const std::size_t end = std::min(s.find(',', at), s.size());
        const std::string one = s.substr(at, end - at);
        if (one == "velmardb") gVelmar = true;
        else if (one == "postgres") gPostgres = true;
        else Fail("unknown side " + one);
        at = end + 1;
      }
    } else {
      Fail("unknown flag " + a);
    }
  }
  if (gRecords == 0 || gRounds <= 0 || gLoadConns <= 0) Fail("flags must be positive");
  std::printf("federate_hub_bench: %d spokes of %zu history records of about %zu bytes, %d rounds, load average %.1f\n",
              kSpokes, gRecords, RecordText(0, 0).size(), gRounds, bench::loadAverage());
  std::vector<VelmarResult> vs;
  std::vector<double> ps;
  for (int round = 1; round <= gRounds; ++round) {
    std::vector<std::string> order = {"velmardb", "postgres"};
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    for (const auto& side : order) {
      if (side == "velmardb" && gVelmar) {
        vs.push_back(RunVelmar());
        PrintVelmar(round, vs.back());
      }
      if (side == "postgres" && gPostgres) {
        ps.push_back(RunPostgres());
        PrintPostgres(round, ps.back());
      }
    }
  }
  std::vector<double> c, h, f;
  for (const auto& r : vs) {
    c.push_back(r.catchup);
    h.push_back(r.held);
    f.push_back(r.full);
  }
  const double mc = bench::median(c), mh = bench::median(h), mf = bench::median(f), mp = bench::median(ps);
  if (!vs.empty())
    std::printf("median velmardb  catch-up %.2f s  held replay %.2f s  full replay %.2f s (of %zu rounds)\n"
                "held replay: %.1fx faster than catch-up (goal 20x); full replay: %.2fx catch-up (goal at most 2x)\n",
                mc, mh, mf, vs.size(), mc / mh, mf / mc);
  if (!ps.empty()) std::printf("median postgres  initial sync %.2f s (of %zu rounds)\n", mp, ps.size());
  if (!vs.empty() && !ps.empty())
    std::printf("catch-up: velmardb %.2fx PostgreSQL's initial sync (goal at least 1.5x)\n", mp / mc);
  std::printf("load average %.1f\n", bench::loadAverage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const failure& e) {
    std::fprintf(stderr, "federate_hub_bench: %s\n", e.what());
    return 1;
  }
}
