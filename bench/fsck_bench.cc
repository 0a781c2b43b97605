// The offline store checker on one table of job records in 16 shards, run as
// `velmardb-cli fsck` runs it (in-process, its report written to a discarded
// stream), beside the integrity checks a user of the peers would run on the
// same rows: pg_checksums --check on a stopped PostgreSQL 15 cluster made with
// data checksums, SQLite's PRAGMA integrity_check, and the limit of CRC-32C
// over the segment files' bytes held in memory.
//
// Records: FSCK_BENCH_RECORDS (default 5,000,000) of about 200 bytes (the encoded record). The data
// sets are built once and kept in FSCK_BENCH_DIR (default
// /tmp/velmar_fsck_bench.<records>) for later runs; remove that directory to
// rebuild them. Every file is read once before timing, so the warm cases run
// from the page cache; the cold cases drop the files from it first
// (posix_fadvise DONTNEED) and read the disk. Repetitions are interleaved;
// the summary gives medians, bytes/s, records/s and the time ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/crc.h"
#include "base/fs.h"
#include "cmd/velmardb-cli/fsck.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/store/old_text.h"
#include "rovel/collections/persist/store_open.h"

namespace {

namespace fsys = std::filesystem;
using rovel::collections::OldAdUpdate;

constexpr int kShards = 16;
constexpr char kTable[] = "jobs";

std::uint64_t gRecords = 5'000'000;
std::string gRoot;  // the data sets' directory

std::string DbDir() { return gRoot + "/db"; }
std::string TableDir() { return DbDir() + "/tables/" + kTable; }
std::string PgData() { return gRoot + "/pg/data"; }
std::string SqlitePath() { return gRoot + "/jobs.sqlite"; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fsck_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the rows ----

// One job record; every side stores the same fields of the same rows.
struct Job {
  std::string key;
  std::int64_t clusterId, procId, jobStatus, qDate, requestCpus, requestMemory;
  std::string owner, cmd, iwd, remoteHost;
};

Job MakeJob(std::uint64_t i) {
  // A cheap mix so neighbouring rows differ in every field.
  std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
  auto next = [&](std::uint64_t mod) {
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h % mod;
  };
  Job j;
  j.clusterId = static_cast<std::int64_t>(i / 10 + 1);
  j.procId = static_cast<std::int64_t>(i % 10);
  j.key = "submit01.example.org#" + std::to_string(j.clusterId) + "." + std::to_string(j.procId);
  char owner[16];
  std::snprintf(owner, sizeof owner, "user%04u", static_cast<unsigned>(next(5000) + 1));
  j.owner = owner;
  j.jobStatus = static_cast<std::int64_t>(next(7) + 1);
  j.qDate = 1'760'000'000 + static_cast<std::int64_t>(next(20'000'000));
  j.requestCpus = static_cast<std::int64_t>(1) << next(5);
  j.requestMemory = 512 * static_cast<std::int64_t>(next(64) + 1);
  j.cmd = "/home/" + j.owner + "/bin/run_" + std::to_string(next(100)) + ".sh";
  j.iwd = "/home/" + j.owner + "/work/" + std::to_string(next(1000));
  j.remoteHost = "slot" + std::to_string(next(64) + 1) + "@host" + std::to_string(next(900) + 1) + ".example.org";
  return j;
}

std::string OldText(const Job& j) {
  return "ClusterId = " + std::to_string(j.clusterId) + "\nProcId = " + std::to_string(j.procId) + "\nOwner = \"" +
         j.owner + "\"\nJobStatus = " + std::to_string(j.jobStatus) + "\nQDate = " + std::to_string(j.qDate) +
         "\nRequestCpus = " + std::to_string(j.requestCpus) + "\nRequestMemory = " +
         std::to_string(j.requestMemory) + "\nCmd = \"" + j.cmd + "\"\nIwd = \"" + j.iwd + "\"\nRemoteHost = \"" +
         j.remoteHost + "\"\n";
}

constexpr char kColumns[] =
    "key TEXT PRIMARY KEY, clusterid BIGINT, procid BIGINT, owner TEXT, jobstatus BIGINT, qdate BIGINT, "
    "requestcpus BIGINT, requestmemory BIGINT, cmd TEXT, iwd TEXT, remotehost TEXT";

std::string CopyLine(const Job& j) {
  // The generated texts hold no tab, line feed or backslash to escape.
  return j.key + "\t" + std::to_string(j.clusterId) + "\t" + std::to_string(j.procId) + "\t" + j.owner + "\t" +
         std::to_string(j.jobStatus) + "\t" + std::to_string(j.qDate) + "\t" + std::to_string(j.requestCpus) + "\t" +
         std::to_string(j.requestMemory) + "\t" + j.cmd + "\t" + j.iwd + "\t" + j.remoteHost + "\n";
}

// ---- files ----

// Regular files under dir, recursively, in walk order.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path().string());
  }
  return out;
}

std::uint64_t SizeOf(const std::vector<std::string>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto s = fsys::file_size(f, ec);
    if (!ec) n += s;
  }
  return n;
}

// Reads every file through once, so the timed runs find them cached.
void Warm(const std::vector<std::string>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// Drops the files' pages from the page cache (they are clean: written and
// synced before the benchmark), so the next read goes to the disk.
void DropCache(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

bool Done(const std::string& part) { return fsys::exists(gRoot + "/" + part + ".done"); }
void MarkDone(const std::string& part) {
  std::ofstream(gRoot + "/" + part + ".done") << gRecords << "\n";
  (void)base::PosixFs().SyncDir(gRoot);
}

// ---- building the data sets ----

void BuildStore() {
  fsys::remove_all(DbDir());
  fsys::create_directories(fsys::path(TableDir()).parent_path());
  rovel::collections::Options o;
  o.Shards = kShards;
  o.Dir = TableDir();
  auto opened = rovel::collections::Open(o);
  if (!opened) Die("open store: " + opened.error().message());
  rovel::collections::Collection& c = **opened;
  // Batches of 10,000 from several loaders, as a bulk import writes them;
  // each batch commits per shard as one group.
  constexpr std::uint64_t kBatch = 10'000;
  std::atomic<std::uint64_t> nextBatch{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ws;
  for (int t = 0; t < 8; t++) {
    ws.emplace_back([&] {
      std::vector<OldAdUpdate> batch;
      for (;;) {
        const std::uint64_t from = nextBatch.fetch_add(1) * kBatch;
        if (from >= gRecords || failed) return;
        batch.clear();
        for (std::uint64_t i = from; i < std::min(gRecords, from + kBatch); i++) {
          Job j = MakeJob(i);
          batch.push_back(OldAdUpdate{std::move(j.key), OldText(j)});
        }
        if (auto st = c.UpdateOld(batch); !st) {
          std::fprintf(stderr, "fsck_bench: store write: %s\n", st.error().message().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& w : ws) w.join();
  if (failed) Die("store load failed");
  if (c.Len() != static_cast<std::int64_t>(gRecords)) Die("store holds " + std::to_string(c.Len()) + " records");
  if (auto st = c.Close(); !st) Die("close store: " + st.error().message());
}

// The PostgreSQL programs and the account they run as (root may not run them).
struct PgTools {
  std::string bin;
  std::string as;  // the command prefix for the postgres account, empty when not root
  uid_t uid = 0;
  gid_t gid = 0;
  bool asOther = false;
};

std::optional<PgTools> FindPg() {
  PgTools t;
  t.bin = bench::Run("pg_config --bindir 2>/dev/null");
  if (t.bin.empty() || ::access((t.bin + "/pg_checksums").c_str(), X_OK) != 0) t.bin = "/usr/lib/postgresql/15/bin";
  if (::access((t.bin + "/pg_checksums").c_str(), X_OK) != 0) return std::nullopt;
  if (::geteuid() == 0) {
    const struct passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return std::nullopt;
    t.uid = pw->pw_uid;
    t.gid = pw->pw_gid;
    t.as = "runuser -u postgres -- ";
    t.asOther = true;
  }
  return t;
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool BuildPg(const PgTools& pg) {
  const std::string dir = gRoot + "/pg";
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  if (pg.asOther && ::chown(dir.c_str(), pg.uid, pg.gid) != 0) return false;
  ::chmod(dir.c_str(), 0700);
  if (!Sh(pg.as + pg.bin + "/initdb --data-checksums -D " + PgData() + " -U postgres -A trust >" + dir +
          "/initdb.log 2>&1")) {
    std::fprintf(stderr, "fsck_bench: initdb failed (see %s/initdb.log)\n", dir.c_str());
    return false;
  }
  const std::string opts = "-c listen_addresses='' -c unix_socket_directories='" + dir +
                           "' -c maintenance_work_mem=1GB -c max_wal_size=8GB -c jit=off";
  if (!Sh(pg.as + pg.bin + "/pg_ctl -D " + PgData() + " -w -l " + dir + "/server.log -o \"" + opts +
          "\" start >/dev/null 2>&1")) {
    std::fprintf(stderr, "fsck_bench: pg_ctl start failed (see %s/server.log)\n", dir.c_str());
    return false;
  }
  // Should this process die while loading, a watcher stops the server.
  Sh("sh -c 'while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 1; done; " + pg.as + pg.bin +
     "/pg_ctl -D " + PgData() + " -m fast -w stop' >/dev/null 2>&1 &");
  bool ok = false;
  PGconn* conn = PQconnectdb(("host=" + dir + " user=postgres dbname=postgres").c_str());
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_COPY_IN;
    if (!good) std::fprintf(stderr, "fsck_bench: postgres: %s: %s", sql.c_str(), PQerrorMessage(conn));
    PQclear(r);
    return good;
  };
  if (PQstatus(conn) == CONNECTION_OK && exec(std::string("CREATE TABLE jobs (") + kColumns + ")") &&
      exec("COPY jobs FROM STDIN")) {
    ok = true;
    std::string chunk;
    for (std::uint64_t i = 0; i < gRecords && ok; i++) {
      chunk += CopyLine(MakeJob(i));
      if (chunk.size() >= (1u << 20) || i + 1 == gRecords) {
        ok = PQputCopyData(conn, chunk.data(), static_cast<int>(chunk.size())) == 1;
        chunk.clear();
      }
    }
    ok = PQputCopyEnd(conn, nullptr) == 1 && ok;
    PGresult* r = PQgetResult(conn);
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "fsck_bench: postgres copy: %s", PQerrorMessage(conn));
    PQclear(r);
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    // Hint bits and the visibility map set now, as a table at rest has them.
    ok = ok && exec("VACUUM (FREEZE, ANALYZE) jobs") && exec("CHECKPOINT");
  }
  PQfinish(conn);
  // pg_checksums needs a cluster shut down cleanly.
  ok = Sh(pg.as + pg.bin + "/pg_ctl -D " + PgData() + " -m fast -w stop >/dev/null 2>&1") && ok;
  return ok;
}

bool BuildSqlite() {
  fsys::remove(SqlitePath());
  sqlite3* db = nullptr;
  if (sqlite3_open(SqlitePath().c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db,
                         (std::string("PRAGMA cache_size=-262144; CREATE TABLE jobs (") + kColumns + "); BEGIN")
                             .c_str(),
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* ins = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO jobs VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr) == SQLITE_OK;
  for (std::uint64_t i = 0; i < gRecords && ok; i++) {
    const Job j = MakeJob(i);
    auto text = [&](int col, const std::string& s) {
      sqlite3_bind_text(ins, col, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    };
    text(1, j.key);
    sqlite3_bind_int64(ins, 2, j.clusterId);
    sqlite3_bind_int64(ins, 3, j.procId);
    text(4, j.owner);
    sqlite3_bind_int64(ins, 5, j.jobStatus);
    sqlite3_bind_int64(ins, 6, j.qDate);
    sqlite3_bind_int64(ins, 7, j.requestCpus);
    sqlite3_bind_int64(ins, 8, j.requestMemory);
    text(9, j.cmd);
    text(10, j.iwd);
    text(11, j.remoteHost);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "fsck_bench: sqlite: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return ok;
}

// ---- what the timed runs read ----

std::vector<std::string> gStoreFiles;  // every file of the table directory
std::vector<std::string> gSegFiles;    // its segment files
std::uint64_t gSegBytes = 0;
std::string gSegImage;  // the segment files' bytes, end to end
std::optional<PgTools> gPg;
std::vector<std::string> gPgFiles;  // every file of the stopped cluster
std::uint64_t gPgBytes = 0;         // of its relation files (base/, global/)
sqlite3* gSqlite = nullptr;
std::uint64_t gSqliteBytes = 0;
std::string gLoadBefore;
// The frames the checker verified in an untimed run; fewer than the records
// means it did not read them all, and its times would mean nothing.
std::int64_t gCheckedFrames = 0;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void Prepare() {
  gLoadBefore = LoadAverage();
  if (const char* r = std::getenv("FSCK_BENCH_RECORDS"); r != nullptr && *r != '\0') {
    gRecords = std::max<std::uint64_t>(1, std::strtoull(r, nullptr, 10));
  }
  const char* d = std::getenv("FSCK_BENCH_DIR");
  gRoot = d != nullptr && *d != '\0' ? d : "/tmp/velmar_fsck_bench." + std::to_string(gRecords);
  fsys::create_directories(gRoot);
  // The postgres account must reach its cluster below.
  fsys::permissions(gRoot, fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec);
  std::fprintf(stderr, "fsck_bench: %llu records in %s\n", static_cast<unsigned long long>(gRecords), gRoot.c_str());

  if (!Done("store")) {
    std::fprintf(stderr, "fsck_bench: writing the store (once)\n");
    BuildStore();
    MarkDone("store");
  }
  gPg = FindPg();
  if (!gPg) {
    std::fprintf(stderr, "fsck_bench: PostgreSQL skipped: no pg_checksums or no postgres account\n");
  } else if (!Done("pg")) {
    std::fprintf(stderr, "fsck_bench: loading PostgreSQL (once)\n");
    if (BuildPg(*gPg)) {
      MarkDone("pg");
    } else {
      gPg.reset();
    }
  }
  if (!Done("sqlite")) {
    std::fprintf(stderr, "fsck_bench: loading SQLite (once)\n");
    if (BuildSqlite()) MarkDone("sqlite");
  }

  gStoreFiles = FilesUnder(TableDir());
  for (const auto& f : gStoreFiles) {
    const std::string name = fsys::path(f).filename().string();
    if (name.starts_with("seg-") && name.ends_with(".dat")) gSegFiles.push_back(f);
  }
  std::sort(gSegFiles.begin(), gSegFiles.end());
  gSegBytes = SizeOf(gSegFiles);
  gSegImage.resize(gSegBytes);
  std::size_t at = 0;
  for (const auto& f : gSegFiles) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = 0;
    while (fd >= 0 && at < gSegImage.size() && (n = ::read(fd, gSegImage.data() + at, gSegImage.size() - at)) > 0) {
      at += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  gSegImage.resize(at);
  Warm(gStoreFiles);

  if (gPg) {
    gPgFiles = FilesUnder(PgData());
    gPgBytes = SizeOf(FilesUnder(PgData() + "/base")) + SizeOf(FilesUnder(PgData() + "/global"));
    Warm(gPgFiles);
  }
  if (Done("sqlite") && sqlite3_open_v2(SqlitePath().c_str(), &gSqlite, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    gSqliteBytes = SizeOf({SqlitePath()});
    Warm({SqlitePath()});
  }

  // What the checker finds, once, untimed: every record readable, no damage.
  auto rep = rovel::collections::Fsck(base::PosixFs(), TableDir());
  if (rep) {
    for (const auto& s : rep->Segments) gCheckedFrames += s.Records;
  }
  std::fprintf(stderr, "fsck_bench: %zu segment files, %llu bytes; the checker reads %lld frames%s\n",
               gSegFiles.size(), static_cast<unsigned long long>(gSegBytes), static_cast<long long>(gCheckedFrames),
               rep ? "" : (" (" + rep.error().message() + ")").c_str());
}

// ---- the timed sides ----

// A stream that drops what it is given, as a report nobody reads.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void Rates(benchmark::State& state, std::uint64_t bytes) {
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(gRecords) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void RunOurs(benchmark::State& state, bool cold) {
  if (gCheckedFrames < static_cast<std::int64_t>(gRecords)) {
    state.SkipWithError("the checker does not verify every record");
    return;
  }
  NullBuf nb;
  std::ostream out(&nb);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropCache(gStoreFiles);
      state.ResumeTiming();
    }
    auto damaged = cli::runFsck(out, base::PosixFs(), DbDir(), "");
    if (!damaged || *damaged != 0) {
      state.SkipWithError(damaged ? "the checker found damage" : damaged.error().message().c_str());
      return;
    }
  }
  Rates(state, gSegBytes);
}
void BM_Fsck(benchmark::State& state) { RunOurs(state, false); }
void BM_FsckCold(benchmark::State& state) { RunOurs(state, true); }

// pg_checksums --check as its users run it: one process on the stopped
// cluster, under the cluster's account.
bool PgChecksums() {
  const std::string prog = gPg->bin + "/pg_checksums";
  const std::string data = PgData();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (gPg->asOther && (::setgroups(0, nullptr) != 0 || ::setgid(gPg->gid) != 0 || ::setuid(gPg->uid) != 0)) {
      ::_exit(126);
    }
    ::execl(prog.c_str(), prog.c_str(), "--check", "-D", data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RunPg(benchmark::State& state, bool cold) {
  if (!gPg) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropCache(gPgFiles);
      state.ResumeTiming();
    }
    if (!PgChecksums()) {
      state.SkipWithError("pg_checksums --check failed");
      return;
    }
  }
  Rates(state, gPgBytes);
}
void BM_PgChecksums(benchmark::State& state) { RunPg(state, false); }
void BM_PgChecksumsCold(benchmark::State& state) { RunPg(state, true); }

void BM_SqliteIntegrityCheck(benchmark::State& state) {
  if (gSqlite == nullptr) {
    state.SkipWithError("SQLite database not available");
    return;
  }
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(gSqlite, "PRAGMA integrity_check", -1, &q, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(gSqlite));
    return;
  }
  for (auto _ : state) {
    sqlite3_reset(q);
    const bool ok = sqlite3_step(q) == SQLITE_ROW &&
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) == "ok";
    if (!ok) {
      state.SkipWithError("integrity_check did not say ok");
      break;
    }
  }
  sqlite3_finalize(q);
  Rates(state, gSqliteBytes);
}

void BM_Crc32cLimit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Crc32c(gSegImage));
  Rates(state, gSegBytes);
}

BENCHMARK(BM_Fsck)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgChecksums)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteIntegrityCheck)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32cLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsckCold)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgChecksumsCold)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console report, then each side's median with its rates and the time
// ratios the checker is held to.
class Summary : public bench::MedianRatios {
 public:
  Summary() : MedianRatios({}) {}
  void Finalize() override {
    MedianRatios::Finalize();
    std::printf("\nfsck_bench: %llu records; load average before %s, after %s\n",
                static_cast<unsigned long long>(gRecords), gLoadBefore.c_str(), LoadAverage().c_str());
    struct Side {
      const char* name;
      const char* label;
      std::uint64_t bytes;
    };
    const Side sides[] = {
        {"BM_Fsck", "fsck (warm cache)", gSegBytes},
        {"BM_PgChecksums", "pg_checksums --check (warm cache)", gPgBytes},
        {"BM_SqliteIntegrityCheck", "SQLite PRAGMA integrity_check (warm cache)", gSqliteBytes},
        {"BM_Crc32cLimit", "limit: CRC-32C of the segment bytes in memory", gSegBytes},
        {"BM_FsckCold", "fsck, COLD cache (files dropped from the page cache)", gSegBytes},
        {"BM_PgChecksumsCold", "pg_checksums, COLD cache", gPgBytes},
    };
    std::printf("%-54s %6s %10s %12s %12s %14s\n", "side", "reps", "median ms", "bytes", "MB/s", "records/s");
    for (const Side& s : sides) {
      const double t = Median(s.name);
      if (t <= 0) {
        std::printf("%-54s not measured\n", s.label);
        continue;
      }
      std::printf("%-54s %6lld %10.1f %12llu %12.1f %14.0f\n", s.label, static_cast<long long>(Repetitions(s.name)),
                  t * 1e3, static_cast<unsigned long long>(s.bytes), static_cast<double>(s.bytes) / t / 1e6,
                  static_cast<double>(gRecords) / t);
    }
    auto ratio = [&](const char* what, const char* a, const char* b, double goal) {
      const double ta = Median(a), tb = Median(b);
      if (ta <= 0 || tb <= 0) {
        std::printf("time ratio %s: not measured\n", what);
      } else if (goal > 0) {
        std::printf("time ratio %s: %.2f (goal at most %.0f: %s)\n", what, ta / tb, goal,
                    ta / tb <= goal ? "met" : "MISSED");
      } else {
        std::printf("time ratio %s: %.2f\n", what, ta / tb);
      }
    };
    ratio("fsck / CRC-32C limit", "BM_Fsck", "BM_Crc32cLimit", 2);
    ratio("fsck / pg_checksums", "BM_Fsck", "BM_PgChecksums", 3);
    ratio("fsck / integrity_check", "BM_Fsck", "BM_SqliteIntegrityCheck", 10);
    ratio("fsck cold / pg_checksums cold", "BM_FsckCold", "BM_PgChecksumsCold", 0);
    ratio("fsck cold / fsck warm", "BM_FsckCold", "BM_Fsck", 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Summary summary;
  const int rc = bench::RunInterleaved(argc, argv, Prepare, &summary);
  if (gSqlite != nullptr) sqlite3_close(gSqlite);
  return rc;
}
