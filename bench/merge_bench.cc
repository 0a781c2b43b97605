// Merging an archive of 2,000,000 job records in about 1,000 columnar
// sealed segments: one merge pass of the count rule (target 16 segments,
// runs of at most 64), each merge made by rewriting the records and
// converting the merged segment back to columnar form. Every repetition
// starts from a fresh copy of the same archive directory, reopened; the
// figures are the median pass time, records and stored megabytes per
// second, and the load average.
//
//   merge_bench [--records=N] [--reps=N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "interleaved_main.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

namespace {

namespace fs = std::filesystem;
using rovel::collections::Collection;

// Indexed by i % 6 in jobText, so the list length and that modulus have to change together.
const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};

// The text depends on i alone, so every run loads the same archive. For i = 7 it gives Owner
// "bob", 8 CPUs, memory 512 * 8 = 4096, slot8@exec07 and ExitCode 1. QDate rises with i, and so
// with append order.
std::string jobText(std::int64_t i) {
  const char* owner = kOwners[i % 6];
  return fmt::format(
      "[ClusterId = {}; ProcId = {}; Owner = \"{}\"; JobStatus = 4; RequestCpus = {}; RequestMemory = {}; "
      "Cmd = \"/home/{}/bin/analyze_{}.sh\"; Args = \"-n {}\"; QDate = {}; RemoteHost = \"slot{}@exec{:02}.example.org\"; "
      "ExitCode = {}; CompletionDate = {}]",
      i, i % 100, owner, 1 + i % 16, 512 * (1 + i % 8), owner, i % 97, i, 1790000000 + i, 1 + i % 8, i % 64, i % 3,
      1790500000 + i);
}

// One shard is assumed elsewhere: shapeOf and the size probe in main read shard 0 alone and would
// undercount with more.
rovel::collections::Options archiveOptions(const fs::path& dir, std::int64_t segSize) {
  rovel::collections::Options o;
  o.Dir = dir.string();
  o.AppendOnly = true;
  o.Shards = 1;
  o.SegmentSize = segSize;
  o.ZoneAttrs = {"QDate"};
  return o;
}

// Totals over sealed, non-empty segments; columnar counts a subset of sealed.
struct shape {
  std::int64_t sealed = 0, columnar = 0;
  std::uint64_t bytes = 0;
};

// Walks the segment list under the shard's shared lock, skipping empty slots, the active segment
// and segments with no bytes used.
shape shapeOf(const Collection& c) {
  shape s;
  const auto& sh = c.shard(0);
  std::shared_lock l(sh.mu());
  for (const auto& seg : sh.segs()) {
    if (!seg || seg == sh.act() || seg->used() == 0) continue;
    s.sealed++;
    if (seg->colNative.load()) s.columnar++;
    s.bytes += seg->used();
  }
  return s;
}

// Ends the process when the store can't be opened, so callers use the result unchecked.
std::unique_ptr<Collection> open(const fs::path& dir, std::int64_t segSize) {
  auto c = rovel::collections::Open(archiveOptions(dir, segSize), base::PosixFs());
  if (!c) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), c.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 2'000'000, reps = 3;
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &records, 1000);
  // Parses what the first call left over, so the two flags may come in either order.
  rest = bench::TakeCountFlag(static_cast<int>(rest.size()), rest.data(), "--reps=", &reps, 1);
  const auto n = static_cast<std::int64_t>(records);
  const double loadStart = bench::loadAverage();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("merge_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  // About a thousand segments: the bytes of a record frame times the
  // records per segment.
  std::int64_t segSize = 0;
  {
    auto probe = open(root / "probe", 1 << 20);
    for (std::int64_t i = 0; i < 1000; i++)
      if (!probe->put(std::nullopt, *rovel::parser::ParseRovel(jobText(i)), false)) std::abort();
    std::uint64_t used = 0;
    const auto& sh = probe->shard(0);
    {
      std::shared_lock l(sh.mu());
      // Unlike shapeOf this includes the active segment, which may hold many or all of the 1,000
      // probe records.
      for (const auto& s : sh.segs())
        if (s) used += s->used();
    }
    // Average bytes per record times records per segment, both in whole numbers. If the probe used
    // 400,000 bytes, 2,000,000 records give 400 * 2,000 = 800,000 bytes a segment.
    segSize = static_cast<std::int64_t>(used / 1000 * (records / 1000));
    (void)probe->Close();
  }
  const fs::path base = root / "base";
  {
    auto c = open(base, segSize);
    const double ms = bench::timeMs([&] {
      for (std::int64_t i = 0; i < n; i++) {
        if (!c->put(std::nullopt, *rovel::parser::ParseRovel(jobText(i)), true)) std::abort();
        // Syncs after every 10,000th record (i = 9999, 19999, ...); the call after the loop covers
        // a shorter tail.
        if (i % 10000 == 9999 && !c->syncAll()) std::abort();
      }
      if (!c->syncAll()) std::abort();
    });
    if (!c->BuildAndEnableSchemaScan(4096, 4)) std::fprintf(stderr, "no columnar mode\n");
    // Repeats until a pass converts nothing, with 1,000 passes as the upper bound.
    for (int pass = 0; pass < 1000 && c->ColumnarizeSealed() > 0; pass++) {
    }
    const shape s = shapeOf(*c);
    std::fprintf(stderr, "archive: %zu records in %.0f ms, %lld sealed segments (%lld columnar), %.1f MB\n", records,
                 ms, static_cast<long long>(s.sealed), static_cast<long long>(s.columnar), s.bytes / 1e6);
    (void)c->Close();
  }

  const rovel::collections::MergeOptions opts =
      rovel::collections::MergeOptions{.TargetSegmentBytes = -1, .TargetSegments = 16, .KeepRecent = 0}.withDefaults();
  std::vector<double> times;
  // Overwritten by each repetition, as is merged: the closing report pairs the median time with
  // the counts of the last one.
  shape before, after;
  std::int64_t merged = 0;
  for (std::size_t r = 0; r < reps; r++) {
    const fs::path dir = root / ("run" + std::to_string(r));
    // The base store was closed above, so its files are at rest while copied. The pass changes the
    // directory it runs on, hence a new copy each time, made outside the timed call.
    fs::copy(base, dir, fs::copy_options::recursive);
    auto c = open(dir, segSize);
    // As the archive table does at open: the committed columnar mode.
    c->adoptPersistedSchemaScan();
    before = shapeOf(*c);
    times.push_back(bench::timeMs([&] { merged = c->mergePass(opts); }));
    after = shapeOf(*c);
    std::fprintf(stderr, "rep %zu: %.0f ms, %lld merges: %lld -> %lld segments (%lld columnar)\n", r, times.back(),
                 static_cast<long long>(merged), static_cast<long long>(before.sealed),
                 static_cast<long long>(after.sealed), static_cast<long long>(after.columnar));
    (void)c->Close();
    // Destroys the store before its directory is deleted.
    c.reset();
    fs::remove_all(dir);
  }
  fs::remove_all(root);
  const double m = bench::median(times);
  std::printf("merging %zu archive records in %lld sealed segments by rows, median of %zu\n", records,
              static_cast<long long>(before.sealed), reps);
  std::printf("  merge pass  %9.0f ms  %lld merges, %lld -> %lld segments (%lld columnar)\n", m,
              static_cast<long long>(merged), static_cast<long long>(before.sealed),
              static_cast<long long>(after.sealed), static_cast<long long>(after.columnar));
  // m is in milliseconds: 2,000,000 records in 4,000 ms are 500,000 records/s, and 800,000,000
  // bytes in that time are 200 MB/s. The bytes are those of the sealed segments before the merge.
  // A zero median prints 0 instead of dividing.
  std::printf("  %.0f records/s, %.1f MB/s of stored bytes\n", m > 0 ? records * 1e3 / m : 0,
              m > 0 ? before.bytes / 1e3 / m : 0);
  std::printf("  load average %.2f at start, %.2f at end\n", loadStart, bench::loadAverage());
  return 0;
}
