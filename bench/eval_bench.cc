// A typical matchmaking requirement evaluated by the tree evaluator against
// generated job records, beside the same filter run by SQLite over the records'
// JSON with json_extract and by a hand-written test over the records parsed ahead
// into nlohmann objects (the fair "already parsed" peer). Each iteration scans
// every record once; the counter row_time is the time per record. The tree
// evaluator and the hand-written test run twice: over all the records (cold: the
// records do not fit in the caches) and over the first thousand (warm), which
// separates memory latency from evaluation work. Repetitions are interleaved.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "interleaved_main.h"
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

// The records as trees, parsed once for every run (repetitions are interleaved).
const std::vector<std::shared_ptr<rovel::Rovel>>& Trees() {
  static const auto* trees = [] {
    auto* out = new std::vector<std::shared_ptr<rovel::Rovel>>;
    for (const auto& t : Corpus()) {
      auto tree = rovel::parser::ParseRovel(t.record);
      if (!tree) std::abort();
      out->push_back(rovel::Rovel::FromAST(*tree));
    }
    return out;
  }();
  return *trees;
}

const std::vector<nlohmann::json>& Docs() {
  static const auto* docs = [] {
    auto* out = new std::vector<nlohmann::json>;
    for (const auto& t : Corpus()) out->push_back(nlohmann::json::parse(t.json));
    return out;
  }();
  return *docs;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The requirement written by hand against a parsed object, as a user of a JSON
// library would: look each field up, test its type and value.
bool MatchesDoc(const nlohmann::json& d) {
  auto str = [&](const char* k, std::string_view want) {
    auto it = d.find(k);
    return it != d.end() && it->is_string() && FoldEqual(it->get_ref<const std::string&>(), want);
  };
  auto num = [&](const char* k, int64_t* v) {
    auto it = d.find(k);
    if (it == d.end() || !it->is_number()) return false;
    *v = it->get<int64_t>();
    return true;
  };
  int64_t mem = 0, cpus = 0, prio = 0, universe = 0;
  if (!str("Arch", "X86_64") || !str("OpSys", "LINUX")) return false;
  if (!num("RequestMemory", &mem) || mem < 2048 || !num("RequestCpus", &cpus) || cpus > 8) return false;
  if (!num("JobPrio", &prio) || prio < -2 || !num("JobUniverse", &universe) || universe != 5) return false;
  auto owner = d.find("Owner");
  auto users = d.find("AllowedUsers");
  if (owner == d.end() || !owner->is_string() || users == d.end() || !users->is_array()) return false;
  for (const auto& u : *users) {
    if (u.is_string() && FoldEqual(u.get_ref<const std::string&>(), owner->get_ref<const std::string&>())) return true;
  }
  return false;
}

void BM_NlohmannHandWritten(benchmark::State& state) {
  const auto& docs = Docs();
  const size_t n = std::min(docs.size(), static_cast<size_t>(state.range(0)));
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (size_t i = 0; i < n; ++i) matched += MatchesDoc(docs[i]);
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
  SetPerRow(state, n);
}

void BM_TreeEvalRequirement(benchmark::State& state) {
  const size_t n = std::min(Trees().size(), static_cast<size_t>(state.range(0)));
  const std::vector<std::shared_ptr<rovel::Rovel>> records(Trees().begin(), Trees().begin() + static_cast<long>(n));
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

// The records' JSON in an in-memory SQLite table, loaded once.
sqlite3* JsonDb() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d, "CREATE TABLE jobs(doc TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO jobs(doc) VALUES (?)", -1, &ins, nullptr);
    for (const auto& t : Corpus()) {
      sqlite3_bind_text(ins, 1, t.json.data(), static_cast<int>(t.json.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void BM_SqliteJsonExtract(benchmark::State& state) {
  std::optional<int64_t> matched = bench::TimeCount(state, JsonDb(), kSql);
  if (!matched) return;
  state.counters["matched"] = static_cast<double>(*matched);
  SetPerRow(state, Corpus().size());
}

BENCHMARK(BM_TreeEvalRequirement)->Arg(kRecords)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_NlohmannHandWritten)->Arg(kRecords)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_SqliteJsonExtract)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
