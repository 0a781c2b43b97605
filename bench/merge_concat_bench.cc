// Merging a run of columnar sealed segments of an archive store by
// concatenating their columnar payloads, against rewriting their rows
// (resealOneSegment over each segment of the same run, which decodes and
// encodes every record and leaves row segments that a merge would then
// convert to columns again). Both sides start each repetition from a fresh
// copy of the same sealed store and commit their output crash-safely; the
// sides run interleaved in a random order per repetition.
//
// Usage: merge_concat_bench [--records=N] [--run=K] [--reps=R] [--segment=BYTES]
// Prints the median time of each side over R repetitions, the ratio, the
// bytes of the run, and the load average.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "columnar_jobs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/run_commit.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

namespace {

namespace fs = std::filesystem;
using namespace rovel::collections;

// Loads one seed store of generated job records, then times two ways of processing the same run of
// its segments. main closes the seed before the loop, and each side of a repetition works on its
// own copy of that directory, opened with the same options. columnarRun picks the segments, and
// records counts the store before and after the timed part, so a side that changes the count ends
// the program. Refusals are tallied across the repetitions and decide the exit status.
std::int64_t flag(int argc, char** argv, const char* name, std::int64_t def) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; i++) {
    // The name carries its "=", so the number starts right after it: "--run=8" matches 6
    // characters and parses "8". The first match wins, and text that is no number gives 0.
    if (std::strncmp(argv[i], name, n) == 0) return std::strtoll(argv[i] + n, nullptr, 10);
  }
  return def;
}

std::shared_ptr<const ZstdCodec> zstdCodec() {
  // The static keeps a reference for the life of the process; storeOptions stores only the raw
  // pointer, which would otherwise outlive its owner.
  static auto c = NewZSTDCodec("");
  if (!c) std::abort();
  return *c;
}

Options storeOptions(const std::string& dir, std::int64_t segBytes) {
  Options o;
  // One shard puts the whole store in shard 0, the only one that columnarRun and both timed sides
  // address.
  o.Shards = 1;
  o.AppendOnly = true;
  o.SegmentSize = static_cast<std::uint64_t>(segBytes);
  o.Dir = dir;
  o.Codec = zstdCodec().get();
  return o;
}

std::unique_ptr<Collection> open(const Options& o) {
  auto c = Open(o, base::PosixFs());
  if (!c) {
    std::fprintf(stderr, "merge_concat_bench: open: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  (*c)->adoptPersistedSchemaScan();
  return std::move(*c);
}

// Collects, in list order, up to k segments that are not active, not empty and have a columnar
// form. Others are skipped without ending the scan. The copied shared_ptrs keep the segments alive
// after the lock is released.
std::vector<std::shared_ptr<Segment>> columnarRun(Collection& c, std::size_t k) {
  std::vector<std::shared_ptr<Segment>> out;
  Shard& sh = c.shard(0);
  std::shared_lock l(sh.mu());
  for (const auto& s : sh.segs()) {
    if (out.size() == k) break;
    if (s && s != sh.act() && s->used() > 0 && s->colNative.load() != nullptr) out.push_back(s);
  }
  return out;
}

std::int64_t records(const Collection& c) {
  std::int64_t n = 0;
  c.ForEachAd([&](std::string, rovel::ast::RovelPtr) {
    n++;
    return true;
  });
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t n = flag(argc, argv, "--records=", 200000);
  const auto k = static_cast<std::size_t>(flag(argc, argv, "--run=", 32));
  const std::int64_t reps = flag(argc, argv, "--reps=", 5);
  const std::int64_t segBytes = flag(argc, argv, "--segment=", 1 << 20);
  const fs::path root = fs::temp_directory_path() / ("merge_concat_bench." + std::to_string(::getpid()));
  const fs::path seed = root / "seed";
  fs::create_directories(seed);

  {
    auto c = open(storeOptions(seed.string(), segBytes));
    bench::jobCorpus corpus(87);
    std::vector<AdUpdate> batch;
    for (std::int64_t i = 0; i < n; i++) {
      auto ad = rovel::parser::ParseRovel(corpus.next(i).wideText());
      if (!ad) std::abort();
      batch.push_back({"job" + std::to_string(i), *ad});
      if (batch.size() == 1000) {
        if (!c->Update(batch)) std::abort();
        batch.clear();
      }
    }
    // Writes the remainder: 2500 records make two full batches in the loop and leave 500 here.
    if (!batch.empty() && !c->Update(batch)) std::abort();
    if (!c->BuildAndEnableSchemaScan(4096, 2)) std::abort();
    (void)c->ColumnarizeSealed();
    if (!c->Close()) std::abort();
  }

  std::vector<double> concatMs, rowsMs;
  std::int64_t runBytes = 0, refused = 0;
  std::mt19937 order(5);
  for (std::int64_t r = 0; r < reps; r++) {
    const bool concatFirst = order() % 2 == 0;
    for (int side = 0; side < 2; side++) {
      // Gives each side one turn per repetition: with concatFirst false, side 0 yields false
      // (rows) and side 1 yields true (concatenation).
      const bool concat = (side == 0) == concatFirst;
      const fs::path dir = root / ("rep" + std::to_string(r) + (concat ? "c" : "r"));
      fs::copy(seed, dir, fs::copy_options::recursive);
      auto c = open(storeOptions(dir.string(), segBytes));
      auto run = columnarRun(*c, k);
      if (run.size() < 2) {
        std::fprintf(stderr, "merge_concat_bench: only %zu columnar segments\n", run.size());
        return 1;
      }
      // Reset per side, so the printed size and both rates use one run, not a sum over
      // repetitions.
      runBytes = 0;
      for (const auto& s : run) runBytes += static_cast<std::int64_t>(s->used());
      const std::int64_t before = records(*c);
      double ms = 0;
      if (concat) {
        ms = bench::timeMs([&] {
          // Held until the lambda returns, so its cost counts in both sides' times.
          auto maint = c->BeginMaintenance();
          auto out = c->concatColumnarRun(0, run, c->captureSealRewrite());
          // A null result is counted as refused without trying to commit it.
          if (out == nullptr || !testing::CommitRun(*c, run, out)) refused++;
        });
        concatMs.push_back(ms);
      } else {
        ms = bench::timeMs([&] {
          auto maint = c->BeginMaintenance();
          for (const auto& s : run) {
            // Counted per segment, so a run of 32 can add 32 here but at most 1 on the
            // concatenation side.
            if (!c->resealOneSegment(0, s, s->used(), c->codec())) refused++;
          }
        });
        rowsMs.push_back(ms);
      }
      if (records(*c) != before) {
        std::fprintf(stderr, "merge_concat_bench: %s changed the record count\n", concat ? "concatenation" : "rows");
        return 1;
      }
      if (!c->Close()) std::abort();
      // The collection is destroyed before its directory is deleted.
      c.reset();
      fs::remove_all(dir);
    }
  }
  fs::remove_all(root);
  const double cm = bench::median(concatMs), rm = bench::median(rowsMs);
  std::printf("merge of a run of %zu columnar segments (%.1f MiB, %lld records in the store), median of %lld\n", k,
              static_cast<double>(runBytes) / (1 << 20), static_cast<long long>(n), static_cast<long long>(reps));
  std::printf("  concatenation   %9.1f ms  %8.1f MiB/s\n", cm, runBytes / 1048576.0 / (cm / 1000));
  std::printf("  row rewrite     %9.1f ms  %8.1f MiB/s\n", rm, runBytes / 1048576.0 / (rm / 1000));
  // Row time over concatenation time: 500 ms against 100 ms prints 5.00x, so larger favours
  // concatenation.
  std::printf("  ratio           %9.2fx (goal 5x)\n", rm / cm);
  std::printf("  refused         %lld\n", static_cast<long long>(refused));
  std::printf("  load average    %.2f\n", bench::loadAverage());
  return refused == 0 ? 0 : 1;
}
