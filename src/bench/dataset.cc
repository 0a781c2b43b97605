/*
 * Builds synthetic job ads, one per row, from a seeded random generator. For each row the cluster,
 * process and time come from the row number, while the other varying values are mostly random
 * draws. The ad is written as text, one attribute per line, then parsed into the returned object.
 * The draws advance state kept in the generator, so the same seed gives the same dataset only when
 * rows are requested in the same sequence.
 */
#include "bench/dataset.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "rovel/text.h"

namespace bench {

namespace {

// The host domain inside GlobalJobId and LastRemoteHost.
constexpr std::string_view kDomain = "example.org";

// x truncated toward zero, held to the 64-bit range.
int64_t truncToInt64(double x) {
  // Two to the 63rd is exact as a double, while the largest int64_t is not, so the bound is
  // compared with this value. Casting a double outside the range would be undefined.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Written as a negation so that NaN, for which each comparison is false, also ends here and
  // never reaches the cast.
  if (!(x < kTwo63)) return std::numeric_limits<int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The whole Unix seconds of row i: Now less the share of the window that lies
// after the row, computed over the window in nanoseconds.
int64_t rowSeconds(const GenConfig& cfg, int64_t i, int64_t rows) {
  // Row 0 lies a whole window before Now and later rows move towards it without reaching it: with
  // 4 rows, row 1 is 0.75 of the window back and row 3 is 0.25 back.
  const double share = 1 - static_cast<double>(i) / static_cast<double>(rows);
  const int64_t back = truncToInt64(share * static_cast<double>(cfg.Window.count()));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.Now.time_since_epoch()).count();
  int64_t t = 0;
  // A difference that overflows is held at the end of the range it ran past: a positive step back
  // underflows to the minimum, a negative one overflows to the maximum.
  if (__builtin_sub_overflow(now, back, &t)) {
    t = back > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  constexpr int64_t kSecond = 1000000000;
  // Rounds down, also before 1970, where plain division would round towards zero: -1.5 seconds in
  // nanoseconds divides to -1 and becomes -2.
  return t / kSecond - (t % kSecond < 0 ? 1 : 0);
}

// Appends one "name = value" line. The value is written as formatted, so string attributes must
// bring their own escaped quotes.
template <typename... Args>
void line(std::string& text, std::string_view name, fmt::format_string<Args...> value,
          Args&&... args) {
  text += name;
  text += " = ";
  fmt::format_to(std::back_inserter(text), value, std::forward<Args>(args)...);
  text += '\n';
}

}  // namespace

GenConfig DefaultGenConfig(Shape shape) {
  GenConfig cfg;
  cfg.Shape = std::move(shape);
  return cfg;
}

// At least one row, since rowSeconds divides by the count. The pool sizes are raised to 1 as well,
// so the ranges drawn from them are never empty.
Generator::Generator(GenConfig cfg, int64_t rows)
    : cfg_(std::move(cfg)), rng_(cfg_.Seed), rows_(std::max<int64_t>(rows, 1)) {
  cfg_.Owners = std::max<int64_t>(cfg_.Owners, 1);
  cfg_.Projects = std::max<int64_t>(cfg_.Projects, 1);
  cfg_.Commands = std::max<int64_t>(cfg_.Commands, 1);
}

Generator NewGenerator(GenConfig cfg, int64_t rows) { return Generator(std::move(cfg), rows); }

base::Result<GeneratedAd> Generator::Ad(int64_t i) {
  // Ten processes share a cluster: row 27 becomes cluster 1002, process 7.
  const int64_t cluster = 1000 + i / 10;
  const int64_t proc = i % 10;
  const int64_t t = rowSeconds(cfg_, i, rows_);
  const bool jobs = cfg_.Shape == kShapeJobs;
  const bool epoch = cfg_.Shape == kShapeEpochHistory;
  const bool history = epoch || cfg_.Shape == kShapeHistory;

  // The draws, in their fixed order: changing it changes every dataset.
  const int64_t owner = rng_.Intn(cfg_.Owners);
  const int64_t project = rng_.Intn(cfg_.Projects);
  const int64_t command = rng_.Intn(cfg_.Commands);
  const int64_t cpu = rng_.Intn(8);
  const int64_t mem = rng_.Intn(16);
  const int64_t disk = rng_.Intn(64);
  const int64_t status = rng_.Intn(5);
  const int64_t rss = rng_.Intn(100000);
  const int64_t extra = rng_.Intn(20000);
  const int64_t wall = rng_.Intn(259200);  // seconds, up to three days
  const int64_t starts = rng_.Intn(3);
  // The second draw happens only for a failing job, so this outcome shifts the random values that
  // follow it.
  const int64_t exitCode = rng_.Float() < 0.08 ? rng_.Intn(40) + 1 : 0;
  const int64_t prio = rng_.Intn(20);
  const int64_t sent = rng_.Intn(int64_t{1} << 28);
  const int64_t recvd = rng_.Intn(int64_t{1} << 26);
  int64_t slot = 0, node = 0, cpuWhole = 0, cpuFrac = 0, restarts = 0;
  if (history) {
    slot = rng_.Intn(8);
    node = rng_.Intn(512);
    // At most cpu, while the ad requests cpu + 1, so usage stays below the request: with cpu 3, it
    // requests 4 and uses at most 3.99.
    cpuWhole = rng_.Intn(cpu + 1);
    cpuFrac = rng_.Intn(100);
    if (epoch) restarts = rng_.Intn(3);
  }
  // This draw is made whatever the fraction is; the two for the hold's details follow only when it
  // succeeds.
  const bool hold = rng_.Float() < cfg_.SparseFraction;
  int64_t holdCode = 0, holdText = 0;
  if (hold) {
    holdCode = rng_.Intn(20);
    holdText = rng_.Intn(5);
  }
  const bool transfer = rng_.Float() < cfg_.SparseFraction;
  const int64_t transferSize = transfer ? rng_.Intn(4096) : 0;

  const int64_t requestDisk = 10240 + 1024 * disk;
  std::string text;
  line(text, "ClusterId", "{}", cluster);
  line(text, "ProcId", "{}", proc);
  line(text, "Owner", "\"user{:03}\"", owner);
  line(text, "AccountingGroup", "\"group{:02}.user{:03}\"", project % 8, owner);
  line(text, "ProjectName", "\"proj{:02}\"", project);
  line(text, "JobStatus", "{}", status + 1);
  line(text, "JobUniverse", "5");
  line(text, "JobPrio", "{}", prio - 10);
  line(text, "RequestCpus", "{}", cpu + 1);
  line(text, "RequestMemory", "{}", 1024 + 512 * mem);
  line(text, "RequestDisk", "{}", requestDisk);
  // The resident set plus an extra that is not negative, so the image is never smaller than
  // ResidentSetSize.
  line(text, "ImageSize", "{}", 50000 + rss + extra);
  line(text, "ResidentSetSize", "{}", 50000 + rss);
  line(text, "DiskUsage", "{}", requestDisk / 2);
  line(text, "Cmd", "\"/opt/payload/run-{:02}.sh\"", command);
  line(text, "Iwd", "\"/home/user{:03}\"", owner);
  line(text, "GlobalJobId", "\"bench.{}#{}.{}#{}\"", kDomain, cluster, proc, t);
  line(text, "QDate", "{}", t);
  line(text, "EnteredCurrentStatus", "{}", t);
  line(text, "NumJobStarts", "{}", starts + 1);
  line(text, "NumShadowStarts", "{}", starts + 1);
  line(text, "BytesSent", "{}", sent);
  line(text, "BytesRecvd", "{}", recvd);
  // Stored as an expression over another attribute, not as a number. It rounds up: a
  // ResidentSetSize of 50000 gives 49.
  line(text, "MemoryUsage", "(ResidentSetSize + 1023) / 1024");
  line(text, "Requirements", "TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory");
  if (jobs) {
    line(text, "JobCurrentStartDate", "{}", t);
    line(text, "ServerTime", "{}", t);
  }
  if (history) {
    line(text, "CompletionDate", "{}", t);
    // Start plus wall time equals CompletionDate, which keeps the three attributes consistent.
    line(text, "JobStartDate", "{}", t - wall);
    line(text, "RemoteWallClockTime", "{}.0", wall);
    line(text, "ExitCode", "{}", exitCode);
    line(text, "ExitBySignal", "false");
    line(text, "LastRemoteHost", "\"slot1_{}@node{:03}.{}\"", slot + 1, node, kDomain);
    // The two-digit padding matters: a whole part of 3 and a fraction of 7 must read 3.07, not
    // 3.7.
    line(text, "CpusUsage", "{}.{:02}", cpuWhole, cpuFrac);
  }
  if (epoch) {
    line(text, "NumRestarts", "{}", restarts);
    line(text, "EpochId", "{}", i % 7);
  }
  if (hold) {
    line(text, "HoldReasonCode", "{}", holdCode + 1);
    line(text, "HoldReason", "\"benchmark hold {}\"", holdText);
  }
  if (transfer) line(text, "TransferInputSizeMB", "{}", transferSize);

  auto ad = rovel::ParseOld(text);
  if (!ad) {
    return std::unexpected(
        base::Errorf("bench: generated ad does not parse: {}", ad.error().message()));
  }
  // The key repeats the ad's own ClusterId and ProcId, such as 1002.7 for row 27.
  return GeneratedAd{fmt::format("{}.{}", cluster, proc), std::move(*ad)};
}

}  // namespace bench
