// Whole-database backups of job records, in process through the database
// service (the calls the backup command and VELMARDB_RESTORE_FILE make),
// beside PostgreSQL 15 on the same records:
//
//  - velmardb_backup: a snapshot of the database to a new file in the
//    snapshot directory: written through a temporary file, hashed, synced,
//    renamed, the directory synced, and its manifest written beside it;
//  - velmardb_restore_at_startup: the restore of that file into a service
//    just opened on an empty directory: the file's size and SHA-256 checked
//    against its manifest, every table restored, the file moved aside
//    durably (moved back, untimed, for the next repetition);
//  - velmardb_verify: the snapshot checked against its manifest (size, then
//    SHA-256 of the whole file);
//  - sha256_alone: OpenSSL's SHA-256 of the same file read in 1 MiB blocks,
//    the limit of any verification;
//  - pg_dump_custom: `pg_dump -Fc` of the same records' table;
//  - pg_restore_jobs4: `pg_restore -j 4` of that dump into a database made
//    empty before (untimed).
//
// Records: VELMAR_BENCH_RECORDS (default 1,000,000; the restore stages every
// record in its encoded form, about the snapshot's decompressed size) job
// records of about fifty attributes, kept in PostgreSQL as key and record
// text. Files stay in the page cache. Repetitions are interleaved;
// everything lives under TMPDIR (or /tmp) and is removed on the way out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbrpc_loopback.h"
#include "interleaved_main.h"
#include "job_corpus.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "server/manifest.h"
#include "server/service.h"
#include "server/snapshot.h"

namespace {

constexpr std::size_t kChunk = 10'000;
std::int64_t gRecords = 1'000'000;

struct Fixture {
  std::string root;
  std::unique_ptr<server::Service> source;  // holds the records
  std::unique_ptr<server::Service> target;  // the latest restore's
  std::string snapDir;
  std::string snapshot;  // the latest backup
  std::int64_t snapshotBytes = 0;
  int targets = 0;
  bench::PgServer pg{"backup_bench"};
  bool pgOK = false;
  std::string pgDump;
};
Fixture* gF = nullptr;

void Cleanup() {
  if (gF == nullptr) return;
  gF->target.reset();
  gF->source.reset();
  gF->pg.stop();
  std::error_code ec;
  std::filesystem::remove_all(gF->root, ec);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

std::unique_ptr<server::Service> OpenService(const std::string& dir) {
  server::ServiceConfig c;
  c.Dir = dir;
  c.Authorize = [](const std::string&, const std::string&, const std::string&) { return false; };
  c.DisableMaintenance = true;
  auto s = server::Service::New(std::move(c));
  if (!s) Fail("open service: " + s.error().message());
  return std::move(*s);
}

std::string KeyOf(std::int64_t i) {
  char b[48];
  std::snprintf(b, sizeof b, "job%09lld.submit01.example.org", static_cast<long long>(i));
  return b;
}

void Load() {
  if (const char* n = std::getenv("VELMAR_BENCH_RECORDS"); n != nullptr && *n != '\0')
    gRecords = std::max<std::int64_t>(1, std::atoll(n));
  gF = new Fixture;
  gF->root = bench::TempDir("backup_bench");
  gF->snapDir = gF->root + "/snapshots";
  std::filesystem::create_directories(gF->snapDir);
  gF->source = OpenService(gF->root + "/source");
  gF->pgOK = gF->pg.start() && gF->pg.exec("CREATE TABLE jobs (key text PRIMARY KEY, body text NOT NULL)");

  auto table = gF->source->catalog().EnsureTable("jobs");
  if (!table) Fail("ensure table: " + table.error().message());
  std::int64_t textBytes = 0;
  for (std::int64_t from = 0; from < gRecords; from += static_cast<std::int64_t>(kChunk)) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, gRecords - from));
    auto corpus = bench::MakeJobCorpus(n, 4200 + static_cast<std::uint64_t>(from));
    std::vector<rovel::collections::AdUpdate> batch;
    batch.reserve(n);
    std::string lines;
    for (std::size_t i = 0; i < n; i++) {
      const std::string key = KeyOf(from + static_cast<std::int64_t>(i));
      auto rec = rovel::parser::ParseRovel(corpus[i].record);
      if (!rec) Fail("parse corpus record");
      batch.push_back({key, *rec});
      textBytes += static_cast<std::int64_t>(corpus[i].record.size());
      if (gF->pgOK) lines += key + "\t" + bench::PgCopyEscape(corpus[i].record) + "\n";
    }
    if (auto st = (*table)->store().Update(batch); !st) Fail("load: " + st.error().message());
    if (gF->pgOK && !gF->pg.copy("jobs", lines)) gF->pgOK = false;
  }
  std::fprintf(stderr, "backup_bench: %lld records, %.0f bytes of record text each on average\n",
               static_cast<long long>(gRecords), static_cast<double>(textBytes) / static_cast<double>(gRecords));
  if (gF->pgOK) {
    gF->pgOK = gF->pg.exec("VACUUM ANALYZE jobs") && gF->pg.exec("CHECKPOINT");
    gF->pgDump = gF->root + "/jobs.dump";
    // The server's user writes the dump: the directory is handed to it.
    if (!gF->pg.runAs().empty()) std::filesystem::permissions(gF->root, std::filesystem::perms::all);
  }
}

void Counters(benchmark::State& state, std::int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * gRecords);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void RemoveBackup() {
  if (gF->snapshot.empty()) return;
  std::filesystem::remove(gF->snapshot);
  std::filesystem::remove(gF->snapshot + std::string(server::kManifestSuffix));
  gF->snapshot.clear();
}

void TakeBackup() {
  gF->snapshot = gF->snapDir + "/" + server::SnapshotName(std::chrono::system_clock::now());
  if (auto st = gF->source->SnapshotToFile(gF->snapshot); !st) Fail("backup: " + st.error().message());
  gF->snapshotBytes = static_cast<std::int64_t>(std::filesystem::file_size(gF->snapshot));
}

void EnsureBackup() {
  if (gF->snapshot.empty()) TakeBackup();
}

void BM_VelmardbBackup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RemoveBackup();  // keeps one file on the disk
    state.ResumeTiming();
    TakeBackup();
  }
  state.counters["file_MB"] = static_cast<double>(gF->snapshotBytes) / 1e6;
  Counters(state, gF->snapshotBytes);
}

void BM_VelmardbRestoreAtStartup(benchmark::State& state) {
  EnsureBackup();
  for (auto _ : state) {
    state.PauseTiming();
    if (gF->target) {
      gF->target.reset();
      std::filesystem::remove_all(gF->root + "/target" + std::to_string(gF->targets));
    }
    gF->target = OpenService(gF->root + "/target" + std::to_string(++gF->targets));
    state.ResumeTiming();
    auto restored = gF->target->RestoreOnStartup(gF->snapshot);
    state.PauseTiming();
    if (!restored || !*restored) Fail("restore: " + (restored ? std::string("nothing restored") : restored.error().message()));
    // The restore moved the file aside: put it back for the next repetition.
    bool back = false;
    for (const auto& e : std::filesystem::directory_iterator(gF->snapDir)) {
      const std::string p = e.path().string();
      if (p.starts_with(gF->snapshot + ".restored-")) {
        std::filesystem::rename(p, gF->snapshot);
        back = true;
      }
    }
    if (!back) Fail("restored file not found aside");
    auto [t, found] = gF->target->catalog().Table("jobs");
    if (!found || t->store().Len() != gRecords) Fail("restore lost records");
    state.ResumeTiming();
  }
  Counters(state, gF->snapshotBytes);
}

void BM_VelmardbVerify(benchmark::State& state) {
  EnsureBackup();
  for (auto _ : state) {
    auto m = server::ReadManifest(gF->snapshot);
    if (!m) Fail("manifest: " + m.error().message());
    if (std::filesystem::file_size(gF->snapshot) != static_cast<std::uintmax_t>(m->Bytes)) Fail("size mismatch");
    auto d = server::digestFile(gF->snapshot);
    if (!d || d->sha256 != m->SHA256) Fail("verify failed");
  }
  Counters(state, gF->snapshotBytes);
}

void BM_Sha256Alone(benchmark::State& state) {
  EnsureBackup();
  std::vector<unsigned char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(gF->snapshot.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open snapshot");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) Fail("read snapshot");
      if (n == 0) break;
      EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(md);
  }
  Counters(state, gF->snapshotBytes);
}

void BM_PgDump(benchmark::State& state) {
  if (!gF->pgOK) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  for (auto _ : state) {
    if (!gF->pg.dumpTable("jobs", gF->pgDump)) Fail("pg_dump failed");
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(gF->pgDump)) / 1e6;
  Counters(state, static_cast<std::int64_t>(std::filesystem::file_size(gF->pgDump)));
}

void BM_PgRestore(benchmark::State& state) {
  if (!gF->pgOK) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  if (!std::filesystem::exists(gF->pgDump) && !gF->pg.dumpTable("jobs", gF->pgDump)) Fail("pg_dump failed");
  for (auto _ : state) {
    state.PauseTiming();
    if (!gF->pg.recreateDatabase("restored")) Fail("createdb failed");
    state.ResumeTiming();
    // Several jobs, as a user restoring in a hurry would ask for.
    if (!gF->pg.restoreInto("restored", gF->pgDump, 4)) Fail("pg_restore failed");
  }
  Counters(state, static_cast<std::int64_t>(std::filesystem::file_size(gF->pgDump)));
}

}  // namespace

BENCHMARK(BM_VelmardbBackup)->Name("velmardb_backup")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VelmardbRestoreAtStartup)->Name("velmardb_restore_at_startup")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VelmardbVerify)->Name("velmardb_verify")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Alone)->Name("sha256_alone")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgDump)->Name("pg_dump_custom")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgRestore)->Name("pg_restore_jobs4")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  int rc = bench::RunInterleaved(argc, argv, Load);
  Cleanup();
  return rc;
}
