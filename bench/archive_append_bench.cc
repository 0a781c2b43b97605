// Appending job history to an archive table beside PostgreSQL's COPY and
// SQLite transactions in WAL mode, each durable every 10,000 records; and
// opening a catalog of 64 tables in parallel beside opening them one by one.
//
// Archive: 2,000,000 records of about 1 KiB, AppendDeferred with a Flush every
// 10,000. PostgreSQL 15 (private Unix socket, default durability): one
// COPY ... FROM STDIN of 10,000 rows per transaction through PQputCopyData.
// SQLite (WAL, synchronous=FULL): a prepared insert, 10,000 rows per
// transaction. Records per second are reported as items_per_second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/parser/parser.h"

namespace {

// Has to stay a multiple of kFlushEvery. The PostgreSQL and SQLite loops write whole batches, 200
// of them here, and would otherwise insert more rows than are reported and checked.
constexpr std::int64_t kRecords = 2'000'000;
constexpr std::int64_t kFlushEvery = 10'000;
// The benchmarks cycle through this many prepared records with a remainder, so each one is written
// 488 or 489 times. That keeps about 4 MiB of input in memory where 2,000,000 separate records
// would need about 2 GB.
constexpr int kDistinct = 4096;
constexpr int kTables = 64;
constexpr std::int64_t kTableRecords = 100'000;

// Creates one directory per process, on the first call. mkdtemp replaces the X characters in
// place, which is why it gets the string's own writable buffer. All databases, tables and the
// catalog live below it, and main removes the whole tree.
std::string scratchRoot() {
  static const std::string root = [] {
    std::string t = "/tmp/archive_append_bench.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return root;
}

// Holds the same job in two forms: the text goes to PostgreSQL and SQLite, the parsed record to
// the archive and the catalog tables. The separate fields fill the typed columns of the SQL
// tables.
struct HistoryRow {
  std::int64_t cluster = 0, proc = 0, completion = 0;
  std::string owner;
  std::string text;  // the bracketed record, one line
  rovel::ast::RovelPtr record;
};

// Job-history records of about 1 KiB: identity, owner, times, resource use
// and a command line with arguments that differ from job to job.
const std::vector<HistoryRow>& rows() {
  static const std::vector<HistoryRow> r = [] {
    std::vector<HistoryRow> out;
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
    for (int i = 0; i < kDistinct; ++i) {
      HistoryRow h;
      // Sixteen procs share a cluster, so index 35 becomes job 1002.3. The identities are unique
      // among the prepared records but repeat once the benchmarks wrap around, so the SQL tables
      // cannot declare them as a key.
      h.cluster = 1000 + i / 16;
      h.proc = i % 16;
      h.owner = owners[next() % 6];
      h.completion = 1700000000 + static_cast<std::int64_t>(next() % 10000000);
      std::string args;
      // A round adds one or two characters, so the length ends at 560 or 561. Only lowercase
      // letters and spaces occur, so the text needs no escaping inside the quoted value or in COPY
      // input.
      while (args.size() < 560) {
        args += static_cast<char>('a' + next() % 26);
        if (next() % 9 == 0) args += ' ';
      }
      // Only the part before the arguments has to fit here. snprintf would cut a longer head
      // without stopping, so check the size when adding attributes. The arguments are appended as
      // a string, outside this limit.
      char head[512];
      std::snprintf(head, sizeof head,
                    "[ ClusterId = %lld; ProcId = %lld; Owner = \"%s\"; JobStatus = 4; "
                    "QDate = %lld; JobStartDate = %lld; CompletionDate = %lld; "
                    "RemoteWallClockTime = %lld.0; RequestCpus = %d; RequestMemory = %d; "
                    "ExitCode = 0; GlobalJobId = \"submit01.example.org#%lld.%lld#%lld\"; "
                    "LastRemoteHost = \"slot%d@exec%03d.example.org\"; Iwd = \"/home/%s/run\"; "
                    "Cmd = \"/home/%s/bin/simulate\"; Args = \"",
                    static_cast<long long>(h.cluster), static_cast<long long>(h.proc), h.owner.c_str(),
                    static_cast<long long>(h.completion - 7200), static_cast<long long>(h.completion - 3600),
                    static_cast<long long>(h.completion), static_cast<long long>(next() % 3600),
                    static_cast<int>(1 + next() % 8), static_cast<int>(1024 * (1 + next() % 16)),
                    static_cast<long long>(h.cluster), static_cast<long long>(h.proc),
                    static_cast<long long>(h.completion - 7200), static_cast<int>(next() % 32),
                    static_cast<int>(next() % 500), h.owner.c_str(), h.owner.c_str());
      h.text = std::string(head) + args + "\" ]";
      // Parsing happens once per prepared record, which keeps it out of the append timings. The
      // abort catches a mistake in the template above before anything is measured.
      auto p = rovel::parser::ParseRovel(h.text);
      if (!p) std::abort();
      h.record = *p;
      out.push_back(std::move(h));
    }
    return out;
  }();
  return r;
}

// Times opening a new table, all appends and the final close. The numbered directory gives each
// iteration an empty table, and deleting it is left out of the timing.
void BM_ArchiveAppendDeferred(benchmark::State& state) {
  const auto& rs = rows();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = scratchRoot() + "/archive" + std::to_string(run++);
    state.ResumeTiming();
    auto t = rovel::db::openArchiveTable(dir, std::nullopt, {});
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    for (std::int64_t i = 0; i < kRecords; ++i) {
      if (!(*t)->AppendDeferred(rs[i % kDistinct].record)) {
        state.SkipWithError("append failed");
        return;
      }
      // The first flush follows record index 9,999 and the last one index 1,999,999. The Flush
      // after the loop covers a remainder if the constants are changed so that they no longer
      // divide evenly.
      if ((i + 1) % kFlushEvery == 0 && !(*t)->Flush()) {
        state.SkipWithError("flush failed");
        return;
      }
    }
    if (!(*t)->Flush() || !(*t)->Close()) state.SkipWithError("close failed");
    state.PauseTiming();
    // Drops the table handle before its directory is deleted.
    t->reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
// One iteration already writes all 2,000,000 records. Wall-clock time is used because much of the
// cost is waiting for the disk, which this process's CPU time would not show.
BENCHMARK(BM_ArchiveAppendDeferred)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts the server on the first call and returns the same pointer afterwards. A failed start is
// remembered as null and not tried again, so callers must test for null.
bench::PgServer* pg() {
  static bench::PgServer* s = [] {
    auto* p = new bench::PgServer("archive_append_bench");
    if (!p->start()) {
      delete p;
      return static_cast<bench::PgServer*>(nullptr);
    }
    return p;
  }();
  return s;
}

// COPY text format: the record text holds no tab, newline or backslash.
const std::vector<std::string>& copyLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& r : rows()) {
      out.push_back(std::to_string(r.cluster) + "\t" + std::to_string(r.proc) + "\t" + r.owner + "\t" +
                    std::to_string(r.completion) + "\t" + r.text + "\n");
    }
    return out;
  }();
  return lines;
}

void BM_PostgresCopy(benchmark::State& state) {
  bench::PgServer* s = pg();
  if (s == nullptr) {
    state.SkipWithError("PostgreSQL not available");
    return;
  }
  const auto& lines = copyLines();
  for (auto _ : state) {
    state.PauseTiming();
    s->exec("DROP TABLE IF EXISTS history");
    s->exec("CREATE TABLE history (cluster_id bigint, proc_id bigint, owner text, completion bigint, ad text)");
    state.ResumeTiming();
    PGconn* c = s->conn();
    std::string buf;
    // There is no surrounding BEGIN, so each COPY is a transaction of its own and commits its
    // 10,000 rows when it ends.
    for (std::int64_t i = 0; i < kRecords; i += kFlushEvery) {
      PGresult* r = PQexec(c, "COPY history FROM STDIN");
      const bool in = PQresultStatus(r) == PGRES_COPY_IN;
      PQclear(r);
      if (!in) {
        state.SkipWithError(PQerrorMessage(c));
        return;
      }
      for (std::int64_t j = i; j < i + kFlushEvery; ++j) {
        const std::string& l = lines[j % kDistinct];
        buf += l;
        // Lines are gathered into chunks of 256 KiB, a few hundred lines each, to avoid a library
        // call per row. The check comes after the append, so a chunk may exceed the limit by part
        // of a line. What remains at the end of a batch is sent before the COPY is ended.
        if (buf.size() >= (1 << 18)) {
          if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1) {
            state.SkipWithError("copy data");
            return;
          }
          buf.clear();
        }
      }
      if (!buf.empty() && PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1) {
        state.SkipWithError("copy data");
        return;
      }
      buf.clear();
      if (PQputCopyEnd(c, nullptr) != 1) {
        state.SkipWithError("copy end");
        return;
      }
      bool ok = true;
      // PQputCopyData and PQputCopyEnd only hand data over; whether the server accepted the rows
      // shows in the result read here. Results must be read until null before the connection can
      // take the next COPY.
      while ((r = PQgetResult(c)) != nullptr) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
        PQclear(r);
      }
      if (!ok) {
        state.SkipWithError(PQerrorMessage(c));
        return;
      }
    }
    state.PauseTiming();
    // Checks outside the timing that every row arrived, so that a fast but incomplete load is not
    // reported as a result.
    if (s->count("SELECT count(*) FROM history") != kRecords) state.SkipWithError("row count");
    s->exec("DROP TABLE history");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
// Wall-clock time matters here because the server does its work in another process, whose CPU time
// is not counted for this one.
BENCHMARK(BM_PostgresCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SQLiteWAL(benchmark::State& state) {
  const auto& rs = rows();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = scratchRoot() + "/sqlite" + std::to_string(run++) + ".db";
    state.ResumeTiming();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      state.SkipWithError("sqlite open");
      return;
    }
    // In WAL mode, FULL syncs the log at every commit, so each batch is durable when COMMIT
    // returns. With NORMAL the commits would not wait for the disk, and the comparison would be
    // uneven.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE history (cluster_id INTEGER, proc_id INTEGER, owner TEXT, "
                 "completion INTEGER, ad TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO history VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (std::int64_t i = 0; i < kRecords; i += kFlushEvery) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (std::int64_t j = i; j < i + kFlushEvery; ++j) {
        const HistoryRow& h = rs[j % kDistinct];
        sqlite3_bind_int64(ins, 1, h.cluster);
        sqlite3_bind_int64(ins, 2, h.proc);
        // SQLITE_STATIC tells SQLite not to copy the text. That holds because the rows live in a
        // static vector that is not changed after it is built.
        sqlite3_bind_text(ins, 3, h.owner.data(), static_cast<int>(h.owner.size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 4, h.completion);
        sqlite3_bind_text(ins, 5, h.text.data(), static_cast<int>(h.text.size()), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) {
          state.SkipWithError("sqlite insert");
          return;
        }
        // A statement that has been stepped must be reset before new values can be bound. The old
        // bindings survive the reset, but all five are overwritten for the next row.
        sqlite3_reset(ins);
      }
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("sqlite commit");
        return;
      }
    }
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one. Closing is timed, including the checkpoint that the last connection
    // makes of the log.
    sqlite3_finalize(ins);
    sqlite3_close(db);
    state.PauseTiming();
    std::filesystem::remove(path);
    // The log and shared-memory files are usually gone after a clean close; removing a file that
    // does not exist is no error here.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SQLiteWAL)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- catalog open ----

std::string catalogDir() { return scratchRoot() + "/catalog"; }

// Used for building and for the parallel open, so both work on the same directory with the same
// settings.
rovel::db::CatalogConfig catalogConfig() {
  rovel::db::CatalogConfig c;
  c.Dir = catalogDir();
  return c;
}

// 64 tables of 100,000 small job records each, closed cleanly.
void buildCatalog() {
  auto cat = rovel::db::Catalog::OpenCatalogConfig(catalogConfig());
  if (!cat) std::abort();
  const auto& rs = rows();
  for (int t = 0; t < kTables; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "jobs%02d", t);
    auto db = (*cat)->CreateTable(name);
    if (!db) std::abort();
    std::vector<rovel::collections::AdUpdate> batch;
    for (std::int64_t i = 0; i < kTableRecords; ++i) {
      char key[48];
      // Table 3, record 42 gets the key `03.0000042.submit01.example.org`. The padded number makes
      // keys unique within a table even though the records behind them repeat.
      std::snprintf(key, sizeof key, "%02d.%07lld.submit01.example.org", t, static_cast<long long>(i));
      // Since 7 and 4096 share no factor, a table goes through all prepared records before one
      // repeats. The table number shifts the start: table 3 begins with records 3, 10 and 17.
      const HistoryRow& h = rs[(i * 7 + t) % kDistinct];
      batch.push_back({key, h.record});
      // Updates are sent only when a batch is full, so kTableRecords must stay a multiple of
      // 10,000. A remainder would not be written after the loop.
      if (batch.size() == 10000) {
        if (!(*db)->store().Update(batch)) std::abort();
        batch.clear();
      }
    }
  }
  if (!(*cat)->Close()) std::abort();
}

// Built on first use, outside the timing, so that the append benchmarks can run alone.
void ensureCatalog() {
  static const bool built = [] {
    buildCatalog();
    std::fprintf(stderr, "catalog of %d tables built\n", kTables);
    return true;
  }();
  (void)built;
}

void BM_CatalogOpenParallel(benchmark::State& state) {
  ensureCatalog();
  for (auto _ : state) {
    auto cat = rovel::db::Catalog::OpenCatalogConfig(catalogConfig());
    // The table count is checked so that an open which left tables out does not pass as a fast
    // one.
    if (!cat || (*cat)->Tables().size() != kTables) {
      state.SkipWithError("catalog open");
      return;
    }
    // Closing is not timed, but it must happen before the next iteration opens the same directory.
    state.PauseTiming();
    (void)(*cat)->Close();
    state.ResumeTiming();
  }
  // Items are tables here, so the rate reads as tables opened per second and compares directly
  // with the serial benchmark.
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_CatalogOpenParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tables opened one after another with the catalog's settings.
void BM_CatalogOpenSerial(benchmark::State& state) {
  ensureCatalog();
  // This catalog is given no directory and serves only to produce table settings through
  // tableConfig, so the serial open uses what a catalog would choose.
  auto none = rovel::db::Catalog::OpenCatalogConfig(rovel::db::CatalogConfig{});
  for (auto _ : state) {
    std::vector<std::shared_ptr<rovel::db::DB>> open;
    for (int t = 0; t < kTables; ++t) {
      char name[16];
      std::snprintf(name, sizeof name, "jobs%02d", t);
      // Path and name must match what buildCatalog left on disk: table 7 is opened from
      // `tables/jobs07` below the catalog directory.
      auto cfg = (*none)->tableConfig(catalogDir() + "/tables/" + name);
      auto db = rovel::db::DB::OpenConfig(std::move(cfg));
      if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
      }
      open.push_back(*db);
    }
    state.PauseTiming();
    // The handles stay open until all 64 tables are loaded, as they do in a catalog, and are
    // closed outside the timing.
    for (auto& db : open) (void)db->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_CatalogOpenSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The callback fills the two static caches. The exit code is kept so that the server can be
  // stopped and the scratch tree, with the catalog in it, removed before returning.
  int rc = bench::RunInterleaved(argc, argv, [] {
    (void)rows();
    (void)copyLines();
  });
  if (pg() != nullptr) pg()->stop();
  std::filesystem::remove_all(scratchRoot());
  return rc;
}
