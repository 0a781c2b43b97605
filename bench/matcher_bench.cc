// A three-conjunct predicate with a member test filters 1,000,000 generated job
// records of about 1.4 KB. The compiled Matcher reads the records' encoded bytes in
// place through its batch entry, as a store's scan calls it, in three hot-table
// layouts: the query's three attributes hot, three other attributes hot, none hot.
// Beside it in the same run: the touch limit (the two cache lines of each record
// that a hot match reads, fetched the same distance ahead), the Matcher through a
// resolver and over trees, the tree evaluator, and SQLite counting the same rows
// over a typed table of all fifty attributes, over the three-column projection and
// through a covering index. Trees take about 20 KB a record, so the tree runs use
// the first 20,000 records; row_time is the time per record in every run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "touch_limit.h"
#include "interleaved_main.h"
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

// VELMAR_BENCH_RECORDS sets a smaller count (a multiple of 10,000), for profiling.
size_t RecordCount() {
  const char* e = std::getenv("VELMAR_BENCH_RECORDS");
  const size_t n = e != nullptr ? std::strtoull(e, nullptr, 10) / 10'000 * 10'000 : 0;
  return n != 0 ? n : 1'000'000;
}
const size_t kRecords = RecordCount();
constexpr size_t kTreeRecords = 20'000;
constexpr size_t kChunk = 10'000;
// Records handed to the batch entry at once, as a scan hands a window.
constexpr size_t kBatch = 1024;
// The distance the touch limit fetches ahead, the batch entry's own.
constexpr size_t kAhead = 16;
constexpr const char* kPredicate =
    "Arch == \"X86_64\" && RequestMemory >= 2048 && member(Owner, {\"alice\", \"bob\", \"carol\"})";
constexpr const char* kSqlWhere =
    " WHERE Arch = 'X86_64' COLLATE NOCASE AND RequestMemory >= 2048 "
    "AND Owner COLLATE NOCASE IN ('alice', 'bob', 'carol')";

enum Layout { kQueryHot = 0, kOtherHot = 1, kNoneHot = 2, kLayouts = 3 };
const char* const kLayoutNames[] = {"query_attrs_hot", "other_attrs_hot", "none_hot"};

wire::HotNameSet HotSet(int layout) {
  switch (layout) {
    case kQueryHot:
      return {"arch", "requestmemory", "owner"};
    case kOtherHot:
      return {"jobstatus", "qdate", "cmd"};
    default:
      return {};
  }
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

// Records packed one after another on huge pages, as a store segment holds them: a
// scan then meets a page-table miss every 2 MB rather than every few records.
struct Segment {
  std::unique_ptr<char, decltype(&std::free)> mem{nullptr, &std::free};
  std::vector<std::string_view> records;
};

struct Fixture {
  std::vector<std::shared_ptr<rovel::Rovel>> trees;  // the first kTreeRecords
  Segment layouts[kLayouts];
  Db full, projection;  // SQLite: all attributes (and the covering index), three columns
};

// One typed SQLite cell.
struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double r = 0;
  std::string s;
};

struct Chunk {
  std::vector<std::shared_ptr<rovel::Rovel>> trees;
  std::vector<std::string> blobs[kLayouts];
  std::vector<std::string> columns;  // names, from the first record
  std::vector<std::vector<Cell>> rows;
};

Chunk MakeChunk(size_t index, bool keepTrees) {
  Chunk c;
  wire::HotNameSet hot[kLayouts];
  for (int l = 0; l < kLayouts; ++l) hot[l] = HotSet(l);
  for (auto& t : bench::MakeJobCorpus(kChunk, 42 + index)) {
    auto tree = rovel::parser::ParseRovel(t.record);
    if (!tree) std::abort();
    for (int l = 0; l < kLayouts; ++l) {
      std::string enc;
      if (!wire::EncodeInlineWithHot(enc, tree->get(), &hot[l])) std::abort();
      c.blobs[l].push_back(std::move(enc));
    }
    if (keepTrees) c.trees.push_back(rovel::Rovel::FromAST(*tree));
    // Typed columns as a user would declare them; lists and expressions as text.
    auto doc = nlohmann::ordered_json::parse(t.json);
    std::vector<Cell> row;
    row.reserve(doc.size());
    const bool names = c.columns.empty();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (names) c.columns.push_back(it.key());
      Cell cell;
      const auto& v = it.value();
      if (v.is_boolean()) {
        cell.type = SQLITE_INTEGER;
        cell.i = v.get<bool>() ? 1 : 0;
      } else if (v.is_number_integer()) {
        cell.type = SQLITE_INTEGER;
        cell.i = v.get<int64_t>();
      } else if (v.is_number_float()) {
        cell.type = SQLITE_FLOAT;
        cell.r = v.get<double>();
      } else {
        cell.type = SQLITE_TEXT;
        cell.s = v.is_string() ? v.get<std::string>() : v.dump();
      }
      row.push_back(std::move(cell));
    }
    c.rows.push_back(std::move(row));
  }
  return c;
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

const char* SqlType(int type) {
  return type == SQLITE_INTEGER ? "INTEGER" : type == SQLITE_FLOAT ? "REAL" : "TEXT";
}

void Bind(sqlite3_stmt* st, int at, const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(st, at, c.i);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(st, at, c.r);
      break;
    default:
      sqlite3_bind_text(st, at, c.s.data(), static_cast<int>(c.s.size()), SQLITE_STATIC);
  }
}

const Fixture& Data() {
  static const Fixture* f = [] {
    auto* d = new Fixture;
    const size_t chunks = kRecords / kChunk;
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::vector<std::string>> blobs[kLayouts];
    for (auto& b : blobs) b.resize(chunks);
    sqlite3_open(":memory:", &d->full.db);
    sqlite3_open(":memory:", &d->projection.db);
    sqlite3_stmt *insFull = nullptr, *insProj = nullptr;
    std::vector<size_t> projCols;
    // Generated, parsed and encoded on several cores a wave of chunks at a time; the
    // rows of each wave go into SQLite before the next, so they are never all held.
    for (size_t wave = 0; wave < chunks; wave += workers) {
      const size_t end = std::min(chunks, wave + workers);
      std::vector<Chunk> parts(end - wave);
      std::vector<std::thread> ts;
      for (size_t i = wave; i < end; ++i) {
        ts.emplace_back([&, i] { parts[i - wave] = MakeChunk(i, i * kChunk < kTreeRecords); });
      }
      for (auto& t : ts) t.join();
      for (auto& p : parts) {
        if (insFull == nullptr) {
          std::string create = "CREATE TABLE jobs(", marks;
          for (size_t k = 0; k < p.columns.size(); ++k) {
            create += (k ? ", \"" : "\"") + p.columns[k] + "\" " + SqlType(p.rows[0][k].type);
            marks += k ? ", ?" : "?";
            if (p.columns[k] == "Arch" || p.columns[k] == "RequestMemory" || p.columns[k] == "Owner") {
              projCols.push_back(k);
            }
          }
          Exec(d->full.db, create + "); BEGIN");
          Exec(d->projection.db, "CREATE TABLE jobs(Arch TEXT, RequestMemory INTEGER, Owner TEXT); BEGIN");
          sqlite3_prepare_v2(d->full.db, ("INSERT INTO jobs VALUES (" + marks + ")").c_str(), -1, &insFull,
                             nullptr);
          std::string projInsert = "INSERT INTO jobs(";
          for (size_t k = 0; k < projCols.size(); ++k) projInsert += (k ? ", " : "") + p.columns[projCols[k]];
          sqlite3_prepare_v2(d->projection.db, (projInsert + ") VALUES (?, ?, ?)").c_str(), -1, &insProj,
                             nullptr);
        }
        for (const auto& row : p.rows) {
          for (size_t k = 0; k < row.size(); ++k) Bind(insFull, static_cast<int>(k + 1), row[k]);
          sqlite3_step(insFull);
          sqlite3_reset(insFull);
          for (size_t k = 0; k < projCols.size(); ++k) Bind(insProj, static_cast<int>(k + 1), row[projCols[k]]);
          sqlite3_step(insProj);
          sqlite3_reset(insProj);
        }
        for (auto& t : p.trees) d->trees.push_back(std::move(t));
      }
      for (size_t i = wave; i < end; ++i) {
        for (int l = 0; l < kLayouts; ++l) blobs[l][i] = std::move(parts[i - wave].blobs[l]);
      }
    }
    sqlite3_finalize(insFull);
    sqlite3_finalize(insProj);
    Exec(d->full.db, "COMMIT");
    Exec(d->projection.db, "COMMIT");
    // The index a user would add for this query; the full-width scan is told not
    // to use it.
    Exec(d->full.db, "CREATE INDEX jobs_cover ON jobs(Arch COLLATE NOCASE, Owner COLLATE NOCASE, RequestMemory)");
    Exec(d->full.db, "ANALYZE");
    for (int l = 0; l < kLayouts; ++l) {
      size_t total = 0;
      for (const auto& c : blobs[l]) {
        for (const auto& b : c) total += b.size();
      }
      constexpr size_t kHuge = size_t{2} << 20;
      const size_t cap = (total + kHuge - 1) / kHuge * kHuge;
      Segment& s = d->layouts[l];
      s.mem.reset(static_cast<char*>(std::aligned_alloc(kHuge, cap)));
      if (!s.mem) std::abort();
      madvise(s.mem.get(), cap, MADV_HUGEPAGE);
      size_t used = 0;
      for (auto& c : blobs[l]) {
        for (const auto& b : c) {
          std::memcpy(s.mem.get() + used, b.data(), b.size());
          s.records.push_back(std::string_view(s.mem.get() + used, b.size()));
          used += b.size();
        }
        c = {};
      }
    }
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

void BM_MatchEncoded(benchmark::State& state) {
  const Fixture& d = Data();
  const Segment& seg = d.layouts[state.range(0)];
  state.SetLabel(kLayoutNames[state.range(0)]);
  auto m = PredicateMatcher(state);
  if (!m) return;
  std::vector<rovel::vm::EncodedMatch> out(kBatch);
  int64_t matched = 0, fellBack = 0;
  for (auto _ : state) {
    matched = fellBack = 0;
    const size_t n = seg.records.size();
    for (size_t i = 0; i < n; i += kBatch) {
      const size_t k = std::min(kBatch, n - i);
      m->MatchEncodedBatch(std::span(seg.records).subspan(i, k), out.data());
      for (size_t j = 0; j < k; ++j) {
        matched += out[j].matched;
        fellBack += out[j].fellBack;
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["fell_back"] = static_cast<double>(fellBack);
  SetPerRow(state, seg.records.size(), matched);
}

// The memory floor of a hot match: the two lines of each record that hold its
// header, hot table and hot entries, fetched kAhead records ahead and read.
void BM_TouchLimit(benchmark::State& state) {
  const Fixture& d = Data();
  const auto& recs = d.layouts[kQueryHot].records;
  for (auto _ : state) {
    uint64_t sum = bench::TouchTwoLines(recs, kAhead);
    benchmark::DoNotOptimize(sum);
  }
  SetPerRow(state, recs.size(), 0);
}

void BM_MatcherResolved(benchmark::State& state) {
  const Fixture& d = Data();
  auto m = PredicateMatcher(state);
  if (!m) return;
  const auto& recs = d.layouts[kQueryHot].records;
  const size_t n = std::min(recs.size(), d.trees.size());
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (size_t i = 0; i < n; ++i) {
      std::string_view rec = recs[i];
      rovel::Value v = m->EvalResolved(
          [rec](std::string_view name, rovel::ast::AttributeScope) { return FromEncoded(rec, name); });
      matched += rovel::vm::Matcher::isTrue(v);
    }
    benchmark::DoNotOptimize(matched);
  }
  SetPerRow(state, n, matched);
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

// Times the count in SQLite: 0 the fifty-column table scanned, 1 the three-column
// projection, 2 the covering index.
void BM_Sqlite(benchmark::State& state) {
  const Fixture& d = Data();
  static const char* const kLabels[] = {"full_width_typed", "projection_3_columns", "covering_index"};
  state.SetLabel(kLabels[state.range(0)]);
  std::string sql = "SELECT count(*) FROM jobs";
  sqlite3* db = d.full.db;
  switch (state.range(0)) {
    case 0:
      sql += " NOT INDEXED";
      break;
    case 1:
      db = d.projection.db;
      break;
    default:
      sql += " INDEXED BY jobs_cover";
  }
  std::optional<int64_t> matched = bench::TimeCount(state, db, (sql + kSqlWhere).c_str());
  if (matched) SetPerRow(state, kRecords, *matched);
}

BENCHMARK(BM_MatchEncoded)->DenseRange(0, kLayouts - 1)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_TouchLimit)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_MatcherResolved)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_MatcherTrees)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_TreeEvaluator)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Sqlite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
