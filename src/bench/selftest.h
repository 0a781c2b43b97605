// The benchmark self-test: how fast the store itself produces a table's rows
// in each row form, read in process with no client and no network, and what
// it then costs a consumer to turn those rows into usable objects. Set beside
// a client sweep of the same table, the gap between the two is serialization
// and transport.
//
// Threads: SelfTestArchive starts its reader threads and joins them before it
// returns; it may run while other readers use the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bench/escape.h"
#include "bench/report.h"
#include "rovel/db/archive.h"

namespace bench {

struct SelfTestSpec {
  std::string Table;
  std::string Constraint;
  std::vector<std::string> Projection;
  std::vector<std::int64_t> Limits;  // 0 or less: the whole result
  std::int64_t Iterations = 0;
  std::int64_t Concurrency = 0;
};

// One cell: a row form at one result size, produced and then consumed.
struct SelfTestSample {
  bench::Transport Transport;
  std::int64_t Limit = 0;
  std::int64_t Concurrency = 0;
  std::int64_t Rows = 0;
  std::int64_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::optional<base::Error> Err;
  std::chrono::nanoseconds ConsumeElapsed{0};
  std::optional<base::Error> ConsumeErr;
  std::int64_t ConsumedRows = 0;

  [[nodiscard]] double RowsPerSec() const;
  [[nodiscard]] double MBPerSec() const;
  [[nodiscard]] double ConsumeRowsPerSec() const;
  // The share of the consuming pass that the consumer's own work took.
  [[nodiscard]] double ConsumerShare() const;
};

struct SelfTestReport {
  SelfTestSpec Spec;  // after defaults
  std::vector<SelfTestSample> Samples;  // in measuring order
  bench::Escape Escape;

  [[nodiscard]] std::string String() const;
};

// Never fails as a whole: errors live in the samples.
SelfTestReport SelfTestArchive(rovel::db::ArchiveTable& table, SelfTestSpec spec);

}  // namespace bench
