// Bringing a columnar table up to date after its base schema gains a field
// for a new required attribute: every sealed segment's columnar form is
// stale and is rewritten, until no segment is stale, then synced. Beside it,
// in the same repetition: PostgreSQL 15 (private socket) rewriting the same
// rows with ALTER TABLE ... ALTER COLUMN ... TYPE, DuckDB (a database file,
// the same ALTER and a CHECKPOINT) and a sequential write of as many bytes
// as the columnar segments hold, with fsync, the limit a rewrite is held to.
//
// The data set is the shared job set of the columnar benchmarks
// (columnar_jobs.h) in a directory store with zstd, as a server table. The
// seed store is in columnar mode under a schema without ExitCode (present in
// two records of three); each repetition takes a fresh copy and adds the
// field again.
//
// Usage: reschema_bench [--records=N] [--reps=R] [--shards=S] [--no-pg]
// Data goes under $TMPDIR (or /tmp). Prints per-repetition figures and the
// medians with the load average.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "columnar_jobs.h"
#include "duckdb_peer.h"
#include "pg_server.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"
#include "synced_write.h"

namespace {

namespace fs = std::filesystem;
using namespace rovel::collections;

constexpr const char* kNewAttr = "ExitCode";

Options StoreOptions(const std::string& dir, std::int64_t shards, const Codec* codec) {
  Options o;
  o.Dir = dir;
  o.Shards = shards;
  o.Codec = codec;
  o.ColBudget = 0;  // the default budget: convergence takes several passes
  return o;
}

std::uint64_t SealedBytes(const Collection& c) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    const Shard& sh = c.shard(i);
    for (const auto& seg : sh.segs()) {
      if (seg != nullptr && seg != sh.act()) n += seg->used();
    }
  }
  return n;
}

std::uint64_t CountAll(const Collection& c) {
  std::uint64_t n = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    (void)scanShard(c, s, [&](std::string_view, std::string_view) {
      n++;
      return true;
    }, ScanPlan{});
  }
  return n;
}

// The installed schema with attribute id added (an integer of width) or
// taken out (width 0), hot fields kept by attribute.
std::pair<schemaRef, std::vector<int>> withField(const schemaScanState& st, std::uint32_t id, int width) {
  std::vector<adField> fields;
  for (const adField& f : st.schema->fields) {
    if (f.id != id) fields.push_back(f);
  }
  if (width > 0) {
    adField f;
    f.id = id;
    f.kind = kFieldInt;
    f.width = static_cast<std::uint8_t>(width);
    fields.push_back(f);
  }
  std::vector<std::uint32_t> hotIDs;
  for (int h : st.hot) hotIDs.push_back(st.schema->fields[static_cast<std::size_t>(h)].id);
  auto s = std::make_shared<const adSchema>(layoutSchema(std::move(fields)));
  std::vector<int> hot;
  for (std::uint32_t h : hotIDs) {
    for (std::size_t i = 0; i < s->fields.size(); i++) {
      if (s->fields[i].id == h) hot.push_back(static_cast<int>(i));
    }
  }
  return {s, hot};
}

// Installs the schema with or without the field, then converges until no
// segment is stale; false when a pass makes no progress first.
bool Reschema(Collection& c, std::uint32_t id, int width) {
  auto st = c.schemaScanNow();
  if (st == nullptr) return false;
  auto [schema, hot] = withField(*st, id, width);
  if (!c.installSchemaScan(std::move(schema), std::move(hot))) return false;
  while (c.staleSegmentCount(c.schemaScanNow().get()) > 0) {
    const auto r = c.convergeStaleSegments();
    if (r.recolumnarized == 0 && r.rebuilt == 0) return false;
  }
  return static_cast<bool>(c.syncAll());
}

// The shared job rows into c in batches of 10,000 (one commit each), into
// dir/jobs.csv for DuckDB and, while havePg holds, into PostgreSQL's "jobs"
// by COPY beside them.
bool LoadJobs(Collection& c, const std::string& dir, std::int64_t records, bench::PgServer& pg, bool& havePg) {
  bench::jobCorpus corpus(42);
  std::ofstream csv(dir + "/jobs.csv");
  csv << bench::jobRow::csvHeader();
  std::string lines;
  std::vector<AdUpdate> batch;
  for (std::int64_t i = 0; i < records; i++) {
    const bench::jobRow r = corpus.next(i);
    csv << r.csvLine();
    if (havePg) {
      lines += r.pgCopyLine();
      if (lines.size() >= (8 << 20) || i + 1 == records) {
        havePg = pg.copy("jobs", lines);
        lines.clear();
      }
    }
    auto ad = rovel::parser::ParseRovel(r.recordText());
    if (!ad) return false;
    batch.push_back({"job" + std::to_string(i), *ad});
    if (batch.size() == 10'000 || i + 1 == records) {
      if (!c.Update(batch)) {
        std::fprintf(stderr, "update failed\n");
        return false;
      }
      batch.clear();
    }
  }
  return true;
}

double Num(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t records = 2'000'000;
  int reps = 3;
  std::int64_t shards = 4;
  bool wantPg = true;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.starts_with("--records=")) records = std::atoll(a.c_str() + 10);
    if (a.starts_with("--reps=")) reps = std::atoi(a.c_str() + 7);
    if (a.starts_with("--shards=")) shards = std::atoll(a.c_str() + 9);
    if (a == "--no-pg") wantPg = false;
  }
  if (reps < 1 || records <= 0) return 2;
  (void)colSealConverted();  // links the seal hooks in
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("reschema_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto codec = NewZSTDCodec("");
  if (!codec) return 1;

  bench::PgServer pg("reschema_bench");
  bool havePg = wantPg && pg.start() &&
                pg.exec("CREATE TABLE jobs (Owner text, ClusterId bigint, ProcId int, JobStatus int, "
                        "RequestCpus int, RequestMemory int, RequestDisk bigint, Cmd text, ExitCode int)");
  if (wantPg && !havePg) std::printf("postgres: not run\n");

  // The seed: loaded, in columnar mode without the field, every sealed
  // segment converted, closed.
  const fs::path seed = root / "seed";
  std::uint32_t attr = 0;
  {
    auto c = Open(StoreOptions(seed.string(), shards, codec->get()), base::PosixFs());
    if (!c) {
      std::fprintf(stderr, "open: %s\n", c.error().message().c_str());
      return 1;
    }
    if (!LoadJobs(**c, root.string(), records, pg, havePg)) return 1;
    if (!(*c)->syncAll() || !(*c)->BuildAndEnableSchemaScan(kSchemaSamplesDefault, 4)) {
      std::fprintf(stderr, "columnar mode not enabled\n");
      return 1;
    }
    while ((*c)->ColumnarizeSealed() > 0) {
    }
    auto [id, known] = (*c)->internTable().LookupID(kNewAttr);
    if (!known) return 1;
    attr = id;
    if (!Reschema(**c, attr, 0)) {
      std::fprintf(stderr, "seed schema without %s not reached\n", kNewAttr);
      return 1;
    }
    if (!(*c)->Close()) return 1;
  }
  if (havePg) havePg = pg.exec("VACUUM ANALYZE jobs");
  std::uint64_t seedBytes = 0;
  std::int64_t segments = 0, fields = 0;
  {
    auto c = Open(StoreOptions(seed.string(), shards, codec->get()), base::PosixFs());
    if (!c) return 1;
    (*c)->adoptPersistedSchemaScan();
    seedBytes = SealedBytes(**c);
    const colScanReport r = (*c)->SchemaScanReport();
    segments = r.SealedSegments;
    fields = r.SchemaFields;
    if (!(*c)->Close()) return 1;
  }
  std::printf("records %lld, shards %lld, %lld sealed segments (%.1f MB), %lld schema fields, load %.1f\n",
              static_cast<long long>(records), static_cast<long long>(shards), static_cast<long long>(segments),
              seedBytes / 1e6, static_cast<long long>(fields), bench::loadAverage());
  std::fflush(stdout);

  std::vector<double> oursMs, limitMs, pgMs, duckMs, loads;
  std::vector<double> oursMB;
  double pgBytes = 0;
  bool duck = true;
  for (int rep = 0; rep < reps; rep++) {
    loads.push_back(bench::loadAverage());
    const fs::path work = root / "work";
    fs::remove_all(work);
    fs::copy(seed, work, fs::copy_options::recursive);
    auto c = Open(StoreOptions(work.string(), shards, codec->get()), base::PosixFs());
    if (!c) return 1;
    (*c)->adoptPersistedSchemaScan();
    if ((*c)->staleSegmentCount((*c)->schemaScanNow().get()) != 0) {
      std::fprintf(stderr, "the seed has stale segments\n");
      return 1;
    }
    bool ok = true;
    oursMs.push_back(bench::timeMs([&] { ok = Reschema(**c, attr, 1); }));
    if (!ok) {
      std::fprintf(stderr, "convergence stopped with stale segments\n");
      return 1;
    }
    const std::uint64_t written = SealedBytes(**c);
    oursMB.push_back(written / 1e6);
    if (CountAll(**c) != static_cast<std::uint64_t>(records)) {
      std::fprintf(stderr, "records lost\n");
      return 1;
    }
    if (!(*c)->Close()) return 1;
    c->reset();
    fs::remove_all(work);

    limitMs.push_back(bench::syncedWriteMs((root / "limit.bin").string(), written));

    if (havePg) {
      havePg = pg.exec("DROP TABLE IF EXISTS jobs_r") && pg.exec("CREATE TABLE jobs_r AS SELECT * FROM jobs") &&
               pg.exec("CHECKPOINT");
      double ms = 0;
      if (havePg) ms = bench::timeMs([&] { havePg = pg.exec("ALTER TABLE jobs_r ALTER COLUMN ExitCode TYPE bigint"); });
      if (havePg) {
        pgMs.push_back(ms);
        pgBytes = static_cast<double>(pg.count("SELECT pg_total_relation_size('jobs_r')"));
      }
      (void)pg.exec("DROP TABLE IF EXISTS jobs_r");
    }
    if (duck) {
      const fs::path dd = root / "duck";
      fs::remove_all(dd);
      fs::create_directories(dd);
      std::string json;
      duck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "reschema_duckdb.mjs", dd.string(),
                                    (root / "jobs.csv").string() + " " + (dd / "jobs.duckdb").string(), &json);
      if (duck) {
        duckMs.push_back(Num(json, "alterMs"));
      } else {
        std::printf("DuckDB skipped (scripts/install-deps --bench installs it): %s\n", json.c_str());
      }
      fs::remove_all(dd);
    }
    std::printf("rep %d: ours %.0f ms (%.1f MB), limit %.0f ms, PostgreSQL %s ms, DuckDB %s ms, load %.1f\n", rep,
                oursMs.back(), oursMB.back(), limitMs.back(),
                pgMs.size() == static_cast<std::size_t>(rep + 1) ? std::to_string(static_cast<int>(pgMs.back())).c_str() : "-",
                duckMs.size() == static_cast<std::size_t>(rep + 1) ? std::to_string(static_cast<int>(duckMs.back())).c_str() : "-",
                loads.back());
    std::fflush(stdout);
  }
  pg.stop();

  const double mb = bench::median(oursMB);
  const double ours = bench::median(oursMs);
  const double limit = mb / (bench::median(limitMs) / 1e3);
  std::printf("\nmedians of %d repetitions, load %.1f to %.1f\n", reps, *std::min_element(loads.begin(), loads.end()),
              *std::max_element(loads.begin(), loads.end()));
  std::printf("ours (rebuild until no segment is stale, synced)  %8.0f ms  %8.1f MB/s of columnar data\n", ours,
              mb / (ours / 1e3));
  std::printf("fsync limit (%.1f MB)                              %8.0f ms  %8.1f MB/s   ours / limit %.2fx (goal 0.3x)\n",
              mb, bench::median(limitMs), limit, (mb / (ours / 1e3)) / limit);
  if (!pgMs.empty()) {
    const double p = bench::median(pgMs);
    std::printf("PostgreSQL 15 ALTER COLUMN TYPE (%.1f MB)          %8.0f ms  %8.1f MB/s   PostgreSQL / ours %.2fx (goal 2x)\n",
                pgBytes / 1e6, p, pgBytes / 1e6 / (p / 1e3), p / ours);
  }
  if (!duckMs.empty()) {
    const double d = bench::median(duckMs);
    std::printf("DuckDB ALTER COLUMN TYPE + CHECKPOINT              %8.0f ms                 DuckDB / ours %.2fx\n", d,
                d / ours);
  }
  fs::remove_all(root);
  return 0;
}
