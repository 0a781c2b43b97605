// Sealing one attribute of 1,000,000 stored records after it joined the
// encrypted set: the store's seal migration (every segment rewritten with the
// attribute sealed) beside what a SQLite user would run, one UPDATE in one
// transaction that seals the column through an application function with the
// same AES-GCM sealer. Each repetition starts from a fresh copy of the same
// unsealed data. Reported as MB/s of stored data (segment bytes, or the
// database file), repetitions interleaved, medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "interleaved_main.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/crypt/sealing.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/parser/parser.h"

namespace {

namespace fs = std::filesystem;
using rovel::collections::Collection;
using rovel::collections::Options;

// Prepare writes the store in batches of 10,000 and has no flush after its loop, so this count
// must stay a multiple of 10,000; as it stands, 100 full batches cover every record.
constexpr int kRecords = 1'000'000;
// Shared by StoreOptions and newDataKeySealer, so the store and the SQLite function seal under the
// same key.
const std::string kKey(32, 'k');

// Returns a reference so that Prepare can assign the path. It is empty until then, and both
// benchmarks build their paths from it.
fs::path& Root() {
  static fs::path root;
  return root;
}

// Values repeat every 5,000 records: i = 3 and i = 5003 both give owner-3, so each owner appears
// on 200 of the 1,000,000 records.
std::string Owner(int i) { return "owner-" + std::to_string(i % 5000) + "@submit01.example.org"; }

// Prepare creates the store with these options and BM_SealMigration reopens a copy of it with
// them, so the shard count and key agree on both sides.
Options StoreOptions(const fs::path& dir) {
  Options o;
  o.Dir = dir.string();
  o.Shards = 4;
  o.DataKey = rovel::crypt::ShareSecret(kKey);
  return o;
}

// Sums only regular files whose names start with "seg-", at any depth; whatever else the store
// keeps in its directory stays out of the MB/s figure.
std::uint64_t DirBytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().starts_with("seg-")) n += e.file_size();
  return n;
}

// Builds the two unsealed originals, "store" and "jobs.db", that the benchmarks copy from, so it
// has to finish before either runs. Both get the same field values per index: i = 17 gives Cpus 2
// and Memory 1024 in each.
void Prepare() {
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps simultaneous runs from deleting each other's data.
  Root() = fs::path(tmp ? tmp : "/tmp") / ("reseal_bench_" + std::to_string(::getpid()));
  fs::remove_all(Root());
  fs::create_directories(Root());
  {
    auto c = rovel::collections::Open(StoreOptions(Root() / "store"), base::PosixFs());
    if (!c) std::abort();
    std::vector<rovel::collections::AdUpdate> batch;
    for (int i = 0; i < kRecords; i++) {
      auto rec = rovel::parser::ParseRovel("[Owner = \"" + Owner(i) + "\"; Cpus = " +
                                           std::to_string(1 + i % 16) + "; Memory = " +
                                           std::to_string(512 * (1 + i % 8)) +
                                           "; Cmd = \"/usr/bin/sim\"; Args = \"-n " +
                                           std::to_string(i) + "\"]");
      batch.push_back({"job" + std::to_string(i), *rec});
      if (batch.size() == 10'000) {
        if (!(*c)->Update(batch)) std::abort();
        batch.clear();
      }
    }
    // The store is closed before anything copies its directory, so no copy is taken from a store
    // still open for writing.
    if (!(*c)->Close()) std::abort();
  }
  sqlite3* db = nullptr;
  sqlite3_open((Root() / "jobs.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE jobs(key TEXT PRIMARY KEY, owner BLOB, cpus INT, memory INT, "
               "cmd TEXT, args TEXT)",
               nullptr, nullptr, nullptr);
  // One transaction around all the inserts avoids a commit per row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs VALUES(?,?,?,?,?,?)", -1, &ins, nullptr);
  for (int i = 0; i < kRecords; i++) {
    const std::string key = "job" + std::to_string(i), owner = Owner(i),
                      args = "-n " + std::to_string(i);
    sqlite3_bind_text(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, 1 + i % 16);
    sqlite3_bind_int(ins, 4, 512 * (1 + i % 8));
    sqlite3_bind_text(ins, 5, "/usr/bin/sim", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, args.data(), static_cast<int>(args.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  // The statement must be finalized first, since sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The old copy goes first because a recursive fs::copy without an overwrite option fails on files
// that already exist.
void Fresh(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

void BM_SealMigration(benchmark::State& state) {
  const fs::path work = Root() / "store-work";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(Root() / "store", work);
    auto c = rovel::collections::Open(StoreOptions(work), base::PosixFs());
    if (!c || !(*c)->SetEncryptedAttrs({"Owner"})) {
      state.SkipWithError("open");
      return;
    }
    // Measured before the migration, so the rate counts the unsealed input and not the rewritten
    // segments.
    bytes += DirBytes(work);
    state.ResumeTiming();
    auto r = (*c)->MigrateSealedAttrsWith({4, false});
    // Stops the clock before Close so that only the migration is timed. The resume below balances
    // the pause at the top of the loop.
    state.PauseTiming();
    if (!r.Complete) state.SkipWithError("migration incomplete");
    (void)(*c)->Close();
    state.ResumeTiming();
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// SQLite calls this once per row of the UPDATE. The user data is the Sealer pointer registered in
// BM_SQLiteUpdate. An error result fails the whole statement, which sqlite3_exec then reports
// there.
void sealFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* s = static_cast<const rovel::wire::Sealer*>(sqlite3_user_data(ctx));
  const auto* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  // sqlite3_value_blob returns null for a zero-length value, so an empty string stands in for it.
  auto sealed = s->Seal(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
  if (!sealed) {
    sqlite3_result_error(ctx, "seal failed", -1);
    return;
  }
  std::string out = sealed->a + sealed->b;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the buffer dies on
  // return.
  sqlite3_result_blob(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void BM_SQLiteUpdate(benchmark::State& state) {
  auto sealer = rovel::collections::newDataKeySealer(kKey);
  if (!sealer) {
    state.SkipWithError("sealer");
    return;
  }
  const fs::path work = Root() / "work.db";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(work);
    fs::copy_file(Root() / "jobs.db", work);
    bytes += fs::file_size(work);
    sqlite3* db = nullptr;
    sqlite3_open(work.c_str(), &db);
    // Functions belong to a connection, so each new one registers it again. SQLite keeps only the
    // raw pointer; the sealer is declared outside the loop and outlives every connection.
    sqlite3_create_function(db, "seal", 1, SQLITE_UTF8, const_cast<rovel::wire::Sealer*>(sealer->get()),
                            sealFn, nullptr, nullptr);
    state.ResumeTiming();
    if (sqlite3_exec(db, "BEGIN; UPDATE jobs SET owner = seal(owner); COMMIT;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      state.SkipWithError(sqlite3_errmsg(db));
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// One iteration is one full migration over a fresh copy. With UseRealTime the MB/s counter divides
// by wall time, so waiting on the disk counts too.
BENCHMARK(BM_SealMigration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SQLiteUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  int rc = bench::RunInterleaved(argc, argv, Prepare);
  // Cleanup waits until all the benchmarks are done, as each repetition copies from this
  // directory; the result is held in rc meanwhile.
  fs::remove_all(Root());
  return rc;
}
