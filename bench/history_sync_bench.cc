// History ingest and queue-log regeneration beside the databases a user might
// choose for the same work. Workloads, each timed in one run and repeated
// interleaved (--reps):
//   ingest   --records history records of about 1.5 KB in a rotated chain of
//            --files files, read by the history syncer from the oldest file on
//            (a saved position at its start) into an empty `history` archive,
//            durable at the end; beside PostgreSQL 15 COPY ... FROM STDIN of the
//            same records as jsonb (one COPY into a table made in the same
//            transaction, wal_level=minimal: no WAL for the rows, the table
//            synced at the commit) and SQLite inserting
//            them as JSON text in one transaction (WAL, synchronous=FULL).
//   regen    a mirror-out regeneration of --jobs jobs (60 attributes each) from
//            the mirrored tables into a new file, synced and renamed; beside
//            PostgreSQL COPY (SELECT key, doc FROM jobs) TO STDOUT of the same
//            rows (read by the client), and writing the same bytes with one
//            fsync (the limit).
// Data lives under $TMPDIR (the PostgreSQL cluster too). Figures are medians
// over the repetitions, with the ratios of the medians and the median of the
// per-repetition ratios.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "pg_server.h"
#include "run_stats.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "server/jobqdsync/history_sync.h"
#include "server/jobqdsync/log_writer.h"
#include "server/jobqdsync/mirror_out.h"
#include "server/jobqdsync/position.h"

namespace {

using Clock = std::chrono::steady_clock;

// This and the settings below are filled in by main before a workload starts and are then read as
// globals; gRecords is also the count that the ingest functions check their results against.
size_t gRecords = 1000000;
// Must be at least 1, which main enforces: makeHistory divides by it, and the ingest takes the
// first and the last file of the chain.
size_t gFiles = 5;
size_t gJobs = 100000;
size_t gReps = 3;
std::string gOnly;  // workload groups, comma-separated: ingest, regen
bool gPeers = true;  // --no-peers: ours alone (to profile it)

// The commas put around both the list and the name make it match whole names: "regen" is found in
// ",ingest,regen,", while "gen" is not. An empty list selects all groups.
bool wanted(const std::string& group) {
  return gOnly.empty() || ("," + gOnly + ",").find("," + group + ",") != std::string::npos;
}

// Seconds since t0, on a steady clock, so that a change of the system time cannot distort a
// measurement.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One history record as the jobqd writes it (old syntax, banner) and as JSON,
// with the same values: about 1.5 KB of each.
struct Record {
  std::string old;
  std::string json;
};

// The values are drawn from rng in the order of the statements below, so adding, removing or
// moving a draw changes the later values of this record and the records after it.
Record makeRecord(size_t i, std::mt19937_64& rng) {
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  const std::string owner = owners[rng() % 6];
  Record r;
  bool first = true;
  // Writes one attribute to both forms in a single step, which keeps the two texts the same in
  // names, values and order. The flag first decides between the opening brace of the JSON object
  // and a comma.
  auto add = [&](const char* name, const std::string& oldValue, const std::string& jsonValue) {
    r.old += name;
    r.old += " = ";
    r.old += oldValue;
    r.old += '\n';
    r.json += first ? "{\"" : ",\"";
    r.json += name;
    r.json += "\":";
    r.json += jsonValue;
    first = false;
  };
  // The value is quoted without escaping, so it must hold no quote, backslash or control
  // character. That is also why X86_64 and LINUX stand bare inside the Requirements text.
  auto str = [&](const char* name, const std::string& v) { add(name, "\"" + v + "\"", "\"" + v + "\""); };
  auto num = [&](const char* name, std::int64_t v) { add(name, std::to_string(v), std::to_string(v)); };
  // The number is formatted once, to three decimals, and the same digits go to both forms, so that
  // neither side gets a more precise value to store.
  auto real = [&](const char* name, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    add(name, buf, buf);
  };
  auto boolean = [&](const char* name, bool v) { add(name, v ? "true" : "false", v ? "true" : "false"); };
  // Four procs to a cluster, with clusters counted from 1: record 5 is cluster 2, proc 1.
  const std::int64_t cluster = static_cast<std::int64_t>(i / 4 + 1), proc = static_cast<std::int64_t>(i % 4);
  // Each record completes one second after the one before it, so the order of writing is also the
  // order of completion, oldest first.
  const std::int64_t done = 1700000000 + static_cast<std::int64_t>(i);
  num("ClusterId", cluster);
  num("ProcId", proc);
  str("Owner", owner);
  str("User", owner + "@submit01.example.org");
  str("Cmd", "/home/" + owner + "/bin/analyze_" + std::to_string(rng() % 100) + ".sh");
  str("Arguments", "--input /data/" + owner + "/run" + std::to_string(rng() % 10000) + ".dat --threads 4 --verbose");
  str("Iwd", "/home/" + owner + "/work/batch" + std::to_string(rng() % 500));
  str("Out", "job." + std::to_string(cluster) + "." + std::to_string(proc) + ".out");
  str("Err", "job." + std::to_string(cluster) + "." + std::to_string(proc) + ".err");
  str("UserLog", "/home/" + owner + "/work/jobs.log");
  num("JobStatus", 4);
  num("ExitCode", static_cast<std::int64_t>(rng() % 3));
  num("QDate", done - 7200);
  num("JobStartDate", done - 3600);
  num("JobCurrentStartDate", done - 3600);
  num("EnteredCurrentStatus", done);
  num("CompletionDate", done);
  real("RemoteWallClockTime", 3600.0 + static_cast<double>(rng() % 1000) / 7);
  real("RemoteUserCpu", static_cast<double>(rng() % 100000) / 13);
  real("RemoteSysCpu", static_cast<double>(rng() % 10000) / 17);
  num("ImageSize", static_cast<std::int64_t>(rng() % 4000000));
  num("DiskUsage", static_cast<std::int64_t>(rng() % 9000000));
  num("RequestCpus", 1 + static_cast<std::int64_t>(rng() % 8));
  num("RequestMemory", 1024 * (1 + static_cast<std::int64_t>(rng() % 16)));
  num("RequestDisk", 1048576);
  num("MemoryUsage", static_cast<std::int64_t>(rng() % 16000));
  str("LastRemoteHost", "slot1@exec" + std::to_string(rng() % 400) + ".example.org");
  // Ends in the QDate value, two hours before completion. Record 5 gives
  // submit01.example.org#2.1#1699992805; cluster and proc together make the id unique.
  str("GlobalJobId", "submit01.example.org#" + std::to_string(cluster) + "." + std::to_string(proc) + "#" +
                         std::to_string(done - 7200));
  str("Environment", "PATH=/usr/bin:/bin HOME=/home/" + owner + " OMP_NUM_THREADS=4 LANG=C.UTF-8 TMPDIR=/scratch");
  str("Requirements", "(TARGET.Arch == X86_64) && (TARGET.OpSys == LINUX) && (TARGET.Memory >= RequestMemory)");
  num("NumJobStarts", 1);
  num("NumRestarts", 0);
  num("JobUniverse", 5);
  boolean("WantCheckpoint", false);
  boolean("OnExitRemove", true);
  str("TransferInput", "input_" + std::to_string(rng() % 1000) + ".tar.gz,config.yaml,params.json");
  str("AcctGroup", "group_" + owner);
  str("JobBatchName", "batch_" + std::to_string(rng() % 500));
  num("CumulativeSlotTime", 3600 + static_cast<std::int64_t>(rng() % 1000));
  num("BytesSent", static_cast<std::int64_t>(rng() % 100000000));
  num("BytesRecvd", static_cast<std::int64_t>(rng() % 100000000));
  str("Description", "nightly reprocessing of detector calibration set " + std::to_string(rng() % 100000) +
                         " for the quality monitoring pipeline of the analysis group");
  str("Notes", "submitted by the workflow manager; retries allowed; results copied to archive storage at the end");
  // The banner line closes the record in the old syntax and has no counterpart in the JSON. Its
  // offset is a nominal 1500 bytes a record, not a count of the bytes written.
  r.old += "*** Offset = " + std::to_string(i * 1500) + " ClusterId = " + std::to_string(cluster) + "\n";
  r.json += "}";
  return r;
}

// ---- ingest ----

struct HistoryData {
  std::vector<std::string> files;  // oldest first; the last is the current file
  std::string lines;                // COPY text: one JSON document a line
  std::vector<size_t> starts;       // where each line starts
  size_t oldBytes = 0;
};

// Writes the chain of files and builds the JSON text in one pass over the same records, so that
// the compared databases take in the same data. The fixed seed makes repeated runs with the same
// settings use the same random draws.
HistoryData makeHistory(const std::string& dir) {
  HistoryData d;
  std::mt19937_64 rng(42);
  const std::string current = dir + "/history";
  for (size_t f = 0; f < gFiles; f++) {
    // With five files this gives history.4, history.3, history.2, history.1 and then history: the
    // highest number is the oldest.
    d.files.push_back(f + 1 == gFiles ? current : current + "." + std::to_string(gFiles - 1 - f));
  }
  d.starts.reserve(gRecords);
  // Room for about 1700 bytes of JSON a record is taken at once, 1.7 GB at the default count, so
  // that the text is not copied again and again as it grows.
  d.lines.reserve(gRecords * 1700);
  // Rounded up, so that no record is left over: 10 records in 4 files go as 3, 3, 3 and 1. With
  // few records the last files can be empty.
  const size_t perFile = (gRecords + gFiles - 1) / gFiles;
  size_t i = 0;
  const auto now = ::time(nullptr);
  for (size_t f = 0; f < gFiles; f++) {
    std::ofstream out(d.files[f], std::ios::binary | std::ios::trunc);
    std::string buf;
    // i runs on across the files, while k counts within one.
    for (size_t k = 0; k < perFile && i < gRecords; k++, i++) {
      Record r = makeRecord(i, rng);
      buf += r.old;
      // Taken before the line is appended. Line i therefore begins at starts[i], and its newline
      // is the byte before starts[i + 1]; ingestSqlite relies on this to cut the lines apart.
      d.starts.push_back(d.lines.size());
      // Goes in unescaped: the generated values hold no backslash, tab or newline, which the text
      // format of COPY would treat specially.
      d.lines += r.json;
      d.lines += '\n';
      // Written out once past 8 MiB, so that a large file is not held in memory whole beside the
      // JSON.
      if (buf.size() > (8 << 20)) {
        out << buf;
        d.oldBytes += buf.size();
        buf.clear();
      }
    }
    out << buf;
    d.oldBytes += buf.size();
    // The file has to be closed before its time is set, since flushing the rest of the stream
    // afterwards would move the modification time to the present. The times are 100 seconds apart:
    // with five files, from 500 seconds ago for the oldest to 100 for the current one. The access
    // time is left alone.
    out.close();
    // Oldest first by modification time, as the rotation leaves them.
    struct timespec t[2] = {{0, UTIME_OMIT}, {now - static_cast<time_t>(100 * (gFiles - f)), 0}};
    ::utimensat(AT_FDCWD, d.files[f].c_str(), t, 0);
  }
  return d;
}

// A position at the start of the oldest file, so that the syncer reads the
// whole chain as it would after a restart.
std::string positionAtStart(const std::string& path) {
  auto id = *jobqdsync::statIdentity(path);
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), 4096);
  // A file shorter than 4096 bytes leaves zeros at the end of the buffer. They are cut off so that
  // the fingerprint covers just the bytes read, and the length stored with it says how many those
  // were.
  head.resize(static_cast<size_t>(in.gcount()));
  jobqdsync::historyPos p{id, 0, jobqdsync::fingerprint(head), static_cast<std::int64_t>(head.size())};
  return jobqdsync::encode(p);
}

// Times the Poll alone. Opening the archive, saving the position and checking the count lie
// outside the clock.
double ingestOurs(const std::string& dir, const HistoryData& d) {
  const std::string adir = dir + "/archive";
  // The archive and the saved position go together: either one left from an earlier repetition
  // would mean that this one does not start from nothing.
  std::filesystem::remove_all(adir);
  std::filesystem::remove_all(dir + "/jobqdsync");
  auto archive = *rovel::db::openArchiveTable(adir, std::nullopt, {});
  auto store = std::make_shared<jobqdsync::FileStore>(dir + "/jobqdsync/history.pos");
  // Saved before the syncer is made with this store, so that the position is there for it to start
  // from. Without it the run would not measure the intended work, hence the abort.
  if (!store->Save(positionAtStart(d.files.front()))) std::abort();
  auto sync = jobqdsync::HistorySync::NewHistorySync(archive, d.files.back(), {}, {}, true, {}, store, {});
  const auto t0 = Clock::now();
  auto st = sync->Poll(base::Context::Background());
  const double s = since(t0);
  if (!st) std::fprintf(stderr, "ours: %s\n", st.error().message().c_str());
  // A single Poll is expected to take in the whole chain. A shortfall is reported on stderr, but
  // the time is still returned and enters the medians, so a run that printed this line should not
  // be quoted.
  if (archive->Count() != static_cast<std::int64_t>(gRecords)) {
    std::fprintf(stderr, "ours: %lld records, not %zu\n", static_cast<long long>(archive->Count()), gRecords);
  }
  (void)archive->Close();
  archive.reset();
  std::filesystem::remove_all(adir);
  return s;
}

// Reading the chain and parsing its records alone: what the ingest costs
// before the archive.
double readAndParse(const HistoryData& d) {
  const auto t0 = Clock::now();
  size_t n = 0;
  // Lent to the parser for each record, so that its storage can be reused from one record to the
  // next.
  std::vector<rovel::parser::OldLiteralAttr> scratch;
  std::string buf(1 << 20, '\0');
  for (const auto& f : d.files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    // A new splitter for each file, so no partial record is carried from one file to the next;
    // makeHistory writes whole records to a file. Within a file a record may lie across two reads
    // of 1 MiB, and the splitter joins it.
    jobqdsync::recordSplitter split;
    for (;;) {
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      // A read error ends the file just as its end does; the count below then shows the missing
      // records.
      if (got <= 0) break;
      split.feed(std::string_view(buf.data(), static_cast<size_t>(got)), [&](std::string_view text) {
        if (jobqdsync::parseHistoryRecord(text, scratch)) n++;
      });
    }
    ::close(fd);
  }
  const double s = since(t0);
  if (n != gRecords) std::fprintf(stderr, "parse: %zu records\n", n);
  return s;
}

// PostgreSQL's fastest bulk path: the table made in the COPY's own
// transaction on a server with wal_level=minimal writes no WAL for the rows
// and syncs the table at the commit.
double ingestPostgres(bench::PgServer& pg, const HistoryData& d) {
  // The drop and the checkpoint come before the clock starts, so that pages left dirty by earlier
  // work are not written at the expense of this measurement.
  pg.exec("DROP TABLE IF EXISTS history");
  pg.exec("CHECKPOINT");
  const auto t0 = Clock::now();
  pg.exec("BEGIN");
  pg.exec("CREATE TABLE history (doc jsonb)");
  // In pieces: the server takes no message over 1 GB.
  PGconn* c = pg.conn();
  PGresult* r = PQexec(c, "COPY history FROM STDIN");
  // If the server refuses the COPY, no data is sent, and the error is printed below.
  const bool in = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  // Pieces of 1 MiB, cut without regard to line ends, since COPY data is a plain stream of bytes
  // to the server: 2.5 MiB goes as 1, 1 and 0.5.
  for (size_t at = 0; in && at < d.lines.size(); at += 1 << 20) {
    const size_t n = std::min<size_t>(1 << 20, d.lines.size() - at);
    if (PQputCopyData(c, d.lines.data() + at, static_cast<int>(n)) != 1) break;
  }
  if (!in || PQputCopyEnd(c, nullptr) != 1) std::fprintf(stderr, "postgres: copy: %s", PQerrorMessage(c));
  // The outcome of the COPY arrives here, and libpq needs the results read up to the null before
  // the connection takes another command.
  while ((r = PQgetResult(c)) != nullptr) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "postgres: copy: %s", PQerrorMessage(c));
    PQclear(r);
  }
  // Inside the timed span, since this is where the table becomes durable.
  pg.exec("COMMIT");
  const double s = since(t0);
  if (pg.count("SELECT count(*) FROM history") != static_cast<std::int64_t>(gRecords)) {
    std::fprintf(stderr, "postgres: wrong count\n");
  }
  pg.exec("DROP TABLE history");
  pg.exec("CHECKPOINT");
  return s;
}

// Takes several statements in one string. An error is printed and the caller goes on; the message
// is allocated by SQLite and has to be released with sqlite3_free.
void sqliteExec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "");
    sqlite3_free(err);
  }
}

double ingestSqlite(const std::string& dir, const HistoryData& d) {
  const std::string file = dir + "/history.db";
  // The write-ahead log and the shared-memory file belong to the database file, so the three are
  // removed together.
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(file + ext);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // The journal mode cannot be changed to WAL inside a transaction, so this runs before the BEGIN.
  // With synchronous=FULL the log is synced at the commit.
  sqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE history (doc TEXT)");
  const auto t0 = Clock::now();
  sqliteExec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO history (doc) VALUES (?)", -1, &ins, nullptr);
  for (size_t i = 0; i < d.starts.size(); i++) {
    // Leaves out the newline. If the first two lines start at 0 and 1600, the newline is byte 1599
    // and the first document is the 1599 bytes before it. The last line has no successor, so its
    // end comes from the size of the text.
    const size_t end = i + 1 < d.starts.size() ? d.starts[i + 1] - 1 : d.lines.size() - 1;
    // SQLITE_STATIC binds the text without copying it, which holds because d.lines is not changed
    // and outlives the statement.
    sqlite3_bind_text(ins, 1, d.lines.data() + d.starts[i], static_cast<int>(end - d.starts[i]), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::fprintf(stderr, "sqlite: insert: %s\n", sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  }
  // Finalized before the close, because sqlite3_close refuses a connection that still has open
  // statements.
  sqlite3_finalize(ins);
  sqliteExec(db, "COMMIT");
  // Taken after the commit and before the close, so that a checkpoint run by closing the last
  // connection is not counted.
  const double s = since(t0);
  sqlite3_close(db);
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(file + ext);
  return s;
}

// ---- regeneration ----

std::string jobValue(size_t job, int k) {
  // Of the 60 attributes of a job, 20 are strings and 40 are integers. Job 2 has "val_65" for k =
  // 3 and 18 for k = 4. The text is valid both as a record value and as JSON, so makeJobs uses it
  // for both.
  if (k % 3 == 0) return "\"val_" + std::to_string((job * 31 + k) % 1000) + "\"";
  return std::to_string((job * 7 + k) % 100000);
}

struct Jobs {
  jobqdsync::QueueLogWriter writer;
};

// Fills the tables once for all repetitions. Just the Jobs table gets rows; the others are opened
// and stay empty. With a null pg the PostgreSQL copy of the rows is skipped.
Jobs makeJobs(bench::PgServer* pg) {
  Jobs j;
  for (auto* t : {&j.writer.Jobs, &j.writer.Users, &j.writer.Jobsets, &j.writer.Clusters, &j.writer.Header,
                  &j.writer.ClusterPrivate, &j.writer.LogMeta}) {
    *t = *rovel::db::DB::OpenConfig({});
  }
  std::string copy;
  auto tx = j.writer.Jobs->Begin();
  for (size_t i = 0; i < gJobs; i++) {
    // Ten jobs to a cluster: job 25 has the key 3.5.
    const std::string key = std::to_string(i / 10 + 1) + "." + std::to_string(i % 10);
    std::string text = "[";
    std::string json = "{";
    for (int k = 0; k < 60; k++) {
      const std::string v = jobValue(i, k);
      text += " A" + std::to_string(k) + " = " + v + ";";
      json += std::string(k ? "," : "") + "\"A" + std::to_string(k) + "\":" + v;
    }
    text += " ]";
    json += "}";
    tx->NewRovel(key, *rovel::parser::ParseRovel(text));
    copy += key + "\t" + json + "\n";
    // Committed every 4096 jobs, so that no transaction grows with --jobs. The commit after the
    // loop takes the remainder, which may be empty.
    if ((i + 1) % 4096 == 0) {
      if (!tx->Commit()) std::abort();
      tx = j.writer.Jobs->Begin();
    }
  }
  if (!tx->Commit()) std::abort();
  if (pg) {
    pg->exec("DROP TABLE IF EXISTS jobs");
    pg->exec("CREATE TABLE jobs (key text PRIMARY KEY, doc jsonb)");
    pg->copy("jobs", copy);
    // Done while loading, so that the first timed read does not pay for the upkeep PostgreSQL
    // leaves to the first scan after a bulk load.
    pg->exec("VACUUM ANALYZE jobs");
  }
  return j;
}

// Times Regenerate alone, not the making of the MirrorOut. The file stays in place afterwards,
// because main reads it back for writeLimit.
double regenOurs(const std::string& dir, const Jobs& j, std::int64_t* bytes) {
  jobqdsync::MirrorOut m(j.writer, dir + "/out/job_queue.log", std::chrono::hours(1));
  const auto t0 = Clock::now();
  auto st = m.Regenerate();
  const double s = since(t0);
  if (!st) std::fprintf(stderr, "ours: %s\n", st.error().message().c_str());
  *bytes = m.Status().FileSize;
  return s;
}

double regenPostgres(bench::PgServer& pg, std::int64_t* bytes) {
  PGconn* c = pg.conn();
  const auto t0 = Clock::now();
  PGresult* r = PQexec(c, "COPY (SELECT key, doc FROM jobs) TO STDOUT");
  if (PQresultStatus(r) != PGRES_COPY_OUT) std::fprintf(stderr, "postgres: %s", PQerrorMessage(c));
  PQclear(r);
  std::int64_t n = 0;
  for (;;) {
    char* buf = nullptr;
    // Waits for the next row. A negative length means the end of the data or an error, and both
    // leave the loop; a returned buffer is ours to free.
    const int len = PQgetCopyData(c, &buf, 0);
    if (len < 0) break;
    n += len;
    PQfreemem(buf);
  }
  while ((r = PQgetResult(c)) != nullptr) PQclear(r);
  *bytes = n;
  return since(t0);
}

// The caller passes the content of the file just regenerated, so both write the same bytes.
// Creating, syncing and closing the file are timed; removing it is not.
double writeLimit(const std::string& dir, const std::string& bytes) {
  const std::string file = dir + "/limit.log";
  std::filesystem::remove(file);
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  const double s = since(t0);
  std::filesystem::remove(file);
  return s;
}

// The vectors hold seconds, one entry a repetition, and a ratio above 1 means ours was faster.
// With ours 2, 4, 5 and the peer 6, 4, 10 the medians are 4 and 6, a ratio of 1.50x, while the
// ratios by repetition are 3, 1 and 2, with the median 2.00x.
void report(const char* what, const char* unit, double count, const std::vector<double>& ours,
            const std::vector<double>& peer, const char* peerName) {
  // A peer that did not run has no times, and its line is left out.
  if (ours.empty() || peer.empty()) return;
  std::vector<double> ratios;
  // Paired by repetition, so that the two times compared were taken close together, under similar
  // load.
  for (size_t i = 0; i < std::min(ours.size(), peer.size()); i++) ratios.push_back(peer[i] / ours[i]);
  const double mo = bench::median(ours), mp = bench::median(peer);
  std::printf("%-8s ours %10.0f %s (%.2f s)  %-34s %10.0f %s (%.2f s)  ratio %.2fx / %.2fx\n", what, count / mo,
              unit, mo, peerName, count / mp, unit, mp, mp / mo, bench::median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  // Unknown options are ignored, and a value that is not a number reads as 0. The lengths given to
  // strncmp are those of the option names with the equals sign.
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) gRecords = std::strtoull(argv[i] + 10, nullptr, 10);
    if (std::strncmp(argv[i], "--files=", 8) == 0) gFiles = std::max<size_t>(1, std::strtoull(argv[i] + 8, nullptr, 10));
    if (std::strncmp(argv[i], "--jobs=", 7) == 0) gJobs = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strncmp(argv[i], "--reps=", 7) == 0) gReps = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strncmp(argv[i], "--only=", 7) == 0) gOnly = argv[i] + 7;
    if (std::strcmp(argv[i], "--no-peers") == 0) gPeers = false;
  }
  base::SetLogLevel(base::LogLevel::kWarn);
  base::TempDir work;
  const std::string dir = work.path();
  bench::PgServer pg("history_sync_bench");
  // With --no-peers the server is not started at all. If it fails to start, the PostgreSQL figures
  // are left out and the rest still runs. PostgreSQL does not start with wal_level=minimal unless
  // max_wal_senders is 0.
  const bool havePg = gPeers && pg.start(0, "-c wal_level=minimal -c max_wal_senders=0");
  // Makes a commit wait until its log is on disk, to match the durability asked of the other
  // stores.
  if (havePg) pg.exec("SET synchronous_commit = on");
  std::printf("records %zu in %zu files, jobs %zu, reps %zu, load %.1f\n", gRecords, gFiles, gJobs, gReps, bench::loadAverage());

  if (wanted("ingest")) {
    HistoryData d = makeHistory(dir);
    std::printf("history chain: %.0f MB of records, %.0f MB as JSON\n", d.oldBytes / 1e6, d.lines.size() / 1e6);
    std::vector<double> ours, pgs, lites, parses;
    for (size_t rep = 0; rep < gReps; rep++) {
      ours.push_back(ingestOurs(dir, d));
      parses.push_back(readAndParse(d));
      if (havePg) pgs.push_back(ingestPostgres(pg, d));
      if (gPeers) lites.push_back(ingestSqlite(dir, d));
      // A peer that was not run shows as 0.00 here.
      std::printf("  rep %zu: ours %.2f s (reading and parsing %.2f s), postgres %.2f s, sqlite %.2f s, load %.1f\n",
                  rep, ours.back(), parses.back(),
                  havePg ? pgs.back() : 0.0, gPeers ? lites.back() : 0.0, bench::loadAverage());
      std::fflush(stdout);
    }
    report("ingest", "rec/s", static_cast<double>(gRecords), ours, pgs, "PostgreSQL COPY FROM STDIN jsonb");
    report("ingest", "rec/s", static_cast<double>(gRecords), ours, lites, "SQLite one transaction");
    // The parse time stands in the peer's place, so this ratio is the share of the ingest spent on
    // reading and parsing: 0.40x would be 40 percent.
    report("ingest", "rec/s", static_cast<double>(gRecords), ours, parses, "reading and parsing alone");
    for (const auto& f : d.files) std::filesystem::remove(f);
  }

  if (wanted("regen")) {
    Jobs j = makeJobs(havePg ? &pg : nullptr);
    std::vector<double> ours, pgs, limits;
    std::int64_t ourBytes = 0, pgBytes = 0;
    for (size_t rep = 0; rep < gReps; rep++) {
      ours.push_back(regenOurs(dir, j, &ourBytes));
      if (havePg) pgs.push_back(regenPostgres(pg, &pgBytes));
      // Read back outside the timed spans, after this repetition's regeneration, so that the limit
      // is measured on exactly the bytes it produced.
      std::ifstream in(dir + "/out/job_queue.log", std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      limits.push_back(writeLimit(dir, bytes));
      std::printf("  rep %zu: ours %.3f s (%lld bytes), postgres %.3f s (%lld bytes), limit %.3f s, load %.1f\n", rep,
                  ours.back(), static_cast<long long>(ourBytes), havePg ? pgs.back() : 0.0,
                  static_cast<long long>(pgBytes), limits.back(), bench::loadAverage());
      std::fflush(stdout);
    }
    report("regen", "jobs/s", static_cast<double>(gJobs), ours, pgs, "PostgreSQL COPY (SELECT) TO STDOUT");
    report("regen", "jobs/s", static_cast<double>(gJobs), ours, limits, "write + one fsync (limit)");
  }
  pg.stop();
  return 0;
}
