// Table snapshots of 1,000,000 records of about 1 KiB: writing a snapshot to
// a file and restoring it into another table, unencrypted and encrypted. In
// the same run, interleaved: zstd alone compressing and decompressing the
// same frame bytes the snapshot compresses, and pg_dump -Fc / pg_restore of
// the same rows in PostgreSQL 15 on a private socket.
//
// Rates are of the records' bytes (key and encoded record, what the frames
// hold before compression) and of records.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

// SNAPSHOT_BENCH_RECORDS overrides the count for a quick profile.
const std::int64_t kRecords = [] {
  const char* n = std::getenv("SNAPSHOT_BENCH_RECORDS");
  return n ? std::atoll(n) : 1'000'000;
}();
// Records per store update and per COPY. A million records make 245 batches, the last one of 576.
constexpr std::size_t kBatch = 4096;

using rovel::db::DB;

// Not an owner: the Fixture holds the server, and this pointer only lets the exit handler reach
// it.
bench::PgServer* gPg = nullptr;  // stopped by the exit handler

// Leaves through std::exit, which runs the exit handler, so a started PostgreSQL server is stopped
// on failure too.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "snapshot_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Row {
  std::string key, owner, cmd, iwd, args;
  std::int64_t cluster = 0, proc = 0, memory = 0;
};

// About 1 KiB per record: a few short attributes that repeat across records
// and a long argument text of its own.
Row MakeRow(std::int64_t i) {
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  Row r;
  char key[64];
  std::snprintf(key, sizeof key, "job%09lld.submit01.example.org", static_cast<long long>(i));
  r.key = key;
  // The generator's state starts from the index alone, so a record has the same content on every
  // run. The order of the next() calls below is part of that content: moving one changes every
  // value drawn after it.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(i) * 0xbf58476d1ce4e5b9ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  r.owner = owners[next() % 6];
  r.cmd = "/home/" + r.owner + "/bin/run_" + std::to_string(next() % 50) + ".sh";
  r.iwd = "/home/" + r.owner + "/work/" + std::to_string(next() % 1000);
  // A hundred records share a cluster: record 12345 is cluster 123, proc 45.
  r.cluster = i / 100;
  r.proc = i % 100;
  r.memory = static_cast<std::int64_t>(512 + next() % 8192);
  // The loop stops at the first length of 860 or more. A word, number and space add at most 16
  // bytes, so args ends between 860 and 875 bytes.
  while (r.args.size() < 860) {
    // Words from a small vocabulary with numbers: text that compresses as
    // real argument lists do, not as random letters.
    static const char* words[] = {"--input", "--output", "--threads", "data", "run", "sample",
                                  "--seed", "/scratch/", "result", "--mode=fast"};
    r.args += words[next() % 10];
    r.args += std::to_string(next() % 10000);
    r.args += ' ';
  }
  return r;
}

// Values go between the quotes unescaped, which holds only while MakeRow produces no quote or
// backslash. The key is not in the text; it travels beside the record.
std::string RecordText(const Row& r) {
  return "[ Owner = \"" + r.owner + "\"; Cmd = \"" + r.cmd + "\"; Iwd = \"" + r.iwd +
         "\"; ClusterId = " + std::to_string(r.cluster) + "; ProcId = " + std::to_string(r.proc) +
         "; RequestMemory = " + std::to_string(r.memory) + "; Args = \"" + r.args + "\" ]";
}

// The fields must keep the column order of the CREATE TABLE in Prepare. Nothing is escaped, so no
// value may contain a tab, newline or backslash.
std::string CopyLine(const Row& r) {
  return r.key + "\t" + r.owner + "\t" + r.cmd + "\t" + r.iwd + "\t" + std::to_string(r.cluster) +
         "\t" + std::to_string(r.proc) + "\t" + std::to_string(r.memory) + "\t" + r.args + "\n";
}

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02, and 0 is a single zero byte.
void writeUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::shared_ptr<const std::vector<rovel::crypt::KEK>> Pool() {
  auto v = std::make_shared<std::vector<rovel::crypt::KEK>>();
  v->push_back({"pool-bench", rovel::crypt::Secret("material-of-the-bench-pool")});
  return v;
}

// Never returns a failure: an open error ends the program, so callers use the table unchecked.
std::shared_ptr<DB> OpenTable(const std::string& dir, bool encrypted) {
  rovel::db::TableConfig c;
  c.Dir = dir;
  if (encrypted) c.PoolKeys = Pool();
  auto db = DB::OpenConfig(std::move(c));
  if (!db) Fail("open table: " + db.error().message());
  return *db;
}

// Members are destroyed in reverse order, so tmp must stay first: the tables close before the
// directory that holds them goes.
struct Fixture {
  base::TempDir tmp;
  std::shared_ptr<DB> src[2], dst[2];  // [0] plain, [1] encrypted
  std::string snapFile[2];
  // The frames' bytes before compression, 256 records each.
  std::vector<std::string> frames;
  // compressed[i] is frames[i] after zstd; the decompression run relies on the matching index for
  // its output size.
  std::vector<std::string> compressed;
  // Key and body bytes only; the length prefixes in the frames are not counted.
  std::int64_t logicalBytes = 0;
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
  std::string pgDump;
};
std::unique_ptr<Fixture> gF;

void Prepare() {
  auto f = std::make_unique<Fixture>();
  for (int e = 0; e < 2; e++) {
    f->src[e] = OpenTable(f->tmp.path() + "/src" + std::to_string(e), e == 1);
    f->dst[e] = OpenTable(f->tmp.path() + "/dst" + std::to_string(e), e == 1);
    f->snapFile[e] = f->tmp.path() + "/snap" + std::to_string(e) + ".bin";
  }
  f->pg = std::make_unique<bench::PgServer>("snapshot_bench");
  // Set before start(), so the exit handler also covers a failure in the rest of the set-up.
  gPg = f->pg.get();
  // A failure here or in a later COPY only clears pgOK: the PostgreSQL runs are skipped and the
  // others go on.
  f->pgOK = f->pg->start() &&
            f->pg->exec("CREATE TABLE jobs(key text PRIMARY KEY, owner text, cmd text, iwd text, "
                        "cluster bigint, proc bigint, memory bigint, args text)");
  std::vector<rovel::collections::AdUpdate> batch;
  std::string copy, frame, body;
  std::size_t inFrame = 0;
  for (std::int64_t i = 0; i < kRecords; i++) {
    Row r = MakeRow(i);
    auto tree = rovel::parser::ParseRovel(RecordText(r));
    if (!tree) Fail("generated record does not parse");
    batch.push_back({r.key, *tree});
    if (f->pgOK) copy += CopyLine(r);
    // The frame bytes as the snapshot lays them out: chunked key and body.
    body.clear();
    auto canon = rovel::Rovel::FromAST(*tree)->canonical();
    if (!rovel::wire::EncodeInline(body, canon.get())) Fail("encode");
    writeUvarint(frame, r.key.size());
    frame += r.key;
    writeUvarint(frame, body.size());
    frame += body;
    f->logicalBytes += static_cast<std::int64_t>(r.key.size() + body.size());
    // At 256 records a frame, a million records give 3,906 full frames and one of 64, which is
    // added after the loop.
    if (++inFrame == rovel::db::kSnapshotFrameRecords) {
      f->frames.push_back(std::move(frame));
      // A moved-from string has unspecified content, so it is cleared before the next frame is
      // built in it.
      frame.clear();
      inFrame = 0;
    }
    // The second condition flushes the last, partly filled batch.
    if (batch.size() == kBatch || i + 1 == kRecords) {
      for (int e = 0; e < 2; e++)
        if (!f->src[e]->store().Update(batch)) Fail("store write failed");
      batch.clear();
      if (f->pgOK && !f->pg->copy("jobs", copy)) f->pgOK = false;
      copy.clear();
    }
  }
  if (!frame.empty()) f->frames.push_back(std::move(frame));
  for (const auto& fr : f->frames) {
    // The bound is the worst-case size, so compression cannot run out of room; the resize then
    // trims to the bytes written.
    std::string z(ZSTD_compressBound(fr.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), fr.data(), fr.size(), ZSTD_CLEVEL_DEFAULT));
    f->compressed.push_back(std::move(z));
  }
  if (f->pgOK) {
    f->pg->exec("VACUUM ANALYZE jobs");
    f->pgDump = f->tmp.path() + "/jobs.dump";
    // The server's user writes the dump: the directory is handed to it.
    if (!f->pg->runAs().empty()) std::system(("chmod 777 " + f->tmp.path()).c_str());
  }
  // One snapshot of each so that the first restore has its file.
  for (int e = 0; e < 2; e++) {
    std::ofstream out(f->snapFile[e], std::ios::binary);
    if (!f->src[e]->Snapshot(out)) Fail("snapshot");
  }
  gF = std::move(f);
}

// Every benchmark reports against the same byte and record counts, whatever it really reads or
// writes, so their rates compare directly.
void Rates(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * gF->logicalBytes);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SnapshotWrite(benchmark::State& state) {
  const int e = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::ofstream out(gF->snapFile[e], std::ios::binary | std::ios::trunc);
    if (auto st = gF->src[e]->Snapshot(out); !st) Fail("snapshot: " + st.error().message());
    out.close();
  }
  Rates(state);
}

void BM_SnapshotRestore(benchmark::State& state) {
  const int e = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::ifstream in(gF->snapFile[e], std::ios::binary);
    if (auto st = gF->dst[e]->Restore(in); !st) Fail("restore: " + st.error().message());
  }
  // Checked after the timed loop. The target table is kept between runs, so a repeated restore
  // must also end at exactly this count.
  if (gF->dst[e]->Len() != kRecords) Fail("restore lost records");
  Rates(state);
}

void BM_ZstdCompress(benchmark::State& state) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out;
  for (auto _ : state) {
    for (const auto& fr : gF->frames) {
      out.resize(ZSTD_compressBound(fr.size()));
      // No parameters are set on the context, so it compresses at zstd's default level, as Prepare
      // does.
      std::size_t n = ZSTD_compress2(c, out.data(), out.size(), fr.data(), fr.size());
      if (ZSTD_isError(n)) Fail("zstd");
      benchmark::DoNotOptimize(n);
    }
  }
  ZSTD_freeCCtx(c);
  Rates(state);
}

void BM_ZstdDecompress(benchmark::State& state) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out;
  for (auto _ : state) {
    for (std::size_t i = 0; i < gF->compressed.size(); i++) {
      out.resize(gF->frames[i].size());
      const auto& z = gF->compressed[i];
      std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), z.data(), z.size());
      if (ZSTD_isError(n)) Fail("zstd");
      benchmark::DoNotOptimize(n);
    }
  }
  ZSTD_freeDCtx(d);
  Rates(state);
}

void BM_PgDump(benchmark::State& state) {
  if (!gF->pgOK) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  for (auto _ : state) {
    if (!gF->pg->dumpTable("jobs", gF->pgDump)) Fail("pg_dump failed");
  }
  Rates(state);
}

void BM_PgRestore(benchmark::State& state) {
  if (!gF->pgOK) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  // Makes its own dump before timing starts, so it does not depend on BM_PgDump having run first.
  if (!gF->pg->dumpTable("jobs", gF->pgDump)) Fail("pg_dump failed");
  for (auto _ : state) {
    // Each restore needs a database without the jobs table; making one is kept out of the measured
    // time.
    state.PauseTiming();
    if (!gF->pg->recreateDatabase("restored")) Fail("createdb failed");
    state.ResumeTiming();
    // Several jobs, as a user restoring in a hurry would ask for.
    if (!gF->pg->restoreInto("restored", gF->pgDump, 4)) Fail("pg_restore failed");
  }
  Rates(state);
}

// The argument is the index e into the fixture's arrays: 0 plain, 1 encrypted.
BENCHMARK(BM_SnapshotWrite)->Arg(0)->Arg(1)->ArgName("encrypted")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotRestore)->Arg(0)->Arg(1)->ArgName("encrypted")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZstdCompress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZstdDecompress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters here: the work is done in other processes, whose CPU time this one's clock
// does not include.
BENCHMARK(BM_PgDump)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgRestore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Exit undoes registrations in reverse order, so this handler, added in main, runs before gF is
  // destroyed and gPg still points to a live object.
  std::atexit([] {
    if (gPg) gPg->stop();
  });
  return bench::RunInterleaved(argc, argv, [] { Prepare(); });
}
