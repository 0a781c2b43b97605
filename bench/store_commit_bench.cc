// Durable commits of 1 KiB records at 1, 8 and 64 threads: the store's put
// (group commit, msync before it returns) against SQLite (WAL mode,
// synchronous=FULL, one INSERT per transaction, a connection per thread) and
// LevelDB (WriteOptions.sync = true), plus the machine's raw single-writer
// sync rate (pwrite + fdatasync, and memcpy + msync of a small range, in a
// loop), which bounds what one writer can reach. Every file lives in one
// temporary directory under TMPDIR (or /tmp) on the same disk. Each benchmark
// reports commits per second (items_per_second) and, for the store, msync
// passes per write (syncs_per_write). The store runs with its default 16 shards
// and with one. Repetitions are interleaved by default.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "record_1k.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/parser/parser.h"

namespace {

namespace fs = std::filesystem;
using rovel::collections::Collection;

using bench::KeyOf;
using bench::Record;
using bench::Value;
using bench::kRecordBytes;

// A fresh directory per benchmark run, removed afterwards.
class RunDir {
 public:
  RunDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/store_commit_bench.XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~RunDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- the store ----

std::unique_ptr<RunDir> gDir;
std::unique_ptr<Collection> gStore;
std::atomic<std::int64_t> gErrors{0};

std::uint64_t StoreSyncs() {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < gStore->shardCount(); i++) n += gStore->shard(i).syncOp.count();
  return n;
}

void BM_StorePut(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gDir = std::make_unique<RunDir>();
    rovel::collections::Options o;
    o.Shards = state.range(0);
    auto c = Collection::New(o);
    if (!c) std::abort();
    gStore = std::move(*c);
    const std::string dir = gDir->path();
    gStore->setSegmentAllocForOpen([dir](std::uint32_t shard) {
      return [dir, shard](std::uint32_t id, std::uint64_t size, const rovel::collections::Codec* codec)
                 -> base::Result<std::shared_ptr<rovel::collections::Segment>> {
        auto seg = rovel::collections::Segment::NewMmap(
            base::PosixFs(), id, size, codec,
            dir + "/" + std::to_string(shard) + "-" + std::to_string(id) + ".seg");
        if (seg) VELMAR_TRY(base::PosixFs().SyncDir(dir));
        return seg;
      };
    });
  }
  const rovel::ast::RovelPtr& rec = Record();
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!gStore->Put(KeyOf(state.thread_index(), i++), rec)) gErrors++;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The threads leave the loop together, so every write is counted here.
    state.counters["syncs_per_write"] = benchmark::Counter(
        static_cast<double>(StoreSyncs()) / static_cast<double>(state.iterations() * state.threads()));
    if (gErrors.exchange(0) != 0) state.SkipWithError("store write failed");
    gStore.reset();
    gDir.reset();
  }
}

// ---- SQLite ----

std::string gSqlitePath;
std::atomic<bool> gSqliteReady{false};

void BM_SQLite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gDir = std::make_unique<RunDir>();
    gSqlitePath = *gDir / "kv.db";
    sqlite3* db = nullptr;
    sqlite3_open(gSqlitePath.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    gSqliteReady = true;
  }
  while (!gSqliteReady.load()) {
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_open(gSqlitePath.c_str(), &db);
  sqlite3_busy_timeout(db, 60000);
  sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &ins, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string k = KeyOf(state.thread_index(), i++);
    sqlite3_bind_text(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, Value().data(), static_cast<int>(Value().size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) gErrors++;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (gErrors.exchange(0) != 0) state.SkipWithError("sqlite insert failed");
    gSqliteReady = false;
  }
}

// ---- LevelDB ----

std::unique_ptr<leveldb::DB> gLevel;

void BM_LevelDB(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gDir = std::make_unique<RunDir>();
    leveldb::Options o;
    o.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(o, *gDir / "ldb", &db).ok()) std::abort();
    gLevel.reset(db);
  }
  leveldb::WriteOptions w;
  w.sync = true;
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!gLevel->Put(w, KeyOf(state.thread_index(), i++), Value()).ok()) gErrors++;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (gErrors.exchange(0) != 0) state.SkipWithError("leveldb put failed");
    gLevel.reset();
    gDir.reset();
  }
}

// ---- the physical limit of one writer ----

void BM_RawFdatasync(benchmark::State& state) {
  RunDir dir;
  const int fd = ::open((dir / "raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::posix_fallocate(fd, 0, 64 << 20) != 0) std::abort();
  ::fsync(fd);
  std::uint64_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, Value().data(), kRecordBytes, static_cast<off_t>(off)) < 0) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    off = (off + kRecordBytes) % (64 << 20);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The same through a shared mapping; with written=1 the file's blocks are
// written with zeros first, so syncs change no extent metadata.
void BM_RawMsync(benchmark::State& state) {
  RunDir dir;
  constexpr std::size_t kLen = 64 << 20;
  const int fd = ::open((dir / "raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::posix_fallocate(fd, 0, kLen) != 0) std::abort();
  if (state.range(0) != 0) {
    const std::string zeros(1 << 20, '\0');
    for (std::size_t at = 0; at < kLen; at += zeros.size()) {
      if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)) < 0) std::abort();
    }
  }
  ::fsync(fd);
  char* m = static_cast<char*>(::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (m == MAP_FAILED) std::abort();
  const std::size_t page = base::PageSize();
  std::size_t off = 0;
  for (auto _ : state) {
    std::memcpy(m + off, Value().data(), kRecordBytes);
    const std::size_t start = off / page * page;
    if (::msync(m + start, off + kRecordBytes - start, MS_SYNC) != 0) std::abort();
    off = (off + kRecordBytes) % kLen;
  }
  ::munmap(m, kLen);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RawFdatasync)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawMsync)->ArgName("written")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
// The default 16 shards, and one shard, whose group commit batches every writer.
BENCHMARK(BM_StorePut)
    ->ArgName("shards")
    ->Arg(16)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_SQLite)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LevelDB)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
