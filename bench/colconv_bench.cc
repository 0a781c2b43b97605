// Converting sealed segments to columns against what bounds it and against
// DuckDB: loads job-like records into a store (zstd, as a server table), then
// each repetition takes a fresh copy of the sealed store, reads every record
// back, turns the columnar mode on and converts every sealed segment, and
// reads every record back again. Beside it, in the same repetition, DuckDB
// (its node API) loads the same rows into a database file, and a sequential
// write of as many bytes as the sealed segments hold, with fsync, gives the
// limit a conversion (which writes every segment anew) is held to.
//
// Usage: colconv_bench [--records=N] [--reps=R] [--shards=S]
// Prints medians over R interleaved repetitions with the load average.
// Figures: conversion MB/s of sealed bytes (wall, and per CPU second of the
// process), bytes on disk before and after against DuckDB's file, and the
// records read per second before and after conversion.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "duckdb_peer.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"
#include "synced_write.h"

namespace {

namespace fs = std::filesystem;
using namespace rovel::collections;

struct Row {
  std::string text;  // bracketed record text
  std::string csv;   // the same values as one CSV line
};

const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
const char* const kSites[] = {"site01.example.org", "site02.example.org", "site03.example.org",
                              "site04.example.org"};

// The CSV header of Make's rows, in the same order.
const char* kHeader =
    "ClusterId,ProcId,Owner,Cmd,Iwd,Out,JobStatus,JobPrio,QDate,EnteredCurrentStatus,RequestCpus,"
    "RequestMemory,RequestDisk,ImageSize,NumJobStarts,ExitCode,RemoteWallClockTime,CumulativeSlotTime,"
    "CpusProvisioned,LastRemoteHost,WantGpus,Requirements,Environment";

// Row i: about twenty attributes, most scalar, one expression, one list.
Row Make(std::uint64_t i) {
  std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 75);
  const auto num = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  const std::string owner = kOwners[rng() % 8];
  const std::string site = kSites[rng() % 4];
  Row r;
  r.text = "[";
  bool first = true;
  const auto add = [&](const char* name, const std::string& text, const std::string& csv) {
    r.text += std::string(first ? " " : "; ") + name + " = " + text;
    r.csv += std::string(first ? "" : ",") + csv;
    first = false;
  };
  const auto addInt = [&](const char* name, std::int64_t v) { add(name, std::to_string(v), std::to_string(v)); };
  const auto addStr = [&](const char* name, const std::string& v) { add(name, "\"" + v + "\"", v); };
  const std::int64_t q = num(1'790'000'000, 1'800'000'000);
  addInt("ClusterId", static_cast<std::int64_t>(i / 10 + 1));
  addInt("ProcId", static_cast<std::int64_t>(i % 10));
  addStr("Owner", owner);
  addStr("Cmd", "/home/" + owner + "/bin/analyze_" + std::to_string(num(1, 40)) + ".sh");
  addStr("Iwd", "/home/" + owner + "/runs/" + std::to_string(num(1, 300)));
  addStr("Out", "job." + std::to_string(i) + ".out");
  addInt("JobStatus", num(1, 5));
  addInt("JobPrio", num(-3, 3));
  addInt("QDate", q);
  addInt("EnteredCurrentStatus", q + num(0, 86400));
  addInt("RequestCpus", 1 << num(0, 4));
  addInt("RequestMemory", 512 * num(1, 64));
  addInt("RequestDisk", num(1'000'000, 50'000'000));
  addInt("ImageSize", num(1000, 4'000'000));
  addInt("NumJobStarts", num(0, 3));
  addInt("ExitCode", num(0, 2));
  const std::int64_t wall = num(0, 200'000);
  add("RemoteWallClockTime", std::to_string(wall) + ".0", std::to_string(wall) + ".0");
  const std::int64_t slot = num(0, 400'000);
  add("CumulativeSlotTime", std::to_string(slot) + ".5", std::to_string(slot) + ".5");
  addInt("CpusProvisioned", num(1, 16));
  addStr("LastRemoteHost", "slot" + std::to_string(num(1, 64)) + "@node" + std::to_string(num(1, 999)) + "." + site);
  add("WantGpus", rng() % 4 == 0 ? "true" : "false", rng() % 4 == 0 ? "true" : "false");
  // The expression and the list stay in the remnants; DuckDB keeps them as text.
  add("Requirements", "TARGET.Memory >= RequestMemory && TARGET.Cpus >= RequestCpus",
      "TARGET.Memory >= RequestMemory && TARGET.Cpus >= RequestCpus");
  const std::string env = "{ \"HOME=/home/" + owner + "\", \"SITE=" + site + "\" }";
  add("Environment", env, "\"HOME=/home/" + owner + " SITE=" + site + "\"");
  r.text += " ]";
  return r;
}

Options StoreOptions(const std::string& dir, std::int64_t shards, const Codec* codec) {
  Options o;
  o.Dir = dir;
  o.Shards = shards;
  o.Codec = codec;
  // One pass converts every sealed segment.
  o.ColBudget = 1 << 20;
  return o;
}

// Bytes the files under dir take on disk (segments are sized ahead and
// filled as they are written).
std::uint64_t DiskBytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) n += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// Bytes in use in the sealed segments of c, and in all its segments.
std::pair<std::uint64_t, std::uint64_t> UsedBytes(const Collection& c) {
  std::uint64_t sealed = 0, all = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    const Shard& sh = c.shard(i);
    for (const auto& seg : sh.segs()) {
      if (seg == nullptr) continue;
      all += seg->used();
      if (seg != sh.act()) sealed += seg->used();
    }
  }
  return {sealed, all};
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every record of every shard, encoded, on one thread; the count and bytes.
std::pair<std::uint64_t, std::uint64_t> ReadAll(const Collection& c) {
  std::uint64_t n = 0, bytes = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    (void)scanShard(c, s, [&](std::string_view, std::string_view rec) {
      n++;
      bytes += rec.size();
      return true;
    }, ScanPlan{});
  }
  return {n, bytes};
}

double Num(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t records = 5'000'000;
  int reps = 3;
  std::int64_t shards = 16;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.starts_with("--records=")) records = std::strtoull(a.c_str() + 10, nullptr, 10);
    if (a.starts_with("--reps=")) reps = std::atoi(a.c_str() + 7);
    if (a.starts_with("--shards=")) shards = std::atoll(a.c_str() + 9);
  }
  if (reps < 1 || records == 0) return 2;
  (void)colSealConverted();  // links the seal hooks in
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("colconv_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto codec = NewZSTDCodec("");
  if (!codec) return 1;

  // The sealed store and the CSV of the same rows.
  const fs::path seed = root / "seed";
  {
    std::ofstream csv(root / "rows.csv");
    csv << kHeader << "\n";
    auto c = Open(StoreOptions(seed.string(), shards, codec->get()), base::PosixFs());
    if (!c) {
      std::fprintf(stderr, "open: %s\n", c.error().message().c_str());
      return 1;
    }
    std::vector<AdUpdate> batch;
    for (std::uint64_t i = 0; i < records; i++) {
      Row r = Make(i);
      auto ad = rovel::parser::ParseRovel(r.text);
      if (!ad) {
        std::fprintf(stderr, "parse: %s\n", r.text.c_str());
        return 1;
      }
      csv << r.csv << "\n";
      batch.push_back({"job" + std::to_string(i), *ad});
      if (batch.size() == 10'000 || i + 1 == records) {
        if (!(*c)->Update(batch)) return 1;
        batch.clear();
      }
    }
    if (!(*c)->Close()) return 1;
  }
  std::uint64_t sealedBytes = 0, usedBytes = 0;
  {
    auto c = Open(StoreOptions(seed.string(), shards, codec->get()), base::PosixFs());
    if (!c) return 1;
    std::tie(sealedBytes, usedBytes) = UsedBytes(**c);
    if (!(*c)->Close()) return 1;
  }
  const std::uint64_t storeBytes = DiskBytes(seed);
  std::printf("records %llu, shards %lld, segments %.1f MB in use (%.1f MB sealed), store %.1f MB on disk, load %.1f\n",
              static_cast<unsigned long long>(records), static_cast<long long>(shards), usedBytes / 1e6,
              sealedBytes / 1e6, storeBytes / 1e6, bench::loadAverage());
  std::fflush(stdout);

  std::vector<double> convMs, convCpu, readBefore, readAfter, limitMs, duckMs, loads;
  std::uint64_t sealedAfter = 0, usedAfter = 0, storeAfter = 0, converted = 0, sealedSegs = 0, duckBytes = 0;
  bool duck = true;
  for (int rep = 0; rep < reps; rep++) {
    loads.push_back(bench::loadAverage());
    // The limit: as many bytes written in sequence and synced.
    limitMs.push_back(bench::syncedWriteMs((root / "limit.bin").string(), sealedBytes));

    const fs::path work = root / "work";
    fs::remove_all(work);
    fs::copy(seed, work, fs::copy_options::recursive);
    auto c = Open(StoreOptions(work.string(), shards, codec->get()), base::PosixFs());
    if (!c) return 1;
    std::pair<std::uint64_t, std::uint64_t> got;
    readBefore.push_back(bench::timeMs([&] { got = ReadAll(**c); }));
    if (got.first != records) {
      std::fprintf(stderr, "read %llu records before conversion\n", static_cast<unsigned long long>(got.first));
      return 1;
    }
    const double cpu0 = CpuSeconds();
    convMs.push_back(bench::timeMs([&] {
      if (!(*c)->BuildAndEnableSchemaScan(kSchemaSamplesDefault, 8)) std::abort();
      while ((*c)->ColumnarizeSealed() > 0) {
      }
      if (!(*c)->syncAll()) std::abort();
    }));
    convCpu.push_back(CpuSeconds() - cpu0);
    readAfter.push_back(bench::timeMs([&] { got = ReadAll(**c); }));
    if (got.first != records) {
      std::fprintf(stderr, "read %llu records after conversion\n", static_cast<unsigned long long>(got.first));
      return 1;
    }
    std::tie(sealedAfter, usedAfter) = UsedBytes(**c);
    const colScanReport r = (*c)->SchemaScanReport();
    converted = static_cast<std::uint64_t>(r.ColumnarSegments);
    sealedSegs = static_cast<std::uint64_t>(r.SealedSegments);
    if (!(*c)->Close()) return 1;
    c->reset();
    storeAfter = DiskBytes(work);

    if (duck) {
      const fs::path dd = root / "duck";
      fs::remove_all(dd);
      fs::create_directories(dd);
      std::string json;
      duck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "colconv_duckdb.mjs", dd.string(),
                                    (root / "rows.csv").string() + " " + (dd / "jobs.duckdb").string(), &json);
      if (duck) {
        duckMs.push_back(Num(json, "loadMs"));
        duckBytes = DiskBytes(dd);
      } else {
        std::printf("DuckDB skipped (scripts/install-deps --bench installs it): %s\n", json.c_str());
      }
    }
    std::printf("rep %d: conversion %.0f ms (%.1f s CPU), limit %.0f ms, reads %.0f -> %.0f ms%s, load %.1f\n", rep,
                convMs.back(), convCpu.back(), limitMs.back(), readBefore.back(), readAfter.back(),
                duck && !duckMs.empty() ? (", DuckDB load " + std::to_string(static_cast<int>(duckMs.back())) + " ms").c_str()
                                        : "",
                loads.back());
    std::fflush(stdout);
  }

  const double mb = static_cast<double>(sealedBytes) / 1e6;
  const double conv = mb / (bench::median(convMs) / 1e3), perCore = mb / bench::median(convCpu);
  const double limit = mb / (bench::median(limitMs) / 1e3);
  const double before = records / (bench::median(readBefore) / 1e3), after = records / (bench::median(readAfter) / 1e3);
  std::printf("\nmedians of %d repetitions, load %.1f to %.1f\n", reps, *std::min_element(loads.begin(), loads.end()),
              *std::max_element(loads.begin(), loads.end()));
  std::printf("conversion        %8.1f MB/s wall, %8.1f MB/s per CPU second (%llu of %llu segments)\n", conv, perCore,
              static_cast<unsigned long long>(converted), static_cast<unsigned long long>(sealedSegs));
  std::printf("fsync limit       %8.1f MB/s      conversion / limit  %.2fx (goal 0.3x)\n", limit, conv / limit);
  std::printf("segments in use   %8.1f MB before, %.1f MB after (sealed %.1f MB -> %.1f MB)\n", usedBytes / 1e6,
              usedAfter / 1e6, mb, sealedAfter / 1e6);
  std::printf("store on disk     %8.1f MB before, %.1f MB after (sidecars, key directory and log included)\n",
              storeBytes / 1e6, storeAfter / 1e6);
  if (duckBytes > 0) {
    std::printf("DuckDB on disk    %8.1f MB        store after / DuckDB %.2fx (goal at most 1.25x), segments in use / DuckDB %.2fx\n",
                duckBytes / 1e6, static_cast<double>(storeAfter) / static_cast<double>(duckBytes),
                static_cast<double>(usedAfter) / static_cast<double>(duckBytes));
    std::printf("DuckDB load       %8.0f ms (CSV into its file)\n", bench::median(duckMs));
  }
  std::printf("reads             %8.0f records/s before, %.0f after: %.2fx (goal at least 0.5x)\n", before, after,
              after / before);
  fs::remove_all(root);
  return 0;
}
