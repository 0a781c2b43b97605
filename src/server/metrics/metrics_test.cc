/*
 * Checks the exposition text, the vectors and their handles, registration and gathering errors,
 * and the process and runtime collectors. Most tests compare exact text, messages or values, many
 * of them through a Registry's Gather, Text or Handle. Tests of the registry's rules feed it from
 * a stub collector: its descriptions are what registration checks, and its function supplies the
 * series at each scrape. A stub without descriptions is registered unchecked, so it can hand
 * Gather series that registration would have refused. Collectors run on threads of their own, so
 * whatever a stub's function captures by reference must outlive the scrape. The process collector
 * runs on a made-up directory for exact numbers, and on the live process for presence and lower
 * bounds.
 */
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "base/temp_dir.h"

namespace metrics {
namespace {

// The two escapes differ only in the double quote, which help text keeps as it is. The last row
// has all three special characters: backslash, quote, line feed grow to five characters as help
// and to six as a label value.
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

// Rows sit on both sides of each switch of form: 0.0001 has exponent -4 and stays decimal while
// 0.00001 becomes 1e-05, and 1e20 is written in digits while 1e21 is not. Negative zero keeps its
// sign. 123456789012345678 has no exact double; the nearest one prints as 123456789012345680.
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
      {-0.0, "-0"},
      {9007199254740991.0, "9007199254740991"},    // the largest whole number printed as digits
      {9007199254740992.0, "9007199254740992"},    // the first printed as the shortest decimal
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {-2.5e-7, "-2.5e-07"},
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

// Families come out by name, not in registration order: ns_level precedes ns_sub_hits_total
// although it was registered second. The vector that never got a series leaves no HELP or TYPE
// line behind.
TEST(MetricsText, Golden) {
  auto reg = std::make_shared<Registry>();
  auto v = std::make_shared<CounterVec>(Opts{"ns", "sub", "hits_total", "Hits by \"place\".\nSecond line \\ here."},
                                        std::vector<std::string>{"where", "kind"});
  auto g = std::make_shared<Gauge>(Opts{"ns", "", "level", "A level."});
  auto empty = std::make_shared<GaugeVec>(Opts{"ns", "", "unused", "Never set."}, std::vector<std::string>{"x"});
  ASSERT_TRUE(reg->Register(v));
  ASSERT_TRUE(reg->Register(g));
  ASSERT_TRUE(reg->Register(empty));
  // Values are matched to label names by position, so this is where="b..." and kind="upsert". The
  // output lists kind first because labels are written in name order.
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

TEST(MetricsText, SeriesInLabelOrderWhateverTheirDescriptionOrValues) {
  // Two descriptions of one family with their label names in either order,
  // and values holding NUL: the series still come in the order of their
  // (name, value) pairs.
  const DescPtr xy = NewDesc("m", "h", MetricType::kGauge, {"x", "y"});
  // Values given with this description are in y, x order: {"0", "a"} below means x="a", y="0", and
  // must sort between two series of the other description.
  const DescPtr yx = NewDesc("m", "h", MetricType::kGauge, {"y", "x"});
  // Built by count, because a string made from the literal "\0" would stop at the NUL and be
  // empty.
  const std::string nul(1, '\0');
  // The NUL catches a sort on values joined by a NUL separator: "a" with "\x01" would give the
  // bytes a 00 01, and "a" plus NUL with "" would give a 00 00, putting series 3 ahead of series
  // 1. Compared value by value, "a" comes before "a" plus NUL.
  std::vector<Sample> samples = {
      {xy, {"a" + nul, ""}, 3}, {xy, {"b", "0"}, 4}, {yx, {"0", "a"}, 2}, {xy, {"a", "\x01"}, 1}};
  EXPECT_EQ(WriteText(samples), "# HELP m h\n# TYPE m gauge\n"
                                "m{x=\"a\",y=\"\x01\"} 1\n"
                                "m{x=\"a\",y=\"0\"} 2\n"
                                "m{x=\"a" + nul + "\",y=\"\"} 3\n"
                                "m{x=\"b\",y=\"0\"} 4\n");
}

TEST(MetricsText, InvalidUTF8LabelValuesAreReplaced) {
  CounterVec v(Opts{"", "", "c", "h"}, {"l"});
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  v.WithLabelValues({"a\xff" "b"})->Inc();
  v.WithLabelValues({"\xc3\xbc"})->Inc();  // valid: kept
  std::vector<Sample> s;
  v.Collect(s);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].LabelValues[0], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(s[1].LabelValues[0], "\xc3\xbc");
  // Delete gets the raw bytes, not the repaired ones, and must still find the series: the
  // replacement has to happen on this path as well as in WithLabelValues.
  EXPECT_TRUE(v.Delete({"a\xff" "b"}));
  EXPECT_EQ(v.Size(), 1u);
}

// Follows one handle through creation, sharing, deletion and re-creation. Deletion needs the whole
// tuple to match, so {"x", "z"} removes nothing.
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
  // Asking again after the deletion makes a new series that starts at 0, not one revived with the
  // 4 just set through the old handle.
  EXPECT_EQ(v.WithLabelValues({"x", "y"})->Value(), 0);
  // The wrong number of values: a series nobody exports.
  v.WithLabelValues({"only"})->Set(9);
  // The one series is the {"x", "y"} re-created above; the call with a single value added nothing
  // to the vector.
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
  // A check for v < 0 alone would let this through, since comparisons with NaN are false, and the
  // total would then stay NaN for good. What counts is 2.5 + 1 = 3.5.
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

// The threads race both to create the series and to add to it. Two threads ending up with
// different series, or an add that overwrote another, would leave less than 4 * 10000 = 40000, a
// sum a double holds exactly.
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
  // Different parts, same joined name: "a", "b", "c" and "a", "b_c" both give a_b_c. The clash is
  // on the exported name, whatever the type or help.
  auto dup = reg.Register(std::make_shared<Gauge>(Opts{"a", "", "b_c", "other"}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "metrics: duplicate metric name \"a_b_c\"");
  EXPECT_FALSE(reg.Register(nullptr));
  // The refused gauge must leave no trace, and the counter exports its 0 without ever having been
  // updated.
  EXPECT_EQ(reg.Text(), "# HELP a_b_c h\n# TYPE a_b_c counter\na_b_c 0\n");
}

// A collector whose descriptions and series are whatever the test says.
class Fixed final : public Collector {
 public:
  // Left empty, this makes the collector unchecked, and Gather then accepts names nobody
  // announced.
  std::vector<DescPtr> descs;
  // Called from the scrape's threads, once for each Collect. It may be left unset.
  std::function<std::vector<Sample>()> series;
  void Describe(std::vector<DescPtr>& out) const override { out.insert(out.end(), descs.begin(), descs.end()); }
  void Collect(std::vector<Sample>& out) const override {
    // Calling an empty std::function throws, so a stub without a function yields no series
    // instead.
    if (series) {
      auto s = series();
      out.insert(out.end(), s.begin(), s.end());
    }
  }
};

std::shared_ptr<Fixed> fixed(std::vector<DescPtr> descs, std::vector<Sample> series) {
  auto f = std::make_shared<Fixed>();
  f->descs = std::move(descs);
  // The lambda owns a copy and returns a fresh one each time, so a test can scrape the same stub
  // repeatedly, as with Gather and then Handle, and get the same series.
  f->series = [series] { return series; };
  return f;
}

// Shared by several tests below. The clash cases are built against its exact help and type, so
// changing either means changing the expected messages too.
const DescPtr kJobs = NewDesc("v_jobs", "Jobs.", MetricType::kGauge, {"owner"});

// A case with an empty err must be accepted; the others must fail with exactly that message, which
// names the offending metric or label.
TEST(MetricsRegistry, RegistrationRefusesInconsistentDescriptions) {
  struct Case {
    const char* what;
    std::vector<DescPtr> descs;
    std::string err;  // empty: accepted
  } cases[] = {
      {"fine", {NewDesc("a_b", "h", MetricType::kGauge, {"x", "y"})}, ""},
      {"describes nothing: unchecked", {}, ""},
      {"taken by the first", {NewDesc("first", "other help", MetricType::kCounter, {})},
       "metrics: duplicate metric name \"first\""},
      {"twice in one", {NewDesc("twin", "h", MetricType::kGauge, {}), NewDesc("twin", "h", MetricType::kGauge, {})},
       "metrics: duplicate metric name \"twin\""},
      {"bad name", {NewDesc("v-jobs", "h", MetricType::kGauge, {})},
       "metrics: \"v-jobs\" is not a valid metric name"},
      {"digit first", {NewDesc("1x", "h", MetricType::kGauge, {})}, "metrics: \"1x\" is not a valid metric name"},
      {"empty label", {NewDesc("g", "h", MetricType::kGauge, {""})},
       "metrics: metric \"g\": \"\" is not a valid label name"},
      {"reserved label", {NewDesc("g", "h", MetricType::kGauge, {"__name"})},
       "metrics: metric \"g\": \"__name\" is not a valid label name"},
      {"colon in label", {NewDesc("g", "h", MetricType::kGauge, {"a:b"})},
       "metrics: metric \"g\": \"a:b\" is not a valid label name"},
      {"repeated label", {NewDesc("g", "h", MetricType::kGauge, {"a", "a"})},
       "metrics: metric \"g\": label name \"a\" is repeated"},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps accepted names from leaking into the next one. "first" is
    // registered up front so that one case has a name to clash with.
    Registry reg;
    ASSERT_TRUE(reg.Register(fixed({NewDesc("first", "h", MetricType::kGauge, {})}, {})));
    auto st = reg.Register(fixed(c.descs, {}));
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    }
  }
}

TEST(MetricsRegistry, CollectorsOfAScrapeRunConcurrently) {
  // Each collector waits for all three to be collecting at once; run one
  // after another, none would see the others and each would yield 0.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never lowered, so once the third collector arrives the condition stays true
  // for those still waking up.
  int collecting = 0;
  auto meeting = [&](const std::string& name) {
    auto f = std::make_shared<Fixed>();
    const DescPtr d = NewDesc(name, "Met the others.", MetricType::kGauge, {});
    // The description is captured by value because it is a local of the helper, gone by the time
    // of the scrape. The mutex, condition variable and count belong to the test and outlive the
    // registry.
    f->series = [&, d] {
      std::unique_lock l(mu);
      ++collecting;
      cv.notify_all();
      // Waiting releases mu, which lets the next collector in to be counted. The result is the
      // condition's final value, so the long timeout costs time only when the collectors do not
      // overlap, and then ends in a 0 instead of a hang.
      const bool met = cv.wait_for(l, std::chrono::seconds(120), [&] { return collecting >= 3; });
      return std::vector<Sample>{{d, {}, met ? 1.0 : 0.0}};
    };
    return f;
  };
  Registry reg;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(reg.Register(meeting(name)));
  auto g = reg.Gather();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 3u);
  // Still in registration order.
  EXPECT_EQ((*g)[0].Desc->FqName, "a");
  EXPECT_EQ((*g)[2].Desc->FqName, "c");
  for (const auto& s : *g) EXPECT_EQ(s.Value, 1.0) << s.Desc->FqName;
}

TEST(MetricsRegistry, UncheckedCollectorYieldsWhatItHasAtEachScrape) {
  Registry reg;
  int scrape = 0;
  auto u = std::make_shared<Fixed>();
  // The captured count advances with each Collect, so the expected sizes also pin one Collect per
  // scrape: 1 series, then 2 plus the new family, then 3.
  u->series = [&] {
    ++scrape;
    std::vector<Sample> out;
    for (int i = 0; i < scrape; ++i) out.push_back({kJobs, {"o" + std::to_string(i)}, double(i)});
    if (scrape == 2) out.push_back({NewDesc("new_family", "Came later.", MetricType::kCounter, {}), {}, 7});
    return out;
  };
  ASSERT_TRUE(reg.Register(u));
  // Unchecked collectors have no names to compare at registration, so they cannot clash there.
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>()));  // a second unchecked one is fine
  EXPECT_EQ(reg.Gather()->size(), 1u);
  // This is the second scrape. new_family is yielded last but written first, because families are
  // sorted by name.
  EXPECT_EQ(Handle(reg).Body,
            "# HELP new_family Came later.\n# TYPE new_family counter\nnew_family 7\n"
            "# HELP v_jobs Jobs.\n# TYPE v_jobs gauge\nv_jobs{owner=\"o0\"} 0\nv_jobs{owner=\"o1\"} 1\n");
  // Third scrape: o0, o1 and o2. new_family is gone again without an error.
  EXPECT_EQ(reg.Gather()->size(), 3u);
}

// Error texts list labels in name order whatever the description's order: values {"2", "1"} for b,
// a are reported as {a="1",b="2"}, the same series as {"1", "2"} for a, b.
TEST(MetricsRegistry, GatheringErrors) {
  // Differs from kJobs in help alone, and the next one in type alone, so each clash case can fail
  // for one reason only.
  const DescPtr other = NewDesc("v_jobs", "Other help.", MetricType::kGauge, {"owner"});
  const DescPtr counterJobs = NewDesc("v_jobs", "Jobs.", MetricType::kCounter, {"owner"});
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<Fixed>> cs;
    std::string err;  // empty: no error
  } cases[] = {
      {"two collectors, one series",
       {fixed({}, {{kJobs, {"alice"}, 1}}), fixed({}, {{kJobs, {"alice"}, 2}})},
       "metrics: collected metric \"v_jobs\" {owner=\"alice\"} was collected before with the same name and label "
       "values"},
      {"one collector, the series twice",
       {fixed({}, {{kJobs, {"a\"b"}, 1}, {kJobs, {"a\"b"}, 2}})},
       "metrics: collected metric \"v_jobs\" {owner=\"a\\\"b\"} was collected before with the same name and label "
       "values"},
      {"label order does not matter",
       {fixed({}, {{NewDesc("m", "h", MetricType::kGauge, {"a", "b"}), {"1", "2"}, 1},
                   {NewDesc("m", "h", MetricType::kGauge, {"b", "a"}), {"2", "1"}, 1}})},
       "metrics: collected metric \"m\" {a=\"1\",b=\"2\"} was collected before with the same name and label values"},
      {"help clash", {fixed({}, {{kJobs, {"alice"}, 1}}), fixed({}, {{other, {"bob"}, 1}})},
       "metrics: collected metric \"v_jobs\" has help \"Other help.\" but should have \"Jobs.\""},
      {"type clash", {fixed({}, {{kJobs, {"alice"}, 1}}), fixed({}, {{counterJobs, {"bob"}, 1}})},
       "metrics: collected metric \"v_jobs\" is a counter, but an earlier series of that name is a gauge"},
      {"checked collector strays",
       {fixed({NewDesc("said", "h", MetricType::kGauge, {})}, {{kJobs, {"alice"}, 1}})},
       "metrics: collected metric \"v_jobs\" was not described by its collector"},
      {"distinct series", {fixed({}, {{kJobs, {"alice"}, 1}}), fixed({}, {{kJobs, {"bob"}, 1}})}, ""},
  };
  for (const auto& c : cases) {
    Registry reg;
    for (const auto& x : c.cs) ASSERT_TRUE(reg.Register(x)) << c.what;
    // Which series gets the blame depends on order: the later one is reported against the earlier.
    // The expected messages therefore need the series in registration order, although the
    // collectors run concurrently.
    auto g = reg.Gather();
    auto r = Handle(reg);
    if (c.err.empty()) {
      EXPECT_TRUE(g) << c.what;
      EXPECT_EQ(r.Status, 200) << c.what;
      EXPECT_EQ(r.ContentType, "text/plain; version=0.0.4; charset=utf-8");
      continue;
    }
    ASSERT_FALSE(g) << c.what;
    EXPECT_EQ(g.error().message(), c.err) << c.what;
    EXPECT_EQ(r.Status, 500) << c.what;
    EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
    // On an error the body carries only the message, none of the series, and the content type
    // drops the exposition's version.
    EXPECT_EQ(r.Body, "An error has occurred while serving metrics:\n\n" + c.err + "\n") << c.what;
  }
}

// The UTF-8 rows cover a byte that can never occur, a three-byte sequence missing its last byte,
// and an encoded surrogate (ED A0 80 is U+D800). Error messages show such bytes as \x escapes.
TEST(MetricsRegistry, UnbuildableSeriesAreDropped) {
  struct Case {
    const char* what;
    Sample s;
    std::string err;  // NewConstSample's refusal
  } cases[] = {
      {"bad UTF-8 value", {kJobs, {"a\xff"}, 1}, "metrics: metric \"v_jobs\": label value \"a\\xff\" is not valid UTF-8"},
      {"truncated sequence", {kJobs, {"\xe2\x82"}, 1},
       "metrics: metric \"v_jobs\": label value \"\\xe2\\x82\" is not valid UTF-8"},
      {"surrogate", {kJobs, {"\xed\xa0\x80"}, 1},
       "metrics: metric \"v_jobs\": label value \"\\xed\\xa0\\x80\" is not valid UTF-8"},
      {"bad name", {NewDesc("v-jobs", "h", MetricType::kGauge, {}), {}, 1},
       "metrics: \"v-jobs\" is not a valid metric name"},
      {"empty name", {NewDesc("", "h", MetricType::kGauge, {}), {}, 1}, "metrics: \"\" is not a valid metric name"},
      {"empty label name", {NewDesc("v_jobs", "Jobs.", MetricType::kGauge, {""}), {"alice"}, 1},
       "metrics: metric \"v_jobs\": \"\" is not a valid label name"},
      {"too few values", {kJobs, {}, 1}, "metrics: metric \"v_jobs\": 0 label values for 1 label names"},
      {"no description", {nullptr, {}, 1}, "metrics: a series without a description"},
  };
  for (const auto& c : cases) {
    // The same sample is tried both ways: NewConstSample must refuse it with a reason, and below,
    // the registry must drop it when a collector yields it anyway.
    auto made = NewConstSample(c.s.Desc, c.s.Value, c.s.LabelValues);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().message(), c.err) << c.what;
    Registry reg;
    // The good series beside the bad one shows that a drop costs just that series: the scrape
    // still answers 200 with bob's line. Registration cannot catch the bad one, as the stub
    // describes nothing.
    ASSERT_TRUE(reg.Register(fixed({}, {c.s, {kJobs, {"bob"}, 2}})));
    auto r = Handle(reg);
    EXPECT_EQ(r.Status, 200) << c.what;
    EXPECT_EQ(r.Body, "# HELP v_jobs Jobs.\n# TYPE v_jobs gauge\nv_jobs{owner=\"bob\"} 2\n") << c.what;
  }
  auto ok = NewConstSample(kJobs, 1.5, {"\xc3\xbc"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->LabelValues[0], "\xc3\xbc");
}

// Only backslash, quote and line feed may change; braces, commas, equals signs and spaces pass
// through inside the quotes. An empty value keeps its label, as m{l=""}. The long row doubles from
// 1000 to 2000 characters.
TEST(MetricsRegistry, HostileLabelValuesRoundTripEscaped) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"plain", "plain"},
      {"quote\"d", "quote\\\"d"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"}{,=\" ", "}{,=\\\" "},
      {"", ""},
      {std::string(1000, '\\'), std::string(2000, '\\')},
  };
  for (const auto& c : cases) {
    Registry reg;
    auto help = NewDesc("m", "Help with \\ and\nnew line and \"quotes\".", MetricType::kGauge, {"l"});
    ASSERT_TRUE(reg.Register(fixed({}, {{help, {c.value}, 1}})));
    auto r = Handle(reg);
    EXPECT_EQ(r.Body, "# HELP m Help with \\\\ and\\nnew line and \"quotes\".\n# TYPE m gauge\nm{l=\"" + c.shown +
                          "\"} 1\n");
  }
}

TEST(MetricsGaugeFunc, ReadsAtEveryScrape) {
  // Read through a reference on the collector's thread, yet a plain integer is enough because it
  // is written only between scrapes.
  std::int64_t n = 0;
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<GaugeFunc>(
      Opts{"velmardb", "", "panics_total", "Panics."}, [&]() -> std::int64_t { return n; })));
  EXPECT_EQ(reg.Text(), "# HELP velmardb_panics_total Panics.\n# TYPE velmardb_panics_total gauge\n"
                        "velmardb_panics_total 0\n");
  n = 1500000000;
  EXPECT_EQ(Handle(reg).Body, "# HELP velmardb_panics_total Panics.\n# TYPE velmardb_panics_total gauge\n"
                              "velmardb_panics_total 1500000000\n");
  EXPECT_EQ(FormatValue(1500000000 / 1e9), "1.5");
}

// The temporary stream closes at the end of the statement, so the text is on disk before a
// collector reads it. The directory must already exist, hence the create_directories calls before
// files in subdirectories.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(MetricsProcess, ReadsTheProcFiles) {
  base::TempDir dir;
  // Stops here because with an empty path the files below would be written to the root directory,
  // as "/stat" and so on.
  ASSERT_FALSE(dir.path().empty());
  const std::string p = dir.path();
  // A command name with a space and parentheses: the fields follow the last ")".
  put(p + "/stat",
      "42 (odd) name) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 1000 8192000 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  // The soft limit, 1024, is the one expected, not the hard limit in the next column.
  put(p + "/limits",
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 1048576              files     \n"
      "Max address space         unlimited            unlimited            bytes     \n");
  std::filesystem::create_directories(p + "/net");
  // Byte counts are summed over the interfaces, loopback included: 1000 + 20000 received and 1000
  // + 3000 sent. Sent bytes are the ninth number after the colon.
  put(p + "/net/dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0 "
      "      0          0\n"
      "  eth0:   20000     200    0    0    0     0          0         0     3000      30    0    0    0     0 "
      "      0          0\n");
  std::filesystem::create_directories(p + "/fd");
  // The open descriptors are the entries of this directory, so three empty files count as 3.
  for (const char* f : {"0", "1", "2"}) put(p + "/fd/" + f, "");
  put(p + "/procstat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");

  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector(p, p + "/procstat")));
  // Taken from the host, since stat counts in clock ticks and pages. With 100 ticks a second, the
  // 250 + 50 ticks of user and system time are 3 seconds, and a start at tick 1000 is 10 seconds
  // after btime.
  const double tick = double(sysconf(_SC_CLK_TCK)), page = double(sysconf(_SC_PAGESIZE));
  auto g = reg.Gather();
  ASSERT_TRUE(g);
  std::map<std::string, double> got;
  for (const auto& s : *g) got[s.Desc->FqName] = s.Value;
  std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 300 / tick},
      {"process_open_fds", 3},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 8192000},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_resident_memory_bytes", 300 * page},
      {"process_start_time_seconds", 1700000000 + 1000 / tick},
      {"process_network_receive_bytes_total", 21000},
      {"process_network_transmit_bytes_total", 4000},
  };
  // Comparing whole maps also fails on a family that should not be there.
  EXPECT_EQ(got, want);
  EXPECT_NE(reg.Text().find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

// Neither a missing file nor an unreadable number is a gathering error: Gather succeeds with no
// series. The absent fd directory must leave its family out, not report 0 open descriptors.
TEST(MetricsProcess, MissingOrGarbledFilesLeaveFamiliesOut) {
  base::TempDir dir;
  put(dir.Join("stat"), "garbage without the parenthesis");
  put(dir.Join("limits"), "Max open files            lots\n");
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector(dir.path(), dir.Join("none"))));
  auto g = reg.Gather();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
}

// Live figures vary, so the test asks for presence and loose lower bounds. Registering both
// collectors together also shows that their names do not clash.
TEST(MetricsProcess, ThisProcessHasEveryFamily) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector()));
  ASSERT_TRUE(reg.Register(NewRuntimeCollector()));
  auto g = reg.Gather();
  ASSERT_TRUE(g);
  std::map<std::string, double> got;
  for (const auto& s : *g) got[s.Desc->FqName] = s.Value;
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total", "velmardb_runtime_threads",
        "velmardb_runtime_heap_arena_bytes", "velmardb_runtime_heap_mmap_bytes",
        "velmardb_runtime_heap_in_use_bytes", "velmardb_runtime_heap_free_bytes"})
    EXPECT_EQ(got.count(name), 1u) << name;
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  // Rules out a start time given in seconds since boot, without the boot time added.
  EXPECT_GT(got["process_start_time_seconds"], 1.5e9);
  EXPECT_GE(got["velmardb_runtime_threads"], 1);
}

// An empty namespace or subsystem leaves no stray underscore. An empty name gives an empty result
// even when the other parts are set.
TEST(MetricsNames, BuildFQName) {
  EXPECT_EQ(BuildFQName("velmardb", "federate", "retired_total"), "velmardb_federate_retired_total");
  EXPECT_EQ(BuildFQName("", "sub", "x"), "sub_x");
  EXPECT_EQ(BuildFQName("ns", "", "x"), "ns_x");
  EXPECT_EQ(BuildFQName("ns", "sub", ""), "");
}

}  // namespace
}  // namespace metrics
