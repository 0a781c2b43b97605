// Per-segment postings of 1,000,000 job-like records (four categorical
// attributes: Owner, Site, Arch, State; three numeric: RequestMemory, Cpus,
// QDate; one composite: Owner+State), in 16 memory segments of the store's own
// frame format, with interned names:
// - BM_Build: every segment's postings built on one thread (records_per_s);
// - BM_Count/<query>: the candidate count of one query summed over the
//   segments, as an index-answered count takes it (from the postings where
//   one or two probes allow, else from the candidate set);
// - BM_Sets/<query>: the same through the fresh candidate sets a scan takes.
// Beside it in the same run, interleaved:
// - SQLite, an in-memory table of typed columns with the same B-tree indexes
//   (one per attribute and one on (Owner, State)): CREATE INDEX of all eight,
//   and SELECT count(*) ... WHERE for each query, prepared;
// - PostgreSQL 15, started by the benchmark in a temporary directory on a
//   private Unix socket: the same table (unlogged, vacuumed), the same CREATE
//   INDEX, and the same counts answered by bitmap index scans (sequential and
//   plain index scans switched off), prepared.
// The queries: eq (Owner, 1%), in5 (Owner, five values, 5%), range
// (RequestMemory over 2 of its 200 values, 1%), range_wide (QDate over 1% of
// its distinct values: one posting per record, the unflattering case), conj
// (Owner and Cpus, 0.1%), composite (Owner and State, 0.2%) and prefix
// (Owner beginning "user4", 11%; SQL writes it as a key range).
// `--records=N` sets a smaller count; without PostgreSQL's programs its rows
// are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"
#include "sqlite_count.h"

namespace {

namespace col = rovel::collections;

// Read when Prepare sizes the segments, places the QDate band and loops over the rows, and again
// by SetRecordRate, so main must take the flag before any of these run.
size_t gRecords = 1'000'000;
constexpr size_t kSegments = 16;
// These ranges fix how many records a query matches. One owner of 100 is about 10,000 of 1,000,000
// records, and adding one of ten Cpus values leaves about 1,000.
constexpr int kOwners = 100, kSites = 50, kMemValues = 200;
const char* const kArch[] = {"X86_64", "ARM64", "PPC64LE", "X86_64_V3"};
const char* const kState[] = {"Idle", "Running", "Held", "Completed", "Removed"};

struct Row {
  int owner, site, arch, state, mem, cpus;
  long long qdate;
};

// Draws the fields in a fixed order from the shared generator, so adding, removing or moving a
// draw changes this row and all later ones. QDate takes no draw: it is the base plus i, which
// makes it distinct and ascending. RequestMemory is a multiple of 128 from 128 to 25,600.
Row MakeRow(std::mt19937_64& rng, size_t i) {
  Row r;
  r.owner = static_cast<int>(rng() % kOwners);
  r.site = static_cast<int>(rng() % kSites);
  r.arch = static_cast<int>(rng() % 4);
  r.state = static_cast<int>(rng() % 5);
  r.mem = 128 * (1 + static_cast<int>(rng() % kMemValues));
  r.cpus = 1 + static_cast<int>(rng() % 10);
  r.qdate = 1'700'000'000LL + static_cast<long long>(i);
  return r;
}

// The number is not padded, which the prefix query depends on: "user4" matches user4 and user40 to
// user49, 11 of the 100 owners.
std::string Owner(int o) { return "user" + std::to_string(o); }
std::string Site(int s) { return "site" + std::to_string(s); }

// Writes the row in the record language for ParseRovel. Its values must stay equal to those
// Prepare binds for SQLite and copies to PostgreSQL, or the engines would count different data.
std::string RecordText(const Row& r, size_t i) {
  return "[Owner = \"" + Owner(r.owner) + "\"; Site = \"" + Site(r.site) + "\"; Arch = \"" + kArch[r.arch] +
         "\"; State = \"" + kState[r.state] + "\"; RequestMemory = " + std::to_string(r.mem) +
         "; Cpus = " + std::to_string(r.cpus) + "; QDate = " + std::to_string(r.qdate) +
         "; Cmd = \"/usr/bin/sim\"; ClusterId = " + std::to_string(i) + "]";
}

// One question in two forms. The sql and the probes must select the same records, for the counts
// and the time ratios compare one with the other.
struct query {
  std::string name;
  std::string sql;  // the WHERE clause
  col::probeList probes;
};

// Holds what the benchmarks share. The segments are kept beside their indexes because BuildAll
// reads them again on each build. Members are destroyed in reverse order, so the indexes go before
// the segments, and both before the spec and the intern table.
struct Fixture {
  rovel::wire::InternTable intern;
  col::indexSpec spec;
  std::vector<std::shared_ptr<col::Segment>> segs;
  std::vector<std::unique_ptr<col::segIndex>> idx;
  std::vector<query> queries;
  sqlite3* db = nullptr;
  std::unique_ptr<bench::PgServer> pg;
  // Turns false at the first PostgreSQL step that fails. The later steps test it first, so they
  // are passed over, and the BM_Pg benchmarks report themselves as skipped.
  bool pgOK = false;
  ~Fixture() {
    if (db) sqlite3_close(db);
  }
};

std::unique_ptr<Fixture> gFixture;
bench::PgServer* gPg = nullptr;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "index_postings_bench: %s\n", what);
  std::exit(1);
}

// Runs one or more statements separated by semicolons. An error ends the program, so callers have
// no result to check.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
    sqlite3_free(err);
    std::exit(1);
  }
}

// Both SQL engines run these same texts, so they must stay within the syntax the two share. A name
// added here must also be added to kDropIndexes, or the second CREATE INDEX pass would meet an
// index that already exists.
const char* const kIndexes[] = {
    "CREATE INDEX jobs_owner ON jobs(Owner)",
    "CREATE INDEX jobs_site ON jobs(Site)",
    "CREATE INDEX jobs_arch ON jobs(Arch)",
    "CREATE INDEX jobs_state ON jobs(State)",
    "CREATE INDEX jobs_mem ON jobs(RequestMemory)",
    "CREATE INDEX jobs_cpus ON jobs(Cpus)",
    "CREATE INDEX jobs_qdate ON jobs(QDate)",
    "CREATE INDEX jobs_owner_state ON jobs(Owner, State)",
};
const char* kDropIndexes =
    "DROP INDEX IF EXISTS jobs_owner; DROP INDEX IF EXISTS jobs_site; DROP INDEX IF EXISTS jobs_arch; "
    "DROP INDEX IF EXISTS jobs_state; DROP INDEX IF EXISTS jobs_mem; DROP INDEX IF EXISTS jobs_cpus; "
    "DROP INDEX IF EXISTS jobs_qdate; DROP INDEX IF EXISTS jobs_owner_state";

// Each statement ends in a semicolon, so a caller can append another, as Prepare does with
// ANALYZE.
std::string AllIndexes() {
  std::string s;
  for (const char* i : kIndexes) s += std::string(i) + "; ";
  return s;
}

col::usableProbe Cat(std::uint32_t id, std::string op, std::vector<std::string> v) {
  col::usableProbe p;
  p.attrID = id;
  p.cat = true;
  p.op = std::move(op);
  p.svals = std::move(v);
  return p;
}

// Operands are doubles. The QDate bounds, near 1.7 billion, are far below 2 to the power 53 and so
// are held exactly.
col::usableProbe Num(std::uint32_t id, std::string op, std::vector<double> v) {
  col::usableProbe p;
  p.attrID = id;
  p.op = std::move(op);
  p.fvals = std::move(v);
  return p;
}

// Replaces the whole index set, one entry per segment in the order of segs. The old set is freed
// first, and in BM_Build that falls inside the timed loop. The segments are only read, so this can
// be repeated at will.
void BuildAll(Fixture& d) {
  d.idx.clear();
  for (const auto& s : d.segs) {
    d.idx.push_back(col::buildSegIndex(*s, static_cast<std::uint32_t>(s->used()), d.spec, nullptr, false));
  }
}

// Loads the same rows into the segments, SQLite and PostgreSQL, indexes all three and then builds
// the queries. The fixture is published in gFixture as the last step, so the benchmarks, which
// dereference it unchecked, need this to have finished.
void Prepare() {
  auto d = std::make_unique<Fixture>();
  d->spec = col::newIndexSpec(&d->intern, {"Owner", "Site", "Arch", "State"}, {"RequestMemory", "Cpus", "QDate"});
  d->spec.setComposites(&d->intern, {{"Owner", "State"}}, false);
  // Rounded up so that the fullest segment fits: 1,000,000 records give 62,500 each, and 1,001
  // give 63.
  const size_t perSeg = (gRecords + kSegments - 1) / kSegments;
  // Allows 256 bytes a record plus 1 MiB to spare, 17,048,576 bytes for 62,500 records. Longer
  // records need a larger allowance, since an append that does not fit ends the run.
  for (size_t s = 0; s < kSegments; s++) {
    d->segs.push_back(col::Segment::NewMemory(static_cast<std::uint32_t>(s), perSeg * 256 + (1 << 20),
                                              col::IdentityCodec()));
  }
  sqlite3_open(":memory:", &d->db);
  Exec(d->db,
       "CREATE TABLE jobs(Owner TEXT, Site TEXT, Arch TEXT, State TEXT, RequestMemory INTEGER, Cpus INTEGER, "
       "QDate INTEGER, Cmd TEXT, ClusterId INTEGER)");
  // One transaction holds all the inserts; otherwise SQLite would commit each row by itself.
  Exec(d->db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(d->db, "INSERT INTO jobs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
  d->pg = std::make_unique<bench::PgServer>("index_postings_bench");
  gPg = d->pg.get();
  // The "C" collation compares text byte by byte, so the key range from 'user4' to below 'user5'
  // means exactly the names that begin with user4.
  d->pgOK = d->pg->start() &&
            d->pg->exec("CREATE UNLOGGED TABLE jobs(Owner text COLLATE \"C\", Site text, Arch text, State text, "
                        "RequestMemory bigint, Cpus bigint, QDate bigint, Cmd text, ClusterId bigint)");
  // The fixed seed gives the same rows on every run with the same record count.
  std::mt19937_64 rng(69);
  std::string lines, body;
  for (size_t i = 0; i < gRecords; i++) {
    const Row r = MakeRow(rng, i);
    auto tree = rovel::parser::ParseRovel(RecordText(r, i));
    if (!tree) Fail("generated record does not parse");
    body.clear();
    if (!rovel::wire::Encode(body, tree->get(), d->intern)) Fail("encode failed");
    const std::string key = "job" + std::to_string(i);
    // Records are dealt out in turn, so record 17 goes to segment 1 and each segment spans the
    // whole QDate range. A range query therefore finds matches in all 16: the 10,000 records of
    // range_wide are 625 in each.
    if (!d->segs[i % kSegments]->appendFlagged(i + 1, col::kNoSeg, 0, key, 0, body)) Fail("segment full");
    const std::string owner = Owner(r.owner), site = Site(r.site);
    // SQLite must copy these two strings, because the binding outlives them: they die at the end
    // of this pass. The texts bound as static last as long as the program.
    sqlite3_bind_text(ins, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, site.data(), static_cast<int>(site.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, kArch[r.arch], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, kState[r.state], -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 5, r.mem);
    sqlite3_bind_int64(ins, 6, r.cpus);
    sqlite3_bind_int64(ins, 7, r.qdate);
    sqlite3_bind_text(ins, 8, "/usr/bin/sim", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 9, static_cast<sqlite3_int64>(i));
    sqlite3_step(ins);
    // A statement that has been stepped must be reset before it can be bound again. The old
    // bindings survive the reset, but all nine are replaced on the next pass.
    sqlite3_reset(ins);
    if (d->pgOK) {
      lines += owner + "\t" + site + "\t" + kArch[r.arch] + "\t" + kState[r.state] + "\t" + std::to_string(r.mem) +
               "\t" + std::to_string(r.cpus) + "\t" + std::to_string(r.qdate) + "\t/usr/bin/sim\t" +
               std::to_string(i) + "\n";
      // Sends the rows in batches of a little over 8 MiB, so the text of the whole table is never
      // held at once. What is left after the loop is sent below.
      if (lines.size() > (8 << 20)) {
        d->pgOK = d->pg->copy("jobs", lines);
        lines.clear();
      }
    }
  }
  sqlite3_finalize(ins);
  Exec(d->db, "COMMIT");
  // Indexing after the load builds each index in one go instead of updating it row by row.
  Exec(d->db, AllIndexes() + "ANALYZE");
  if (d->pgOK && !lines.empty()) d->pgOK = d->pg->copy("jobs", lines);
  if (d->pgOK) {
    // VACUUM is sent by itself because PostgreSQL refuses it inside a transaction block, which
    // several statements in one query string form. The SET lines last only for the session that
    // runs them.
    d->pgOK = d->pg->exec("VACUUM ANALYZE jobs") && d->pg->exec(AllIndexes() + "ANALYZE jobs") &&
              d->pg->exec("SET enable_seqscan = off; SET enable_indexscan = off; SET enable_indexonlyscan = off");
  }
  BuildAll(*d);

  // The result is dereferenced unchecked, so n must be a name the spec was given above.
  auto id = [&](const char* n) { return *d->spec.resolveID(&d->intern, n); };
  const std::uint32_t owner = id("Owner"), state = id("State"), mem = id("RequestMemory"), cpus = id("Cpus"),
                      qdate = id("QDate");
  // Adds an upper bound to a one-sided probe. For range, 12800 up to but not including 13056 takes
  // in the two values 12800 and 12928.
  auto band = [](col::usableProbe p, std::string hiOp, double hi) {
    p.hiOp = std::move(hiOp);
    p.hiVal = hi;
    return p;
  };
  // With 1,000,000 records the band runs from 1,700,500,000 to just below 1,700,510,000, which is
  // 10,000 records from the middle of the table.
  const long long q0 = 1'700'000'000LL + static_cast<long long>(gRecords / 2);
  const long long q1 = q0 + static_cast<long long>(gRecords / 100);
  // Categorical keys are folded as the record language compares them; SQL
  // compares the stored spelling.
  d->queries = {
      {"eq", "Owner = 'user42'", {Cat(owner, "==", {"user42"})}},
      {"in5", "Owner IN ('user1', 'user22', 'user42', 'user64', 'user97')",
       {Cat(owner, "in", {"user1", "user22", "user42", "user64", "user97"})}},
      {"range", "RequestMemory >= 12800 AND RequestMemory < 13056", {band(Num(mem, ">=", {12800}), "<", 13056)}},
      {"range_wide", "QDate >= " + std::to_string(q0) + " AND QDate < " + std::to_string(q1),
       {band(Num(qdate, ">=", {static_cast<double>(q0)}), "<", static_cast<double>(q1))}},
      {"conj", "Owner = 'user42' AND Cpus = 8", {Cat(owner, "==", {"user42"}), Num(cpus, "==", {8})}},
      {"composite", "Owner = 'user42' AND State = 'Held'",
       {Cat(owner, "==", {"user42"}), Cat(state, "==", {"held"})}},
      {"prefix", "Owner >= 'user4' AND Owner < 'user5'", {Cat(owner, "prefix", {"user4"})}},
  };
  gFixture = std::move(d);
}

// This counter kind multiplies by the iterations and divides by the time: 1,000,000 records at
// half a second an iteration show as 2,000,000 per second.
void SetRecordRate(benchmark::State& state) {
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(gRecords), benchmark::Counter::kIsIterationInvariantRate);
}

// The last iteration leaves a complete index set behind, which BM_Count and BM_Sets can use if
// they run afterwards.
void BM_Build(benchmark::State& state) {
  Fixture& d = *gFixture;
  for (auto _ : state) {
    BuildAll(d);
    benchmark::DoNotOptimize(d.idx.back().get());
  }
  SetRecordRate(state);
}

void BM_SqliteCreateIndex(benchmark::State& state) {
  Fixture& d = *gFixture;
  for (auto _ : state) {
    state.PauseTiming();
    // The names must be free before they are created again, and dropping them is kept out of the
    // measured time. After the loop all eight indexes are back for the count benchmarks.
    Exec(d.db, kDropIndexes);
    state.ResumeTiming();
    Exec(d.db, AllIndexes());
  }
  SetRecordRate(state);
}

void BM_PgCreateIndex(benchmark::State& state) {
  Fixture& d = *gFixture;
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL is not available");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    d.pg->exec(kDropIndexes);
    state.ResumeTiming();
    d.pg->exec(AllIndexes());
  }
  d.pg->exec("ANALYZE jobs");  // after the timed loop
  SetRecordRate(state);
}

void BM_Count(benchmark::State& state, size_t q) {
  Fixture& d = *gFixture;
  const col::probeList& probes = d.queries[q].probes;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Cleared on each pass, so the counter shows the matches of one pass and not a sum over the
    // iterations.
    n = 0;
    for (const auto& ix : d.idx) n += ix->candidateCount(probes).value_or(0);
    benchmark::DoNotOptimize(n);
  }
  // The four count benchmarks use the same counter name, so the rows of one query can be compared
  // in the report.
  state.counters["count"] = static_cast<double>(n);
}

void BM_Sets(benchmark::State& state, size_t q) {
  Fixture& d = *gFixture;
  const col::probeList& probes = d.queries[q].probes;
  std::uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (const auto& ix : d.idx) {
      auto c = ix->candidateOffsets(probes);
      // A segment that returns no set adds nothing to the sum.
      if (c) n += c->cardinality();
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_SqliteCount(benchmark::State& state, size_t q) {
  Fixture& d = *gFixture;
  const std::string sql = "SELECT count(*) FROM jobs WHERE " + d.queries[q].sql;
  auto n = bench::TimeCount(state, d.db, sql.c_str());
  if (n) state.counters["count"] = static_cast<double>(*n);
}

void BM_PgCount(benchmark::State& state, size_t q) {
  Fixture& d = *gFixture;
  if (!d.pgOK) {
    state.SkipWithError("PostgreSQL is not available");
    return;
  }
  // The name is unique to the query, for example c_eq. The library may call this function several
  // times, so the statement is deallocated at the end; preparing a name still in use would fail.
  const std::string name = "c_" + d.queries[q].name;
  PGresult* prep = PQprepare(d.pg->conn(), name.c_str(),
                             ("SELECT count(*) FROM jobs WHERE " + d.queries[q].sql).c_str(), 0, nullptr);
  PQclear(prep);
  long long n = 0;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(d.pg->conn(), name.c_str(), 0, nullptr, nullptr, nullptr, 0);
    // The count arrives as text owned by the result, so it must be converted before PQclear frees
    // it.
    if (PQresultStatus(r) == PGRES_TUPLES_OK) n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    benchmark::DoNotOptimize(n);
  }
  PQclear(PQexec(d.pg->conn(), ("DEALLOCATE " + name).c_str()));
  state.counters["count"] = static_cast<double>(n);
}

// Needed because main registers the benchmarks before Prepare has built the queries. The order
// must match d->queries, since one position q serves both: "conj" is at 4 in each.
const char* const kQueryNames[] = {"eq", "in5", "range", "range_wide", "conj", "composite", "prefix"};

}  // namespace

int main(int argc, char** argv) {
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &gRecords, 1000);
  std::vector<std::pair<std::string, std::string>> pairs = {{"BM_Build", "BM_PgCreateIndex"},
                                                            {"BM_Build", "BM_SqliteCreateIndex"}};
  // Wall time is used throughout because PostgreSQL works in a process of its own, whose CPU time
  // this one would not count.
  benchmark::RegisterBenchmark("BM_Build", BM_Build)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SqliteCreateIndex", BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_PgCreateIndex", BM_PgCreateIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (size_t q = 0; q < std::size(kQueryNames); q++) {
    const std::string n = kQueryNames[q];
    // q is captured by value, as the benchmark runs after this loop has ended.
    benchmark::RegisterBenchmark(("BM_Count/" + n).c_str(), [q](benchmark::State& s) { BM_Count(s, q); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Sets/" + n).c_str(), [q](benchmark::State& s) { BM_Sets(s, q); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_SqliteCount/" + n).c_str(), [q](benchmark::State& s) { BM_SqliteCount(s, q); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_PgCount/" + n).c_str(), [q](benchmark::State& s) { BM_PgCount(s, q); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    // These strings must equal the registered names. Seven queries with three pairs each, and the
    // two for building, make 23.
    pairs.push_back({"BM_Count/" + n, "BM_SqliteCount/" + n});
    pairs.push_back({"BM_Count/" + n, "BM_PgCount/" + n});
    pairs.push_back({"BM_Sets/" + n, "BM_SqliteCount/" + n});
  }
  bench::MedianRatios report(pairs);
  const int rc = bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), Prepare, &report);
  // Destroys the fixture while main is still running, closing SQLite and releasing the PostgreSQL
  // server before static objects are torn down.
  gFixture.reset();
  return rc;
}
