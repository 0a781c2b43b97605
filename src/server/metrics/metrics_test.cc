#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace metrics {
namespace {

TEST(MetricsText, Escapes) {
  struct Case {
    std::string in, help, label;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {"\\\"\n", "\\\\\"\\n", "\\\\\\\"\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
  }
}

TEST(MetricsText, Values) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {1000000, "1000000"},
      {123456789012, "123456789012"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(MetricsText, Golden) {
  auto reg = std::make_shared<Registry>();
  auto v = std::make_shared<CounterVec>(Opts{"ns", "sub", "hits_total", "Hits by \"place\".\nSecond line \\ here."},
                                        std::vector<std::string>{"where", "kind"});
  auto g = std::make_shared<Gauge>(Opts{"ns", "", "level", "A level."});
  auto empty = std::make_shared<GaugeVec>(Opts{"ns", "", "unused", "Never set."}, std::vector<std::string>{"x"});
  ASSERT_TRUE(reg->Register(v));
  ASSERT_TRUE(reg->Register(g));
  ASSERT_TRUE(reg->Register(empty));
  v->WithLabelValues({"b\"q\\\n", "upsert"})->Add(2);
  v->WithLabelValues({"a", "delete"})->Inc();
  g->Set(0.5);
  EXPECT_EQ(reg->Text(),
            "# HELP ns_level A level.\n"
            "# TYPE ns_level gauge\n"
            "ns_level 0.5\n"
            "# HELP ns_sub_hits_total Hits by \"place\".\\nSecond line \\\\ here.\n"
            "# TYPE ns_sub_hits_total counter\n"
            "ns_sub_hits_total{kind=\"delete\",where=\"a\"} 1\n"
            "ns_sub_hits_total{kind=\"upsert\",where=\"b\\\"q\\\\\\n\"} 2\n");
}

TEST(MetricsText, InvalidUTF8LabelValuesAreReplaced) {
  CounterVec v(Opts{"", "", "c", "h"}, {"l"});
  v.WithLabelValues({"a\xff" "b"})->Inc();
  v.WithLabelValues({"\xc3\xbc"})->Inc();  // valid: kept
  std::vector<Sample> s;
  v.Collect(s);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].LabelValues[0], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(s[1].LabelValues[0], "\xc3\xbc");
  EXPECT_TRUE(v.Delete({"a\xff" "b"}));
  EXPECT_EQ(v.Size(), 1u);
}

TEST(MetricsVec, SeriesLifecycle) {
  GaugeVec v(Opts{"", "", "g", "h"}, {"a", "b"});
  EXPECT_EQ(v.Size(), 0u);
  auto h = v.WithLabelValues({"x", "y"});
  h->Set(3);
  EXPECT_EQ(v.WithLabelValues({"x", "y"})->Value(), 3);  // the same series
  EXPECT_FALSE(v.Delete({"x", "z"}));
  EXPECT_TRUE(v.Delete({"x", "y"}));
  EXPECT_EQ(v.Size(), 0u);
  h->Set(4);  // a deleted series' handle stays usable and is not exported
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(v.WithLabelValues({"x", "y"})->Value(), 0);
  // The wrong number of values: a series nobody exports.
  v.WithLabelValues({"only"})->Set(9);
  EXPECT_EQ(v.Size(), 1u);
  std::vector<Sample> s;
  v.Collect(s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].LabelValues, (std::vector<std::string>{"x", "y"}));
}

TEST(MetricsCounter, NeverDecreases) {
  Counter c(Opts{"", "", "c", "h"});
  c.Add(2.5);
  c.Add(-1);
  c.Add(std::nan(""));
  c.Inc();
  EXPECT_EQ(c.Value(), 3.5);
  Gauge g(Opts{"", "", "g", "h"});
  g.Add(2);
  g.Dec();
  g.Dec();
  g.Dec();
  EXPECT_EQ(g.Value(), -1);
}

TEST(MetricsCounter, ConcurrentUpdatesAllCount) {
  CounterVec v(Opts{"", "", "c", "h"}, {"t"});
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) v.WithLabelValues({"x"})->Inc();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.WithLabelValues({"x"})->Value(), 40000);
}

TEST(MetricsRegistry, RefusesDuplicateNames) {
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Counter>(Opts{"a", "b", "c", "h"})));
  auto dup = reg.Register(std::make_shared<Gauge>(Opts{"a", "", "b_c", "other"}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "metrics: duplicate metric name \"a_b_c\"");
  EXPECT_FALSE(reg.Register(nullptr));
  EXPECT_EQ(reg.Text(), "# HELP a_b_c h\n# TYPE a_b_c counter\na_b_c 0\n");
}

TEST(MetricsNames, BuildFQName) {
  EXPECT_EQ(BuildFQName("velmardb", "federate", "retired_total"), "velmardb_federate_retired_total");
  EXPECT_EQ(BuildFQName("", "sub", "x"), "sub_x");
  EXPECT_EQ(BuildFQName("ns", "", "x"), "ns_x");
  EXPECT_EQ(BuildFQName("ns", "sub", ""), "");
}

}  // namespace
}  // namespace metrics
