// A three-conjunct predicate with a member test filters generated job records:
// through the compiled Matcher over the records' encoded bytes, through the tree
// evaluator over the same records as trees, and, in the same run, as a count in
// SQLite over typed columns and over json_extract of a JSON column. Each
// iteration scans every record; row_time is the time per record.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <vector>

#include "job_corpus.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

namespace wire = rovel::wire;

constexpr size_t kRecords = 200'000;
constexpr const char* kPredicate =
    "Arch == \"X86_64\" && RequestMemory >= 2048 && member(Owner, {\"alice\", \"bob\", \"carol\"})";
constexpr const char* kSqlColumns =
    "SELECT count(*) FROM jobs WHERE Arch = 'X86_64' COLLATE NOCASE AND RequestMemory >= 2048 "
    "AND Owner COLLATE NOCASE IN ('alice', 'bob', 'carol')";
constexpr const char* kSqlJson =
    "SELECT count(*) FROM docs WHERE json_extract(doc, '$.Arch') = 'X86_64' COLLATE NOCASE AND "
    "json_extract(doc, '$.RequestMemory') >= 2048 AND "
    "json_extract(doc, '$.Owner') COLLATE NOCASE IN ('alice', 'bob', 'carol')";

struct Fixture {
  std::vector<std::shared_ptr<rovel::Rovel>> trees;
  // Inline names, the three attributes first, packed one after another as a store
  // segment holds them.
  std::string segment;
  std::vector<std::string_view> encoded;
  std::vector<std::string> json;
  struct Row {
    std::string arch, owner;
    int64_t memory;
  };
  std::vector<Row> rows;
};

const Fixture& Data() {
  static const Fixture* f = [] {
    auto* d = new Fixture;
    wire::HotNameSet hot{"arch", "requestmemory", "owner"};
    std::vector<std::string> blobs;
    for (auto& t : bench::MakeJobCorpus(kRecords)) {
      auto tree = rovel::parser::ParseRovel(t.record);
      if (!tree) std::abort();
      std::string enc;
      if (!wire::EncodeInlineWithHot(enc, tree->get(), &hot)) std::abort();
      auto r = rovel::Rovel::FromAST(*tree);
      d->rows.push_back({r->EvaluateAttrString("Arch").value_or(""), r->EvaluateAttrString("Owner").value_or(""),
                         r->EvaluateAttrInt("RequestMemory").value_or(0)});
      d->trees.push_back(std::move(r));
      blobs.push_back(std::move(enc));
      d->json.push_back(std::move(t.json));
    }
    size_t total = 0;
    for (const auto& b : blobs) total += b.size();
    d->segment.reserve(total);  // no reallocation: the views below stay valid
    std::vector<size_t> starts;
    for (const auto& b : blobs) {
      starts.push_back(d->segment.size());
      d->segment.append(b);
    }
    for (size_t i = 0; i < blobs.size(); i++) {
      d->encoded.push_back(std::string_view(d->segment).substr(starts[i], blobs[i].size()));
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

void BM_MatcherEncoded(benchmark::State& state) {
  const Fixture& d = Data();
  auto q = rovel::vm::Parse(kPredicate);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  rovel::vm::Matcher m = (*q)->Matcher();
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (std::string_view rec : d.encoded) {
      rovel::Value v = m.EvalResolved(
          [rec](std::string_view name, rovel::ast::AttributeScope) { return FromEncoded(rec, name); });
      matched += rovel::vm::Matcher::isTrue(v);
    }
    benchmark::DoNotOptimize(matched);
  }
  SetPerRow(state, d.encoded.size(), matched);
}

void BM_MatcherTrees(benchmark::State& state) {
  const Fixture& d = Data();
  auto q = rovel::vm::Parse(kPredicate);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  rovel::vm::Matcher m = (*q)->Matcher();
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& r : d.trees) matched += m.Matches(r.get());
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

// Loads the records into an in-memory SQLite database and times one count query.
void RunSqlite(benchmark::State& state, bool json) {
  const Fixture& d = Data();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
  sqlite3_exec(db, "CREATE TABLE jobs(Arch TEXT, RequestMemory INTEGER, Owner TEXT); CREATE TABLE docs(doc TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  if (json) {
    sqlite3_prepare_v2(db, "INSERT INTO docs(doc) VALUES (?)", -1, &ins, nullptr);
    for (const auto& j : d.json) {
      sqlite3_bind_text(ins, 1, j.data(), static_cast<int>(j.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
  } else {
    sqlite3_prepare_v2(db, "INSERT INTO jobs VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (const auto& r : d.rows) {
      sqlite3_bind_text(ins, 1, r.arch.data(), static_cast<int>(r.arch.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, r.memory);
      sqlite3_bind_text(ins, 3, r.owner.data(), static_cast<int>(r.owner.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, json ? kSqlJson : kSqlColumns, -1, &q, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    sqlite3_reset(q);
    if (sqlite3_step(q) == SQLITE_ROW) matched = sqlite3_column_int64(q, 0);
    benchmark::DoNotOptimize(matched);
  }
  sqlite3_finalize(q);
  SetPerRow(state, json ? d.json.size() : d.rows.size(), matched);
}

void BM_SqliteTypedColumns(benchmark::State& state) { RunSqlite(state, false); }
void BM_SqliteJsonExtract(benchmark::State& state) { RunSqlite(state, true); }

BENCHMARK(BM_MatcherEncoded)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MatcherTrees)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TreeEvaluator)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SqliteTypedColumns)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SqliteJsonExtract)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
