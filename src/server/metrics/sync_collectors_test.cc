/*
 * Checks which metric series the sync collector and behindTracker yield for made-up statuses, in
 * what order and with what labels and values. Tests wrap FakeSource objects or plain status
 * structs in the functions a collector takes, run a scrape through collect, and pick samples out
 * with names, named or value. Tracker tests also supply the clock by moving a local time point, so
 * the credited seconds are exact. Order matters: several checks find a sample by its position
 * after the five delta series. The last test sends both collectors through a Registry and compares
 * the whole text.
 */
#include "server/metrics/sync_collectors.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using server::TimePoint;

// A sync source whose status the test sets.
class FakeSource final : public server::StatusSource {
 public:
  explicit FakeSource(server::SyncStatus s) : st_(std::move(s)) {}
  // Returns a copy made under the lock, so a reader keeps a consistent status even if setCaughtUp
  // runs right after.
  server::SyncStatus Status() const override {
    std::lock_guard l(mu_);
    return st_;
  }
  void setCaughtUp(bool b) {
    std::lock_guard l(mu_);
    st_.CaughtUp = b;
  }

 private:
  mutable std::mutex mu_;  // guards st_
  server::SyncStatus st_;
};

// Only the two label fields are filled in; the rest keep their defaults, and a test sets just the
// fields it is about.
server::SyncStatus status(std::string kind, std::string source) {
  server::SyncStatus s;
  s.Kind = std::move(kind);
  s.Source = std::move(source);
  return s;
}

server::ExporterStatus exporter(std::string name, std::string kind) {
  server::ExporterStatus e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  return e;
}

server::ImporterStatus importer(std::string name) {
  server::ImporterStatus j;
  j.Name = std::move(name);
  return j;
}

// The returned function holds its own copy of the list, so the fakes live as long as the function
// does. The pointers are shared, so a test that keeps one can still change the state that the next
// call reports.
server::SourcesFunc sourcesOf(std::vector<std::shared_ptr<FakeSource>> list) {
  return [list] { return std::vector<server::StatusSourcePtr>(list.begin(), list.end()); };
}

// One call is one scrape into a fresh vector. For a behindTracker this is not a plain read: the
// scrape also closes the running interval and credits it.
std::vector<Sample> collect(const Collector& c) {
  std::vector<Sample> out;
  c.Collect(out);
  return out;
}

// Gives one entry per sample, not per family, so a family with five series appears five times in a
// row. Comparing the result checks order and count at once.
std::vector<std::string> names(const std::vector<Sample>& all) {
  std::vector<std::string> out;
  for (const auto& s : all) out.push_back(s.Desc->FqName);
  return out;
}

// Keeps the samples in scrape order; the tests use the size of the result as the number of series
// in a family.
std::vector<Sample> named(const std::vector<Sample>& all, std::string_view name) {
  std::vector<Sample> out;
  for (const auto& s : all)
    if (s.Desc->FqName == name) out.push_back(s);
  return out;
}

// The value of the one series of name with these labels; nullopt when none.
std::optional<double> value(const std::vector<Sample>& all, std::string_view name,
                            const std::vector<std::string>& labels = {}) {
  std::optional<double> v;
  for (const auto& s : all) {
    // Label values must match in number and order, so a labelled series is not found by its name
    // alone.
    if (s.Desc->FqName != name || s.LabelValues != labels) continue;
    // A duplicate series is recorded as a failure but does not end the search, and the later value
    // is the one returned.
    EXPECT_FALSE(v) << "two series of " << name;
    v = s.Value;
  }
  return v;
}

// Five copies of one name, one for each reason label, because names lists samples. These come
// first in a syncCollector scrape, so kDelta.size() is the offset of whatever follows them.
const std::vector<std::string> kDelta(5, "velmardb_delta_fallback_total");
// The order is the order in which the collector emits the outcomes, and the tests match it by
// index. A new outcome has to go in at its place here, and the 11 in jobTotals has to grow with
// it.
const std::vector<std::string> kOutcomes = {"appended",  "throttled", "baseline",      "reset",
                                            "inherited", "deduped",   "append_failed", "after_end",
                                            "clock_mix", "stalled",   "unchanged"};

// These 13 samples close the part that depends on sources: 11 outcomes of one family, then two
// families without labels.
std::vector<std::string> jobTotals() {
  std::vector<std::string> out(11, "velmardb_job_metrics_samples_total");
  out.push_back("velmardb_job_metrics_unsampled_bytes_total");
  out.push_back("velmardb_job_metrics_unsampled_unknown_total");
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 2026-12-30 12:00:00 UTC and its whole seconds since 1970.
const TimePoint kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 30} + 12h;
// 2026-12-30 is day 20817 after 1970-01-01, and 20817 * 86400 + 43200 = 1798632000.
constexpr double kNoonSeconds = 1798632000;

// ---- syncCollector ----

TEST(SyncCollector, WhichFunctionsYieldWhat) {
  // A function that returns an empty list is not the same as no function at all. These three stand
  // for a daemon that has the feature but nothing running, while nullptr below stands for the
  // absent function.
  const server::SourcesFunc noSources = [] { return std::vector<server::StatusSourcePtr>{}; };
  const server::ExportersFunc noExporters = [] { return std::vector<server::ExporterStatus>{}; };
  const server::ImportersFunc noImporters = [] { return std::vector<server::ImporterStatus>{}; };
  struct Case {
    std::string name;
    server::SourcesFunc sources;
    server::ExportersFunc exporters;
    server::ImportersFunc importers;
    std::vector<std::string> want;
  };
  // The job totals depend on the sources function alone: they appear at zero when it is present,
  // even with an empty list, and vanish when it is null. Exporter and importer functions with
  // empty lists add no series in either case.
  const std::vector<Case> cases = {
      {"all present, all empty", noSources, noExporters, noImporters, concat(kDelta, jobTotals())},
      {"sources absent", nullptr, noExporters, noImporters, kDelta},
      {"all absent", nullptr, nullptr, nullptr, kDelta},
      {"only sources", noSources, nullptr, nullptr, concat(kDelta, jobTotals())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = collect(*newSyncCollector(c.sources, c.exporters, c.importers));
    EXPECT_EQ(names(got), c.want);
    // This is the order of emission. The registry's text in the Exposition test lists the same
    // reasons alphabetically, so the two orders differ on purpose.
    const std::vector<std::string> reasons = {"removal", "bound", "no_base", "ineligible",
                                              "unreadable_base"};
    for (std::size_t i = 0; i < reasons.size(); ++i)
      EXPECT_EQ(got[i].LabelValues, std::vector<std::string>{reasons[i]});
    // Starts after the delta samples, whose values are left unchecked here; the remaining ones are
    // totals over no sources and so must be 0.
    for (std::size_t i = kDelta.size(); i < got.size(); ++i) EXPECT_EQ(got[i].Value, 0);
    // The second condition ends the loop at once in the cases that yield only the five delta
    // samples, where there is no outcome to look at.
    for (std::size_t i = 0; i < kOutcomes.size() && kDelta.size() + i < got.size(); ++i)
      EXPECT_EQ(got[kDelta.size() + i].LabelValues, std::vector<std::string>{kOutcomes[i]});
  }
}

// Neither collector announces its families ahead of a scrape, even when it has no functions to
// call. The Exposition test registers collectors of both types, so the registry has to accept
// that.
TEST(SyncCollector, DescribesNothing) {
  std::vector<DescPtr> d;
  newSyncCollector(nullptr, nullptr, nullptr)->Describe(d);
  newBehindTracker(nullptr)->Describe(d);
  EXPECT_TRUE(d.empty());
}

TEST(SyncCollector, SourceFamiliesInOrderWithTheirValues) {
  server::SyncStatus s = status("history", "");  // no file, so the status stands as reported
  // The values from here on all differ, so a family that reads the wrong field fails. The three
  // sizes also agree with each other: 100 - 40 = 60.
  s.Offset = 40;
  s.FileSize = 100;
  s.LagBytes = 60;
  s.CaughtUp = true;
  s.Resyncs = 2;
  s.SetAttrAbsentKey = 3;
  s.TooDeep = 4;
  s.Reconciles = 5;
  s.ReconcileFailures = 6;
  s.CommitSeconds = 1.25;
  s.PollSeconds = 2.5;
  s.ReconcileSeconds = 0.75;
  // With 900 ms on top, rounding to the nearest second would give kNoonSeconds + 1, so the
  // expected value tells truncation from rounding.
  s.LastSync = kNoon + 900ms;
  const std::vector<std::pair<std::string, double>> all = {
      {"velmardb_sync_lag_bytes", 60},
      {"velmardb_sync_caught_up", 1},
      {"velmardb_sync_file_bytes", 100},
      {"velmardb_sync_offset_bytes", 40},
      {"velmardb_sync_last_timestamp_seconds", kNoonSeconds},  // the fraction dropped
      {"velmardb_sync_resyncs_total", 2},
      {"velmardb_sync_setattr_absent_key_total", 3},
      {"velmardb_sync_too_deep_total", 4},
      {"velmardb_sync_reconciles_total", 5},
      {"velmardb_sync_reconcile_failures_total", 6},
      {"velmardb_sync_commit_seconds_total", 1.25},
      {"velmardb_sync_poll_seconds_total", 2.5},
      {"velmardb_sync_reconcile_seconds_total", 0.75},
  };
  for (const bool synced : {true, false}) {
    SCOPED_TRACE(synced ? "LastSync set" : "LastSync unset");
    server::SyncStatus st = s;
    if (!synced) st.LastSync = {};
    auto want = all;
    // Index 4 is the last-timestamp family. An unset LastSync has to remove the series altogether,
    // not report a time of zero, and the families after it move up by one.
    if (!synced) want.erase(want.begin() + 4);
    const auto got =
        collect(*newSyncCollector(sourcesOf({std::make_shared<FakeSource>(st)}), nullptr, nullptr));
    // Fatal, because the loop below indexes into got. The sizes are 5 + 13 + 13 = 31 with LastSync
    // set and 30 without.
    ASSERT_EQ(got.size(), kDelta.size() + want.size() + jobTotals().size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The source families sit between the delta samples and the job totals, hence the offset of
      // five.
      const Sample& g = got[kDelta.size() + i];
      EXPECT_EQ(g.Desc->FqName, want[i].first);
      EXPECT_EQ(g.Value, want[i].second) << want[i].first;
      EXPECT_EQ(g.LabelValues, (std::vector<std::string>{"history", ""}));
    }
  }
}

// Fills in the optional timestamps of a source, an exporter and an importer, so that one scrape
// holds each conditional series and the checks in the loop reach them too.
TEST(SyncCollector, FamilyTypesAndLabels) {
  server::ExporterStatus e = exporter("es01", "elastic");
  e.LastBeat = kNoon;
  server::ImporterStatus j = importer("hist01");
  j.LastBeat = j.LastCycle = kNoon;
  server::SyncStatus s = status("job_epoch", "");
  s.LastSync = kNoon;
  const auto got = collect(*newSyncCollector(
      sourcesOf({std::make_shared<FakeSource>(s)}), [&] { return std::vector{e}; },
      [&] { return std::vector{j}; }));
  for (const auto& g : got) {
    const std::string& n = g.Desc->FqName;
    // The name decides the expected type: a family is a counter exactly when it ends in _total.
    // The timestamps and the last-cycle numbers are therefore gauges.
    const bool counter = n.ends_with("_total");
    EXPECT_EQ(g.Desc->Type, counter ? MetricType::kCounter : MetricType::kGauge) << n;
    // Stays empty for names that match no branch, which is what the two unsampled job totals need,
    // as they have no labels.
    std::vector<std::string> labels;
    if (n.starts_with("velmardb_sync_"))
      labels = {"kind", "source"};
    else if (n.starts_with("velmardb_exporter_"))
      labels = {"exporter", "kind"};
    else if (n.starts_with("velmardb_import_job_"))
      labels = {"import_job"};
    else if (n == "velmardb_delta_fallback_total")
      labels = {"reason"};
    else if (n == "velmardb_job_metrics_samples_total")
      labels = {"outcome"};
    EXPECT_EQ(g.Desc->LabelNames, labels) << n;
    EXPECT_FALSE(g.Desc->Help.empty()) << n;
  }
  // Delta reasons, source families, job totals, exporter families and importer families, 46 in
  // all. The count guards against a family that goes missing, which the loop above would not
  // notice.
  EXPECT_EQ(got.size(), 5u + 13 + 13 + 6 + 9);
}

TEST(SyncCollector, JobMetricsSummedOverSources) {
  // Gives the i-th counter the value base * i, so each counter of a source is different and a
  // mix-up between two of them changes a sum.
  auto withMetrics = [](std::string source, std::int64_t base) {
    server::SyncStatus s = status("job_queue.log", std::move(source));
    auto& m = s.Metrics;
    // In the order of the outcomes, then the two unsampled counts.
    std::int64_t* fields[] = {
        &m.Appended,  &m.Throttled,      &m.Baseline,        &m.Resets,   &m.InheritedCounters,
        &m.Deduped,   &m.AppendFailures, &m.AfterEnd,        &m.ClockMix, &m.Stalled,
        &m.Unchanged, &m.UnsampledBytes, &m.UnsampledUnknown};
    std::int64_t i = 1;
    // With bases 1 and 100 the two sources add up to 101 * i. Baseline, the third, holds 3 in one
    // and 300 in the other, and the total must be 303.
    for (auto* f : fields) *f = base * i++;
    return std::make_shared<FakeSource>(s);
  };
  const auto got = collect(*newSyncCollector(
      sourcesOf({withMetrics("/nonexistent/a", 1), withMetrics("/nonexistent/b", 100)}), nullptr,
      nullptr));
  // Each outcome reads its own counter: the i-th counter sums to 101 * i.
  for (std::size_t i = 0; i < kOutcomes.size(); ++i)
    EXPECT_EQ(value(got, "velmardb_job_metrics_samples_total", {kOutcomes[i]}), 101.0 * (i + 1))
        << kOutcomes[i];
  EXPECT_EQ(value(got, "velmardb_job_metrics_unsampled_bytes_total"), 101.0 * 12);
  EXPECT_EQ(value(got, "velmardb_job_metrics_unsampled_unknown_total"), 101.0 * 13);

  // The second half uses two different kinds. The totals carry no kind, so 3 and 4 still merge
  // into one value of 7, while the lag family keeps a separate series for each source.
  server::SyncStatus a = status("job_queue.log", "/nonexistent/a");
  server::SyncStatus b = status("job_queue.log(out)", "/nonexistent/b");
  a.Metrics.Appended = 3;
  b.Metrics.Appended = 4;
  const auto two = collect(*newSyncCollector(
      sourcesOf({std::make_shared<FakeSource>(a), std::make_shared<FakeSource>(b)}), nullptr,
      nullptr));
  EXPECT_EQ(value(two, "velmardb_job_metrics_samples_total", {"appended"}), 7);
  EXPECT_EQ(named(two, "velmardb_sync_lag_bytes").size(), 2u);
}

TEST(SyncCollector, ExporterSeries) {
  struct Case {
    std::string name;
    TimePoint beat;
    // nullopt means that the series must be missing, which is also what value returns when it
    // finds none. One comparison at the end of the loop thus covers both cases.
    std::optional<double> wantBeat;
  };
  const std::vector<Case> cases = {
      {"never beaten", TimePoint{}, std::nullopt},
      {"beaten", kNoon + 900ms, kNoonSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::ExporterStatus e = exporter("es01", "elastic");
    e.Running = true;
    e.Restarts = 2;
    e.LastBeat = c.beat;
    e.DocsIndexed = 10;
    e.DocsSkipped = -1;  // read as the unsigned count it is
    e.InFlight = 3;
    // The exporter function is the only one present, so the scrape holds the five delta samples
    // and this exporter's series, and names can be compared as a whole.
    const auto got = collect(*newSyncCollector(
        nullptr, [&] { return std::vector{e}; }, nullptr));
    const std::vector<std::string> l{"es01", "elastic"};
    std::vector<std::string> want =
        concat(kDelta, {"velmardb_exporter_up", "velmardb_exporter_restarts_total",
                        "velmardb_exporter_docs_indexed_total",
                        "velmardb_exporter_docs_skipped_total", "velmardb_exporter_in_flight"});
    if (c.wantBeat) want.push_back("velmardb_exporter_last_beat_timestamp_seconds");
    EXPECT_EQ(names(got), want);
    EXPECT_EQ(value(got, "velmardb_exporter_up", l), 1);
    EXPECT_EQ(value(got, "velmardb_exporter_restarts_total", l), 2);
    EXPECT_EQ(value(got, "velmardb_exporter_docs_indexed_total", l), 10);
    // This is 2^64 - 1, the bit pattern of -1 read as unsigned. A double cannot hold it exactly;
    // the literal and the converted count both round to 2^64, so comparing for equality is still
    // right.
    EXPECT_EQ(value(got, "velmardb_exporter_docs_skipped_total", l), 18446744073709551615.0);
    EXPECT_EQ(value(got, "velmardb_exporter_in_flight", l), 3);
    EXPECT_EQ(value(got, "velmardb_exporter_last_beat_timestamp_seconds", l), c.wantBeat);
  }
}

TEST(SyncCollector, ImporterSeries) {
  struct Case {
    std::string name;
    TimePoint beat, cycle;
    // The timestamp families expected after the seven fixed ones, beat before cycle when both are
    // set.
    std::vector<std::string> wantStamps;
  };
  const std::string beatName = "velmardb_import_job_last_beat_timestamp_seconds";
  const std::string cycleName = "velmardb_import_job_last_cycle_timestamp_seconds";
  // The two stamps are independent: either can appear without the other. The cycle is a second
  // later than the beat, so a collector that swapped them would fail on the values.
  const std::vector<Case> cases = {
      {"neither", {}, {}, {}},
      {"beat only", kNoon, {}, {beatName}},
      {"cycle only", {}, kNoon + 1s, {cycleName}},
      {"both", kNoon + 900ms, kNoon + 1s, {beatName, cycleName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::ImporterStatus j = importer("hist01");
    j.Restarts = 1;
    j.LastBeat = c.beat;
    j.LastCycle = c.cycle;
    j.Jobqds = 4;
    j.Failures = 1;
    j.ImportedTotal = 500;
    j.SkippedTooDeepTotal = 2;
    j.SkippedNotExactTotal = 3;
    const auto got = collect(*newSyncCollector(nullptr, nullptr, [&] { return std::vector{j}; }));
    const std::vector<std::string> l{"hist01"};
    EXPECT_EQ(names(got),
              concat(concat(kDelta, {"velmardb_import_job_up", "velmardb_import_job_restarts_total",
                                     "velmardb_import_job_imported_total",
                                     "velmardb_import_job_skipped_too_deep_total",
                                     "velmardb_import_job_skipped_not_exact_total",
                                     "velmardb_import_job_last_cycle_jobqds",
                                     "velmardb_import_job_last_cycle_failures"}),
                     c.wantStamps));
    // Nothing above marks the job as running. The series is still exported with 0, so that a
    // stopped job can be told from one that is not configured.
    EXPECT_EQ(value(got, "velmardb_import_job_up", l), 0);
    EXPECT_EQ(value(got, "velmardb_import_job_restarts_total", l), 1);
    EXPECT_EQ(value(got, "velmardb_import_job_imported_total", l), 500);
    EXPECT_EQ(value(got, "velmardb_import_job_skipped_too_deep_total", l), 2);
    EXPECT_EQ(value(got, "velmardb_import_job_skipped_not_exact_total", l), 3);
    EXPECT_EQ(value(got, "velmardb_import_job_last_cycle_jobqds", l), 4);
    EXPECT_EQ(value(got, "velmardb_import_job_last_cycle_failures", l), 1);
    // When the stamp is unset the comparison of names has already shown that its series is
    // missing, so only a set stamp has a value to check.
    if (server::isSet(c.beat)) {
      EXPECT_EQ(value(got, beatName, l), kNoonSeconds);
    }
    if (server::isSet(c.cycle)) {
      EXPECT_EQ(value(got, cycleName, l), kNoonSeconds + 1);
    }
  }
}

TEST(SyncCollector, LabelValuesNotUTF8DropTheirSeries) {
  // The bytes ff and fe never occur in UTF-8. Below, c3 starts a two-byte sequence that is not
  // completed, and 80 is a continuation byte with nothing before it. Each makes its whole label
  // value invalid.
  server::SyncStatus bad = status("history", "/var/lib/velmar/hist\xff\xfe");
  bad.Metrics.Appended = 2;
  server::SyncStatus good = status("history", "/var/lib/velmar/history");
  good.Metrics.Appended = 5;
  server::ExporterStatus badExporter = exporter("es\xc3", "elastic");
  badExporter.LastBeat = kNoon;
  server::ImporterStatus badImporter = importer("\x80");
  badImporter.LastBeat = badImporter.LastCycle = kNoon;
  const auto got = collect(*newSyncCollector(
      sourcesOf({std::make_shared<FakeSource>(bad), std::make_shared<FakeSource>(good)}),
      [&] { return std::vector{badExporter}; }, [&] { return std::vector{badImporter}; }));
  for (const auto& s : got) {
    // Index 1 is the source label. Only the good source may show up in the per-source families,
    // although both were handed to the collector.
    if (s.Desc->FqName.starts_with("velmardb_sync_")) {
      EXPECT_EQ(s.LabelValues[1], "/var/lib/velmar/history") << s.Desc->FqName;
    }
  }
  EXPECT_EQ(named(got, "velmardb_sync_lag_bytes").size(), 1u);
  EXPECT_TRUE(named(got, "velmardb_exporter_up").empty());
  EXPECT_TRUE(named(got, "velmardb_import_job_up").empty());
  // The source still counts towards the totals, which carry no path.
  EXPECT_EQ(value(got, "velmardb_job_metrics_samples_total", {"appended"}), 7);

  TimePoint now = kNoon;
  auto bt = std::make_shared<FakeSource>(bad);
  behindTracker tracker(sourcesOf({bt}), [&] { return now; });
  // With a valid path a single reading is enough to give a source its series, so the empty result
  // after two readings is due to the label value. The tracker follows the same rule as the
  // collector.
  tracker.sample(now);
  now += 1s;
  EXPECT_TRUE(collect(tracker).empty());
}

// The status is refreshed from the followed file: its size, the lag behind it
// and whether the tailer has caught up.
TEST(SyncCollector, LiveFileSize) {
  base::TempDir dir;
  const std::string path = dir.Join("job_queue.log");
  // Rewrites the file from scratch with n bytes. The stream is a temporary that closes at the end
  // of the statement, so the new size is visible before the next scrape.
  auto resize = [&](std::size_t n) { std::ofstream(path, std::ios::trunc) << std::string(n, 'x'); };
  server::SyncStatus s = status("job_queue.log", path);
  s.Offset = 10;
  s.FileSize = 10;  // as the tailer last saw it
  s.CaughtUp = true;
  // One collector serves both scrapes below, which shows that the size is looked up at each
  // Collect and not kept from construction.
  const auto c = newSyncCollector(sourcesOf({std::make_shared<FakeSource>(s)}), nullptr, nullptr);
  const std::vector<std::string> l{"job_queue.log", path};
  // The reported status still says 10 of 10 bytes and caught up. With 25 bytes on disk the lag has
  // to become 25 - 10 = 15 and caught-up has to turn to 0, while the offset stays the tailer's
  // own.
  resize(25);
  auto got = collect(*c);
  EXPECT_EQ(value(got, "velmardb_sync_file_bytes", l), 25);
  EXPECT_EQ(value(got, "velmardb_sync_lag_bytes", l), 15);
  EXPECT_EQ(value(got, "velmardb_sync_caught_up", l), 0);
  EXPECT_EQ(value(got, "velmardb_sync_offset_bytes", l), 10);
  resize(10);
  got = collect(*c);
  EXPECT_EQ(value(got, "velmardb_sync_file_bytes", l), 10);
  EXPECT_EQ(value(got, "velmardb_sync_lag_bytes", l), 0);
  EXPECT_EQ(value(got, "velmardb_sync_caught_up", l), 1);

  // The tracker sees the same: behind while the file is ahead of the offset.
  TimePoint now = kNoon;
  behindTracker tracker(sourcesOf({std::make_shared<FakeSource>(s)}), [&] { return now; });
  resize(25);
  // Starts the first interval and credits nothing. The second reading finds the file still ahead
  // and credits 1 s; the scrape after the file shrinks finds no lag and adds nothing, so the total
  // stays 1.
  tracker.sample(now);
  now += 1s;
  tracker.sample(now);
  resize(10);
  now += 1s;
  EXPECT_EQ(value(collect(tracker), "velmardb_sync_behind_seconds_total", l), 1);

  // A small lag counts as caught up while the last sync is recent, by the
  // tracker's own clock.
  s.LastSync = kNoon;
  now = kNoon + 5s;
  behindTracker fresh(sourcesOf({std::make_shared<FakeSource>(s)}), [&] { return now; });
  // Leaves a lag of 15 - 10 = 5 bytes. The scrape comes 6 s after LastSync on the fake clock,
  // which still counts as recent, so no time is credited.
  resize(15);
  fresh.sample(now);
  now += 1s;
  EXPECT_EQ(value(collect(fresh), "velmardb_sync_behind_seconds_total", l), 0);
  // Now LastSync is 36 s old and the same 5 bytes count as behind. The full 30 s since the last
  // scrape are credited, including the part in which the sync was still recent.
  now += 30s;
  EXPECT_EQ(value(collect(fresh), "velmardb_sync_behind_seconds_total", l), 30);
}

// ---- behindTracker ----

struct Step {
  double at;         // seconds after the start
  bool caughtUp;     // the source's state from this step on
  bool scrape;       // Collect instead of a tick
  double wantTotal;  // the total after this step
};

// The tracker sees the state only when it takes a reading, so it gives the whole interval since
// the previous reading to the state found now. Ticks and scrapes count alike as readings.
TEST(BehindTracker, CreditsIntervalsToTheStateAtTheirEnd) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Two cases show how the start of the interval moves. With a caught-up scrape at 0.5 and a
  // behind tick at 1, only the last 0.5 s count. When the clock goes 2, 1, 3, the step back
  // credits nothing but restarts the interval at 1, so the step to 3 adds 2 and the total is 4,
  // not 3.
  const std::vector<Case> cases = {
      {"behind three samples, then caught up",
       {{0, false, false, 0},
        {1, false, false, 1},
        {2, false, false, 2},
        {3, false, false, 3},
        {4, true, false, 3},
        {5, true, false, 3},
        {6, true, true, 3}}},
      {"caught up from the start", {{0, true, false, 0}, {1, true, false, 0}, {2, true, true, 0}}},
      {"the first sample credits nothing", {{0, false, true, 0}}},
      {"a scrape between ticks",
       {{0, false, false, 0},
        {0.25, false, true, 0.25},
        {1, false, false, 1},
        {2, true, false, 1}}},
      {"caught up at the scrape, behind at the tick",
       {{0, false, false, 0}, {0.5, true, true, 0}, {1, false, false, 0.5}}},
      {"a clock that steps back credits nothing",
       {{0, false, false, 0}, {2, false, false, 2}, {1, false, false, 2}, {3, false, false, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<FakeSource>(status("history", "/var/lib/velmar/history"));
    TimePoint now = kNoon;
    behindTracker tracker(sourcesOf({src}), [&] { return now; });
    for (const auto& st : c.steps) {
      SCOPED_TRACE(st.at);
      // A duration in double seconds does not convert implicitly to one with integer ticks, hence
      // the cast; 0.25 becomes 250000000 ns.
      now = kNoon + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(st.at));
      // Has to come before the reading, because the state at that moment decides where the
      // interval goes.
      src->setCaughtUp(st.caughtUp);
      // After a tick, a scrape at the same moment credits nothing more.
      if (!st.scrape) tracker.sample(now);
      const auto got = collect(tracker);
      // The series is there from the first reading on, with a total of 0, and a caught-up source
      // has one too.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Desc->FqName, "velmardb_sync_behind_seconds_total");
      EXPECT_EQ(got[0].Desc->Type, MetricType::kCounter);
      EXPECT_EQ(got[0].LabelValues,
                (std::vector<std::string>{"history", "/var/lib/velmar/history"}));
      EXPECT_DOUBLE_EQ(got[0].Value, st.wantTotal);
    }
  }
}

TEST(BehindTracker, SourcesKeepTheirSeries) {
  // A source without a kind gets no series: three sources are sampled below, but only two series
  // come out.
  server::SyncStatus noKind = status("", "/var/lib/velmar/unnamed");
  auto a = std::make_shared<FakeSource>(status("history", "/var/lib/velmar/history"));
  auto b = std::make_shared<FakeSource>(status("job_epoch", "/var/lib/velmar/epoch"));
  std::vector<std::shared_ptr<FakeSource>> current = {a, b, std::make_shared<FakeSource>(noKind)};
  TimePoint now = kNoon;
  // Reads current by reference at each call, so changing the vector later changes what the tracker
  // sees without building a new tracker.
  behindTracker tracker(
      [&] { return std::vector<server::StatusSourcePtr>(current.begin(), current.end()); },
      [&] { return now; });
  tracker.sample(now);
  now += 2s;
  tracker.sample(now);
  // The total of a must stay exported at the 2 s it had, as a counter should not vanish with its
  // source. It stops growing, while b gets the third second and reaches 3.
  current = {b};  // a went away
  now += 1s;
  const auto got = collect(tracker);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      value(got, "velmardb_sync_behind_seconds_total", {"history", "/var/lib/velmar/history"}), 2);
  EXPECT_EQ(
      value(got, "velmardb_sync_behind_seconds_total", {"job_epoch", "/var/lib/velmar/epoch"}), 3);
}

TEST(BehindTracker, WithoutSourcesYieldsNothing) {
  // A null sources function is allowed here as it is in newSyncCollector; both sampling and
  // scraping must cope with it.
  behindTracker tracker(nullptr, [] { return kNoon; });
  tracker.sample(kNoon);
  EXPECT_TRUE(collect(tracker).empty());
}

TEST(BehindTracker, RunSamplesAtOnceAndEndsWithItsContext) {
  auto src = std::make_shared<FakeSource>(status("history", "/var/lib/velmar/history"));
  TimePoint now = kNoon;
  behindTracker tracker(sourcesOf({src}), [&] { return now; });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before Run starts, so the call below can be made on the test's own thread: it takes
  // its first sample and returns instead of waiting for ticks.
  cancel();
  tracker.Run(ctx);
  // Run's sample started the interval the scrape now ends.
  now += 5s;
  // If Run had returned without sampling, this scrape would be the first reading and the total
  // would be 0 instead of 5.
  EXPECT_EQ(value(collect(tracker), "velmardb_sync_behind_seconds_total",
                  {"history", "/var/lib/velmar/history"}),
            5);
}

TEST(BehindTracker, RunTicksUntilCancelled) {
  // Counts how often the tracker asks for the time, which stands for its samples. It is atomic
  // because Run's thread increments it while this thread polls it.
  std::atomic<int> reads{0};
  behindTracker tracker(nullptr, [&] {
    ++reads;
    return kNoon;
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init capture gives the thread its own copy of the context, while the tracker is used by
  // reference and so must outlive the join below.
  std::thread run([&, ctx = ctx] { tracker.Run(ctx); });
  // The first sample and at least one tick; generous for a loaded machine.
  for (int i = 0; i < 120000 && reads < 2; ++i) std::this_thread::sleep_for(1ms);
  // Must come before the join: Run keeps ticking until its context ends, so joining first would
  // wait forever.
  cancel();
  run.join();
  EXPECT_GE(reads.load(), 2);
}

// ---- through the registry ----

TEST(SyncCollectors, Exposition) {
  auto src = std::make_shared<FakeSource>(status("history", "/var/lib/velmar/history"));
  TimePoint now = kNoon;
  auto tracker = std::make_shared<behindTracker>(sourcesOf({src}), [&] { return now; });
  tracker->sample(now);
  // The source has not caught up, so the next collection credits 2.5 s, a value that also shows
  // fractions in the text.
  now += 2500ms;
  server::ExporterStatus e = exporter("es01", "elastic");
  e.Running = true;
  e.Restarts = 2;
  e.DocsIndexed = 10;
  e.DocsSkipped = 1;
  e.InFlight = 3;
  // Declared after the clock, the source and the exporter status, and so destroyed before them.
  // The registered collectors refer to now and e by reference and need both to stay alive.
  Registry reg;
  // The tracker is registered first, yet its family comes last in the text: the output is sorted
  // by family name, and by label value within a family.
  ASSERT_TRUE(reg.Register(tracker));
  ASSERT_TRUE(reg.Register(newSyncCollector(
      nullptr, [&] { return std::vector{e}; }, nullptr)));
  // The clock stands still from here on, so collecting again would add nothing to the 2.5 s.
  ASSERT_TRUE(reg.Gather());
  const std::string deltaHelp =
      "Patch writes that did NOT store a delta record, by reason. \"removal\": the write deleted "
      "an attribute, which a delta cannot express. \"bound\": the key's chain reached DeltaMax. "
      "\"no_base\": no whole record to chain to (a create). \"ineligible\": delta records not in "
      "use for the write. \"unreadable_base\": REFUSED -- the key was present but its current "
      "record could not be read; before that refusal existed each of these stored the "
      "transaction's attributes as a whole record, producing an identity-less row (no "
      "ClusterId/JobStatus/Key). A climbing unreadable_base means the store is failing to "
      "resolve keys it holds.";
  // No sources function was given, so there are no job totals, and LastBeat is unset, so the
  // exporter has no last-beat family. The text is compared whole, so a changed help string fails
  // here as well.
  EXPECT_EQ(reg.Text(),
            "# HELP velmardb_delta_fallback_total " + deltaHelp +
                "\n"
                "# TYPE velmardb_delta_fallback_total counter\n"
                "velmardb_delta_fallback_total{reason=\"bound\"} 0\n"
                "velmardb_delta_fallback_total{reason=\"ineligible\"} 0\n"
                "velmardb_delta_fallback_total{reason=\"no_base\"} 0\n"
                "velmardb_delta_fallback_total{reason=\"removal\"} 0\n"
                "velmardb_delta_fallback_total{reason=\"unreadable_base\"} 0\n"
                "# HELP velmardb_exporter_docs_indexed_total Cumulative documents/records the "
                "exporter has delivered downstream, by exporter and kind.\n"
                "# TYPE velmardb_exporter_docs_indexed_total counter\n"
                "velmardb_exporter_docs_indexed_total{exporter=\"es01\",kind=\"elastic\"} 10\n"
                "# HELP velmardb_exporter_docs_skipped_total Cumulative documents/records the "
                "exporter dropped (untransformable), by exporter and kind.\n"
                "# TYPE velmardb_exporter_docs_skipped_total counter\n"
                "velmardb_exporter_docs_skipped_total{exporter=\"es01\",kind=\"elastic\"} 1\n"
                "# HELP velmardb_exporter_in_flight Documents/records the exporter has sent but "
                "not yet had acknowledged downstream, by exporter and kind.\n"
                "# TYPE velmardb_exporter_in_flight gauge\n"
                "velmardb_exporter_in_flight{exporter=\"es01\",kind=\"elastic\"} 3\n"
                "# HELP velmardb_exporter_restarts_total Number of times the daemon has "
                "restarted this exporter (crash or wedged-liveness), by exporter and kind.\n"
                "# TYPE velmardb_exporter_restarts_total counter\n"
                "velmardb_exporter_restarts_total{exporter=\"es01\",kind=\"elastic\"} 2\n"
                "# HELP velmardb_exporter_up 1 if the daemon-managed change-data exporter "
                "process is running, else 0, by exporter and kind.\n"
                "# TYPE velmardb_exporter_up gauge\n"
                "velmardb_exporter_up{exporter=\"es01\",kind=\"elastic\"} 1\n"
                "# HELP velmardb_sync_behind_seconds_total Cumulative wall-clock seconds the "
                "jobqd-sync tailer has spent NOT caught up (a real lag or a stalled sync), by "
                "kind and source. rate() gives the fraction of time behind; the counter's delta "
                "over a range gives the seconds behind in that range.\n"
                "# TYPE velmardb_sync_behind_seconds_total counter\n"
                "velmardb_sync_behind_seconds_total{kind=\"history\",source=\"/var/lib/velmar/"
                "history\"} 2.5\n");
}

}  // namespace
}  // namespace metrics
