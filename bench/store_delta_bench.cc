// One-attribute patches to records of about 2 KiB, stored as delta records
// (DeltaMax 8) beside the same patches stored as whole records (DeltaMax 0), in
// one run: bytes appended per patch and the latency of reading patched keys.
//
//   store_delta_bench [--keys=N] [--patches=N] [benchmark flags]
//
// The defaults (1,000,000 keys, 10,000,000 patches) need several GB of disk and
// memory; a shared machine runs smaller counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "interleaved_main.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace {

using rovel::collections::Collection;

// Measures what storing small patches as deltas saves in appended bytes and what it costs on
// reads. Prepare opens two stores that differ in DeltaMax and directory, loads identical records
// into both, then applies one identical patch sequence to each and prints the bytes per patch.
// BM_Patch and BM_Read then work on those same loaded stores, choosing one by index, so patches
// made by BM_Patch stay in place for whatever runs later. main must read the key and patch counts
// before Prepare uses them.
std::int64_t gKeys = 1'000'000;
std::int64_t gPatches = 10'000'000;
constexpr int kAttrs = 40;
// Patches per transaction, and also the patches in one BM_Patch iteration.
constexpr std::size_t kBatch = 256;

struct Side {
  const char* name;
  std::int64_t deltaMax;
  std::string dir;
  std::unique_ptr<Collection> c;
  double loadBytesPerPatch = 0;
};
// The order matters: index 0 is the delta side in the benchmark arguments and in the summary line,
// where the ratio is whole divided by delta.
Side gSides[2] = {{"delta", 8, {}, nullptr}, {"whole", 0, {}, nullptr}};

std::string KeyOf(std::int64_t i) { return "job" + std::to_string(i) + ".submit01.example.org"; }

rovel::ast::RovelPtr Parse(const std::string& text) {
  auto r = rovel::parser::ParseRovel(text);
  if (!r) {
    std::fprintf(stderr, "parse: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return *r;
}

// Each of the 40 values is one letter repeated 36 times followed by the key number: for i = 5,
// Attr0 is 36 times a and then 5. The letters start over at Attr26.
rovel::ast::RovelPtr RecordOf(std::int64_t i) {
  std::string t = "[";
  for (int a = 0; a < kAttrs; a++) {
    t += "Attr" + std::to_string(a) + " = \"" + std::string(36, static_cast<char>('a' + a % 26)) +
         std::to_string(i) + "\"; ";
  }
  return Parse(t + "]");
}

// Sums the used bytes of the segments, holding each shard's lock in shared mode while its list is
// walked. Shards are locked one after another, so the total is exact only while nobody writes.
// Callers take the difference of two totals to leave out earlier data.
std::uint64_t AppendedBytes(const Collection& c) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    const auto& s = c.shard(i);
    std::shared_lock l(s.mu());
    for (const auto& seg : s.segs())
      if (seg) n += seg->used();
  }
  return n;
}

// Applies n patches (the same sequence for every side given the same seed).
void ApplyPatches(Collection& c, std::int64_t n, std::mt19937_64& rng) {
  for (std::int64_t done = 0; done < n;) {
    auto t = c.Begin();
    t->SetDurable(false);
    // The last batch may be short: a slice of 500,000 patches is 1,953 batches of 256 and one of
    // 32.
    const std::int64_t m = std::min<std::int64_t>(kBatch, n - done);
    for (std::int64_t k = 0; k < m; k++) {
      // Each patch draws three numbers in a fixed order: key, attribute, value. Adding or moving a
      // draw changes every later patch. The modulo needs gKeys to be at least 1, which main
      // ensures.
      const std::int64_t key = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(gKeys));
      const int attr = static_cast<int>(rng() % kAttrs);
      t->PatchAttrs(KeyOf(key),
                    Parse("[Attr" + std::to_string(attr) + " = " + std::to_string(rng() % 100000) +
                          "]"),
                    {});
    }
    (void)t->Commit();
    done += m;
  }
}

void Prepare() {
  // The process id keeps runs going on at the same time in separate directories.
  const auto root = std::filesystem::temp_directory_path() /
                    ("store_delta_bench." + std::to_string(::getpid()));
  for (Side& s : gSides) {
    s.dir = (root / s.name).string();
    rovel::collections::Options o;
    o.Dir = s.dir;
    o.DeltaMax = s.deltaMax;
    auto c = rovel::collections::Open(o, base::PosixFs());
    if (!c) {
      std::fprintf(stderr, "open: %s\n", c.error().message().c_str());
      std::exit(1);
    }
    s.c = std::move(*c);
    for (std::int64_t i = 0; i < gKeys; i++) (void)s.c->Put(KeyOf(i), RecordOf(i));
  }
  // The same patches on both sides, in alternating slices.
  std::mt19937_64 rngs[2] = {std::mt19937_64(1), std::mt19937_64(1)};
  std::uint64_t before[2] = {AppendedBytes(*gSides[0].c), AppendedBytes(*gSides[1].c)};
  // A twentieth of the patches, but at least one batch. Alternating in slices spreads slow changes
  // in machine load over both sides.
  const std::int64_t slice = std::max<std::int64_t>(kBatch, gPatches / 20);
  for (std::int64_t done = 0; done < gPatches;) {
    const std::int64_t m = std::min(slice, gPatches - done);
    for (int i = 0; i < 2; i++) ApplyPatches(*gSides[i].c, m, rngs[i]);
    done += m;
  }
  for (int i = 0; i < 2; i++) {
    // Subtracting the earlier total leaves out the initial load, so only bytes appended by the
    // patches count.
    gSides[i].loadBytesPerPatch =
        static_cast<double>(AppendedBytes(*gSides[i].c) - before[i]) / static_cast<double>(gPatches);
  }
  std::printf("keys %lld, patches %lld: bytes per patch delta %.1f, whole %.1f, ratio %.2fx; "
              "deltas %lld, whole records %lld\n",
              static_cast<long long>(gKeys), static_cast<long long>(gPatches),
              gSides[0].loadBytesPerPatch, gSides[1].loadBytesPerPatch,
              gSides[1].loadBytesPerPatch / gSides[0].loadBytesPerPatch,
              static_cast<long long>(gSides[0].c->DeltaStats().first),
              static_cast<long long>(gSides[0].c->DeltaStats().second));
}

void BM_Patch(benchmark::State& state) {
  Side& s = gSides[state.range(0)];
  // Reseeded on every call, so both sides start from the same patch sequence, though the iteration
  // counts may differ.
  std::mt19937_64 rng(7);
  const std::uint64_t before = AppendedBytes(*s.c);
  std::int64_t n = 0;
  for (auto _ : state) {
    ApplyPatches(*s.c, kBatch, rng);
    n += kBatch;
  }
  state.SetItemsProcessed(n);
  state.counters["bytes_per_patch"] =
      static_cast<double>(AppendedBytes(*s.c) - before) / static_cast<double>(n);
  state.SetLabel(s.name);
}

void BM_Read(benchmark::State& state) {
  Side& s = gSides[state.range(0)];
  std::mt19937_64 rng(11);
  // Keys are drawn from the whole range. With the default counts a key has had ten patches on
  // average before the benchmarks start.
  for (auto _ : state) {
    auto r = s.c->Get(KeyOf(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(gKeys))));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(s.name);
}

BENCHMARK(BM_Patch)->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    // The two size flags are taken out here and the rest, including the program name, goes on to
    // the benchmark runner. atoll gives 0 for text that is not a number, so --keys=abc becomes 1;
    // the lower bound also prevents a modulo or division by zero.
    if (std::strncmp(argv[i], "--keys=", 7) == 0) {
      gKeys = std::max<std::int64_t>(1, std::atoll(argv[i] + 7));
    } else if (std::strncmp(argv[i], "--patches=", 10) == 0) {
      gPatches = std::max<std::int64_t>(1, std::atoll(argv[i] + 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  const int rc = bench::RunInterleaved(static_cast<int>(rest.size()), rest.data(), Prepare);
  for (Side& s : gSides) {
    // The pointer stays null if Prepare did not get as far as opening this side.
    if (s.c) (void)s.c->Close();
    s.c.reset();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(s.dir).parent_path(), ec);
  }
  return rc;
}
