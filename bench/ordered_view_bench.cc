// Ordered views over 100,000 records of about 300 bytes in 16 partitions
// (Pool), ordered by a real (Prio): the first page of 100 records of one
// partition, the next page after a cursor, and a write that keeps the view
// current. Beside them SQLite as its users would index the same data: an
// in-memory table with an index on (pool, prio, key), read with
// `... WHERE pool = ? ORDER BY prio, key LIMIT 100` and keyset paging
// `AND (prio, key) > (?, ?)`, written with `INSERT OR REPLACE`. The store
// hands over decoded records; SQLite hands over the record text column.
// Repetitions are interleaved so both sides see the same machine load.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ordered.h"
#include "rovel/parser/parser.h"
#include "rovel/value.h"

namespace {

// Times paged reads and writes on an ordered view in the store and in SQLite, over the same
// generated records. KeyOf, PrioOf, PoolOf and TextOf derive a record from its number alone, so
// both sides load the same keys, pools and texts. TheStore and TheSqlite each build their side on
// the first call and return that one instance afterwards. The benchmarks share these instances, so
// what a write benchmark changes stays changed for a read benchmark that runs later.
constexpr int kRecords = 100'000;
constexpr int kPools = 16;
constexpr int kPage = 100;

// Zero padding makes the keys sort as text in the order of i, up to 999999. Such a key has 27
// characters, well within buf.
std::string KeyOf(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "slot%06d@node.example.org", i);
  return buf;
}

// The multiplier shares no factor with 100000, so the 100,000 records get 100,000 different
// priorities in scattered order. For i = 1 the remainder is 35761 and the priority about 5108.71;
// for i = 2 they are 71522 and about 10217.43. The cast to 64 bits keeps the product from
// wrapping.
double PrioOf(int i) { return static_cast<double>((static_cast<std::uint64_t>(i) * 2654435761u) % 100000) / 7.0; }

// Deals the records out in turn: 100,000 over 16 pools gives each 6,250, enough for the cursors
// placed at record 2,000.
std::string PoolOf(int i) { return "pool" + std::to_string(i % kPools); }

// The priority is an argument so that the write benchmarks can build a text with another one.
// std::to_string prints six decimals, so the Prio the store parses is rounded (5108.714286 for i =
// 1), while SQLite's prio column is bound to the unrounded double.
std::string TextOf(int i, double prio) {
  return "[ Name = \"" + KeyOf(i) + "\"; Pool = \"" + PoolOf(i) + "\"; Prio = " +
         std::to_string(prio) + "; Owner = \"alice\"; Cpus = " + std::to_string(1 + i % 64) +
         "; Memory = " + std::to_string(1024 * (1 + i % 32)) +
         "; Arch = \"X86_64\"; OpSys = \"LINUX\"; State = \"Unclaimed\"; Activity = \"Idle\"; "
         "Requirements = TARGET.Memory <= Memory && TARGET.Cpus <= Cpus ]";
}

struct Store {
  std::unique_ptr<rovel::collections::Collection> c;
  // Partition values made once, so that the timed loops do not build them.
  std::vector<rovel::Value> pools;
};

Store& TheStore() {
  static Store s = [] {
    Store s;
    rovel::collections::Options o;
    o.OrderedIndexes = {rovel::collections::OrderSpec{"Pool", "", {{"Prio", false}}, {}}};
    auto c = rovel::collections::Collection::New(o);
    if (!c) std::abort();
    s.c = std::move(*c);
    std::vector<rovel::collections::AdUpdate> batch;
    for (int i = 0; i < kRecords; i++) {
      auto ad = rovel::parser::ParseRovel(TextOf(i, PrioOf(i)));
      if (!ad) std::abort();
      batch.push_back({KeyOf(i), *ad});
      // Nothing is written after the loop ends, so kRecords must stay a multiple of 1,000, or the
      // records of the last, partial batch would be left out.
      if (batch.size() == 1000) {
        if (!s.c->Update(batch)) std::abort();
        batch.clear();
      }
    }
    for (int p = 0; p < kPools; p++) s.pools.push_back(rovel::NewStringValue("pool" + std::to_string(p)));
    return s;
  }();
  return s;
}

sqlite3* TheSqlite() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    sqlite3_exec(d, "CREATE TABLE recs (key TEXT PRIMARY KEY, pool TEXT, prio REAL, body TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(d, "CREATE INDEX recs_order ON recs (pool, prio, key)", nullptr, nullptr, nullptr);
    // One transaction around all the inserts; without it each would commit by itself.
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO recs VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kRecords; i++) {
      const std::string k = KeyOf(i), p = PoolOf(i), t = TextOf(i, PrioOf(i));
      sqlite3_bind_text(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 3, PrioOf(i));
      sqlite3_bind_text(ins, 4, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void BM_Store_FirstPage(benchmark::State& state) {
  Store& s = TheStore();
  int p = 0;
  std::size_t got = 0;
  for (auto _ : state) {
    int n = 0;
    // The callback returns false at the 100th record to end the walk, so an iteration reads one
    // page. p moves on to the next partition each time.
    s.c->Ordered(0, s.pools[static_cast<std::size_t>(p++ % kPools)], nullptr)(
        [&](const rovel::collections::OrderedAd& a) {
          benchmark::DoNotOptimize(a.Ad.get());
          return ++n < kPage;
        });
    got += static_cast<std::size_t>(n);
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
}

void BM_Sqlite_FirstPage(benchmark::State& state) {
  sqlite3* db = TheSqlite();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT key, body FROM recs WHERE pool = ? ORDER BY prio, key LIMIT 100",
                     -1, &q, nullptr);
  int p = 0;
  std::size_t got = 0;
  for (auto _ : state) {
    const std::string pool = "pool" + std::to_string(p++ % kPools);
    // SQLITE_STATIC makes no copy, so pool must outlive the statement's use of it. It does: the
    // reset below comes before the end of the iteration, and also lets the next bind succeed.
    sqlite3_bind_text(q, 1, pool.data(), static_cast<int>(pool.size()), SQLITE_STATIC);
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
      got++;
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.counters["rows"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
}

// The page after the 2,000th record of a partition.
void BM_Store_ResumePage(benchmark::State& state) {
  Store& s = TheStore();
  std::vector<rovel::collections::OrderCursor> cursors(kPools);
  for (int p = 0; p < kPools; p++) {
    int n = 0;
    // Untimed walk that overwrites the partition's cursor at each record and stops at the 2,000th,
    // so the cursor left behind is that record's.
    s.c->Ordered(0, s.pools[static_cast<std::size_t>(p)], nullptr)(
        [&](const rovel::collections::OrderedAd& a) {
          cursors[static_cast<std::size_t>(p)] = a.Cursor;
          return ++n < 2000;
        });
  }
  int p = 0;
  for (auto _ : state) {
    const std::size_t i = static_cast<std::size_t>(p++ % kPools);
    int n = 0;
    s.c->Ordered(0, s.pools[i], &cursors[i])([&](const rovel::collections::OrderedAd& a) {
      benchmark::DoNotOptimize(a.Ad.get());
      return ++n < kPage;
    });
  }
}

void BM_Sqlite_ResumePage(benchmark::State& state) {
  sqlite3* db = TheSqlite();
  sqlite3_stmt* at = nullptr;
  // OFFSET 1999 skips 1,999 rows and so returns the 2,000th, the same position as the store's
  // cursor.
  sqlite3_prepare_v2(db,
                     "SELECT prio, key FROM recs WHERE pool = ? ORDER BY prio, key LIMIT 1 OFFSET 1999",
                     -1, &at, nullptr);
  std::vector<std::pair<double, std::string>> marks;
  for (int p = 0; p < kPools; p++) {
    const std::string pool = "pool" + std::to_string(p);
    sqlite3_bind_text(at, 1, pool.data(), static_cast<int>(pool.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(at) != SQLITE_ROW) std::abort();
    // Copies the key, because the column's pointer is no longer valid after the reset.
    marks.emplace_back(sqlite3_column_double(at, 0),
                       reinterpret_cast<const char*>(sqlite3_column_text(at, 1)));
    sqlite3_reset(at);
  }
  sqlite3_finalize(at);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT key, body FROM recs WHERE pool = ? AND (prio, key) > (?, ?) "
                     "ORDER BY prio, key LIMIT 100",
                     -1, &q, nullptr);
  int p = 0;
  for (auto _ : state) {
    const std::size_t i = static_cast<std::size_t>(p % kPools);
    const std::string pool = "pool" + std::to_string(p++ % kPools);
    sqlite3_bind_text(q, 1, pool.data(), static_cast<int>(pool.size()), SQLITE_STATIC);
    sqlite3_bind_double(q, 2, marks[i].first);
    sqlite3_bind_text(q, 3, marks[i].second.data(), static_cast<int>(marks[i].second.size()),
                      SQLITE_STATIC);
    while (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
}

// One record's priority changes: the store rewrites it and moves its view
// entry; SQLite replaces the row and its index entry.
void BM_Store_Write(benchmark::State& state) {
  Store& s = TheStore();
  std::mt19937 rng(9);
  std::vector<rovel::ast::RovelPtr> ads;
  // Parsed ahead, so that the loop times the write and not the parser. Text k carries pool k % 16
  // and priority k * 3.5: k = 5 gives pool5 and 17.5.
  for (int k = 0; k < 256; k++) ads.push_back(*rovel::parser::ParseRovel(TextOf(k, k * 3.5)));
  int k = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(rng() % kRecords);
    // The record under key i takes on the whole content of ad k, so it can change partition as
    // well as priority.
    if (!s.c->Put(KeyOf(i), ads[static_cast<std::size_t>(k++ % 256)])) std::abort();
  }
}

void BM_Sqlite_Write(benchmark::State& state) {
  sqlite3* db = TheSqlite();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO recs VALUES (?, ?, ?, ?)", -1, &q, nullptr);
  // Same seed as in BM_Store_Write, so both sides write to the same sequence of keys.
  std::mt19937 rng(9);
  std::vector<std::string> texts;
  for (int k = 0; k < 256; k++) texts.push_back(TextOf(k, k * 3.5));
  int k = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(rng() % kRecords);
    const std::string key = KeyOf(i), pool = PoolOf(k % 256);
    const std::string& t = texts[static_cast<std::size_t>(k % 256)];
    sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(q, 2, pool.data(), static_cast<int>(pool.size()), SQLITE_STATIC);
    sqlite3_bind_double(q, 3, (k % 256) * 3.5);
    sqlite3_bind_text(q, 4, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    if (sqlite3_step(q) != SQLITE_DONE) std::abort();
    sqlite3_reset(q);
    k++;
  }
  sqlite3_finalize(q);
}

BENCHMARK(BM_Store_FirstPage);
BENCHMARK(BM_Sqlite_FirstPage);
BENCHMARK(BM_Store_ResumePage);
BENCHMARK(BM_Sqlite_ResumePage);
BENCHMARK(BM_Store_Write);
BENCHMARK(BM_Sqlite_Write);

}  // namespace

int main(int argc, char** argv) {
  // The callback loads both sides; without it, the first benchmark to use a side would load it
  // during its own setup.
  return bench::RunInterleaved(argc, argv, [] {
    TheStore();
    TheSqlite();
  });
}
