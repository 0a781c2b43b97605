/*
 * Drives the federation metric set through its public members and checks what comes out, mostly as
 * exposition text. Each test makes its own set with NewMetrics, so no counts carry over between
 * them. The tests pin the names, order and labels of the descriptors, the rule that the two
 * setters drop series missing from the new map, and the rule that other series survive those
 * setters.
 */
#include "server/federate/metrics.h"

#include <gtest/gtest.h>

namespace federate {
namespace {

std::string text(const Metrics& m) {
  std::vector<metrics::Sample> s;
  m.Collect(s);
  return metrics::WriteText(std::move(s));
}

// A label vector with no series writes nothing, not even its HELP and TYPE lines, while the plain
// Retired counter has a value from the start. That is why this single metric shows up for a server
// that is not a hub.
TEST(FederateMetrics, NotAHubExportsOnlyRetiredAtZero) {
  auto m = NewMetrics();
  metrics::Registry reg;
  ASSERT_TRUE(reg.Register(m));
  EXPECT_EQ(reg.Text(),
            "# HELP velmardb_federate_retired_total Sources retired (rows deleted from the hub's mutable tables).\n"
            "# TYPE velmardb_federate_retired_total counter\n"
            "velmardb_federate_retired_total 0\n");
}

TEST(FederateMetrics, DescribesTheSetInOrder) {
  auto m = NewMetrics();
  std::vector<metrics::DescPtr> d;
  m->Describe(d);
  struct Want {
    const char* name;
    metrics::MetricType type;
    std::vector<std::string> labels;
  };
  using T = metrics::MetricType;
  const std::vector<std::string> tj{"table", "jobqd"}, tjk{"table", "jobqd", "kind"};
  // The order here is that of Describe, not of the member declarations: the dedup_probe counters
  // follow too_deep_total, though the class declares them last.
  const Want want[] = {
      {"events_applied_total", T::kCounter, tjk},        {"identical_skips_total", T::kCounter, tj},
      {"resets_total", T::kCounter, tj},                 {"dedup_hits_total", T::kCounter, tj},
      {"missing_identity_total", T::kCounter, tj},       {"phantom_deletes_total", T::kCounter, tj},
      {"undecodable_total", T::kCounter, tj},            {"below_retention_total", T::kCounter, tj},
      {"too_deep_total", T::kCounter, tj},               {"dedup_probes_total", T::kCounter, tjk},
      {"dedup_probe_seconds_total", T::kCounter, tjk},   {"dedup_probe_wait_seconds_total", T::kCounter, tjk},
      {"dedup_probe_segments_total", T::kCounter, tjk},  {"dedup_probe_records_total", T::kCounter, tjk},
      {"rejected_spokes_total", T::kCounter, {"reason"}}, {"retired_total", T::kCounter, {}},
      {"source_staleness_seconds", T::kGauge, {"jobqd"}}, {"sources", T::kGauge, {"state"}},
      {"stream_connected", T::kGauge, tj},               {"stream_synced", T::kGauge, tj},
      {"stream_stalled_sessions", T::kGauge, tj},
  };
  // This has to stop the test on a mismatch, because the loop below indexes want by the size of d.
  ASSERT_EQ(d.size(), std::size(want));
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i]->FqName, std::string("velmardb_federate_") + want[i].name) << i;
    EXPECT_EQ(d[i]->Type, want[i].type) << want[i].name;
    EXPECT_EQ(d[i]->LabelNames, want[i].labels) << want[i].name;
    EXPECT_FALSE(d[i]->Help.empty()) << want[i].name;
  }
}

TEST(FederateMetrics, StalenessHoldsExactlyTheMap) {
  auto m = NewMetrics();
  m->setStaleness({{"ap1", 1.5}, {"AP2", 30}});
  EXPECT_EQ(m->SourceStaleness.Size(), 2u);
  EXPECT_NE(text(*m).find("velmardb_federate_source_staleness_seconds{jobqd=\"AP2\"} 30\n"), std::string::npos);
  m->setStaleness({{"AP2", 4}});
  // Size is read before the series is looked up, because WithLabelValues makes a series that does
  // not exist yet and would hide a missing one.
  EXPECT_EQ(m->SourceStaleness.Size(), 1u);
  EXPECT_EQ(m->SourceStaleness.WithLabelValues({"AP2"})->Value(), 4);
  m->setStaleness({});
  EXPECT_EQ(m->SourceStaleness.Size(), 0u);
  EXPECT_EQ(text(*m).find("source_staleness_seconds"), std::string::npos);
}

TEST(FederateMetrics, StreamsHoldExactlyTheMap) {
  auto m = NewMetrics();
  const streamKey a{"jobs", "ap1"}, b{"history", "ap1"};
  m->setStreams({{a, {true, false, 3}}, {b, {true, true, 0}}});
  std::string t = text(*m);
  // The text lists labels in alphabetical order (jobqd, table), while WithLabelValues takes its
  // values in declared order (table, jobqd).
  EXPECT_NE(t.find("velmardb_federate_stream_stalled_sessions{jobqd=\"ap1\",table=\"jobs\"} 3\n"), std::string::npos);
  EXPECT_NE(t.find("velmardb_federate_stream_connected{jobqd=\"ap1\",table=\"jobs\"} 1\n"), std::string::npos);
  EXPECT_NE(t.find("velmardb_federate_stream_synced{jobqd=\"ap1\",table=\"jobs\"} 0\n"), std::string::npos);
  EXPECT_NE(t.find("velmardb_federate_stream_synced{jobqd=\"ap1\",table=\"history\"} 1\n"), std::string::npos);
  // a stays with its count while it is in the map; b leaves all three gauges.
  m->setStreams({{a, {false, false, 3}}});
  EXPECT_EQ(m->StreamStalled.WithLabelValues({"jobs", "ap1"})->Value(), 3);
  // One map drives three gauges, so an entry that leaves it has to vanish from each of them;
  // checking one gauge alone would miss a partial removal.
  for (auto* g : {&m->StreamConnected, &m->StreamSynced, &m->StreamStalled}) EXPECT_EQ(g->Size(), 1u);
  m->setStreams({});
  for (auto* g : {&m->StreamConnected, &m->StreamSynced, &m->StreamStalled}) EXPECT_EQ(g->Size(), 0u);
}

TEST(FederateMetrics, CountersKeepTheirSeries) {
  auto m = NewMetrics();
  m->EventsApplied.WithLabelValues({"jobs", "ap1", kKindUpsert})->Inc();
  m->Retired.Inc();
  m->SourcesByState.WithLabelValues({"fresh"})->Set(2);
  // Empty maps clear only the label sets that the setters remember. SourcesByState is a gauge as
  // well, but neither setter owns it, so its value 2 must remain.
  m->setStreams({});
  m->setStaleness({});
  std::string t = text(*m);
  EXPECT_NE(t.find("velmardb_federate_events_applied_total{jobqd=\"ap1\",kind=\"upsert\",table=\"jobs\"} 1\n"),
            std::string::npos);
  EXPECT_NE(t.find("velmardb_federate_retired_total 1\n"), std::string::npos);
  EXPECT_NE(t.find("velmardb_federate_sources{state=\"fresh\"} 2\n"), std::string::npos);
}

}  // namespace
}  // namespace federate
