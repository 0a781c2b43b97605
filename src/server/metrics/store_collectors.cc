/*
 * Turns the storage engine's live statistics into metric samples at each scrape. catalogCollector
 * walks the catalog's tables and then its archive tables, pushing sizes and stall-point timings
 * for each, while viewCollector reads the rows of materialized views and builds its metric
 * families from their column aliases. Two further collectors wrap process-wide counters in
 * callbacks. Label values are matched to label names by position, and some helper arrays are
 * matched by index too, so their orders have to change together. Names are listed first and looked
 * up afterwards, so a table or view dropped in between is skipped.
 */
#include "server/metrics/store_collectors.h"

#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/db/catalog.h"
#include "rovel/db/view.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/record.h"

namespace metrics {
namespace {

DescPtr tableGauge(std::string name, std::string help) {
  return NewDesc(std::move(name), std::move(help), MetricType::kGauge, {"table"});
}

// Samples of these families must give the table first and the op second, as appendStallPoints
// does.
DescPtr opFamily(std::string name, MetricType type, std::string help) {
  return NewDesc(std::move(name), std::move(help), type, {"table", "op"});
}

// Nothing here compares labels with the names in d; the caller passes one value per name, in the
// same order.
void add(std::vector<Sample>& out, const DescPtr& d, std::vector<std::string> labels, double v) {
  out.push_back(Sample{d, std::move(labels), v});
}

}  // namespace

// ---- the two process-wide fault counters ----

std::shared_ptr<Collector> newCorruptChainLinksCollector() {
  // Exported as a gauge although the name ends in _total: dashboards read it so.
  return std::make_shared<GaugeFunc>(
      Opts{.Namespace = "",
           .Subsystem = "",
           .Name = "velmardb_store_corrupt_chain_links_total",
           .Help = "Bucket-chain links naming a segment the shard does not have. Nonzero "
                   "indicates a segment-lifetime bug; a lookup may have missed an existing key."},
      [] { return static_cast<double>(rovel::collections::CorruptChainLinks()); });
}

// A gauge like the collector above. The callback captures nothing and reads the static counter at
// each scrape, so the collector depends on no server object.
std::shared_ptr<Collector> newRequestPanicsCollector() {
  return std::make_shared<GaugeFunc>(
      Opts{.Namespace = "",
           .Subsystem = "",
           .Name = "velmardb_dbrpc_request_panics_total",
           .Help = "Read requests failed because serving them panicked. Each is a server bug; "
                   "the daemon log holds the panic and its stack."},
      [] { return static_cast<double>(rovel::dbrpc::Server::RequestPanics()); });
}

// ---- tables and archive tables ----

catalogCollector::catalogCollector(rovel::db::Catalog* cat)
    : cat_(cat),
      ads_(tableGauge("velmardb_ads", "Number of live ads held, by table.")),
      arena_(tableGauge("velmardb_arena_bytes",
                        "Compressed arena bytes reserved for record storage (the dominant "
                        "resident footprint), by table.")),
      used_(tableGauge("velmardb_used_bytes",
                       "Compressed bytes written into segments (live plus reclaimable dead), by "
                       "table.")),
      live_(tableGauge("velmardb_live_bytes", "Compressed bytes of live records, by table.")),
      dead_(tableGauge("velmardb_dead_bytes",
                       "Compressed bytes of superseded records reclaimable by compaction, by "
                       "table.")),
      segments_(tableGauge("velmardb_segments", "Number of arena segments, by table.")),
      opSeconds_(opFamily(
          "velmardb_op_seconds_total", MetricType::kCounter,
          "Cumulative wall time spent in each store stall point (shard write lock wait/hold, "
          "segment allocation, durability sync, compaction/retrain/reindex/index backfill, "
          "snapshot lock hold and the wait behind it), by table and op.")),
      opOps_(opFamily("velmardb_op_ops_total", MetricType::kCounter,
                      "Cumulative number of times each store stall point ran, by table and op. "
                      "Divide op_seconds_total by this for mean latency.")),
      opMax_(opFamily("velmardb_op_max_seconds", MetricType::kGauge,
                      "Longest single occurrence of each store stall point (worst-case latency "
                      "since start), by table and op. The mean (op_seconds_total/op_ops_total) "
                      "hides tail stalls; this surfaces them.")),
      staleIndex_(tableGauge(
          "velmardb_stale_index_segments",
          "Sealed segments whose index was built under a superseded configuration and awaits "
          "rebuild, by table. Normally zero; a persistent non-zero value means a reindex is "
          "failing or never runs.")),
      mappings_(tableGauge(
          "velmardb_estimated_mmaps",
          "Estimated memory mappings a table holds: one per sealed segment plus one per "
          "sidecar. Compare against vm.max_map_count (65530 by default, shared process-wide "
          "across every table) -- exhausting it prevents the daemon from STARTING, not merely "
          "from querying.")),
      backfill_(tableGauge(
          "velmardb_index_backfill_pending_segments",
          "Sealed archive segments whose index lacks postings for an indexed attribute and so "
          "scan in full on it, by table. Rises when an index is added and falls as the "
          "maintenance backfill reaches older segments.")) {}

std::shared_ptr<catalogCollector> newCatalogCollector(rovel::db::Catalog* cat) {
  return std::make_shared<catalogCollector>(cat);
}

void catalogCollector::Describe(std::vector<DescPtr>& out) const {
  out.insert(out.end(), {ads_, arena_, used_, live_, dead_, segments_, opSeconds_, opOps_, opMax_,
                         staleIndex_, mappings_, backfill_});
}

namespace {

// d must hold the descriptors in the order ads, arena, used, live, dead, segments. All six have
// one type, so the compiler would not notice a swap and figures would land under the wrong names.
void sizes(std::vector<Sample>& out, const std::string& table, const rovel::collections::Stats& s,
           const std::array<DescPtr, 6>& d) {
  add(out, d[0], {table}, static_cast<double>(s.Ads));
  add(out, d[1], {table}, static_cast<double>(s.ArenaBytes));
  add(out, d[2], {table}, static_cast<double>(s.UsedBytes));
  add(out, d[3], {table}, static_cast<double>(s.LiveBytes()));
  add(out, d[4], {table}, static_cast<double>(s.DeadBytes));
  add(out, d[5], {table}, static_cast<double>(s.Segments));
}

// The counters of kStallPoints, position by position.
std::array<const rovel::collections::OpStat*, 11> stallCounters(const rovel::db::OpStats& s) {
  return {&s.ShardWriteWait, &s.ShardWriteHold, &s.SegmentAlloc, &s.Sync,
          &s.CommitSync,     &s.Compact,        &s.Retrain,      &s.Reindex,
          &s.IndexBackfill,  &s.SnapshotLock,   &s.SnapshotLockWait};
}

}  // namespace

void catalogCollector::appendStallPoints(std::vector<Sample>& out, const std::string& table,
                                         const rovel::db::OpStats& s) const {
  // Entry i of counters belongs to the name kStallPoints[i]. A new stall point needs its name and
  // its counter at the same position, and the 11 in both array types raised.
  const auto counters = stallCounters(s);
  for (std::size_t i = 0; i < kStallPoints.size(); ++i) {
    const std::string op(kStallPoints[i]);
    add(out, opOps_, {table, op}, static_cast<double>(counters[i]->Count));
    // The store counts in nanoseconds: 1,500,000,000 is exported as 1.5.
    add(out, opSeconds_, {table, op}, static_cast<double>(counters[i]->Nanos) / 1e9);
    add(out, opMax_, {table, op}, static_cast<double>(counters[i]->MaxNanos) / 1e9);
  }
}

void catalogCollector::Collect(std::vector<Sample>& out) const {
  const std::array<DescPtr, 6> six{ads_, arena_, used_, live_, dead_, segments_};
  for (const auto& name : cat_->Tables()) {
    auto [db, found] = cat_->Table(name);
    if (!found || !db) continue;  // dropped since the listing
    // Rows as users count them: the store's own bookkeeping records (load
    // markers, the table's own records) are no row.
    auto st = db->Stats();
    // Replaces the count in the local copy only; the byte figures stay as the store reports them.
    // Twelve rows beside three load markers give 12.
    st.Ads = db->Len();
    sizes(out, name, st, six);
    appendStallPoints(out, name, db->OpStats());
  }
  for (const auto& name : cat_->ArchiveTables()) {
    auto [a, found] = cat_->ArchiveTable(name);
    if (!found || !a) continue;
    // Here the record count is taken from Stats as it is. An archive table gives 42 samples (6
    // sizes, 3 archive figures, 33 stall-point series), a mutable one 39.
    sizes(out, name, a->Stats(), six);
    const auto [stale, indexed] = a->StaleIndexSegments();
    add(out, staleIndex_, {name}, static_cast<double>(stale));
    // One mapping per sealed segment and one per its sidecar.
    add(out, mappings_, {name}, 2.0 * static_cast<double>(indexed));
    add(out, backfill_, {name}, static_cast<double>(a->IndexBackfillPending().first));
    // An archive table has no snapshot lock.
    auto s = a->OpStats();
    // s is a copy, so clearing it leaves the store's statistics alone. The two ops are still
    // exported, at 0, which gives both kinds of table the same set of stall-point series.
    s.SnapshotLock = {};
    s.SnapshotLockWait = {};
    appendStallPoints(out, name, s);
  }
}

// ---- materialized views ----

void viewCollector::Describe(std::vector<DescPtr>&) const {}

// Works view by view: checks that the view can be exported, derives labels and families from the
// aliases, then walks the backing rows. A view that is skipped does not affect the others.
void viewCollector::Collect(std::vector<Sample>& out) const {
  constexpr std::string_view kLabel = "label_", kMetric = "metric_";
  for (const auto& name : cat_->Views()) {
    auto backing = cat_->ViewBacking(name);
    auto [view, found] = cat_->View(name);
    if (!backing || !found || !view) continue;
    const auto spec = view->Spec();
    bool bucketed = false;
    // One group column with a bucket width rules out the whole view, even when its alias has no
    // "label_" prefix.
    for (const auto& g : spec.Groups) bucketed = bucketed || g.BucketWidth > 0;
    if (bucketed) continue;

    std::vector<std::string> labelAttrs, labelNames;
    // A group column without the prefix gives no label. Rows that differ only in such a column
    // yield samples with equal labels, and those make the whole scrape fail.
    for (const auto& g : spec.Groups) {
      if (g.Alias.size() < kLabel.size() || !g.Alias.starts_with(kLabel)) continue;
      // The two lists run in step: "label_owner" is the attribute read from a row, "owner" the
      // label name.
      labelAttrs.push_back(g.Alias);
      labelNames.push_back(g.Alias.substr(kLabel.size()));
    }
    // A family whose label names the exposition refuses can build no series.
    // (Checked once here so such a view costs no walk of its rows.)
    std::set<std::string> distinct(labelNames.begin(), labelNames.end());
    bool labelsOk = distinct.size() == labelNames.size();
    for (const auto& l : labelNames) labelsOk = labelsOk && IsValidLabelName(l);
    if (!labelsOk) continue;

    std::vector<std::pair<std::string, DescPtr>> metricCols;  // attribute, family
    for (const auto& m : spec.Metrics) {
      if (m.Alias.size() < kMetric.size() || !m.Alias.starts_with(kMetric)) continue;
      // Column "metric_jobs" of view "v" gives the family "v_jobs".
      const std::string stripped = m.Alias.substr(kMetric.size());
      std::string fq = name + "_" + stripped;
      // A refused family name costs just this column, whereas a refused label name above costs the
      // whole view, as all its families share the labels.
      if (!IsValidMetricName(fq)) continue;
      metricCols.emplace_back(
          m.Alias, NewDesc(std::move(fq),
                           "Materialized view " + base::Quote(name) + " metric " +
                               base::Quote(stripped) + ".",
                           MetricType::kGauge, labelNames));
    }
    if (metricCols.empty()) continue;

    // The callback returns true to go on to the next row, also when a row has nothing to export.
    backing->ForEach([&](const rovel::ast::RovelPtr& tree) {
      if (!tree) return true;
      auto rec = rovel::Rovel::NewView(tree);
      std::vector<std::string> values;
      values.reserve(labelAttrs.size());
      for (const auto& attr : labelAttrs) {
        const auto v = rec->EvaluateAttr(attr);
        // A string goes in bare, without quotes; other values go in as printed, so 7 becomes "7"
        // and a missing attribute "undefined".
        auto s = v.StringValue();
        values.push_back(s ? std::string(*s) : v.String());
      }
      for (const auto& [attr, desc] : metricCols) {
        const auto v = rec->EvaluateAttr(attr);
        // Strings and booleans are not converted, so "3" or true gives no sample; the row's other
        // metric columns are still tried.
        if (!v.IsNumber()) continue;
        auto n = v.NumberValue();
        if (!n) continue;
        // A series the exposition cannot carry (a label value not UTF-8) is dropped.
        if (auto sample = NewConstSample(desc, *n, values)) out.push_back(std::move(*sample));
      }
      return true;
    });
  }
}

}  // namespace metrics
