// Text searches through a full-text index over documents of about 1 KB
// (default 1,000,000; `--docs=N` for fewer), in process, beside PostgreSQL 15
// (a GIN index on to_tsvector('simple', body), asked with @@ and the query
// forms a user writes: plainto_tsquery for words, to_tsquery for a prefix) and
// SQLite FTS5 (an external-content FTS5 table over the same rows, MATCH).
// Each side answers count(*) of the matching documents; ours counts the
// records its planned read returns (the condition is evaluated on every
// candidate, as a query does).
//   BM_*Build        the text index built over the loaded documents (ours:
//                    AddTextIndex and a reindex; PostgreSQL: CREATE INDEX;
//                    FTS5: the 'rebuild' command); dropping it is not timed
//   BM_*Query/rare   one rare word (about 0.01% of the documents)
//   BM_*Query/two    two words that are common alone (2% each) and rare
//                    together (about 0.04%)
//   BM_*Query/prefix a word (5%) and a prefix (about 1.5%)
// Repetitions are interleaved at random and the medians of five give the
// ratios. The three sides must agree on every count, or the run stops.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "pg_server.h"
#include "sqlite_count.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"

namespace {

namespace coll = rovel::collections;

size_t gDocs = 1'000'000;
constexpr size_t kVocab = 20'000;
constexpr size_t kDocBytes = 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "text_index_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Invented words of two to four syllables; none of them is one of the marked
// words below, which have syllables of their own.
std::string WordAt(size_t i) {
  static const char* const kSyl[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "ve", "za",
                                     "do", "fe", "gu", "ha", "ji", "ke", "lu", "mo", "ne", "pi"};
  std::string w;
  size_t n = i;
  do {
    w += kSyl[n % 20];
    n /= 20;
  } while (n > 0);
  if (w.size() < 4) w += "ta";
  return w;
}

// The marked words: rare alone, two common ones rare together, a common word
// and the stems a prefix of them finds.
constexpr const char* kRare = "quillonex";
constexpr const char* kTwoA = "fennickor";
constexpr const char* kTwoB = "sorvelith";
constexpr const char* kCommon = "tarnetby";
const char* const kStems[] = {"brixwald", "brixomer", "brixtune"};

std::string DocAt(size_t i) {
  const uint64_t h = Mix(i);
  std::string d;
  d.reserve(kDocBytes + 64);
  if (h % 10'000 == 0) d += std::string(kRare) + " ";
  if ((h >> 16) % 50 == 0) d += std::string(kTwoA) + " ";
  if ((h >> 24) % 50 == 0) d += std::string(kTwoB) + " ";
  if ((h >> 32) % 20 == 0) d += std::string(kCommon) + " ";
  if ((h >> 40) % 200 < 3) d += std::string(kStems[(h >> 48) % 3]) + " ";
  uint64_t s = h;
  while (d.size() < kDocBytes) {
    s = Mix(s);
    // A skewed vocabulary: a few words are frequent, most are rare.
    const double u = static_cast<double>(s >> 11) / static_cast<double>(1ULL << 53);
    d += WordAt(static_cast<size_t>(u * u * u * kVocab));
    d += (s & 15) == 0 ? ". " : " ";
  }
  return d;
}

struct Search {
  const char* name;
  std::string ours;    // the words as textmatch takes them
  std::string pg;      // the WHERE clause of PostgreSQL
  std::string fts;     // the MATCH text of FTS5
};

std::vector<Search> Searches() {
  return {
      {"rare", kRare, std::string("to_tsvector('simple', body) @@ plainto_tsquery('simple', '") + kRare + "')", kRare},
      {"two", std::string(kTwoA) + " " + kTwoB,
       std::string("to_tsvector('simple', body) @@ plainto_tsquery('simple', '") + kTwoA + " " + kTwoB + "')",
       std::string(kTwoA) + " " + kTwoB},
      {"prefix", std::string(kCommon) + " brix*",
       std::string("to_tsvector('simple', body) @@ to_tsquery('simple', '") + kCommon + " & brix:*')",
       std::string(kCommon) + " brix*"},
  };
}

struct Fixture {
  std::string dir;
  std::unique_ptr<coll::Collection> c;
  std::vector<rovel::vm::QueryPtr> ours;
  sqlite3* lite = nullptr;
  std::unique_ptr<bench::PgServer> pg;
  bool pgOK = false;
  ~Fixture() {
    if (lite != nullptr) sqlite3_close(lite);
    if (pg) pg->stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};
std::unique_ptr<Fixture> gFix;

void LoadOurs(Fixture& f) {
  coll::Options opt;
  auto made = coll::Collection::New(std::move(opt));
  if (!made) Fail("store: " + made.error().message());
  f.c = std::move(*made);
  coll::installIndexPlanner(*f.c);
  constexpr size_t kChunk = 10'000;
  for (size_t from = 0; from < gDocs; from += kChunk) {
    auto t = f.c->Begin();
    for (size_t i = from; i < std::min(gDocs, from + kChunk); i++) {
      auto ad = rovel::parser::ParseRovel("[ Id = " + std::to_string(i) + "; Body = \"" + DocAt(i) + "\" ]");
      if (!ad) Fail("parse");
      t->Put("doc" + std::to_string(i), *ad);
    }
    if (t->Commit().Committed == 0) Fail("commit");
  }
  if (auto added = f.c->AddTextIndex({"Body"}); !added || !*added) Fail("text index");
  f.c->Reindex();
  for (const Search& s : Searches()) {
    auto q = rovel::vm::Parse("textmatch(Body, \"" + s.ours + "\")");
    if (!q) Fail("query: " + q.error().message());
    f.ours.push_back(*q);
  }
}

void LoadLite(Fixture& f) {
  if (sqlite3_open((f.dir + "/docs.sqlite").c_str(), &f.lite) != SQLITE_OK) Fail("sqlite open");
  auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(f.lite, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail("sqlite: " + sql + ": " + sqlite3_errmsg(f.lite));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=OFF");
  exec("PRAGMA cache_size=-1000000");
  exec("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  exec("CREATE VIRTUAL TABLE docs_fts USING fts5(body, content='docs', content_rowid='id')");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(f.lite, "INSERT INTO docs VALUES (?, ?)", -1, &ins, nullptr);
  exec("BEGIN");
  for (size_t i = 0; i < gDocs; i++) {
    const std::string d = DocAt(i);
    sqlite3_reset(ins);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(ins, 2, d.c_str(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) Fail("sqlite insert");
  }
  exec("COMMIT");
  sqlite3_finalize(ins);
  exec("INSERT INTO docs_fts(docs_fts) VALUES('rebuild')");
}

void LoadPg(Fixture& f) {
  f.pg = std::make_unique<bench::PgServer>("text_index_bench");
  // Buffers to hold the table and its index; the default of the shared
  // helper is more than a small run needs.
  if (!f.pg->start(0, "-c shared_buffers=" + std::to_string(std::max<size_t>(128, gDocs * 3 / 1000)) + "MB")) return;
  if (!f.pg->exec("CREATE UNLOGGED TABLE docs (id integer PRIMARY KEY, body text NOT NULL)")) return;
  std::string lines;
  for (size_t i = 0; i < gDocs; i++) {
    lines += std::to_string(i) + "\t" + bench::PgCopyEscape(DocAt(i)) + "\n";
    if (lines.size() > (32u << 20) || i + 1 == gDocs) {
      if (!f.pg->copy("docs", lines)) return;
      lines.clear();
    }
  }
  // The memory a user gives an index build of this size.
  if (!f.pg->exec("SET maintenance_work_mem = '1GB'")) return;
  if (!f.pg->exec("CREATE INDEX docs_gin ON docs USING gin (to_tsvector('simple', body))")) return;
  if (!f.pg->exec("VACUUM ANALYZE docs")) return;
  f.pgOK = true;
}

int64_t OurCount(const Fixture& f, size_t s) {
  const coll::queryPlan plan = coll::newQueryPlan(*f.c, f.ours[s], nullptr, false);
  int64_t n = 0;
  coll::scanQuery(*f.c,
                  [&](std::string_view, std::string_view rec) {
                    n += rec.empty() ? 0 : 1;
                    return true;
                  },
                  plan);
  return n;
}

int64_t LiteCount(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return -1;
  int64_t n = -1;
  if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  return n;
}

std::string LiteSQL(const Search& s) { return "SELECT count(*) FROM docs_fts WHERE docs_fts MATCH '" + s.fts + "'"; }
std::string PgSQL(const Search& s) { return "SELECT count(*) FROM docs WHERE " + s.pg; }

void Prepare() {
  gFix = std::make_unique<Fixture>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "text_index_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Fail("no temporary directory");
  gFix->dir = tmpl;
  LoadOurs(*gFix);
  LoadLite(*gFix);
  LoadPg(*gFix);
  const auto searches = Searches();
  for (size_t s = 0; s < searches.size(); s++) {
    const int64_t ours = OurCount(*gFix, s);
    const int64_t lite = LiteCount(gFix->lite, LiteSQL(searches[s]));
    const int64_t pg = gFix->pgOK ? gFix->pg->count(PgSQL(searches[s])) : ours;
    std::fprintf(stderr, "text_index_bench: %s: %lld documents\n", searches[s].name, static_cast<long long>(ours));
    if (ours != lite || ours != pg || ours <= 0)
      Fail(std::string("counts differ for ") + searches[s].name + ": ours " + std::to_string(ours) + ", FTS5 " +
           std::to_string(lite) + ", PostgreSQL " + std::to_string(pg));
  }
}

void BM_OurBuild(benchmark::State& state) {
  Fixture& f = *gFix;
  for (auto _ : state) {
    state.PauseTiming();
    f.c->DropTextIndex({"Body"});
    f.c->Reindex();
    state.ResumeTiming();
    if (auto added = f.c->AddTextIndex({"Body"}); !added || !*added) Fail("text index");
    f.c->Reindex();
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(gDocs) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_LiteBuild(benchmark::State& state) {
  Fixture& f = *gFix;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(f.lite, "INSERT INTO docs_fts(docs_fts) VALUES('delete-all')", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    if (sqlite3_exec(f.lite, "INSERT INTO docs_fts(docs_fts) VALUES('rebuild')", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
      Fail("fts5 rebuild");
  }
}

void BM_PgBuild(benchmark::State& state) {
  Fixture& f = *gFix;
  if (!f.pgOK) {
    state.SkipWithError("PostgreSQL is not available");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)f.pg->exec("DROP INDEX docs_gin");
    state.ResumeTiming();
    if (!f.pg->exec("CREATE INDEX docs_gin ON docs USING gin (to_tsvector('simple', body))")) Fail("gin build");
  }
}

void BM_OurQuery(benchmark::State& state, size_t s) {
  int64_t n = 0;
  for (auto _ : state) {
    n = OurCount(*gFix, s);
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_LiteQuery(benchmark::State& state, size_t s) {
  auto n = bench::TimeCount(state, gFix->lite, LiteSQL(Searches()[s]).c_str());
  if (n) state.counters["count"] = static_cast<double>(*n);
}

void BM_PgQuery(benchmark::State& state, size_t s) {
  Fixture& f = *gFix;
  if (!f.pgOK) {
    state.SkipWithError("PostgreSQL is not available");
    return;
  }
  const std::string name = "q_" + std::string(Searches()[s].name);
  PQclear(PQprepare(f.pg->conn(), name.c_str(), PgSQL(Searches()[s]).c_str(), 0, nullptr));
  long long n = 0;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(f.pg->conn(), name.c_str(), 0, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK) n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    benchmark::DoNotOptimize(n);
  }
  PQclear(PQexec(f.pg->conn(), ("DEALLOCATE " + name).c_str()));
  state.counters["count"] = static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  auto rest = bench::TakeCountFlag(argc, argv, "--docs=", &gDocs, 1000);
  std::vector<std::pair<std::string, std::string>> pairs = {{"BM_OurBuild", "BM_PgBuild"},
                                                            {"BM_OurBuild", "BM_LiteBuild"}};
  benchmark::RegisterBenchmark("BM_OurBuild", BM_OurBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("BM_LiteBuild", BM_LiteBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("BM_PgBuild", BM_PgBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  const auto searches = Searches();
  for (size_t s = 0; s < searches.size(); s++) {
    const std::string n = searches[s].name;
    benchmark::RegisterBenchmark(("BM_OurQuery/" + n).c_str(), [s](benchmark::State& st) { BM_OurQuery(st, s); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_LiteQuery/" + n).c_str(), [s](benchmark::State& st) { BM_LiteQuery(st, s); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_PgQuery/" + n).c_str(), [s](benchmark::State& st) { BM_PgQuery(st, s); })
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    pairs.push_back({"BM_OurQuery/" + n, "BM_PgQuery/" + n});
    pairs.push_back({"BM_OurQuery/" + n, "BM_LiteQuery/" + n});
  }
  bench::MedianRatios report(pairs);
  const int rc = bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), Prepare, &report);
  gFix.reset();
  return rc;
}
