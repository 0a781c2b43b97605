// A typical matchmaking requirement evaluated by the tree evaluator against
// generated job records, beside the same filter run by SQLite over the records'
// JSON with json_extract. Each iteration scans every record once; the counter
// row_time is the time per record. The tree evaluator runs twice: over all the
// records (cold: the records do not fit in the caches) and over the first
// thousand (warm), which separates memory latency from evaluation work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "job_corpus.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "sqlite_count.h"

namespace {

constexpr size_t kRecords = 100'000;

// Seven clauses over string, integer and list attributes.
constexpr const char* kRequirement =
    "Arch == \"X86_64\" && OpSys == \"LINUX\" && RequestMemory >= 2048 && RequestCpus <= 8 && "
    "JobPrio >= -2 && JobUniverse == 5 && member(Owner, AllowedUsers)";

constexpr const char* kSql =
    "SELECT count(*) FROM jobs WHERE "
    "json_extract(doc, '$.Arch') = 'X86_64' COLLATE NOCASE AND "
    "json_extract(doc, '$.OpSys') = 'LINUX' COLLATE NOCASE AND "
    "json_extract(doc, '$.RequestMemory') >= 2048 AND "
    "json_extract(doc, '$.RequestCpus') <= 8 AND "
    "json_extract(doc, '$.JobPrio') >= -2 AND "
    "json_extract(doc, '$.JobUniverse') = 5 AND "
    "EXISTS (SELECT 1 FROM json_each(doc, '$.AllowedUsers') "
    "        WHERE value = json_extract(doc, '$.Owner') COLLATE NOCASE)";

const std::vector<bench::JobText>& Corpus() {
  static const std::vector<bench::JobText> corpus = bench::MakeJobCorpus(kRecords);
  return corpus;
}

void SetPerRow(benchmark::State& state, size_t rows) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["row_time"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TreeEvalRequirement(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::shared_ptr<rovel::Rovel>> records;
  records.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const auto& t = Corpus()[i];
    auto tree = rovel::parser::ParseRovel(t.record);
    if (!tree) {
      state.SkipWithError(tree.error().message().c_str());
      return;
    }
    records.push_back(rovel::Rovel::FromAST(*tree));
  }
  auto expr = rovel::ParseExpr(kRequirement);
  if (!expr) {
    state.SkipWithError(expr.error().message().c_str());
    return;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& r : records) {
      rovel::Value v = expr->Eval(r.get());
      matched += v.IsBool() && v.intVal != 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
  SetPerRow(state, records.size());
}

void BM_SqliteJsonExtract(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
  sqlite3_exec(db, "CREATE TABLE jobs(doc TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs(doc) VALUES (?)", -1, &ins, nullptr);
  for (const auto& t : Corpus()) {
    sqlite3_bind_text(ins, 1, t.json.data(), static_cast<int>(t.json.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  std::optional<int64_t> matched = bench::TimeCount(state, db, kSql);
  if (!matched) return;
  state.counters["matched"] = static_cast<double>(*matched);
  SetPerRow(state, Corpus().size());
}

BENCHMARK(BM_TreeEvalRequirement)->Arg(kRecords)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SqliteJsonExtract)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
