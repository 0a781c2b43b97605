// Bringing a benchmark table into the state that a maintained deployment
// reaches: its indexes, its hot attributes and its columnar conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/escape.h"
#include "rovel/db/archive.h"

namespace bench {

struct PrepareOptions {
  std::vector<std::string> ValueAttrs;
  std::vector<std::string> CategoricalAttrs;
  std::vector<std::string> HotAttrs;
  std::int64_t SchemaSample = 0;
  std::int64_t SchemaHotTopN = 0;
  // Empty: ClusterId, Owner, JobStatus.
  std::vector<std::string> EscapeProjection;
};

PrepareOptions DefaultPrepareOptions(const Shape& shape);

struct PrepareReport {
  bool IndexesAdded = false;
  std::vector<std::string> HotAttrs;
  bool SchemaScanOn = false;
  std::int64_t ColumnarPasses = 0;
  // Share of sampled records still rebuilt from the record arena.
  double ResidualEscape = 0;
  std::vector<std::string> Notes;
};

// Never fails: what the table declines becomes a note.
PrepareReport PrepareArchive(rovel::db::ArchiveTable& table, const PrepareOptions& options);

// Reads the whole table (constraint "true") projected to projection, stopping
// after limit rows when limit is above 0. Measured only when a record was
// visited; a failed read measures nothing.
Escape SampleEscape(rovel::db::ArchiveTable& table, const std::vector<std::string>& projection, std::int64_t limit);

}  // namespace bench
