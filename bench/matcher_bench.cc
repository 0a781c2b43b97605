// A three-conjunct predicate with a member test filters 1,000,000 generated job
// records: through the compiled Matcher over the records' encoded bytes, in place
// and through a resolver, through the Matcher and the tree evaluator over the same
// records as trees, and, in the same run, as a count in SQLite over typed columns and
// over json_extract of a JSON column. Trees take about 20 KB a record, so the tree
// runs use the first 100,000 records; row_time is the time per record in every run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "job_corpus.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "sqlite_count.h"

namespace {

namespace wire = rovel::wire;

constexpr size_t kRecords = 1'000'000;
constexpr size_t kTreeRecords = 100'000;
constexpr size_t kChunk = 10'000;
// A scan knows the records ahead of it: fetching the first two cache lines (header,
// hot table and hot entries) of the record this far ahead overlaps the misses of
// consecutive records.
constexpr size_t kAhead = 16;
constexpr const char* kPredicate =
    "Arch == \"X86_64\" && RequestMemory >= 2048 && member(Owner, {\"alice\", \"bob\", \"carol\"})";
constexpr const char* kSqlColumns =
    "SELECT count(*) FROM jobs WHERE Arch = 'X86_64' COLLATE NOCASE AND RequestMemory >= 2048 "
    "AND Owner COLLATE NOCASE IN ('alice', 'bob', 'carol')";
constexpr const char* kSqlJson =
    "SELECT count(*) FROM docs WHERE json_extract(doc, '$.Arch') = 'X86_64' COLLATE NOCASE AND "
    "json_extract(doc, '$.RequestMemory') >= 2048 AND "
    "json_extract(doc, '$.Owner') COLLATE NOCASE IN ('alice', 'bob', 'carol')";

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

struct Fixture {
  std::vector<std::shared_ptr<rovel::Rovel>> trees;  // the first kTreeRecords
  // Inline names, the three attributes hot, packed one after another as a store
  // segment holds them.
  std::unique_ptr<char, decltype(&std::free)> segment{nullptr, &std::free};
  std::vector<std::string_view> encoded;
  Db columns, docs;  // SQLite: typed columns, and the JSON text
};

struct Chunk {
  std::vector<std::shared_ptr<rovel::Rovel>> trees;
  std::vector<std::string> blobs, json;
  struct Row {
    std::string arch, owner;
    int64_t memory;
  };
  std::vector<Row> rows;
};

Chunk MakeChunk(size_t index, bool keepTrees) {
  Chunk c;
  wire::HotNameSet hot{"arch", "requestmemory", "owner"};
  for (auto& t : bench::MakeJobCorpus(kChunk, 42 + index)) {
    auto tree = rovel::parser::ParseRovel(t.record);
    if (!tree) std::abort();
    std::string enc;
    if (!wire::EncodeInlineWithHot(enc, tree->get(), &hot)) std::abort();
    auto r = rovel::Rovel::FromAST(*tree);
    c.rows.push_back({r->EvaluateAttrString("Arch").value_or(""), r->EvaluateAttrString("Owner").value_or(""),
                      r->EvaluateAttrInt("RequestMemory").value_or(0)});
    if (keepTrees) c.trees.push_back(std::move(r));
    c.blobs.push_back(std::move(enc));
    c.json.push_back(std::move(t.json));
  }
  return c;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

const Fixture& Data() {
  static const Fixture* f = [] {
    auto* d = new Fixture;
    // Generated, parsed and encoded on every core, chunk by chunk.
    const size_t chunks = kRecords / kChunk;
    std::vector<Chunk> parts(chunks);
    {
      std::vector<std::thread> workers;
      std::atomic<size_t> next{0};
      for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w) {
        workers.emplace_back([&] {
          for (size_t i; (i = next++) < chunks;) parts[i] = MakeChunk(i, i * kChunk < kTreeRecords);
        });
      }
      for (auto& t : workers) t.join();
    }
    sqlite3_open(":memory:", &d->columns.db);
    sqlite3_open(":memory:", &d->docs.db);
    Exec(d->columns.db, "CREATE TABLE jobs(Arch TEXT, RequestMemory INTEGER, Owner TEXT); BEGIN");
    Exec(d->docs.db, "CREATE TABLE docs(doc TEXT); BEGIN");
    sqlite3_stmt *insRow = nullptr, *insDoc = nullptr;
    sqlite3_prepare_v2(d->columns.db, "INSERT INTO jobs VALUES (?, ?, ?)", -1, &insRow, nullptr);
    sqlite3_prepare_v2(d->docs.db, "INSERT INTO docs(doc) VALUES (?)", -1, &insDoc, nullptr);
    size_t total = 0;
    for (const auto& p : parts) {
      for (const auto& b : p.blobs) total += b.size();
    }
    // On huge pages, as a store's arenas ask for: a scan then meets a page-table miss
    // every 2 MB rather than every few records.
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t cap = (total + kHuge - 1) / kHuge * kHuge;
    d->segment.reset(static_cast<char*>(std::aligned_alloc(kHuge, cap)));
    if (!d->segment) std::abort();
    madvise(d->segment.get(), cap, MADV_HUGEPAGE);
    size_t used = 0;
    for (auto& p : parts) {
      for (auto& t : p.trees) d->trees.push_back(std::move(t));
      for (const auto& b : p.blobs) {
        std::memcpy(d->segment.get() + used, b.data(), b.size());
        d->encoded.push_back(std::string_view(d->segment.get() + used, b.size()));
        used += b.size();
      }
      for (const auto& r : p.rows) {
        sqlite3_bind_text(insRow, 1, r.arch.data(), static_cast<int>(r.arch.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insRow, 2, r.memory);
        sqlite3_bind_text(insRow, 3, r.owner.data(), static_cast<int>(r.owner.size()), SQLITE_STATIC);
        sqlite3_step(insRow);
        sqlite3_reset(insRow);
      }
      for (const auto& j : p.json) {
        sqlite3_bind_text(insDoc, 1, j.data(), static_cast<int>(j.size()), SQLITE_STATIC);
        sqlite3_step(insDoc);
        sqlite3_reset(insDoc);
      }
      p = Chunk{};
    }
    sqlite3_finalize(insRow);
    sqlite3_finalize(insDoc);
    Exec(d->columns.db, "COMMIT");
    Exec(d->docs.db, "COMMIT");
    return d;
  }();
  return *f;
}

void SetPerRow(benchmark::State& state, size_t rows, int64_t matched) {
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["row_time"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Answers references from one encoded record's literal values, without copying.
rovel::Value FromEncoded(std::string_view record, std::string_view name) {
  auto node = wire::Ad(record).LookupByName(name);
  if (!node) return rovel::NewUndefinedValue();
  if (auto s = wire::StringLiteralValue(*node)) return rovel::NewSharedStringValue(nullptr, *s);
  if (auto n = wire::NumberValue(*node)) {
    return n->Kind == wire::kLitInt ? rovel::NewIntValue(n->Int) : rovel::NewRealValue(n->Real);
  }
  return rovel::NewErrorValue();  // not needed by this predicate
}

// The predicate's matcher; none (and the benchmark skipped) when it does not compile.
std::optional<rovel::vm::Matcher> PredicateMatcher(benchmark::State& state) {
  auto q = rovel::vm::Parse(kPredicate);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return std::nullopt;
  }
  return (*q)->Matcher();
}

void BM_MatcherEncoded(benchmark::State& state) {
  const Fixture& d = Data();
  auto m = PredicateMatcher(state);
  if (!m) return;
  int64_t matched = 0, fellBack = 0, matchedTrees = 0;
  for (auto _ : state) {
    matched = fellBack = matchedTrees = 0;
    const size_t n = d.encoded.size();
    for (size_t i = 0; i < n; i++) {
      if (i + kAhead < n) {
        __builtin_prefetch(d.encoded[i + kAhead].data());
        __builtin_prefetch(d.encoded[i + kAhead].data() + 64);
      }
      rovel::vm::EncodedMatch r = m->MatchEncoded(d.encoded[i]);
      matched += r.matched;
      fellBack += r.fellBack;
      if (i < d.trees.size()) matchedTrees += r.matched;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["fell_back"] = static_cast<double>(fellBack);
  // To compare with the counts of the runs over trees.
  state.counters["matched_tree_records"] = static_cast<double>(matchedTrees);
  SetPerRow(state, d.encoded.size(), matched);
}

void BM_MatcherResolved(benchmark::State& state) {
  const Fixture& d = Data();
  auto m = PredicateMatcher(state);
  if (!m) return;
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (std::string_view rec : d.encoded) {
      rovel::Value v = m->EvalResolved(
          [rec](std::string_view name, rovel::ast::AttributeScope) { return FromEncoded(rec, name); });
      matched += rovel::vm::Matcher::isTrue(v);
    }
    benchmark::DoNotOptimize(matched);
  }
  SetPerRow(state, d.encoded.size(), matched);
}

void BM_MatcherTrees(benchmark::State& state) {
  const Fixture& d = Data();
  auto m = PredicateMatcher(state);
  if (!m) return;
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& r : d.trees) matched += m->Matches(r.get());
    benchmark::DoNotOptimize(matched);
  }
  SetPerRow(state, d.trees.size(), matched);
}

void BM_TreeEvaluator(benchmark::State& state) {
  const Fixture& d = Data();
  auto e = rovel::ParseExpr(kPredicate);
  if (!e) {
    state.SkipWithError(e.error().message().c_str());
    return;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& r : d.trees) {
      rovel::Value v = e->Eval(r.get());
      matched += v.IsBool() && v.intVal != 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  SetPerRow(state, d.trees.size(), matched);
}

// Times one count query over the records loaded into an in-memory SQLite database.
void RunSqlite(benchmark::State& state, bool json) {
  const Fixture& d = Data();
  sqlite3* db = json ? d.docs.db : d.columns.db;
  std::optional<int64_t> matched = bench::TimeCount(state, db, json ? kSqlJson : kSqlColumns);
  if (matched) SetPerRow(state, d.encoded.size(), *matched);
}

void BM_SqliteTypedColumns(benchmark::State& state) { RunSqlite(state, false); }
void BM_SqliteJsonExtract(benchmark::State& state) { RunSqlite(state, true); }

BENCHMARK(BM_MatcherEncoded)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MatcherResolved)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MatcherTrees)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TreeEvaluator)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SqliteTypedColumns)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SqliteJsonExtract)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
