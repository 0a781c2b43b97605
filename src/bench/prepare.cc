/*
 * Prepares an archive table for measurement and reports how far it got. PrepareArchive adds
 * indexes and hot attributes, repeats the columnar build until the table declines or a cap is
 * reached, and then has SampleEscape measure what is still rebuilt from records. Declined steps
 * and a high remaining share end up as notes in the report.
 */
#include "bench/prepare.h"

#include <algorithm>

#include <fmt/format.h>

namespace bench {
namespace {

const std::vector<std::string> kEscapeProjection = {"ClusterId", "Owner", "JobStatus"};

// Enough passes for the conversion to reach every sealed segment.
std::int64_t passCap(std::int64_t sealed) {
  // The first build is counted before the cap applies, so 1 means no further pass.
  if (sealed < 1) return 1;
  // One pass for each 64 sealed segments, rounded up, plus one: 64 segments give 2 and 65 give 3.
  // From 1921 segments on the result stays at 32.
  return std::min<std::int64_t>((sealed + 63) / 64 + 1, 32);
}

}  // namespace

PrepareOptions DefaultPrepareOptions(const Shape& shape) {
  PrepareOptions o;
  o.ValueAttrs = {"ClusterId"};
  if (shape == kShapeHistory || shape == kShapeEpochHistory) o.ValueAttrs.push_back("CompletionDate");
  o.CategoricalAttrs = {"Owner", "JobStatus"};
  o.HotAttrs = {"Owner", "JobStatus", "ClusterId"};
  o.SchemaSample = 4000;
  o.SchemaHotTopN = 8;
  return o;
}

Escape SampleEscape(rovel::db::ArchiveTable& table, const std::vector<std::string>& projection, std::int64_t limit) {
  rovel::collections::ScanStats stats;
  auto rows = table.QueryProjectStats("true", projection.empty() ? kEscapeProjection : projection, &stats);
  // The empty result has Measured unset, which callers must check before using the rate.
  if (!rows) return {};
  std::int64_t n = 0;
  (*rows)([&](const std::vector<rovel::Value>&) { return !(limit > 0 && ++n >= limit); });
  // The statistics are read only after the rows have been walked. With a limit of 3, the callback
  // returns false on the third row and ends the walk.
  return Escape::FromStats(stats);
}

PrepareReport PrepareArchive(rovel::db::ArchiveTable& table, const PrepareOptions& options) {
  PrepareReport r;
  if (!options.CategoricalAttrs.empty() || !options.ValueAttrs.empty()) {
    // Categorical attributes go first and value attributes second; both lists have the same type,
    // so the compiler would not notice a swap.
    r.IndexesAdded = table.AddIndex(options.CategoricalAttrs, options.ValueAttrs);
    if (!r.IndexesAdded) {
      r.Notes.push_back(
          "AddIndex declined: the table's index set was already what was asked for, or the attributes are not "
          "indexable");
    }
  }
  if (!options.HotAttrs.empty()) r.HotAttrs = table.AddHotAttrs(options.HotAttrs);

  r.SchemaScanOn = table.BuildAndEnableSchemaScan(options.SchemaSample, options.SchemaHotTopN);
  r.ColumnarPasses = 1;
  if (!r.SchemaScanOn) {
    r.Notes.push_back("the columnar accelerator did not build: every projected read is served from records");
    // ResidualEscape is still 0 here because nothing was sampled, so it has meaning only when
    // SchemaScanOn is true.
    return r;
  }
  const std::int64_t cap = passCap(table.SchemaScanInfo().SealedSegments);
  // The cap is tested first, so no build runs beyond it. A build that returns false ends the loop
  // and is not counted.
  while (r.ColumnarPasses < cap && table.BuildAndEnableSchemaScan(options.SchemaSample, options.SchemaHotTopN)) {
    r.ColumnarPasses++;
  }
  if (Escape e = SampleEscape(table, options.EscapeProjection, 0); e.Measured) r.ResidualEscape = e.Rate();
  if (r.ResidualEscape > 0.1) {
    r.Notes.push_back(fmt::format(
        "columnarization did not converge in {} passes: {:.1f}% of sampled records are still rebuilt from the arena, "
        "so this table is not in the state a maintained deployment reaches",
        r.ColumnarPasses, 100 * r.ResidualEscape));
  }
  return r;
}

}  // namespace bench
