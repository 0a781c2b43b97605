// Random point reads of existing keys over 1,000,000 records of about 512 bytes:
// the store's key lookup against SQLite (an indexed in-memory table read through
// a prepared `SELECT value FROM records WHERE key = ?`) and LevelDB (an
// in-memory environment, a block cache that holds every block, and a Bloom
// filter), at 1 and 8 threads. Each benchmark reports lookups per second (all
// threads together) and the p50 and p99 latency of one lookup (sampled on
// every 8th lookup, averaged over the threads). Repetitions are interleaved by
// default so the peers see the same machine load.
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/write_batch.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "rovel/collections/store/collection.h"

namespace {

constexpr int kRecords = 1'000'000;
constexpr int kValueBytes = 512;
constexpr int kSampleEvery = 8;

std::string KeyOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "node%07d.example.org", i);
  return buf;
}

// A record-like value of about 512 bytes that differs from key to key.
std::string ValueOf(int i) {
  std::string v = "[ Name = \"" + KeyOf(i) + "\"; Owner = \"alice\"; Cpus = " +
                  std::to_string(1 + i % 64) + "; Memory = " + std::to_string(1024 * (1 + i % 32)) +
                  "; Requirements = \"";
  std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
  while (v.size() < kValueBytes - 4) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v += static_cast<char>('a' + x % 26);
  }
  return v + "\" ]";
}

// Every key once, in a random order, laid end to end so that walking the list
// costs the reader no cache misses of its own.
class KeyList {
 public:
  KeyList() {
    std::vector<int> order(kRecords);
    for (int i = 0; i < kRecords; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    for (int i : order) {
      offs_.push_back(static_cast<std::uint32_t>(bytes_.size()));
      bytes_ += KeyOf(i);
    }
    offs_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(bytes_).substr(offs_[i], offs_[i + 1] - offs_[i]);
  }

 private:
  std::string bytes_;
  std::vector<std::uint32_t> offs_;
};

const KeyList& Keys() {
  static const KeyList keys;
  return keys;
}

rovel::collections::Collection& Store() {
  static std::unique_ptr<rovel::collections::Collection> store = [] {
    auto c = rovel::collections::Collection::New({});
    if (!c) std::abort();
    for (int i = 0; i < kRecords; i++) {
      if (!(*c)->putBody(KeyOf(i), ValueOf(i))) std::abort();
    }
    return std::move(*c);
  }();
  return *store;
}

const char* kSqliteUri = "file:pointreads?mode=memory&cache=shared";

// The connection that keeps the shared in-memory database alive.
sqlite3* SqliteOwner() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open_v2(kSqliteUri, &d,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_exec(d, "CREATE TABLE records (key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO records VALUES (?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kRecords; i++) {
      const std::string k = KeyOf(i), v = ValueOf(i);
      sqlite3_bind_text(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

leveldb::DB* LevelDb() {
  static leveldb::Env* env = leveldb::NewMemEnv(leveldb::Env::Default());
  static leveldb::DB* db = [] {
    leveldb::Options o;
    o.create_if_missing = true;
    o.env = env;
    o.block_cache = leveldb::NewLRUCache(std::size_t{2} << 30);
    o.filter_policy = leveldb::NewBloomFilterPolicy(10);
    leveldb::DB* d = nullptr;
    if (!leveldb::DB::Open(o, "/pointreads", &d).ok()) std::abort();
    for (int i = 0; i < kRecords; i += 1000) {
      leveldb::WriteBatch batch;
      for (int j = i; j < i + 1000 && j < kRecords; j++) batch.Put(KeyOf(j), ValueOf(j));
      if (!d->Write(leveldb::WriteOptions(), &batch).ok()) std::abort();
    }
    d->CompactRange(nullptr, nullptr);
    return d;
  }();
  return db;
}

// Runs lookup(key) over the shuffled keys, from a per-thread starting point.
template <typename Lookup>
void RunReads(benchmark::State& state, Lookup&& lookup) {
  const auto& keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * (kRecords / 8 + 7919);
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::int64_t found = 0, n = 0;
  for (auto _ : state) {
    const std::string_view key = keys[i++ % kRecords];
    if (++n % kSampleEvery == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      found += lookup(key);
      const auto t1 = std::chrono::steady_clock::now();
      if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
    } else {
      found += lookup(key);
    }
  }
  if (found != n) state.SkipWithError("a key was not found");
  state.SetItemsProcessed(n);
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
      return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
    };
    state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  }
}

void BM_Store(benchmark::State& state) {
  auto& store = Store();
  std::string out;
  out.reserve(1024);
  RunReads(state, [&](std::string_view key) { return store.getBody(key, out) ? 1 : 0; });
}

void BM_SQLite(benchmark::State& state) {
  (void)SqliteOwner();
  sqlite3* db = nullptr;
  sqlite3_open_v2(kSqliteUri, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  // Readers of a shared-cache database skip the table read locks.
  sqlite3_exec(db, "PRAGMA read_uncommitted = 1", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM records WHERE key = ?", -1, &q, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  std::string out;
  out.reserve(1024);
  RunReads(state, [&](std::string_view key) {
    sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int hit = 0;
    if (sqlite3_step(q) == SQLITE_ROW) {
      out.assign(static_cast<const char*>(sqlite3_column_blob(q, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
      hit = 1;
    }
    sqlite3_reset(q);
    return hit;
  });
  sqlite3_finalize(q);
  sqlite3_close(db);
}

void BM_LevelDB(benchmark::State& state) {
  leveldb::DB* db = LevelDb();
  std::string out;
  out.reserve(1024);
  const leveldb::ReadOptions ro;
  RunReads(state, [&](std::string_view key) { return db->Get(ro, leveldb::Slice(key.data(), key.size()), &out).ok() ? 1 : 0; });
}

}  // namespace

BENCHMARK(BM_Store)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SQLite)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LevelDB)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  // Build the three data sets before any timing starts.
  return bench::RunInterleaved(argc, argv, [] {
    (void)Keys();
    (void)Store();
    (void)SqliteOwner();
    (void)LevelDb();
  });
}
