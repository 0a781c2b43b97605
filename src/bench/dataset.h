// The generated job records that fill the benchmark tables. A generator turns a
// record shape, a seed and a row index into one record in the old line syntax,
// parsed, and its key. The records imitate the job queue, job history and epoch
// history records that job queue mirroring keeps, so reads meet the same
// attribute names, value kinds and distributions. Generation is deterministic:
// the time base is a fixed instant, never the clock.
//
// A Generator is not safe for concurrent use; one generator fills one table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "bench/lagged_fibonacci.h"
#include "rovel/record.h"

namespace bench {

// A record shape and, at the same time, the name of the table that holds it.
// Any value other than the three below gives the common attributes only.
using Shape = std::string;
inline constexpr std::string_view kShapeJobs = "jobs";
inline constexpr std::string_view kShapeHistory = "history";
inline constexpr std::string_view kShapeEpochHistory = "epoch_history";

// 2026-01-01 00:00:00 UTC, the end of every default time window.
inline constexpr std::chrono::sys_seconds kDatasetNow{std::chrono::seconds{1767225600}};

// The generator's settings; the member defaults are DefaultGenConfig's.
struct GenConfig {
  bench::Shape Shape;
  int64_t Seed = 1;
  int64_t Owners = 256;
  int64_t Projects = 32;
  int64_t Commands = 64;
  // The probability of each of the two sparse attribute groups.
  double SparseFraction = 0.05;
  // The span of submission times that the rows cover, ending at Now.
  std::chrono::nanoseconds Window = std::chrono::hours{168};
  std::chrono::system_clock::time_point Now = kDatasetNow;
};

GenConfig DefaultGenConfig(Shape shape);

// One generated record and its key, ClusterId "." ProcId.
struct GeneratedAd {
  std::string Key;
  std::shared_ptr<rovel::Rovel> Ad;
};

class Generator {
 public:
  // Owners, Projects and Commands below 1 are taken as 1, and rows below 1 as 1.
  // rows maps the row indexes onto the time window.
  Generator(GenConfig cfg, int64_t rows);

  // Record i (from 0). Every call advances the random source, so the output is
  // reproducible only when the records are generated in index order, once each.
  // The generated text always parses; a failure marks an internal fault.
  [[nodiscard]] base::Result<GeneratedAd> Ad(int64_t i);

 private:
  GenConfig cfg_;
  LaggedFibonacci rng_;
  int64_t rows_;
};

Generator NewGenerator(GenConfig cfg, int64_t rows);

}  // namespace bench
