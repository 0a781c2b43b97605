/*
 * Checks the storage collectors against a real catalog in a temporary directory. The fixture opens
 * a fresh catalog for each test; the tests fill tables, archive tables or views, run a collector
 * and compare the samples or their text form. Views fill their backing tables in the background,
 * so tests that rely on rows derived from "jobs" poll first, while others put rows straight into
 * the backing table to control them exactly. Sample order is part of what is checked, so several
 * tests index into the result by position.
 */
#include "server/metrics/store_collectors.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"
#include "rovel/db/txn.h"
#include "rovel/db/view.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace metrics {
namespace {

using rovel::db::Catalog;
using rovel::db::ViewSpec;

// Dereferences the parse result unchecked, so text must be a valid record.
rovel::ast::RovelPtr rec(std::string_view text) { return *rovel::parser::ParseRovel(text); }

bool eventually(const std::function<bool()>& f) {
  // 24000 tries with 5 ms between them make 120 seconds of sleep. The call after the loop covers a
  // condition that became true during the final sleep.
  for (int i = 0; i < 24000; ++i) {  // up to two minutes on a loaded machine
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

std::vector<Sample> collect(const Collector& c) {
  std::vector<Sample> out;
  c.Collect(out);
  return out;
}

// Whether c yields n series within the time-out (a view fills its rows in
// the background); got holds the last collection.
bool collectUntil(const Collector& c, std::size_t n, std::vector<Sample>& got) {
  // Waits for exactly n, so a larger number does not end the wait either. On a time-out got still
  // holds the latest collection for the caller to inspect.
  return eventually([&] {
    got = collect(c);
    return got.size() == n;
  });
}

// An empty result is how the tests show that a family is absent, which differs from present with
// value 0.
std::vector<Sample> named(const std::vector<Sample>& all, std::string_view name) {
  std::vector<Sample> out;
  for (const auto& s : all)
    if (s.Desc->FqName == name) out.push_back(s);
  return out;
}

// The value of the one sample of name with these labels; NaN when none.
double value(const std::vector<Sample>& all, std::string_view name,
             const std::vector<std::string>& labels) {
  for (const auto& s : all)
    if (s.Desc->FqName == name && s.LabelValues == labels) return s.Value;
  // NaN equals nothing, itself included, so an EXPECT_EQ on a missing sample fails instead of
  // passing as 0.
  return std::nan("");
}

class StoreCollectors : public ::testing::Test {
 protected:
  void SetUp() override {
    rovel::db::CatalogConfig cfg;
    cfg.Dir = dir.path();
    auto c = Catalog::OpenCatalogConfig(cfg);
    ASSERT_TRUE(c);
    cat = std::move(*c);
  }
  void TearDown() override {
    // cat is still null if opening failed in SetUp, and TearDown runs even then.
    if (cat) {
      ASSERT_TRUE(cat->Close());
    }
  }

  // A view over "jobs" with these group and metric columns, filled from rows.
  void makeView(const std::string& name, std::vector<rovel::db::ViewGroupCol> groups,
                std::vector<rovel::db::ViewMetric> metricCols) {
    // The tests create "jobs" before calling this. A group is given as attribute, alias and bucket
    // width, a metric as function, argument and alias.
    ViewSpec s;
    s.BaseTable = "jobs";
    s.Groups = std::move(groups);
    s.Metrics = std::move(metricCols);
    s.Cardinality = 100;
    s.SelectText = "SELECT ...";
    ASSERT_TRUE(cat->CreateView(name, s));
  }
  // Returns null after a recorded failure, so callers assert on the result before using it.
  std::shared_ptr<rovel::db::DB> jobs() {
    auto r = cat->EnsureTable("jobs");
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }

  // Declared before cat so that cat is destroyed first, while its directory still exists.
  base::TempDir dir;
  std::unique_ptr<Catalog> cat;
};

TEST_F(StoreCollectors, CatalogCollectorDescribesItsTwelveFamiliesInOrder) {
  std::vector<DescPtr> d;
  newCatalogCollector(cat.get())->Describe(d);
  std::vector<std::string> names;
  for (const auto& x : d) names.push_back(x->FqName);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "velmardb_ads", "velmardb_arena_bytes", "velmardb_used_bytes",
                       "velmardb_live_bytes", "velmardb_dead_bytes", "velmardb_segments",
                       "velmardb_op_seconds_total", "velmardb_op_ops_total",
                       "velmardb_op_max_seconds", "velmardb_stale_index_segments",
                       "velmardb_estimated_mmaps", "velmardb_index_backfill_pending_segments"}));
  // Positions 6 to 8 are the stall-point families: total time and count only grow and are
  // counters, while the maximum is a gauge.
  EXPECT_EQ(d[6]->Type, MetricType::kCounter);
  EXPECT_EQ(d[7]->Type, MetricType::kCounter);
  EXPECT_EQ(d[8]->Type, MetricType::kGauge);
  EXPECT_EQ(d[8]->LabelNames, (std::vector<std::string>{"table", "op"}));
  EXPECT_EQ(d[0]->LabelNames, (std::vector<std::string>{"table"}));

  std::vector<DescPtr> none;
  viewCollector(cat.get()).Describe(none);
  EXPECT_TRUE(none.empty());
}

// With no tables or views the collectors' loops never run, so not even a series with value 0
// appears.
TEST_F(StoreCollectors, EmptyCatalogYieldsNothing) {
  EXPECT_TRUE(collect(*newCatalogCollector(cat.get())).empty());
  EXPECT_TRUE(collect(viewCollector(cat.get())).empty());
}

// Both counters belong to the process, not to the catalog, so the expected value is read at run
// time and not fixed at 0: other tests in the same program may have raised them.
TEST_F(StoreCollectors, ProcessWideGauges) {
  struct Case {
    std::shared_ptr<Collector> c;
    std::string name;
    double want;
  } cases[] = {
      {newCorruptChainLinksCollector(), "velmardb_store_corrupt_chain_links_total",
       static_cast<double>(rovel::collections::CorruptChainLinks())},
      {newRequestPanicsCollector(), "velmardb_dbrpc_request_panics_total",
       static_cast<double>(rovel::dbrpc::Server::RequestPanics())},
  };
  for (const auto& c : cases) {
    std::vector<DescPtr> d;
    c.c->Describe(d);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]->FqName, c.name);
    EXPECT_EQ(d[0]->Type, MetricType::kGauge);
    const auto got = collect(*c.c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].LabelValues.empty());
    EXPECT_EQ(got[0].Value, c.want);
  }
}

TEST_F(StoreCollectors, NewMutableTableYieldsSizesAndZeroStallPoints) {
  auto t = jobs();
  ASSERT_TRUE(t);
  const auto got = collect(*newCatalogCollector(cat.get()));
  // Six sizes, then 11 stall points with 3 series each: 39 samples.
  ASSERT_EQ(got.size(), 6u + 33u);
  const std::vector<std::string> first{"velmardb_ads",        "velmardb_arena_bytes",
                                       "velmardb_used_bytes", "velmardb_live_bytes",
                                       "velmardb_dead_bytes", "velmardb_segments"};
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(got[i].Desc->FqName, first[i]);
    EXPECT_EQ(got[i].LabelValues, std::vector<std::string>{"jobs"});
  }
  for (std::size_t i = 0; i < kStallPoints.size(); ++i) {
    const std::string op(kStallPoints[i]);
    const std::vector<std::string> fams{"velmardb_op_ops_total", "velmardb_op_seconds_total",
                                        "velmardb_op_max_seconds"};
    for (std::size_t f = 0; f < 3; ++f) {
      // Op i starts at 6 + 3 * i: for i = 1 and f = 2 this is index 11, the longest
      // shard_write_hold.
      const auto& s = got[6 + 3 * i + f];
      EXPECT_EQ(s.Desc->FqName, fams[f]);
      EXPECT_EQ(s.LabelValues, (std::vector<std::string>{"jobs", op}));
      // Making the table writes its own system record under the shard lock.
      if (!op.starts_with("shard_write_")) {
        EXPECT_EQ(s.Value, 0) << op;
      }
      EXPECT_GE(s.Value, 0) << op;
    }
  }
  // These three belong to archive tables; for a mutable table they are absent, not 0.
  EXPECT_TRUE(named(got, "velmardb_estimated_mmaps").empty());
  EXPECT_TRUE(named(got, "velmardb_stale_index_segments").empty());
  EXPECT_TRUE(named(got, "velmardb_index_backfill_pending_segments").empty());
}

TEST_F(StoreCollectors, LiveBytesAreUsedMinusDeadForEveryTable) {
  auto t = jobs();
  ASSERT_TRUE(t);
  // i % 10 reuses ten keys, so forty of the fifty puts replace an earlier record, which gives the
  // store superseded bytes to account for.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(t->Put("j" + std::to_string(i % 10), rec("[Owner = \"alice\"; N = " +
                                                         std::to_string(i) + "]")));
  ASSERT_TRUE(cat->CreateArchiveTable("history", {}));
  const auto got = collect(*newCatalogCollector(cat.get()));
  // "history" checks the rule on an archive table without appended rows; a missing sample would
  // give NaN and fail.
  for (const std::string table : {"jobs", "history"}) {
    const double used = value(got, "velmardb_used_bytes", {table});
    const double dead = value(got, "velmardb_dead_bytes", {table});
    EXPECT_EQ(value(got, "velmardb_live_bytes", {table}), used - dead) << table;
  }
  EXPECT_EQ(value(got, "velmardb_ads", {"jobs"}), static_cast<double>(t->Len()));
  // Rules out that the equation above held merely as 0 = 0 - 0.
  EXPECT_GT(value(got, "velmardb_used_bytes", {"jobs"}), 0);
}

// A load's idempotency markers are system records: the row count leaves
// them out.
TEST_F(StoreCollectors, RowCountLeavesOutSystemRecords) {
  auto t = jobs();
  ASSERT_TRUE(t);
  // Three loads of four rows and one marker each: 12 rows and 3 markers.
  for (int chunk = 0; chunk < 3; ++chunk) {
    auto tx = t->Begin();
    for (int i = 0; i < 4; ++i)
      tx->NewRovel("j" + std::to_string(chunk * 4 + i), rec("[Owner = \"alice\"; N = " + std::to_string(i) + "]"));
    // The key starts with a zero byte, added as a one-character string because a plain C literal
    // would end there.
    tx->NewRovel(std::string(1, '\0') + "idem:cli-load-" + std::to_string(chunk), rec("[IdemAt = 1700000000]"));
    ASSERT_TRUE(tx->Commit());
  }
  // The raw count has to exceed 12, or the check below would pass without any record being left
  // out.
  ASSERT_GT(t->Stats().Ads, 12);
  const auto got = collect(*newCatalogCollector(cat.get()));
  EXPECT_EQ(value(got, "velmardb_ads", {"jobs"}), 12);
}

TEST_F(StoreCollectors, ArchiveTableFamilies) {
  auto a = cat->CreateArchiveTable("history", {});
  ASSERT_TRUE(a);
  const auto got = collect(*newCatalogCollector(cat.get()));
  // The same six sizes as for a mutable table, then the three archive figures at 6 to 8, then the
  // 33 stall-point series.
  ASSERT_EQ(got.size(), 6u + 3u + 33u);
  EXPECT_EQ(got[6].Desc->FqName, "velmardb_stale_index_segments");
  EXPECT_EQ(got[7].Desc->FqName, "velmardb_estimated_mmaps");
  EXPECT_EQ(got[8].Desc->FqName, "velmardb_index_backfill_pending_segments");
  EXPECT_EQ(got[7].Value, 2.0 * static_cast<double>((*a)->StaleIndexSegments().second));
  // The collector clears these two ops for archive tables but still exports them, so value must
  // find 0 and not NaN.
  for (const std::string op : {"snapshot_lock", "snapshot_lock_wait"})
    for (const auto* fam :
         {"velmardb_op_ops_total", "velmardb_op_seconds_total", "velmardb_op_max_seconds"})
      EXPECT_EQ(value(got, fam, {"history", op}), 0) << fam << " " << op;
}

TEST_F(StoreCollectors, TenSealedSegmentsWithSidecarsAreTwentyMappings) {
  rovel::db::ArchiveConfig cfg;
  // Small segments of 16 KiB, and records padded with 200 bytes, bring the tenth seal sooner.
  cfg.SegmentSize = 1 << 14;
  cfg.CategoricalAttrs = {"Owner"};
  auto a = cat->CreateArchiveTable("history", cfg);
  ASSERT_TRUE(a);
  const std::string pad(200, 'p');
  // Stops as soon as the tenth segment is sealed; 20000 bounds the loop, and the assertion after
  // it tells the two endings apart.
  for (int i = 0; i < 20000 && (*a)->StaleIndexSegments().second < 10; ++i)
    ASSERT_TRUE((*a)->Append(rec("[Owner = \"o" + std::to_string(i % 7) + "\"; N = " +
                                 std::to_string(i) + "; Pad = \"" + pad + "\"]")));
  ASSERT_EQ((*a)->StaleIndexSegments().second, 10);
  const auto got = collect(*newCatalogCollector(cat.get()));
  EXPECT_EQ(value(got, "velmardb_estimated_mmaps", {"history"}), 20);
}

TEST_F(StoreCollectors, StallPointsInSeconds) {
  rovel::db::OpStats s;
  // A counter gives its count, total and maximum: here 3, 1.5 s and 1 s. The 250'000 ns below
  // become 0.00025 s.
  s.Compact = {.Count = 3, .Nanos = 1'500'000'000, .MaxNanos = 1'000'000'000, .Buckets = {}};
  s.SnapshotLockWait = {.Count = 1, .Nanos = 250'000, .MaxNanos = 0, .Buckets = {}};
  s.Columnarize = {.Count = 9, .Nanos = 9, .MaxNanos = 9, .Buckets = {}};  // not exported
  std::vector<Sample> got;
  // Called directly with made-up counters, so "jobs" need not exist in the catalog.
  newCatalogCollector(cat.get())->appendStallPoints(got, "jobs", s);
  ASSERT_EQ(got.size(), 33u);
  // Leaves five series: three for compact and two for snapshot_lock_wait, whose maximum is 0.
  std::vector<Sample> nonzero;
  for (const auto& x : got)
    if (x.Value != 0) nonzero.push_back(x);
  // The text is sorted by family name and has op before table in the labels, although the samples
  // were pushed in another order and with table first.
  EXPECT_EQ(WriteText(nonzero),
            "# HELP velmardb_op_max_seconds Longest single occurrence of each store stall point "
            "(worst-case latency since start), by table and op. The mean "
            "(op_seconds_total/op_ops_total) hides tail stalls; this surfaces them.\n"
            "# TYPE velmardb_op_max_seconds gauge\n"
            "velmardb_op_max_seconds{op=\"compact\",table=\"jobs\"} 1\n"
            "# HELP velmardb_op_ops_total Cumulative number of times each store stall point "
            "ran, by table and op. Divide op_seconds_total by this for mean latency.\n"
            "# TYPE velmardb_op_ops_total counter\n"
            "velmardb_op_ops_total{op=\"compact\",table=\"jobs\"} 3\n"
            "velmardb_op_ops_total{op=\"snapshot_lock_wait\",table=\"jobs\"} 1\n"
            "# HELP velmardb_op_seconds_total Cumulative wall time spent in each store stall "
            "point (shard write lock wait/hold, segment allocation, durability sync, "
            "compaction/retrain/reindex/index backfill, snapshot lock hold and the wait behind "
            "it), by table and op.\n"
            "# TYPE velmardb_op_seconds_total counter\n"
            "velmardb_op_seconds_total{op=\"compact\",table=\"jobs\"} 1.5\n"
            "velmardb_op_seconds_total{op=\"snapshot_lock_wait\",table=\"jobs\"} 0.00025\n");
}

TEST_F(StoreCollectors, DroppedTableIsNotReported) {
  ASSERT_TRUE(jobs());
  // The table is dropped before the scrape begins, so its name is gone from the listing and no
  // zero-valued series remain.
  ASSERT_TRUE(cat->DropTable("jobs"));
  EXPECT_TRUE(collect(*newCatalogCollector(cat.get())).empty());
}

TEST_F(StoreCollectors, ViewFamiliesTakeOnlyPrefixedColumns) {
  auto t = jobs();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Put("j1", rec(R"([Owner = "alice"; State = "run"; Cpus = 2])")));
  ASSERT_TRUE(t->Put("j2", rec(R"([Owner = "bob"; State = "run"; Cpus = 4])")));
  // Only label_owner and metric_jobs carry a prefix; the columns state and total must not show up.
  // Two owners make two rows, hence two series.
  makeView("v", {{"Owner", "label_owner", 0}, {"State", "state", 0}},
           {{"count", "*", "metric_jobs"}, {"sum", "Cpus", "total"}});
  std::vector<Sample> got;
  ASSERT_TRUE(collectUntil(viewCollector(cat.get()), 2, got));
  for (const auto& s : got) {
    EXPECT_EQ(s.Desc->FqName, "v_jobs");
    EXPECT_EQ(s.Desc->Type, MetricType::kGauge);
    EXPECT_EQ(s.Desc->LabelNames, std::vector<std::string>{"owner"});
    EXPECT_EQ(s.Desc->Help, "Materialized view \"v\" metric \"jobs\".");
  }
  EXPECT_EQ(value(got, "v_jobs", {"alice"}), 1);
  EXPECT_EQ(value(got, "v_jobs", {"bob"}), 1);
}

TEST_F(StoreCollectors, ViewRowsWithNonNumbersOrOddLabels) {
  ASSERT_TRUE(jobs());
  makeView("v", {{"Owner", "label_owner", 0}}, {{"count", "*", "metric_jobs"}});
  // "jobs" stays empty, so the backing table holds just the rows put here by hand.
  auto backing = cat->ViewBacking("v");
  ASSERT_TRUE(backing);
  struct Case {
    const char* row;
    bool sample;
    std::string label;
    double v;
  } cases[] = {
      {R"([label_owner = "alice"; metric_jobs = "3"])", false, "", 0},
      {R"([label_owner = "alice"; metric_jobs = true])", false, "", 0},
      {R"([label_owner = "alice"; metric_jobs = undefined])", false, "", 0},
      {R"([label_owner = "alice"])", false, "", 0},
      {R"([label_owner = 7; metric_jobs = 2])", true, "7", 2},
      {R"([label_owner = 2.5; metric_jobs = 0.25])", true, "2.5", 0.25},
      {R"([metric_jobs = 4])", true, "undefined", 4},
      {R"([label_owner = "a\"b\\c"; metric_jobs = -1])", true, "a\"b\\c", -1},
  };
  viewCollector vc(cat.get());
  for (const auto& c : cases) {
    // Using the same key each time replaces the previous row, so a scrape sees one case alone.
    ASSERT_TRUE(backing->Put("k", rec(c.row))) << c.row;
    const auto got = collect(vc);
    if (!c.sample) {
      EXPECT_TRUE(got.empty()) << c.row;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.row;
    EXPECT_EQ(got[0].LabelValues, std::vector<std::string>{c.label}) << c.row;
    EXPECT_EQ(got[0].Value, c.v) << c.row;
  }
}

TEST_F(StoreCollectors, ViewsThatYieldNothing) {
  auto t = jobs();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Put("j1", rec(R"([Owner = "alice"; QDate = 100])")));
  // Each view breaks one rule: a bucket width of 60, an empty label name, no "metric_" column, and
  // the label name "__x", which starts with the reserved double underscore.
  makeView("bucketed", {{"Owner", "label_owner", 0}, {"QDate", "label_t", 60}},
           {{"count", "*", "metric_jobs"}});
  makeView("emptylabel", {{"Owner", "label_", 0}}, {{"count", "*", "metric_jobs"}});
  makeView("nometric", {{"Owner", "label_owner", 0}}, {{"count", "*", "jobs"}});
  makeView("reserved", {{"Owner", "label___x", 0}}, {{"count", "*", "metric_jobs"}});
  // Empty output proves something only once every backing table has rows, so the test waits for
  // that first.
  for (const char* v : {"bucketed", "emptylabel", "nometric", "reserved"})
    ASSERT_TRUE(eventually([&] { return cat->ViewBacking(v) && cat->ViewBacking(v)->Len() > 0; }))
        << v;
  const auto got = collect(viewCollector(cat.get()));
  // Prints the family of each unwanted series, which a plain emptiness check would not.
  for (const auto& s : got) {
    ADD_FAILURE() << s.Desc->FqName;
  }
}

// "metric_" alone is a metric column: its family is the view's name and "_".
TEST_F(StoreCollectors, BareMetricPrefixNamesTheFamilyAfterTheView) {
  auto t = jobs();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Put("j1", rec(R"([Owner = "alice"])")));
  makeView("bare", {{"Owner", "label_owner", 0}}, {{"count", "*", "metric_"}});
  std::vector<Sample> got;
  ASSERT_TRUE(collectUntil(viewCollector(cat.get()), 1, got));
  EXPECT_EQ(got[0].Desc->FqName, "bare_");
  EXPECT_EQ(got[0].Desc->Help, "Materialized view \"bare\" metric \"\".");
}

TEST_F(StoreCollectors, InvalidUTF8LabelValueDropsTheRow) {
  ASSERT_TRUE(jobs());
  makeView("v", {{"Owner", "label_owner", 0}}, {{"count", "*", "metric_jobs"}});
  auto backing = cat->ViewBacking("v");
  ASSERT_TRUE(backing);
  auto r = rovel::Rovel::New();
  // The byte 0xff occurs in no valid UTF-8 text. The record is built attribute by attribute
  // instead of being parsed from text.
  r->InsertAttrString("label_owner", std::string("a\xff", 2));
  r->InsertAttr("metric_jobs", 1);
  ASSERT_TRUE(backing->Put("bad", rovel::Rovel::AST(r.get())));
  // A valid row beside the bad one shows that only the bad series is lost and the walk goes on.
  ASSERT_TRUE(backing->Put("good", rec(R"([label_owner = "bob"; metric_jobs = 2])")));
  const auto got = collect(viewCollector(cat.get()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LabelValues, std::vector<std::string>{"bob"});
}

// Registered as the endpoint registers them: the view collector unchecked.
TEST_F(StoreCollectors, ThroughTheRegistry) {
  Registry reg;
  ASSERT_TRUE(reg.Register(newCorruptChainLinksCollector()));
  ASSERT_TRUE(reg.Register(newRequestPanicsCollector()));
  ASSERT_TRUE(reg.Register(newCatalogCollector(cat.get())));
  ASSERT_TRUE(reg.Register(std::make_shared<viewCollector>(cat.get())));
  // Without tables or views only the two fault gauges produce samples, and the families come out
  // sorted by name.
  auto empty = Handle(reg);
  EXPECT_EQ(empty.Status, 200);
  std::vector<std::string> families;
  // "# TYPE " is 7 characters long; the family name runs from there to the next blank, and at += 7
  // keeps find from hitting the same place again.
  for (std::size_t at = 0; (at = empty.Body.find("# TYPE ", at)) != std::string::npos; at += 7)
    families.push_back(empty.Body.substr(at + 7, empty.Body.find(' ', at + 7) - at - 7));
  EXPECT_EQ(families, (std::vector<std::string>{"velmardb_dbrpc_request_panics_total",
                                                "velmardb_store_corrupt_chain_links_total"}));

  // Two rows with equal labels: the whole scrape fails.
  auto t = jobs();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Put("j1", rec(R"([Owner = "alice"; State = "run"])")));
  ASSERT_TRUE(t->Put("j2", rec(R"([Owner = "alice"; State = "idle"])")));
  // The column "state" gives no label, so both rows carry just owner "alice".
  makeView("v", {{"Owner", "label_owner", 0}, {"State", "state", 0}},
           {{"count", "*", "metric_jobs"}});
  std::vector<Sample> got;
  // The collector itself returns both duplicates; it is Handle that refuses them.
  ASSERT_TRUE(collectUntil(viewCollector(cat.get()), 2, got));
  EXPECT_EQ(got[0].Desc->FqName, got[1].Desc->FqName);
  EXPECT_EQ(got[0].LabelValues, got[1].LabelValues);
  auto dup = Handle(reg);
  EXPECT_EQ(dup.Status, 500);
  EXPECT_NE(dup.Body.find("v_jobs"), std::string::npos) << dup.Body;
}

TEST_F(StoreCollectors, GoldenExposition) {
  ASSERT_TRUE(jobs());
  makeView("v", {{"Owner", "label_owner", 0}}, {{"count", "*", "metric_jobs"}});
  auto backing = cat->ViewBacking("v");
  ASSERT_TRUE(backing);
  ASSERT_TRUE(backing->Put("a", rec(R"([label_owner = "alice"; metric_jobs = 3])")));
  // The record parser reads this label as b"o\b, and the expected text below has the quote and the
  // backslash escaped again.
  ASSERT_TRUE(backing->Put("b", rec(R"([label_owner = "b\"o\\b"; metric_jobs = 1.5])")));
  std::vector<Sample> all = collect(viewCollector(cat.get()));
  // Only the stall points of the one table; its sizes depend on the store's layout.
  for (auto& s : collect(*newCatalogCollector(cat.get())))
    if (s.Desc->FqName == "velmardb_op_ops_total" && s.LabelValues[1].starts_with("snapshot"))
      all.push_back(s);
  // Both snapshot ops appear with 0: a series is exported even if its stall point never ran.
  EXPECT_EQ(WriteText(all),
            "# HELP v_jobs Materialized view \"v\" metric \"jobs\".\n"
            "# TYPE v_jobs gauge\n"
            "v_jobs{owner=\"alice\"} 3\n"
            "v_jobs{owner=\"b\\\"o\\\\b\"} 1.5\n"
            "# HELP velmardb_op_ops_total Cumulative number of times each store stall point "
            "ran, by table and op. Divide op_seconds_total by this for mean latency.\n"
            "# TYPE velmardb_op_ops_total counter\n"
            "velmardb_op_ops_total{op=\"snapshot_lock\",table=\"jobs\"} 0\n"
            "velmardb_op_ops_total{op=\"snapshot_lock_wait\",table=\"jobs\"} 0\n");
}

}  // namespace
}  // namespace metrics
