// Time from nothing to the first served read of a directory store, after a
// clean close (the directory snapshots prove each shard's state) and after a
// crash (no snapshot: every shard's key directory is rebuilt by walking),
// beside RocksDB's DB::Open of the same records: a fully flushed database
// (nothing to replay) and one with half a memtable only in its WAL, as a
// process killed while writing leaves it (the WAL is replayed).
//
// Records: --records=N (default 10,000,000) of about 200 bytes (13-byte key,
// 187-byte body), 16 shards. The data lives in the page cache, as after a
// restart on a warm machine. Each repetition times one open and one read.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "interleaved_main.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/persist/store_open.h"

namespace {

namespace fsys = std::filesystem;
using namespace rovel::collections;

std::uint64_t gRecords = 10'000'000;
constexpr int kShards = 16;
constexpr std::size_t kBodyLen = 187;
std::string gRoot;
// The snapshots a clean close wrote, put back before every clean open.
std::vector<std::pair<std::string, std::string>> gSnaps;

std::string Key(std::uint64_t i) {
  char b[24];  // "key" and up to 20 digits
  std::snprintf(b, sizeof b, "key%010llu", static_cast<unsigned long long>(i));
  return b;
}

std::string Body(std::uint64_t i) {
  std::mt19937_64 rng(i);
  std::string b(kBodyLen, '\0');
  for (std::size_t j = 0; j < kBodyLen; j += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8 && j + k < kBodyLen; k++)
      b[j + k] = static_cast<char>('a' + ((r >> (8 * k)) & 0xFF) % 26);
  }
  return b;
}

Options StoreOptions() {
  Options o;
  o.Shards = kShards;
  o.Dir = gRoot + "/velmar";
  return o;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "store_open_bench: %s\n", what.c_str());
  std::exit(1);
}

void PrepareVelmar() {
  auto c = Open(StoreOptions());
  if (!c) Die("open: " + c.error().message());
  // One loader per shard, each committing its keys in large groups (one
  // sync per group), as a bulk import would.
  Collection& col = **c;
  std::vector<std::thread> ws;
  for (int s = 0; s < kShards; s++) {
    ws.emplace_back([&, s] {
      constexpr std::size_t kGroup = 8192;
      std::vector<std::string> keys, bodies;
      std::vector<PendingPut> group;
      auto flush = [&] {
        group.clear();
        for (std::size_t j = 0; j < keys.size(); j++) {
          const std::uint64_t h = col.hash(keys[j]);
          group.push_back(PendingPut{h, keys[j], bodies[j], col.codec(), 0, false});
        }
        if (!col.shard(s).commit(group.data(), group.size())) Die("commit");
        keys.clear();
        bodies.clear();
      };
      for (std::uint64_t i = 0; i < gRecords; i++) {
        std::string k = Key(i);
        if (col.shardOf(k, col.hash(k)) != static_cast<std::size_t>(s)) continue;
        keys.push_back(std::move(k));
        bodies.push_back(Body(i));
        if (keys.size() == kGroup) flush();
      }
      if (!keys.empty()) flush();
    });
  }
  for (auto& w : ws) w.join();
  if (!(*c)->syncAll()) Die("sync");
  if (!(*c)->Close()) Die("close");
  for (int s = 0; s < kShards; s++) {
    const std::string p = StoreOptions().Dir + "/" + std::to_string(s) + "/" + kDirSnapFile;
    std::ifstream in(p, std::ios::binary);
    if (!in) Die("no snapshot written for shard " + std::to_string(s));
    gSnaps.emplace_back(p, std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

rocksdb::Options RocksOptions() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.IncreaseParallelism(8);
  // The WAL that a crash leaves is replayed at every open instead of being
  // flushed away by the first one.
  o.avoid_flush_during_recovery = true;
  o.avoid_flush_during_shutdown = true;
  return o;
}

void RocksLoad(rocksdb::DB* db, std::uint64_t from, std::uint64_t to) {
  rocksdb::WriteOptions wo;
  rocksdb::WriteBatch batch;
  for (std::uint64_t i = from; i < to; i++) {
    batch.Put(Key(i), Body(i));
    if (batch.Count() == 1000 || i + 1 == to) {
      if (!db->Write(wo, &batch).ok()) Die("rocksdb write");
      batch.Clear();
    }
  }
}

void PrepareRocks() {
  const std::string clean = gRoot + "/rocks-clean", wal = gRoot + "/rocks-wal";
  {
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(RocksOptions(), clean, &raw).ok()) Die("rocksdb open");
    std::unique_ptr<rocksdb::DB> db(raw);
    RocksLoad(db.get(), 0, gRecords);
    if (!db->Flush(rocksdb::FlushOptions()).ok()) Die("rocksdb flush");
    if (!db->Close().ok()) Die("rocksdb close");
  }
  // The same tables (linked, they never change), and the last memtable's
  // worth of records written again into the WAL only.
  fsys::create_directories(wal);
  for (const auto& e : fsys::directory_iterator(clean)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".sst") {
      fsys::create_hard_link(e.path(), wal + "/" + name);
    } else if (name != "LOCK") {
      fsys::copy_file(e.path(), wal + "/" + name);
    }
  }
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(RocksOptions(), wal, &raw).ok()) Die("rocksdb open wal");
  std::unique_ptr<rocksdb::DB> db(raw);
  // Half of a default 64 MiB memtable: a full one would be flushed.
  const std::uint64_t memtable = (32u << 20) / (kBodyLen + 13 + 16);
  RocksLoad(db.get(), gRecords > memtable ? gRecords - memtable : 0, gRecords);
  if (!db->Close().ok()) Die("rocksdb close wal");
}

void Prepare() {
  if (const char* r = std::getenv("STORE_OPEN_RECORDS")) gRecords = std::strtoull(r, nullptr, 10);
  std::string tmpl = (fsys::temp_directory_path() / "store_open_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  gRoot = tmpl;
  std::fprintf(stderr, "store_open_bench: %llu records in %s\n",
               static_cast<unsigned long long>(gRecords), gRoot.c_str());
  PrepareVelmar();
  PrepareRocks();
}

// Process-wide CPU seconds (every thread) and major page faults, to tell
// work from waiting on the disk.
struct Usage {
  double cpu = 0;
  long majflt = 0;
  static Usage Now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {sec(u.ru_utime) + sec(u.ru_stime), u.ru_majflt};
  }
};
void Count(benchmark::State& state, const Usage& from) {
  const Usage to = Usage::Now();
  state.counters["cpu_s"] = to.cpu - from.cpu;
  state.counters["majflt"] = static_cast<double>(to.majflt - from.majflt);
}

void ReadOne(benchmark::State& state, Collection& c) {
  std::string out;
  if (!c.getBody(Key(gRecords / 2), out) || out != Body(gRecords / 2)) state.SkipWithError("read");
}

void BM_VelmarOpen(benchmark::State& state, bool clean) {
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& [path, bytes] : gSnaps) {
      if (clean) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      } else {
        fsys::remove(path);
      }
    }
    const Usage used = Usage::Now();
    state.ResumeTiming();
    OpenReport rep;
    auto c = Open(StoreOptions(), base::PosixFs(), &rep);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    ReadOne(state, **c);
    state.PauseTiming();
    Count(state, used);
    state.counters["rebuilt"] = rep.diag.Timing.DirRebuilt ? 1 : 0;
    state.counters["walked"] = static_cast<double>(rep.diag.Timing.RecordsWalked);
    // A crash leaves the store without a close.
    if (clean) (void)(*c)->Close();
    c->reset();
    state.ResumeTiming();
  }
}

void BM_RocksOpen(benchmark::State& state, bool wal) {
  const std::string dir = gRoot + (wal ? "/rocks-wal" : "/rocks-clean");
  for (auto _ : state) {
    state.PauseTiming();
    std::uint64_t logBytes = 0;
    for (const auto& e : fsys::directory_iterator(dir))
      if (e.path().extension() == ".log") logBytes += e.file_size();
    state.counters["wal_MB"] = static_cast<double>(logBytes) / 1e6;
    const Usage used = Usage::Now();
    state.ResumeTiming();
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(RocksOptions(), dir, &raw).ok()) {
      state.SkipWithError("rocksdb open");
      return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    std::string v;
    if (!db->Get(rocksdb::ReadOptions(), Key(gRecords / 2), &v).ok() || v != Body(gRecords / 2))
      state.SkipWithError("rocksdb read");
    state.PauseTiming();
    Count(state, used);
    (void)db->Close();
    db.reset();
    state.ResumeTiming();
  }
}

BENCHMARK_CAPTURE(BM_VelmarOpen, clean_close, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VelmarOpen, after_crash, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RocksOpen, flushed_no_wal_replay, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RocksOpen, wal_replay, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::RunInterleaved(argc, argv, Prepare);
  if (!gRoot.empty()) fsys::remove_all(gRoot);
  return rc;
}
