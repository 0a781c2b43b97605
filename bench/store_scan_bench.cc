// Counting the matches of a 1%-selective predicate (RequestMemory >= 64880) over
// 2,000,000 generated job records of about 1 KB held in a memory store with
// inline attribute names, through the store's query scan: serially and with six
// scan workers over the shards' windows. Beside it in the same run: SQLite
// counting the same rows over an in-memory, unindexed typed table of every
// attribute; and two touch limits, loops that only read the first two cache
// lines of each stored record (header and hot table), and those two with the
// line that holds the predicate's value, each fetched ahead as the scan does.
// row_time is the wall-clock time per record. `--records=N` sets a smaller count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "touch_limit.h"
#include "interleaved_main.h"
#include "job_corpus.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/parser/parser.h"
#include "sqlite_count.h"

namespace {

namespace col = rovel::collections;

size_t gRecords = 2'000'000;
constexpr size_t kChunk = 10'000;
constexpr size_t kAhead = 16;
constexpr const char* kPredicate = "RequestMemory >= 64880";
constexpr const char* kSql = "SELECT count(*) FROM jobs WHERE RequestMemory >= 64880";

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

struct Fixture {
  std::unique_ptr<col::Collection> store;
  std::vector<std::string_view> records;  // the stored bytes, for the touch limit
  // Where in each record the predicate's value lies (its hot-table entry).
  std::vector<uint32_t> valueOffs;
  sqlite3* db = nullptr;
};

// One chunk of records: the store's writes and the typed SQL rows.
struct Chunk {
  std::vector<col::AdUpdate> ads;
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::ordered_json>> rows;
};

Chunk MakeChunk(size_t index) {
  Chunk c;
  size_t i = 0;
  for (auto& t : bench::MakeJobCorpus(kChunk, 42 + index)) {
    auto tree = rovel::parser::ParseRovel(t.record);
    if (!tree) std::abort();
    c.ads.push_back({"job" + std::to_string(index * kChunk + i++), *tree});
    auto doc = nlohmann::ordered_json::parse(t.json);
    std::vector<nlohmann::ordered_json> row;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (c.columns.size() < doc.size()) c.columns.push_back(it.key());
      row.push_back(it.value());
    }
    c.rows.push_back(std::move(row));
  }
  return c;
}

const char* SqlType(const nlohmann::ordered_json& v) {
  if (v.is_boolean() || v.is_number_integer()) return "INTEGER";
  if (v.is_number_float()) return "REAL";
  return "TEXT";
}

void Bind(sqlite3_stmt* st, int at, const nlohmann::ordered_json& v) {
  if (v.is_boolean()) {
    sqlite3_bind_int64(st, at, v.get<bool>() ? 1 : 0);
  } else if (v.is_number_integer()) {
    sqlite3_bind_int64(st, at, v.get<int64_t>());
  } else if (v.is_number_float()) {
    sqlite3_bind_double(st, at, v.get<double>());
  } else {
    std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
}

const Fixture& Data() {
  static const Fixture* f = [] {
    auto* d = new Fixture;
    col::Options o;
    o.Shards = 16;
    o.QueryParallelism = 1;
    auto c = col::Collection::New(o);
    if (!c) std::abort();
    d->store = std::move(*c);
    d->store->setInlineForOpen(true);
    // The predicate's attribute in the hot table, as the store's tuning would.
    d->store->installHotNames({"RequestMemory"});
    sqlite3_open(":memory:", &d->db);
    sqlite3_stmt* ins = nullptr;
    const size_t chunks = std::max<size_t>(1, gRecords / kChunk);
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (size_t wave = 0; wave < chunks; wave += workers) {
      const size_t end = std::min(chunks, wave + workers);
      std::vector<Chunk> parts(end - wave);
      std::vector<std::thread> ts;
      for (size_t i = wave; i < end; ++i) {
        ts.emplace_back([&, i] {
          parts[i - wave] = MakeChunk(i);
          if (!d->store->Update(parts[i - wave].ads)) std::abort();
          parts[i - wave].ads.clear();
        });
      }
      for (auto& t : ts) t.join();
      for (auto& p : parts) {
        if (ins == nullptr) {
          std::string create = "CREATE TABLE jobs(", marks;
          for (size_t k = 0; k < p.columns.size(); ++k) {
            create += (k ? ", \"" : "\"") + p.columns[k] + "\" " + SqlType(p.rows[0][k]);
            marks += k ? ", ?" : "?";
          }
          Exec(d->db, create + "); BEGIN");
          sqlite3_prepare_v2(d->db, ("INSERT INTO jobs VALUES (" + marks + ")").c_str(), -1, &ins,
                             nullptr);
        }
        for (const auto& row : p.rows) {
          for (size_t k = 0; k < row.size(); ++k) Bind(ins, static_cast<int>(k + 1), row[k]);
          sqlite3_step(ins);
          sqlite3_reset(ins);
        }
      }
    }
    sqlite3_finalize(ins);
    Exec(d->db, "COMMIT");
    // The stored records in scan order; a memory store's arenas stay put while
    // nothing is deleted.
    for (std::size_t s = 0; s < d->store->shardCount(); s++) {
      col::scanShard(*d->store, s, [&](std::string_view, std::string_view rec) {
        d->records.push_back(rec);
        return true;
      }, col::ScanPlan{});
    }
    rovel::wire::NameLookup look;
    const auto key = rovel::wire::NameLookup::Key::Of("RequestMemory");
    for (std::string_view rec : d->records) {
      look.Reset(rec);
      std::string_view rest;
      if (look.HotRest(key, &rest) != rovel::wire::NameLookup::Status::kFound) std::abort();
      d->valueOffs.push_back(static_cast<uint32_t>(rest.data() - rec.data()));
    }
    return d;
  }();
  return *f;
}

void SetPerRow(benchmark::State& state, size_t rows, int64_t matched) {
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["row_time"] = benchmark::Counter(
      static_cast<double>(rows),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StoreScan(benchmark::State& state) {
  const Fixture& d = Data();
  auto q = rovel::vm::Parse(kPredicate);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  int64_t matched = 0;
  for (auto _ : state) {
    if (workers == 1) {
      // The serial walk, as a store with query parallelism 1 runs it.
      matched = 0;
      for (std::size_t s = 0; s < d.store->shardCount(); s++) {
        col::scanShard(*d.store, s, [&](std::string_view, std::string_view) {
          matched++;
          return true;
        }, col::ScanPlan{*q});
      }
      benchmark::DoNotOptimize(matched);
      continue;
    }
    std::vector<int64_t> per(static_cast<size_t>(workers) * 8, 0);  // a line apart
    col::scanAllParallel(*d.store, workers, [&](int w, std::string_view, std::string_view) {
      per[static_cast<size_t>(w) * 8]++;
      return true;
    }, col::ScanPlan{*q});
    matched = 0;
    for (int w = 0; w < workers; w++) matched += per[static_cast<size_t>(w) * 8];
    benchmark::DoNotOptimize(matched);
  }
  SetPerRow(state, d.records.size(), matched);
}

void BM_SQLiteTyped(benchmark::State& state) {
  const Fixture& d = Data();
  auto n = bench::TimeCount(state, d.db, kSql);
  if (n) SetPerRow(state, d.records.size(), *n);
}

void BM_TouchLimit(benchmark::State& state) {
  const Fixture& d = Data();
  const auto& recs = d.records;
  for (auto _ : state) {
    uint64_t sum = bench::TouchTwoLines(recs, kAhead);
    benchmark::DoNotOptimize(sum);
  }
  SetPerRow(state, recs.size(), 0);
}

// The lines the predicate reads in each record: the first two (header and hot
// table) and the one holding the value, all fetched the same distance ahead.
void BM_TouchPredicateLines(benchmark::State& state) {
  const Fixture& d = Data();
  const auto& recs = d.records;
  const auto& offs = d.valueOffs;
  const size_t n = recs.size();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const char* a = recs[i + kAhead].data();
        __builtin_prefetch(a);
        __builtin_prefetch(a + 64);
        __builtin_prefetch(a + offs[i + kAhead]);
      }
      const auto* p = reinterpret_cast<const unsigned char*>(recs[i].data());
      sum += p[0] + (recs[i].size() > 64 ? p[64] : 0) + p[offs[i]];
    }
    benchmark::DoNotOptimize(sum);
  }
  SetPerRow(state, n, 0);
}

BENCHMARK(BM_StoreScan)->Arg(1)->Arg(6)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
// Every side is timed by the wall clock, as the parallel scan must be, so that
// load on a shared machine weighs on all of them alike.
BENCHMARK(BM_SQLiteTyped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TouchLimit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TouchPredicateLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && std::strncmp(argv[i], "--records=", 10) == 0) {
      gRecords = std::strtoull(argv[i] + 10, nullptr, 10);
      if (gRecords < kChunk) gRecords = kChunk;
      continue;
    }
    rest.push_back(argv[i]);
  }
  return bench::RunInterleaved(static_cast<int>(rest.size()), rest.data());
}
