// The storage collectors of the metrics endpoint: every mutable and archive
// table of the catalog (sizes, segments, the timings of the store's stall
// points), the two process-wide fault counters, and the families that
// materialized views export of their own rows.
//
// Every value is read at scrape time from live statistics; the collectors keep
// no mutable state, so Collect is safe from any number of threads at once.
// Each catalog call takes and releases the catalog's lock on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "server/metrics/metrics.h"

namespace rovel::db {
class Catalog;
struct OpStats;
}

namespace metrics {

// velmardb_store_corrupt_chain_links_total over the storage engine's counter.
std::shared_ptr<Collector> newCorruptChainLinksCollector();
// velmardb_dbrpc_request_panics_total over the protocol server's counter.
std::shared_ptr<Collector> newRequestPanicsCollector();

// The store's stall points, in the order they are exported.
inline constexpr std::array<std::string_view, 11> kStallPoints = {
    "shard_write_wait", "shard_write_hold", "segment_alloc",  "sync",
    "commit_sync",      "compact",          "retrain",        "reindex",
    "index_backfill",   "snapshot_lock",    "snapshot_lock_wait"};

// Sizes and stall points of every table and archive table. Describe yields
// its twelve families in a fixed order.
class catalogCollector final : public Collector {
 public:
  explicit catalogCollector(rovel::db::Catalog* cat);
  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;
  // The 33 stall-point series of one table: per op in kStallPoints order,
  // its count, its total seconds and its longest occurrence in seconds.
  void appendStallPoints(std::vector<Sample>& out, const std::string& table,
                         const rovel::db::OpStats& s) const;

 private:
  rovel::db::Catalog* cat_;
  DescPtr ads_, arena_, used_, live_, dead_, segments_, opSeconds_, opOps_, opMax_, staleIndex_,
      mappings_, backfill_;
};

// The catalog must outlive the collector.
std::shared_ptr<catalogCollector> newCatalogCollector(rovel::db::Catalog* cat);

// One gauge family per "metric_" column of every view without a time-bucket
// column, one series per row of the view's backing table, labelled by the
// view's "label_" group columns. Its families change from scrape to scrape,
// so Describe yields nothing: register it unchecked. A family whose name or
// label names the exposition does not accept, and a series whose label value
// is not valid UTF-8, are dropped without a word.
class viewCollector final : public Collector {
 public:
  explicit viewCollector(rovel::db::Catalog* cat) : cat_(cat) {}
  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  rovel::db::Catalog* cat_;
};

}  // namespace metrics
