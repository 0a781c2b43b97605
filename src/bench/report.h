// What one benchmark client run measured and how it is printed: the cells of
// the sweep, the table's readiness, and the report that keeps the stored and
// the evaluated products apart because their rates are not comparable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bench/escape.h"

namespace bench {

// The name of one read path.
using Transport = std::string;

inline constexpr std::string_view kTextWhole = "dbrpc/text-whole";
inline constexpr std::string_view kTextProjected = "dbrpc/text-projected";
inline constexpr std::string_view kWire = "dbrpc/wire";
inline constexpr std::string_view kWireRefs = "dbrpc/wire-refs";
inline constexpr std::string_view kValues = "dbrpc/values";
inline constexpr std::string_view kArrowFlightSQL = "arrow/flight-sql";

// The transports measured when none is asked for.
inline const std::vector<Transport> DefaultTransports = {Transport(kTextWhole), Transport(kTextProjected),
                                                         Transport(kWire), Transport(kWireRefs),
                                                         Transport(kValues)};

// True for the transports that deliver typed values rather than records.
[[nodiscard]] bool Evaluated(std::string_view transport);

// The sweep's request.
struct Spec {
  std::string Table;
  std::string Constraint;
  std::vector<std::string> Projection;
  std::vector<int64_t> Limits;
  int64_t Concurrency = 0;
  std::string SQLWhere;
  int64_t Iterations = 0;
  std::vector<Transport> Transports;
};

// One cell of the sweep.
struct Sample {
  bench::Transport Transport;
  int64_t Limit = 0;
  int64_t Concurrency = 0;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::string Note;
  std::optional<base::Error> Err;

  [[nodiscard]] double RowsPerSec() const;
  [[nodiscard]] double MBPerSec() const;
  [[nodiscard]] double BytesPerRow() const;
};

// Whole seconds plus the remaining nanoseconds.
[[nodiscard]] double Seconds(std::chrono::nanoseconds d);
// n per second of d; 0 when d is 0 or less.
[[nodiscard]] double PerSecond(std::int64_t n, std::chrono::nanoseconds d);

// The note a cell carries for an error: empty for none.
[[nodiscard]] std::string NoteFor(const std::optional<base::Error>& err);

// What the server says about the table before the sweep.
struct Readiness {
  std::string Table;
  int64_t Records = 0;
  std::vector<std::string> ValueIndexes;
  std::vector<std::string> CategoricalIndexes;
  bool Columnar = false;
  int64_t SealedSegments = 0;
  int64_t CoveredSegments = 0;
  bool Encrypted = false;
  std::string Plan;
  bench::Escape Escape;
  std::vector<std::string> Warnings;
};

// The warnings that follow from a readiness's measurements, in their order.
[[nodiscard]] std::vector<std::string> ReadinessWarnings(const Readiness& r, std::string_view constraint);

struct Report {
  bench::Spec Spec;
  bench::Readiness Readiness;
  std::vector<Sample> Samples;

  [[nodiscard]] std::string String() const;
};

// Stable: by transport name in byte order, then by limit.
void SortSamples(std::vector<Sample>& samples);

}  // namespace bench
