// What keeping the archive sink's digests costs a flush: a sink that
// remembers 100,000 keys takes 100 changed records, then flushes. The
// archive's own sync is left out (a no-op), so the time is the digest write
// and the cursor save. Beside it the same sink whose cursor store keeps no
// digests (the cursor file alone), and a whole rewrite of the 100,000
// digests, as the first flush and each compaction do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "rovel/db/archive.h"
#include "rovel/db/replicate/replicate.h"
#include "rovel/parser/parser.h"

namespace {

namespace db = rovel::db;
namespace rp = rovel::replicate;

constexpr int kKeys = 100000;
constexpr int kChanged = 100;

// A file cursor store without the digests beside it.
struct cursorOnly final : rp::CursorStore {
  explicit cursorOnly(std::string path) : f(std::move(path)) {}
  base::Result<std::string> Load() override { return f.Load(); }
  base::Status Save(std::string_view c) override { return f.Save(c); }
  rp::FileCursorStore f;
};

rp::Change upsert(int key, int round) {
  rp::Change c;
  c.Kind = std::string(rp::kUpsert);
  c.Key = "job" + std::to_string(key);
  c.Ad = *rovel::parser::ParseRovel("[ Src = \"main\"; job = " + std::to_string(key) + "; round = " +
                                    std::to_string(round) + "; owner = \"alice\" ]");
  c.Cursor = "c" + std::to_string(round) + "." + std::to_string(key);
  return c;
}

void flushAfterChanges(benchmark::State& state, bool digests) {
  base::TempDir dir;
  auto a = *db::openArchiveTable(dir.Join("a"), std::nullopt, {});
  std::shared_ptr<rp::CursorStore> store;
  if (digests) {
    store = std::make_shared<rp::FileCursorStore>(dir.Join("c.cursor"));
  } else {
    store = std::make_shared<cursorOnly>(dir.Join("c.cursor"));
  }
  auto sink = *rp::NewArchiveSink(a, "main", store, [] { return base::Status{}; });
  for (int k = 0; k < kKeys; k++) {
    auto c = upsert(k, 0);
    if (!sink->Apply(c)) state.SkipWithError("apply");
  }
  if (!sink->Flush()) state.SkipWithError("flush");
  int round = 1;
  for (auto _ : state) {
    for (int i = 0; i < kChanged; i++) {
      auto c = upsert((round * 7919 + i * 13) % kKeys, round);
      if (!sink->Apply(c)) state.SkipWithError("apply");
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!sink->Flush()) state.SkipWithError("flush");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    round++;
  }
  state.counters["rewrites"] = static_cast<double>(sink->DigestRewrites());
  state.counters["appends"] = static_cast<double>(sink->DigestAppends());
  (void)a->Close();
}

void BM_FlushKeepingDigests(benchmark::State& state) { flushAfterChanges(state, true); }
void BM_FlushCursorOnly(benchmark::State& state) { flushAfterChanges(state, false); }

void BM_RewriteAllDigests(benchmark::State& state) {
  base::TempDir dir;
  rp::DigestSet s;
  for (int k = 0; k < kKeys; k++) (void)s.Put("job" + std::to_string(k), {std::uint64_t(k), 1, 2});
  rp::FileDigestStore f(dir.Join("c.cursor.digests"));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f.Replace(rp::EncodeDigests(s))) state.SkipWithError("replace");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

BENCHMARK(BM_FlushKeepingDigests)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushCursorOnly)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteAllDigests)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
